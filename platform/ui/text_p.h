#pragma once
// Text drawing shared by labels and buttons (implementation only).
#include <QFontMetricsF>
#include <QPainter>
#include <QString>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/label.h"
#include "platform/ui/qt_p.h"

namespace ui::detail {

inline Qt::Alignment horizontalAlignment(TextAlignment a) {
    switch (a) {
        case TextAlignment::Center: return Qt::AlignHCenter;
        case TextAlignment::Right: return Qt::AlignRight;
        default: return Qt::AlignLeft;
    }
}

// Draws text in rect: one line elided, or wrapped over at most maxLines (0: any).
inline void drawText(QPainter& painter, const QRectF& rect, const QString& text, const Font& font, Color color,
                     TextAlignment alignment, int maxLines) {
    if (text.isEmpty()) return;
    QFont f = toQFont(font);
    painter.setFont(f);
    painter.setPen(toQColor(color));
    QFontMetricsF fm(f);
    Qt::Alignment align = horizontalAlignment(alignment) | Qt::AlignVCenter;
    if (maxLines == 1) {
        painter.drawText(rect, int(align), fm.elidedText(text, Qt::ElideRight, rect.width()));
        return;
    }
    QRectF area = rect;
    if (maxLines > 1) {
        double maxHeight = maxLines * fm.lineSpacing();
        QRectF needed = fm.boundingRect(QRectF(0, 0, rect.width(), 1e6), int(Qt::TextWordWrap), text);
        double h = std::min({needed.height(), maxHeight, rect.height()});
        area = QRectF(rect.x(), rect.y() + (rect.height() - h) / 2, rect.width(), h);
        align = horizontalAlignment(alignment) | Qt::AlignTop;
    }
    painter.save();
    painter.setClipRect(area);
    painter.drawText(area, int(align | Qt::TextWordWrap), text);
    painter.restore();
}

inline Size measureText(const QString& text, const Font& font, double width, int maxLines) {
    QFontMetricsF fm(toQFont(font));
    if (maxLines == 1 || width <= 0) {
        return Size{std::ceil(fm.horizontalAdvance(text)), std::ceil(fm.height())};
    }
    QRectF r = fm.boundingRect(QRectF(0, 0, width, 1e6), int(Qt::TextWordWrap), text);
    double h = r.height();
    if (maxLines > 1) h = std::min(h, maxLines * fm.lineSpacing());
    return Size{std::ceil(std::min(r.width(), width)), std::ceil(std::max(h, fm.height()))};
}

}  // namespace ui::detail
