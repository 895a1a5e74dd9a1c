// The developer settings page (debug builds): its flood writes to one of the member's own conversations
// and stops when the page goes away.
#ifdef PENDRAKE_DEBUG_SCREENS
#include <gtest/gtest.h>

#include <memory>

#include "people_ui/MyProfileViewController.h"
#include "app/MySettingsViewController.h"
#include "chat_kit/conversation/MyConversationViewController.h"
#include "content_ui/MyTestViewController.h"
#include "member_fixture.h"
#include "model/MyHV_User_Private.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

class DebugSettingsTest : public app_testing::MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
        show(std::make_shared<ui::ViewController>());
        settings = std::make_shared<MySettingsViewController>();
        nav->pushViewController(settings, false);
        driver.settle();
    }
    std::shared_ptr<MySettingsViewController> settings;
};

TEST_F(DebugSettingsTest, TheFloodGoesToAnOwnConversationAndStopsWhenThePageGoes) {
    auto id = MySettingsViewController::floodConversationId();
    ASSERT_TRUE(id.has_value());
    auto membership = MyPendrake::dataManager()->userLoggedManager()->getUserLoggedPrivateConversation(*id);
    ASSERT_TRUE(membership) << "one of the member's own conversations";
    EXPECT_EQ(membership->status(), "OPEN");

    ASSERT_TRUE(driver.tap("floodButton"));
    EXPECT_TRUE(settings->isFlooding());
    driver.runFor(0.35);
    int sent = settings->floodSent();
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, 4) << "one message every 0.1 s";
    nav->popViewControllerAnimated(false);
    driver.settle();
    EXPECT_FALSE(settings->isFlooding());
    driver.runFor(0.3);
    EXPECT_EQ(settings->floodSent(), sent) << "nothing is sent after the page went away";
}

TEST_F(DebugSettingsTest, TheRowOpensTheOwnProfile) {
    ASSERT_TRUE(driver.tap("Edit profile"));
    EXPECT_TRUE(waitForTop<MyProfileViewController>());
}

TEST_F(DebugSettingsTest, ADeveloperRowOpensTheConversationOnTheChatKit) {
    // The memberships finish syncing first, so the row and this test see the same open conversation.
    settleNetwork();
    const auto expected = MySettingsViewController::floodConversationId();
    ASSERT_TRUE(expected);
    ASSERT_TRUE(driver.tap("Conversation on the chat kit"));
    auto* screen = waitForTop<chat_kit::MyConversationViewController>();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->conversationId(), *expected);
}

TEST_F(DebugSettingsTest, TheTestScreenRowsOpenTheTestScreens) {
    ASSERT_TRUE(driver.tap("Video room test"));
    EXPECT_TRUE(waitForTop<MyTestViewController>());
    nav->popViewControllerAnimated(false);
    driver.settle();
    ASSERT_TRUE(driver.tap("Video session test"));
    EXPECT_TRUE(waitForTop<MyFilesViewController>());
    nav->popViewControllerAnimated(false);
    driver.settle();
    // The PDF test viewer's row is there too (its web view needs the web engine, which this program leaves off).
    EXPECT_TRUE(driver.find("PDF test viewer"));
}

}  // namespace
#endif
