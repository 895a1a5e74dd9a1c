#include "backend/http_server.h"

// Debian ships cpp-httplib as a shared library built with these features; the
// declarations seen here must match the ones it was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/foundation/log.h"

namespace backend {

std::string HttpRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const pf::Json& value) {
    HttpResponse r;
    r.status = status;
    r.body = value.dump();
    return r;
}

HttpResponse HttpResponse::error(int status, const std::string& message) {
    return json(status, {{"error", {{"code", status}, {"message", message}}}});
}

namespace {
struct Route {
    std::uint64_t id;
    std::string method;
    std::regex pattern;
    HttpHandler handler;
    std::size_t maxBodyBytes;
};

void setError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(HttpResponse::error(status, message).body, "application/json");
}

// The one byte range asked for as [first, last] within size bytes; nothing
// when it cannot be served (several ranges, past the end, malformed).
std::optional<std::pair<std::int64_t, std::int64_t>> singleRange(const std::string& header, std::int64_t size) {
    const std::string prefix = "bytes=";
    if (header.rfind(prefix, 0) != 0 || size <= 0) return std::nullopt;
    std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos) return std::nullopt;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto number = [](const std::string& text) -> std::optional<std::int64_t> {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(text);
    };
    auto first = number(spec.substr(0, dash));
    auto last = number(spec.substr(dash + 1));
    if (!first) {  // "-n": the last n bytes
        if (!last || *last == 0) return std::nullopt;
        return std::pair{std::max<std::int64_t>(0, size - *last), size - 1};
    }
    if (*first >= size || (last && *last < *first)) return std::nullopt;
    return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}

using Clock = std::chrono::steady_clock;

// A connection's socket as the library reads and writes it, with one limit the
// library lacks: a request head must arrive whole within a total deadline, so
// a client trickling bytes just inside the read timeout loses its connection
// after a few seconds instead of holding a worker for as long as it likes.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int sock, Clock::duration readTimeout, Clock::duration writeTimeout, Clock::duration headTimeout)
        : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout), headTimeout_(headTimeout) {}

    // A new request head starts now.
    void startHead() {
        headDeadline_ = Clock::now() + headTimeout_;
        inHead_ = true;
        tail_.clear();
    }

    bool is_readable() const override { return waitFor(POLLIN, readWait()); }
    bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_) && peerOpen(); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (begin_ == end_) {
            if (!waitFor(POLLIN, readWait())) return -1;
            ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            if (inHead_) noteHead(buffer_, end_);
        }
        std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    Clock::duration readWait() const {
        if (!inHead_) return readTimeout_;
        return std::max(Clock::duration::zero(), std::min(readTimeout_, headDeadline_ - Clock::now()));
    }
    bool waitFor(short events, Clock::duration wait) const {
        pollfd p{sock_, events, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(ms));
        } while (rc < 0 && errno == EINTR);
        return rc > 0;
    }
    // False once the peer has closed (a read would return 0 at once).
    bool peerOpen() const {
        pollfd p{sock_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        char c;
        return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    // The head ends at the first empty line.
    void noteHead(const char* data, std::size_t size) {
        tail_.append(data, size);
        if (tail_.find("\r\n\r\n") != std::string::npos) {
            inHead_ = false;
            tail_.clear();
        } else if (tail_.size() > 3) {
            tail_.erase(0, tail_.size() - 3);
        }
    }
    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int rc = remote ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.ss_family != AF_INET) return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in->sin_port);
    }

    int sock_;
    Clock::duration readTimeout_, writeTimeout_, headTimeout_;
    Clock::time_point headDeadline_{};
    bool inHead_ = false;
    std::string tail_;
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

// Who is on the other end of a loopback connection: the local account that
// owns the client's socket (from the kernel's socket table), else its address.
std::string clientKey(int sock) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return "?";
    len = sizeof self;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
    auto hex = [](const sockaddr_in& a) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
        return std::string(text);
    };
    // The client's end is listed with its address as local and ours as remote.
    const std::string local = hex(peer), remote = hex(self);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        char sl[16], loc[32], rem[32], st[8], queues[40], timer[40], retr[16];
        unsigned uid = 0;
        if (std::sscanf(line.c_str(), "%15s %31s %31s %7s %39s %39s %15s %u", sl, loc, rem, st, queues, timer, retr,
                        &uid) == 8 &&
            local == loc && remote == rem)
            return "uid:" + std::to_string(uid);
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string("ip:") + text;
}

// The library's server with each connection served through DeadlineStream
// and a cap on the connections one client holds at a time (beyond it a
// connection gets 503 and is closed), so no single client can take every
// worker.
class GuardedServer final : public httplib::Server {
public:
    Clock::duration headTimeout = std::chrono::seconds(4);
    std::size_t maxPerClient = 24;

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ret = false;
        std::string key = clientKey(sock);
        if (acquire(key)) {
            int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            DeadlineStream stream(
                sock, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_), headTimeout);
            for (std::size_t left = keep_alive_max_count_; left > 0 && keepAlive(sock); --left) {
                stream.startHead();
                bool closed = false;
                ret = process_request(stream, left == 1, closed, nullptr);
                if (!ret || closed) break;
            }
            release(key);
        } else {
            std::string body = HttpResponse::error(503, "Too many connections from this client.").body;
            std::string busy =
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    // Waits for the next request on a kept-alive connection; gives up when the
    // server stops or the keep-alive timeout passes.
    bool keepAlive(int sock) {
        auto end = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{sock, POLLIN, 0};
            int rc = ::poll(&p, 1, 10);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
            if (Clock::now() > end) return false;
        }
        return false;
    }

    bool acquire(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& n = open_[key];
        if (n >= maxPerClient) return false;
        ++n;
        return true;
    }
    void release(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (--open_[key] == 0) open_.erase(key);
    }

    std::mutex mutex_;
    std::map<std::string, std::size_t> open_;
};

}  // namespace

struct HttpServer::Impl {
    std::shared_ptr<SettingsFile> settings;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Route>> routes;
    std::uint64_t nextId = 1;
    std::unique_ptr<GuardedServer> server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> refusing{false};

    void dispatch(const httplib::Request& req, httplib::Response& res);
    httplib::Server::HandlerResponse checkHead(const httplib::Request& req, httplib::Response& res);
    // The route for method and path; pathKnown tells a 405 from a 404.
    std::shared_ptr<Route> findRoute(const std::string& method, const std::string& path, std::smatch* match,
                                     bool* pathKnown) const;
};

std::shared_ptr<Route> HttpServer::Impl::findRoute(const std::string& method, const std::string& path,
                                                   std::smatch* match, bool* pathKnown) const {
    std::smatch local;
    std::lock_guard lock(mutex);
    for (auto& r : routes) {
        if (!std::regex_match(path, match ? *match : local, r->pattern)) continue;
        if (pathKnown) *pathKnown = true;
        if (r->method == method || (method == "HEAD" && r->method == "GET")) return r;
    }
    return nullptr;
}

// Runs once the request head is read and before its body is.
httplib::Server::HandlerResponse HttpServer::Impl::checkHead(const httplib::Request& req, httplib::Response& res) {
    using Result = httplib::Server::HandlerResponse;
    // The library would serve any number of overlapping ranges; dispatch serves
    // one, from the Range header, so the parsed list is dropped. The request
    // object is the library's own mutable one, passed here as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto route = findRoute(req.method, req.path, nullptr, nullptr);
    std::size_t limit = route ? route->maxBodyBytes : 0;
    bool chunked = req.has_header("Transfer-Encoding");
    std::string lengthText = req.get_header_value("Content-Length");
    if (chunked) {
        res.set_header("Connection", "close");
        setError(res, 411, "A request body needs a Content-Length.");
        return Result::Handled;
    }
    if (!lengthText.empty()) {
        bool digits = lengthText.size() <= 18 && lengthText.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(lengthText) > limit) {
            // The body stays unread, so the connection cannot carry another request.
            res.set_header("Connection", "close");
            setError(res, digits ? 413 : 400, digits ? "The request body is too large." : "Bad Content-Length.");
            return Result::Handled;
        }
    }
    return Result::Unhandled;
}

void HttpServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    HttpResponse out;
    if (refusing.load()) {
        out = HttpResponse::error(503, "The back end is offline.");
    } else {
        std::smatch match;
        bool pathKnown = false;
        std::shared_ptr<Route> route = findRoute(req.method, req.path, &match, &pathKnown);
        if (!route) {
            out = pathKnown ? HttpResponse::error(405, "Method not allowed.") : HttpResponse::error(404, "Not found.");
        } else {
            HttpRequest request;
            request.method = req.method;
            request.path = req.path;
            for (std::size_t i = 1; i < match.size(); ++i) request.matches.push_back(match[i].str());
            for (const auto& p : req.params) request.params.emplace(p.first, p.second);
            for (const auto& h : req.headers) request.headers.emplace(h.first, h.second);
            request.body = req.body;
            try {
                out = route->handler(request);
            } catch (const std::exception&) {
                out = HttpResponse::error(500, "Internal error.");
            }
        }
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.filePath.empty()) {
        std::shared_ptr<std::FILE> file(std::fopen(out.filePath.c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!file) {
            setError(res, 404, "Not found.");
            return;
        }
        std::int64_t start = 0;
        std::int64_t length = out.fileSize;
        res.set_header("Accept-Ranges", "bytes");
        if (std::string range = req.get_header_value("Range"); !range.empty() && out.status == 200) {
            auto span = singleRange(range, out.fileSize);
            if (!span) {
                res.set_header("Content-Range", "bytes */" + std::to_string(out.fileSize));
                setError(res, 416, "The range cannot be served.");
                return;
            }
            start = span->first;
            length = span->second - span->first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" + std::to_string(out.fileSize));
        }
        res.set_content_provider(static_cast<std::size_t>(length), out.contentType,
                                 [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     if (std::fseek(file.get(), static_cast<long>(start + static_cast<std::int64_t>(offset)),
                                                    SEEK_SET) != 0)
                                         return false;
                                     std::size_t want = std::min(length, sizeof buf);
                                     std::size_t n = std::fread(buf, 1, want, file.get());
                                     if (n == 0) return false;
                                     return sink.write(buf, n);
                                 });
    } else {
        res.set_content(out.body, out.contentType);
    }
}

HttpServer::HttpServer(std::shared_ptr<SettingsFile> settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
}

HttpServer::~HttpServer() { stop(); }

pf::OptError HttpServer::start() {
    if (running()) return std::nullopt;
    pf::Json section = impl_->settings->ensureSection("http", {{"port", 0},
                                                               {"read_timeout_ms", 2000},
                                                               {"write_timeout_ms", 5000},
                                                               {"worker_threads", 32},
                                                               {"keep_alive_max_count", 100},
                                                               {"head_timeout_ms", 4000},
                                                               {"max_connections_per_client", 24},
                                                               {"max_body_bytes", std::int64_t{100} * 1024 * 1024}});
    int wanted = section.value("port", 0);
    auto millis = [&](const char* key, std::int64_t fallback) {
        return std::chrono::milliseconds(std::max<std::int64_t>(1, section.value(key, fallback)));
    };
    auto server = std::make_unique<GuardedServer>();
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    // Also on the library's own error responses.
    server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    server->set_pre_routing_handler(
        [impl](const httplib::Request& req, httplib::Response& res) { return impl->checkHead(req, res); });
    // A client that goes quiet longer than this loses its connection, so slow
    // clients hold a worker only briefly; the pool leaves room beside them.
    server->set_read_timeout(millis("read_timeout_ms", 2000));
    server->set_write_timeout(millis("write_timeout_ms", 5000));
    // Head and body go out in separate writes; without this each response
    // waits for the client's delayed acknowledgement (about 40 ms).
    server->set_tcp_nodelay(true);
    // A request head must be complete this long after it starts, however
    // steadily its bytes trickle in.
    server->headTimeout = millis("head_timeout_ms", 4000);
    std::size_t workers = static_cast<std::size_t>(std::clamp(section.value("worker_threads", 32), 4, 1024));
    // One client never holds every worker.
    server->maxPerClient = static_cast<std::size_t>(std::max(1, section.value("max_connections_per_client", 24)));
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server->set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, section.value("keep_alive_max_count", 100))));
    // The largest body any route takes; each route's own limit is checked first.
    server->set_payload_max_length(static_cast<std::size_t>(
        std::max<std::int64_t>(0, section.value("max_body_bytes", std::int64_t{100} * 1024 * 1024))));
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    // Stopping waits for idle kept-alive connections; keep that wait short.
    server->set_keep_alive_timeout(1);
    int port = 0;
    if (wanted > 0 && wanted < 65536 && server->bind_to_port("127.0.0.1", wanted)) {
        port = wanted;
    } else {
        if (wanted > 0) pf::logLine("backend: HTTP port " + std::to_string(wanted) + " busy, choosing another");
        port = server->bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) return pf::Error{"backend", 2, "cannot bind the loopback HTTP server"};
    if (port != wanted) impl_->settings->updateSection("http", {{"port", port}});
    GuardedServer* raw = server.get();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->port = port;
        impl_->server = std::move(server);
    }
    impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it here.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::nullopt;
}

void HttpServer::stop() {
    std::unique_ptr<GuardedServer> server;
    {
        std::lock_guard lock(impl_->mutex);
        server = std::move(impl_->server);
    }
    if (!server) return;
    server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server != nullptr;
}

int HttpServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::uint64_t HttpServer::addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler,
                                   std::size_t maxBodyBytes) {
    std::lock_guard lock(impl_->mutex);
    auto route = std::make_shared<Route>(
        Route{impl_->nextId++, method, std::regex(pathPattern), std::move(handler), maxBodyBytes});
    impl_->routes.push_back(route);
    return route->id;
}

void HttpServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

void HttpServer::setRefusing(bool refusing) { impl_->refusing.store(refusing); }

}  // namespace backend
