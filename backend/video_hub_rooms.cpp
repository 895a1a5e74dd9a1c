/*
 * Decides which session ids the video hub accepts and which member a token stands for. A room id
 * passes on its form alone, and its token is looked up under one shared token session; any other
 * id goes to the live-stream service unchanged. The HTTP route issues its tokens for that same
 * shared session, so the hub's check and the route must keep using the same constant.
 */
#include "backend/video_hub_rooms.h"

#include <cctype>

namespace backend {

namespace {

// The session id room tokens are issued for: no conversation session has it
// (theirs never hold a ':'), and no test room is named so.
constexpr char kRoomsTokenSession[] = "room:*";

}  // namespace

// "room:a-1" leaves "a-1" and passes; "room:" and "room:a b" fail. "room:*" fails too, as '*' is
// not an allowed character, so the shared token session can never be joined as a room.
bool isVideoRoomSession(const std::string& sessionId) {
    const std::string prefix = kVideoRoomPrefix;
    if (sessionId.rfind(prefix, 0) != 0) return false;
    std::string name = sessionId.substr(prefix.size());
    if (name.empty() || name.size() > 64) return false;
    // unsigned char matters: std::isalnum is undefined for negative values, which bytes above 127
    // could give as plain char.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

VideoHub::Checks videoHubChecks(const LiveStreamService& liveStream) {
    VideoHub::Checks checks;
    // Both checks hold the service by reference, so it must outlive them.
    checks.sessionExists = [&liveStream](const std::string& sessionId) {
        return isVideoRoomSession(sessionId) || liveStream.hasSession(sessionId);
    };
    checks.tokenMember = [&liveStream](const std::string& token, const std::string& sessionId) {
        return liveStream.tokenMember(token, isVideoRoomSession(sessionId) ? kRoomsTokenSession : sessionId);
    };
    return checks;
}

std::string videoRoomToken(const LiveStreamService& liveStream, const std::string& uid) {
    return liveStream.issueToken(kRoomsTokenSession, uid);
}

HttpResponse liveVideoOffResponse(const std::string& why) {
    return HttpResponse::error(503, "Live video is off: " + why);
}

void attachVideoRoomTokenRoute(HttpServer& server, const LiveStreamService& liveStream,
                               std::function<std::optional<std::string>(const HttpRequest&)> caller,
                               std::function<std::string()> liveVideoOff) {
    server.addRoute("GET", kVideoRoomTokenPath, [&liveStream, caller, liveVideoOff](const HttpRequest& request) {
        // Asked before the caller is identified, so a client without an ID token also gets the
        // 503. An empty liveVideoOff counts as video being on.
        if (std::string why = liveVideoOff ? liveVideoOff() : std::string(); !why.empty())
            return liveVideoOffResponse(why);
        auto uid = caller ? caller(request) : std::nullopt;
        if (!uid) {
            HttpResponse denied = HttpResponse::error(401, "A valid ID token is required.");
            denied.headers["WWW-Authenticate"] = "Bearer";
            return denied;
        }
        HttpResponse response;
        response.contentType = "text/plain; charset=utf-8";
        response.body = videoRoomToken(liveStream, *uid);
        return response;
    });
}

}  // namespace backend
