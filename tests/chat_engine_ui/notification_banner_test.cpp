// The in-app banner's timings, its tap and close button, and a repeated show.
#include <gtest/gtest.h>

#include <memory>

#include "chat_engine_ui/chat_notification_alert.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"

namespace {

class NotificationBannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        chat::ChatUIManager::resetInstance();
        tabs = std::make_shared<ui::TabBarController>();
        tabs->setViewControllers({std::make_shared<ui::ViewController>(), std::make_shared<ui::ViewController>()});
        driver.showWindow(tabs);
        chat::ChatUIManager::getInstance().tabBarIndex = 1;
    }
    void TearDown() override {
        chat::ChatUIManager::resetInstance();
        driver.settle();
        pf::MainRunLoop::drain();
    }
    chat::NotificationAlertView& banner() { return chat::ChatUIManager::getNotificationAlertInstance(); }
    double y() { return banner().myWindow->frame().y(); }
    // Runs until the banner's slide has ended.
    void settleAnimation() { ASSERT_TRUE(driver.runUntil([&] { return !banner().animating; })); }

    ui::TestDriver driver;
    std::shared_ptr<ui::TabBarController> tabs;
};

TEST_F(NotificationBannerTest, SlidesInStaysFourSecondsAndSlidesOut) {
    chat::ChatUIManager::showNotificationWithMessage("Hi Alice", std::nullopt, "bob", std::nullopt);
    EXPECT_EQ(banner().senderLabel.lock()->text(), "bob");  // no full name: the id
    EXPECT_EQ(banner().messageLabel.lock()->text(), "Hi Alice");
    EXPECT_EQ(banner().myWindow->frame().height(), 60);
    settleAnimation();
    EXPECT_EQ(y(), 0);
    EXPECT_TRUE(banner().hasPendingClose());
    driver.runFor(3.5);
    EXPECT_EQ(y(), 0);
    ASSERT_TRUE(driver.runUntil([&] { return y() == -60; }, pf::Millis(1500)));
    settleAnimation();
    EXPECT_EQ(tabs->selectedIndex(), 0);
}

TEST_F(NotificationBannerTest, ShowingAgainRestartsTheDisplayTime) {
    chat::ChatUIManager::showNotificationWithMessage("one", std::nullopt, "bob", std::string("Bob Builder"));
    settleAnimation();
    driver.runFor(2.5);
    chat::ChatUIManager::showNotificationWithMessage("two", std::nullopt, "carol", std::string("Carol"));
    auto* same = &banner();
    settleAnimation();
    EXPECT_EQ(same, &banner());
    EXPECT_EQ(banner().senderLabel.lock()->text(), "Carol");
    // Past the first show's four seconds: the second show's time still runs.
    driver.runFor(2.2);
    EXPECT_EQ(y(), 0);
    ASSERT_TRUE(driver.runUntil([&] { return y() == -60; }, pf::Millis(3000)));
}

TEST_F(NotificationBannerTest, TapOpensTheChatTabAndCloseButtonOnlyCloses) {
    chat::ChatUIManager::showNotificationWithMessage("Hi", std::nullopt, "bob", std::string("Bob Builder"));
    settleAnimation();
    ASSERT_TRUE(driver.tap(*banner().closeButton.lock()));
    EXPECT_EQ(y(), -60);
    EXPECT_FALSE(banner().hasPendingClose());
    EXPECT_EQ(tabs->selectedIndex(), 0);

    chat::ChatUIManager::showNotificationWithMessage("Hi again", std::nullopt, "bob", std::string("Bob Builder"));
    settleAnimation();
    ASSERT_TRUE(driver.tap(*banner().senderLabel.lock()));
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_EQ(y(), -60);
    // The cancelled automatic close never fires into a later show.
    settleAnimation();
    driver.runFor(0.2);
    EXPECT_FALSE(banner().hasPendingClose());

    // With no chat tab a tap only closes.
    chat::ChatUIManager::getInstance().tabBarIndex = -1;
    tabs->setSelectedIndex(0);
    chat::ChatUIManager::showNotificationWithMessage("Hi", std::nullopt, "bob", std::nullopt);
    settleAnimation();
    ASSERT_TRUE(driver.tap(*banner().messageLabel.lock()));
    EXPECT_EQ(tabs->selectedIndex(), 0);
}

}  // namespace
