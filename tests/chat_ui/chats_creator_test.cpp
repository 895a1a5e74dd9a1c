// The group creator and the group modify screen: the checks before creating (the name before the people,
// at least two people, blank names refused), removing a chosen person, rows of members that cannot be
// read, and a conversation that cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "screen_parts/MediaCells.h"
#include "people_ui/MyContactsInviteViewController.h"
#include "chat_ui/MyChatCreatorViewController.h"
#include "chat_ui/MyChatManagers.h"
#include "services/MyHV_Conversations_Manager.h"
#include "chat_ui/MyChatSettingsModifyViewController.h"
#include "chats_fixture.h"
#include "model/MyHV_Json.h"
#include "platform/ui/localized.h"
#include "store/MyHV_Conversations_DBManager.h"

namespace {

using MyHV_Json::text;

class ChatsCreatorTest : public chat_testing::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        signIn();
    }
    std::string confirmAlert() {
        EXPECT_TRUE(driver.tap("confirmButton"));
        if (!waitForAlert()) return "";
        std::string text = driver.presentedAlert()->message();
        driver.answerAlert("Ok");
        return text;
    }
};

TEST_F(ChatsCreatorTest, TheNameIsCheckedBeforeThePeopleAndTwoPeopleAreNeeded) {
    const auto before = MyChatManagers::conversations()->getAllPrivateConversations().size();
    auto creator = show(std::make_shared<MyChatCreatorViewController>());
    // The rule is said where the people are chosen, before any confirm.
    EXPECT_NE(creator->titleForFooterInSection(creator->tableView(), 2).find("at least two people"), std::string::npos);
    const std::string noName = ui::Localized("strlocChatCreator_Error_Name");
    const std::string noPeople = ui::Localized("strlocChatCreator_Error_User");
    struct Case {
        std::string name;
        std::vector<std::string> people;
        std::string alert;
    };
    const Case cases[] = {
        {"", {}, noName},
        {"   ", {chat_testing::kBrunoId, chat_testing::kCarlaId}, noName},
        {"NuLL", {chat_testing::kBrunoId, chat_testing::kCarlaId}, noName},
        {"Journal club", {}, noPeople},
        {"Journal club", {chat_testing::kBrunoId}, noPeople},
    };
    for (const auto& c : cases) {
        creator->setConversationName(c.name);
        creator->setPeople(c.people);
        EXPECT_EQ(confirmAlert(), c.alert) << "'" << c.name << "' with " << c.people.size();
    }
    settleNetwork();
    EXPECT_EQ(MyChatManagers::conversations()->getAllPrivateConversations().size(), before) << "nothing was created";
}

TEST_F(ChatsCreatorTest, ARemovedPersonIsNoLongerPreselectedAndAnUnreadableOneShowsThePlaceholder) {
    auto creator = show(std::make_shared<MyChatCreatorViewController>());
    creator->setPeople({chat_testing::kBrunoId, "demoNobody", chat_testing::kCarlaId});
    settleNetwork();
    driver.runFor(0.3);
    auto* unknown = dynamic_cast<MyContactProfileTableViewCell*>(
        creator->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(2, 2)));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->profileName().text(), "");
    EXPECT_TRUE(unknown->profileImage().image().has_value());
    auto* bruno = dynamic_cast<MyContactProfileTableViewCell*>(
        creator->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(1, 2)));
    ASSERT_TRUE(bruno);
    EXPECT_EQ(bruno->profileName().text(), "Bruno Bianchi");

    creator->didSelectRowAtIndexPath(creator->tableView(), ui::IndexPath::forRow(1, 2));
    EXPECT_EQ(creator->getTotalPeople(), 2);
    creator->didSelectRowAtIndexPath(creator->tableView(), ui::IndexPath::forRow(0, 2));
    auto* picker = waitForTop<MyContactsInviteViewController>();
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->isSelected(chat_testing::kBrunoId));
    EXPECT_TRUE(picker->isSelected(chat_testing::kCarlaId));
}

TEST_F(ChatsCreatorTest, TheModifyScreenOfAnUnreadableConversationAlertsAndWritesNothing) {
    auto modify = show(std::make_shared<MyChatSettingsModifyViewController>("-NoSuchConversation"));
    ASSERT_TRUE(waitForAlert(pf::Millis(15000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    modify->setConversationName("Renamed");
    driver.settle();
    EXPECT_FALSE(modify->conversation());
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->message(), ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(nav->topViewController(), modify.get()) << "the screen stays";
}

TEST_F(ChatsCreatorTest, TheModifyScreenKeepsTheStoredNameForABlankOneAndClosesWithoutWriting) {
    storeConversation("-ConvEdit", "PRIVATE_GROUP", "Stored name", 1000);
    auto root = show(std::make_shared<ui::ViewController>());
    auto modify = std::make_shared<MyChatSettingsModifyViewController>("-ConvEdit");
    nav->pushViewController(modify, false);
    driver.settle();
    modify->setConversationName("    ");
    driver.settle();
    EXPECT_NE(driver.find("Stored name"), nullptr);
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == root.get(); }));
    EXPECT_EQ(text(MyPendrake::dbManager()->conversationsDBManager()->getConversationById("-ConvEdit")->details()->name()),
              "Stored name");
}

}  // namespace
