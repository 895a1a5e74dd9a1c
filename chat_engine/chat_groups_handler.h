#pragma once
// The signed-in member's groups by id, in step with the member's groups
// location and groups store; subscribers hear of every group added or
// changed. The groups and the subscribers live on the main thread: store
// results come back to it before anyone is told.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_group.h"
#include "chat_engine/chat_groups_db.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/database.h"

namespace chat {

class ChatGroupsSubscriber {
public:
    virtual ~ChatGroupsSubscriber() = default;
    virtual void groupAddedOrChanged(const ChatGroup& group) = 0;
};

class ChatGroupsHandler : public std::enable_shared_from_this<ChatGroupsHandler> {
public:
    ChatGroupsHandler(std::shared_ptr<cloud::Database> database, std::shared_ptr<ChatGroupsDB> store, ChatPaths paths,
                      ChatUser user);
    ~ChatGroupsHandler();

    void restoreGroupsFromDB();
    void connect();
    void dispose();

    void addSubscriber(std::shared_ptr<ChatGroupsSubscriber> subscriber);
    void removeSubscriber(const std::shared_ptr<ChatGroupsSubscriber>& subscriber);

    // In memory at once (groupById finds it on return), then stored; the
    // subscribers and then completion run on the main queue after the store wrote it.
    void insertOrUpdateGroup(ChatGroup group, std::function<void()> completion = {});
    std::optional<ChatGroup> groupById(const std::string& groupId) const;
    const std::map<std::string, ChatGroup>& groups() const { return groups_; }
    // Logs every group in memory with its members.
    void printAllGroupsInMemory() const;

private:
    void snapshotArrived(const cloud::DataSnapshot& s);
    void insertInMemory(const ChatGroup& group);

    std::shared_ptr<cloud::Database> database_;
    std::shared_ptr<ChatGroupsDB> store_;
    ChatPaths paths_;
    ChatUser user_;
    std::string me_;
    std::map<std::string, ChatGroup> groups_;
    std::vector<std::shared_ptr<ChatGroupsSubscriber>> subscribers_;
    cloud::DatabaseHandle addedHandle_ = 0, changedHandle_ = 0;
};

}  // namespace chat
