#include "chat_engine/chat_conversations_handler.h"

#include <algorithm>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace chat {

ChatConversationsHandler::ChatConversationsHandler(std::shared_ptr<cloud::Database> database,
                                                   std::shared_ptr<ChatDB> store, ChatPaths paths, ChatUser user)
    : database_(std::move(database)),
      store_(std::move(store)),
      paths_(std::move(paths)),
      user_(std::move(user)),
      me_(user_.userId.value_or("")) {}

ChatConversationsHandler::~ChatConversationsHandler() { dispose(); }

void ChatConversationsHandler::restoreConversationsFromDB() {
    conversations_ = store_->getAllConversationsForUser(me_, false, 0);
    archivedConversations_ = store_->getAllConversationsForUser(me_, true, 150);
}

void ChatConversationsHandler::printAllConversations() const {
    pf::logLine("***** CONVERSATIONS DUMP **************************");
    for (const auto& c : store_->getAllConversations())
        pf::logLine("id: " + c.conversationId.value_or("(null)") + ", user: " + c.user.value_or("(null)") +
                    " date: " + std::to_string(static_cast<std::int64_t>(c.date)));
    pf::logLine("******************************* END.");
}

namespace {
std::int64_t startValue(const std::vector<ChatConversation>& list) {
    return list.empty() ? 0 : static_cast<std::int64_t>(list.front().date * 1000.0);
}
}  // namespace

void ChatConversationsHandler::connect() {
    std::weak_ptr<ChatConversationsHandler> weak = weak_from_this();
    auto on = [weak](void (ChatConversationsHandler::*member)(const cloud::DataSnapshot&)) {
        return [weak, member](const cloud::DataSnapshot& s) {
            if (auto self = weak.lock()) ((*self).*member)(s);
        };
    };
    auto cancel = [](const pf::Error& e) { pf::logLine(e.description); };
    if (addedHandle_ == 0) {
        auto ref = database_->reference().child(paths_.conversationsPath(me_));
        ref.keepSynced(true);
        addedHandle_ = ref.queryOrderedByChild("timestamp")
                           .queryStartingAtValue(startValue(conversations_))
                           .observeEventType(cloud::DataEventType::ChildAdded, on(&ChatConversationsHandler::added),
                                             cancel);
        changedHandle_ =
            ref.observeEventType(cloud::DataEventType::ChildChanged, on(&ChatConversationsHandler::changed), cancel);
        removedHandle_ =
            ref.observeEventType(cloud::DataEventType::ChildRemoved, on(&ChatConversationsHandler::removed), cancel);
    }
    if (archivedAddedHandle_ == 0) {
        auto ref = database_->reference().child(paths_.archivedConversationsPath(me_));
        ref.keepSynced(true);
        archivedAddedHandle_ = ref.queryOrderedByChild("timestamp")
                                   .queryStartingAtValue(startValue(archivedConversations_))
                                   .observeEventType(cloud::DataEventType::ChildAdded,
                                                     on(&ChatConversationsHandler::archivedAdded), cancel);
        archivedRemovedHandle_ = ref.observeEventType(cloud::DataEventType::ChildRemoved,
                                                      on(&ChatConversationsHandler::archivedRemoved), cancel);
    }
}

void ChatConversationsHandler::dispose() {
    if (database_ && addedHandle_ != 0) {
        auto ref = database_->reference().child(paths_.conversationsPath(me_));
        ref.removeAllObservers();
        ref.keepSynced(false);
    }
    if (database_ && archivedAddedHandle_ != 0) {
        auto ref = database_->reference().child(paths_.archivedConversationsPath(me_));
        ref.removeAllObservers();
        ref.keepSynced(false);
    }
    events_.removeAllObservers();
    addedHandle_ = changedHandle_ = removedHandle_ = 0;
    archivedAddedHandle_ = archivedRemovedHandle_ = 0;
}

bool ChatConversationsHandler::isValidConversationValue(const pf::Json& v) {
    // Checked in this order; the first missing key decides (a missing status logs nothing more).
    static const std::pair<const char*, const char*> kMandatory[] = {
        {"recipient", "CONV:RECIPIENT is mandatory. Discarding message."},
        {"last_message_text", "CONV:TEXT is mandatory. Discarding message."},
        {"sender", "CONV:SENDER is mandatory. Discarding message."},
        {"timestamp", "MSG:TIMESTAMP is mandatory. Discarding message."},
        {"status", nullptr},
    };
    for (const auto& [key, line] : kMandatory) {
        if (v.is_object() && v.contains(key) && !v[key].is_null()) continue;
        if (line) pf::logLine(line);
        return false;
    }
    return true;
}

std::optional<ChatConversationsHandler::Found> ChatConversationsHandler::findConversationInMemoryById(
    const std::string& id) const {
    for (std::size_t i = 0; i < conversations_.size(); ++i) {
        if (conversations_[i].conversationId == id) return Found{conversations_[i], static_cast<int>(i)};
    }
    return std::nullopt;
}

void ChatConversationsHandler::insertConversationInMemory(const ChatConversation& c,
                                                          std::vector<ChatConversation>& list) {
    removeConversationInMemory(c, list);
    list.insert(list.begin(), c);
}

void ChatConversationsHandler::updateConversationInMemory(const ChatConversation& c,
                                                          std::vector<ChatConversation>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].conversationId != c.conversationId) continue;
        if (list[i].date == c.date) {
            list[i] = c;
        } else {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            list.insert(list.begin(), c);
        }
        return;
    }
}

int ChatConversationsHandler::removeConversationInMemory(const ChatConversation& c,
                                                         std::vector<ChatConversation>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].conversationId == c.conversationId) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return static_cast<int>(i);
        }
    }
    return -1;
}

ChatConversation ChatConversationsHandler::fromSnapshot(const cloud::DataSnapshot& s) const {
    return ChatConversation::fromTree(s.key(), s.value(), me_);
}

void ChatConversationsHandler::storeConversation(ChatConversation c) {
    c.user = me_;
    store_->insertOrUpdateConversation(c);
}

void ChatConversationsHandler::updateConversationIsNew(const std::string& conversationId, bool isNew) {
    database_->reference().child(paths_.conversationPath(me_, conversationId)).updateChildValues({{"is_new", isNew}});
}

void ChatConversationsHandler::applyUnreadRule(ChatConversation& c) {
    if (!currentOpenConversationId || c.conversationId != currentOpenConversationId || !c.is_new) return;
    c.is_new = false;
    pf::logLine("UPDATING IS_NEW=NO FOR CONVERSATION " + c.conversationId.value_or(""));
    updateConversationIsNew(*c.conversationId, false);
}

void ChatConversationsHandler::added(const cloud::DataSnapshot& s) {
    pf::logLine("NEW CONVERSATION SNAPSHOT: " + s.key());
    takeIn(s, false);
}

void ChatConversationsHandler::archivedAdded(const cloud::DataSnapshot& s) {
    pf::logLine("NEW ARCHIVED CONVERSATION SNAPSHOT: " + s.key());
    takeIn(s, true);
}

void ChatConversationsHandler::takeIn(const cloud::DataSnapshot& s, bool archived) {
    if (!isValidConversationValue(s.value())) {
        pf::logLine("Invalid conversation snapshot, discarding.");
        return;
    }
    auto c = fromSnapshot(s);
    if (!archived) applyUnreadRule(c);
    if (c.status == 0) c.status = 2;
    c.archived = archived;
    // Archiving moves a summary in one write, whose active-list removal may
    // be delivered after this: the lists hear of the removal first.
    bool moving = archived && findConversationInMemoryById(c.conversationId.value_or(""));
    insertConversationInMemory(c, archived ? archivedConversations_ : conversations_);
    storeConversation(c);
    if (moving) {
        std::weak_ptr<ChatConversationsHandler> weak = weak_from_this();
        pf::mainQueue().async([weak, c] {
            if (auto self = weak.lock()) self->events_.notifyEvent(kArchivedConversationAdded, c);
        });
        return;
    }
    events_.notifyEvent(archived ? kArchivedConversationAdded : kConversationAdded, c);
}

void ChatConversationsHandler::changed(const cloud::DataSnapshot& s) {
    pf::logLine("CHANGED CONVERSATION snapshot............... " + s.key());
    auto c = fromSnapshot(s);
    applyUnreadRule(c);
    // Status 0 marks only a group that failed on this device; from the tree it reads as 2.
    if (c.status == 0) c.status = 2;
    c.archived = false;
    auto old = findConversationInMemoryById(c.conversationId.value_or(""));
    updateConversationInMemory(c, conversations_);
    storeConversation(c);
    c.indexInMemory = old ? old->index : 0;
    events_.notifyEvent(old && old->conversation.date == c.date ? kConversationReadStatusChanged : kConversationChanged,
                        c);
}

void ChatConversationsHandler::removed(const cloud::DataSnapshot& s) {
    pf::logLine("REMOVED CONVERSATION snapshot............... " + s.key());
    auto c = fromSnapshot(s);
    removeConversationInMemory(c, conversations_);
    store_->removeConversation(c.conversationId.value_or(""), false);
    events_.notifyEvent(kConversationDeleted, c);
}

void ChatConversationsHandler::archivedRemoved(const cloud::DataSnapshot& s) {
    pf::logLine("REMOVED ARCHIVED CONVERSATION snapshot............... " + s.key());
    auto c = fromSnapshot(s);
    unarchiveConversation(c);
    events_.notifyEvent(kArchivedConversationRemoved, c);
}

void ChatConversationsHandler::updateLocalConversation(const ChatConversation& c) {
    updateConversationInMemory(c, conversations_);
    storeConversation(c);
}

int ChatConversationsHandler::removeLocalConversation(const ChatConversation& c) {
    store_->removeConversation(c.conversationId.value_or(""), false);
    return removeConversationInMemory(c, conversations_);
}

void ChatConversationsHandler::restoreLocalConversation(const ChatConversation& c) {
    if (findConversationInMemoryById(c.conversationId.value_or(""))) return;
    auto at = std::find_if(conversations_.begin(), conversations_.end(),
                           [&](const ChatConversation& other) { return other.date < c.date; });
    conversations_.insert(at, c);
    storeConversation(c);
}

void ChatConversationsHandler::unarchiveConversation(const ChatConversation& c) {
    removeConversationInMemory(c, archivedConversations_);
    ChatConversation active = c;
    active.archived = false;
    // The stored row becomes active again only when it is still the archived one.
    if (auto stored = store_->getConversationById(c.conversationId.value_or("")); !stored || stored->archived) {
        storeConversation(active);
    }
}

}  // namespace chat
