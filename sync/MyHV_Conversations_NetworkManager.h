#pragma once
// Node client of conversations/<cid>/info (details, counters, members): creates conversations, reads one
// once, keeps a conversation's details, members and counters in step, and writes details and members.
//
// Threads: received data is stored and announced on the client's serial background queue (the check's
// completion too); write completions run on the main queue, or at once on the caller's thread while not
// connected. Data that arrives after the member who started the read or observer signed out is dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "model/MyHV_Mode.h"
#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_OwnedNodeClient.h"

class MyHV_Conversation;
class MyHV_Conversation_Details;
class MyHV_Conversation_User;

class MyHV_Conversations_NetworkManager : public MyHV_OwnedNodeClient {
public:
    using ConversationCompletion =
        std::function<void(std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error)>;
    using DetailsCompletion =
        std::function<void(std::shared_ptr<MyHV_Conversation_Details> details, pf::OptError error)>;
    using UserCompletion = std::function<void(std::shared_ptr<MyHV_Conversation_User> user, pf::OptError error)>;

    MyHV_Conversations_NetworkManager(MyHV_NetworkManager& network,
                                      std::shared_ptr<const MyHV_NodeClientServices> services);

    // Paths below "demo"; the conversation id comes first.
    cloud::DatabaseReference getConversations() const;
    cloud::DatabaseReference getConversation(const std::string& conversationId) const;
    cloud::DatabaseReference getConversationDetails(const std::string& conversationId) const;
    cloud::DatabaseReference getConversationCounters(const std::string& conversationId) const;
    cloud::DatabaseReference getConversationUsers(const std::string& conversationId) const;
    cloud::DatabaseReference getConversationUser(const std::string& conversationId, const std::string& userId) const;

    // A fresh key below conversations, made locally.
    std::string createConversationID();
    // Writes the whole info node (an id is given when the details have none); nothing is stored here.
    void createConversation(const std::shared_ptr<MyHV_Conversation>& conversation, ConversationCompletion completion);
    // Reads the info node once and saves it; code 0 when it does not exist. No event.
    void checkConversation(const std::string& conversationId, ConversationCompletion completion);
    // Details, members and counters observers, each started once.
    void synchConversation(const std::string& conversationId);
    void synchConversationDetails(const std::string& conversationId);
    void synchConversationUsers(const std::string& conversationId);
    void synchConversationCounters(const std::string& conversationId);
    void desynchConversation(const std::string& conversationId);

    void updateConversationDetails(const std::shared_ptr<MyHV_Conversation_Details>& details,
                                   DetailsCompletion completion);
    void inviteUser(const std::shared_ptr<MyHV_Conversation_User>& user, const std::string& conversationId,
                    UserCompletion completion);
    void joinUser(const std::shared_ptr<MyHV_Conversation_User>& user, const std::string& conversationId,
                  UserCompletion completion);
    void updateUser(const std::shared_ptr<MyHV_Conversation_User>& user, const std::string& conversationId,
                    UserCompletion completion);
    void updateWritingFlagForUser(const std::string& userId, const std::string& conversationId);

private:
    void writeUser(const std::shared_ptr<MyHV_Conversation_User>& user, const std::string& conversationId,
                   MyHV_Mode mode, const char* operation, UserCompletion completion);

    std::recursive_mutex conversationCounterSynch_;
};
