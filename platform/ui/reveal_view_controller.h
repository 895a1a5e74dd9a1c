#pragma once
// The reveal container: a front controller over a left (rear) menu. Opening
// the menu slides the front aside; the menu appears and disappears with it,
// the front stays on screen. The menu's view loads with the container's.
#include <memory>

#include "platform/ui/view_controller.h"

namespace ui {

enum class FrontViewPosition { Left, Right };  // Left: menu closed; Right: menu open

class RevealViewController : public ViewController {
public:
    RevealViewController(std::shared_ptr<ViewController> rear, std::shared_ptr<ViewController> front);
    ~RevealViewController() override;

    ViewController* frontViewController() const { return front_.get(); }
    ViewController* rearViewController() const { return rear_.get(); }
    // Replaces the front controller; the menu stays as it is.
    void setFrontViewController(std::shared_ptr<ViewController> front, bool animated = false);
    // Replaces the front controller (when it differs) and closes the menu.
    void pushFrontViewController(std::shared_ptr<ViewController> front, bool animated);

    FrontViewPosition frontViewPosition() const { return position_; }
    void setFrontViewPosition(FrontViewPosition position, bool animated);
    void revealToggle(bool animated);
    bool isRearShown() const { return position_ == FrontViewPosition::Right; }
    double rearViewRevealWidth() const { return revealWidth_; }
    void setRearViewRevealWidth(double width);

    void loadView() override;

protected:
    std::vector<ViewController*> appearanceChildren() const override;

private:
    void layoutContent();
    void installFront();

    std::shared_ptr<ViewController> rear_;
    std::shared_ptr<ViewController> front_;
    std::shared_ptr<View> shield_;  // over the front while the menu is open: a tap closes it
    FrontViewPosition position_ = FrontViewPosition::Left;
    double revealWidth_ = 260;
};

}  // namespace ui
