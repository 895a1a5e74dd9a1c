/*
 * Routes text requests and media frames between the peers of a session. onText parses a request
 * and hands it to a handler; onMedia forwards a publisher's frame to the subscribers of its
 * stream. The state is a web of cross references: streams_ by id, bySession_ by session, and in
 * each peer its own stream id and its subscriptions. Both the session sets and the subscriber sets
 * hold raw peer pointers, so leave must run before a peer is freed. No lock is taken, so calls
 * must not overlap.
 */
#include "backend/video_hub_relay.h"

#include "platform/crypto/crypto.h"

namespace backend {

namespace {

// The relay only checks that the capture time is present; it travels on unread with the payload.
constexpr std::size_t kFrameTimeBytes = 8;
// An unknown type is named back in its error only when it is this short.
constexpr std::size_t kMaxEchoedTypeBytes = 32;

// Differences are ORed together over the whole length, so the time taken does not tell where the
// first wrong byte is. Keys of different length are refused at once.
bool equalKeys(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Kept apart from errorText so that a caller can add fields before the message is serialized, as
// subscription does with streamId.
pf::Json hubErrorJson(int code, const std::string& message, const std::string& request) {
    return {{"type", "error"}, {"code", code}, {"message", message}, {"request", request}};
}

// Replies carry only texts that parsed as JSON or that the hub made, but a
// reply must never throw on its way out.
std::string replyText(const pf::Json& message) {
    // Invalid UTF-8 is written as the replacement character; the library's default handler would
    // throw on it.
    return message.dump(-1, ' ', false, pf::Json::error_handler_t::replace);
}

void reply(VideoHubPeer& peer, const pf::Json& message) { peer.sendText(replyText(message)); }

// Takes text that is already serialized, such as errorText's result. Passing that through the JSON
// overload would wrap it in quotes as a JSON string.
void reply(VideoHubPeer& peer, std::string text) { peer.sendText(std::move(text)); }

// A required text field of at most maxBytes bytes; nothing (and *problem)
// when it is missing or of another type.
const std::string* requiredText(const pf::Json& message, const char* name, std::size_t maxBytes,
                                std::string* problem) {
    // The returned pointer refers into message, so it is valid only while message lives and is
    // unchanged. An empty text is accepted here; callers that need more must check for it.
    auto it = message.find(name);
    if (it == message.end()) {
        *problem = std::string(name) + " is missing.";
        return nullptr;
    }
    if (!it->is_string()) {
        *problem = std::string(name) + " must be a text.";
        return nullptr;
    }
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > maxBytes) {
        *problem = std::string(name) + " is too long.";
        return nullptr;
    }
    return &text;
}

// An optional true-or-false field: *value is left as it is when the field is
// missing; false (and *problem) when it has another type.
bool optionalFlag(const pf::Json& message, const char* name, bool* value, std::string* problem) {
    auto it = message.find(name);
    if (it == message.end()) return true;
    // A JSON null counts as another type, not as a missing field.
    if (!it->is_boolean()) {
        *problem = std::string(name) + " must be true or false.";
        return false;
    }
    *value = it->get<bool>();
    return true;
}

}  // namespace

VideoHubRelay::VideoHubRelay(std::string key, VideoHub::Checks checks)
    : key_(std::move(key)), checks_(std::move(checks)) {}

std::string VideoHubRelay::errorText(int code, const std::string& message, const std::string& request) {
    return replyText(hubErrorJson(code, message, request));
}

void VideoHubRelay::onText(VideoHubPeer& peer, std::string_view text) {
    // The last argument turns exceptions off: bad input gives a discarded value, which the next
    // line tests.
    pf::Json message = pf::Json::parse(text.data(), text.data() + text.size(), nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return reply(peer, errorText(VideoHub::kBadMessage, "Malformed message.", ""));
    auto typeField = message.find("type");
    if (typeField == message.end() || !typeField->is_string())
        return reply(peer, errorText(VideoHub::kBadMessage, "Malformed message: type must be a text.", ""));
    const std::string type = typeField->get<std::string>();
    // Handled ahead of the connected_ check, since it is the one request an unconnected peer may
    // make.
    if (type == "connect") return onConnect(peer, message);
    const std::string request = type.size() <= kMaxEchoedTypeBytes ? type : std::string();
    if (!peer.connected_) return reply(peer, errorText(VideoHub::kNotConnected, "Not connected.", request));
    if (type == "publish") return publish(peer, message);
    if (type == "unpublish") return destroyStream(peer);
    if (type == "subscribe" || type == "unsubscribe") return subscription(peer, message, type == "subscribe");
    if (type == "flags") return flags(peer, message);
    reply(peer, errorText(VideoHub::kBadMessage, "Unknown message type.", request));
}

void VideoHubRelay::onConnect(VideoHubPeer& peer, const pf::Json& message) {
    // For well-formed but rejected credentials: the error is queued first, then the peer closes
    // once it has been flushed.
    auto refuse = [&](int code, const std::string& why) {
        reply(peer, errorText(code, why, "connect"));
        peer.closeAfterFlush();
    };
    if (peer.connected_) return reply(peer, errorText(VideoHub::kBadMessage, "Already connected.", "connect"));
    std::string problem;
    // Each lookup runs only if the one before succeeded, so problem names the first bad field and
    // a non-null token means all three are present.
    const std::string* sentKey = requiredText(message, "key", kMaxConnectFieldBytes, &problem);
    const std::string* sessionId = sentKey ? requiredText(message, "sessionId", kMaxConnectFieldBytes, &problem) : nullptr;
    const std::string* token = sessionId ? requiredText(message, "token", kMaxConnectFieldBytes, &problem) : nullptr;
    // A malformed connect tests nothing, so the connection may try again
    // (within the hub's connect deadline).
    if (!token) return reply(peer, errorText(VideoHub::kBadMessage, "Malformed connect: " + problem, "connect"));
    // The key is tested before the session and the token, so a sender without it learns nothing
    // about which sessions exist.
    if (!equalKeys(*sentKey, key_)) return refuse(VideoHub::kWrongKey, "Wrong service key.");
    if (sessionId->empty() || !checks_.sessionExists(*sessionId))
        return refuse(VideoHub::kUnknownSession, "Unknown session.");
    auto member = token->empty() ? std::nullopt : checks_.tokenMember(*token, *sessionId);
    if (!member || member->empty()) return refuse(VideoHub::kBadToken, "Invalid or expired token.");
    peer.connected_ = true;
    peer.sessionId_ = *sessionId;
    peer.memberId_ = *member;
    bySession_[peer.sessionId_].insert(&peer);
    reply(peer, {{"type", "connected"}, {"connectionId", pf::crypto::randomAlphanumeric(16)}, {"memberId", *member}});
    // Brings the newcomer up to date with streams published before it joined; later ones reach it
    // through broadcast. The connected reply goes out first.
    for (const auto& [id, stream] : streams_)
        if (stream.sessionId == peer.sessionId_) reply(peer, {{"type", "streamCreated"}, {"stream", toJson(stream)}});
}

void VideoHubRelay::publish(VideoHubPeer& peer, const pf::Json& message) {
    Stream stream;
    std::string problem;
    if (!optionalFlag(message, "hasAudio", &stream.hasAudio, &problem) ||
        !optionalFlag(message, "hasVideo", &stream.hasVideo, &problem))
        return reply(peer, errorText(VideoHub::kBadMessage, "Malformed publish: " + problem, "publish"));
    if (!peer.streamId_.empty())
        return reply(peer, errorText(VideoHub::kAlreadyPublishing, "Already publishing.", "publish"));
    stream.id = pf::crypto::randomAlphanumeric(20);
    stream.sessionId = peer.sessionId_;
    stream.name = peer.memberId_;  // never what the client says
    peer.streamId_ = stream.id;
    // Must be built before stream is moved into the map, because both messages below still need
    // its contents.
    pf::Json announced = toJson(stream);
    streams_.emplace(stream.id, std::move(stream));
    reply(peer, {{"type", "published"}, {"stream", announced}});
    broadcast(peer.sessionId_, replyText({{"type", "streamCreated"}, {"stream", announced}}), &peer);
}

void VideoHubRelay::subscription(VideoHubPeer& peer, const pf::Json& message, bool subscribe) {
    const char* request = subscribe ? "subscribe" : "unsubscribe";
    std::string problem;
    const std::string* id = requiredText(message, "streamId", kMaxStreamIdBytes, &problem);
    if (!id) return reply(peer, errorText(VideoHub::kBadMessage, std::string("Malformed ") + request + ": " + problem, request));
    auto it = streams_.find(*id);
    // A stream of another session gets the same answer as one that does not exist, so ids cannot
    // be probed across sessions.
    if (it == streams_.end() || it->second.sessionId != peer.sessionId_) {
        pf::Json refused = hubErrorJson(VideoHub::kUnknownStream, "No such stream.", request);
        refused["streamId"] = *id;
        return reply(peer, refused);
    }
    if (subscribe) {
        // The link is recorded on both sides and both must change together: destroyStream walks
        // the stream's side, leave walks the peer's.
        it->second.subscribers.insert(&peer);
        peer.subscriptions_.insert(*id);
        return reply(peer, {{"type", "subscribed"}, {"streamId", *id}});
    }
    it->second.subscribers.erase(&peer);
    peer.subscriptions_.erase(*id);
    reply(peer, {{"type", "unsubscribed"}, {"streamId", *id}});
}

void VideoHubRelay::flags(VideoHubPeer& peer, const pf::Json& message) {
    auto it = streams_.find(peer.streamId_);
    // Without a stream these values are mere placeholders; the request is still checked for form
    // before it is answered with kUnknownStream.
    bool hasAudio = it != streams_.end() ? it->second.hasAudio : true;
    bool hasVideo = it != streams_.end() ? it->second.hasVideo : true;
    std::string problem;
    // Both are checked before either changes.
    if (!optionalFlag(message, "hasAudio", &hasAudio, &problem) ||
        !optionalFlag(message, "hasVideo", &hasVideo, &problem))
        return reply(peer, errorText(VideoHub::kBadMessage, "Malformed flags: " + problem, "flags"));
    if (it == streams_.end()) return reply(peer, errorText(VideoHub::kUnknownStream, "Nothing is published.", "flags"));
    it->second.hasAudio = hasAudio;
    it->second.hasVideo = hasVideo;
    // The sender gets no reply to a successful change; only the other members hear of it.
    broadcast(peer.sessionId_, replyText({{"type", "streamChanged"}, {"stream", toJson(it->second)}}), &peer);
}

// Serves both unpublish and leave. With nothing published the id is empty, no stream matches and
// nothing is sent.
void VideoHubRelay::destroyStream(VideoHubPeer& peer) {
    auto it = streams_.find(peer.streamId_);
    peer.streamId_.clear();
    if (it == streams_.end()) return;
    for (VideoHubPeer* s : it->second.subscribers) s->subscriptions_.erase(it->first);
    // The text and the session id are copied out before the erase, which invalidates it and
    // everything it refers to.
    std::string text = replyText({{"type", "streamDestroyed"}, {"stream", toJson(it->second)}});
    std::string sessionId = it->second.sessionId;
    streams_.erase(it);
    broadcast(sessionId, text, &peer);
}

// The text is serialized once by the caller and sent to each member of the session but except.
void VideoHubRelay::broadcast(const std::string& sessionId, const std::string& text, const VideoHubPeer* except) {
    auto members = bySession_.find(sessionId);
    if (members == bySession_.end()) return;
    for (VideoHubPeer* other : members->second)
        if (other != except) other->sendText(text);
}

// Frames that cannot be relayed are dropped without an error reply.
void VideoHubRelay::onMedia(VideoHubPeer& peer, std::string_view frame) {
    if (!peer.connected_ || peer.streamId_.empty() || frame.size() < 2) return;
    std::uint8_t kind = static_cast<std::uint8_t>(frame[0]);
    std::size_t idLength = static_cast<std::uint8_t>(frame[1]);
    // With an empty id the shortest accepted frame is 2 + 0 + 8 = 10 bytes, which carries no
    // payload. This check also keeps the substr below within the frame.
    if ((kind != kVideoFrame && kind != kAudioFrame) || frame.size() < 2 + idLength + kFrameTimeBytes) return;
    auto it = streams_.find(peer.streamId_);
    if (it == streams_.end()) return;
    const Stream& stream = it->second;
    // The published flags are enforced, not just announced: after flags sets hasVideo to false,
    // video frames stop here.
    if ((kind == kVideoFrame && !stream.hasVideo) || (kind == kAudioFrame && !stream.hasAudio)) return;
    if (stream.subscribers.empty()) return;
    // The hub writes its stream's id in, whatever the publisher labelled it.
    std::string out;
    // The old id's bytes go and the new id's come in: a 100-byte frame labelled with 5 bytes
    // becomes 100 - 5 + 20 = 115.
    out.reserve(frame.size() - idLength + stream.id.size());
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(stream.id.size()));
    out += stream.id;
    out.append(frame.substr(2 + idLength));
    // One immutable buffer is shared by all subscribers, so fan-out does not copy the payload per
    // peer.
    auto shared = std::make_shared<const std::string>(std::move(out));
    for (VideoHubPeer* s : stream.subscribers) s->sendMedia(shared, kind);
}

// Undoes all that ties the peer to the relay. A second call finds nothing left and does nothing.
void VideoHubRelay::leave(VideoHubPeer& peer) {
    destroyStream(peer);
    for (const auto& id : peer.subscriptions_) {
        auto it = streams_.find(id);
        if (it != streams_.end()) it->second.subscribers.erase(&peer);
    }
    peer.subscriptions_.clear();
    if (!peer.connected_) return;
    peer.connected_ = false;
    auto members = bySession_.find(peer.sessionId_);
    if (members == bySession_.end()) return;
    members->second.erase(&peer);
    // Empty sessions are removed so that bySession_ does not grow with every session ever joined.
    if (members->second.empty()) bySession_.erase(members);
}

// The form clients see; the session id is left out.
pf::Json VideoHubRelay::toJson(const Stream& stream) {
    return {{"id", stream.id}, {"name", stream.name}, {"hasAudio", stream.hasAudio}, {"hasVideo", stream.hasVideo}};
}

}  // namespace backend
