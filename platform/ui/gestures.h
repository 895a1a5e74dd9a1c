#pragma once
// Long-press and swipe recognizers. The window recognizes them from the
// touches it sees (see window.h): a press held still for the minimum duration
// is a long press (its action runs when it begins and when the finger lifts);
// a quick stroke of at least kMinimumDistance mostly along one axis is a swipe.
#include <functional>
#include <vector>

#include "platform/ui/gesture_recognizer.h"

namespace ui {

enum class GestureRecognizerState { Possible, Began, Changed, Ended, Cancelled, Recognized };

class LongPressGestureRecognizer : public GestureRecognizer {
public:
    using Action = std::function<void(LongPressGestureRecognizer&)>;
    explicit LongPressGestureRecognizer(Action action = {});
    void addTarget(Action action);
    double minimumPressDuration() const { return minimumPressDuration_; }
    void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds; }
    GestureRecognizerState state() const { return state_; }

protected:
    friend class Window;
    void recognized(Point windowLocation) override;  // began
    void ended(Point windowLocation);

private:
    void fire();
    std::vector<Action> actions_;
    double minimumPressDuration_ = 0.5;
    GestureRecognizerState state_ = GestureRecognizerState::Possible;
};

enum SwipeDirection : unsigned { SwipeRight = 1, SwipeLeft = 2, SwipeUp = 4, SwipeDown = 8 };

class SwipeGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kMinimumDistance = 30;
    using Action = std::function<void(SwipeGestureRecognizer&)>;
    explicit SwipeGestureRecognizer(Action action = {}, unsigned direction = SwipeRight);
    void addTarget(Action action);
    unsigned direction() const { return direction_; }
    void setDirection(unsigned direction) { direction_ = direction; }
    // The direction of the last recognized swipe.
    SwipeDirection swipedDirection() const { return swiped_; }
    // Above 0: only strokes starting within that distance of the view's left edge (an edge swipe).
    double edgeWidth() const { return edgeWidth_; }
    void setEdgeWidth(double width) { edgeWidth_ = width; }
    // Recognizes a swipe as if the window had seen one (tests and scroll-view pagers).
    bool simulateSwipe(SwipeDirection direction, Point windowLocation = {});

protected:
    void recognized(Point windowLocation) override;

private:
    std::vector<Action> actions_;
    unsigned direction_;
    SwipeDirection swiped_ = SwipeRight;
    double edgeWidth_ = 0;
};

}  // namespace ui
