#pragma once
// The domain managers that the data manager holds but does not build itself (messages, posts,
// conversations, invitations, sections, unread counters), seen through what this layer calls of them:
// the start steps of the post-login chain, the logout steps and the push switches of a conversation.
//
// The real managers derive from these interfaces (and from the record and node-client interfaces they
// serve, model/MyHV_RecordInterfaces.h and sync/MyHV_NodeClientServices.h); the session wires a manager into
// every such interface its records and node clients call and fails at start-up when one is missing.
// MyHV_ManagerFactories makes them, each with the session it belongs to.
#include <functional>
#include <memory>
#include <string>

class MyHV_SessionRef;

namespace MyHV_Managers {

// MyHV_Messages_Manager.
class MessagesManager {
public:
    virtual ~MessagesManager() = default;
    // Once the node clients are installed: starts what the manager does on each connection.
    virtual void initialize() {}
    // Post-login chain: the member's own messages an earlier session left "SENDING" (signed out or stopped
    // before the answer came) are settled from the server.
    virtual void initializeMessages() {}
};

// MyHV_Posts_Manager.
class PostsManager {
public:
    virtual ~PostsManager() = default;
    // Post-login chain: starts the posts observer and has the push manager subscribe the news topics.
    virtual void initializePosts() = 0;
};

// MyHV_Conversations_Manager.
class ConversationsManager {
public:
    virtual ~ConversationsManager() = default;
    // Post-login chain: for every open membership, its push topic and its message observers.
    virtual void initializeConversations() = 0;
    // Logout, before the sign-out: every open membership's topic unsubscribed, its observers stopped.
    virtual void logout() = 0;
    // The conversation's push topic (the conversation id) subscribed or unsubscribed.
    virtual void enablePushForConversation(const std::string& conversationId) = 0;
    virtual void disablePushForConversation(const std::string& conversationId) = 0;
};

// MyHV_Invitations_Manager.
class InvitationsManager {
public:
    virtual ~InvitationsManager() = default;
    // Post-login chain: the placeholder invitation, then the mailbox observers and the invitations topic.
    virtual void initializeInvitation() = 0;
    // Logout, first step: the member's invitations topic unsubscribed.
    virtual void logout() = 0;
};

// MyHV_Sections_Manager.
class SectionsManager {
public:
    virtual ~SectionsManager() = default;
    virtual void initializeSections() = 0;
};

// MyHV_UnreadMessagesCounter_Manager (started by the root screens, not by this layer).
class UnreadMessagesCounterManager {
public:
    virtual ~UnreadMessagesCounterManager() = default;
};

// How the data manager makes the managers above; each empty function means the built-in factory.
struct Factories {
    template <class M>
    using Factory = std::function<std::shared_ptr<M>(const MyHV_SessionRef& session)>;
    Factory<MessagesManager> messages;
    Factory<PostsManager> posts;
    Factory<ConversationsManager> conversations;
    Factory<InvitationsManager> invitations;
    Factory<SectionsManager> sections;
    Factory<UnreadMessagesCounterManager> unreadCounters;
};

}  // namespace MyHV_Managers

// The built-in factories: the one place that names the concrete classes of the managers above.
namespace MyHV_ManagerFactories {
std::shared_ptr<MyHV_Managers::MessagesManager> makeMessagesManager(const MyHV_SessionRef& session);
std::shared_ptr<MyHV_Managers::PostsManager> makePostsManager(const MyHV_SessionRef& session);
std::shared_ptr<MyHV_Managers::ConversationsManager> makeConversationsManager(const MyHV_SessionRef& session);
std::shared_ptr<MyHV_Managers::InvitationsManager> makeInvitationsManager(const MyHV_SessionRef& session);
std::shared_ptr<MyHV_Managers::SectionsManager> makeSectionsManager(const MyHV_SessionRef& session);
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> makeUnreadMessagesCounterManager(
    const MyHV_SessionRef& session);
}  // namespace MyHV_ManagerFactories
