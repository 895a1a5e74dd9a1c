#pragma once
// The back end's HTTPS calls of the engine: archive a conversation, archive
// and close a support conversation, delete a profile photo. Each carries the
// member's ID token as a bearer credential; the completion runs once, on the
// main queue, with an error also when the server refuses (non-2xx status).
#include <functional>
#include <string>

#include "chat_engine/chat_info.h"
#include "chat_engine/chat_records.h"
#include "platform/cloud/auth.h"

namespace chat {

class ChatService {
public:
    using Completion = std::function<void(const pf::OptError& error)>;

    // The base address followed by the URI with the tenant and the id in place of its "%@"s.
    static std::string archiveConversationService(const ChatInfo& info, const std::string& conversationId);
    static std::string archiveAndCloseSupportConversationService(const ChatInfo& info, const std::string& conversationId);
    static std::string deleteProfilePhotoService(const ChatInfo& info, const std::string& profileId);

    static void archiveConversation(const ChatInfo& info, cloud::Auth& auth, const ChatConversation& conversation,
                                    Completion completion);
    static void archiveAndCloseSupportConversation(const ChatInfo& info, cloud::Auth& auth,
                                                   const ChatConversation& conversation, Completion completion);
    // An empty deleteProfilePhotoURI is a configuration error: nothing is sent.
    static void deleteProfilePhoto(const ChatInfo& info, cloud::Auth& auth, const std::string& profileId,
                                   Completion completion);
};

}  // namespace chat
