#pragma once
// Conversations of the signed-in member: bringing them up after sign-in, reading (store first, server
// otherwise) and observing, creating (one-to-one, private group, a post's public group; always after the
// live-stream session was obtained), joining, inviting, leaving, the temporary visit of a public group,
// the administrator, details and picture, push topics, logout, and the saves of the conversations node
// client.
//
// Its one state: after sign-in it observes the member's memberships, so that one opened while signed in
// (an invitation accepted on another of the member's devices) is brought up as sign-in brings up the
// stored ones. Operations start on the caller's thread and continue where the layer below answers
// (database writes: main queue; reads: the node client's background queue; refused offline: at once).
// Every completion is called exactly once when given.
//
// Where the signed-in member has no membership to change, or a path would need an empty or unusable id,
// an operation writes nothing and completes with the generic error (code 0).
//
// Made with make_shared: an asynchronous step keeps the manager alive until it has answered.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/cloud/database_reference.h"
#include "platform/foundation/json.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Conversation;
class MyHV_Conversation_Details;
class MyHV_Conversation_Counters;
class MyHV_Conversation_User;
class MyHV_Post;
class MyHV_User_Private_Conversation;

class MyHV_Conversations_Manager : public MyHV_Managers::ConversationsManager,
                                   public MyHV_RecordInterfaces::ConversationsManager,
                                   public MyHV_NodeClientInterfaces::ConversationsManager,
                                   public std::enable_shared_from_this<MyHV_Conversations_Manager> {
public:
    explicit MyHV_Conversations_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using ConversationPtr = std::shared_ptr<MyHV_Conversation>;
    using ConversationCompletion = std::function<void(ConversationPtr conversation, pf::OptError error)>;
    using DetailsCompletion =
        std::function<void(std::shared_ptr<MyHV_Conversation_Details> details, pf::OptError error)>;
    using Completion = std::function<void(pf::OptError error)>;
    using Bytes = std::vector<std::uint8_t>;

    // MARK: Opening, creating, joining
    void initializeConversations() override;
    // Returns the stored conversation (or nothing) before the completion may run; starts its observers.
    ConversationPtr getConversation(const std::string& conversationId, ConversationCompletion completion);
    bool isToSynch(const std::string& conversationId) override;
    std::vector<ConversationPtr> getAllPrivateConversations();
    ConversationPtr getConversationWithUser(const std::string& userId);
    void createOrOpenConversationWithUserId(const std::string& userId, ConversationCompletion completion);
    void createNewConversationWithName(const std::string& name, const std::vector<std::string>& userIds,
                                       std::optional<Bytes> image, std::optional<Bytes> thumbnail,
                                       ConversationCompletion completion);
    void createNewConversation(ConversationPtr conversation, const std::vector<std::string>& userIds,
                               std::optional<Bytes> image, std::optional<Bytes> thumbnail,
                               ConversationCompletion completion);
    // A post's discussion: a public group named after its title, with the id the post names (a new one when
    // it names none). Once the live-stream session exists, the conversation, the creator's membership and
    // `alongside` (the post itself) go in one update: all are taken or none is. Then the initialization
    // message. The completion gets the update's error as it came (code 0 when unanswered).
    void createConversationForPost(const std::shared_ptr<MyHV_Post>& post, ConversationCompletion completion,
                                   std::vector<std::pair<cloud::DatabaseReference, pf::Json>> alongside = {});
    // The creation chain: live-stream session, conversation write, store, initialization message, join,
    // invitations. Any failure before the write completes with code 0 and writes nothing.
    void createNewConversation(ConversationPtr conversation, const std::vector<std::string>& userIds,
                               ConversationCompletion completion);
    void joinConversation(const std::string& conversationId, std::int64_t timestampInvited, bool convUserUpdate,
                          Completion completion);
    // A change that goes with a membership (an invitation's answer, a post's favourite flag), written in the
    // same update as the membership and the member's entry: every location takes it or none does.
    using WritePart = std::pair<cloud::DatabaseReference, pf::Json>;
    // joinConversation with `alongside`; `knownType`, when given, is the conversation's type (nothing read).
    void joinConversationWith(const std::string& conversationId, std::int64_t timestampInvited, bool convUserUpdate,
                              std::vector<WritePart> alongside, const std::string& knownType, Completion completion);
    // leaveConversation with `alongside`.
    void leaveConversationWith(const std::string& conversationId, std::vector<WritePart> alongside,
                               Completion completion);

    // MARK: Membership, leaving, admin, details
    void inviteUsers(const std::vector<std::string>& userIds, const ConversationPtr& conversation,
                     Completion completion);
    void inviteUser(const std::string& userId, const ConversationPtr& conversation, Completion completion);
    void leaveConversation(const std::string& conversationId, Completion completion);
    // Removing another member is not offered by the service: it writes nothing and answers code 0,
    // so a caller never waits for an answer that would not come.
    void kickUser(const std::string& userId, const std::string& conversationId, Completion completion);
    void joinTempPublicConversation(const std::string& conversationId, Completion completion);
    void leaveTempPublicConversation(const std::string& conversationId, Completion completion);
    void changeAdminOfConversation(const std::string& conversationId, const std::string& userId,
                                   ConversationCompletion completion);
    // With both picture and thumbnail: uploaded first. A failed upload keeps the previous picture addresses,
    // writes the other details all the same and completes with the upload's error.
    void updateConversation(std::shared_ptr<MyHV_Conversation_Details> details, std::optional<Bytes> image,
                            std::optional<Bytes> thumbnail, DetailsCompletion completion);
    void updateConversation(std::shared_ptr<MyHV_Conversation_Details> details, DetailsCompletion completion);
    void enablePushForConversation(const std::string& conversationId) override;
    void disablePushForConversation(const std::string& conversationId) override;
    void updateWritingFlagForUser(const std::string& userId, const std::string& conversationId);
    void logout() override;

    // MARK: Saves of the node client
    ConversationPtr saveConversation(ConversationPtr conversation) override;
    void saveConversationDetails(std::shared_ptr<MyHV_Conversation_Details> details) override;
    void saveConversationCounters(std::shared_ptr<MyHV_Conversation_Counters> counters,
                                  const std::string& conversationId) override;
    void saveConversationUser(std::shared_ptr<MyHV_Conversation_User> user, const std::string& conversationId) override;
    void checkMedia(const std::shared_ptr<MyHV_Conversation_Details>& details);

private:
    // Push topic, conversation observers and message observers of one open membership; `whenReadable`: the
    // messages once the member's own entry in the conversation is active.
    void bringUp(const std::string& conversationId, const std::string& notifications, bool whenReadable);
    // A membership change reported failed: the stored membership and what is brought up follow what the
    // client now holds of the back end's (none: not joined).
    void restoreMembership(const std::string& conversationId);
    // The push manager holds a subscription to the conversation's topic.
    bool pushSubscribed(const std::string& conversationId);
    // Its observers, message observers and push topic stop (the membership is no longer open).
    void stopConversation(const std::string& conversationId);
    // A conversation waiting for the member's own entry: its messages start once the stored entry is active.
    void startMessagesIfReadable(const std::string& conversationId);
    // A membership stored while signed in (the event's user information): the signed-in member's is brought
    // up once it is open.
    void membershipChanged(const pf::Json& info);
    // A conversation's members changed: one waiting for the member's own entry starts its messages.
    void membersChanged(const pf::Json& info);

    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
    std::mutex upMutex_;                   // broughtUp_, awaitingEntry_
    std::set<std::string> broughtUp_;      // conversations brought up since sign-in
    std::set<std::string> awaitingEntry_;  // brought up, the messages waiting for the own entry
    std::once_flag observing_;
    std::shared_ptr<pf::NotificationCenter> notifications_;  // kept while the observers live
    std::vector<pf::ScopedObserver> observers_;
};
