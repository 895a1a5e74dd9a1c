#pragma once
// A WebSocket client written by hand over a plain socket, for probing the video
// hub as a hostile program would: it sends any frame, reads only when asked,
// and every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/video_hub.h"
#include "platform/foundation/json.h"

namespace hub_wire {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline constexpr int kTextOpcode = 0x1;
inline constexpr int kBinaryOpcode = 0x2;
inline constexpr int kCloseOpcode = 0x8;

// A hub's checks for probes: sessions named room:*, tokens "member-<uid>"
// admitting uid.
inline backend::VideoHub::Checks memberChecks() {
    backend::VideoHub::Checks checks;
    checks.sessionExists = [](const std::string& id) { return id.rfind("room:", 0) == 0; };
    checks.tokenMember = [](const std::string& token, const std::string&) -> std::optional<std::string> {
        if (token.rfind("member-", 0) != 0) return std::nullopt;
        return token.substr(7);
    };
    return checks;
}

class WireClient {
public:
    // Connects to 127.0.0.1:port. A small receiveBuffer (set before the
    // connection opens) makes a client that does not read fill up sooner.
    explicit WireClient(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ended_ = true;
    }
    ~WireClient() { ::close(fd_); }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Sends the upgrade request for path; the status of the answer (101 when
    // upgraded), 0 when none came in time. A refusal's body is in refusalBody().
    int handshake(Millis timeout = Millis(3000), const std::string& path = "/") {
        if (!writeAll("GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
            return 0;
        auto deadline = Clock::now() + timeout;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(in_.size() + 1, deadline)) return 0;
        int status = 0;
        std::sscanf(in_.c_str(), "HTTP/1.1 %d", &status);
        in_.erase(0, end + 4);
        if (status != 101) {
            while (fill(in_.size() + 1, deadline)) {
            }
            refusalBody_ = std::move(in_);
            in_.clear();
        }
        return status;
    }
    const std::string& refusalBody() const { return refusalBody_; }

    bool sendText(const std::string& text) { return sendFrame(kTextOpcode, text); }
    bool sendBinary(const std::string& bytes) { return sendFrame(kBinaryOpcode, bytes); }

    // One masked frame; false when the socket no longer takes it.
    bool sendFrame(int opcode, const std::string& payload) { return writeAll(frame(opcode, payload)); }

    // Writes bytes as a client that never reads would: waits while the socket
    // is full. False once the hub has ended the connection or at the deadline.
    bool pushWithoutReading(const std::string& bytes, Clock::time_point deadline) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ended_ = true;
                return false;
            }
            if (Clock::now() > deadline) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // A masked frame's bytes, for callers that batch their writes.
    static std::string frame(int opcode, const std::string& payload) {
        std::string out;
        out.push_back(static_cast<char>(0x80 | opcode));
        std::size_t n = payload.size();
        if (n < 126) {
            out.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            out.push_back(static_cast<char>(0x80 | 126));
            for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
        } else {
            out.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        const char mask[4] = {0x1d, 0x2c, 0x3b, 0x4a};
        out.append(mask, 4);
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        return out;
    }

    struct Message {
        int opcode = 0;
        std::string payload;
    };

    // The next whole data or close message (pings are answered on the way);
    // nothing when none comes in time or the connection ended.
    std::optional<Message> next(Millis timeout) {
        auto deadline = Clock::now() + timeout;
        Message message;
        for (;;) {
            if (!fill(2, deadline)) return std::nullopt;
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
            bool fin = byte(0) & 0x80;
            int opcode = byte(0) & 0x0f;
            std::uint64_t length = byte(1) & 0x7f;
            std::size_t header = 2;
            if (length >= 126) {
                std::size_t extra = length == 126 ? 2 : 8;
                if (!fill(2 + extra, deadline)) return std::nullopt;
                length = 0;
                for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
                header += extra;
            }
            if (!fill(header + length, deadline)) return std::nullopt;
            std::string payload = in_.substr(header, length);
            in_.erase(0, header + length);
            if (opcode == 0x9) {  // ping
                sendFrame(0xA, payload);
                continue;
            }
            if (opcode == 0xA) continue;
            if (opcode == kCloseOpcode) return Message{kCloseOpcode, payload};
            if (opcode != 0) message.opcode = opcode;
            message.payload += payload;
            if (fin) return message;
        }
    }

    // The next text message of that type; what comes before it is skipped.
    std::optional<pf::Json> await(const std::string& type, Millis timeout = Millis(3000)) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto message = next(left);
            if (!message || message->opcode == kCloseOpcode) return std::nullopt;
            if (message->opcode != kTextOpcode) continue;
            pf::Json parsed = pf::Json::parse(message->payload, nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == type) return parsed;
        }
    }

    // Whether the hub ends the connection within timeout; what arrives
    // meanwhile is read and dropped.
    bool closedWithin(Millis timeout) {
        auto deadline = Clock::now() + timeout;
        while (!ended_ && Clock::now() < deadline) {
            in_.clear();
            fill(1, deadline);
        }
        return ended_;
    }

    // True once the hub closed (or reset) the connection.
    bool ended() const { return ended_; }
    int fd() const { return fd_; }

private:
    bool writeAll(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until in_ holds n bytes; false on timeout or when the connection ended.
    bool fill(std::size_t n, Clock::time_point deadline) {
        while (in_.size() < n) {
            if (ended_) return false;
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                ended_ = true;
                return false;
            }
            in_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    std::string in_;
    std::string refusalBody_;
    bool ended_ = false;
};

}  // namespace hub_wire
