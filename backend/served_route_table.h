#pragma once
// The routes the served server answers itself, in one table
// (backend/served_route_table.cpp), each with who answers it. The server tries
// upgrades and streams before the other routes of a path, and gives every other
// request to the loopback server's routes (HttpServer::dispatch): accounts,
// storage, push and config (backend/served_routes.h), functions, the live
// stream and video room tokens.
//
//   GET  /video/hub           upgrade      the video hub, relayed (ServedRoutes)
//   GET  /.session            event stream a database session (ServedDatabase)
//   GET  /<path>.json         event stream a database listen, when it accepts text/event-stream
//   GET  /v1/messaging/stream event stream push messages (ServedRoutes)
//   GET PUT PATCH POST DELETE /<path>.json  the database's REST protocol, errors as {"error":"..."}
//   POST /v0/b/<bucket>/o     body taken as it arrives: a storage upload (ServedRoutes)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/served_server.h"

namespace backend {

struct ServedDatabaseHandlers {
    EventStreamHandler session;
    EventStreamHandler listen;
    HttpHandler rest;
    std::size_t maxWriteBytes = 0;
};

// What the routes beside the database answer with.
struct ServedBesideHandlers {
    ServedUpgradeHandler videoHub;
    EventStreamHandler messagingStream;
    ServedBodyOpener storageUpload;
    std::size_t maxUploadBytes = 0;
};

// Add the table's rows answered by these handlers; the ids, for ServedServer::removeRoute.
std::vector<std::uint64_t> addServedRoutes(ServedServer& server, const ServedDatabaseHandlers& database);
std::vector<std::uint64_t> addServedRoutes(ServedServer& server, const ServedBesideHandlers& beside);

}  // namespace backend
