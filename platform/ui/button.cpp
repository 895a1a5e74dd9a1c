/*
 * Draws a push button on a bare QAbstractButton: Qt tracks the press, and the constructor's
 * connections turn its signals into repaints and control events. Titles, colours and images lie in
 * maps keyed by state bits, and lookup() resolves them all by one fallback order. The setters
 * store a value and ask for a repaint; draw() then reads state() and looks everything up afresh.
 */
#include "platform/ui/button.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPen>

#include "platform/ui/text_p.h"
#include "platform/ui/view_p.h"

namespace ui {

namespace {
using ButtonWidget = detail::Backing<QAbstractButton, false>;
}

Button::Button(ButtonType type, Rect frame) : Control(detail::makeWidget<ButtonWidget>(), frame), type_(type) {
    auto* w = static_cast<QAbstractButton*>(widget());
    // Reached with Tab and pressed with Space; a tap does not take the focus from a text input.
    w->setFocusPolicy(Qt::TabFocus);
    // The widget is the context object, so the connections end with it and the captured this is
    // not used afterwards.
    QObject::connect(w, &QAbstractButton::pressed, w, [this] {
        setNeedsDisplay();
        sendActionsForControlEvents(TouchDown);
    });
    // Apart from clicked, because a press that ends outside the button sends no click but still
    // has to lose its highlight.
    QObject::connect(w, &QAbstractButton::released, w, [this] { setNeedsDisplay(); });
    QObject::connect(w, &QAbstractButton::clicked, w, [this] { sendActionsForControlEvents(TouchUpInside); });
}

// Tries the exact state, then selected, highlighted, disabled and normal. With values for
// highlighted and normal only, highlighted plus selected misses twice and then finds the
// highlighted one.
template <class T>
std::optional<T> Button::lookup(const std::map<unsigned, T>& values, unsigned state) {
    if (auto it = values.find(state); it != values.end()) return it->second;
    // Highlighted or disabled while selected: try the selected value first.
    if (state & StateSelected)
        if (auto it = values.find(StateSelected); it != values.end()) return it->second;
    for (unsigned single : {StateHighlighted, StateDisabled})
        if (state & single)
            if (auto it = values.find(single); it != values.end()) return it->second;
    if (auto it = values.find(StateNormal); it != values.end()) return it->second;
    return std::nullopt;
}

// An empty title is still a value: it hides the normal title in that state, where a missing one
// would fall back to it.
void Button::setTitle(std::string title, unsigned state) {
    titles_[state] = std::move(title);
    setNeedsDisplay();
}

std::string Button::title(unsigned state) const { return lookup(titles_, state).value_or(""); }

void Button::setTitleColor(Color color, unsigned state) {
    titleColors_[state] = color;
    setNeedsDisplay();
}

Color Button::titleColor(unsigned state) const {
    // A colour set for the normal state answers here for every state, so the grey and the dimmed
    // tint below appear only when the lookup finds nothing.
    if (auto c = lookup(titleColors_, state)) return *c;
    if (state & StateDisabled) return Color::grayColor();
    if (type_ == ButtonType::System) return (state & StateHighlighted) ? tintColor().withAlpha(0.4) : tintColor();
    return Color::whiteColor();
}

void Button::setImage(std::optional<Image> image, unsigned state) {
    if (image)
        images_[state] = std::move(*image);
    else
        images_.erase(state);
    setNeedsDisplay();
}

std::optional<Image> Button::image(unsigned state) const { return lookup(images_, state); }

void Button::setBackgroundImage(std::optional<Image> image, unsigned state) {
    if (image)
        backgroundImages_[state] = std::move(*image);
    else
        backgroundImages_.erase(state);
    setNeedsDisplay();
}

void Button::setTitleFont(Font font) {
    font_ = std::move(font);
    setNeedsDisplay();
}

bool Button::isHighlighted() const { return static_cast<QAbstractButton*>(widget())->isDown(); }

Size Button::sizeThatFits(Size) const {
    Size text = detail::measureText(detail::qs(currentTitle()), font_, 0, 1);
    Size img = currentImage() ? currentImage()->size() : Size{};
    // A 60 by 20 title with a 20 by 20 image gives 96 by 30; the gap that draw() leaves between
    // them comes out of the 16.
    return Size{text.width + img.width + 16, std::max({text.height, img.height, 30.0})};
}

void Button::draw(QPainter& painter) {
    unsigned s = state();
    QRectF rect(0, 0, frame().width(), frame().height());
    if (auto bg = lookup(backgroundImages_, s)) painter.drawImage(rect, bg->qimage());
    std::string t = title(s);
    auto img = image(s);
    double textWidth = t.empty() ? 0 : detail::measureText(detail::qs(t), font_, 0, 1).width;
    double imgWidth = 0, imgHeight = 0;
    if (img) {
        // Images keep their size, shrunk only to fit.
        Size is = img->size();
        // A 40 by 60 image in a 100 by 30 button gets min(1, 2.5, 0.5), so it is drawn 20 by 30.
        // The inner max keeps an empty image from dividing by zero.
        double scale = std::min({1.0, rect.width() / std::max(1.0, is.width), rect.height() / std::max(1.0, is.height)});
        imgWidth = is.width * scale;
        imgHeight = is.height * scale;
    }
    double gap = (img && !t.empty()) ? 4 : 0;
    // The text counts only with the width left to it, so a long title starts right after the image
    // instead of pushing x below zero.
    double x = (rect.width() - (imgWidth + gap + std::min(textWidth, rect.width() - imgWidth - gap))) / 2;
    if (img) {
        if (type_ == ButtonType::System && (s & StateHighlighted)) painter.setOpacity(0.4);
        painter.drawImage(QRectF(std::max(0.0, x), (rect.height() - imgHeight) / 2, imgWidth, imgHeight), img->qimage());
        // The title and the ring use the same painter; the title's dimming is already in its
        // colour.
        painter.setOpacity(1.0);
        x += imgWidth + gap;
    }
    if (!t.empty()) {
        QRectF textRect(std::max(0.0, x), 0, rect.width() - std::max(0.0, x), rect.height());
        detail::drawText(painter, textRect, detail::qs(t), font_, titleColor(s), TextAlignment::Left, 1);
    }
    if (widget()->hasFocus()) {  // reached with Tab: the keyboard's button, ringed in its title's colour
        QPen ring(detail::toQColor(titleColor(StateNormal)));
        ring.setWidthF(2);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        // The stroke is centred on its path, so moving in by 1 keeps the 2 wide ring inside the
        // button.
        painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), 4, 4);
    }
}

}  // namespace ui
