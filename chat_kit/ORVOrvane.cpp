/*
 * Wraps the platform's medium font and its text measuring; a measured 40.2 by 19.5 comes back as
 * 41 by 20.
 */
#include "chat_kit/ORVOrvane.h"

#include <cmath>

#include "platform/text/text_layout.h"

ui::Font orv_mediumSystemFontOfSize(double size) {
    return ui::Font::mediumSystem(size);
}

ui::Size orv_sizeThatFits(const text::AttributedString& string, ui::Size boundingSize) {
    ui::Size size = text::sizeThatFits(string, boundingSize);
    return ui::Size{std::ceil(size.width), std::ceil(size.height)};
}
