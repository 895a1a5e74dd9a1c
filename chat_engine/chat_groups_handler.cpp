#include "chat_engine/chat_groups_handler.h"

#include <algorithm>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace chat {

ChatGroupsHandler::ChatGroupsHandler(std::shared_ptr<cloud::Database> database, std::shared_ptr<ChatGroupsDB> store,
                                     ChatPaths paths, ChatUser user)
    : database_(std::move(database)),
      store_(std::move(store)),
      paths_(std::move(paths)),
      user_(std::move(user)),
      me_(user_.userId.value_or("")) {}

ChatGroupsHandler::~ChatGroupsHandler() { dispose(); }

void ChatGroupsHandler::restoreGroupsFromDB() {
    for (auto& g : store_->getAllGroupsForUser(me_)) insertInMemory(g);
}

void ChatGroupsHandler::connect() {
    if (addedHandle_ != 0) return;
    auto ref = database_->reference().child(paths_.groupsPath(me_));
    std::weak_ptr<ChatGroupsHandler> weak = weak_from_this();
    auto arrived = [weak](const cloud::DataSnapshot& s) {
        if (auto self = weak.lock()) self->snapshotArrived(s);
    };
    auto cancel = [](const pf::Error& e) { pf::logLine(e.description); };
    addedHandle_ = ref.observeEventType(cloud::DataEventType::ChildAdded, arrived, cancel);
    changedHandle_ = ref.observeEventType(cloud::DataEventType::ChildChanged, arrived, cancel);
}

void ChatGroupsHandler::dispose() {
    if (database_ && addedHandle_ != 0) database_->reference().child(paths_.groupsPath(me_)).removeAllObservers();
    addedHandle_ = changedHandle_ = 0;
}

void ChatGroupsHandler::snapshotArrived(const cloud::DataSnapshot& s) {
    pf::logLine("NEW GROUP SNAPSHOT: " + s.key());
    insertOrUpdateGroup(ChatGroup::fromTree(s.key(), s.value()));
}

void ChatGroupsHandler::addSubscriber(std::shared_ptr<ChatGroupsSubscriber> subscriber) {
    subscribers_.push_back(std::move(subscriber));
}

void ChatGroupsHandler::removeSubscriber(const std::shared_ptr<ChatGroupsSubscriber>& subscriber) {
    std::erase(subscribers_, subscriber);
}

void ChatGroupsHandler::printAllGroupsInMemory() const {
    for (const auto& [id, group] : groups_)
        pf::logLine("group id: " + id + ", name: " + group.name.value_or("(null)") +
                    ", members: " + ChatGroup::membersDictionary2String(group.members));
}

void ChatGroupsHandler::insertInMemory(const ChatGroup& group) {
    if (!group.groupId) {
        pf::logLine("ERROR: CAN'T INSERT A GROUP WITH NIL ID");
        return;
    }
    groups_[*group.groupId] = group;
}

void ChatGroupsHandler::insertOrUpdateGroup(ChatGroup group, std::function<void()> completion) {
    pf::logLine("INSERTING OR UPDATING GROUP WITH NAME: " + group.name.value_or(""));
    group.user = me_;
    insertInMemory(group);
    std::weak_ptr<ChatGroupsHandler> weak = weak_from_this();
    store_->insertOrUpdateGroup(group, [weak, group, completion] {
        pf::mainQueue().async([weak, group, completion] {
            if (auto self = weak.lock()) {
                auto subscribers = self->subscribers_;  // one may leave while being told
                for (const auto& s : subscribers) s->groupAddedOrChanged(group);
            }
            if (completion) completion();
        });
    });
}

std::optional<ChatGroup> ChatGroupsHandler::groupById(const std::string& groupId) const {
    auto it = groups_.find(groupId);
    if (it == groups_.end()) return std::nullopt;
    return it->second;
}

}  // namespace chat
