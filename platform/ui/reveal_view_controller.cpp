/*
 * Holds a front controller over a rear menu and moves the front sideways to uncover it. position_
 * is the state the rest follows: layoutContent derives the frames and the shield's visibility from
 * it, and appearanceChildren derives which children count as on screen. Changes of front or
 * position begin the children's appearance transitions, alter the views, and end those transitions
 * in runTransition's callback. Before the view is loaded, changes only update the stored state,
 * and loadView picks it up.
 */
#include "platform/ui/reveal_view_controller.h"

#include "platform/ui/application.h"
#include "platform/ui/container_view_p.h"
#include "platform/ui/gesture_recognizer.h"

namespace ui {

RevealViewController::RevealViewController(std::shared_ptr<ViewController> rear, std::shared_ptr<ViewController> front)
    : rear_(std::move(rear)), front_(std::move(front)) {
    if (rear_) addChildViewController(rear_);
    if (front_) addChildViewController(front_);
}

// The container view's layout callback captures a bare this, and another owner could keep that
// view longer than the controller.
RevealViewController::~RevealViewController() { detail::detachContainerView(*this); }

void RevealViewController::loadView() {
    auto view = std::make_shared<detail::ContainerView>(Rect(Point{}, Screen::mainBounds().size), [this] { layoutContent(); });
    view->setBackgroundColor(Color::withWhite(0.2));
    view->setAutoresizingMask(FlexibleSize);
    setView(view);
    if (rear_) {
        auto rearView = rear_->view();
        // The position may have been set before the view loaded, so the menu can start out open.
        rearView->setHidden(!isRearShown());
        view->addSubview(rearView);
    }
    shield_ = std::make_shared<View>();
    shield_->setAccessibilityIdentifier("revealShield");
    // The controller owns the shield and the shield holds this handler; a strong pointer here
    // would form a cycle.
    std::weak_ptr<ViewController> weak = weak_from_this();
    shield_->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([weak](TapGestureRecognizer&) {
        if (auto self = std::static_pointer_cast<RevealViewController>(weak.lock()))
            self->setFrontViewPosition(FrontViewPosition::Left, true);
    }));
    installFront();
}

void RevealViewController::installFront() {
    View* root = viewIfLoaded();
    if (!root) return;
    if (front_) root->addSubview(front_->view());
    root->addSubview(shield_);
    layoutContent();
}

std::vector<ViewController*> RevealViewController::appearanceChildren() const {
    std::vector<ViewController*> out;
    if (front_) out.push_back(front_.get());
    if (rear_ && isRearShown()) out.push_back(rear_.get());
    return out;
}

void RevealViewController::setFrontViewController(std::shared_ptr<ViewController> front, bool animated) {
    if (!front || front == front_) return;
    bool onScreen = appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    auto old = front_;
    // The new front's view is loaded before its appearance transition begins.
    front->loadViewIfNeeded();
    if (onScreen && old) old->beginAppearanceTransition(false, animated);
    addChildViewController(front);
    front_ = front;
    if (onScreen) front_->beginAppearanceTransition(true, animated);
    // The old view is removed only if it still sits in this container; it may have been moved
    // elsewhere meanwhile.
    if (old && old->viewIfLoaded() && old->viewIfLoaded()->superview() == viewIfLoaded()) old->viewIfLoaded()->removeFromSuperview();
    if (old) old->removeFromParentViewController();
    installFront();
    // The callback holds both controllers, so the old one lives until its transition ends although
    // front_ and the parent have let it go.
    runTransition(animated, [old, front, onScreen] {
        if (onScreen && old) old->endAppearanceTransition();
        if (onScreen) front->endAppearanceTransition();
    });
}

void RevealViewController::pushFrontViewController(std::shared_ptr<ViewController> front, bool animated) {
    setFrontViewController(std::move(front), animated);
    setFrontViewPosition(FrontViewPosition::Left, animated);
}

void RevealViewController::setFrontViewPosition(FrontViewPosition position, bool animated) {
    if (position == position_) return;
    bool onScreen = appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    bool opening = position == FrontViewPosition::Right;
    if (onScreen && rear_) rear_->beginAppearanceTransition(opening, animated);
    // Set before layoutContent, which reads it through isRearShown.
    position_ = position;
    if (rear_ && rear_->viewIfLoaded()) rear_->viewIfLoaded()->setHidden(!opening);
    layoutContent();
    auto rear = rear_;
    runTransition(animated, [rear, onScreen] {
        if (onScreen && rear) rear->endAppearanceTransition();
    });
}

void RevealViewController::revealToggle(bool animated) {
    setFrontViewPosition(isRearShown() ? FrontViewPosition::Left : FrontViewPosition::Right, animated);
}

void RevealViewController::setRearViewRevealWidth(double width) {
    revealWidth_ = std::max(0.0, width);
    layoutContent();
}

void RevealViewController::layoutContent() {
    View* root = viewIfLoaded();
    if (!root) return;
    double w = root->frame().width(), h = root->frame().height();
    // With a reveal width of 260 in a 320-point view the open offset is 260 and the shield covers
    // the remaining 60. The front keeps its full width, so it slides past the right edge instead
    // of being squeezed.
    double offset = isRearShown() ? std::min(revealWidth_, w) : 0;
    if (rear_ && rear_->viewIfLoaded()) rear_->viewIfLoaded()->setFrame(Rect(0, 0, std::min(revealWidth_, w), h));
    if (front_ && front_->viewIfLoaded()) front_->viewIfLoaded()->setFrame(Rect(offset, 0, w, h));
    if (shield_) {
        shield_->setFrame(Rect(offset, 0, std::max(0.0, w - offset), h));
        shield_->setHidden(!isRearShown());
        // A newly installed front must not end up above the shield, or it would take the taps
        // meant to close the menu.
        root->bringSubviewToFront(shield_.get());
    }
}

}  // namespace ui
