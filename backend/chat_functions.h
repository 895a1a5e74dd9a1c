#pragma once
// Server functions of the chat engine's tree "apps/{tenant}": one-to-one
// message fan-out with conversation summaries, and the delivery states 250
// (recipient received) and 300 (recipient seen) on the sender's copy. Each
// trigger acts only for the member who owns the written path, so nobody can
// send or acknowledge in another member's name.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/database_engine.h"

namespace backend {

class ChatFunctions {
public:
    ChatFunctions(DatabaseEngine& database, std::string tenant);
    ~ChatFunctions();
    ChatFunctions(const ChatFunctions&) = delete;
    ChatFunctions& operator=(const ChatFunctions&) = delete;

    const std::string& tenant() const { return tenant_; }

    // Summary status of a conversation that has had a message.
    static constexpr int kConversationStatus = 2;

private:
    void messageWritten(const TriggerChange& change);
    void conversationWritten(const TriggerChange& change);
    std::string usersPath() const { return "apps/" + tenant_ + "/users/"; }

    DatabaseEngine& database_;
    std::string tenant_;
    std::vector<std::uint64_t> triggers_;
};

}  // namespace backend
