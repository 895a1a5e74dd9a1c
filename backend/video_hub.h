#pragma once
// The video hub: relays the live rooms' camera and microphone streams between
// members over a WebSocket endpoint (on 127.0.0.1 unless the settings say
// otherwise; wss when given a certificate). A served back end also carries it
// on its own port (kVideoHubServedPath, relayConnection), so members on other
// devices reach it through the one port and certificate they already use.
// Only video_hub.cpp sees the WebSocket library; this header stays light for
// its users.
//
// Wire format (text messages are JSON objects with a "type"):
//   client -> hub  connect {key, sessionId, token}, publish {hasAudio, hasVideo},
//                  unpublish, subscribe {streamId}, unsubscribe {streamId},
//                  flags {hasAudio, hasVideo}
//   hub -> client  connected {connectionId}, published {stream}, subscribed
//                  {streamId}, unsubscribed {streamId}, streamCreated {stream},
//                  streamDestroyed {stream}, streamChanged {stream},
//                  error {code, message, request[, streamId]}
//   stream = {id, name, hasAudio, hasVideo}
// Binary messages are media frames:
//   [kind: 1 JPEG video, 2 PCM audio (16 kHz, mono, s16le)][id length][stream id]
//   [capture time, microseconds since 1970, int64 little-endian][payload]
// A publisher sends its frames with an empty stream id; the hub writes its
// stream's id in and passes the frame to that stream's subscribers only.
//
// A connection must connect first: the service key must match, the session
// must exist and the token must be one the live-stream service issued for that
// session, unexpired. The token's member id becomes the name of the stream the
// connection publishes, so nobody publishes under another member's name.
// Each subscriber's queue keeps at most kMaxQueuedVideo video and
// kMaxQueuedAudio audio frames (older ones are dropped), so a slow subscriber
// costs bounded memory. While offline, every connection is dropped and new
// ones are closed at once.
//
// Limits, from the "video_hub" settings section:
//   connect_timeout_ms          a connection that has not connected by then is
//                               closed (after an error frame, if its WebSocket
//                               handshake was done)
//   max_connections_per_client  connections one client holds at a time; more
//                               are answered 503 and closed. On the loopback
//                               listener a client is the local account that
//                               owns the connecting socket (its address when
//                               the kernel's socket table does not say)
//   max_queued_replies,         text replies waiting for one connection; a
//   max_queued_reply_bytes      connection that lets more pile up (it sends
//                               but does not read) is dropped
//   listen_address              the numeric address it listens on (127.0.0.1;
//                               a served back end's host, or 0.0.0.0 / ::).
//                               Without TLS only a loopback address: the hub
//                               is not started on another
//   tls_certificate_file,       PEM certificate chain and key: set, the hub
//   tls_key_file                speaks wss only (the TLS handshake counts
//                               against connect_timeout_ms)
//   public_url                  the address handed out (address()), e.g. a TLS
//                               proxy's wss://host:port in front of the hub;
//                               empty: ws(s)://<listen_address>:<port>
// When the process runs out of descriptors, accepting pauses (up to a second)
// instead of failing in a loop; waiting connections stay in the backlog.
// Whatever a connection sends, at worst it ends that connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/account_settings.h"
#include "platform/foundation/error.h"

namespace backend {

// The path of the served back end's port that carries the hub (a WebSocket upgrade).
inline constexpr char kVideoHubServedPath[] = "/video/hub";

class VideoHub {
public:
    static constexpr std::size_t kMaxQueuedVideo = 2;
    static constexpr std::size_t kMaxQueuedAudio = 4;
    static constexpr std::size_t kMaxMessageBytes = 1 << 20;

    enum ErrorCode {
        kBadMessage = 1,
        kWrongKey = 2,
        kUnknownSession = 3,
        kBadToken = 4,
        kNotConnected = 5,
        kAlreadyPublishing = 6,
        kUnknownStream = 7,
    };

    // What the hub asks the live-stream service. Both run on the hub's thread.
    struct Checks {
        std::function<bool(const std::string& sessionId)> sessionExists;
        // The member a valid token names for that session, nothing otherwise.
        std::function<std::optional<std::string>(const std::string& token, const std::string& sessionId)> tokenMember;
    };

    struct Stats {
        std::size_t connections = 0;
        std::size_t connectionsAlive = 0;  // not yet freed (a closed one waits for its operations)
        std::size_t streams = 0;
        std::size_t queuedBytes = 0;       // media bytes waiting in subscriber queues
        std::size_t queuedReplyBytes = 0;  // text replies waiting to be written
        std::uint64_t framesRelayed = 0;   // frames handed to subscriber queues
        std::uint64_t framesDropped = 0;   // frames dropped for slow subscribers
    };

    // Binds the port of the "video_hub" settings section (0: choose one and keep
    // it) and makes the service key on first start. Nothing (and *error) when
    // the hub cannot listen.
    static std::unique_ptr<VideoHub> open(std::shared_ptr<SettingsFile> settings, Checks checks,
                                          pf::OptError* error = nullptr);
    ~VideoHub();
    VideoHub(const VideoHub&) = delete;
    VideoHub& operator=(const VideoHub&) = delete;

    int port() const;
    // "ws://127.0.0.1:<port>", or what the listen_address, TLS and public_url settings make it.
    std::string address() const;
    // True when address() is the public_url setting (a proxy in front of the hub), which
    // then wins over the served back end's address.
    bool proxied() const;

    // A connection another server took (the served back end's WebSocket upgrade, its TLS
    // ended there): the hub takes one end of a new local socket pair as a plain ws
    // connection of client (a peer address, counted against max_connections_per_client
    // like a direct peer's) and returns the other end, through which the caller relays
    // the client's bytes, from its request head on, and the hub's back. -1 when no socket
    // pair can be made. Any thread.
    int relayConnection(const std::string& client);
    const std::string& serviceKey() const;

    // Offline drops every connection and refuses new ones until back online.
    void setOnline(bool online);
    Stats stats() const;

    struct Impl;  // defined in video_hub.cpp only

private:
    explicit VideoHub(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace backend
