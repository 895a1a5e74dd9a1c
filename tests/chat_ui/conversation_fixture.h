#pragma once
// The conversation screen on the demo back end: Anna signed in, a one-to-one conversation with Bruno,
// messages stored in Anna's local store as the node clients would store them, and the screen shown at the
// root of a navigation controller. Bruno can join as a second client in the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "app/member_fixture.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "chat_ui/MyMessageCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "store/MyHV_Messages_DBManager.h"

namespace chat_testing {

using app_testing::kAnnaId;
using app_testing::kBrunoId;

class ConversationFixture : public app_testing::MemberFixture {
protected:
    void TearDown() override {
        bruno.reset();  // Anna's instance is current again for the fixture's own tear-down
        MemberFixture::TearDown();
    }

    // The one-to-one conversation of the signed-in member with Bruno.
    std::string conversationWithBruno() {
        auto conversations =
            std::dynamic_pointer_cast<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
        std::string id;
        bool done = false;
        conversations->createOrOpenConversationWithUserId(
            kBrunoId, [&](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
                if (conversation && !error) id = conversation->details()->conversationId().get<std::string>();
                done = true;
            });
        EXPECT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(15000)));
        settleNetwork();
        return id;
    }

    // Opens the conversation with Bruno as conversationId; messages stored from `base` on come after its own
    // system messages.
    void startConversationWithBruno() {
        conversationId = conversationWithBruno();
        ASSERT_FALSE(conversationId.empty());
        // Its two system messages are stored as the server has them before a test stores its own: on a
        // busy machine the server's copies may come after (and count as unread, older than the test's).
        auto table = MyPendrake::dbManager()->messagesDBManager();
        ASSERT_TRUE(driver.runUntil(
            [&] {
                auto stored = table->getMessagesForConversation(conversationId, 10);
                return stored.size() >= 2 && std::none_of(stored.begin(), stored.end(), [](const auto& m) {
                           return m->status() == MyHV_Message::kStatusSending;
                       });
            },
            pf::Millis(15000)))
            << "the conversation's own system messages";
        base = MyHV_Utils::getCurrentTimestampNumber() + 60'000;
    }

    // A message stored as received (read already unless `status` says otherwise).
    std::shared_ptr<MyHV_Message> storeMessage(const std::string& conversationId, const std::string& id,
                                               std::int64_t created, const std::string& text,
                                               const std::string& sender = kBrunoId,
                                               const std::string& status = MyHV_Message::kStatusRead,
                                               pf::Json media = nullptr) {
        MyHV_Message message;
        pf::Json dictionary = {{"details",
                                {{"messageId", id},
                                 {"conversationId", conversationId},
                                 {"conversation_type", "1_V_1"},
                                 {"message_type", media.is_null() ? "TEXT" : "MEDIA"},
                                 {"senderId", sender},
                                 {"sender_fullname", sender == kBrunoId ? "Bruno Bianchi" : "Anna Rossi"},
                                 {"timestamp_creation", created},
                                 {"text", text}}}};
        if (!media.is_null()) dictionary["media"] = media;
        message.setFromDictionary(dictionary);
        auto table = MyPendrake::dbManager()->messagesDBManager();
        table->insertUpdateMessage(message);
        return table->insertUpdateMessage_withNewStatus(id, status);
    }

    std::shared_ptr<MyConversationChatViewController> open(const std::string& conversationId) {
        auto chat = show(std::make_shared<MyConversationChatViewController>(conversationId));
        EXPECT_TRUE(driver.runUntil([&] { return chat->isLoaded() && chat->inputPanel() && !chat->isFetchingNext(); },
                                    pf::Millis(15000)));
        settleNetwork();
        return chat;
    }

    // Bruno signed in on a second client of the same back end (current while it lives).
    void startBruno() {
        MyPendrake::Options options;
        options.dataFolder = dir.path() + "/bruno";
        options.backend = server;
        bruno = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }));
        signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
    }
    // Bruno accepts the invitation Anna's client sent him, as from his chats tab.
    void brunoAcceptsHisInvitation() {
        auto invitations =
            std::dynamic_pointer_cast<MyHV_Invitations_Manager>(bruno->session()->dataManager()->invitationsManager());
        ASSERT_TRUE(driver.runUntil(
            [&] {
                settleNetwork();
                return !invitations->getAllPendingInvitations().empty();
            },
            pf::Millis(15000)));
        bool accepted = false;
        invitations->acceptInvitation(invitations->getAllPendingInvitations().front(), [&](pf::OptError error) {
            EXPECT_FALSE(error);
            accepted = true;
        });
        ASSERT_TRUE(driver.runUntil([&] { return accepted; }, pf::Millis(15000)));
    }
    std::shared_ptr<MyHV_Messages_Manager> messagesOf(MyPendrake::Instance& instance) {
        return std::dynamic_pointer_cast<MyHV_Messages_Manager>(instance.session()->dataManager()->messagesManager());
    }

    template <class Cell>
    Cell* cellAt(MyConversationChatViewController& chat, std::size_t row) {
        return dynamic_cast<Cell*>(chat.tableView().cellForRowAtIndexPath(ui::IndexPath{0, int(row)}));
    }

    std::unique_ptr<MyPendrake::Instance> bruno;
    std::string conversationId;
    std::int64_t base = 0;
};

}  // namespace chat_testing
