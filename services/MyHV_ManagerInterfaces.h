#pragma once
// The domain managers that the data manager holds but does not build itself (messages, posts,
// conversations, invitations, sections, unread counters), seen through what this layer calls of them:
// the start steps of the post-login chain, the logout steps and the push switches of a conversation.
//
// The real managers derive from these interfaces (and from the record and node-client interfaces they
// serve, model/MyHV_ServiceHooks.h and sync/MyHV_SyncHooks*.h); the facade installs a manager as the
// process-wide instance of every such interface it implements. MyHV_ManagerFactories makes them; until
// a manager exists its factory gives an inert stand-in that only logs.
#include <functional>
#include <memory>
#include <string>

namespace MyHV_Managers {

// MyHV_Messages_Manager.
class MessagesManager {
public:
    virtual ~MessagesManager() = default;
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
    std::function<std::shared_ptr<MessagesManager>()> messages;
    std::function<std::shared_ptr<PostsManager>()> posts;
    std::function<std::shared_ptr<ConversationsManager>()> conversations;
    std::function<std::shared_ptr<InvitationsManager>()> invitations;
    std::function<std::shared_ptr<SectionsManager>()> sections;
    std::function<std::shared_ptr<UnreadMessagesCounterManager>()> unreadCounters;
};

}  // namespace MyHV_Managers

// The built-in factories: the one place that names the concrete classes of the managers above.
namespace MyHV_ManagerFactories {
std::shared_ptr<MyHV_Managers::MessagesManager> makeMessagesManager();
std::shared_ptr<MyHV_Managers::PostsManager> makePostsManager();
std::shared_ptr<MyHV_Managers::ConversationsManager> makeConversationsManager();
std::shared_ptr<MyHV_Managers::InvitationsManager> makeInvitationsManager();
std::shared_ptr<MyHV_Managers::SectionsManager> makeSectionsManager();
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> makeUnreadMessagesCounterManager();
}  // namespace MyHV_ManagerFactories
