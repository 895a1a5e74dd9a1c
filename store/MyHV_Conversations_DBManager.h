#pragma once
// The signed-in member's copy of every conversation (DB_Conversations):
// details, counters, members and the local summary of the newest message.
//
// Synchronous on the caller's thread, under the store lock, signed-in member
// read inside it on every call; no errors reported; rows never deleted. A write
// that names a conversation not yet stored creates its row.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Conversation.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;
namespace pd::store {
struct Predicate;
}

class MyHV_Conversations_DBManager {
public:
    using ConversationPtr = std::shared_ptr<MyHV_Conversation>;

    explicit MyHV_Conversations_DBManager(MyHV_DBManager& db);

    std::optional<DB_Conversations> getDBConversationById(const std::string& conversationId);
    ConversationPtr getConversationById(const std::string& conversationId);
    // Its members only (details, counters and the newest message's summary left unread): a check of who is
    // in a group needs neither its name nor its newest text, and either may be a member's megabyte.
    ConversationPtr getConversationUsersById(const std::string& conversationId);
    ConversationPtr conversationFromDB(const DB_Conversations& row);

    // Whole conversation: merges the parts the dictionary holds ("details",
    // "counters", "users", "last_message", the last only when not older than the
    // stored one); returns the merged record.
    ConversationPtr insertUpdateConversation(const MyHV_Conversation& conversation);
    ConversationPtr insertUpdateConversation(const std::string& conversationId, const pf::Json& dictionary);
    // Parts: merged into the stored conversation, which is saved whole; the part is returned.
    std::shared_ptr<MyHV_Conversation_Details> insertUpdateConversationDetails(
        const MyHV_Conversation_Details& details);
    std::shared_ptr<MyHV_Conversation_Details> insertUpdateConversationDetails(const std::string& conversationId,
                                                                               const pf::Json& dictionary);
    std::shared_ptr<MyHV_Conversation_Counters> insertUpdateConversationCounters(
        const MyHV_Conversation_Counters& counters, const std::string& conversationId);
    std::shared_ptr<MyHV_Conversation_Counters> insertUpdateConversationCounters(const std::string& conversationId,
                                                                                 const pf::Json& dictionary);
    std::shared_ptr<MyHV_Conversation_Users> insertUpdateConversationUsers(const MyHV_Conversation_Users& users,
                                                                           const std::string& conversationId);
    std::shared_ptr<MyHV_Conversation_Users> insertUpdateConversationUsers(const std::string& conversationId,
                                                                           const pf::Json& dictionary);
    // One member, inserted or replaced by user id; returns the stored member of that id.
    std::shared_ptr<MyHV_Conversation_User> insertUpdateConversationUser(const MyHV_Conversation_User& user,
                                                                         const std::string& conversationId);
    std::shared_ptr<MyHV_Conversation_User> insertUpdateConversationUser(const std::string& conversationId,
                                                                         const std::string& userId,
                                                                         const pf::Json& dictionary);
    // Replaces the stored summary unless the stored one was created later (an
    // equal time replaces it); saves nothing when it is kept.
    void insertUpdateConversationLastMessage(const MyHV_Conversation_LastMessage& lastMessage,
                                             const std::string& conversationId);
    // Merges into the summary without any time comparison.
    std::shared_ptr<MyHV_Conversation_LastMessage> insertUpdateConversationLastMessage(
        const std::string& conversationId, const pf::Json& dictionary);
    void save(const MyHV_Conversation& conversation);

    // The available conversations (of that type), newest last message first;
    // conversations without a last message come last.
    std::vector<ConversationPtr> getAllConversationsOfType(const std::string& conversationType);
    std::vector<ConversationPtr> getAllConversations();

private:
    ConversationPtr loadOrNew(const std::string& conversationId);
    std::vector<ConversationPtr> list(const pd::store::Predicate& predicate);

    MyHV_DBManager& db_;
};
