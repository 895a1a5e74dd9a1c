// Two members chat on the embedded back end, as they use the app: Anna opens Bruno's profile, sends
// "Ciao" (one check), Bruno reads it on his own client (two checks) and answers (the answer appears at
// the bottom). The screenshot of the conversation goes to $PENDRAKE_TOUR_DIR/conversation.png when set
// (docs/conversation.png is made with PENDRAKE_TOUR_DIR=docs), else to a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chat_ui/MyChatSettingsViewController.h"
#include "conversation_fixture.h"
#include "model/MyHV_User_Public.h"
#include "people_ui/MyContactProfileViewController.h"
#include "platform/ui/localized.h"
#include "support/tiny_picture.h"

namespace {

using chat_testing::kBrunoId;

std::shared_ptr<MyHV_User_Public> brunoRecord() {
    auto user = std::make_shared<MyHV_User_Public>();
    user->setRecordServices(MyPendrake::recordServices());
    if (!user->details()) user->setDetails(std::make_shared<MyHV_User_Public_Details>());
    user->details()->setUserId(kBrunoId);
    user->details()->setFirstname("Bruno");
    user->details()->setLastname("Bianchi");
    return user;
}

class ConversationFlow : public chat_testing::ConversationFixture {
protected:
    // A private group of Anna's with Bruno invited; its id (empty when it could not be made).
    std::string newGroupWithBruno() {
        auto conversations =
            std::dynamic_pointer_cast<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
        std::string groupId;
        conversations->createNewConversationWithName(
            "Turno", {kBrunoId}, std::nullopt, std::nullopt,
            [&](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
                EXPECT_FALSE(error);
                if (conversation) groupId = conversation->details()->conversationId().get<std::string>();
            });
        EXPECT_TRUE(driver.runUntil([&] { return !groupId.empty(); }, pf::Millis(15000)));
        return groupId;
    }
};

TEST_F(ConversationFlow, AnnaWritesBrunoReadsAndAnswers) {
    signIn();
    show(std::make_shared<MyContactProfileViewController>(brunoRecord(), true));
    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersSendMessage")));
    auto* chat = waitForTop<MyConversationChatViewController>(pf::Millis(15000));
    ASSERT_TRUE(chat) << driver.describeScreenStack() << " " << alertText();
    ASSERT_TRUE(driver.runUntil([&] { return chat->isLoaded() && chat->inputPanel(); }));
    settleNetwork();
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    EXPECT_EQ(chat->titleUp().text(), "Bruno Bianchi");
    // Opening the conversation wrote its system messages; Anna's text comes after them.
    const std::size_t before = chat->getAllMessagesShown().size();

    auto& panel = *chat->inputPanel();
    ASSERT_TRUE(driver.type(panel.inputField().internalTextView(), "Ciao"));
    EXPECT_FALSE(panel.sendButton().isHidden());
    ASSERT_TRUE(driver.tap(panel.sendButton()));
    auto marks = [&](std::size_t row) {
        auto* cell = cellAt<MyMessage_Text_Out_TableViewCell>(*chat, row);
        return cell ? cell->shownMarks() : MyMessageCellRules::DeliveryMarks{true, true, true, true};
    };
    const MyMessageCellRules::DeliveryMarks oneCheck{false, true, false, false}, twoChecks{false, true, true, false};
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return chat->getAllMessagesShown().size() == before + 1 && marks(before) == oneCheck;
        },
        pf::Millis(15000)))
        << chat->getAllMessagesShown().size() << " rows; status " << chat->getAllMessagesShown().back()->status()
        << " marks " << marks(before).spinner << marks(before).check1 << marks(before).check2 << marks(before).error;
    // The field is cleared by the write's answer, which may come after the echo that shows the row.
    EXPECT_TRUE(driver.runUntil([&] { return panel.inputField().text().empty(); }, pf::Millis(15000)))
        << "a sent text leaves the field";
    EXPECT_TRUE(panel.sendButton().isHidden());
    const std::string sentId = MyConversationMessageList::idOf(*chat->getAllMessagesShown().back());

    startBruno();
    ASSERT_NO_FATAL_FAILURE(brunoAcceptsHisInvitation());
    auto brunoMessages = messagesOf(*bruno);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return brunoMessages->getMessageById(sentId) != nullptr;
        },
        pf::Millis(15000)))
        << "Bruno's client stores Anna's message";
    brunoMessages->readMessage(sentId);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return marks(before) == twoChecks;
        },
        pf::Millis(15000)))
        << "read by Bruno: two checks";

    bool sent = false;
    brunoMessages->sendMessageText("Ciao Anna, tutto bene?", chat->conversationId(),
                                   [&](std::shared_ptr<MyHV_Message>, pf::OptError error) {
                                       EXPECT_FALSE(error);
                                       sent = true;
                                   });
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return sent && chat->getAllMessagesShown().back()->details()->text() == "Ciao Anna, tutto bene?";
        },
        pf::Millis(15000)));
    auto* reply = cellAt<MyMessage_Text_In_NoSender_TableViewCell>(*chat, chat->getAllMessagesShown().size() - 1);
    ASSERT_TRUE(reply) << "the answer is the visible bottom row";
    EXPECT_EQ(reply->textView().text(), "Ciao Anna, tutto bene?");
    EXPECT_EQ(marks(before), twoChecks);

    saveTourShot("conversation.png");
}

// A picture's row is shown before it has recipients (while it uploads): once sent, it is watched as a text
// is, and shows two checks when Bruno reads it, without Anna leaving the screen.
TEST_F(ConversationFlow, APictureSentShowsTwoChecksOnceRead) {
    signIn();
    const std::string groupId = newGroupWithBruno();
    ASSERT_FALSE(groupId.empty());
    auto chat = open(groupId);
    startBruno();
    ASSERT_NO_FATAL_FAILURE(brunoAcceptsHisInvitation());
    // Anna's screen has Bruno among the members before she sends.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return chat->titleDetails().text() == "Anna Rossi,Bruno Bianchi";
        },
        pf::Millis(15000)));
    const std::size_t before = chat->getAllMessagesShown().size();
    chat->sendMediaMessage(testing_support::tinyPng(), testing_support::tinyPng(), "IMAGE", "echo");
    auto marks = [&] {
        auto* cell = cellAt<MyMessageCell>(*chat, before);
        return cell ? cell->shownMarks() : MyMessageCellRules::DeliveryMarks{true, true, true, true};
    };
    const MyMessageCellRules::DeliveryMarks oneCheck{false, true, false, false}, twoChecks{false, true, true, false};
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return chat->getAllMessagesShown().size() == before + 1 && marks() == oneCheck;
        },
        pf::Millis(15000)))
        << chat->getAllMessagesShown().size() << " rows; marks " << marks().spinner << marks().check1
        << marks().check2 << marks().error;
    const std::string sentId = MyConversationMessageList::idOf(*chat->getAllMessagesShown().back());

    auto brunoMessages = messagesOf(*bruno);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return brunoMessages->getMessageById(sentId) != nullptr;
        },
        pf::Millis(15000)));
    brunoMessages->readMessage(sentId);
    EXPECT_TRUE(driver.runUntil(
        [&] {
            settleNetwork();
            return marks() == twoChecks;
        },
        pf::Millis(15000)))
        << "read by Bruno: marks " << marks().spinner << marks().check1 << marks().check2 << marks().error;
}

// A group open on Anna's screen follows its members as they come and go: its header names Bruno once he
// accepts and no more once he leaves, without Anna leaving the screen.
TEST_F(ConversationFlow, AnOpenGroupsHeaderFollowsItsMembers) {
    signIn();
    const std::string groupId = newGroupWithBruno();
    ASSERT_FALSE(groupId.empty());
    auto chat = open(groupId);
    auto header = [&] {
        settleNetwork();
        return chat->titleDetails().text();
    };
    ASSERT_TRUE(driver.runUntil([&] { return header() == "Anna Rossi"; }, pf::Millis(15000))) << header();

    startBruno();
    ASSERT_NO_FATAL_FAILURE(brunoAcceptsHisInvitation());
    EXPECT_TRUE(driver.runUntil([&] { return header() == "Anna Rossi,Bruno Bianchi"; }, pf::Millis(15000))) << header();

    bool left = false;
    std::dynamic_pointer_cast<MyHV_Conversations_Manager>(bruno->session()->dataManager()->conversationsManager())
        ->leaveConversation(groupId, [&](pf::OptError error) {
            EXPECT_FALSE(error);
            left = true;
        });
    ASSERT_TRUE(driver.runUntil([&] { return left; }, pf::Millis(15000)));
    EXPECT_TRUE(driver.runUntil([&] { return header() == "Anna Rossi"; }, pf::Millis(15000))) << header();
}

// The group's settings open on Anna's screen follow its members too: Bruno listed as invited, as a member
// once his device writes that he accepted, and no more once it writes that he left, without Anna leaving
// the screen.
TEST_F(ConversationFlow, OpenGroupSettingsFollowTheMembers) {
    signIn();
    const std::string groupId = newGroupWithBruno();
    ASSERT_FALSE(groupId.empty());
    auto settings = show(MyChatSettingsViewController::initWithConversation(groupId));
    auto brunoShown = [&] {
        settleNetwork();
        return settings->getUserWithId(kBrunoId) ? settings->statusKeyFor(kBrunoId) : std::string("not listed");
    };
    const std::string brunoStatus = "demo/conversations/" + groupId + "/info/users/" + kBrunoId + "/status";
    const std::pair<const char*, const char*> steps[] = {{"", "strlocChatSettings_UserStatus_Pending"},
                                                         {"ACTIVE", "strlocChatSettings_UserStatus_Member"},
                                                         {"LEFT", "not listed"}};
    for (const auto& [written, shown] : steps) {
        if (*written) serverSet(brunoStatus, written);
        EXPECT_TRUE(driver.runUntil([&] { return brunoShown() == shown; }, pf::Millis(15000)))
            << "Bruno's status " << written << ": " << brunoShown();
    }
}

}  // namespace
