#pragma once
// What the users, messages, conversations and posts node clients call of the domain managers and of the
// store's table managers, and the context through which a client reaches them.
//
// Each interface has one settable process-wide instance (as in MyHV_SyncHooks.h); a client may be given
// a MyHV_SyncContext whose own instances win over the process-wide ones, so that two members can run
// side by side in one process (tests with two devices). With no instance anywhere, saves are dropped and
// reads find nothing.
//
// The node clients call these on their serial background queue, possibly while holding their registry or
// counter lock; implementations take the store lock inside and never call back into a node client's
// locked section.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "model/MyHV_ServiceHooks.h"
#include "platform/foundation/json.h"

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

namespace MyHV_SyncHooks {

// MyHV_User_Logged_Manager: the signed-in member's own nodes.
class UserLoggedManager : public MyHV_Hooks::Settable<UserLoggedManager> {
public:
    virtual ~UserLoggedManager() = default;
    // Stored own records (nothing when not stored).
    virtual std::shared_ptr<MyHV_User_Public> getUserLoggedPublic() = 0;
    virtual std::shared_ptr<MyHV_User_Public_Details> getUserLoggedPublicDetails() = 0;
    virtual std::shared_ptr<MyHV_User_Public_Status> getUserLoggedPublicStatus() = 0;
    virtual std::shared_ptr<MyHV_User_Private> getUserLoggedPrivate() = 0;
    virtual std::shared_ptr<MyHV_User_Private_Details> getUserLoggedPrivateDetails() = 0;
    virtual std::shared_ptr<MyHV_User_Private_Conversations> getUserLoggedPrivateConversations() = 0;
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
class UsersPublicManager : public MyHV_Hooks::Settable<UsersPublicManager> {
public:
    virtual ~UsersPublicManager() = default;
    virtual void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details,
                                       const std::string& userId) = 0;
    virtual void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status, const std::string& userId) = 0;
    virtual void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters,
                                        const std::string& userId) = 0;
};

// MyHV_Users_Public_DBManager.
class UsersPublicStore : public MyHV_Hooks::Settable<UsersPublicStore> {
public:
    virtual ~UsersPublicStore() = default;
    virtual std::shared_ptr<MyHV_User_Public> getUserPublicById(const std::string& userId) = 0;
};

// MyHV_Users_Private_DBManager (rows keyed by the member id passed in).
class UsersPrivateStore : public MyHV_Hooks::Settable<UsersPrivateStore> {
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
class MessagesManager : public MyHV_Hooks::Settable<MessagesManager> {
public:
    virtual ~MessagesManager() = default;
    // Stores the received message and runs the receive step; returns the stored message.
    virtual std::shared_ptr<MyHV_Message> saveMessage(std::shared_ptr<MyHV_Message> message) = 0;
    virtual void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient> recipient,
                                      const std::string& messageId) = 0;
};

// MyHV_Messages_DBManager (rows of the signed-in member).
class MessagesStore : public MyHV_Hooks::Settable<MessagesStore> {
public:
    virtual ~MessagesStore() = default;
    virtual std::shared_ptr<MyHV_Message> insertUpdateMessage(const std::string& messageId,
                                                              const pf::Json& dictionary) = 0;
    virtual void insertUpdateMessageStatus(const std::string& messageId, const std::string& status) = 0;
    // Newest / oldest timestamp_creation among the conversation's messages that came from the server: own
    // rows still "SENDING" or "FAILED" carry the device's clock and are left out. 0 when there is none.
    virtual std::int64_t getMessageMaxConfirmedTimestamp(const std::string& conversationId) = 0;
    virtual std::int64_t getMessageMinConfirmedTimestamp(const std::string& conversationId) = 0;
};

// MyHV_Conversations_Manager.
class ConversationsManager : public MyHV_Hooks::Settable<ConversationsManager> {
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
class ConversationsStore : public MyHV_Hooks::Settable<ConversationsStore> {
public:
    virtual ~ConversationsStore() = default;
    virtual std::shared_ptr<MyHV_Conversation> getConversationById(const std::string& conversationId) = 0;
};

// MyHV_Posts_Manager.
class PostsManager : public MyHV_Hooks::Settable<PostsManager> {
public:
    virtual ~PostsManager() = default;
    virtual std::shared_ptr<MyHV_Post> savePost(std::shared_ptr<MyHV_Post> post) = 0;
    virtual void savePostDetails(std::shared_ptr<MyHV_Post_Details> details) = 0;
    virtual void savePostMain(std::shared_ptr<MyHV_Post_Main> main, const std::string& postId) = 0;
    virtual void savePostCounters(std::shared_ptr<MyHV_Post_Counters> counters, const std::string& postId) = 0;
};

// MyHV_Posts_DBManager.
class PostsStore : public MyHV_Hooks::Settable<PostsStore> {
public:
    virtual ~PostsStore() = default;
    virtual std::shared_ptr<MyHV_Post> getPostById(const std::string& postId) = 0;
    virtual std::int64_t getPostMaxTimestampCreation(const std::string& ownerId) = 0;
};

}  // namespace MyHV_SyncHooks

// The instances one client uses: its own where set, the process-wide ones otherwise.
class MyHV_SyncContext {
public:
    template <class I>
    std::shared_ptr<I> get() const {
        const auto& own = std::get<std::shared_ptr<I>>(instances_);
        return own ? own : I::instance();
    }
    template <class I>
    void set(std::shared_ptr<I> instance) {
        std::get<std::shared_ptr<I>>(instances_) = std::move(instance);
    }
    // The signed-in member's id, nothing when nobody is signed in.
    std::optional<std::string> userLoggedId() const {
        auto data = get<MyHV_Hooks::DataManager>();
        return data ? data->getUserLoggedId() : std::nullopt;
    }

private:
    std::tuple<std::shared_ptr<MyHV_Hooks::DataManager>, std::shared_ptr<MyHV_Hooks::UserLoggedManager>,
               std::shared_ptr<MyHV_SyncHooks::UserLoggedManager>, std::shared_ptr<MyHV_SyncHooks::UsersPublicManager>,
               std::shared_ptr<MyHV_SyncHooks::UsersPublicStore>, std::shared_ptr<MyHV_SyncHooks::UsersPrivateStore>,
               std::shared_ptr<MyHV_SyncHooks::MessagesManager>, std::shared_ptr<MyHV_SyncHooks::MessagesStore>,
               std::shared_ptr<MyHV_SyncHooks::ConversationsManager>,
               std::shared_ptr<MyHV_SyncHooks::ConversationsStore>, std::shared_ptr<MyHV_SyncHooks::PostsManager>,
               std::shared_ptr<MyHV_SyncHooks::PostsStore>>
        instances_;
};
