#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MyAppTabBarController.h"
#include "app/MyLoginViewController.h"
#include "app_fixture.h"
#include "support/test_support.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/ui/window.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_DBManager.h"

namespace {

class TabBarRootTest : public app_testing::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        tabs = std::make_shared<MyAppTabBarController>();
        driver.showWindow(tabs);
        driver.settle();
    }
    bool loginPresented() const {
        auto* presented = tabs->presentedViewController();
        auto* nav = dynamic_cast<ui::NavigationController*>(presented);
        return nav && !nav->viewControllers().empty() &&
               dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get()) != nullptr;
    }
    std::optional<std::string> badge(int tab) const {
        return tabs->navigationControllerAt(tab)->tabBarItem().badgeValue();
    }

    std::shared_ptr<MyAppTabBarController> tabs;
};

TEST_F(TabBarRootTest, FiveTitledTabsStartingOnTheChats) {
    ASSERT_EQ(tabs->viewControllers().size(), 5u);
    EXPECT_EQ(tabs->selectedIndex(), MyAppTabBarController::Chats);
    EXPECT_EQ(tabs->navigationControllerAt(0)->tabBarItem().title(), ui::Localized("strloc_tabbar_news"));
    EXPECT_EQ(tabs->navigationControllerAt(3)->tabBarItem().title(), ui::Localized("strloc_tabbar_users"));
    EXPECT_EQ(tabs->navigationControllerAt(4)->tabBarItem().title(), "");
    EXPECT_EQ(tabs->navigationControllerAt(4)->tabBarItem().imageInsets().top, 7);
    for (int tab = 0; tab < 5; ++tab) {
        auto& item = tabs->navigationControllerAt(tab)->tabBarItem();
        ASSERT_TRUE(item.image() && item.selectedImage()) << "icons of tab " << tab;
        EXPECT_FALSE(item.image()->isNull()) << tab;
        EXPECT_NE(item.image()->pngData(), item.selectedImage()->pngData()) << "selected look of tab " << tab;
    }
    // Nobody signed in: nothing unread anywhere.
    for (int tab = 0; tab < 5; ++tab) EXPECT_FALSE(badge(tab).has_value()) << tab;
    EXPECT_EQ(ui::Application::shared().applicationIconBadgeNumber(), 0);
}

TEST_F(TabBarRootTest, ZeroRemovesABadgeAndOtherCountsShowAsText) {
    tabs->setBadgePrivate(5);
    EXPECT_EQ(badge(MyAppTabBarController::Chats), "5");
    tabs->setBadgePrivate(-2);
    EXPECT_EQ(badge(MyAppTabBarController::Chats), "-2");
    tabs->setBadgePrivate(0);
    EXPECT_FALSE(badge(MyAppTabBarController::Chats).has_value());
    tabs->setBadgeSponsor(3);
    EXPECT_EQ(badge(MyAppTabBarController::Settings), "3");
    EXPECT_FALSE(badge(MyAppTabBarController::Users).has_value());
}

TEST_F(TabBarRootTest, OnlyARaisedMinimumVersionOrALogoutBringsTheLoginBack) {
    auto& center = *MyPendrake::notificationCenter();
    for (pf::Json version : {pf::Json(101), pf::Json(-1), pf::Json("abc"), pf::Json(nullptr)}) {
        center.post(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr,
                    pf::Json{{MyHV_Events::APP_MIN_VERSION_ALLOWED, version}});
        driver.settle();
        EXPECT_FALSE(loginPresented()) << version.dump();
    }
    center.post(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr,
                pf::Json{{MyHV_Events::APP_MIN_VERSION_ALLOWED, 102}});
    EXPECT_TRUE(driver.runUntil([&] { return loginPresented(); }));
    tabs->dismissViewControllerAnimated(false);
    driver.settle();
    ASSERT_FALSE(loginPresented());

    center.post(MyHV_Events::MyHV_EVENT_LOGGED_OUT);
    EXPECT_TRUE(driver.runUntil([&] { return loginPresented(); }));
    EXPECT_EQ(tabs->selectedIndex(), MyAppTabBarController::Chats);
}

TEST_F(TabBarRootTest, LoginAppearsOverWhateverTheTabBarAlreadyPresents) {
    auto& center = *MyPendrake::notificationCenter();
    std::vector<std::pair<std::string, std::function<std::shared_ptr<ui::ViewController>()>>> covers = {
        {"alert", [] { return ui::AlertController::alertControllerWithTitle("t", "m", ui::AlertControllerStyle::Alert); }},
        {"modal", [] { return std::make_shared<ui::ViewController>(); }},
    };
    for (const auto& [name, make] : covers) {
        for (bool logout : {true, false}) {
            tabs->presentViewController(make(), false);
            ASSERT_NE(tabs->presentedViewController(), nullptr) << name;
            if (logout)
                center.post(MyHV_Events::MyHV_EVENT_LOGGED_OUT);
            else
                center.post(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr,
                            pf::Json{{MyHV_Events::APP_MIN_VERSION_ALLOWED, 102}});
            EXPECT_TRUE(driver.runUntil([&] { return loginPresented(); })) << name << " logout " << logout;
            tabs->dismissViewControllerAnimated(false);
            driver.settle();
        }
    }
}

TEST_F(TabBarRootTest, FullWidthTextsFollowTheWindowSize) {
    auto loading = std::make_shared<MyLoadingViewController>();
    auto news = tabs->navigationControllerAt(MyAppTabBarController::News)->viewControllers().front();
    ASSERT_TRUE(news);
    tabs->presentViewController(loading, false);
    for (ui::Size size : {ui::Size{700, 500}, ui::Size{320, 900}}) {
        driver.window()->setFrame(ui::Rect(ui::Point{}, size));
        driver.settle();
        EXPECT_EQ(loading->message().frame().size.width, size.width - 48) << size.width;
        EXPECT_NEAR(loading->message().frame().origin.y + 60, size.height / 2, 1) << size.height;
        EXPECT_EQ(news->view()->frame().size.width, news->view()->superview()->bounds().size.width) << size.width;
    }
}

TEST(VersionRule, AboveThisBuildOnly) {
    EXPECT_FALSE(isVersionTooOld(101));
    EXPECT_TRUE(isVersionTooOld(102));
    EXPECT_TRUE(isVersionTooOld("150"));
    EXPECT_FALSE(isVersionTooOld(-1));
    EXPECT_FALSE(isVersionTooOld(nullptr));
    EXPECT_FALSE(isVersionTooOld("soon"));
    // Beyond any integer: newer than this build, never a wrapped or undefined value.
    EXPECT_TRUE(isVersionTooOld(1e300));
    EXPECT_TRUE(isVersionTooOld(std::uint64_t(18446744073709551615ull)));
    EXPECT_TRUE(isVersionTooOld("99999999999999999999999"));
    EXPECT_FALSE(isVersionTooOld("-99999999999999999999999"));
    EXPECT_FALSE(isVersionTooOld(-1e300));
    EXPECT_FALSE(isVersionTooOld(101.5));
}

}  // namespace

namespace {

TEST_F(TabBarRootTest, BadgesFollowTheStoredCountersOfTheSignedInMember) {
    bool signedIn = false;
    MyPendrake::loginManager()->login(app_testing::kAnnaEmail, app_testing::kAnnaPassword,
                                      [&](pf::OptError error) { signedIn = !error; });
    ASSERT_TRUE(driver.runUntil([&] { return signedIn; }));
    bool chainDone = false;
    MyPendrake::dataManager()->initializeProfileJustLoggedIn(
        [&](pf::OptError) { pf::mainQueue().async([&] { chainDone = true; }); });
    ASSERT_TRUE(driver.runUntil([&] { return chainDone; }, pf::Millis(15000)));
    MyPendrake::dbManager()->startUpdateAfterLogin();
    ASSERT_TRUE(driver.runUntil([&] { return MyPendrake::dbManager()->isCalm(); }, pf::Millis(30000)));
    driver.settle();
    testing_support::LogCapture log;
    tabs->updateBadge();
    ASSERT_TRUE(driver.runUntil([&] { return !tabs->isReading(); }));
    // The counts read every news post and the member's flags: never on the main thread.
    EXPECT_EQ(log.callsOf("MyHV_Posts_DBManager:getAllPostsForSection", true), 0);
    EXPECT_GT(log.callsOf("MyHV_Posts_DBManager:getAllPostsForSection", false), 0);
    auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
        MyPendrake::dataManager()->unreadMessageManager());
    ASSERT_TRUE(unread);
    // The demo data leaves unread messages in the public group and new posts for a new member.
    std::int64_t publicCount = unread->getUnreadMessages_PublicConversations();
    std::int64_t newsCount = unread->getNewsBadge();
    ASSERT_GT(publicCount, 0);
    ASSERT_GT(newsCount, 0);
    EXPECT_EQ(badge(MyAppTabBarController::Posts), std::to_string(publicCount));
    EXPECT_EQ(badge(MyAppTabBarController::News), std::to_string(newsCount));
    EXPECT_FALSE(badge(MyAppTabBarController::Users).has_value());
    std::int64_t privateCount = unread->getUnreadMessages_PrivateConversations();
    EXPECT_EQ(ui::Application::shared().applicationIconBadgeNumber(), publicCount + privateCount)
        << "news and sponsor counts never reach the icon";
}

}  // namespace
