/*
 * Draws an on/off control over a checkable Qt button, whose checked flag is the only copy of the
 * state. A click lets Qt flip the flag first, and then the handler redraws and reports the change,
 * so receivers read the new value from isOn.
 */
#include "platform/ui/switch.h"

#include <QAbstractButton>

#include "platform/ui/qt_p.h"
#include "platform/ui/view_p.h"

namespace ui {

Switch::Switch(Rect frame) : Control(detail::makeWidget<detail::Backing<QAbstractButton, false>>(), frame) {
    auto* w = static_cast<QAbstractButton*>(widget());
    w->setCheckable(true);
    // A click leaves keyboard focus where it was, for example in a text field.
    w->setFocusPolicy(Qt::NoFocus);
    // clicked comes only from the user, never from setChecked.
    QObject::connect(w, &QAbstractButton::clicked, w, [this] {
        setNeedsDisplay();
        sendActionsForControlEvents(ValueChanged);
    });
}

bool Switch::isOn() const { return static_cast<QAbstractButton*>(widget())->isChecked(); }

void Switch::setOn(bool on, bool) {
    static_cast<QAbstractButton*>(widget())->setChecked(on);
    setNeedsDisplay();
}

void Switch::setOnTintColor(Color color) {
    onTint_ = color;
    setNeedsDisplay();
}

void Switch::draw(QPainter& painter) {
    QRectF r(0, 0, frame().width(), frame().height());
    // The track is at most 51 by 31 and centred: in a 100 by 40 frame it starts at 24.5, 4.5, and
    // the 27-point knob sits at x 26.5 when off and 46.5 when on.
    double h = std::min(r.height(), 31.0), w = std::min(r.width(), 51.0);
    QRectF track((r.width() - w) / 2, (r.height() - h) / 2, w, h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(detail::toQColor(isOn() ? onTint_ : Color::withWhite(0.88)));
    if (!isEnabled()) painter.setOpacity(0.5);
    painter.drawRoundedRect(track, h / 2, h / 2);
    double knob = h - 4;
    double x = isOn() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

}  // namespace ui
