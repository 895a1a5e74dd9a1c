#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/MyAppDelegate.h"
#include "app/MyAppTabBarController.h"
#include "app/MyLoginViewController.h"
#include "screen_parts/MySystem.h"
#include "app_fixture.h"
#include "platform/ui/navigation_controller.h"

namespace {

class AppDelegateTest : public app_testing::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        MySystem::resetForTesting();
    }
    void TearDown() override {
        delegate.reset();
        MySystem::resetForTesting();
        AppFixture::TearDown();
    }
    std::unique_ptr<MyAppDelegate> delegate = std::make_unique<MyAppDelegate>();
};

TEST_F(AppDelegateTest, WindowShowsAtOnceAndTheStartUpFollowsWithTheLoginOverTheTabBar) {
    ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
    // The launch returned with the window up and nothing else done yet.
    ASSERT_NE(delegate->window(), nullptr);
    EXPECT_TRUE(delegate->window()->isShown());
    EXPECT_FALSE(delegate->isStarted());
    EXPECT_EQ(MyAppDelegate::instance(), delegate.get());

    ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
    // No "ARCHITECTURE_MODE" stored on a first launch: the tab bar.
    auto* tabs = dynamic_cast<MyAppTabBarController*>(delegate->mainViewController().get());
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(delegate->window()->rootViewController(), tabs);
    ASSERT_TRUE(driver.runUntil([&] {
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        return nav && dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get());
    }));
    // The choice is kept for the process.
    EXPECT_FALSE(MySystem::withLateralMenu());
}

TEST_F(AppDelegateTest, PushCallbacksNeverLogTheToken) {
    delegate->didReceiveRegistrationToken("device-token-0123456789");
    delegate->didReceiveRemoteNotification(pf::Json{{"gcm.message_id", "m-77"}, {"from", "news"}});
    driver.settle();
    EXPECT_TRUE(logs.contains("m-77"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("device-token-0123456789"), std::string::npos) << line;
}

}  // namespace

#include "app/MyLateralMenuViewController.h"
#include "platform/ui/reveal_view_controller.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"

namespace {

TEST_F(AppDelegateTest, StoredLateralMenuModeIsReadOnceAndBuildsTheRevealRoot) {
    bool signedIn = false;
    MyPendrake::loginManager()->login(app_testing::kAnnaEmail, app_testing::kAnnaPassword,
                                      [&](pf::OptError error) { signedIn = !error; });
    ASSERT_TRUE(driver.runUntil([&] { return signedIn; }));
    MyPendrake::dataManager()->initializeProfileJustLoggedIn({});
    auto storedMode = [&](const std::string& mode) {
        serverSet("demo/constants/ARCHITECTURE_MODE", pf::Json{{"details",
                                                                {{"constantId", "ARCHITECTURE_MODE"},
                                                                 {"value", mode},
                                                                 {"timestamp_update", 1},
                                                                 {"availability_status", "ENABLED"}}}});
        return driver.runUntil(
            [&] { return MyPendrake::dataManager()->constantsManager()->getArchitectureMode() == mode; },
            pf::Millis(15000));
    };
    ASSERT_TRUE(storedMode("LATERAL_MENU"));
    ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
    ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
    auto* reveal = dynamic_cast<ui::RevealViewController*>(delegate->mainViewController().get());
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(reveal->frontViewController(), MyLateralMenuViewController::instance()->newsNavigationController().get());
    EXPECT_TRUE(MyLateralMenuViewController::instance()->isViewLoaded());

    // A value received while the app runs acts at the next launch only.
    ASSERT_TRUE(storedMode("TABBAR"));
    EXPECT_TRUE(MySystem::withLateralMenu());
    MySystem::resetForTesting();
    EXPECT_FALSE(MySystem::withLateralMenu());
}

}  // namespace
