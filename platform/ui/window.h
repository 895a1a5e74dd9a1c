#pragma once
// The app's window: a top-level Qt widget holding the root controller's view,
// the views of presented controllers above it and alerts above everything.
// Taps are recognized here (see gesture_recognizer.h).
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

class GestureRecognizer;
class ViewController;

class Window : public View {
public:
    explicit Window(Rect frame);
    ~Window() override;

    Window* window() const override { return const_cast<Window*>(this); }

    ViewController* rootViewController() const { return root_.get(); }
    // Installs the root; when the window is visible the old root disappears and
    // the new one appears.
    void setRootViewController(std::shared_ptr<ViewController> root);
    // Shows the window, makes it the application's key window and lets the
    // root appear.
    void makeKeyAndVisible();
    bool isKeyWindow() const;
    bool isShown() const;
    void setTitle(const std::string& title);

    // What the window shows, as a picture; saved as PNG.
    Image snapshot() const;
    pf::OptError saveScreenshot(const std::string& path) const;

    // Presented controllers' views go above the root; alert-level views stay above all.
    void addPresentedView(std::shared_ptr<View> view, bool alertLevel);

private:
    class EventFilter;
    friend class EventFilter;
    // A tap at a window point: recognizers of the views under it, then the
    // innermost view that takes it. True when a recognizer cancelled the touch.
    bool handleTapAt(Point windowLocation);
    // The enabled recognizers of the views under a window point, innermost
    // first; empty when a control lies there (it takes the touch itself).
    std::vector<std::shared_ptr<GestureRecognizer>> recognizersAt(Point windowLocation, std::vector<std::shared_ptr<View>>* keep = nullptr);
    // A press held still: true when a long-press recognizer took it.
    bool handleLongPressAt(Point windowLocation, bool began);
    // A stroke from a point in one direction (SwipeDirection); true when a swipe recognizer took it.
    bool handleSwipeAt(Point windowLocation, unsigned direction);
    void windowResized(Size size);

    std::shared_ptr<ViewController> root_;
    std::unique_ptr<EventFilter> filter_;
    std::vector<std::weak_ptr<View>> alertViews_;
};

}  // namespace ui
