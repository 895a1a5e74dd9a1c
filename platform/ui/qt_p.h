#pragma once
// Conversions between the layer's value types and Qt's (implementation only).
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace ui::detail {

inline QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }
// 8-bit channels read as n / 255, the same values Color::rgb gives.
inline Color fromQColor(const QColor& c) { return Color{c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0}; }

QFont toQFont(const Font& font);

// Frames are kept in doubles; widgets take whole pixels. Edges are rounded, so
// adjacent frames stay adjacent.
inline QRect toQRect(const Rect& r) {
    int x0 = int(std::lround(r.x())), y0 = int(std::lround(r.y()));
    int x1 = int(std::lround(r.maxX())), y1 = int(std::lround(r.maxY()));
    return QRect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
inline std::string str(const QString& s) { return s.toStdString(); }

}  // namespace ui::detail
