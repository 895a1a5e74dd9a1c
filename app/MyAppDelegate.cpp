#include "app/MyAppDelegate.h"

#include <mutex>

#include "app/MyAppTabBarController.h"
#include "app/MyLateralMenuViewController.h"
#include "app/MyLoginViewController.h"
#include "app/MyShellNavigation.h"
#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyOrientation.h"
#include "screen_parts/MySystem.h"
#include "screen_parts/MyUtils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/web_view.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/script_fonts.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/ui_probe.h"
#include "services/MyHV_PushManager.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "store/MyHV_CoreDataManager.h"

namespace {

std::mutex g_instanceMutex;
MyAppDelegate* g_instance = nullptr;
std::unique_ptr<MyAppDelegate> g_ownInstance;
std::function<void(MyAppDelegate&)> g_startUpExtension;

// Hands the messaging client's callbacks to the app delegate.
class MessagingBridge : public cloud::MessagingDelegate {
public:
    void didReceiveRegistrationToken(cloud::Messaging&, const std::string& token) override {
        if (auto* delegate = MyAppDelegate::instance()) delegate->didReceiveRegistrationToken(token);
    }
    void didReceiveMessage(cloud::Messaging&, const pf::Json& payload) override {
        pf::logLine("Received data message: " + payload.dump());
    }
};

// What the window shows until the start-up steps have run.
class LaunchViewController : public ui::ViewController {
public:
    void viewDidLoad() override {
        view()->setBackgroundColor(ui::Color::whiteColor());
        auto label = std::make_shared<ui::Label>(
            ui::Rect(0, view()->bounds().size.height / 2 - 20, view()->bounds().size.width, 40),
            ui::Localized("strloc_App_Name"));
        label->setTextAlignment(ui::TextAlignment::Center);
        label->setFont(ui::Font::boldSystem(28));
        label->setTextColor(MyUtils::colorFromHexString("#74BD91"));
        view()->addSubview(label);
    }
};

}  // namespace

MyAppDelegate* MyAppDelegate::instance() {
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) {
        g_ownInstance = std::make_unique<MyAppDelegate>();
        g_instance = g_ownInstance.get();
    }
    return g_instance;
}

MyAppDelegate::MyAppDelegate() = default;

void MyAppDelegate::setStartUpExtension(std::function<void(MyAppDelegate&)> extension) {
    g_startUpExtension = std::move(extension);
}

MyAppDelegate::~MyAppDelegate() {
    std::lock_guard lock(g_instanceMutex);
    if (g_instance == this) g_instance = nullptr;
}

bool MyAppDelegate::didFinishLaunching(ui::Application&) {
    {
        std::lock_guard lock(g_instanceMutex);
        g_instance = this;
    }
    window_ = std::make_shared<ui::Window>(ui::Screen::mainBounds());
    window_->setTitle(ui::Localized("strloc_App_Name"));
    window_->setRootViewController(std::make_shared<LaunchViewController>());
    window_->makeKeyAndVisible();
    ui::startUiProbeFromEnvironment();  // only when PENDRAKE_UI_PROBE names a socket (real-window tests)
    pf::mainQueue().async([this] { startUp(); });
    return true;
}

void MyAppDelegate::startUp() {
    if (started_) return;
    started_ = true;
    MyPendrake::configure();
    MyPendrake::setNavigation(std::make_shared<MyShellNavigation>());
    messagingDelegate_ = std::make_shared<MessagingBridge>();
    if (auto push = MyPendrake::pushManager()) push->registerForPushNotifications(messagingDelegate_);
    if (MySystem::withLateralMenu()) {
        auto menu = MyLateralMenuViewController::instance();
        auto reveal = std::make_shared<ui::RevealViewController>(std::make_shared<ui::NavigationController>(menu),
                                                                 menu->newsNavigationController());
        menu->initWith(reveal);
        // Its loading starts the counters and the observers, also while the menu is closed.
        menu->loadViewIfNeeded();
        mainViewController_ = reveal;
    } else {
        mainViewController_ = std::make_shared<MyAppTabBarController>();
    }
    if (!window_) window_ = std::make_shared<ui::Window>(ui::Screen::mainBounds());
    window_->setRootViewController(mainViewController_);
    setWindowColor();
    window_->setBackgroundColor(ui::Color::whiteColor());
    window_->makeKeyAndVisible();
    if (g_startUpExtension) g_startUpExtension(*this);
    mainViewController_->presentViewController(
        std::make_shared<ui::NavigationController>(std::make_shared<MyLoginViewController>()), true);
}

void MyAppDelegate::willResignActive(ui::Application&) {
    if (auto store = MyPendrake::coreDataManager()) store->saveForced();
}

unsigned MyAppDelegate::supportedInterfaceOrientationsForWindow(const ui::Window* window) const {
    return supportedInterfaceOrientations(window ? window->rootViewController() : nullptr);
}

// Back to the app's green, not white: system buttons take the tint, and white ones vanish on white screens.
void MyAppDelegate::setWindowColor() {
    if (window_) window_->setTintColor(MyUtils::colorFromHexString("#74BD91"));
}

// Plain black while a system dialog (the mail composer) is up.
void MyAppDelegate::resetWindowColor() {
    if (window_) window_->setTintColor(ui::Color::blackColor());
}

void MyAppDelegate::didReceiveRemoteNotification(const pf::Json& payload) {
    if (payload.is_object() && payload.contains("gcm.message_id"))
        pf::logLine("Message ID: " + payload["gcm.message_id"].dump());
    pf::logLine(payload.dump());
}

void MyAppDelegate::didReceiveRegistrationToken(const std::string& token) {
    // The token is a credential of this device: it is handed on, never logged.
    pf::logLine("FCM registration token received");
    if (auto center = MyPendrake::notificationCenter()) center->post("FCMToken", nullptr, pf::Json{{"token", token}});
    if (auto push = MyPendrake::pushManager()) push->initializePushToken(token);
}

void MyAppDelegate::didFailToRegisterForRemoteNotifications(const pf::Error& error) {
    pf::logLine("Unable to register for remote notifications: " + error.description);
}

int runPendrakeApp(int argc, char** argv, const std::string& screenshotPath, int delayMs, int tab) {
    int rc = 0;
    {
        // The app's own data folder and back end (embedded, or the served one chosen), torn down before the
        // process ends.
        MyPendrake::Instance app(MyPendrake::appOptions());
        auto delegate = std::make_unique<MyAppDelegate>();
        MyAppDelegate* running = delegate.get();
        if (!screenshotPath.empty()) {
            // Saved once the login screen is up and the version check has answered.
            auto path = screenshotPath;
            auto rcOut = &rc;
            const int wait = delayMs > 0 ? delayMs : 1500;
            if (tab >= 0) {
                pf::after(pf::Millis(wait / 2), pf::mainQueue(), [running, tab] {
                    if (auto* tabs = dynamic_cast<ui::TabBarController*>(running->mainViewController().get()))
                        tabs->setSelectedIndex(tab);
                });
            }
            pf::after(pf::Millis(wait), pf::mainQueue(), [running, path, rcOut] {
                pf::OptError error = running->window() ? running->window()->saveScreenshot(path)
                                                       : pf::OptError(pf::Error{"pendrake", 1, "no window"});
                if (error) {
                    std::fprintf(stderr, "pendrake: cannot save the screenshot: %s\n", error->description.c_str());
                    *rcOut = 1;
                }
                ui::Application::shared().quit(*rcOut);
            });
        }
        // The fonts of message texts and of the chats list's previews, for every script, once the window shows.
        pf::after(pf::Millis(2000), pf::mainQueue(),
                  [] { ui::warmScriptFonts({ui::Font::system(16), ui::Font::system(14)}, 0); });
        media::prepareWebEngine();  // before Qt's application object exists
        int loopRc = ui::ApplicationMain(argc, argv, std::move(delegate));
        if (rc == 0) rc = loopRc;
    }
    pf::MainRunLoop::drain();
    return rc;
}
