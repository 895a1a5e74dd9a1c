#pragma once
// Raw loopback HTTP connections for the server tests: requests no
// well-behaved client sends, and reading exactly what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace raw_http {

using Clock = std::chrono::steady_clock;

class RawConnection {
public:
    // fromAddress: the local (loopback) address to connect from, e.g. "127.0.0.2"; any by default.
    // receiveBuffer, maxSegment: set before connecting when given (a client taking next to nothing).
    explicit RawConnection(int port, const char* fromAddress = nullptr, int receiveBuffer = 0, int maxSegment = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (maxSegment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
        if (fromAddress) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, fromAddress, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return connected_; }
    // The first bytes of a response (a small one arrives whole), or "".
    std::string readSome(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
    }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Everything the server sends until it closes or `limit` passes.
    std::string readUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        auto end = Clock::now() + limit;
        char buf[64 * 1024];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buf, std::size_t(n));
        }
        if (closed) *closed = false;
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline int statusOf(const std::string& response) {
    return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

inline std::string headerOf(const std::string& response, const std::string& name) {
    auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return {};
    at += name.size() + 4;
    return response.substr(at, response.find("\r\n", at) - at);
}

inline std::size_t bodySizeOf(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? 0 : response.size() - end - 4;
}

}  // namespace raw_http
