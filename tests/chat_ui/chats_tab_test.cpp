// The chats tab and its rows on the demo back end: the order of the conversations, what is left out,
// the invitation section, the row formats, reuse of a row for another record, and the answers to an
// invitation that fail.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/MyAppTabBarController.h"
#include "app/MyLateralMenuViewController.h"
#include "backend/inprocess_transport.h"
#include "chat_ui/MyChatCreatorViewController.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyChatsRowCells.h"
#include "chat_ui/MyChatsViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "chats_fixture.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "platform/ui/localized.h"
#include "screen_parts/MyUtils.h"
#include "services/MyHV_Invitations_Manager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "held_answers_link.h"
#include "support/wrapped_transports.h"

namespace {

using MyHV_Json::text;

class ChatsTabTest : public chat_testing::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        signIn();
    }
    std::shared_ptr<MyChatsViewController> showTab() {
        auto tab = show(std::make_shared<MyChatsViewController>());
        driver.settle();
        return tab;
    }
    static std::vector<std::string> ids(const MyChatsViewController& tab) {
        std::vector<std::string> out;
        for (const auto& c : tab.conversations()) {
            std::string id = text(c->details()->conversationId());
            if (id != "-DemoConvGroup0001") out.push_back(id);  // the demo's private group aside
        }
        return out;
    }
};

TEST_F(ChatsTabTest, ConversationsNewestFirstWithoutPublicGroupsAndInvitationsUnderTheirTitle) {
    storeConversation("-ConvOld", "PRIVATE_GROUP", "Old", 1000);
    storeConversation("-ConvNone", "PRIVATE_GROUP", "Quiet", 0);
    storeConversation("-ConvNew", "1_V_1", "", 5000);
    auto tab = showTab();
    // The demo's public post group is an open membership of Anna's, but never listed here.
    EXPECT_EQ(ids(*tab), (std::vector<std::string>{"-ConvNew", "-ConvOld", "-ConvNone"}));
    EXPECT_EQ(tab->titleForHeaderInSection(tab->tableView(), 0), "");
    EXPECT_EQ(tab->numberOfRowsInSection(tab->tableView(), 0), 0);
    EXPECT_EQ(tab->numberOfRowsInSection(tab->tableView(), 7), 0);

    storeInvitation("-InvOld", "-ConvOld", 2000);
    storeInvitation("-InvNew", "-ConvNone", 3000);
    // An invitation event reloads the visible tab at once.
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_INVITATION_ADDED);
    ASSERT_TRUE(driver.runUntil([&] { return tab->invitations().size() == 2; }));
    EXPECT_EQ(text(tab->invitations()[0]->details()->invitationId()), "-InvNew");
    EXPECT_EQ(tab->titleForHeaderInSection(tab->tableView(), 0), ui::Localized("strlocChat_Invitation_Title"));
    EXPECT_EQ(tab->heightForRowAtIndexPath(tab->tableView(), ui::IndexPath::forRow(0, 0)), 70);
    auto* row = dynamic_cast<MyChatInvitationTableViewCell*>(tab->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0)));
    ASSERT_TRUE(row);
    ASSERT_TRUE(driver.runUntil([&] { return row->titleLabel().text() == "Quiet" && !row->messageLabel().text().empty(); },
                                pf::Millis(10000)));
    EXPECT_EQ(row->messageLabel().text(), ui::Localized("strlocChat_InvitedBy") + " Bruno Bianchi\n" +
                                              ui::Localized("strlocChat_InvitedBy_Info"));
}

TEST_F(ChatsTabTest, SortingKeepsEqualTimesInOrderAndPutsConversationsWithoutMessagesLast) {
    std::vector<std::shared_ptr<MyHV_Conversation>> list;
    for (auto [id, time] : std::vector<std::pair<std::string, std::int64_t>>{
             {"a", 0}, {"b", 1000}, {"c", 5000}, {"d", 1000}}) {
        list.push_back(storeConversation(id, "PRIVATE_GROUP", id, time));
    }
    MyChatsViewController::sortByLastMessage(list);
    std::vector<std::string> order;
    for (const auto& c : list) order.push_back(text(c->details()->conversationId()));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST_F(ChatsTabTest, RowShowsSenderPreviewTimeColourAndBadgeAndIsFullyRefilledOnReuse) {
    std::string longText(150, 'x');
    auto group = storeConversation("-ConvGroup", "PRIVATE_GROUP", "Journal", pf::now().millis, longText);
    auto single = storeConversation("-ConvSingle", "1_V_1", "", pf::now().millis - 1000, "Just me");
    auto empty = storeConversation("-ConvEmpty", "PRIVATE_GROUP", "Silent", 0);
    setUnread("-ConvGroup", 3);

    MyChatsTableViewCell cell(MyChatsTableViewCell::kReuseIdentifier);
    struct Case {
        std::shared_ptr<MyHV_Conversation> conversation;
        std::string title, sender, preview;
        bool alone, badge;
        const char* timeColour;
    };
    const Case cases[] = {
        {group, "Journal", "Bruno Bianchi:", std::string(100, 'x'), false, true, "74BD91"},
        {single, "Bruno Bianchi", "", "Just me", true, false, "AAAAAA"},
        {empty, "Silent", "", ui::Localized("strloc_myhv_Message_No_Message"), true, false, "AAAAAA"},
        // Back to the first: nothing of the rows before survives.
        {group, "Journal", "Bruno Bianchi:", std::string(100, 'x'), false, true, "74BD91"},
    };
    for (const auto& c : cases) {
        cell.setConversation(c.conversation);
        // A one-to-one name may come from the server.
        driver.runUntil([&] { return cell.titleLabel().text() == c.title; }, pf::Millis(10000));
        std::string name = c.title;
        EXPECT_EQ(cell.titleLabel().text(), c.title) << name;
        EXPECT_EQ(cell.senderNameLabel().isHidden(), c.alone) << name;
        EXPECT_EQ(cell.messageWithNoSenderlabel().isHidden(), !c.alone) << name;
        EXPECT_EQ(cell.senderNameLabel().text(), c.sender) << name;
        EXPECT_EQ(c.alone ? cell.messageWithNoSenderlabel().text() : cell.messageWithSenderLabel().text(), c.preview)
            << name;
        EXPECT_EQ(cell.unreadLabel().isHidden(), !c.badge) << name;
        if (c.badge) { EXPECT_EQ(cell.unreadLabel().text(), "3"); }
        EXPECT_EQ(cell.dateLabel().textColor(), MyUtils::colorFromHexString(c.timeColour)) << name;
        EXPECT_FALSE(cell.dateLabel().text().empty() && c.conversation != empty) << name;
    }
}

// A burst of messages tells the tab thousands of times, from the thread that stores them: the reloads
// waiting are merged into one, and the badge of the menu with them.
TEST_F(ChatsTabTest, ABurstOfUnreadEventsIsMergedIntoOneReload) {
    auto tab = showTab();
    testing_support::LogCapture log;
    std::thread storing([] {
        for (int i = 0; i < 500; ++i)
            MyPendrake::notificationCenter()->post(
                MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, nullptr,
                pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID, "-DemoConvGroup0001"}});
    });
    storing.join();
    driver.settle();
    EXPECT_EQ(log.callsOf("MyHV_Conversations_Manager:getAllPrivateConversations", true), 1);
    // One that comes after the merged reload has run gets one of its own.
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED);
    driver.settle();
    EXPECT_EQ(log.callsOf("MyHV_Conversations_Manager:getAllPrivateConversations", true), 2);
}

TEST_F(ChatsTabTest, ANameAnsweringLateForARowNowShowingAnotherConversationIsDropped) {
    // A member Anna's store does not hold: the one-to-one name comes from the server, later.
    serverSet("demo/users/demoZeno/public/details",
              pf::Json{{"userId", "demoZeno"}, {"firstname", "Zeno"}, {"lastname", "Late"}});
    auto single = storeConversation("-ConvLate", "1_V_1", "", 2000);
    single->users()->setFromDictionary(
        pf::Json{{"demoBrunoBianchi", {{"userId", "demoZeno"}, {"status", "ACTIVE"}}}});
    ASSERT_EQ(single->users()->getOtherUserIn1v1Conversation(), "demoZeno");
    auto group = storeConversation("-ConvNow", "PRIVATE_GROUP", "Now shown", 1000);
    MyChatsTableViewCell cell(MyChatsTableViewCell::kReuseIdentifier);
    cell.setConversation(single);
    cell.setConversation(group);
    settleNetwork();
    driver.runFor(0.3);
    EXPECT_EQ(cell.titleLabel().text(), "Now shown");
    cell.setConversation(single);
    ASSERT_TRUE(driver.runUntil([&] { return cell.titleLabel().text() == "Zeno Late"; })) << "the answer itself arrives";
}

TEST_F(ChatsTabTest, FailedAnswersToAnInvitationAlertAndAFailedRejectionLeavesItPending) {
    storeConversation("-ConvInvited", "PRIVATE_GROUP", "Invited", 1000);
    storeInvitation("-InvFail", "-ConvInvited", 2000);
    auto tab = showTab();
    ASSERT_EQ(tab->invitations().size(), 1u);
    MyPendrake::database()->goOffline();
    ASSERT_TRUE(driver.runUntil([] { return !MyPendrake::networkManager()->isConnected(); }));
    for (const char* answer : {"strlocChat_Invitation_Reject", "strlocChat_Invitation_Accept"}) {
        tab->didSelectRowAtIndexPath(tab->tableView(), ui::IndexPath::forRow(0, 0));
        ASSERT_TRUE(waitForAlert()) << answer;
        EXPECT_EQ(driver.presentedAlert()->actions().front()->title(), ui::Localized("strlocChat_Invitation_Reject"));
        ASSERT_TRUE(driver.answerAlert(ui::Localized(answer)));
        ASSERT_TRUE(waitForAlert()) << answer;
        EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"))
            << answer;
        ASSERT_TRUE(driver.answerAlert("Ok"));
        driver.settle();
        if (std::string(answer) == "strlocChat_Invitation_Reject") {
            ASSERT_EQ(tab->invitations().size(), 1u) << "a rejection the server did not take leaves it pending";
            EXPECT_EQ(MyPendrake::dbManager()->invitationsDBManager()->getPendingInvitations().size(), 1u);
        }
    }
}

// An answer the server refuses (she has left the group there: her entry may not be moved again) is told
// as not allowed, not as a connection problem, and leaves the invitation pending.
TEST_F(ChatsTabTest, AnAnswerTheServerRefusesIsToldAsNotAllowed) {
    storeConversation("-ConvGone", "PRIVATE_GROUP", "Gone", 1000);
    storeInvitation("-InvRefused", "-ConvGone", 2000);
    // On the server she has left the group: neither answer may move her entry.
    serverSet("demo/conversations/-ConvGone/info",
              {{"details", {{"conversationId", "-ConvGone"}, {"conversation_type", "PRIVATE_GROUP"},
                            {"creatorId", chat_testing::kBrunoId}, {"name", "Gone"}}},
               {"users", {{chat_testing::kBrunoId, {{"userId", chat_testing::kBrunoId}, {"status", "ACTIVE"}}},
                          {chat_testing::kAnnaId, {{"userId", chat_testing::kAnnaId}, {"status", "LEFT"}}}}}});
    serverSet(std::string("demo/mailbox/") + chat_testing::kAnnaId + "/invitations/-InvRefused",
              {{"details",
                {{"invitationId", "-InvRefused"},
                 {"conversationId", "-ConvGone"},
                 {"invited_UserId", chat_testing::kAnnaId},
                 {"invited_by_UserId", chat_testing::kBrunoId},
                 {"status", "PENDING"},
                 {"timestamp_creation", 2000}}}});
    auto tab = showTab();
    ASSERT_EQ(tab->invitations().size(), 1u);
    for (const char* answer : {"strlocChat_Invitation_Reject", "strlocChat_Invitation_Accept"}) {
        tab->didSelectRowAtIndexPath(tab->tableView(), ui::IndexPath::forRow(0, 0));
        ASSERT_TRUE(waitForAlert()) << answer;
        ASSERT_TRUE(driver.answerAlert(ui::Localized(answer)));
        // The answer never shows as taken: the invitation stays listed from the tap to the refusal and after.
        bool gone = false;
        ASSERT_TRUE(driver.runUntil([&] {
            gone |= tab->invitations().size() != 1u;
            return driver.presentedAlert() != nullptr;
        })) << answer;
        EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorNotAllowed"))
            << answer;
        ASSERT_TRUE(driver.answerAlert("Ok"));
        settleNetwork();
        gone |= tab->invitations().size() != 1u;
        EXPECT_FALSE(gone) << answer << ": a refused answer showed as taken";
    }
}

class ChatsTabHeldTest : public ChatsTabTest {
protected:
    void SetUp() override {
        backendLink = link;
        ChatsTabTest::SetUp();
    }
    std::shared_ptr<chat_ui_testing::HeldAnswersLink> link = std::make_shared<chat_ui_testing::HeldAnswersLink>();
};

// An answer shows once the server has taken it: while its answer is held the tab is busy, the invitation
// stays listed and the group is not (however often the lists are read); then the invitation goes, and an
// accepted group is listed.
TEST_F(ChatsTabHeldTest, AnAnswerShowsOnlyOnceTheServerHasTakenIt) {
    struct Case {
        const char* answer;
        bool joins;
    };
    for (const Case& c : {Case{"strlocChat_Invitation_Accept", true}, Case{"strlocChat_Invitation_Reject", false}}) {
        SCOPED_TRACE(c.answer);
        const std::string cid = std::string("-ConvHeld") + (c.joins ? "A" : "R");
        const std::string iid = std::string("-InvHeld") + (c.joins ? "A" : "R");
        storeConversation(cid, "PRIVATE_GROUP", "Held", 1000);
        storeInvitation(iid, cid, 2000);
        serverSet("demo/conversations/" + cid + "/info",
                  {{"details",
                    {{"conversationId", cid},
                     {"conversation_type", "PRIVATE_GROUP"},
                     {"creatorId", chat_testing::kBrunoId},
                     {"name", "Held"},
                     {"availability_status", "ENABLED"},
                     {"timestamp_creation", 1000}}},
                   {"users",
                    {{chat_testing::kBrunoId, {{"userId", chat_testing::kBrunoId}, {"status", "ACTIVE"}}},
                     {chat_testing::kAnnaId, {{"userId", chat_testing::kAnnaId}, {"status", "PENDING"}}}}}});
        serverSet(std::string("demo/mailbox/") + chat_testing::kAnnaId + "/invitations/" + iid,
                  {{"details",
                    {{"invitationId", iid},
                     {"conversationId", cid},
                     {"invited_UserId", chat_testing::kAnnaId},
                     {"invited_by_UserId", chat_testing::kBrunoId},
                     {"status", "PENDING"},
                     {"timestamp_creation", 2000}}}});
        auto tab = showTab();
        auto listed = [&] {
            for (const auto& conversation : tab->conversations())
                if (text(conversation->details()->conversationId()) == cid) return true;
            return false;
        };
        ASSERT_EQ(tab->invitations().size(), 1u);
        ASSERT_FALSE(listed());

        link->database->hold();
        tab->didSelectRowAtIndexPath(tab->tableView(), ui::IndexPath::forRow(0, 0));
        ASSERT_TRUE(waitForAlert());
        ASSERT_TRUE(driver.answerAlert(ui::Localized(c.answer)));
        // The server has answered (held), and the device has taken its own copy of the write.
        ASSERT_TRUE(driver.runUntil([&] { return link->database->held() > 0; }));
        settleNetwork();
        tab->reloadData();
        driver.settle();
        EXPECT_TRUE(tab->hudPresenter().hud() && tab->hudPresenter().hud()->isShown()) << "busy while answering";
        EXPECT_EQ(tab->invitations().size(), 1u) << "the invitation went before the server had the answer";
        EXPECT_FALSE(listed()) << "the group was listed before the server had the answer";

        link->database->release();
        ASSERT_TRUE(waitForHudGone(tab->hudPresenter()));
        EXPECT_FALSE(driver.presentedAlert()) << alertText();
        EXPECT_TRUE(driver.runUntil([&] { return tab->invitations().empty() && listed() == c.joins; }))
            << tab->invitations().size() << " invitations, the group " << (listed() ? "listed" : "not listed");
        driver.settle();
    }
}

// Leaving shows once the server has taken it: while its answer is held the settings are busy and the group
// stays in the chats list; then the settings close and the group is gone.
TEST_F(ChatsTabHeldTest, ALeaveShowsOnlyOnceTheServerHasTakenIt) {
    const std::string cid = "-DemoConvGroup0001";  // the demo's private group, Anna a member
    auto tab = showTab();
    auto listed = [&] {
        for (const auto& conversation : tab->conversations())
            if (text(conversation->details()->conversationId()) == cid) return true;
        return false;
    };
    ASSERT_TRUE(driver.runUntil([&] { return listed(); }));
    auto settings = MyChatSettingsViewController::initWithConversation(cid);
    nav->pushViewController(settings, false);
    ASSERT_TRUE(driver.runUntil([&] { return settings->conversation() != nullptr; }));
    driver.settle();

    link->database->hold();
    settings->openLeftConfirm();
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocChatSettings_Left")));
    ASSERT_TRUE(driver.runUntil([&] { return link->database->held() > 0; }));
    settleNetwork();
    tab->reloadData();
    driver.settle();
    EXPECT_TRUE(settings->hudPresenter().hud() && settings->hudPresenter().hud()->isShown()) << "busy while leaving";
    EXPECT_TRUE(listed()) << "the group went before the server had the leave";
    EXPECT_EQ(nav->topViewController(), settings.get());

    link->database->release();
    ASSERT_TRUE(waitForHudGone(settings->hudPresenter()));
    EXPECT_FALSE(driver.presentedAlert()) << alertText();
    EXPECT_TRUE(driver.runUntil([&] { return nav->topViewController() == tab.get(); }));
    tab->reloadData();
    EXPECT_TRUE(driver.runUntil([&] { return !listed(); })) << "the group stays after the leave";
}

TEST_F(ChatsTabTest, TheInvitationSheetClosesWithoutAnAnswerThroughItsCancel) {
    storeConversation("-ConvInvited", "PRIVATE_GROUP", "Invited", 1000);
    storeInvitation("-InvKept", "-ConvInvited", 2000);
    auto tab = showTab();
    ASSERT_EQ(tab->invitations().size(), 1u);
    auto* row = tab->tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0));
    ASSERT_TRUE(row);
    ASSERT_TRUE(driver.tap(*row));
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(tab->tableView().indexPathForSelectedRow());
    auto* sheet = driver.presentedAlert();
    std::vector<std::string> titles;
    const ui::AlertAction* cancel = nullptr;
    for (const auto& action : sheet->actions()) {
        titles.push_back(action->title());
        if (action->style() == ui::AlertActionStyle::Cancel) {
            EXPECT_FALSE(cancel) << "one cancel action";
            cancel = action.get();
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{ui::Localized("strlocChat_Invitation_Reject"),
                                                ui::Localized("strlocChat_Invitation_Accept"),
                                                ui::Localized("strlocAlertButtonCancel")}));
    // Escape answers with the cancel action: it must be neither answer.
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->title(), ui::Localized("strlocAlertButtonCancel"));
    sheet->performAction(*cancel);
    driver.settle();
    settleNetwork();
    EXPECT_FALSE(driver.presentedAlert());
    EXPECT_EQ(tab->invitations().size(), 1u);
    EXPECT_EQ(MyPendrake::dbManager()->invitationsDBManager()->getPendingInvitations().size(), 1u);
    EXPECT_FALSE(tab->tableView().indexPathForSelectedRow()) << "the row lets go of its highlight";
}

TEST_F(ChatsTabTest, BothRootLayoutsShowTheChatsTabAndItsPlusOpensTheGroupCreator) {
    auto tabs = std::make_shared<MyAppTabBarController>();
    driver.showWindow(tabs);
    driver.settle();
    auto* chats = dynamic_cast<MyChatsViewController*>(
        tabs->navigationControllerAt(MyAppTabBarController::Chats)->viewControllers().front().get());
    ASSERT_TRUE(chats);
    EXPECT_TRUE(chats->buttonLeft().isHidden()) << "no side menu in the tab bar layout";
    ASSERT_TRUE(driver.tap("createThreadButton"));
    EXPECT_TRUE(waitForTop<MyChatCreatorViewController>()) << driver.describeScreenStack();
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(waitForTop<MyChatsViewController>());
    ASSERT_TRUE(driver.runUntil([&] { return !chats->conversations().empty(); }));  // the demo's group
    // A conversation row opens the conversation screen.
    chats->didSelectRowAtIndexPath(chats->tableView(), ui::IndexPath::forRow(0, 1));
    auto* conversation = waitForTop<MyConversationChatViewController>();
    ASSERT_TRUE(conversation) << driver.describeScreenStack();
    auto menu = MyLateralMenuViewController::instance();
    EXPECT_TRUE(dynamic_cast<MyChatsViewController*>(
        menu->navigationControllerAt(MyLateralMenuViewController::Chats)->viewControllers().front().get()));
}

}  // namespace
