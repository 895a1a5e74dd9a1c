#pragma once
// The abstract input panel docked at the chat's bottom edge: the controller
// tells it where the keyboard and the container are, and it reports its own
// height changes so the list can follow. Main thread only.
#include "platform/ui/view.h"

class ORVChatInputPanel;

class ORVChatInputPanelDelegate {
public:
    virtual ~ORVChatInputPanelDelegate() = default;
    virtual void inputPanel_willChangeHeight(ORVChatInputPanel& panel, double height, double duration,
                                             int animationCurve) = 0;
};

class ORVChatInputPanel : public ui::View {
public:
    explicit ORVChatInputPanel(ui::Rect frame) : ui::View(frame) {}

    ORVChatInputPanelDelegate* delegate() const { return delegate_; }
    void setDelegate(ORVChatInputPanelDelegate* delegate) { delegate_ = delegate; }  // not owned

    // Give up the keyboard.
    virtual void endInputting(bool animated) {}
    // Sit on a keyboard of that height within a container of that size.
    virtual void adjustForSize(ui::Size size, double keyboardHeight, double duration, int animationCurve) {}
    // Follow a change of the container's size.
    virtual void changeToSize(ui::Size size, double keyboardHeight, double duration) {}

private:
    ORVChatInputPanelDelegate* delegate_ = nullptr;
};
