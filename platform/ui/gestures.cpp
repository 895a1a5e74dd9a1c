/*
 * Runs the actions of long presses and swipes. A long press moves from Possible to Began and, on
 * release, through Ended back to Possible, running its actions at both steps. A swipe first has to
 * pass its direction, edge and delegate checks, then runs its actions once.
 */
#include "platform/ui/gestures.h"

namespace ui {

LongPressGestureRecognizer::LongPressGestureRecognizer(Action action) { addTarget(std::move(action)); }

void LongPressGestureRecognizer::addTarget(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void LongPressGestureRecognizer::fire() {
    auto actions = actions_;  // an action may drop this recognizer
    for (auto& a : actions) a(*this);
}

void LongPressGestureRecognizer::recognized(Point windowLocation) {
    if (!isEnabled()) return;
    windowLocation_ = windowLocation;
    state_ = GestureRecognizerState::Began;
    fire();
}

void LongPressGestureRecognizer::ended(Point windowLocation) {
    // A release counts only after a began press, so one that was ignored while disabled has no end
    // either.
    if (state_ != GestureRecognizerState::Began) return;
    windowLocation_ = windowLocation;
    state_ = GestureRecognizerState::Ended;
    fire();
    state_ = GestureRecognizerState::Possible;
}

SwipeGestureRecognizer::SwipeGestureRecognizer(Action action, unsigned direction) : direction_(direction) {
    addTarget(std::move(action));
}

void SwipeGestureRecognizer::addTarget(Action action) {
    if (action) actions_.push_back(std::move(action));
}

bool SwipeGestureRecognizer::simulateSwipe(SwipeDirection direction, Point windowLocation) {
    // direction_ is a bit mask: SwipeRight | SwipeLeft is 3, which accepts 1 and 2 but refuses
    // SwipeUp (4).
    if (!isEnabled() || !(direction_ & direction)) return false;
    Point before = windowLocation_;
    // Set before the checks because locationInView and shouldBegin_ read it; a refusal puts the
    // old point back.
    windowLocation_ = windowLocation;
    bool refused =
        (edgeWidth_ > 0 && view_ && locationInView(view_).x > edgeWidth_) || (shouldBegin_ && !shouldBegin_(*this));
    if (refused) {
        windowLocation_ = before;
        return false;  // left to the recognizers further out
    }
    swiped_ = direction;
    recognized(windowLocation);
    return true;
}

void SwipeGestureRecognizer::recognized(Point windowLocation) {
    windowLocation_ = windowLocation;
    auto actions = actions_;
    for (auto& a : actions) a(*this);
}

}  // namespace ui
