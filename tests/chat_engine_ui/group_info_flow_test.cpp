// The group screens as Alice uses them with Bob and Carol on one back end:
// she creates "Team" with Bob, the group conversation opens, its title opens
// the group's information with the members and their owner; she renames the
// group and Bob's lists follow, removes Bob (his write box goes) and adds
// Carol (her lists gain the group).
#include <gtest/gtest.h>

#include "chat_engine_ui/group_screens_fixture.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/window.h"

namespace {

using chat::ChatLocal;

class GroupInfoFlowTest : public engine_ui_testing::GroupScreensFixture {};

TEST_F(GroupInfoFlowTest, CreateRenameRemoveAndAddMembersOfTeam) {
    startGroupEngines();
    startCarol();

    // New group "Team": name, then Bob found by "bo" and chosen.
    auto* create = tapToPresent<chat::ChatCreateGroupVC>(ChatLocal::translate("NewGroup"));
    ASSERT_TRUE(create);
    auto* nav = create->navigationController();
    ASSERT_TRUE(driver.type(create->groupNameTextField(), "Team"));
    ASSERT_TRUE(driver.tap("next"));
    driver.settle();
    auto* picker = dynamic_cast<chat::ChatSelectGroupMembersLocal*>(nav->topViewController());
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->groupName, "Team");
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "bo"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    ASSERT_EQ(picker->members.size(), 1u);
    EXPECT_EQ(picker->members[0].userId, std::optional<std::string>("bob"));
    EXPECT_TRUE(driver.find("remove bob"));
    shot("engine-member-picker");
    ASSERT_TRUE(driver.tap("create"));

    // The group conversation opens.
    ASSERT_TRUE(driver.runUntil([&] { return messagesScreen() != nullptr; }, pf::Millis(10000)));
    auto* screen = messagesScreen();
    ASSERT_TRUE(screen->group);
    std::string gid = screen->group->groupId.value_or("");
    EXPECT_EQ(screen->group->name, std::optional<std::string>("Team"));
    ASSERT_TRUE(driver.runUntil([&] { return bob->groupById(gid).has_value(); }, pf::Millis(10000)));

    // Its title opens the information: members, owner, creator.
    auto* info = openGroupInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->groupNameLabel().text(), "Team");
    ASSERT_TRUE(driver.runUntil([&] { return info->adminLabel().text() == "Alice Liddell"; }));
    EXPECT_EQ(info->membersLabel().text(), chat::groupMembersFullnamesAsStringForUI(info->group->membersFull));
    EXPECT_NE(info->membersLabel().text().find("Bob"), std::string::npos);
    EXPECT_EQ(info->idLabel().text(), "Id: " + gid);
    EXPECT_NE(info->createdByLabel().text().find("Alice Liddell"), std::string::npos);
    shot("engine-group-info");
    auto* members = openMembers();
    ASSERT_TRUE(members);
    EXPECT_TRUE(members->addMemberButtonShown());
    EXPECT_EQ(rowTexts(*members), (std::vector<std::string>{
                                      "Alice Liddell (" + ChatLocal::translate("Group administrator") + ")",
                                      "Bob Builder"}));
    chatNavigation().popViewControllerAnimated(false);
    driver.settle();

    // Rename: the owner's name row opens the rename screen; Bob's lists show the new name.
    auto* rename = tapToPresent<chat::ChatChangeGroupNameVC>("groupNameRow");
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->groupNameTextField().text(), "Team");
    ASSERT_TRUE(driver.pressBackspace(rename->groupNameTextField(), 4));
    EXPECT_FALSE(rename->saveButton().isEnabled());
    ASSERT_TRUE(driver.type(rename->groupNameTextField(), "  Dream Team "));
    ASSERT_TRUE(driver.tap("save"));
    ASSERT_TRUE(driver.runUntil([&] { return tabs->presentedViewController() == nullptr; }, pf::Millis(10000)));
    driver.settle();
    EXPECT_EQ(info->groupNameLabel().text(), "Dream Team");
    // Her conversation below the info takes the new name from her groups.
    ASSERT_TRUE(driver.runUntil([&] { return screen->title() == "Dream Team"; }, pf::Millis(10000)));
    ASSERT_TRUE(driver.runUntil([&] {
        auto group = bob->groupById(gid);
        auto summary = conversationOf(*bob, gid);
        return group && group->name == "Dream Team" && summary && summary->recipientFullname == "Dream Team";
    }, pf::Millis(10000)));

    // Bob has the conversation open; Alice removes him and his write box goes.
    auto bobScreen = std::make_shared<chat::ChatMessagesVC>();
    bobScreen->engine = bob;
    bobScreen->group = bob->groupById(gid);
    bobScreen->loadViewIfNeeded();
    EXPECT_FALSE(bobScreen->isBottomViewHidden());
    members = openMembers();
    ASSERT_TRUE(members);
    ASSERT_TRUE(driver.runUntil([&] { return rowTexts(*members).size() == 2; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    auto* sheet = driver.presentedAlert();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->message(), "Bob Builder");
    ASSERT_TRUE(driver.answerAlert(ChatLocal::translate("Member remove")));
    ASSERT_TRUE(driver.presentedAlert());
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("Remove this member?"));
    ASSERT_TRUE(driver.answerAlert(ChatLocal::translate("Remove")));
    ASSERT_TRUE(driver.runUntil([&] { return rowTexts(*members).size() == 1; }, pf::Millis(10000)));
    EXPECT_FALSE(tree("apps/chat/groups/" + gid + "/members").contains("bob"));
    ASSERT_TRUE(driver.runUntil([&] { return bobScreen->isBottomViewHidden(); }, pf::Millis(10000)));
    bobScreen->removeObservers();

    // Alice adds Carol with the contact picker; Carol's lists gain the group.
    auto* contacts = tapToPresent<chat::ChatSelectUserLocalVC>("addMember");
    ASSERT_TRUE(contacts);
    ASSERT_TRUE(driver.runUntil([&] { return !contacts->synchronizing; }, pf::Millis(10000)));
    ASSERT_TRUE(driver.type(contacts->searchBar().searchField(), "car"));
    ASSERT_TRUE(driver.runUntil([&] { return contacts->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Carol Danvers"));
    ASSERT_TRUE(driver.runUntil([&] { return rowTexts(*members).size() == 2; }, pf::Millis(10000)));
    EXPECT_EQ(rowTexts(*members)[1], "Carol Danvers");  // after "Alice Liddell (...)"
    ASSERT_TRUE(driver.runUntil([&] {
        auto group = carol->groupById(gid);
        auto summary = conversationOf(*carol, gid);
        return group && group->name == "Dream Team" && summary.has_value();
    }, pf::Millis(10000)));
    // Back on the info screen the shared record shows the members as they are now.
    chatNavigation().popViewControllerAnimated(false);
    driver.settle();
    EXPECT_EQ(info->membersLabel().text(), chat::groupMembersFullnamesAsStringForUI(info->group->membersFull));
    EXPECT_NE(info->membersLabel().text().find("Carol"), std::string::npos);
    EXPECT_EQ(info->membersLabel().text().find("Bob"), std::string::npos);
}

// Opened before Alice's contacts store knows anybody, the info shows ids as its fallback; the
// synchronisation that brings the contacts in puts the names there.
TEST_F(GroupInfoFlowTest, IdsGiveWayToNamesOnceTheContactsAreSynchronised) {
    startEngines(backendInfo());
    showAliceApp();
    auto engine = chat::ChatManager::getInstance();
    ASSERT_TRUE(engine->contactsSynchronizer());
    ASSERT_TRUE(driver.runUntil([&] { return !engine->contactsSynchronizer()->synchronizing(); }, pf::Millis(10000)));
    ASSERT_TRUE(engine->contactsDB()->getAllContacts().empty());
    groupWithBob("Team");
    auto* info = openGroupInfo();
    ASSERT_TRUE(info);
    driver.settle();
    EXPECT_EQ(info->adminLabel().text(), alice);

    server->services().chatFunctions().putContact(alice, "Alice", "Liddell", "alice@example.com", "");
    server->services().chatFunctions().putContact("bob", "Bob", "Builder", "bob@example.com", "");
    ASSERT_TRUE(driver.runUntil([&] { return info->adminLabel().text() == "Alice Liddell"; }, pf::Millis(15000)));
    EXPECT_NE(info->createdByLabel().text().find("Alice Liddell"), std::string::npos);
    EXPECT_EQ(info->membersLabel().text(), chat::groupMembersFullnamesAsStringForUI(info->group->membersFull));
    EXPECT_NE(info->membersLabel().text().find("Bob"), std::string::npos);
    EXPECT_EQ(info->membersLabel().text().find("bob"), std::string::npos);
}

}  // namespace
