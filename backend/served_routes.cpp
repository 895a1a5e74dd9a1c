#include "backend/served_routes.h"

#include "backend/account_service.h"
#include "backend/served_holders.h"
#include "backend/served_limits.h"
#include "backend/served_route_table.h"
#include "backend/served_routes_wire.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "backend/video_hub_rooms.h"

namespace backend {

namespace {

// What a client in network mode reads instead of asking an embedded back end. Every address in it
// is the server's public one (the "http" section's public_base_url).
void attachConfigRoute(HttpServer& server, BackendServices& services) {
    server.addRoute("GET", "/v1/config", [&services](const HttpRequest&) {
        return HttpResponse::json(200, {{"databaseUrl", services.baseUrl()},
                                        {"storageBucket", services.storage().defaultBucket()},
                                        {"chat", services.chatAddresses()}});
    });
}

}  // namespace

std::unique_ptr<ServedRoutes> ServedRoutes::attach(BackendServices& services) {
    std::unique_ptr<ServedRoutes> routes(new ServedRoutes());
    HttpServer& server = services.httpServer();
    ServedRouteLimits limits = ServedRouteLimits::fromSettings(services.settings());
    routes->holders_ = std::make_shared<ServedHolders>();
    attachAccountRoutes(server, services.accounts(), limits, routes->holders_);
    routes->maxUploadBytes_ = limits.maxUploadBytes;
    attachServedStorageRoutes(server, services, routes->maxUploadBytes_);
    routes->streams_ = makeMessagingStreams(services.messaging(), services.accounts());
    attachMessagingRoutes(server, services.messaging(), routes->streams_, limits);
    attachConfigRoute(server, services);
    return routes;
}

ServedRoutes::~ServedRoutes() = default;

EventStreamHandler ServedRoutes::messagingStreamHandler() const { return messagingStreamHandlerOf(streams_); }

std::vector<std::uint64_t> ServedRoutes::attachToServedServer(ServedServer& server, BackendServices& services) const {
    ServedBesideHandlers handlers;
    handlers.videoHub = [&services](const HttpRequest& request) {
        if (!services.hasVideoHub()) return ServedUpgrade{-1, liveVideoOffResponse(services.videoHubProblem())};
        // The hub's bound per address counts an IPv6 peer by its /64, as the served server's do.
        int fd = services.videoHub().relayConnection(SignInClient::peer(request.remoteAddress).key());
        if (fd < 0) return ServedUpgrade{-1, HttpResponse::error(503, "The video hub cannot take a connection now.")};
        return ServedUpgrade{fd, {}};
    };
    handlers.messagingStream = messagingStreamHandler();
    handlers.storageUpload = streamedStorageUpload(services, server.limits(), holders_);
    server.setHolders(holders_);
    handlers.maxUploadBytes = maxUploadBytes_;
    std::vector<std::uint64_t> ids = addServedRoutes(server, handlers);
    services.setVideoHubServed(true);
    return ids;
}

}  // namespace backend
