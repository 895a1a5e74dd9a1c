/*
 * Puts records into the store through its database managers, so a screen finds them there without
 * a server write having made them. A conversation and the signed-in member's private membership
 * are separate records joined by the conversation id, and the helpers that touch both keep them in
 * step. Unread counts take another path: they go to the live counter manager of the data manager.
 * The helpers reach these managers through MyPendrake's static calls, so an instance must be set
 * up before they are used.
 */
#pragma once
// The chat screens on the demo back end: Anna signed in, with helpers that put conversations, memberships
// and invitations straight into her store, so a screen's reading of the store is what is tested.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/member_fixture.h"
#include "model/MyHV_Conversation.h"
#include "platform/foundation/json.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"

namespace chat_testing {

using app_testing::kAnnaId;
using app_testing::kBrunoId;
using app_testing::kCarlaId;

class ChatsFixture : public app_testing::MemberFixture {
protected:
    // A stored conversation of the given type with Anna's open membership; lastMessageTime 0: no message.
    std::shared_ptr<MyHV_Conversation> storeConversation(const std::string& id, const std::string& type,
                                                         const std::string& name, std::int64_t lastMessageTime,
                                                         const std::string& lastText = "Hello") {
        // Anna is both creator and administrator here, so a test that needs her as a plain member
        // has to write other details over these.
        pf::Json dictionary = {
            {"details",
             {{"conversationId", id},
              {"conversation_type", type},
              {"creatorId", kAnnaId},
              {"with_admin", "ENABLED"},
              {"adminId", kAnnaId},
              {"name", name},
              {"availability_status", "ENABLED"},
              {"timestamp_creation", 1000}}},
            {"users",
             {{kAnnaId, {{"userId", kAnnaId}, {"status", "ACTIVE"}}},
              {kBrunoId, {{"userId", kBrunoId}, {"status", "ACTIVE"}}}}}};
        // Without a message the key is left out altogether, not stored as an empty record. Bruno
        // is the sender, so for Anna it is somebody else's message; the id "-Mute" gives the
        // message id "-Mute-m".
        if (lastMessageTime > 0)
            dictionary["last_message"] = {{"messageId", id + "-m"},       {"message_type", "TEXT"},
                                          {"senderId", kBrunoId},         {"sender_fullname", "Bruno Bianchi"},
                                          {"timestamp_creation", lastMessageTime}, {"text", lastText}};
        auto db = MyPendrake::dbManager();
        auto stored = db->conversationsDBManager()->insertUpdateConversation(id, dictionary);
        // The membership has its own status words: OPEN here, beside ACTIVE in the conversation's
        // users. Notifications ENABLED means not muted.
        db->usersPrivateDBManager()->insertUpdateUserPrivateConversation(
            kAnnaId, id,
            pf::Json{{"conversationId", id},
                     {"conversation_type", type},
                     {"status", "OPEN"},
                     {"status_notifications", "ENABLED"}});
        // Read back by id, so the caller gets the store's record and not the dictionary built
        // above.
        return db->conversationsDBManager()->getConversationById(id);
    }
    // Anna's invitation into a group; a stored group of hers becomes one she is invited to, not yet in.
    void storeInvitation(const std::string& id, const std::string& conversationId, std::int64_t created) {
        auto db = MyPendrake::dbManager();
        // An invitation may name a conversation that is not stored; then the invitation record
        // alone is written.
        if (db->conversationsDBManager()->getConversationById(conversationId)) {
            // Both records have to turn PENDING: with one left as it was, the group's users and
            // Anna's own membership would disagree about whether she is in.
            db->conversationsDBManager()->insertUpdateConversationUser(
                conversationId, kAnnaId, pf::Json{{"userId", kAnnaId}, {"status", "PENDING"}});
            db->usersPrivateDBManager()->insertUpdateUserPrivateConversation(
                kAnnaId, conversationId, pf::Json{{"conversationId", conversationId}, {"status", "PENDING"}});
        }
        MyPendrake::dbManager()->invitationsDBManager()->insertUpdateInvitation(
            id, pf::Json{{"details",
                          {{"invitationId", id},
                           {"conversationId", conversationId},
                           {"invited_UserId", kAnnaId},
                           {"invited_by_UserId", kBrunoId},
                           {"status", "PENDING"},
                           {"timestamp_creation", created}}}});
    }
    // The cast reaches addConversationCounter, which setUnread needs on the concrete manager.
    std::shared_ptr<MyHV_UnreadMessagesCounter_Manager> unread() {
        return std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
            MyPendrake::dataManager()->unreadMessageManager());
    }
    // The counter is marked PRIVATE_GROUP whatever type the stored conversation has, so this suits
    // group rows.
    void setUnread(const std::string& conversationId, std::int64_t count) {
        auto counter = std::make_shared<MyHV_UnreadMessageCounter>();
        counter->setConversationId(conversationId);
        counter->setConversation_type("PRIVATE_GROUP");
        counter->setUnreadMessages(count);
        unread()->addConversationCounter(counter);
    }
};

}  // namespace chat_testing
