#pragma once
// Server functions of the chat engine's tree "apps/{tenant}": message fan-out
// (to the recipient, or to every member of a group) with conversation
// summaries; the delivery states 250 (recipient received) and 300 (recipient
// seen) on the sender's copy; group copies for every member (removed ones
// included, so they learn they left) with summaries on creation and joining;
// a rename of the owner's copy carried to the group and every member. Each
// trigger acts only for the member who owns the written path, so nobody can
// send, acknowledge or rename in another member's name.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/database_engine.h"
#include "backend/functions.h"

namespace backend {

class ChatFunctions {
public:
    // With functions, also the HTTPS calls: archive a conversation
    // (DELETE /api/{tenant}/conversations/{cid}) and archive and close a
    // support group (PUT /supportapi/{tenant}/groups/{gid}), for the caller.
    ChatFunctions(DatabaseEngine& database, std::string tenant, Functions* functions = nullptr);
    ~ChatFunctions();
    ChatFunctions(const ChatFunctions&) = delete;
    ChatFunctions& operator=(const ChatFunctions&) = delete;

    const std::string& tenant() const { return tenant_; }

    // Writes a member's record in the tenant's contact directory, stamped
    // with the server's time (never a client's clock).
    void putContact(const std::string& uid, const std::string& firstname, const std::string& lastname,
                    const std::string& email, const std::string& imageurl, DatabaseEngine::WriteDone done = {});

    // Summary status of a conversation that has had a message.
    static constexpr int kConversationStatus = 2;

private:
    void messageWritten(const TriggerChange& change);
    void conversationWritten(const TriggerChange& change);
    void groupMessageWritten(const std::string& uid, const std::string& gid, const std::string& mid,
                             const pf::Json& message);
    void groupWritten(const TriggerChange& change);
    void memberGroupCopyWritten(const TriggerChange& change);
    pf::Json groupSummary(const pf::Json& group, const std::string& gid, const std::string& text, bool isNew) const;
    std::string groupsPath() const { return "apps/" + tenant_ + "/groups/"; }
    // Moves the member's summary to its archived list; false when there is none.
    bool archive(const std::string& uid, const std::string& cid);
    HttpResponse archiveRequest(const FunctionRequest& request);
    HttpResponse closeSupportRequest(const FunctionRequest& request);
    std::string usersPath() const { return "apps/" + tenant_ + "/users/"; }

    DatabaseEngine& database_;
    std::string tenant_;
    std::vector<std::uint64_t> triggers_;
    Functions* functions_ = nullptr;
    std::vector<std::uint64_t> routes_;
};

}  // namespace backend
