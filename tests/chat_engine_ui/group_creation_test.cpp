// Alice creates the group "Team" with Bob from the engine's list: the group
// conversation opens, and Bob's engine holds the group.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_create_group_vc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/ui/window.h"

namespace {

class GroupCreationTest : public engine_ui_testing::EngineScreensFixture {};

TEST_F(GroupCreationTest, NewGroupWithBobOpensTheGroupConversation) {
    startEngines(backendInfo());
    showAliceApp();
    auto store = chat::ChatManager::getInstance()->contactsDB();
    store->insertOrUpdateContactSyncronized(chat::ChatUser("bob", "Bob Builder"));
    store->insertOrUpdateContactSyncronized(chat::ChatUser("carol", "Carol Danvers"));
    store->waitForWrites();

    ASSERT_TRUE(driver.tap(chat::ChatLocal::translate("NewGroup")));
    driver.settle();
    auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
    ASSERT_TRUE(nav);
    auto* create = dynamic_cast<chat::ChatCreateGroupVC*>(nav->viewControllers().front().get());
    ASSERT_TRUE(create);
    // No name, no next step.
    ASSERT_TRUE(driver.tap("next"));
    driver.settle();
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    ASSERT_TRUE(driver.type(create->nameField(), "Team"));
    ASSERT_TRUE(driver.tap("next"));
    driver.settle();
    auto* members = dynamic_cast<chat::ChatSelectGroupMembersLocalVC*>(nav->topViewController());
    ASSERT_TRUE(members);
    ASSERT_TRUE(driver.runUntil([&] { return members->users.size() == 2; }));
    ASSERT_TRUE(driver.type(members->searchBar().searchField(), "bo"));
    ASSERT_TRUE(driver.runUntil([&] { return members->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    EXPECT_EQ(members->selected, (std::set<std::string>{"bob"}));
    ASSERT_TRUE(driver.tap("create"));

    ASSERT_TRUE(driver.runUntil([&] { return dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController()); },
                                pf::Millis(10000)));
    auto* screen = dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(screen->group);
    EXPECT_EQ(screen->group->name, std::optional<std::string>("Team"));
    EXPECT_TRUE(screen->group->isMember("bob"));
    EXPECT_TRUE(screen->group->isMember(alice));
    EXPECT_FALSE(screen->isBottomViewHidden());
    std::string groupId = screen->group->groupId.value_or("");
    ASSERT_TRUE(driver.runUntil([&] { return tree("apps/chat/groups/" + groupId)["name"] == "Team"; }, pf::Millis(10000)));
    EXPECT_EQ(tree("apps/chat/groups/" + groupId)["members"], (pf::Json{{alice, 1}, {"bob", 1}}));
}

}  // namespace
