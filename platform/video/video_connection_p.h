#pragma once
// One WebSocket connection to the video hub, with a thread of its own. Only
// video_connection.cpp sees the WebSocket library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pf::video {

inline constexpr std::uint8_t kVideoFrameKind = 1;
inline constexpr std::uint8_t kAudioFrameKind = 2;

class HubConnection {
public:
    // Run on the connection's thread, never after close() returns.
    struct Handlers {
        std::function<void()> opened;
        std::function<void(std::string text)> text;
        std::function<void(std::string frame)> binary;
        std::function<void(std::string why)> closed;  // once, also when opening fails
    };

    // Starts connecting to "ws://host:port[/path]" or "wss://...", nothing for a
    // malformed address. wss verifies the hub's certificate chain and host name,
    // against caFile (PEM) when given, else the authority registered for its
    // server (platform/http/trust.h), else the system's authorities.
    static std::shared_ptr<HubConnection> open(const std::string& address, Handlers handlers,
                                               const std::string& caFile = {});
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    // Thread-safe. Media frames waiting to go out are capped per kind like
    // the hub's queues (older ones dropped), so a slow link costs bounded memory.
    void sendText(std::string text);
    void sendMedia(std::string frame, std::uint8_t kind);
    // Closes and joins the thread; no handler runs afterwards. Not from a handler.
    void close();

    struct Impl;

private:
    explicit HubConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// [kind][id length][stream id][capture time µs, int64 LE][payload]
std::string packFrame(std::uint8_t kind, const std::string& streamId, std::int64_t captureMicros,
                      const std::string& payload);
struct MediaFrame {
    std::uint8_t kind = 0;
    std::string streamId;
    std::int64_t captureMicros = 0;
    std::string_view payload;
};
// Nothing for a frame too short for its header or of an unknown kind.
bool unpackFrame(const std::string& frame, MediaFrame* out);

std::int64_t nowMicros();

}  // namespace pf::video
