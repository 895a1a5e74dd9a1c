#pragma once
// The back end's HTTPS calls of the engine: archive a conversation, archive
// and close a support conversation, delete a profile photo. Each carries the
// member's ID token as a bearer credential; the completion runs once, on the
// main queue, with an error also when the server refuses (non-2xx status).
// Given the database whose connection knows the back end's clock, a call
// carries the moment after which the server must not carry it out: one its
// member was told failed (no answer in time) is never carried out later.
// A call is told failed after kCallBound at most, on a new connection or on
// one kept alive from an earlier call alike.
#include <chrono>
#include <functional>
#include <string>

#include "chat_engine/chat_info.h"
#include "chat_engine/chat_records.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"

namespace chat {

class ChatService {
public:
    using Completion = std::function<void(const pf::OptError& error)>;

    // How long a call waits for its answer, reaching the server included; the deadline it names is within.
    static constexpr std::chrono::milliseconds kCallBound{15000};

    // The base address followed by the URI with the tenant and the id in place of its "%@"s.
    static std::string archiveConversationService(const ChatInfo& info, const std::string& conversationId);
    static std::string archiveAndCloseSupportConversationService(const ChatInfo& info, const std::string& conversationId);
    static std::string deleteProfilePhotoService(const ChatInfo& info, const std::string& profileId);

    static void archiveConversation(const ChatInfo& info, cloud::Auth& auth, const ChatConversation& conversation,
                                    Completion completion, const cloud::Database* clock = nullptr);
    static void archiveAndCloseSupportConversation(const ChatInfo& info, cloud::Auth& auth,
                                                   const ChatConversation& conversation, Completion completion,
                                                   const cloud::Database* clock = nullptr);
    // An empty deleteProfilePhotoURI is a configuration error: nothing is sent.
    static void deleteProfilePhoto(const ChatInfo& info, cloud::Auth& auth, const std::string& profileId,
                                   Completion completion, const cloud::Database* clock = nullptr);
};

}  // namespace chat
