#include "services/MyHV_UnreadMessagesCounter_Manager.h"

#include <algorithm>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_StoreLockFirst.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"

using namespace MyHV_Events;

namespace {

using MyHV_SessionAccess::kPublicGroup;
using MyHV_SessionAccess::userLogged;

std::shared_ptr<MyHV_Sections_Manager> sectionsManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Sections_Manager>(data->sectionsManager()) : nullptr;
}

using MyHV_Json::text;

std::optional<std::int64_t> integer(const pf::Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    return std::nullopt;
}

bool isOpen(const MyHV_User_Private_Conversation& membership) {
    return text(membership.status()) == "OPEN";
}

std::shared_ptr<MyHV_Posts_Manager> postsManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data->postsManager()) : nullptr;
}

// The stored posts of the sections, in section order, details only: the counts read no texts.
std::vector<std::shared_ptr<MyHV_Post>> postsOfSections(const MyHV_SessionRef& session_,
                                                        const MyHV_Sections_Manager::Sections& sections) {
    std::vector<std::shared_ptr<MyHV_Post>> posts;
    auto manager = postsManager(session_);
    if (!manager) return posts;
    for (const auto& section : sections) {
        if (!section || !section->details()) continue;
        auto some = manager->getPostsOfSection(text(section->details()->sectionId()), MyHV_PostParts::detailsOnly);
        posts.insert(posts.end(), some.begin(), some.end());
    }
    return posts;
}

std::string conversationOfPost(const std::shared_ptr<MyHV_Post>& post) {
    return post && post->details() ? text(post->details()->conversationId()) : std::string();
}

}  // namespace

// MARK: - Counter record

std::string MyHV_UnreadMessageCounter::conversationId() const {
    std::lock_guard lock(mutex_);
    return conversationId_;
}
void MyHV_UnreadMessageCounter::setConversationId(std::string v) {
    std::lock_guard lock(mutex_);
    conversationId_ = std::move(v);
}
std::string MyHV_UnreadMessageCounter::conversation_type() const {
    std::lock_guard lock(mutex_);
    return conversation_type_;
}
void MyHV_UnreadMessageCounter::setConversation_type(std::string v) {
    std::lock_guard lock(mutex_);
    conversation_type_ = std::move(v);
}
std::optional<std::int64_t> MyHV_UnreadMessageCounter::lastTimestampRead() const {
    std::lock_guard lock(mutex_);
    return lastTimestampRead_;
}
void MyHV_UnreadMessageCounter::setLastTimestampRead(std::optional<std::int64_t> v) {
    std::lock_guard lock(mutex_);
    lastTimestampRead_ = v;
}

// MARK: - Manager

void MyHV_UnreadMessagesCounter_Manager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_UnreadMessagesCounter_Manager:initialize");
    std::call_once(initialized_, [this] {
        started_ = true;
        // The session's centre, kept while the observers live: they are removed from it in the destructor.
        notifications_ = session_.notificationCenter();
        if (!notifications_) return;
        auto& center = *notifications_;
        std::weak_ptr<MyHV_UnreadMessagesCounter_Manager> weak = weak_from_this();
        auto observe = [&](const char* name, bool refresh) {
            observers_.emplace_back(
                center, center.addObserver(name, nullptr, nullptr, [weak, refresh](const pf::Notification& n) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (refresh) self->onConversationEvent(n);
                    self->sendUpdateNotification(n.userInfo);
                }));
        };
        observe(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS, true);
        observe(MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS, false);
        observe(MyHV_EVENT_MESSAGE_ADDED, true);
        observe(MyHV_EVENT_CONVERSATION_ADDED, true);
        observe(MyHV_EVENT_POST_ADDED, false);
        // The counters of one member are never shown to the next.
        observers_.emplace_back(
            center, center.addObserver(MyHV_EVENT_LOGGED_OUT, nullptr, nullptr, [weak](const pf::Notification&) {
                if (auto self = weak.lock()) self->clear();
            }));
    });
    refreshData();
}

void MyHV_UnreadMessagesCounter_Manager::onConversationEvent(const pf::Notification& notification) {
    const auto& info = notification.userInfo;
    if (!info.is_object()) return;
    auto it = info.find(MyHV_EVENT_USERINFO_CONVERSATION_ID);
    if (it == info.end() || !it->is_string()) return;
    refreshConversation(it->get<std::string>());
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::unreadCount(const std::string& conversationId) {
    auto db = session_.dbManager();
    auto table = db ? db->messagesDBManager() : nullptr;
    return table ? static_cast<std::int64_t>(table->getUnreadMessagesNum(conversationId, 0)) : 0;
}

void MyHV_UnreadMessagesCounter_Manager::refreshData() {
    MyHV_Utils::logCurrentMethod("MyHV_UnreadMessagesCounter_Manager:refreshData");
    // Held while the store is read and until the new list is in: a message handled meanwhile on another
    // thread (refreshConversation) waits, and its count is read after this one, never replaced by it.
    MyHV_StoreLockFirst store(session_);
    std::lock_guard lock(countersLock_);
    std::vector<CounterPtr> fresh;
    auto logged = userLogged(session_);
    auto memberships = logged ? logged->getUserLoggedPrivateConversations() : nullptr;
    if (memberships) {
        for (const auto& membership : memberships->snapshot()) {
            if (!membership || !isOpen(*membership)) continue;
            auto counter = std::make_shared<MyHV_UnreadMessageCounter>();
            counter->setConversationId(text(membership->conversationId()));
            counter->setConversation_type(text(membership->conversation_type()));
            counter->setLastTimestampRead(integer(membership->last_message_read_timestamp()));
            counter->setUnreadMessages(unreadCount(counter->conversationId()));
            fresh.push_back(std::move(counter));
        }
    }
    counters_ = std::move(fresh);
}

void MyHV_UnreadMessagesCounter_Manager::clear() {
    MyHV_Utils::logCurrentMethod("MyHV_UnreadMessagesCounter_Manager:clear");
    std::lock_guard lock(countersLock_);
    counters_.clear();
}

void MyHV_UnreadMessagesCounter_Manager::refreshConversation(const std::string& conversationId) {
    MyHV_Utils::logCurrentMethod("MyHV_UnreadMessagesCounter_Manager:refreshConversation");
    if (conversationId.empty()) return;
    MyHV_StoreLockFirst store(session_);
    std::lock_guard lock(countersLock_);
    auto logged = userLogged(session_);
    auto membership = logged ? logged->getUserLoggedPrivateConversation(conversationId) : nullptr;
    if (!membership) return;
    if (isOpen(*membership)) {
        auto db = session_.dbManager();
        auto table = db ? db->conversationsDBManager() : nullptr;
        auto conversation = table ? table->getConversationById(conversationId) : nullptr;
        if (!conversation) return;
        auto counter = getCounterByConversation(conversationId);
        if (!counter) {
            counter = std::make_shared<MyHV_UnreadMessageCounter>();
            counter->setConversationId(conversationId);
            counter->setConversation_type(conversation->details() ? text(conversation->details()->conversation_type())
                                                                  : std::string());
            addConversationCounter(counter);
        }
        auto read = integer(membership->last_message_read_timestamp());
        counter->setLastTimestampRead(read ? read : integer(membership->timestamp_joined()));
        counter->setUnreadMessages(unreadCount(conversationId));
        return;
    }
    if (auto counter = getCounterByConversation(conversationId)) {
        counter->setUnreadMessages(0);
        removeConversationCounter(counter);
    }
}

void MyHV_UnreadMessagesCounter_Manager::sendUpdateNotification(const pf::Json& userInfo) {
    session_.post(MyHV_EVENT_UNREAD_MESSAGE_UPDATED, userInfo);
}

void MyHV_UnreadMessagesCounter_Manager::addConversationCounter(const CounterPtr& counter) {
    if (!counter) return;
    std::lock_guard lock(countersLock_);
    counters_.push_back(counter);
}

void MyHV_UnreadMessagesCounter_Manager::removeConversationCounter(const CounterPtr& counter) {
    std::lock_guard lock(countersLock_);
    counters_.erase(std::remove(counters_.begin(), counters_.end(), counter), counters_.end());
}

MyHV_UnreadMessagesCounter_Manager::CounterPtr MyHV_UnreadMessagesCounter_Manager::getCounterByConversation(
    const std::string& conversationId) {
    std::lock_guard lock(countersLock_);
    for (const auto& counter : counters_) {
        if (counter->conversationId() == conversationId) return counter;
    }
    return nullptr;
}

std::vector<MyHV_UnreadMessagesCounter_Manager::CounterPtr> MyHV_UnreadMessagesCounter_Manager::counters() {
    std::lock_guard lock(countersLock_);
    return counters_;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getUnreadMessages_Conversation(const std::string& conversationId) {
    auto counter = getCounterByConversation(conversationId);
    return counter ? counter->unreadMessages() : 0;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::sumOfType(bool publicGroups) {
    std::lock_guard lock(countersLock_);
    std::int64_t sum = 0;
    for (const auto& counter : counters_) {
        if ((counter->conversation_type() == kPublicGroup) == publicGroups) sum += counter->unreadMessages();
    }
    return sum;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::countOfType(bool publicGroups) {
    std::lock_guard lock(countersLock_);
    std::int64_t n = 0;
    for (const auto& counter : counters_) {
        const auto type = counter->conversation_type();
        if (publicGroups ? type == kPublicGroup : (type == "1_V_1" || type == "PRIVATE_GROUP")) ++n;
    }
    return n;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getUnreadMessages_PublicConversations() {
    return sumOfType(true);
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getUnreadMessages_PrivateConversations() {
    std::lock_guard lock(countersLock_);
    std::int64_t sum = 0;
    for (const auto& counter : counters_) {
        const auto type = counter->conversation_type();
        if (type == "1_V_1" || type == "PRIVATE_GROUP") sum += counter->unreadMessages();
    }
    return sum;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getPrivateConversations_WithUnreadMessages() {
    return countOfType(false);
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getPublicConversations_WithUnreadMessages() {
    return countOfType(true);
}

bool MyHV_UnreadMessagesCounter_Manager::isPostNew(const std::shared_ptr<MyHV_Post>& post) {
    if (!post || !post->details()) return false;
    auto logged = userLogged(session_);
    auto flags = logged ? logged->getUserLoggedPrivatePost(text(post->details()->postId())) : nullptr;
    return !flags || flags->isNew();
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getNewsBadge() {
    auto sections = sectionsManager(session_);
    if (!sections) return 0;
    std::int64_t n = 0;
    for (const auto& post : postsOfSections(session_, sections->getAllSectionsForNewsPage()))
        n += isPostNew(post) ? 1 : 0;
    return n;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::newOrUnread(const std::vector<std::shared_ptr<MyHV_Post>>& posts) {
    std::int64_t n = 0;
    for (const auto& post : posts) n += isPostNew(post) ? 1 : getUnreadMessages_Conversation(conversationOfPost(post));
    return n;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getAdminBadge() {
    auto sections = sectionsManager(session_);
    return sections ? newOrUnread(postsOfSections(session_, sections->getAllSectionsTypeAdmin())) : 0;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getSponsorBadge() {
    auto sections = sectionsManager(session_);
    return sections ? newOrUnread(postsOfSections(session_, sections->getAllSectionsTypeSponsor())) : 0;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getTotalBadge() {
    auto data = session_.dataManager();
    auto invitations = data ? std::dynamic_pointer_cast<MyHV_Invitations_Manager>(data->invitationsManager()) : nullptr;
    const auto pending = invitations ? static_cast<std::int64_t>(invitations->getAllPendingInvitations().size()) : 0;
    return getNewsBadge() + getUnreadMessages_PublicConversations() + getUnreadMessages_PrivateConversations() +
           pending;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getPostsCreatedByMe_WithUnreadMessages() {
    auto manager = postsManager(session_);
    std::int64_t n = 0;
    if (manager) {
        for (const auto& post : manager->getAllMyPosts(MyHV_PostParts::detailsOnly))
            n += getUnreadMessages_Conversation(conversationOfPost(post));
    }
    return n;
}

std::int64_t MyHV_UnreadMessagesCounter_Manager::getPostsFavorite_WithUnreadMessages() {
    auto manager = postsManager(session_);
    std::int64_t n = 0;
    if (manager) {
        for (const auto& post : manager->getAllPostsFavorite(MyHV_PostParts::detailsOnly)) {
            n += getUnreadMessages_Conversation(conversationOfPost(post));
        }
    }
    return n;
}
