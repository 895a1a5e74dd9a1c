#pragma once
// Drives screens headless (QT_QPA_PLATFORM=offscreen), the way a member would:
// finds controls by accessibility name or shown text, taps them with real
// mouse events at their centre, types into text inputs key by key, reads the
// screen stack and the presented alert, and saves screenshots. Everything
// asynchronous is driven through Qt's events and the main run loop together.
// Addresses opened meanwhile are recorded, never handed to a browser.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/ui/view.h"

namespace ui {

class AlertController;
class CollectionView;
class ScrollView;
class TableView;
class ViewController;
class Window;

class TestDriver {
public:
    TestDriver();
    ~TestDriver();
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    // A window of the main screen's size with the root controller, made key and visible.
    Window& showWindow(std::shared_ptr<ViewController> root);
    Window* window() const { return window_.get(); }

    // Runs Qt's events and the main queue until pred() holds or the timeout passes. The default bound is
    // generous: a test on a loaded machine waits as long as it must, one that passes never waits for it.
    bool runUntil(const std::function<bool()>& pred, pf::Millis timeout = pf::Millis(30000));
    // Runs what is due now until nothing is left (timers due later stay pending).
    void settle();
    // Runs Qt's events and the main queue for that long (animations, the keyboard).
    void runFor(double seconds);

    // ---- finding: the front-most visible match
    View* findByName(const std::string& accessibilityName) const;
    View* findByText(const std::string& text) const;
    // By name, else by text.
    View* find(const std::string& nameOrText) const;
    template <class T>
    T* findAs(const std::string& nameOrText) const {
        return dynamic_cast<T*>(find(nameOrText));
    }
    // Every visible view, front-most first.
    std::vector<View*> visibleViews() const;
    // The texts of visible labels, buttons and inputs, front-most first.
    std::vector<std::string> visibleTexts() const;

    // ---- acting
    // A tap at the view's centre. False (and nothing happens) when the view is
    // not on screen or something else lies on top of it there.
    bool tap(View& view);
    bool tap(const std::string& nameOrText);
    // Focuses the text input and types the text one character (grapheme) at a time.
    bool type(View& input, const std::string& text);
    bool type(const std::string& nameOrText, const std::string& text);
    // Keys as the keyboard sends them: to the focused widget (else the window), from where Qt passes what
    // it does not take up to the window. Types the text (letters and digits) one key at a time.
    void typeIntoFocus(const std::string& text);
    void pressEscape();
    bool pressReturn(View& input);
    bool pressBackspace(View& input, int times = 1);
    // Scrolls with the wheel by dy points.
    void scroll(ScrollView& view, double dy);
    // Pulls the table down past its refresh threshold and lets go.
    void pullToRefresh(TableView& table);

    // ---- reading
    // Root to the front-most screen: containers, their shown children, then
    // whatever is presented, in order.
    std::vector<ViewController*> screenStack() const;
    std::string describeScreenStack() const;
    ViewController* topViewController() const;
    template <class T>
    T* topAs() const {
        return dynamic_cast<T*>(topViewController());
    }
    AlertController* presentedAlert() const;
    // Taps the presented alert's action with that title.
    bool answerAlert(const std::string& actionTitle);
    const std::vector<std::string>& openedURLs() const;

    pf::OptError saveScreenshot(const std::string& path) const;

    // ---- gestures, keyboard, window size, menus, lists
    // The index paths of a collection view's items that have cells, in order.
    std::vector<IndexPath> visibleItems(const CollectionView& view) const;
    // Raises a keyboard of that height over the window's bottom edge (or lowers
    // it) with the notifications a real one posts; runs until they are all out.
    void raiseKeyboard(double height);
    void lowerKeyboard();
    // Resizes the window as the member would (size-transition callbacks included).
    void resizeWindow(Size size);
    // A press on the view's centre held past the long-press delay, then lifted.
    bool longPress(View& view);
    // A quick stroke of 120 points from the view's centre (SwipeDirection).
    bool swipe(View& view, unsigned direction);
    // Taps the shown popup menu's item with that title; false when no menu or no such item.
    bool answerPopupMenu(const std::string& title);

private:
    void collectVisible(View& view, std::vector<View*>& out) const;
    std::shared_ptr<Window> window_;
};

}  // namespace ui
