#pragma once
// The routes a served back end adds beside the database for clients on other
// devices, in the public REST shapes of the hosted services (docs/served_routes.md):
//   accounts   POST /v1/accounts:signInWithPassword | :signUp | :signInWithCustomToken | :sendOobCode,
//              POST /v1/token (refresh)
//   storage    POST /v0/b/<bucket>/o?name=<path> (upload), DELETE /v0/b/<bucket>/o/<path>
//              (GET, the metadata and the bytes, is backend/storage_routes.h)
//   push       POST /v1/messaging/register | refresh | subscribe | unsubscribe,
//              GET /v1/messaging/stream?token=<t> (an event stream, on the served server only)
//   config     GET /v1/config
// They are ordinary routes of the back end's HttpServer, so the loopback server
// serves them too; attachToServedServer adds what only the served server carries. A route that acts for a member takes its ID token from
// "Authorization: Bearer <token>" (or the auth query parameter): none means a
// signed-out caller, one that does not verify is refused with 401, never taken
// for a signed-out caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/event_stream.h"
#include "backend/http_server.h"

namespace backend {

class BackendServices;
class MessagingStreams;
class ServedHolders;
class ServedServer;

class ServedRoutes {
public:
    // The message stream's path, for the served server's stream routes.
    static constexpr const char* kMessagingStreamPath = "/v1/messaging/stream";
    // The storage upload's path (a pattern: its group is the bucket).
    static constexpr const char* kStorageUploadPath = "/v0/b/([^/]+)/o";

    // Adds the routes to services.httpServer(), with ServedRouteLimits (backend/served_limits.h).
    // The routes use services until the server stops.
    static std::unique_ptr<ServedRoutes> attach(BackendServices& services);
    ~ServedRoutes();
    ServedRoutes(const ServedRoutes&) = delete;
    ServedRoutes& operator=(const ServedRoutes&) = delete;

    // GET kMessagingStreamPath?token=<registration token>: "message" events whose data is a topic
    // message's payload. The served server registers it with its stream routes. One stream per token:
    // a new one ends the one before.
    EventStreamHandler messagingStreamHandler() const;

    // What only the served server carries, added to server before it starts: the storage upload
    // taken as it arrives (into a file of the data folder, never whole in memory; the loopback
    // server's upload route holds its body), the push message stream, and the video hub on
    // kVideoHubServedPath (a WebSocket upgrade relayed to the hub, with the served TLS; 503 with
    // the reason while live video is off). From then on the hub's address handed out
    // (BackendServices::videoHubAddress) names the served base URL. Returns the route ids.
    std::vector<std::uint64_t> attachToServedServer(ServedServer& server, BackendServices& services) const;

private:
    ServedRoutes() = default;
    std::shared_ptr<MessagingStreams> streams_;
    std::shared_ptr<ServedHolders> holders_;  // sign-ups noted for the served server's bounds
    std::size_t maxUploadBytes_ = 0;
};

}  // namespace backend
