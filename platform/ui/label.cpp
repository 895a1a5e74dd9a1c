#include "platform/ui/label.h"

#include <QWidget>
#include <algorithm>

#include "platform/ui/text_p.h"

namespace ui {

// Labels and pictures let a touch through to the view below unless a screen turns
// them on: an empty label laid over a picture must not swallow the picture's tap.
Label::Label() : View() { setUserInteractionEnabled(false); }

Label::Label(Rect frame, std::string text) : View(frame), text_(std::move(text)) {
    setUserInteractionEnabled(false);
    updateAccessibleName();
}

void Label::setText(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(Font font) {
    font_ = std::move(font);
    setNeedsDisplay();
}

void Label::setTextColor(Color color) {
    textColor_ = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
    numberOfLines_ = std::max(0, lines);
    setNeedsDisplay();
}

void Label::setAdjustsFontSizeToFitWidth(bool adjusts) {
    adjustsFontSize_ = adjusts;
    setNeedsDisplay();
}

void Label::setMinimumScaleFactor(double scale) {
    minimumScale_ = std::clamp(scale, 0.1, 1.0);
    setNeedsDisplay();
}

Size Label::sizeThatFits(Size size) const {
    return detail::measureText(detail::qs(text_), font_, size.width, size.width > 0 ? numberOfLines_ : 1);
}

void Label::draw(QPainter& painter) {
    QRectF rect(0, 0, frame().width(), frame().height());
    detail::drawText(painter, rect, detail::qs(text_), font_, textColor_, alignment_, numberOfLines_,
                     adjustsFontSize_ ? minimumScale_ : 1.0);
}

}  // namespace ui
