#pragma once
// Writes whose answers are lost: a loopback TCP proxy in front of a served back
// end that can lose the answer to the next database write (the server gets the
// request, applies it and answers, and the connection closes before the answer
// reaches the client) or end the clients' sessions, and a member's database
// client that goes through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

namespace served_wire {

// How the proxy's clients reach it: HTTP/1.1 on a plain port, or HTTP/2 under TLS (ALPN h2, trusted by
// the proxy's own authority); the proxy speaks to the server as its client did, HTTP/2 with prior
// knowledge on the server's plain port.
enum class ProxyWire { Http1, Http2 };
// Names a test's case by its wire ("Http1", "Http2").
inline std::string proxyWireName(const testing::TestParamInfo<ProxyWire>& info) {
    return info.param == ProxyWire::Http1 ? "Http1" : "Http2";
}

class AnswerLosingProxy {
public:
    explicit AnswerLosingProxy(int serverPort, ProxyWire wire = ProxyWire::Http1)
        : serverPort_(serverPort), wire_(wire) {
        if (wire_ == ProxyWire::Http2) startTls();
        listener_ = testing_support::listenOnLoopback(64, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~AnswerLosingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        if (tls_) SSL_CTX_free(tls_);
    }
    AnswerLosingProxy(const AnswerLosingProxy&) = delete;
    AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

    int port() const { return port_; }
    std::string url() const {
        return std::string(wire_ == ProxyWire::Http2 ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // What a client trusts the proxy by (empty over HTTP/1.1).
    const std::string& authority() const { return certificates_.authority; }

    // The answer to the next write is lost.
    void loseNextWriteAnswer() { loseNext_ = true; }
    // True once an answer was lost (within limit).
    bool waitAnswerLost(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return lostCv_.wait_for(lock, limit, [&] { return lost_; });
    }
    // Database writes (PUT, PATCH, POST, DELETE) that went through.
    int writesSeen() const { return writes_; }
    // Requests that went through whose request line starts with `start` ("GET /rooms/r1.json", say).
    int requestsSeen(const std::string& start) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(requestLines_.begin(), requestLines_.end(),
                                              [&](const std::string& line) { return line.starts_with(start); }));
    }
    // The next connection whose request starts with `start` is cut once `bytes` of its answer went through
    // (over HTTP/2: of that request's stream; the connection ends with all its streams, as when the network
    // drops it).
    void cutNextAnswerAfter(const std::string& start, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        cutStart_ = start;
        cutBytes_ = bytes;
    }
    bool answerCut() const { return answerCut_; }
    // The next connection whose request starts with `start` stops carrying its answer once `bytes` of it
    // went through, until releaseAnswer() (the server's writes then wait on the socket, as to a slow reader;
    // over HTTP/2 the whole connection is held from there).
    void holdNextAnswerAfter(const std::string& start, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        holdStart_ = start;
        holdBytes_ = bytes;
    }
    bool answerHeld() const { return answerHeld_; }
    void releaseAnswer() { released_ = true; }
    // Closes the connections that carry a session stream (as when the network drops them).
    void endSessions() {
        std::lock_guard lock(mutex_);
        for (int fd : sessions_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void startTls() {
        certificates_ = tls_files::makeSelfSignedCertificate(dir_.path(), "proxy", "IP:127.0.0.1");
        tls_ = SSL_CTX_new(TLS_server_method());
        if (certificates_.certificate.empty() ||
            SSL_CTX_use_certificate_chain_file(tls_, certificates_.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, certificates_.key.c_str(), SSL_FILETYPE_PEM) != 1)
            ADD_FAILURE() << "the proxy's certificate";
        SSL_CTX_set_alpn_select_cb(
            tls_,
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned inLength, void*) {
                static const unsigned char h2[] = {2, 'h', '2'};
                return SSL_select_next_proto(const_cast<unsigned char**>(out), outLength, h2, sizeof h2, in,
                                             inLength) == OPENSSL_NPN_NEGOTIATED
                           ? SSL_TLSEXT_ERR_OK
                           : SSL_TLSEXT_ERR_ALERT_FATAL;
            },
            nullptr);
    }

    void acceptLoop() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            pumps_.emplace_back([this, client] {
                int server = connectToServer();
                if (server >= 0) {
                    if (wire_ == ProxyWire::Http2)
                        pumpHttp2(client, server);
                    else
                        pump(client, server);
                }
                {
                    std::lock_guard lock(mutex_);
                    std::erase(sessions_, client);
                }
                if (server >= 0) ::close(server);
                ::close(client);
            });
        }
    }

    int connectToServer() const {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return server;
        ::close(server);
        return -1;
    }

    static bool isWrite(std::string_view chunk) {
        for (std::string_view m : {"PUT /", "PATCH /", "POST /", "DELETE /"})
            if (chunk.substr(0, m.size()) == m) return true;
        return false;
    }

    // What a request (its first bytes, or over HTTP/2 "METHOD /path") asks of its connection.
    struct Asked {
        std::optional<std::size_t> cutAfter, holdAfter;
        bool write = false;
    };
    Asked noteRequest(int client, std::string_view start) {
        Asked asked;
        std::lock_guard lock(mutex_);
        if (start.starts_with("GET /.session")) sessions_.push_back(client);
        if (!cutStart_.empty() && start.starts_with(cutStart_)) {
            asked.cutAfter = cutBytes_;
            cutStart_.clear();
        }
        if (!holdStart_.empty() && start.starts_with(holdStart_)) {
            asked.holdAfter = holdBytes_;
            holdStart_.clear();
        }
        asked.write = isWrite(start);
        if (start.starts_with("GET ") || asked.write) requestLines_.emplace_back(start.substr(0, start.find('\r')));
        if (asked.write) ++writes_;
        return asked;
    }

    void tellLost() {
        std::lock_guard lock(mutex_);
        lost_ = true;
        lostCv_.notify_all();
    }

    // Carries one HTTP/1.1 connection both ways until either side closes.
    void pump(int client, int server) {
        bool writePending = false;
        std::optional<std::size_t> cutAfter;  // this connection's answer is cut after so many bytes
        std::size_t forwarded = 0;
        std::optional<std::size_t> holdAfter;
        char buf[64 * 1024];
        while (!stopping_) {
            bool holding = holdAfter && forwarded >= *holdAfter && !released_;
            if (holding) answerHeld_ = true;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, short(holding ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 100) < 0) break;
            if (fds[0].revents) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                Asked asked = noteRequest(client, std::string_view(buf, std::size_t(n)));
                if (asked.cutAfter) cutAfter = asked.cutAfter;
                if (asked.holdAfter) holdAfter = asked.holdAfter;
                writePending = writePending || asked.write;
                if (::send(server, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
            }
            if (fds[1].revents) {
                ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (writePending && loseNext_.exchange(false)) {
                    tellLost();
                    break;
                }
                writePending = false;
                if (cutAfter && forwarded + std::size_t(n) >= *cutAfter) {
                    ::send(client, buf, *cutAfter - forwarded, MSG_NOSIGNAL);
                    answerCut_ = true;
                    break;
                }
                forwarded += std::size_t(n);
                if (::send(client, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
            }
        }
    }

    // HTTP/2 frames: a 9-byte head (length, type, flags, stream) and its payload.
    struct Frame {
        std::size_t length;
        std::uint8_t type, flags;
        std::int32_t stream;
    };
    static constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kContinuation = 0x9;
    static constexpr std::uint8_t kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
    static std::optional<Frame> frameAt(const std::string& bytes, std::size_t at) {
        if (bytes.size() < at + 9) return std::nullopt;
        auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[at + i])); };
        Frame f{(byte(0) << 16) | (byte(1) << 8) | byte(2), std::uint8_t(byte(3)), std::uint8_t(byte(4)),
                std::int32_t(((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8))};
        if (bytes.size() < at + 9 + f.length) return std::nullopt;
        return f;
    }

    // "METHOD /path" of a request's header block (empty for trailers or a block the decoder refuses).
    static std::string requestLine(nghttp2_hd_inflater* inflater, const std::string& block) {
        std::string method, path;
        auto in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
            if (used < 0) return {};
            in += used;
            left -= std::size_t(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                if (name == ":method") method = value;
                if (name == ":path") path = value;
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater);
                break;
            }
            if (used == 0 && left == 0) break;
        }
        return method.empty() ? std::string() : method + " " + path;
    }

    bool sendToClient(SSL* ssl, int client, std::string_view bytes) {
        while (!bytes.empty() && !stopping_) {
            int n = SSL_write(ssl, bytes.data(), int(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(std::size_t(n));
                continue;
            }
            int error = SSL_get_error(ssl, n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
            pollfd fd{client, short(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&fd, 1, 100);
        }
        return bytes.empty();
    }

    // Carries one HTTP/2 connection: TLS from the client, HTTP/2 with prior knowledge to the server. The
    // client's header blocks are decoded to tell its requests apart; each of its streams is answered on
    // the server's frames of that stream.
    void pumpHttp2(int client, int server) {
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_), &SSL_free);
        SSL_set_fd(ssl.get(), client);
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
        for (;;) {
            if (stopping_) return;
            int n = SSL_accept(ssl.get());
            if (n == 1) break;
            int error = SSL_get_error(ssl.get(), n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
            pollfd fd{client, short(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&fd, 1, 100);
        }
        std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> inflater(nullptr,
                                                                                          &nghttp2_hd_inflate_del);
        {
            nghttp2_hd_inflater* made = nullptr;
            nghttp2_hd_inflate_new(&made);
            inflater.reset(made);
        }
        constexpr std::size_t kPrefaceBytes = 24;
        std::string fromClient, fromServer;  // bytes read and not yet looked at
        bool prefaceThrough = false;
        std::string block;                   // the header block being gathered
        std::set<std::int32_t> writes;       // streams of writes whose answer has not begun
        std::optional<std::int32_t> cutStream, holdStream;
        std::size_t cutAfter = 0, holdAfter = 0;
        std::map<std::int32_t, std::size_t> forwarded;  // DATA bytes of each stream
        bool holding = false;
        char buf[64 * 1024];
        while (!stopping_) {
            bool held = holding && !released_;
            if (held) answerHeld_ = true;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, short(held ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, SSL_pending(ssl.get()) > 0 ? 0 : 100) < 0) break;
            if (fds[0].revents || SSL_pending(ssl.get()) > 0) {
                int n = SSL_read(ssl.get(), buf, sizeof buf);
                if (n <= 0) {
                    int error = SSL_get_error(ssl.get(), n);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
                } else {
                    fromClient.append(buf, std::size_t(n));
                    std::size_t at = 0;  // through the whole frames (and the preface) read so far
                    if (!prefaceThrough && fromClient.size() >= kPrefaceBytes) {
                        prefaceThrough = true;
                        at = kPrefaceBytes;
                    }
                    while (prefaceThrough) {
                        auto f = frameAt(fromClient, at);
                        if (!f) break;
                        std::size_t payload = at + 9;
                        if (f->type == kHeaders) {
                            std::size_t pad = (f->flags & kPadded) ? std::uint8_t(fromClient[payload]) : 0;
                            std::size_t skip = ((f->flags & kPadded) ? 1 : 0) + ((f->flags & kPriority) ? 5 : 0);
                            block.assign(fromClient, payload + skip, f->length - skip - pad);
                        } else if (f->type == kContinuation) {
                            block.append(fromClient, payload, f->length);
                        }
                        if ((f->type == kHeaders || f->type == kContinuation) && (f->flags & kEndHeaders)) {
                            std::string line = requestLine(inflater.get(), block);
                            if (!line.empty()) {
                                Asked asked = noteRequest(client, line);
                                if (asked.cutAfter) cutStream = f->stream, cutAfter = *asked.cutAfter;
                                if (asked.holdAfter) holdStream = f->stream, holdAfter = *asked.holdAfter;
                                if (asked.write) writes.insert(f->stream);
                            }
                        }
                        at = payload + f->length;
                    }
                    if (::send(server, fromClient.data(), at, MSG_NOSIGNAL) != ssize_t(at)) break;
                    fromClient.erase(0, at);
                }
            }
            if (!held && fds[1].revents) {
                ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                fromServer.append(buf, std::size_t(n));
            }
            // The server's frames, each whole, up to where the answer is held.
            std::size_t through = 0;
            bool cut = false;
            while (!(holding && !released_)) {
                auto f = frameAt(fromServer, through);
                if (!f) break;
                std::size_t end = through + 9 + f->length;
                if (writes.erase(f->stream) && loseNext_.exchange(false)) {
                    tellLost();
                    cut = true;
                    break;
                }
                if (f->type == kData) {
                    std::size_t& sent = forwarded[f->stream];
                    if (cutStream == f->stream && sent + f->length >= cutAfter && !(f->flags & kPadded)) {
                        // The frame's head says fewer bytes, and the connection ends after them.
                        std::string part = fromServer.substr(through, 9 + (cutAfter - sent));
                        std::size_t length = cutAfter - sent;
                        part[0] = char(length >> 16), part[1] = char(length >> 8), part[2] = char(length);
                        part[4] = 0;
                        sendToClient(ssl.get(), client, std::string_view(fromServer).substr(0, through));
                        sendToClient(ssl.get(), client, part);
                        answerCut_ = true;
                        cut = true;
                        break;
                    }
                    sent += f->length;
                    if (holdStream == f->stream && sent >= holdAfter) holding = true;
                }
                through = end;
            }
            if (cut) break;
            if (!sendToClient(ssl.get(), client, std::string_view(fromServer).substr(0, through))) break;
            fromServer.erase(0, through);
        }
    }

    int serverPort_;
    ProxyWire wire_;
    testing_support::TempDir dir_;
    tls_files::CertificateFiles certificates_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loseNext_{false};
    std::atomic<bool> answerCut_{false};
    std::atomic<bool> answerHeld_{false}, released_{false};
    std::string holdStart_;  // under mutex_
    std::size_t holdBytes_ = 0;
    std::string cutStart_;  // under mutex_
    std::size_t cutBytes_ = 0;
    std::atomic<int> writes_{0};
    std::mutex mutex_;
    std::condition_variable lostCv_;
    bool lost_ = false;
    std::vector<int> sessions_;  // client sockets of session streams
    std::vector<std::string> requestLines_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // joined at the end: a test opens few connections
};

// A member's database client over the network transport, signed in and
// connected (nothing when it does not connect in time).
inline std::shared_ptr<cloud::Database> connectedNetworkMember(
    const std::string& url, const std::string& uid, const std::string& token,
    const std::function<void(cloud::NetworkOptions&)>& adjust = {}) {
    cloud::NetworkOptions options;
    options.baseUrl = url;
    options.reconnectMin = std::chrono::milliseconds(50);
    options.reconnectMax = std::chrono::milliseconds(300);
    if (adjust) adjust(options);
    auto db = cloud::Database::open(cloud::networkDatabase(options));
    db->setAuth(uid, token);
    auto connected = std::make_shared<bool>(false);
    auto handle = db->referenceWithPath(".info/connected")
                      .observeEventType(cloud::DataEventType::Value,
                                        [connected](const cloud::DataSnapshot& s) { *connected = s.value() == true; });
    bool ok = pf::MainRunLoop::runUntil([&] { return *connected; }, std::chrono::seconds(20));
    db->referenceWithPath(".info/connected").removeObserverWithHandle(handle);
    return ok ? db : nullptr;
}

// A member's client through the proxy, trusting it over HTTP/2.
inline std::shared_ptr<cloud::Database> memberThrough(const AnswerLosingProxy& proxy, const std::string& uid,
                                                      const std::string& token,
                                                      const std::function<void(cloud::NetworkOptions&)>& adjust = {}) {
    return connectedNetworkMember(proxy.url(), uid, token, [&](cloud::NetworkOptions& o) {
        o.caFile = proxy.authority();
        if (adjust) adjust(o);
    });
}

// Writes value at ref (an update when `update`) with the answer lost on the way;
// between the loss and the client's second sending, `meanwhile` runs. The
// write's completion error, or a text saying what did not happen in time.
inline std::string writeWithLostAnswer(AnswerLosingProxy& proxy, const cloud::DatabaseReference& ref,
                                       const pf::Json& value, bool update, const std::function<void()>& meanwhile = {}) {
    auto done = std::make_shared<std::optional<pf::OptError>>();
    auto completion = [done](const pf::OptError& e, const cloud::DatabaseReference&) { *done = e; };
    proxy.loseNextWriteAnswer();
    if (update) {
        ref.updateChildValues(value, completion);
    } else {
        ref.setValue(value, completion);
    }
    if (!proxy.waitAnswerLost(std::chrono::seconds(10))) return "no answer was lost";
    if (meanwhile) meanwhile();
    if (!pf::MainRunLoop::runUntil([&] { return done->has_value(); }, std::chrono::seconds(30))) return "no completion";
    return **done ? (**done)->description : "";
}

}  // namespace served_wire
