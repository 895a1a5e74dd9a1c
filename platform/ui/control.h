#pragma once
// Controls: views that handle their own touches and send actions for control
// events to their targets.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/view.h"

namespace ui {

enum ControlEvents : unsigned {
    TouchDown = 1u << 0,
    TouchUpInside = 1u << 6,
    ValueChanged = 1u << 12,
    EditingDidBegin = 1u << 16,
    EditingChanged = 1u << 17,
    EditingDidEnd = 1u << 18,
    EditingDidEndOnExit = 1u << 19,
    AllControlEvents = 0xFFFFFFFFu,
};

enum ControlState : unsigned {
    StateNormal = 0,
    StateHighlighted = 1u << 0,
    StateDisabled = 1u << 1,
    StateSelected = 1u << 2,
};

class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;
    using TargetToken = std::uint64_t;

    // The action runs for each of the events; the token removes it.
    TargetToken addTarget(unsigned events, Action action);
    void removeTarget(TargetToken token);
    // Drops every action (a reused cell's button, say, before it is wired again).
    void removeAllTargets() { targets_.clear(); }
    void sendActionsForControlEvents(unsigned events);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    virtual bool isHighlighted() const { return false; }
    unsigned state() const;

    bool handlesOwnTouches() const override { return true; }

protected:
    Control(std::unique_ptr<QWidget> widget, Rect frame);

private:
    struct Target {
        TargetToken token;
        unsigned events;
        Action action;
    };
    std::vector<Target> targets_;
    TargetToken nextToken_ = 1;
    bool enabled_ = true;
    bool selected_ = false;
};

}  // namespace ui
