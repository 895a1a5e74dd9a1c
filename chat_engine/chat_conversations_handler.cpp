#include "chat_engine/chat_conversations_handler.h"

#include <algorithm>
#include <tuple>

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
    // All of them: the server lists every archived conversation at each start, and one held
    // already needs no write and no report.
    archivedConversations_ = store_->getAllConversationsForUser(me_, true, 0);
}

void ChatConversationsHandler::printAllConversations() const {
    pf::logLine("***** CONVERSATIONS DUMP **************************");
    for (const auto& c : store_->getAllConversations())
        pf::logLine("id: " + c.conversationId.value_or("(null)") + ", user: " + c.user.value_or("(null)") +
                    " date: " + std::to_string(static_cast<std::int64_t>(c.date)));
    pf::logLine("******************************* END.");
}

namespace {
const ChatConversation* findIn(const std::vector<ChatConversation>& list, const std::optional<std::string>& id) {
    auto at = std::find_if(list.begin(), list.end(), [&](const ChatConversation& c) { return c.conversationId == id; });
    return at == list.end() ? nullptr : &*at;
}

// What the store keeps of a summary: equal here means there is nothing to write or report.
bool sameSummary(const ChatConversation& a, const ChatConversation& b) {
    auto fields = [](const ChatConversation& c) {
        return std::tie(c.conversationId, c.last_message_text, c.is_new, c.archived, c.date, c.sender, c.senderFullname,
                        c.recipient, c.recipientFullname, c.conversWith, c.conversWith_fullname, c.channel_type,
                        c.status);
    };
    return fields(a) == fields(b);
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
    // Every summary is heard, whatever its time: a conversation archived or brought back keeps its
    // old timestamp, and one may have moved while the engine was stopped. Those held already as
    // they are cost nothing (takeIn).
    if (addedHandle_ == 0) {
        auto ref = database_->reference().child(paths_.conversationsPath(me_));
        ref.keepSynced(true);
        addedHandle_ =
            ref.queryOrderedByChild("timestamp")
                .observeEventType(cloud::DataEventType::ChildAdded, on(&ChatConversationsHandler::added), cancel);
        changedHandle_ =
            ref.observeEventType(cloud::DataEventType::ChildChanged, on(&ChatConversationsHandler::changed), cancel);
        removedHandle_ =
            ref.observeEventType(cloud::DataEventType::ChildRemoved, on(&ChatConversationsHandler::removed), cancel);
    }
    if (archivedAddedHandle_ == 0) {
        auto ref = database_->reference().child(paths_.archivedConversationsPath(me_));
        ref.keepSynced(true);
        archivedAddedHandle_ = ref.queryOrderedByChild("timestamp")
                                   .observeEventType(cloud::DataEventType::ChildAdded,
                                                     on(&ChatConversationsHandler::archivedAdded), cancel);
        // A change there is taken in as an arrival: the copy this device still holds of a summary that left
        // the archive (its removal not heard yet) turns into the one archived again.
        archivedChangedHandle_ = ref.observeEventType(cloud::DataEventType::ChildChanged,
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
    archivedAddedHandle_ = archivedChangedHandle_ = archivedRemovedHandle_ = 0;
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
    // In date order, newest first (a new message goes to the top): summaries older than the
    // listed ones arrive too, and the list reads as the store restores it.
    auto at =
        std::find_if(list.begin(), list.end(), [&](const ChatConversation& other) { return other.date <= c.date; });
    list.insert(at, c);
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
    auto& list = archived ? archivedConversations_ : conversations_;
    // Each start hears every summary again.
    if (const auto* held = findIn(list, c.conversationId); held && sameSummary(*held, c)) return;
    // Moved from the other list (the move's removal there comes after this, or never when it
    // happened while the engine was stopped): it leaves that list first, with that list's event.
    auto& other = archived ? conversations_ : archivedConversations_;
    if (!archived) {
        const auto left = leftArchive_.find(c.conversationId.value_or(""));
        if (left != leftArchive_.end()) {
            c.newMessage = left->second != c.date;
            leftArchive_.erase(left);
        }
    }
    if (const auto* held = findIn(other, c.conversationId)) {
        if (!archived) c.newMessage = held->date != c.date;
        ChatConversation left = *held;
        left.archived = false;
        removeConversationInMemory(left, other);
        events_.notifyEvent(archived ? kConversationDeleted : kArchivedConversationRemoved, left);
    }
    insertConversationInMemory(c, list);
    // One row per conversation: this also moves the stored row between the lists.
    storeConversation(c);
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
    store_->removeConversation(c.conversationId.value_or(""), false);
    // Not listed: it moved to the archived list already, or the member archived it here.
    if (removeConversationInMemory(c, conversations_) < 0) return;
    events_.notifyEvent(kConversationDeleted, c);
}

void ChatConversationsHandler::archivedRemoved(const cloud::DataSnapshot& s) {
    pf::logLine("REMOVED ARCHIVED CONVERSATION snapshot............... " + s.key());
    auto c = fromSnapshot(s);
    const auto* held = findIn(archivedConversations_, c.conversationId);
    bool listed = held != nullptr;
    // Not back in the live list yet: its return there is told apart from a new message by this time.
    if (listed && !findIn(conversations_, c.conversationId)) leftArchive_[c.conversationId.value_or("")] = held->date;
    unarchiveConversation(c);
    // Not listed: it moved to the active list already.
    if (listed) events_.notifyEvent(kArchivedConversationRemoved, c);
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
    if (findIn(conversations_, c.conversationId)) return;
    insertConversationInMemory(c, conversations_);
    storeConversation(c);
}

void ChatConversationsHandler::moveOutOfArchive(const ChatConversation& c,
                                                std::function<void(const pf::OptError&)> completion) {
    auto done = [completion](const pf::OptError& error) {
        if (completion) completion(error);
    };
    const std::string cid = c.conversationId.value_or("");
    if (!database_ || cid.empty() || cid.find('/') != std::string::npos) {
        done(pf::Error{"chat", 9, "no conversation to unarchive"});
        return;
    }
    auto userRef = database_->reference().child(paths_.userPath(me_));
    userRef.child("archived_conversations").child(cid).observeSingleEventOfType(
        cloud::DataEventType::Value,
        [userRef, cid, done](const cloud::DataSnapshot& s) {
            if (!s.exists()) return done(std::nullopt);  // back in the list already
            // Each half is conditional: a message meanwhile has the server put a newer summary in the live
            // list (and take this one out of the archive), which the older one must not replace; and an
            // archived copy that changed meanwhile (archived again) stays.
            pf::Json summary = s.value();
            userRef.child("conversations").child(cid).runTransactionBlock(
                [summary](cloud::MutableData& live) {
                    if (!live.value().is_null()) return cloud::TransactionResult::abort();
                    live.setValue(summary);
                    return cloud::TransactionResult::successWithValue(live);
                },
                [userRef, cid, summary, done](const pf::OptError& error, bool moved, const auto&) {
                    // Not moved: a live one was there first, and the write that put it there took the
                    // archived copy already. A second write here would act on a cached copy the server may
                    // not have told this device is gone, and its refusal shows that copy again.
                    if (error || !moved) return done(error);
                    userRef.child("archived_conversations").child(cid).runTransactionBlock(
                        [summary](cloud::MutableData& archived) {
                            if (archived.value() != summary) return cloud::TransactionResult::abort();
                            archived.setValue(nullptr);
                            return cloud::TransactionResult::successWithValue(archived);
                        },
                        [done](const pf::OptError& error, bool, const auto&) { done(error); });
                });
        },
        [done](const pf::Error& error) { done(error); });
}

void ChatConversationsHandler::unarchiveConversation(const ChatConversation& c) {
    removeConversationInMemory(c, archivedConversations_);
    ChatConversation active = c;
    active.user = me_;
    store_->reactivateConversation(active);
}

}  // namespace chat
