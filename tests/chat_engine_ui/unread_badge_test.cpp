// The host's tab of the engine's list counts the member's unread conversations, also before the
// list has ever been opened.
#include <gtest/gtest.h>

#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "chat_engine_ui/engine_ui_fixture.h"

namespace {

class UnreadBadgeTest : public engine_ui_testing::EngineScreensFixture {};

TEST_F(UnreadBadgeTest, TheTabCountsUnreadConversationsBeforeTheListIsOpened) {
    startEngines(backendInfo());
    // Alice's window shows another tab; the engine's list has not appeared.
    tabs = std::make_shared<ui::TabBarController>();
    auto home = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
    auto chats = chat::ChatUIManager::getInstance().getConversationsViewController();
    tabs->setViewControllers({home, chats});
    driver.showWindow(tabs);
    tabs->setSelectedIndex(0);
    driver.settle();
    auto& screens = chat::ChatUIManager::getInstance();
    screens.setUnreadBadgeTab(chats);
    auto badge = [&] { return chats->tabBarItem().badgeValue().value_or(""); };
    EXPECT_EQ(badge(), "");

    bobSends("Hi Alice");
    ASSERT_TRUE(driver.runUntil([&] { return badge() == "1"; }, pf::Millis(10000))) << badge();
    auto carol = startMember("carol", "Carol Verdi");
    ASSERT_TRUE(carol);
    auto toAlice = carol->getConversationHandlerForRecipient(chat::ChatUser(alice, "Alice Liddell"));
    toAlice->connect();
    toAlice->sendTextMessage("Hello from Carol");
    ASSERT_TRUE(driver.runUntil([&] { return badge() == "2"; }, pf::Millis(10000))) << badge();

    // Alice reads Bob's conversation.
    chat::ChatManager::getInstance()->conversationsHandler()->updateConversationIsNew("bob", false);
    ASSERT_TRUE(driver.runUntil([&] { return badge() == "1"; }, pf::Millis(10000))) << badge();

    // Signed out: the engine stops, and so does the count.
    chat::ChatManager::getInstance()->dispose();
    screens.followUnreadConversations();
    EXPECT_EQ(badge(), "");
}

}  // namespace
