#pragma once
// Server functions of the chat engine's tree "apps/{tenant}": message fan-out
// (to the recipient, or to every member of a group) with conversation
// summaries; the delivery states 250 (recipient received) and 300 (recipient
// seen) on the sender's copy; group copies for every member (removed ones
// included, so they learn they left) with summaries on creation and joining;
// a rename of the owner's copy carried to the group and every member. A
// message's time is the server's (the rules accept no other from a member);
// one ahead of the server's clock is replaced by the server's in every copy
// and summary. Each trigger acts only for the member who owns the written
// path, so nobody can send, acknowledge or rename in another member's name.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/database_engine.h"
#include "backend/functions.h"
#include "backend/storage_service.h"

namespace backend {

class ChatFunctions {
public:
    // With functions, also the HTTPS calls: archive a conversation
    // (DELETE /api/{tenant}/conversations/{cid}) and archive and close a
    // support group (PUT /supportapi/{tenant}/groups/{gid}: by its owner for
    // every member, by another member in its own list), for the caller;
    // with storage too, delete a profile photo (DELETE
    // /api/{tenant}/profiles/{id}/photo: the member's own, or a group's by its
    // owner; 403 for anyone else).
    ChatFunctions(DatabaseEngine& database, std::string tenant, Functions* functions = nullptr,
                  StorageService* storage = nullptr);
    ~ChatFunctions();
    ChatFunctions(const ChatFunctions&) = delete;
    ChatFunctions& operator=(const ChatFunctions&) = delete;

    const std::string& tenant() const { return tenant_; }

    // Writes a member's record in the tenant's contact directory, stamped
    // with the server's time (never a client's clock).
    void putContact(const std::string& uid, const std::string& firstname, const std::string& lastname,
                    const std::string& email, const std::string& imageurl, DatabaseEngine::WriteDone done = {});

    // The settings value of "delete-profile-photo-uri" for this route.
    static constexpr const char* kDeleteProfilePhotoURI = "/api/%@/profiles/%@/photo";

    // Summary status of a conversation that has had a message.
    static constexpr int kConversationStatus = 2;

private:
    void messageWritten(const TriggerChange& change);
    // Adds the server's time to a new message's stamp when its own is not the server's.
    void stampServerTime(const pf::Json& message, pf::Json& stamp) const;
    // The name a member's contact record gives ("firstname lastname"), nothing without one.
    std::optional<std::string> publishedName(const std::string& uid) const;
    // The name the others see a message's sender by: its contact record's, the message's own without one.
    std::optional<std::string> senderName(const std::string& uid, const pf::Json& message) const;
    void conversationWritten(const TriggerChange& change);
    void groupMessageWritten(const std::string& uid, const std::string& gid, const std::string& mid,
                             const pf::Json& message);
    void groupWritten(const TriggerChange& change);
    void memberGroupCopyWritten(const TriggerChange& change);
    pf::Json groupSummary(const pf::Json& group, const std::string& gid, const std::string& text, bool isNew) const;
    std::string groupsPath() const { return "apps/" + tenant_ + "/groups/"; }
    // Moves each member's summary of cid to its archived list, in one write, and
    // waits until it is stored: how many members had one, or why it was refused
    // (late: nothing written, applyBy had passed when it was to be written). groupOnly: a one-to-one
    // thread's summary stays.
    struct Archived {
        std::size_t moved = 0;
        pf::OptError error;
        bool late = false;
    };
    Archived archive(const std::vector<std::string>& uids, const std::string& cid,
                     std::optional<std::int64_t> applyBy = std::nullopt, bool groupOnly = false);
    HttpResponse archiveRequest(const FunctionRequest& request);
    HttpResponse closeSupportRequest(const FunctionRequest& request);
    HttpResponse deleteProfilePhotoRequest(const FunctionRequest& request);
    std::string usersPath() const { return "apps/" + tenant_ + "/users/"; }
    // The tenant's users, where one multi-path update writes every copy and summary.
    db::Path usersRoot() const;

    DatabaseEngine& database_;
    std::string tenant_;
    std::vector<std::uint64_t> triggers_;
    Functions* functions_ = nullptr;
    StorageService* storage_ = nullptr;
    std::vector<std::uint64_t> routes_;
};

// Whether id is a chat group's: the engine makes each group's id as a database push key, which begins with
// "-"; a member's uid never does (isAccountUid), so the two never name the same thread or photo.
inline bool isChatGroupId(const std::string& id) { return !id.empty() && id.front() == '-'; }

// Whether member uid owns the chat profile id: its own (id == uid), or a group (isChatGroupId) of one of
// tenants whose owner it is, as committed. Profile photos are written and deleted only by their owner.
bool isChatProfileOwner(const DatabaseEngine& database, const std::string& uid, const std::string& id,
                        const std::vector<std::string>& tenants);

// Makes "thumb_photo.jpg" beside every "photo.jpg" uploaded under
// "profiles/{id}/" (a JPEG fitted into 256 x 256), before the upload is
// reported finished. Install once per storage service.
void installProfileThumbnails(StorageService& storage);
inline constexpr int kProfileThumbnailSide = 256;

}  // namespace backend
