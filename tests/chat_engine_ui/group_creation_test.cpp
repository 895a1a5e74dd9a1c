// Group creation from the engine's list: the name step (name trimmed, photo
// menu), the member picker's search and choice rules, and the created group
// with its members, owner and photo, whose conversation then opens.
#include <gtest/gtest.h>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine_ui/group_screens_fixture.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/window.h"

namespace {

using chat::ChatLocal;

class GroupCreationTest : public engine_ui_testing::GroupScreensFixture {
protected:
    std::vector<std::string> sheetTitles() {
        std::vector<std::string> titles;
        if (auto* sheet = driver.presentedAlert())
            for (const auto& a : sheet->actions()) titles.push_back(a->title());
        return titles;
    }
    std::vector<std::string> ids(const std::vector<chat::ChatUser>& users) {
        std::vector<std::string> out;
        for (const auto& u : users) out.push_back(u.userId.value_or(""));
        return out;
    }
};

TEST_F(GroupCreationTest, NameAndPhotoThenMembersMakeTheGroupAndOpenItsConversation) {
    startGroupEngines();
    media::Pickers::setProvider(std::make_shared<engine_ui_testing::GroupPhotoPicker>(pictureFile("team.png", 1600, 800)));

    auto* create = tapToPresent<chat::ChatCreateGroupVC>(ChatLocal::translate("NewGroup"));
    ASSERT_TRUE(create);
    auto* nav = create->navigationController();
    // Blank names keep "next" off.
    EXPECT_FALSE(create->nextButton().isEnabled());
    ASSERT_TRUE(driver.type(create->groupNameTextField(), "   "));
    EXPECT_FALSE(create->nextButton().isEnabled());
    ASSERT_TRUE(driver.type(create->groupNameTextField(), "Team "));
    EXPECT_TRUE(create->nextButton().isEnabled());

    // The photo menu, from the "Add Photo" text; with a photo chosen "Remove Photo" leads it.
    ASSERT_TRUE(driver.tap("groupPhotoButton"));
    EXPECT_EQ(sheetTitles(), (std::vector<std::string>{"Photo", "Photo from library", "Cancel"}));
    // A cancelled crop leaves the place empty; a confirmed one fills it, fitted.
    ASSERT_TRUE(driver.answerAlert("Photo from library"));
    ASSERT_TRUE(driver.runUntil([&] { return cropScreen() != nullptr; }, pf::Millis(10000)));
    cropScreen()->cancel();
    driver.settle();
    EXPECT_FALSE(cropScreen());
    EXPECT_FALSE(create->scaledImage);
    EXPECT_FALSE(create->addPhotoLabelOverloaded().isHidden());
    ASSERT_TRUE(driver.tap("groupPhotoButton"));
    ASSERT_TRUE(driver.answerAlert("Photo from library"));
    ASSERT_TRUE(confirmCrop());
    ASSERT_TRUE(driver.runUntil([&] { return create->scaledImage.has_value(); }));
    EXPECT_EQ(create->scaledImage->size(), (ui::Size{1200, 600}));
    EXPECT_TRUE(create->addPhotoLabelOverloaded().isHidden());
    ASSERT_TRUE(driver.tap("groupPhotoButton"));
    EXPECT_EQ(sheetTitles(), (std::vector<std::string>{"Remove Photo", "Photo", "Photo from library", "Cancel"}));
    ASSERT_TRUE(driver.answerAlert("Remove Photo"));
    EXPECT_FALSE(create->scaledImage);
    EXPECT_FALSE(create->addPhotoLabelOverloaded().isHidden());
    ASSERT_TRUE(driver.tap("groupPhotoButton"));
    // "Photo" takes a camera picture (the test pattern, 1280 x 960) and crops it.
    media::CameraCapture::setForceSynthetic(true);
    ASSERT_TRUE(driver.answerAlert("Photo"));
    ASSERT_TRUE(confirmCrop());
    ASSERT_TRUE(driver.runUntil([&] { return create->scaledImage.has_value(); }));
    EXPECT_EQ(create->scaledImage->size(), (ui::Size{1200, 900}));

    ASSERT_TRUE(driver.tap("next"));
    driver.settle();
    auto* picker = dynamic_cast<chat::ChatSelectGroupMembersLocal*>(nav->topViewController());
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->groupName, "Team");
    EXPECT_FALSE(picker->createButton().isEnabled());
    // The member creating the group is never offered.
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "e"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->textToSearch == "e" && picker->users.size() == 2; }));
    EXPECT_EQ(ids(picker->users), (std::vector<std::string>{"bob", "carol"}));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    // Back to the chosen members, with an empty search text.
    EXPECT_EQ(ids(picker->members), (std::vector<std::string>{"bob"}));
    EXPECT_FALSE(picker->searchMode());
    EXPECT_EQ(picker->searchBar().text(), "");
    EXPECT_TRUE(picker->createButton().isEnabled());
    // A chosen member shows a checkmark in later results and cannot be chosen twice.
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "bo"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 1; }));
    auto* row = picker->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->accessoryType(), ui::AccessoryType::Checkmark);
    picker->didSelectRowAtIndexPath(picker->tableView(), ui::IndexPath::forRow(0, 0));
    EXPECT_EQ(picker->members.size(), 1u);
    // A search without results shows the chosen members; a tap there does nothing.
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "zzz"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->textToSearch == "bozzz" && !picker->searchMode(); }));
    EXPECT_EQ(picker->tableView().numberOfRowsInSection(0), 1);
    EXPECT_TRUE(picker->emptyListLine().isHidden());
    // Removing the last member turns "create" off again.
    picker->dismissUsersMode();
    ASSERT_TRUE(driver.tap("remove bob"));
    EXPECT_TRUE(picker->members.empty());
    EXPECT_FALSE(picker->createButton().isEnabled());
    EXPECT_TRUE(picker->emptyListLine().isHidden());
    // With nobody chosen, a search without results says so instead of leaving the list blank.
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "zzz"));
    ASSERT_TRUE(driver.runUntil([&] { return !picker->emptyListLine().isHidden(); }));
    EXPECT_EQ(picker->emptyListLine().text(), ChatLocal::translate("NoContactsFound"));
    EXPECT_TRUE(driver.find(ChatLocal::translate("NoContactsFound")));
    EXPECT_EQ(picker->tableView().numberOfRowsInSection(0), 0);
    picker->dismissUsersMode();
    EXPECT_TRUE(picker->emptyListLine().isHidden());
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "bob"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    ASSERT_TRUE(driver.tap("create"));

    ASSERT_TRUE(driver.runUntil([&] { return messagesScreen() != nullptr; }, pf::Millis(10000)));
    auto* screen = messagesScreen();
    ASSERT_TRUE(screen->group);
    EXPECT_EQ(screen->group->name, std::optional<std::string>("Team"));
    EXPECT_EQ(screen->group->owner, std::optional<std::string>(alice));
    EXPECT_FALSE(screen->isBottomViewHidden());
    std::string gid = screen->group->groupId.value_or("");
    ASSERT_TRUE(driver.runUntil([&] { return tree("apps/chat/groups/" + gid)["name"] == "Team"; }, pf::Millis(10000)));
    EXPECT_EQ(tree("apps/chat/groups/" + gid)["members"], (pf::Json{{alice, 1}, {"bob", 1}}));
    EXPECT_EQ(tree("apps/chat/groups/" + gid)["owner"], alice);
    // The photo went to the group's id and is cached under its thumbnail's address.
    auto engine = chat::ChatManager::getInstance();
    auto thumbKey = chat::ChatDiskImageCache::urlAsKey(*chat::profileThumbImageURLOf(engine->info(), gid));
    ASSERT_TRUE(thumbKey);
    auto cached = engine->imageCache()->getCachedImage(*thumbKey);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->width(), 1200);
    EXPECT_EQ(cached->height(), 900);
    EXPECT_TRUE(engine->imageCache()->getCachedImage(*thumbKey, 120, true));
}

TEST_F(GroupCreationTest, ARefusedCreationIsToldAndThePickerKeepsItsChoices) {
    startGroupEngines();
    auto* create = tapToPresent<chat::ChatCreateGroupVC>(ChatLocal::translate("NewGroup"));
    ASSERT_TRUE(create);
    ASSERT_TRUE(driver.type(create->groupNameTextField(), "Team"));
    ASSERT_TRUE(driver.tap("next"));
    driver.settle();
    auto* picker = dynamic_cast<chat::ChatSelectGroupMembersLocal*>(create->navigationController()->topViewController());
    ASSERT_TRUE(picker);
    ASSERT_TRUE(driver.type(picker->searchBar().searchField(), "bob"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->users.size() == 1; }));
    ASSERT_TRUE(driver.tap("Bob Builder"));
    // Alice's session ends: the back end refuses the group.
    ASSERT_FALSE(auth->signOut());
    ASSERT_TRUE(driver.tap("create"));

    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(10000)));
    EXPECT_EQ(driver.presentedAlert()->title(), ChatLocal::translate("Group creation error"));
    ASSERT_TRUE(driver.answerAlert("OK"));
    driver.settle();
    EXPECT_EQ(create->navigationController()->topViewController(), picker);
    EXPECT_EQ(ids(picker->members), (std::vector<std::string>{"bob"}));
    EXPECT_TRUE(picker->createButton().isEnabled());
    ASSERT_TRUE(driver.runUntil([&] { return !picker->waitingOverlay() || !picker->waitingOverlay()->superview(); }));
    // The failed group stays in the list as a row to try again.
    auto conversations = chat::ChatManager::getInstance()->chatDB()->getAllConversations();
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0].status, 0);
}

TEST_F(GroupCreationTest, CancelClosesTheFlowAndReportsNoGroup) {
    startGroupEngines();
    std::optional<std::pair<std::optional<chat::ChatGroup>, bool>> result;
    chat::ChatUIManager::getInstance().openCreateGroupViewAsModal(
        *tabs, [&](const std::optional<chat::ChatGroup>& group, bool cancelled) { result = {group, cancelled}; });
    driver.settle();
    ASSERT_TRUE(driver.tap("cancel"));
    ASSERT_TRUE(driver.runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->first);
    EXPECT_TRUE(result->second);
    EXPECT_FALSE(tabs->presentedViewController());
}

}  // namespace
