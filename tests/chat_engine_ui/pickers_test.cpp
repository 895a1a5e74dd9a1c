// The contact picker's search over the local contacts store (the text is
// matched literally), its group mode, the write-to flow from the list, and
// the group picker's list.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_pickers.h"
#include "chat_engine_ui/engine_ui_fixture.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/label.h"
#include "platform/ui/window.h"

namespace {

using chat::ChatLocal;
using chat::ChatUser;

class PickersTest : public engine_ui_testing::EngineScreensFixture {
protected:
    void addContacts() {
        auto store = chat::ChatManager::getInstance()->contactsDB();
        for (auto [id, name] : {std::pair{"bob", "Bob Builder"}, std::pair{"obrien", "Bo'b O'Neil"},
                                std::pair{"carla", "Carla 100% Real"}, std::pair{"dan", "Dan_Smith"},
                                std::pair{"danny", "Danny Smith"}}) {
            store->insertOrUpdateContactSyncronized(ChatUser(id, name));
        }
        store->waitForWrites();
    }
    chat::ChatSelectUserLocalVC* openPicker(std::optional<chat::ChatGroup> group = std::nullopt) {
        result.reset();
        chat::ChatUIManager::getInstance().openSelectContactViewAsModal(
            *tabs, [this](const std::optional<ChatUser>& user, bool cancelled) { result = {user, cancelled}; });
        driver.settle();
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        auto* picker = nav ? dynamic_cast<chat::ChatSelectUserLocalVC*>(nav->viewControllers().front().get()) : nullptr;
        if (picker && group) picker->group = group;
        return picker;
    }
    std::vector<std::string> names(chat::ChatSelectUserLocalVC& picker) {
        std::vector<std::string> out;
        for (const auto& u : picker.users) out.push_back(u.fullname());
        return out;
    }
    chat::ChatSelectGroupLocalTVC* openGroupPicker() {
        chosenGroup.reset();
        chat::ChatUIManager::getInstance().openSelectGroupViewAsModal(
            *tabs, [this](const std::optional<chat::ChatGroup>& g, bool cancelled) { chosenGroup = {g, cancelled}; });
        driver.settle();
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        return nav ? dynamic_cast<chat::ChatSelectGroupLocalTVC*>(nav->viewControllers().front().get()) : nullptr;
    }
    std::optional<std::pair<std::optional<ChatUser>, bool>> result;
    std::optional<std::pair<std::optional<chat::ChatGroup>, bool>> chosenGroup;
};

TEST_F(PickersTest, ContactSearchMatchesTheTextLiterally) {
    startEngines(backendInfo());
    showAliceApp();
    addContacts();
    auto* picker = openPicker();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->title(), ChatLocal::translate("NewMessage"));
    // After the first synchronisation every contact is listed, ordered by full name.
    ASSERT_TRUE(driver.runUntil([&] { return !picker->synchronizing && picker->users.size() == 5; }, pf::Millis(10000)));
    EXPECT_EQ(names(*picker), (std::vector<std::string>{"Bo'b O'Neil", "Bob Builder", "Carla 100% Real", "Dan_Smith",
                                                        "Danny Smith"}));
    struct Case {
        const char* typed;
        std::vector<std::string> found;
    } cases[] = {
        {"bo", {"Bo'b O'Neil", "Bob Builder"}},
        {"'", {"Bo'b O'Neil"}},
        {"%", {"Carla 100% Real"}},
        {"_", {"Dan_Smith"}},
        {"  smith ", {"Dan_Smith", "Danny Smith"}},
        {"x' OR '1'='1", {}},
        {"   ", {"Bo'b O'Neil", "Bob Builder", "Carla 100% Real", "Dan_Smith", "Danny Smith"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        picker->searchBar().setText("");
        ASSERT_TRUE(driver.type(picker->searchBar().searchField(), c.typed));
        ASSERT_TRUE(driver.runUntil([&] { return names(*picker) == c.found; }));
        EXPECT_EQ(picker->textToSearch, chat::ChatSelectUserLocalVC::prepareTextToSearch(c.typed));
        // A search that finds nobody says so instead of leaving the list blank.
        EXPECT_EQ(picker->emptyListLine().isHidden(), !c.found.empty());
        EXPECT_EQ(driver.find(ChatLocal::translate("NoContactsFound")) != nullptr, c.found.empty());
    }
    ASSERT_TRUE(driver.tap("cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->first);
    EXPECT_TRUE(result->second);
}

TEST_F(PickersTest, WriteToOpensTheChosenContactsConversation) {
    startEngines(backendInfo());
    showAliceApp();
    addContacts();
    ASSERT_TRUE(driver.tap("write_to_action"));
    driver.settle();
    auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
    ASSERT_TRUE(nav);
    auto* picker = dynamic_cast<chat::ChatSelectUserLocalVC*>(nav->viewControllers().front().get());
    ASSERT_TRUE(picker);
    ASSERT_TRUE(driver.runUntil([&] { return !picker->users.empty(); }, pf::Millis(10000)));
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "bob b"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    ASSERT_TRUE(driver.runUntil([&] { return dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController()); }));
    auto* screen = dynamic_cast<chat::ChatMessagesVC*>(chatNavigation().topViewController());
    ASSERT_TRUE(screen->recipient);
    EXPECT_EQ(*screen->recipient->userId, "bob");
    EXPECT_FALSE(tabs->presentedViewController());
}

TEST_F(PickersTest, GroupModeMarksMembersAndConfirmsOthers) {
    startEngines(backendInfo());
    showAliceApp();
    addContacts();
    chat::ChatGroup team("g1", "Team");
    team.members = chat::ChatGroup::membersArray2Dictionary({alice, "bob"});
    auto* picker = openPicker(team);
    ASSERT_TRUE(picker);
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 5; }, pf::Millis(10000)));
    auto* bobRow = picker->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(1, 0));
    ASSERT_TRUE(bobRow);
    EXPECT_EQ(dynamic_cast<ui::Label*>(bobRow->viewWithTag(3))->text(), ChatLocal::translate("Just in group"));
    ASSERT_TRUE(driver.tap(*bobRow));
    driver.settle();
    EXPECT_FALSE(driver.presentedAlert());
    EXPECT_FALSE(result);
    ASSERT_TRUE(driver.tap("Carla 100% Real"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    ASSERT_TRUE(driver.answerAlert(ChatLocal::translate("Add")));
    ASSERT_TRUE(driver.runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->first);
    EXPECT_EQ(*result->first->userId, "carla");
    EXPECT_FALSE(result->second);
}

TEST_F(PickersTest, GroupPickerWithoutGroupsSaysSo) {
    startEngines(backendInfo());
    showAliceApp();
    auto* picker = openGroupPicker();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->tableView().numberOfRowsInSection(0), 0);
    EXPECT_FALSE(picker->emptyListLine().isHidden());
    EXPECT_TRUE(driver.find(ChatLocal::translate("NoGroupsYet")));
    ASSERT_TRUE(driver.tap("cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return chosenGroup.has_value(); }));
    EXPECT_TRUE(chosenGroup->second);
}

TEST_F(PickersTest, GroupPickerListsTheEnginesGroupsAndReturnsTheChosenOne) {
    startEngines(backendInfo());
    showAliceApp();
    auto groups = chat::ChatManager::getInstance()->groupsHandler();
    ASSERT_TRUE(groups);
    for (auto [id, name] : {std::pair{"g1", "Team"}, std::pair{"g2", "Team"}, std::pair{"g3", "Book club"}}) {
        chat::ChatGroup g(id, name);
        g.owner = alice;
        g.members = chat::ChatGroup::membersArray2Dictionary({alice});
        bool stored = false;
        groups->insertOrUpdateGroup(g, [&] { stored = true; });
        ASSERT_TRUE(driver.runUntil([&] { return stored; }));
    }
    auto* picker = openGroupPicker();
    ASSERT_TRUE(picker);
    ASSERT_EQ(picker->groups.size(), 3u);
    EXPECT_EQ(picker->tableView().numberOfRowsInSection(0), 3);
    EXPECT_TRUE(picker->emptyListLine().isHidden());
    // Both groups named "Team" are listed, each returning its own record.
    int row = 0;
    for (; row < 3; ++row)
        if (picker->groups[std::size_t(row)].groupId == std::optional<std::string>("g2")) break;
    ASSERT_LT(row, 3);
    auto* cell = picker->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0));
    ASSERT_TRUE(cell);
    ASSERT_TRUE(driver.tap(*cell));
    ASSERT_TRUE(driver.runUntil([&] { return chosenGroup.has_value(); }));
    ASSERT_TRUE(chosenGroup->first);
    EXPECT_EQ(*chosenGroup->first->groupId, "g2");
    EXPECT_FALSE(chosenGroup->second);
}

}  // namespace
