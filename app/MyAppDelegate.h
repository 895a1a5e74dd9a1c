#pragma once
// The app delegate: brings the facade and the push registration up, picks the root once per process (tab
// bar or lateral menu), shows the window and presents the login screen over the root at every launch.
// The window shows at once and the start-up steps follow as the main queue's next work, so the launch
// never blocks the UI thread.
#include <functional>
#include <memory>
#include <string>

#include "platform/cloud/messaging.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

class MyAppDelegate : public ui::ApplicationDelegate {
public:
    // The running delegate (set at launch); a new one made on first use before that.
    static MyAppDelegate* instance();

    MyAppDelegate();
    ~MyAppDelegate() override;

    bool didFinishLaunching(ui::Application& application) override;
    void willResignActive(ui::Application& application) override;
    // Entering the background or foreground, becoming active and terminating need nothing: the store was
    // already saved when the app resigned active.
    void didEnterBackground(ui::Application&) override {}
    void willEnterForeground(ui::Application&) override {}
    void didBecomeActive(ui::Application&) override {}
    void willTerminate(ui::Application&) override {}
    // The app handles no incoming address; it is accepted and ignored.
    bool openURL(const std::string&) { return true; }
    // Portrait, or portrait and landscape while a media viewer is presented over the window's root.
    unsigned supportedInterfaceOrientationsForWindow(const ui::Window* window) const;

    // The start-up steps after the window shows: facade, push registration, root, login. Also run directly
    // by launches that drive the main queue themselves.
    void startUp();
    bool isStarted() const { return started_; }
    // Runs at the end of the start-up steps, once the root is in place (the program adds what it hosts
    // beside the app's own screens, e.g. the chat engine's tab).
    static void setStartUpExtension(std::function<void(MyAppDelegate&)> extension);

    ui::Window* window() const { return window_.get(); }
    const std::shared_ptr<ui::ViewController>& mainViewController() const { return mainViewController_; }
    void setWindowColor();
    void resetWindowColor();

    // Push callbacks: they log the message id and the payload, never a token.
    void didReceiveRemoteNotification(const pf::Json& payload);
    void didReceiveRegistrationToken(const std::string& token);
    void didFailToRegisterForRemoteNotifications(const pf::Error& error);

private:
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::ViewController> mainViewController_;
    std::shared_ptr<cloud::MessagingDelegate> messagingDelegate_;
    bool started_ = false;
};

// The program: the app on the default data folder and embedded back end. With a screenshot path, the
// window is saved there once the start-up has settled (or after delayMs, when given) and the program ends.
// With a tab index, that tab is selected half-way through the delay (to look at a tab's screen).
int runPendrakeApp(int argc, char** argv, const std::string& screenshotPath = {}, int delayMs = 0, int tab = -1);
