#pragma once
// The member's groups store: one SQLite file "<member id>_groups.db" with one
// table of groups. One connection, used only on the store's own serial queue;
// writes are queued, reads wait for their result.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_group.h"
#include "platform/foundation/dispatch.h"

namespace chat {

class ChatGroupsDB {
public:
    ChatGroupsDB();
    ~ChatGroupsDB();
    ChatGroupsDB(const ChatGroupsDB&) = delete;
    ChatGroupsDB& operator=(const ChatGroupsDB&) = delete;

    // Opens (creating when needed) the member's file in folder; the table is
    // made when missing. A member id that cannot be a file name is refused.
    bool createDBWithName(const std::string& userId, const std::string& folder);
    std::string databasePath() const;

    // Inserts, or updates name, owner and members of a stored group (its user
    // and creation date stay); done runs on the store's queue.
    void insertOrUpdateGroup(const ChatGroup& group, std::function<void()> done = {});
    void removeGroup(const std::string& groupId, std::function<void(bool failed)> done = {});

    std::vector<ChatGroup> getAllGroupsForUser(const std::string& userId);
    // Every row, whoever it belongs to, newest first.
    std::vector<ChatGroup> getAllGroups();
    // Closes and deletes the member's file.
    void dropDatabase();
    std::optional<ChatGroup> getGroupById(const std::string& groupId);
    void waitForWrites();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<pf::DispatchQueue> queue_;
};

}  // namespace chat
