/*
 * Turns a recognized tap into calls of the stored actions, in the order they were added. The tap's
 * window position is stored before they run, so an action can ask locationInView about it.
 */
#include "platform/ui/gesture_recognizer.h"

#include "platform/ui/view.h"

namespace ui {

Point GestureRecognizer::locationInView(const View* view) const {
    if (!view) return windowLocation_;
    // The view's origin in window coordinates; subtracting it makes the point relative to the
    // view.
    Point origin = view->convertPointToView(Point{0, 0}, nullptr);
    return Point{windowLocation_.x - origin.x, windowLocation_.y - origin.y};
}

TapGestureRecognizer::TapGestureRecognizer(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void TapGestureRecognizer::addTarget(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void TapGestureRecognizer::recognized(Point windowLocation) {
    if (!isEnabled()) return;
    windowLocation_ = windowLocation;
    // Copy: an action may add targets or drop this recognizer.
    auto actions = actions_;
    for (auto& a : actions) a(*this);
}

}  // namespace ui
