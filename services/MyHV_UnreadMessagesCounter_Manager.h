#pragma once
// The in-memory unread counters, one per open conversation of the signed-in member, and the badges of the
// root screens, the side menu, the chats tab, the feeds and the sponsor area.
//
// After a counter changes because of an event, that event is posted again as
// "MyHV_EVENT_UNREAD_MESSAGE_UPDATED" with its user info, on the posting thread.
//
// Counters belong to the member who is signed in: they are emptied on "MyHV_EVENT_LOGGED_OUT" and built
// again by refreshData, which the conversations manager runs at the end of every post-login chain.
//
// Lock order: the counter list's lock (recursive), then the store lock, never the reverse. Getters may be
// called from any thread; the badges read the store without the counter lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"

class MyHV_Post;

// One conversation's counter; every property is read and written atomically.
class MyHV_UnreadMessageCounter {
public:
    std::string conversationId() const;
    void setConversationId(std::string v);
    std::string conversation_type() const;
    void setConversation_type(std::string v);
    std::int64_t unreadMessages() const { return unreadMessages_.load(); }
    void setUnreadMessages(std::int64_t v) { unreadMessages_.store(v); }
    std::optional<std::int64_t> lastTimestampRead() const;
    void setLastTimestampRead(std::optional<std::int64_t> v);

private:
    mutable std::mutex mutex_;
    std::string conversationId_;
    std::string conversation_type_;
    std::atomic<std::int64_t> unreadMessages_{0};
    std::optional<std::int64_t> lastTimestampRead_;
};

class MyHV_UnreadMessagesCounter_Manager final
    : public MyHV_Managers::UnreadMessagesCounterManager,
      public MyHV_RecordInterfaces::UnreadMessagesCounter,
      public std::enable_shared_from_this<MyHV_UnreadMessagesCounter_Manager> {
public:
    explicit MyHV_UnreadMessagesCounter_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using CounterPtr = std::shared_ptr<MyHV_UnreadMessageCounter>;

    // Registers the observers (once; removed when the manager goes), then builds the list.
    void initialize();
    // Whether initialize has run (a session that changes back ends starts the new manager as the old one was).
    bool isInitialized() const { return started_.load(); }
    // Rebuilds the whole list from the signed-in member's open memberships, under the counter lock.
    void refreshData();
    // Brings one conversation's counter up to date (creates, updates or drops it).
    void refreshConversation(const std::string& conversationId);
    // Empties the list (no member signed in).
    void clear();
    void sendUpdateNotification(const pf::Json& userInfo);

    void addConversationCounter(const CounterPtr& counter);
    void removeConversationCounter(const CounterPtr& counter);
    CounterPtr getCounterByConversation(const std::string& conversationId);
    std::vector<CounterPtr> counters();

    std::int64_t getUnreadMessages_Conversation(const std::string& conversationId) override;
    std::int64_t getUnreadMessages_PublicConversations();
    std::int64_t getUnreadMessages_PrivateConversations();
    std::int64_t getNewsBadge();
    std::int64_t getAdminBadge();
    std::int64_t getSponsorBadge();
    // News + public + private + pending invitations.
    std::int64_t getTotalBadge();
    std::int64_t getPostsCreatedByMe_WithUnreadMessages();
    std::int64_t getPostsFavorite_WithUnreadMessages();
    std::int64_t getPrivateConversations_WithUnreadMessages();
    std::int64_t getPublicConversations_WithUnreadMessages();

    // The member has no flags entry for the post, or the entry's own new-post test says so.
    bool isPostNew(const std::shared_ptr<MyHV_Post>& post);

private:
    std::int64_t unreadCount(const std::string& conversationId);
    std::int64_t sumOfType(bool publicGroups);
    std::int64_t countOfType(bool publicGroups);
    std::int64_t newOrUnread(const std::vector<std::shared_ptr<MyHV_Post>>& posts);
    void onConversationEvent(const pf::Notification& notification);

    std::recursive_mutex countersLock_;
    std::vector<CounterPtr> counters_;
    std::once_flag initialized_;
    std::atomic<bool> started_{false};
    std::shared_ptr<pf::NotificationCenter> notifications_;  // declared first: outlives observers_
    std::vector<pf::ScopedObserver> observers_;

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
