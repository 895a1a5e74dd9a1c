// A member saved as signed in starts the app while the served back end is down: her stored community shows
// after a short bound, and once the server is back the minimum-version check and the sign-in follow by
// themselves. The back end is served over HTTP on loopback in this process and stopped between the runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/MyAppDelegate.h"
#include "app/MyAppTabBarController.h"
#include "app/MyLoginViewController.h"
#include "app/MyOfflineStart.h"
#include "app/MyShellNavigation.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "app_fixture.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_database.h"
#include "backend/served_routes.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "chat_ui/MyChatsViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "platform/tree/path.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/test_driver.h"
#include "screen_parts/MySystem.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using app_testing::kAnnaEmail;
using app_testing::kAnnaPassword;
constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kAnnaGroup = "-DemoConvGroup0001";  // her private group in the demo data

class OfflineStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        MySystem::resetForTesting();
        std::string folder = dir.path() + "/backend";
        backend::useFastPasswordHashing(folder);
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(folder, options);
        ASSERT_TRUE(server);
        ASSERT_FALSE(backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()));
        serve(0);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        quitApp();
        stopServing();
        server.reset();
        MySystem::resetForTesting();
        pf::MainRunLoop::drain();
    }

    // As `pendrake-backend serve` does, on the given port (0: any free one).
    void serve(int port) {
        served = std::make_unique<backend::ServedServer>(
            backend::ServedLimits::fromSettings(server->services().settings()), &server->services().httpServer());
        database = std::make_unique<backend::ServedDatabase>(*server, *served);
        server->services().servedRoutes().attachToServedServer(*served, server->services());
        ASSERT_FALSE(served->start("127.0.0.1", port));
        url = served->baseUrl();
        server->services().httpServer().setPublicBaseUrl(url);
    }
    void stopServing() {
        if (served) served->stop();
        database.reset();
        served.reset();
    }
    int port() const { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }
    void serverSet(const std::string& at, pf::Json value) {
        server->database().setValue(*backend::db::Path::parse(at), std::move(value));
        server->database().flush();
    }
    pf::Json serverValue(const std::string& at) { return server->database().value(*backend::db::Path::parse(at)); }

    void openInstance() {
        MyPendrake::Options options;
        options.dataFolder = dir.path() + "/app";
        options.backendUrl = url;
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
    }
    // A first run with the server up: Anna signs in and her first sync ends, as the login flow does it.
    void firstRun() {
        openInstance();
        MyPendrake::configure();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(15000)));
        app_testing::signInForFirstOpening(driver, kAnnaEmail, kAnnaPassword);
        ASSERT_FALSE(HasFatalFailure());
        MyPendrake::networkManager()->waitForDeliveries();
        driver.settle();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    // The app as launched, on the same data folder and served address.
    void launchApp() {
        openInstance();
        delegate = std::make_unique<MyAppDelegate>();
        ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
        ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
        tabs = dynamic_cast<MyAppTabBarController*>(delegate->mainViewController().get());
        ASSERT_NE(tabs, nullptr);
    }
    void quitApp() {
        if (auto network = instance ? MyPendrake::networkManager() : nullptr) network->waitForDeliveries();
        driver.settle();
        tabs = nullptr;
        delegate.reset();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    bool loginFlowShown() const {
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        return nav && dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get());
    }
    // The app makes its own window: the front-most presented screen, when it is an alert.
    ui::AlertController* alertShown() const {
        ui::ViewController* front = tabs;
        while (front->presentedViewController()) front = front->presentedViewController();
        return dynamic_cast<ui::AlertController*>(front);
    }
    MyChatsViewController& chatsTab() const {
        auto& nav = *tabs->navigationControllerAt(MyAppTabBarController::Chats);
        return dynamic_cast<MyChatsViewController&>(*nav.viewControllers().front());
    }
    bool chatsListsHerGroup() const {
        for (const auto& c : chatsTab().conversations())
            if (MyHV_Json::text(c->details()->conversationId()) == kAnnaGroup) return true;
        return false;
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<backend::ServedServer> served;
    std::unique_ptr<backend::ServedDatabase> database;
    std::string url;
    std::unique_ptr<MyPendrake::Instance> instance;
    std::unique_ptr<MyAppDelegate> delegate;
    MyAppTabBarController* tabs = nullptr;
    ui::TestDriver driver;
};

TEST_F(OfflineStartTest, StoredCommunityShowsWithoutTheServerAndTheVersionCheckActsWhenItReturns) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        pf::Json minimumVersion;
        bool signsIn;  // otherwise the login flow comes back with the forced-update question
    };
    const Case cases[] = {{101, true}, {102, false}};
    for (const auto& c : cases) {
        serverSet("demo/public/APP_MIN_VERSION_ALLOWED", c.minimumVersion);
        const pf::Json onlineBefore = serverValue(std::string("demo/users/") + kAnnaId + "/public/status");
        int at = port();
        stopServing();
        launchApp();
        ASSERT_TRUE(driver.runUntil([&] { return loginFlowShown(); }));
        std::weak_ptr<ui::ViewController> loginScreen =
            dynamic_cast<ui::NavigationController&>(*tabs->presentedViewController()).viewControllers().front();
        // The stored community after the bound, not a spinner over the filled-in login screen.
        ASSERT_TRUE(driver.runUntil([&] { return !tabs->presentedViewController(); }, kOfflineStartBound * 6));
        driver.settle();
        // Gone with its flow: its own sign-in, still waiting for the server, never runs beside the one left here.
        EXPECT_TRUE(loginScreen.expired());
        EXPECT_FALSE(MyPendrake::networkManager()->isConnected());
        EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
        EXPECT_EQ(MyPendrake::dataManager()->getUserLoggedId(), kAnnaId);
        EXPECT_TRUE(driver.runUntil([&] { return chatsListsHerGroup(); })) << c.minimumVersion.dump();
        // Her stored unread message counts on the tab.
        EXPECT_EQ(tabs->navigationControllerAt(MyAppTabBarController::Chats)->tabBarItem().badgeValue(), "1");

        serve(at);
        if (c.signsIn) {
            // Signed in and the post-login chain run (it marks her online on the server); the tabs stay.
            EXPECT_TRUE(driver.runUntil(
                [&] {
                    return MyPendrake::loginManager()->isUserLogged() &&
                           serverValue(std::string("demo/users/") + kAnnaId + "/public/status") != onlineBefore;
                },
                pf::Millis(30000)));
            EXPECT_FALSE(tabs->presentedViewController());
            // Her group is observed: what the tabs asked to observe while nobody was signed in went out
            // with her token, not refused for nobody signed in.
            const std::string renamed = "Echo lab " + c.minimumVersion.dump();
            serverSet(std::string("demo/conversations/") + kAnnaGroup + "/info/details/name", renamed);
            EXPECT_TRUE(driver.runUntil(
                [&] {
                    auto stored = MyPendrake::dbManager()->conversationsDBManager()->getConversationById(kAnnaGroup);
                    return stored && stored->details() && MyHV_Json::text(stored->details()->name()) == renamed;
                },
                pf::Millis(15000)));
            EXPECT_FALSE(logs.contains("Permission denied"));
        } else {
            ASSERT_TRUE(driver.runUntil([&] { return alertShown() != nullptr; }, pf::Millis(30000)));
            EXPECT_EQ(alertShown()->message(), ui::Localized("strloc_error_app_version_old"));
            EXPECT_TRUE(loginFlowShown());
        }
        quitApp();
    }
}

}  // namespace
