/*
 * Turns the kit's colour and font values into other forms: a packed integer into components,
 * components into hex text, and a font description into a QFont.
 */
#include "platform/ui/color.h"

#include <QFont>
#include <QFontDatabase>
#include <cmath>
#include <cstdio>

#include "platform/ui/qt_p.h"

namespace ui {

Color Color::rgb(unsigned value) {
    return rgba(((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1.0);
}

std::string Color::hexString() const {
    // Clamping first keeps each component to two hex digits: 1.2 becomes FF, and 0.5 rounds from
    // 127.5 to 128, written 80.
    auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    char buf[16];
    if (alpha >= 1.0)
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(red), byte(green), byte(blue));
    else
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", byte(red), byte(green), byte(blue), byte(alpha));
    return buf;
}

namespace detail {

QFont toQFont(const Font& font) {
    QFont f = font.family.empty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(qs(font.family));
    f.setPixelSize(std::max(1, int(std::lround(font.pointSize))));  // the kit's points are pixels here
    f.setBold(font.bold);
    // Bold is itself a weight in Qt, so setting a medium or semibold weight after it would cancel
    // the bold flag.
    if (!font.bold && font.weight == FontWeight::Medium) f.setWeight(QFont::Medium);
    if (!font.bold && font.weight == FontWeight::Semibold) f.setWeight(QFont::DemiBold);
    f.setItalic(font.italic);
    return f;
}

}  // namespace detail
}  // namespace ui
