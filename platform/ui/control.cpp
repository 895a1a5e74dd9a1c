/*
 * Keeps a control's actions and its enabled and selected flags, runs the actions whose event mask
 * overlaps the events sent, and combines the flags into a state mask.
 */
#include "platform/ui/control.h"

#include <QWidget>
#include <algorithm>

namespace ui {

Control::Control(std::unique_ptr<QWidget> widget, Rect frame) : View(std::move(widget), frame) {}

Control::TargetToken Control::addTarget(unsigned events, Action action) {
    // Tokens count up and are not reused, so removing an old one again matches nothing.
    TargetToken token = nextToken_++;
    targets_.push_back(Target{token, events, std::move(action)});
    return token;
}

void Control::removeTarget(TargetToken token) {
    std::erase_if(targets_, [&](const Target& t) { return t.token == token; });
}

void Control::sendActionsForControlEvents(unsigned events) {
    // Copy: an action may add or remove targets, or release this control's owner.
    auto keep = weak_from_this().lock();
    auto targets = targets_;
    // Walking the copy means an action removed by an earlier one still runs in this pass, while an
    // added one waits for the next send.
    for (auto& t : targets)
        if ((t.events & events) && t.action) t.action(*this);
}

void Control::setEnabled(bool enabled) {
    enabled_ = enabled;
    widget()->setEnabled(enabled);
    setNeedsDisplay();
}

void Control::setSelected(bool selected) {
    selected_ = selected;
    setNeedsDisplay();
}

unsigned Control::state() const {
    unsigned s = StateNormal;
    if (isHighlighted()) s |= StateHighlighted;
    if (!enabled_) s |= StateDisabled;
    if (selected_) s |= StateSelected;
    return s;
}

}  // namespace ui
