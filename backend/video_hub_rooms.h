#pragma once
// The video hub's checks and its test rooms.
//
// Conversation sessions come from the live-stream service. Test rooms are
// sessions named "room:<name>" (name: 1 to 64 letters, digits, '-' or '_')
// that exist once named; their tokens come from the loopback route
//   GET /video/room-token   Authorization: Bearer <ID token>
// which answers the token as plain text (401 without a valid ID token; 503 with
// the reason while live video is off). One
// such token admits its member, under the member's uid, to any test room, and
// to no conversation's session.
#include <functional>
#include <optional>
#include <string>

#include "backend/http_server.h"
#include "backend/livestream_service.h"
#include "backend/video_hub.h"

namespace backend {

inline constexpr char kVideoRoomTokenPath[] = "/video/room-token";
inline constexpr char kVideoRoomPrefix[] = "room:";

bool isVideoRoomSession(const std::string& sessionId);

VideoHub::Checks videoHubChecks(const LiveStreamService& liveStream);

// The token the route answers: admits uid to every test room.
std::string videoRoomToken(const LiveStreamService& liveStream, const std::string& uid);

// caller: the uid of the request's verified ID token, nothing without one.
// liveVideoOff: why live video is off, "" while the hub runs.
void attachVideoRoomTokenRoute(HttpServer& server, const LiveStreamService& liveStream,
                               std::function<std::optional<std::string>(const HttpRequest&)> caller,
                               std::function<std::string()> liveVideoOff = {});

// The answer to a client that asks for the hub while live video is off.
HttpResponse liveVideoOffResponse(const std::string& why);

}  // namespace backend
