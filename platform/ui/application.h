#pragma once
// The application: Qt's application object, the bridge that runs the main
// queue inside Qt's event loop, the key window, the icon badge number and
// the requests to open addresses. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class Application;
class Window;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool didFinishLaunching(Application& application) { return true; }
    virtual void willResignActive(Application& application) {}
    virtual void didBecomeActive(Application& application) {}
    virtual void didEnterBackground(Application& application) {}
    virtual void willEnterForeground(Application& application) {}
    virtual void willTerminate(Application& application) {}
};

class Application {
public:
    // The process's application. The first call (on the main thread) creates
    // Qt's application object and installs the main-queue bridge: every post to
    // the main queue schedules a drain on Qt's event loop, and due work is also
    // drained whenever the loop is about to wait.
    static Application& shared();
    static bool exists();
    // Whether the application's windows reach a display: not under tests, nor off screen or without a
    // display (where the application draws off screen).
    static bool showsWindows();

    // Runs Qt's event loop until quit(); answers its exit code.
    int run();
    void quit(int code = 0);
    // One round of Qt's pending events and of due main-queue work.
    void processEvents();

    ApplicationDelegate* delegate() const { return delegate_; }
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

    Window* keyWindow() const { return keyWindow_; }
    const std::vector<Window*>& windows() const { return windows_; }

    // Requests to open an address. Every request is recorded; only http,
    // https and mailto addresses are handed to the opener (the desktop's browser by
    // default, nothing under tests), so addresses from server data cannot
    // start other programs. Answers whether the address was handed over.
    bool openURL(const std::string& url);
    static bool canOpenURL(const std::string& url);
    // A tapped link in text: http(s) as above, and also mailto and tel addresses
    // (the mail program, the dialler); recorded like openURL.
    bool openLinkURL(const std::string& url);
    const std::vector<std::string>& openURLRequests() const { return openRequests_; }
    using URLOpener = std::function<bool(const std::string& url)>;
    void setURLOpener(URLOpener opener) { opener_ = std::move(opener); }

    // Counts the times the screen in front changed (a push, a pop, a presentation). The windows use it
    // to keep the second click of a double click from reaching a screen its first click brought up.
    void screensChanged() { ++screenChanges_; }
    unsigned screenChanges() const { return screenChanges_; }

    long applicationIconBadgeNumber() const { return badgeNumber_; }
    void setApplicationIconBadgeNumber(long number);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    friend class Window;
    Application();
    ~Application();
    void registerWindow(Window* window);
    void unregisterWindow(Window* window);
    void makeKey(Window* window);

    ApplicationDelegate* delegate_ = nullptr;
    Window* keyWindow_ = nullptr;
    std::vector<Window*> windows_;
    std::vector<std::string> openRequests_;
    URLOpener opener_;
    long badgeNumber_ = 0;
    unsigned screenChanges_ = 0;
};

// The program entry: creates the application with the process arguments, hands
// it the delegate, runs didFinishLaunching and then the event loop.
int ApplicationMain(int argc, char** argv, std::unique_ptr<ApplicationDelegate> delegate);

// The main screen's bounds (a phone-sized window by default).
struct Screen {
    static Rect mainBounds();
    static void setMainBounds(Rect bounds);
};

}  // namespace ui
