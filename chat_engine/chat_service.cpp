#include "chat_engine/chat_service.h"

#include <chrono>

#include "platform/cloud/database_wire.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace chat {

namespace {

// Fills the "%@"s of format in order; the ids are percent-encoded as path segments.
std::string address(const ChatInfo& info, const std::string& format, const std::string& id) {
    std::string uri = format;
    std::string values[] = {pf::http::percentEncode(info.tenant), pf::http::percentEncode(id)};
    std::size_t next = 0, at = 0;
    while (next < 2 && (at = uri.find("%@", at)) != std::string::npos) {
        uri.replace(at, 2, values[next]);
        at += values[next].size();
        ++next;
    }
    return info.baseURL + uri;
}

void send(cloud::Auth& auth, pf::http::Method method, const std::string& url, ChatService::Completion completion,
          const cloud::Database* clock) {
    auto done = [completion](pf::OptError error) {
        if (completion) completion(error);
    };
    if (!auth.currentUser()) return done(pf::Error{"chat", 6, "no signed-in member"});
    // Read now, on the caller's thread: the database may be gone by the time the token comes.
    std::optional<std::int64_t> serverNow;
    if (clock) serverNow = clock->serverTimeMillis();
    const auto asked = std::chrono::steady_clock::now();
    auth.getIDTokenForcingRefresh(false, [method, url, done, serverNow, asked](std::optional<std::string> token,
                                                                               pf::OptError error) {
        if (error || !token) {
            pf::logLine("Error while getting current Firebase token: " + (error ? error->description : std::string()));
            return done(error ? error : pf::OptError(pf::Error{"chat", 7, "no ID token"}));
        }
        pf::http::Request request(url, method);
        // One bound, connecting included, whether a kept-alive connection carries the call or a new one is
        // made: told failed at it, and the deadline the server gets is within it.
        request.timeout = ChatService::kCallBound;
        request.connectTimeout = ChatService::kCallBound;
        request.headers.set("Authorization", "Bearer " + *token);
        request.headers.set("Content-Type", "application/json");
        if (serverNow) {
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            request.headers.set(cloud::kDatabaseWriteDeadlineHeader,
                                std::to_string(cloud::writeDeadlineMillis(*serverNow + waited.count(), request.timeout)));
        }
        pf::http::Client::shared().send(std::move(request), [done](pf::http::Response response) {
            if (response.error) {
                pf::logLine("firebase auth ERROR: " + response.error->description);
                return done(response.error);
            }
            if (!response.ok()) {
                return done(pf::Error{"chat", response.statusCode, "the server refused: " + response.text()});
            }
            pf::logLine("token response: " + response.text());
            done(std::nullopt);
        });
    });
}

}  // namespace

std::string ChatService::archiveConversationService(const ChatInfo& info, const std::string& conversationId) {
    auto url = address(info, info.archiveConversationURI, conversationId);
    pf::logLine("archiveConversationService URL: " + url);
    return url;
}

std::string ChatService::archiveAndCloseSupportConversationService(const ChatInfo& info,
                                                                   const std::string& conversationId) {
    auto url = address(info, info.archiveAndCloseSupportConversationURI, conversationId);
    pf::logLine("archiveAndCloseSupportConversationService URL: " + url);
    return url;
}

std::string ChatService::deleteProfilePhotoService(const ChatInfo& info, const std::string& profileId) {
    auto url = address(info, info.deleteProfilePhotoURI, profileId);
    pf::logLine("deleteProfilePhotoService URL: " + url);
    return url;
}

void ChatService::archiveConversation(const ChatInfo& info, cloud::Auth& auth, const ChatConversation& conversation,
                                      Completion completion, const cloud::Database* clock) {
    send(auth, pf::http::Method::Delete, archiveConversationService(info, conversation.conversationId.value_or("")),
         std::move(completion), clock);
}

void ChatService::archiveAndCloseSupportConversation(const ChatInfo& info, cloud::Auth& auth,
                                                     const ChatConversation& conversation, Completion completion,
                                                     const cloud::Database* clock) {
    send(auth, pf::http::Method::Put,
         archiveAndCloseSupportConversationService(info, conversation.conversationId.value_or("")),
         std::move(completion), clock);
}

void ChatService::deleteProfilePhoto(const ChatInfo& info, cloud::Auth& auth, const std::string& profileId,
                                     Completion completion, const cloud::Database* clock) {
    if (info.deleteProfilePhotoURI.empty()) {
        // Without its own path the call would go to the bare base address.
        pf::logLine("deleteProfilePhotoURI is not configured.");
        if (completion) completion(pf::Error{"chat", 8, "the profile photo deletion address is not configured"});
        return;
    }
    send(auth, pf::http::Method::Delete, deleteProfilePhotoService(info, profileId), std::move(completion), clock);
}

}  // namespace chat
