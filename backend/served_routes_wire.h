#pragma once
// What the served routes share: reading a JSON body and the caller's ID token.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "backend/account_service.h"
#include "backend/event_stream.h"
#include "backend/http_server.h"
#include "backend/served_server.h"
#include "platform/foundation/json.h"

namespace backend {

// The body as a JSON object; nothing when it is not JSON text or not an object.
std::optional<pf::Json> jsonObjectBody(const HttpRequest& request);

// The text of a field of a body object: nothing when absent or null, and
// *wrongType set when it is present with another type.
std::optional<std::string> textField(const pf::Json& body, const char* key, bool* wrongType);

// Who calls a route that acts for a member.
struct RouteCaller {
    // The verified uid; nothing for a signed-out caller (no token).
    std::optional<std::string> uid;
    // The verified token itself, for services that check it again.
    std::optional<std::string> idToken;
    // Set when a token came and does not verify (bad signature, expired,
    // revoked, malformed, or an Authorization header of another kind): the 401
    // to answer with.
    std::optional<HttpResponse> refusal;
};

// From "Authorization: Bearer <token>" (or "Firebase <token>"), else the auth query parameter.
RouteCaller routeCaller(const AccountService& accounts, const HttpRequest& request);

// The 401 of a token that does not verify, for an error of verifyIdToken.
HttpResponse invalidTokenResponse(const pf::OptError& why);

// Answers that carry tokens are never kept by a cache.
HttpResponse uncached(HttpResponse response);

// ---- the route groups, attached by ServedRoutes::attach --------------------------

class BackendServices;
class MessagingService;
class MessagingStreams;
class ServedHolders;
class ServedServer;
struct ServedLimits;
struct ServedRouteLimits;

// The handler of the message stream.
EventStreamHandler messagingStreamHandlerOf(const std::shared_ptr<MessagingStreams>& streams);

// Each sign-up is noted in holders (whom the new account's streams and uploads count under).
void attachAccountRoutes(HttpServer& server, AccountService& accounts, const ServedRouteLimits& limits,
                         std::shared_ptr<ServedHolders> holders);
// Uploads up to maxUploadBytes in one body.
void attachServedStorageRoutes(HttpServer& server, BackendServices& services, std::size_t maxUploadBytes);
// The upload on the served server (backend/served_route_table.h): its body goes to the upload's file as it arrives.
// Uploads in progress are capped per holder (holders: a member's account, the new accounts of one address;
// a signed-out uploader's address) and in all (limits.maxUploadsPerMember, maxUploads), a quarter of all
// kept for holders holding few.
ServedBodyOpener streamedStorageUpload(BackendServices& services, const ServedLimits& limits,
                                       std::shared_ptr<ServedHolders> holders);
std::shared_ptr<MessagingStreams> makeMessagingStreams(MessagingService& messaging, const AccountService& accounts);
void attachMessagingRoutes(HttpServer& server, MessagingService& messaging,
                           const std::shared_ptr<MessagingStreams>& streams, const ServedRouteLimits& limits);

}  // namespace backend
