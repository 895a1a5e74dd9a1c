#pragma once
// The video hub's handling of what its members send, without sockets: which
// connection may do what, the sessions' streams and who watches them.
// video_hub.cpp feeds it what arrives on each WebSocket; the fuzz target
// feeds it arbitrary bytes.
//
// Every field of every message is checked for its type and length; a message
// that does not fit is answered with an error (kBadMessage) and changes
// nothing. Nothing a peer sends makes it throw.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "backend/video_hub.h"
#include "platform/foundation/json.h"

namespace backend {

// One connection as the relay sees it. The send calls only queue: they never
// call back into the relay (it may be walking its members).
class VideoHubPeer {
public:
    virtual ~VideoHubPeer() = default;
    virtual void sendText(std::string text) = 0;
    virtual void sendMedia(std::shared_ptr<const std::string> frame, std::uint8_t kind) = 0;
    // Sends what is queued, then closes; its owner then calls leave().
    virtual void closeAfterFlush() = 0;

    // Once a connect was accepted.
    bool connected() const { return connected_; }
    const std::string& memberId() const { return memberId_; }

private:
    friend class VideoHubRelay;
    std::string sessionId_;
    std::string memberId_;
    std::string streamId_;  // the stream this peer publishes
    std::set<std::string> subscriptions_;
    bool connected_ = false;
};

class VideoHubRelay {
public:
    static constexpr std::uint8_t kVideoFrame = 1;
    static constexpr std::uint8_t kAudioFrame = 2;
    // Longest key, session id and token a connect may carry.
    static constexpr std::size_t kMaxConnectFieldBytes = 4096;
    // Longest stream id a subscribe may name (the hub's own are 20).
    static constexpr std::size_t kMaxStreamIdBytes = 64;

    VideoHubRelay(std::string key, VideoHub::Checks checks);

    // An error frame: {type: "error", code, message, request}.
    static std::string errorText(int code, const std::string& message, const std::string& request);

    void onText(VideoHubPeer& peer, std::string_view text);
    void onMedia(VideoHubPeer& peer, std::string_view frame);
    // Forgets the peer: its stream ends (its session is told), its
    // subscriptions go. Safe to call more than once.
    void leave(VideoHubPeer& peer);

    std::size_t streamCount() const { return streams_.size(); }

private:
    struct Stream {
        std::string id;
        std::string sessionId;
        std::string name;
        bool hasAudio = true;
        bool hasVideo = true;
        std::set<VideoHubPeer*> subscribers;
    };

    static pf::Json toJson(const Stream& stream);
    void onConnect(VideoHubPeer& peer, const pf::Json& message);
    void publish(VideoHubPeer& peer, const pf::Json& message);
    void subscription(VideoHubPeer& peer, const pf::Json& message, bool subscribe);
    void flags(VideoHubPeer& peer, const pf::Json& message);
    void destroyStream(VideoHubPeer& peer);
    void broadcast(const std::string& sessionId, const std::string& text, const VideoHubPeer* except);

    std::string key_;
    VideoHub::Checks checks_;
    std::map<std::string, std::set<VideoHubPeer*>> bySession_;
    std::map<std::string, Stream> streams_;
};

}  // namespace backend
