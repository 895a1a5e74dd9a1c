#pragma once
// An on/off switch. A tap flips it and sends ValueChanged; setOn does not.
#include "platform/ui/control.h"

namespace ui {

class Switch : public Control {
public:
    explicit Switch(Rect frame = Rect(0, 0, 51, 31));
    bool isOn() const;
    void setOn(bool on, bool animated = false);
    Color onTintColor() const { return onTint_; }
    void setOnTintColor(Color color);
    Size sizeThatFits(Size) const override { return Size{51, 31}; }

protected:
    void draw(QPainter& painter) override;

private:
    Color onTint_ = Color::rgb(0x34C759);
};

}  // namespace ui
