#pragma once
// The app's window: a top-level Qt widget holding the root controller's view,
// the views of presented controllers above it and alerts above everything.
// Taps, long presses and swipes are recognized here (see gesture_recognizer.h); an up or down drag over
// a scroll view pans it instead, as the member's finger would.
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
    // What the member sees, root to front-most: each container and the child it shows, then what each
    // tree presents.
    std::vector<ViewController*> screenStack() const;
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
    // A modal one (screens, alerts, menus) alone takes input while it is the front-most; a banner is not modal.
    void addPresentedView(std::shared_ptr<View> view, bool alertLevel, bool modal = true);

    // A key press (Qt key code) that no view took: an alert in front answers Escape, Return and Enter;
    // else Escape goes to the front-most tree's shown screen, then to its containers outwards, until one
    // takes it (accessibilityPerformEscape): a viewer closes, a navigation controller goes back.
    bool keyNotTaken(int key);

    // Gestures recognized from mouse input run from the main queue, after Qt has
    // delivered the event; this runs the ones still waiting now (test input).
    void deliverPendingGestures();

private:
    class EventFilter;
    friend class EventFilter;
    // The views under a window point when a touch ended, innermost first (kept alive until its gesture ran).
    struct Touch {
        Point location;
        std::vector<std::shared_ptr<View>> chain;
    };
    // Nothing when no view lies there or a control does (it takes the touch itself).
    std::optional<Touch> touchAt(Point windowLocation);
    // The enabled recognizers of the touch's views still in this window, innermost first.
    std::vector<std::shared_ptr<GestureRecognizer>> recognizersOf(const Touch& touch) const;
    // A tap: the tap recognizers, then the innermost view that takes it. True when a recognizer cancelled the touch.
    bool tap(const Touch& touch);
    // A press held still: true when a long-press recognizer took it.
    bool longPress(const Touch& touch, bool began);
    // A stroke in one direction (SwipeDirection); true when a swipe recognizer took it.
    bool swipe(const Touch& touch, unsigned direction);
    void windowResized(Size size);
    // Only the front-most presented view (else the root) takes input: the views below it are disabled,
    // which also takes them out of the Tab chain.
    void updateModality();
    void didRemoveSubview() override { updateModality(); }

    std::shared_ptr<ViewController> root_;
    std::unique_ptr<EventFilter> filter_;
    std::vector<std::weak_ptr<View>> alertViews_;
    std::vector<std::weak_ptr<View>> presentedViews_;
};

}  // namespace ui
