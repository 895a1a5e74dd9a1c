#pragma once
// Gesture recognizers attached to views. The window recognizes a tap (press
// and release close together) on the views under the touch, innermost first.
// A tap that lands on a control (button, switch, text input) belongs to the
// control, so recognizers of its ancestors leave it alone.
#include <functional>
#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class View;

class GestureRecognizer {
public:
    virtual ~GestureRecognizer() = default;
    View* view() const { return view_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // When true (the default) a recognized tap is not passed on to the views
    // under it (no row selection below it).
    bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
    void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
    // Where the last recognized gesture happened, in the given view's coordinates.
    Point locationInView(const View* view) const;
    // The delegate's say before a swipe begins (gestureRecognizerShouldBegin); none: it begins.
    using ShouldBegin = std::function<bool(GestureRecognizer&)>;
    void setShouldBegin(ShouldBegin shouldBegin) { shouldBegin_ = std::move(shouldBegin); }
    bool hasShouldBegin() const { return static_cast<bool>(shouldBegin_); }

protected:
    friend class View;
    friend class Window;
    virtual void recognized(Point windowLocation) = 0;
    View* view_ = nullptr;
    Point windowLocation_;
    ShouldBegin shouldBegin_;

private:
    bool enabled_ = true;
    bool cancelsTouchesInView_ = true;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
    using Action = std::function<void(TapGestureRecognizer&)>;
    explicit TapGestureRecognizer(Action action = {});
    void addTarget(Action action);
    // Recognizes a tap as if the window had seen one at that point.
    void simulateTap(Point windowLocation = {}) { recognized(windowLocation); }

protected:
    void recognized(Point windowLocation) override;

private:
    std::vector<Action> actions_;
};

}  // namespace ui
