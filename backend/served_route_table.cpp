#include "backend/served_route_table.h"

#include <optional>
#include <string_view>

#include "backend/served_routes.h"
#include "backend/video_hub.h"

namespace backend {

namespace {

enum class Answer { VideoHub, Session, Listen, MessagingStream, Rest, StorageUpload };

struct Row {
    Answer answer;
    const char* method;
    const char* pattern;
};

// No two rows of one kind take the same request, so the order they are added in does not matter.
constexpr Row kRoutes[] = {
    {Answer::VideoHub, "GET", kVideoHubServedPath},
    {Answer::Session, "GET", R"(/\.session)"},
    {Answer::Listen, "GET", R"(/.*\.json)"},
    {Answer::MessagingStream, "GET", ServedRoutes::kMessagingStreamPath},
    {Answer::Rest, "GET", R"(/.*\.json)"},
    {Answer::Rest, "PUT", R"(/.*\.json)"},
    {Answer::Rest, "PATCH", R"(/.*\.json)"},
    {Answer::Rest, "POST", R"(/.*\.json)"},
    {Answer::Rest, "DELETE", R"(/.*\.json)"},
    {Answer::StorageUpload, "POST", ServedRoutes::kStorageUploadPath},
};

// The id of the route added for row, or nothing when these handlers do not answer it.
std::optional<std::uint64_t> addRow(ServedServer& server, const Row& row, const ServedDatabaseHandlers& h) {
    switch (row.answer) {
        case Answer::Session: return server.addStreamRoute(row.pattern, h.session);
        case Answer::Listen: return server.addStreamRoute(row.pattern, h.listen, true);
        case Answer::Rest:
            // Writes are quick: a small one is handed to the engine without waiting.
            return server.addRoute(row.method, row.pattern, h.rest, h.maxWriteBytes, std::string_view(row.method) != "GET");
        default: return std::nullopt;
    }
}

std::optional<std::uint64_t> addRow(ServedServer& server, const Row& row, const ServedBesideHandlers& h) {
    switch (row.answer) {
        case Answer::VideoHub: return server.addUpgradeRoute(row.pattern, h.videoHub);
        case Answer::MessagingStream: return server.addStreamRoute(row.pattern, h.messagingStream);
        case Answer::StorageUpload:
            return server.addBodySinkRoute(row.method, row.pattern, h.storageUpload, h.maxUploadBytes);
        default: return std::nullopt;
    }
}

template <class Handlers>
std::vector<std::uint64_t> addRows(ServedServer& server, const Handlers& handlers) {
    std::vector<std::uint64_t> ids;
    for (const Row& row : kRoutes)
        if (auto id = addRow(server, row, handlers)) ids.push_back(*id);
    return ids;
}

}  // namespace

std::vector<std::uint64_t> addServedRoutes(ServedServer& server, const ServedDatabaseHandlers& database) {
    // The database protocol's refusals are {"error":"..."}.
    server.addFlatErrorPaths(R"(/.*\.json)");
    return addRows(server, database);
}

std::vector<std::uint64_t> addServedRoutes(ServedServer& server, const ServedBesideHandlers& beside) {
    return addRows(server, beside);
}

}  // namespace backend
