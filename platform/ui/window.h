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
