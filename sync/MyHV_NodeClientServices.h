#pragma once
// What the node clients call of the domain managers and of the store's table managers, and the bundle of
// one member's instances through which a client reaches them (MyHV_NodeClientServices).
//
// The session of a signed-in member (services/MyHV_Session.h) fills the bundle and hands it to the node
// clients it installs; there is no process-wide instance behind it. A client checks when it is made that
// every interface it calls is wired and throws std::logic_error naming the missing one otherwise.
//
// The node clients call these on their serial background queue, possibly while holding their registry or
// counter lock; implementations take the store lock inside and never call back into a node client's
// locked section.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "model/MyHV_RecordServices.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace pf {
class NotificationCenter;
}

class MyHV_Constant;
class MyHV_Section;
class MyHV_Section_Details;
class MyHV_Section_Counters;
class MyHV_Invitation;

class MyHV_User_Public;
class MyHV_User_Public_Details;
class MyHV_User_Public_Status;
class MyHV_User_Public_Counters;
class MyHV_User_Private;
class MyHV_User_Private_Details;
class MyHV_User_Private_Counters;
class MyHV_User_Private_Conversation;
class MyHV_User_Private_Conversations;
class MyHV_User_Private_Post;
class MyHV_User_Private_Posts;
class MyHV_Message;
class MyHV_Message_Recipient;
class MyHV_Conversation;
class MyHV_Conversation_Details;
class MyHV_Conversation_Counters;
class MyHV_Conversation_User;
class MyHV_Post;
class MyHV_Post_Details;
class MyHV_Post_Main;
class MyHV_Post_Counters;

namespace MyHV_NodeClientInterfaces {

// MyHV_Constants_DBManager (constants are shared by every member: no owner).
class ConstantsStore {
public:
    virtual ~ConstantsStore() = default;
    // Loads or creates the stored constant, merges the dictionary, saves it; returns the stored record.
    virtual std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string& constantId,
                                                                const pf::Json& dictionary) = 0;
    // The stored constant's details.value (getConstantsById), nothing when the constant is not stored.
    virtual std::optional<std::string> getConstantValue(const std::string& constantId) = 0;
};

// MyHV_Sections_DBManager.
class SectionsStore {
public:
    virtual ~SectionsStore() = default;
    // The stored section, nothing when it is not stored.
    virtual std::shared_ptr<MyHV_Section> getSectionById(const std::string& sectionId) = 0;
};

// MyHV_Invitations_DBManager (rows of the signed-in member).
class InvitationsStore {
public:
    virtual ~InvitationsStore() = default;
    // The newest stored details.timestamp_creation of the member's invitations, 0 when none is stored.
    virtual std::int64_t getInvitationMaxTimestamp(const std::string& userId) = 0;
    // Loads or creates the stored invitation, merges the dictionary, saves it; returns the stored record.
    virtual std::shared_ptr<MyHV_Invitation> insertUpdateInvitation(const std::string& invitationId,
                                                                    const pf::Json& dictionary) = 0;
};

// MyHV_Sections_Manager.
class SectionsManager {
public:
    virtual ~SectionsManager() = default;
    // Stores the section and refreshes its picture's media row; returns the stored section.
    virtual std::shared_ptr<MyHV_Section> saveSection(std::shared_ptr<MyHV_Section> section) = 0;
    virtual void saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) = 0;
    virtual void saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters, const std::string& sectionId) = 0;
};

// MyHV_Invitations_Manager.
class InvitationsManager {
public:
    using Completion = std::function<void(pf::OptError error)>;
    virtual ~InvitationsManager() = default;
    virtual void newInvitationReceived(std::shared_ptr<MyHV_Invitation> invitation, Completion completion) = 0;
};

// MyHV_User_Logged_Manager: the signed-in member's own nodes.
class UserLoggedManager {
public:
    virtual ~UserLoggedManager() = default;
    // Stored own records (nothing when not stored).
    virtual std::shared_ptr<MyHV_User_Public> getUserLoggedPublic() = 0;
    virtual std::shared_ptr<MyHV_User_Public_Details> getUserLoggedPublicDetails() = 0;
    virtual std::shared_ptr<MyHV_User_Public_Status> getUserLoggedPublicStatus() = 0;
    virtual std::shared_ptr<MyHV_User_Private> getUserLoggedPrivate() = 0;
    virtual std::shared_ptr<MyHV_User_Private_Details> getUserLoggedPrivateDetails() = 0;
    virtual std::shared_ptr<MyHV_User_Private_Conversations> getUserLoggedPrivateConversations() = 0;
    virtual std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(
        const std::string& conversationId) = 0;
    virtual std::shared_ptr<MyHV_User_Private_Posts> getUserLoggedPrivatePosts() = 0;
    // Saves for the signed-in member.
    virtual void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details) = 0;
    virtual void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status) = 0;
    virtual void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters) = 0;
    virtual void saveUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details) = 0;
    virtual void saveUserPrivateCounters(std::shared_ptr<MyHV_User_Private_Counters> counters) = 0;
    virtual void saveUserPrivateConversations(std::shared_ptr<MyHV_User_Private_Conversations> memberships) = 0;
    virtual void saveUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership) = 0;
    virtual void saveUserPrivatePosts(std::shared_ptr<MyHV_User_Private_Posts> posts) = 0;
    virtual void saveUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post) = 0;
};

// MyHV_Users_Public_Manager: saves of other members' public parts.
class UsersPublicManager {
public:
    virtual ~UsersPublicManager() = default;
    virtual void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details,
                                       const std::string& userId) = 0;
    virtual void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status, const std::string& userId) = 0;
    virtual void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters,
                                        const std::string& userId) = 0;
};

// MyHV_Users_Public_DBManager.
class UsersPublicStore {
public:
    virtual ~UsersPublicStore() = default;
    virtual std::shared_ptr<MyHV_User_Public> getUserPublicById(const std::string& userId) = 0;
};

// MyHV_Users_Private_DBManager (rows keyed by the member id passed in).
class UsersPrivateStore {
public:
    virtual ~UsersPrivateStore() = default;
    virtual std::shared_ptr<MyHV_User_Private> getUserPrivateById(const std::string& userId) = 0;
    virtual std::int64_t getUserPrivateConversationMaxTimestamp(const std::string& userId) = 0;
    virtual std::int64_t getUserPrivatePostMaxTimestamp(const std::string& userId) = 0;
    virtual std::shared_ptr<MyHV_User_Private> insertUpdateUserPrivate(const std::string& userId,
                                                                       const pf::Json& dictionary) = 0;
    virtual void insertUpdateUserPrivateDetails(const std::string& userId, const pf::Json& dictionary) = 0;
    virtual void insertUpdateUserPrivateCounters(const std::string& userId, const pf::Json& dictionary) = 0;
    virtual void insertUpdateUserPrivateConversation(const std::string& userId, const std::string& conversationId,
                                                     const pf::Json& dictionary) = 0;
    virtual void insertUpdateUserPrivatePost(const std::string& userId, const std::string& postId,
                                             const pf::Json& dictionary) = 0;
};

// MyHV_Messages_Manager.
class MessagesManager {
public:
    virtual ~MessagesManager() = default;
    // Stores the received message and runs the receive step; returns the stored message.
    virtual std::shared_ptr<MyHV_Message> saveMessage(std::shared_ptr<MyHV_Message> message) = 0;
    // Messages received together, stored as one (one transaction, the server told once); in order.
    virtual void saveMessages(std::vector<std::shared_ptr<MyHV_Message>> messages) {
        for (auto& message : messages) saveMessage(std::move(message));
    }
    virtual void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient> recipient,
                                      const std::string& messageId) = 0;
    // The member's read pointer of the conversation has moved on another device: marks read the
    // stored messages it has passed. Nothing to do where messages are only stored.
    virtual void readStoredUpToPointer(const std::string& /*conversationId*/) {}
};

// MyHV_Messages_DBManager (rows of the signed-in member).
class MessagesStore {
public:
    virtual ~MessagesStore() = default;
    virtual std::shared_ptr<MyHV_Message> insertUpdateMessage(const std::string& messageId,
                                                              const pf::Json& dictionary) = 0;
    virtual void insertUpdateMessageStatus(const std::string& messageId, const std::string& status) = 0;
    // A message's place in the database's order of a conversation: its creation time, then its key.
    struct Position {
        std::int64_t timestamp = 0;  // 0: none
        std::string messageId;
    };
    // Newest / oldest position among the conversation's messages that came from the server: own rows still
    // "SENDING" or "FAILED" carry this device's estimate of the server's clock and are left out.
    virtual Position getMessageNewestConfirmed(const std::string& conversationId) = 0;
    virtual Position getMessageOldestConfirmed(const std::string& conversationId) = 0;
    // The stored creation time of the message; 0 when it is not stored.
    virtual std::int64_t getMessageTimestamp(const std::string& messageId) = 0;
    // A stretch of the conversation the device was not brought (a listen's window passed over it): the
    // messages after `lower` and before `upper`. `upper` is a message held; `lower` one held, or without
    // a key the time the stretch starts at (included).
    struct Gap {
        std::int64_t id = 0;
        Position upper, lower;
    };
    // Newest first.
    virtual std::vector<Gap> getMessageGaps(const std::string& conversationId) = 0;
    virtual void insertMessageGap(const std::string& conversationId, const Position& upper,
                                  const Position& lower) = 0;
    // The gap's upper edge moved down to a message read (its lower edge up, `fromBelow`), or (nothing) the
    // gap closed.
    virtual void narrowMessageGap(std::int64_t gapId, const std::optional<Position>& edge, bool fromBelow) = 0;
};

// MyHV_Conversations_Manager.
class ConversationsManager {
public:
    virtual ~ConversationsManager() = default;
    virtual std::shared_ptr<MyHV_Conversation> saveConversation(std::shared_ptr<MyHV_Conversation> conversation) = 0;
    virtual void saveConversationDetails(std::shared_ptr<MyHV_Conversation_Details> details) = 0;
    virtual void saveConversationCounters(std::shared_ptr<MyHV_Conversation_Counters> counters,
                                          const std::string& conversationId) = 0;
    virtual void saveConversationUser(std::shared_ptr<MyHV_Conversation_User> user,
                                      const std::string& conversationId) = 0;
};

// MyHV_Conversations_DBManager.
class ConversationsStore {
public:
    virtual ~ConversationsStore() = default;
    virtual std::shared_ptr<MyHV_Conversation> getConversationById(const std::string& conversationId) = 0;
};

// MyHV_Posts_Manager.
class PostsManager {
public:
    virtual ~PostsManager() = default;
    virtual std::shared_ptr<MyHV_Post> savePost(std::shared_ptr<MyHV_Post> post) = 0;
    virtual void savePostDetails(std::shared_ptr<MyHV_Post_Details> details) = 0;
    virtual void savePostMain(std::shared_ptr<MyHV_Post_Main> main, const std::string& postId) = 0;
    virtual void savePostCounters(std::shared_ptr<MyHV_Post_Counters> counters, const std::string& postId) = 0;
};

// MyHV_Posts_DBManager.
class PostsStore {
public:
    virtual ~PostsStore() = default;
    virtual std::shared_ptr<MyHV_Post> getPostById(const std::string& postId) = 0;
    virtual std::int64_t getPostMaxTimestampCreation(const std::string& ownerId) = 0;
};

}  // namespace MyHV_NodeClientInterfaces

// The instances one member's node clients use: typed references, each set once by the session.
class MyHV_NodeClientServices {
public:
    template <class I>
    const std::shared_ptr<I>& get() const {
        return std::get<std::shared_ptr<I>>(instances_);
    }
    template <class I>
    void set(std::shared_ptr<I> instance) {
        std::get<std::shared_ptr<I>>(instances_) = std::move(instance);
    }
    // Throws std::logic_error "<client>: <interface> is not wired" for the first of I... that is not set.
    template <class... I>
    void require(const std::string& client) const {
        (requireOne(client, get<I>() != nullptr, typeid(I).name()), ...);
    }
    // The signed-in member's id, nothing when nobody is signed in.
    std::optional<std::string> userLoggedId() const;

    // The centre the clients post their events on (the session's); throws std::logic_error when unset.
    void setNotificationCenter(std::shared_ptr<pf::NotificationCenter> center) { notifications_ = std::move(center); }
    pf::NotificationCenter& notificationCenter() const;

    // The services the records a client makes hold (the session's); unset: the records are unwired and
    // throw when asked for one.
    void setRecordServices(MyHV_RecordServicesPtr services) { recordServices_ = std::move(services); }
    const MyHV_RecordServicesPtr& recordServices() const { return recordServices_; }
    template <class Record>
    std::shared_ptr<Record> makeRecord() const {
        auto record = std::make_shared<Record>();
        record->setRecordServices(recordServices_);
        return record;
    }
    // A new record of the member filled from a server value.
    template <class Record>
    std::shared_ptr<Record> parseRecord(const pf::Json& value) const {
        auto record = makeRecord<Record>();
        record->setFromDictionary(value);
        return record;
    }

private:
    static void requireOne(const std::string& client, bool wired, const char* mangledName);

    std::tuple<std::shared_ptr<MyHV_RecordInterfaces::DataManager>, std::shared_ptr<MyHV_RecordInterfaces::UserLoggedManager>,
               std::shared_ptr<MyHV_NodeClientInterfaces::UserLoggedManager>, std::shared_ptr<MyHV_NodeClientInterfaces::UsersPublicManager>,
               std::shared_ptr<MyHV_NodeClientInterfaces::UsersPublicStore>, std::shared_ptr<MyHV_NodeClientInterfaces::UsersPrivateStore>,
               std::shared_ptr<MyHV_NodeClientInterfaces::MessagesManager>, std::shared_ptr<MyHV_NodeClientInterfaces::MessagesStore>,
               std::shared_ptr<MyHV_NodeClientInterfaces::ConversationsManager>,
               std::shared_ptr<MyHV_NodeClientInterfaces::ConversationsStore>, std::shared_ptr<MyHV_NodeClientInterfaces::PostsManager>,
               std::shared_ptr<MyHV_NodeClientInterfaces::PostsStore>, std::shared_ptr<MyHV_NodeClientInterfaces::ConstantsStore>,
               std::shared_ptr<MyHV_NodeClientInterfaces::SectionsStore>, std::shared_ptr<MyHV_NodeClientInterfaces::InvitationsStore>,
               std::shared_ptr<MyHV_NodeClientInterfaces::SectionsManager>, std::shared_ptr<MyHV_NodeClientInterfaces::InvitationsManager>>
        instances_;
    MyHV_RecordServicesPtr recordServices_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
};
