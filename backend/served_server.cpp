#include "backend/served_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/served_scheduler.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<Tcp::socket>;

struct ServedRoute {
    std::uint64_t id = 0;
    std::string method;
    std::regex pattern;
    HttpHandler handler;         // plain routes
    EventStreamHandler stream;   // stream routes
    ServedUpgradeHandler upgrade;  // upgrade routes
    ServedBodyOpener sink;         // routes taking their body as it arrives
    bool eventStreamOnly = false;
    std::size_t maxBodyBytes = 0;
};

const char* servedReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

bool servedHeaderValueSafe(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The head of a response; bodyBytes < 0: none announced (an event stream, delimited by the close).
std::string servedResponseHead(int status, const std::string& contentType, std::int64_t bodyBytes,
                               const std::map<std::string, std::string>& headers, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + servedReasonPhrase(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    if (bodyBytes >= 0) head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    for (const auto& [k, v] : headers)
        if (servedHeaderValueSafe(k) && servedHeaderValueSafe(v)) head += k + ": " + v + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

bool servedIEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool servedContainsI(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (servedIEquals(text.substr(i, part.size()), part)) return true;
    return false;
}

Tcp::socket& lowestLayer(Tcp::socket& s) { return s; }
Tcp::socket& lowestLayer(TlsStream& s) { return s.next_layer(); }

class ServedConnectionBase {
public:
    virtual ~ServedConnectionBase() = default;
    virtual void abort() = 0;
    // On the connection's I/O thread: one event for its stream; none: the stream ends after its events.
    virtual void takeEvent(SharedEventFrame frame) = 0;
};

// One I/O thread and the connections it runs. Each connection lives on one shard, so its handlers
// never run at once and need no strand. Events for a shard's streams are handed over in batches:
// the first event of a batch posts one handler, which writes every event queued by then, instead of
// one post per stream and event.
struct ServedIoShard {
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::mutex outboxMutex;
    std::vector<std::pair<std::shared_ptr<ServedConnectionBase>, SharedEventFrame>> outbox;

    void submit(std::shared_ptr<ServedConnectionBase> conn, SharedEventFrame frame) {
        bool first;
        {
            std::lock_guard lock(outboxMutex);
            first = outbox.empty();
            outbox.emplace_back(std::move(conn), std::move(frame));
        }
        if (first) net::post(io, [this] { flush(); });
    }
    void flush() {
        std::vector<std::pair<std::shared_ptr<ServedConnectionBase>, SharedEventFrame>> batch;
        {
            std::lock_guard lock(outboxMutex);
            batch.swap(outbox);
        }
        for (auto& [conn, frame] : batch) conn->takeEvent(std::move(frame));
    }
};

// A descriptor an upgrade route handed over, closed unless taken.
class ServedTunnelEnd {
public:
    explicit ServedTunnelEnd(int fd) : fd_(fd) {}
    ServedTunnelEnd(ServedTunnelEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ServedTunnelEnd& operator=(ServedTunnelEnd&&) = delete;
    ~ServedTunnelEnd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int take() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> servedPercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int h = hex(text[i + 1]), l = hex(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct ServedServer::Impl : std::enable_shared_from_this<ServedServer::Impl> {
    ServedLimits limits;
    HttpServer* fallback = nullptr;
    std::vector<std::unique_ptr<ServedIoShard>> shards;  // one per I/O thread; the first also accepts
    std::size_t nextShard = 0;                          // on the accepting thread only
    std::vector<std::thread> ioThreads;
    std::unique_ptr<net::thread_pool> handlers;
    std::unique_ptr<Tcp::acceptor> acceptor;
    std::unique_ptr<net::ssl::context> ssl;
    std::unique_ptr<net::steady_timer> acceptRetry;
    std::atomic<bool> stopping{false};
    int port = 0;
    std::string urlHost;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ServedRoute>> routes;
    std::uint64_t nextRouteId = 1;
    std::vector<std::regex> flatErrorPaths;  // addFlatErrorPaths
    std::unordered_map<ServedConnectionBase*, std::weak_ptr<ServedConnectionBase>> connections;
    std::map<std::string, std::size_t> perClient;
    // Connections waiting for a request, the first to go when the server is full (see enter): those that
    // never sent a whole request before those idle between requests, the longest waiting first. So an
    // address holding idle connections never keeps out a member's new one, whatever the descriptor limit.
    struct Waiting {
        ServedConnectionBase* conn;
        std::weak_ptr<ServedConnectionBase> weak;
        std::string client;
    };
    using WaitKey = std::pair<bool, std::uint64_t>;  // (sent a request before, order of waiting)
    std::map<WaitKey, Waiting> waiting;
    std::uint64_t nextWaiting = 0;
    WaitKey startWaiting(ServedConnectionBase* conn, std::weak_ptr<ServedConnectionBase> weak, const std::string& client,
                         bool requestedBefore) {
        std::lock_guard lock(mutex);
        WaitKey key{requestedBefore, nextWaiting++};
        waiting.emplace(key, Waiting{conn, std::move(weak), client});
        return key;
    }
    // False when the connection was closed meanwhile to make room for another.
    bool stopWaiting(const WaitKey& key) {
        std::lock_guard lock(mutex);
        return waiting.erase(key) > 0;
    }

    // Handler work, per client (backend/served_scheduler.h); made by start.
    std::shared_ptr<ServedScheduler> scheduler;
    std::unique_ptr<net::thread_pool> passwordWork;  // password hashing, never on the handlers

    // An answer to the request with this target, its error body in the shape of its path's protocol.
    void shapeError(std::string_view target, HttpResponse& response) const {
        if (response.status < 400 || target.empty()) return;
        auto path = servedPercentDecode(target.substr(0, target.find('?')));
        {
            std::lock_guard lock(mutex);
            if (!path || std::none_of(flatErrorPaths.begin(), flatErrorPaths.end(),
                                      [&](const std::regex& p) { return std::regex_match(*path, p); }))
                return;
        }
        auto body = pf::Json::parse(response.body, nullptr, false);
        if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return;
        const pf::Json& message = body["error"].contains("message") ? body["error"]["message"] : pf::Json();
        if (message.is_string()) response.body = pf::Json{{"error", message}}.dump();
    }

    // Work a connection's close starts (a stream's end disconnects its engine connection: the tree lock,
    // on-disconnect writes) runs on a handler thread, never on the I/O thread that closed it, which
    // would stall every other connection of that thread. Once the handlers are joined, it runs here.
    void runOffIo(std::vector<std::function<void()>> work) {
        auto run = [work = std::move(work)] {
            for (const auto& w : work) {
                try {
                    w();
                } catch (const std::exception&) {
                }
            }
        };
        if (!scheduler || !scheduler->post(run)) run();
    }

    void accept();
    template <class Stream>
    void admit(std::shared_ptr<Stream> stream, const std::string& client, ServedIoShard& shard);
    // Keeps route (with its method and pattern) first or last among the routes; its id.
    std::uint64_t addRoute(ServedRoute route, const std::string& method, const std::string& pattern, bool first);
    // False (and nothing counted) when the client is full, or the server is and no connection waits for a request.
    bool enter(ServedConnectionBase* conn, const std::weak_ptr<ServedConnectionBase>& weak, const std::string& client);
    // Once per connection counted by enter; one closed to make room was let go of then.
    void leave(ServedConnectionBase* conn, const std::string& client, const std::optional<WaitKey>& waitKey) {
        std::lock_guard lock(mutex);
        if (waitKey) waiting.erase(*waitKey);
        if (connections.erase(conn) == 0) return;
        forgetClientLocked(client);
    }
    void forgetClientLocked(const std::string& client) {
        auto it = perClient.find(client);
        if (it != perClient.end() && --it->second == 0) perClient.erase(it);
    }
    std::shared_ptr<ServedRoute> findRoute(const std::string& method, const std::string& path, bool eventStream,
                                           bool upgrade) const {
        std::lock_guard lock(mutex);
        for (const auto& r : routes) {
            bool streamRoute = static_cast<bool>(r->stream);
            if (r->upgrade ? !upgrade || method != "GET"
                           : streamRoute ? (method != "GET" || (r->eventStreamOnly && !eventStream))
                                         : r->method != method)
                continue;
            if (std::regex_match(path, r->pattern)) return r;
        }
        return nullptr;
    }
};

bool ServedServer::Impl::enter(ServedConnectionBase* conn, const std::weak_ptr<ServedConnectionBase>& weak,
                               const std::string& client) {
    std::shared_ptr<ServedConnectionBase> closing;
    {
        std::lock_guard lock(mutex);
        if (auto it = perClient.find(client); it != perClient.end() && it->second >= limits.maxConnectionsPerClient)
            return false;
        if (connections.size() >= limits.maxConnections) {
            if (waiting.empty()) return false;
            // Room is made by the connection waiting longest without a request; it is let go of here
            // and closes on its own thread.
            auto first = waiting.begin();
            closing = first->second.weak.lock();
            connections.erase(first->second.conn);
            forgetClientLocked(first->second.client);
            waiting.erase(first);
        }
        ++perClient[client];
        connections.emplace(conn, weak);
    }
    if (closing) closing->abort();
    return true;
}

namespace {

// One client connection: requests one at a time, then possibly an event stream.
// Everything but send()'s bookkeeping runs on the connection's I/O thread.
template <class Stream>
class ServedConnection : public ServedConnectionBase,
                         public std::enable_shared_from_this<ServedConnection<Stream>> {
public:
    ServedConnection(std::shared_ptr<ServedServer::Impl> server, std::shared_ptr<Stream> stream, std::string client,
                     ServedIoShard& shard)
        : server_(std::move(server)),
          shard_(shard),
          stream_(std::move(stream)),
          timer_(stream_->get_executor()),
          client_(std::move(client)),
          parser_(server_->limits.head) {}

    ~ServedConnection() override {
        if (reportedUnsent_ > 0) server_->scheduler->changeUnsent(client_, reportedUnsent_, 0);
        fireOnClose();
    }

    void start(bool admitted) {
        auto self = this->shared_from_this();
        net::post(stream_->get_executor(), [self, admitted] { self->begin(admitted); });
    }

private:
    void begin(bool admitted) {
        counted_ = admitted;
        if (!admitted) {
            // Over a bound: answer at once (without TLS, where a plain answer can be read) and close.
            if constexpr (std::is_same_v<Stream, Tcp::socket>)
                respond(HttpResponse::error(503, "Too many connections."), true);
            else
                closeNow();
            return;
        }
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            awaitRequest();
            armDeadline(server_->limits.headTimeoutMs, Phase::Handshake);
            auto self = this->shared_from_this();
            stream_->async_handshake(net::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
                if (ec) return self->closeNow();
                self->nextRequest();
            });
        } else {
            nextRequest();
        }
    }

public:
    void abort() override {
        auto self = this->shared_from_this();
        net::post(stream_->get_executor(), [self] { self->closeNow(); });
    }

    // ---- event stream side (any thread) ----
    bool queueEvent(SharedEventFrame frame) {
        if (closed_.load()) return false;
        // One event of any size is taken; a backlog beyond the bound is a client that does not read.
        std::size_t bytes = frame->wire().size();
        std::size_t before = queued_.fetch_add(bytes);
        if (before > 0 && before + bytes > server_->limits.maxStreamQueueBytes) {
            abort();
            return false;
        }
        shard_.submit(this->shared_from_this(), std::move(frame));
        return true;
    }
    void takeEvent(SharedEventFrame frame) override {
        if (closed_.load()) return;
        if (!frame) {
            closeAfterWrites_ = true;
            // Before the stream opened: it opens, sends what was queued, then closes.
            if (streaming_ && out_.empty() && !writing_) closeNow();
            return;
        }
        if (!streaming_) {
            early_.push_back(std::move(frame));
            return;
        }
        out_.push_back(Chunk{{}, std::move(frame), 0});
        out_.back().counted = out_.back().bytes().size();
        noteUnsent(out_.back().bytes().size(), 0);
        if (!writing_) writeNext();
    }
    // Through the same queue as the events, so the end never overtakes an event sent before it.
    void endStream() { shard_.submit(this->shared_from_this(), nullptr); }
    bool isClosed() const { return closed_.load(); }
    void addOnClose(std::function<void()> callback) {
        {
            std::lock_guard lock(closeMutex_);
            if (!closeFired_) {
                onClose_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

private:
    enum class Phase { None, Handshake, Idle, Head, Body, Write, Linger };

    // ---- deadlines ----
    void armDeadline(std::int64_t ms, Phase phase) {
        phase_ = phase;
        ++deadlineGeneration_;
        timer_.expires_after(std::chrono::milliseconds(ms));
        auto self = this->shared_from_this();
        timer_.async_wait([self, gen = deadlineGeneration_](const boost::system::error_code& ec) {
            if (ec || gen != self->deadlineGeneration_ || self->closed_.load()) return;
            if (self->phase_ == Phase::Head || self->phase_ == Phase::Body) {
                self->respond(HttpResponse::error(408, "The request took too long."), true);
            } else {
                self->closeNow();
            }
        });
    }
    void disarm() {
        phase_ = Phase::None;
        ++deadlineGeneration_;
        timer_.cancel();
    }

    // ---- requests ----
    void nextRequest() {
        if (closed_.load()) return;
        parser_ = HttpHeadParser(server_->limits.head);
        body_.clear();
        headStarted_ = false;
        awaitRequest();
        if (!in_.empty()) {
            headStarted_ = true;
            armDeadline(server_->limits.headTimeoutMs, Phase::Head);
            std::string pending;
            pending.swap(in_);
            takeHeadBytes(pending);
            return;
        }
        armDeadline(server_->limits.idleTimeoutMs, Phase::Idle);
        readMore();
    }

    void readMore() {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
        auto self = this->shared_from_this();
        stream_->async_read_some(net::buffer(buffer_.get(), kReadChunk),
                                 [self](const boost::system::error_code& ec, std::size_t n) {
                                     if (ec || self->closed_.load()) return self->closeNow();
                                     self->onBytes(std::string_view(self->buffer_.get(), n));
                                 });
    }

    void onBytes(std::string_view bytes) {
        if (parser_.state() == HttpHeadParser::State::Reading) {
            if (!headStarted_) {
                headStarted_ = true;
                armDeadline(server_->limits.headTimeoutMs, Phase::Head);
            }
            takeHeadBytes(bytes);
            return;
        }
        in_.append(bytes);
        takeBody();
    }

    void takeHeadBytes(std::string_view bytes) {
        std::size_t taken = parser_.feed(bytes);
        if (parser_.state() == HttpHeadParser::State::Refused)
            return respond(HttpResponse::error(parser_.status(), parser_.reason()), true);
        if (parser_.state() == HttpHeadParser::State::Reading) return readMore();
        in_.assign(bytes.substr(taken));
        onHead();
    }

    // Until its head is whole, the connection may be closed to make room for another (Impl::enter).
    void awaitRequest() {
        if (!waitKey_) waitKey_ = server_->startWaiting(this, this->weak_from_this(), client_, requested_);
    }

    void onHead() {
        // Closed meanwhile to make room: its close is on its way.
        if (waitKey_ && !server_->stopWaiting(*std::exchange(waitKey_, std::nullopt))) return;
        requested_ = true;
        request_ = HttpRequest{};
        request_.method = parser_.method();
        const std::string& target = parser_.target();
        auto q = target.find('?');
        auto path = servedPercentDecode(std::string_view(target).substr(0, q));
        if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
            return respond(HttpResponse::error(400, "Malformed request target."), true);
        request_.path = *path;
        if (q != std::string::npos) {
            std::string_view query = std::string_view(target).substr(q + 1);
            while (!query.empty()) {
                auto amp = query.find('&');
                std::string_view part = query.substr(0, amp);
                query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
                if (part.empty()) continue;
                auto eq = part.find('=');
                auto key = servedPercentDecode(part.substr(0, eq), true);
                auto value = servedPercentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
                if (!key || !value) return respond(HttpResponse::error(400, "Malformed query."), true);
                request_.params.emplace(std::move(*key), std::move(*value));
            }
        }
        for (const auto& [k, v] : parser_.fields()) request_.headers.emplace(k, v);
        request_.remoteAddress = client_;
        requestOpen_ = true;
        auto connection = request_.header("Connection");
        keepAlive_ = parser_.version() == "HTTP/1.1" && !(connection && servedContainsI(*connection, "close"));
        bool eventStream = false;
        if (auto accept = request_.header("Accept")) eventStream = servedContainsI(*accept, "text/event-stream");
        route_ = server_->findRoute(request_.method, request_.path, eventStream, request_.header("Upgrade").has_value());
        if (std::smatch groups; route_ && std::regex_match(request_.path, groups, route_->pattern))
            for (std::size_t i = 1; i < groups.size(); ++i) request_.matches.push_back(groups[i].str());
        std::size_t limit = 0;
        work_ = HttpRouteWork::Ordinary;
        if (route_) {
            limit = route_->stream || route_->upgrade ? 0 : route_->maxBodyBytes;
        } else if (server_->fallback) {
            HttpRouteTraits traits = server_->fallback->routeTraits(request_.method, request_.path);
            limit = traits.maxBodyBytes;
            work_ = traits.work;
        }
        bodyBytes_ = parser_.bodyBytes();
        if (bodyBytes_ > limit) return respond(HttpResponse::error(413, "The request body is too large."), true);
        if (route_ && route_->upgrade) {
            // Relayed as it came: the head, then whatever follows it.
            tunnelHead_ = parser_.method() + " " + parser_.target() + " " + parser_.version() + "\r\n";
            for (const auto& [k, v] : parser_.fields()) tunnelHead_ += k + ": " + v + "\r\n";
            tunnelHead_ += "\r\n";
            return dispatch();
        }
        if (route_ && route_->sink) return openSink();
        if (bodyBytes_ > 0 && in_.size() < bodyBytes_) {
            if (auto expect = request_.header("Expect"); expect && servedIEquals(*expect, "100-continue"))
                enqueue("HTTP/1.1 100 Continue\r\n\r\n", false);
            armDeadline(server_->limits.bodyTimeoutMs, Phase::Body);
        }
        takeBody();
    }

    void takeBody() {
        if (sink_) return feedSink();
        if (in_.size() < bodyBytes_) return readMore();
        request_.body = in_.substr(0, static_cast<std::size_t>(bodyBytes_));
        in_.erase(0, static_cast<std::size_t>(bodyBytes_));
        dispatch();
    }

    void dispatch() {
        disarm();
        auto self = this->shared_from_this();
        auto run = [self, route = route_, request = std::move(request_)](std::shared_ptr<void> turn) mutable {
            if (route && route->upgrade) return self->takeUpgrade(*route, request);
            bool headOnly = request.method == "HEAD";
            bool largeBody = request.body.size() >= kTrimAfterBodyBytes;
            std::optional<std::string> range = request.header("Range");
            HttpResponse response;
            bool opened = false;
            try {
                if (route && route->stream) {
                    auto events = std::make_shared<Events>(self);
                    response = route->stream(request, events);
                    opened = response.status == 200;
                } else if (route) {
                    response = route->handler(request);
                } else if (self->server_->fallback) {
                    response = self->server_->fallback->dispatch(std::move(request));
                } else {
                    response = HttpResponse::error(404, "Not found.");
                }
            } catch (const std::exception&) {
                response = HttpResponse::error(500, "Internal error.");
                opened = false;
            }
            // What a large body was parsed into is free now, but stays with this thread's allocator
            // arena unless given back: each large write would keep its peak in whichever arena it ran.
            if (largeBody) ::malloc_trim(0);
            // A refused stream ends with its answer, as an opened one ends with its close.
            bool streamRoute = route && route->stream;
            net::post(self->stream_->get_executor(), [self, response = std::move(response), opened, headOnly,
                                                      streamRoute, range = std::move(range), turn]() mutable {
                if (self->closed_.load()) return;
                if (opened) return self->openStream();
                self->respond(std::move(response), !self->keepAlive_ || streamRoute, headOnly, range);
            });
        };
        if (work_ != HttpRouteWork::PasswordHashing) return server_->scheduler->run(client_, std::move(run));
        if (!server_->scheduler->runOrRefuse(client_, [run = std::move(run)]() mutable { run(nullptr); })) {
            HttpResponse busy = HttpResponse::error(503, "Too many sign-ins at once; try again shortly.");
            busy.headers["Retry-After"] = "1";
            respond(std::move(busy), !keepAlive_);
        }
    }

    // ---- responses ----
    void respond(HttpResponse response, bool close, bool headOnly = false,
                 const std::optional<std::string>& range = std::nullopt) {
        if (closed_.load()) return;
        disarm();
        requestOpen_ = false;
        sink_.reset();
        server_->shapeError(parser_.target(), response);
        closeAfterWrites_ = close;
        if (!response.filePath.empty()) return respondFile(std::move(response), close, headOnly, range);
        std::int64_t length = static_cast<std::int64_t>(response.body.size());
        std::string text = servedResponseHead(response.status, response.status == 204 ? "" : response.contentType,
                                              response.status == 204 ? -1 : length, response.headers, close);
        if (!headOnly && response.status != 204) text += response.body;
        enqueue(std::move(text), false);
    }

    void respondFile(HttpResponse response, bool close, bool headOnly, const std::optional<std::string>& range) {
        std::shared_ptr<std::FILE> file(std::fopen(response.filePath.c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!file) return respond(HttpResponse::error(404, "Not found."), close);
        std::int64_t start = 0, length = response.fileSize;
        response.headers["Accept-Ranges"] = "bytes";
        if (range && response.status == 200) {
            auto span = httpSingleRange(*range, response.fileSize);
            if (!span) {
                HttpResponse refused = HttpResponse::error(416, "The range cannot be served.");
                refused.headers["Content-Range"] = "bytes */" + std::to_string(response.fileSize);
                return respond(std::move(refused), close);
            }
            start = span->first;
            length = span->second - span->first + 1;
            response.status = 206;
            response.headers["Content-Range"] = "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" +
                                                std::to_string(response.fileSize);
        }
        enqueue(servedResponseHead(response.status, response.contentType, length, response.headers, close), false);
        if (headOnly || length <= 0) return;
        if (std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) {
            closeAfterWrites_ = true;
            return;
        }
        file_ = std::move(file);
        fileLeft_ = length;
        if (!writing_) writeNext();
    }

    // ---- bodies taken as they arrive ----
    void openSink() {
        armDeadline(server_->limits.bodyTimeoutMs, Phase::Body);
        bodyLeft_ = bodyBytes_;
        auto self = this->shared_from_this();
        server_->scheduler->run(client_, [self, opener = route_->sink, head = request_](std::shared_ptr<void> turn) {
            std::variant<std::unique_ptr<ServedBodySink>, HttpResponse> opened;
            try {
                opened = opener(head);
            } catch (const std::exception&) {
                opened = HttpResponse::error(500, "Internal error.");
            }
            if (auto* sink = std::get_if<std::unique_ptr<ServedBodySink>>(&opened); sink && !*sink)
                opened = HttpResponse::error(500, "Internal error.");
            net::post(self->stream_->get_executor(), [self, opened = std::move(opened), turn]() mutable {
                if (self->closed_.load()) return;
                if (auto* refusal = std::get_if<HttpResponse>(&opened)) return self->respond(std::move(*refusal), true);
                self->sink_ = std::move(std::get<std::unique_ptr<ServedBodySink>>(opened));
                if (auto expect = self->request_.header("Expect");
                    expect && servedIEquals(*expect, "100-continue") && self->in_.size() < self->bodyLeft_)
                    self->enqueue("HTTP/1.1 100 Continue\r\n\r\n", false);
                self->feedSink();
            });
        });
    }

    // Hands what arrived of the body to the sink, one piece at a time, then reads more.
    void feedSink() {
        if (sinkBusy_ || !sink_) return;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), bodyLeft_));
        if (n == 0) return bodyLeft_ == 0 ? finishSink() : readMore();
        std::string piece = in_.substr(0, n);
        in_.erase(0, n);
        bodyLeft_ -= n;
        sinkBusy_ = true;
        auto self = this->shared_from_this();
        server_->scheduler->run(client_, [self, sink = sink_, piece = std::move(piece)](std::shared_ptr<void> turn) {
            std::optional<HttpResponse> refusal;
            try {
                refusal = sink->write(piece);
            } catch (const std::exception&) {
                refusal = HttpResponse::error(500, "Internal error.");
            }
            net::post(self->stream_->get_executor(), [self, sink, refusal = std::move(refusal), turn]() mutable {
                self->sinkBusy_ = false;
                // Closed or answered meanwhile (a deadline): the sink is dropped, and discards.
                if (self->closed_.load() || self->sink_ != sink) return;
                if (refusal) return self->respond(std::move(*refusal), true);
                self->feedSink();
            });
        });
    }

    void finishSink() {
        disarm();
        std::shared_ptr<ServedBodySink> sink = std::move(sink_);
        auto self = this->shared_from_this();
        server_->scheduler->run(client_, [self, sink = std::move(sink)](std::shared_ptr<void> turn) {
            HttpResponse response;
            try {
                response = sink->finish();
            } catch (const std::exception&) {
                response = HttpResponse::error(500, "Internal error.");
            }
            net::post(self->stream_->get_executor(), [self, response = std::move(response), turn]() mutable {
                if (self->closed_.load()) return;
                self->respond(std::move(response), !self->keepAlive_);
            });
        });
    }

    // ---- upgraded connections ----
    // On a handler thread.
    void takeUpgrade(const ServedRoute& route, const HttpRequest& request) {
        ServedUpgrade taken;
        try {
            taken = route.upgrade(request);
        } catch (const std::exception&) {
            taken = {-1, HttpResponse::error(500, "Internal error.")};
        }
        auto self = this->shared_from_this();
        net::post(self->stream_->get_executor(), [self, end = ServedTunnelEnd(taken.fd),
                                                  refusal = std::move(taken.refusal)]() mutable {
            if (self->closed_.load()) return;
            int fd = end.take();
            if (fd < 0) return self->respond(std::move(refusal), true);
            self->startTunnel(fd);
        });
    }

    void startTunnel(int fd) {
        disarm();
        requestOpen_ = false;
        boost::system::error_code ec;
        tunnel_ = std::make_unique<net::local::stream_protocol::socket>(stream_->get_executor());
        tunnel_->assign(net::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return closeNow();
        }
        buffer_.reset();
        upward_ = std::make_unique<char[]>(kTunnelChunk);
        downward_ = std::make_unique<char[]>(kTunnelChunk);
        tunnelHead_ += in_;
        in_.clear();
        in_.shrink_to_fit();
        auto self = this->shared_from_this();
        net::async_write(*tunnel_, net::buffer(tunnelHead_), [self](const boost::system::error_code& e, std::size_t) {
            if (e || self->closed_.load()) return self->closeNow();
            self->tunnelHead_.clear();
            self->tunnelHead_.shrink_to_fit();
            self->relayUpward();
        });
        relayDownward();
    }

    // The client's bytes to the tunnel, one read at a time.
    void relayUpward() {
        auto self = this->shared_from_this();
        stream_->async_read_some(net::buffer(upward_.get(), kTunnelChunk), [self](const boost::system::error_code& ec,
                                                                                  std::size_t n) {
            if (ec || self->closed_.load()) return self->closeNow();
            net::async_write(*self->tunnel_, net::buffer(self->upward_.get(), n),
                             [self](const boost::system::error_code& e, std::size_t) {
                                 if (e || self->closed_.load()) return self->closeNow();
                                 self->relayUpward();
                             });
        });
    }

    // The tunnel's bytes to the client; a client that does not take them within the write timeout is dropped.
    void relayDownward() {
        auto self = this->shared_from_this();
        tunnel_->async_read_some(net::buffer(downward_.get(), kTunnelChunk), [self](const boost::system::error_code& ec,
                                                                                    std::size_t n) {
            if (ec || self->closed_.load()) return self->closeNow();
            self->armDeadline(self->server_->limits.writeTimeoutMs, Phase::Write);
            net::async_write(*self->stream_, net::buffer(self->downward_.get(), n),
                             [self](const boost::system::error_code& e, std::size_t) {
                                 if (e || self->closed_.load()) return self->closeNow();
                                 self->disarm();
                                 self->relayDownward();
                             });
        });
    }

    void openStream() {
        streaming_ = true;
        buffer_.reset();
        in_.clear();
        in_.shrink_to_fit();
        enqueue(servedResponseHead(200, "text/event-stream", -1, {{"Cache-Control", "no-cache"}}, true), false);
        for (auto& e : early_) takeEvent(std::move(e));
        early_.clear();
        early_.shrink_to_fit();
        watchStreamClient();
    }

    // The client of a stream sends nothing more; a read tells when it goes.
    void watchStreamClient() {
        auto self = this->shared_from_this();
        stream_->async_read_some(net::buffer(probe_, sizeof probe_),
                                 [self](const boost::system::error_code& ec, std::size_t) {
                                     // Anything but silence (bytes, end, error) ends the stream.
                                     (void)ec;
                                     self->closeNow();
                                 });
    }

    // What waits to be written counts against the client's bound in whole steps, so the small
    // backlog of a stream that reads never touches the shared count.
    void noteUnsent(std::size_t added, std::size_t removed) {
        unsent_ = unsent_ + added - removed;
        std::size_t step = unsent_ / kUnsentStep * kUnsentStep;
        if (step == reportedUnsent_) return;
        server_->scheduler->changeUnsent(client_, reportedUnsent_, step);
        reportedUnsent_ = step;
    }

    void enqueue(std::string text, bool counted) {
        std::size_t bytes = counted ? text.size() : 0;
        out_.push_back(Chunk{std::move(text), nullptr, bytes});
        noteUnsent(out_.back().own.size(), 0);
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (closed_.load()) return;
        if (out_.empty() && file_ && fileLeft_ > 0) {
            std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(fileLeft_, 64 * 1024)), '\0');
            std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file_.get());
            if (n == 0) return closeNow();
            chunk.resize(n);
            fileLeft_ -= static_cast<std::int64_t>(n);
            if (fileLeft_ <= 0) file_.reset();
            out_.push_back(Chunk{std::move(chunk), nullptr, 0});
            noteUnsent(n, 0);
        }
        if (out_.empty()) {
            writing_ = false;
            if (streaming_) {
                // The write watch stops by itself once it sees no write.
                if (closeAfterWrites_) closeNow();
                return;
            }
            // Refused at the door, it sent nothing worth reading: it closes at once, so a flood of
            // connections past a bound holds no descriptors lingering.
            if (closeAfterWrites_) return counted_ ? closeAfterLinger() : closeNow();
            // Only an interim answer (100 Continue) went out: the request's body comes next.
            if (requestOpen_) return;
            return nextRequest();
        }
        writing_ = true;
        // Several queued chunks go out in one write: gathered from where they lie on a plain socket,
        // copied into one record under TLS (which would make a record and a write of each).
        constexpr std::size_t kWriteBatchBytes = 64 * 1024, kWriteBatchChunks = 64;
        std::size_t taken = 0, bytes = 0;
        gather_.clear();
        for (const Chunk& c : out_) {
            if (taken > 0 && (bytes + c.bytes().size() > kWriteBatchBytes || taken == kWriteBatchChunks)) break;
            gather_.emplace_back(c.bytes().data(), c.bytes().size());
            bytes += c.bytes().size();
            ++taken;
        }
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            if (taken > 1) {
                std::string joined;
                joined.reserve(bytes);
                for (const auto& b : gather_) joined.append(static_cast<const char*>(b.data()), b.size());
                std::size_t counted = 0;
                for (std::size_t i = 0; i < taken; ++i) {
                    counted += out_.front().counted;
                    out_.pop_front();
                }
                out_.push_front(Chunk{std::move(joined), nullptr, counted});
                taken = 1;
                gather_.assign(1, net::const_buffer(out_.front().own.data(), out_.front().own.size()));
            }
        }
        if (streaming_) watchWrite();
        else armDeadline(server_->limits.writeTimeoutMs, Phase::Write);
        auto self = this->shared_from_this();
        net::async_write(*stream_, gather_, [self, taken](const boost::system::error_code& ec, std::size_t) {
            // Closed meanwhile (a deadline, the client gone): the queue is already dropped.
            if (ec || self->closed_.load()) return self->closeNow();
            std::size_t counted = 0, sent = 0;
            for (std::size_t i = 0; i < taken; ++i) {
                counted += self->out_.front().counted;
                sent += self->out_.front().bytes().size();
                self->out_.pop_front();
            }
            self->queued_.fetch_sub(counted);
            self->noteUnsent(0, sent);
            self->writeNext();
        });
    }

    // A stream's writes are watched lazily: a write only notes when it began, and one timer, armed
    // when a write starts and none is armed, closes the stream once a write has waited
    // write_timeout_ms. Arming and cancelling a timer for each event would cost more than the event.
    void watchWrite() {
        writeSince_ = std::chrono::steady_clock::now();
        if (watching_) return;
        watching_ = true;
        armWatch(std::chrono::milliseconds(server_->limits.writeTimeoutMs));
    }
    void armWatch(std::chrono::steady_clock::duration after) {
        phase_ = Phase::Write;
        ++deadlineGeneration_;
        timer_.expires_after(after);
        auto self = this->shared_from_this();
        timer_.async_wait([self, gen = deadlineGeneration_](const boost::system::error_code& ec) {
            if (ec || gen != self->deadlineGeneration_ || self->closed_.load()) return;
            if (!self->writing_) {
                self->watching_ = false;
                self->phase_ = Phase::None;
                return;
            }
            auto waited = std::chrono::steady_clock::now() - self->writeSince_;
            auto limit = std::chrono::milliseconds(self->server_->limits.writeTimeoutMs);
            if (waited >= limit) return self->closeNow();
            self->armWatch(limit - waited);
        });
    }

    // A refused request's body may still be on its way: closing at once would reset the connection,
    // and the client could lose the answer it was sent. Stop sending, drop what arrives for a moment
    // (bounded in time and bytes), then close.
    void closeAfterLinger() {
        if (closed_.load()) return;
        boost::system::error_code ignored;
        lowestLayer(*stream_).shutdown(Tcp::socket::shutdown_send, ignored);
        lingered_ = 0;
        armDeadline(server_->limits.lingerMs, Phase::Linger);
        lingerRead();
    }
    void lingerRead() {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
        auto self = this->shared_from_this();
        lowestLayer(*stream_).async_read_some(net::buffer(buffer_.get(), kReadChunk),
                                              [self](const boost::system::error_code& ec, std::size_t n) {
                                                  if (ec || self->closed_.load()) return self->closeNow();
                                                  self->lingered_ += n;
                                                  if (self->lingered_ > self->server_->limits.lingerBytes)
                                                      return self->closeNow();
                                                  self->lingerRead();
                                              });
    }

    void closeNow() {
        if (closed_.exchange(true)) return;
        disarm();
        boost::system::error_code ignored;
        lowestLayer(*stream_).shutdown(Tcp::socket::shutdown_both, ignored);
        lowestLayer(*stream_).close(ignored);
        if (tunnel_) tunnel_->close(ignored);
        out_.clear();
        noteUnsent(0, unsent_);
        file_.reset();
        sink_.reset();
        if (counted_) server_->leave(this, client_, waitKey_);
        counted_ = false;
        waitKey_.reset();
        fireOnClose();
    }

    void fireOnClose() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(closeMutex_);
            if (closeFired_) return;
            closeFired_ = true;
            callbacks.swap(onClose_);
        }
        if (!callbacks.empty()) server_->runOffIo(std::move(callbacks));
    }

    // The EventStream a stream route keeps.
    class Events : public EventStream {
    public:
        explicit Events(std::weak_ptr<ServedConnection> conn) : conn_(std::move(conn)) {}
        bool send(std::string_view event, std::string_view data, std::string_view id) override {
            if (closed()) return false;
            return sendFrame(makeEventFrame(event, data, id));
        }
        bool sendFrame(const SharedEventFrame& frame) override {
            auto c = conn_.lock();
            return c && c->queueEvent(frame);
        }
        void close() override {
            if (auto c = conn_.lock()) c->endStream();
        }
        bool closed() const override {
            auto c = conn_.lock();
            return !c || c->isClosed();
        }
        void onClose(std::function<void()> callback) override {
            if (auto c = conn_.lock()) return c->addOnClose(std::move(callback));
            callback();
        }

    private:
        std::weak_ptr<ServedConnection> conn_;
    };

    struct Chunk {
        std::string own;          // a response's bytes
        SharedEventFrame frame;   // or an event's, shared with the other streams it went to
        std::size_t counted;      // bytes of events in it, which count against the stream's bound
        std::string_view bytes() const { return frame ? std::string_view(frame->wire()) : std::string_view(own); }
    };

    static constexpr std::size_t kReadChunk = 8192;
    static constexpr std::size_t kUnsentStep = 64 * 1024;
    // Bodies from this size on are followed by a trim of the allocator's free memory (a few
    // milliseconds; such writes are rare and take far longer themselves).
    static constexpr std::size_t kTrimAfterBodyBytes = 1024 * 1024;
    std::size_t unsent_ = 0, reportedUnsent_ = 0;
    std::size_t lingered_ = 0;
    static constexpr std::size_t kTunnelChunk = 64 * 1024;

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    std::shared_ptr<Stream> stream_;
    net::steady_timer timer_;
    std::string client_;
    HttpHeadParser parser_;
    std::unique_ptr<char[]> buffer_;
    char probe_[16];
    std::string in_;
    std::string body_;
    std::uint64_t bodyBytes_ = 0;
    HttpRequest request_;
    std::shared_ptr<ServedRoute> route_;
    HttpRouteWork work_ = HttpRouteWork::Ordinary;
    bool keepAlive_ = true;
    bool headStarted_ = false;
    bool counted_ = false;
    bool requested_ = false;  // a whole request head came before
    std::optional<ServedServer::Impl::WaitKey> waitKey_;  // while waiting for a request
    Phase phase_ = Phase::None;
    std::uint64_t deadlineGeneration_ = 0;
    std::deque<Chunk> out_;
    std::vector<net::const_buffer> gather_;
    bool writing_ = false;
    bool closeAfterWrites_ = false;
    bool streaming_ = false;
    bool watching_ = false;
    std::chrono::steady_clock::time_point writeSince_;
    std::vector<SharedEventFrame> early_;
    bool requestOpen_ = false;  // a request is read and not answered yet
    // A body taken as it arrives: its sink, the bytes still to come, a piece being written.
    std::shared_ptr<ServedBodySink> sink_;
    std::uint64_t bodyLeft_ = 0;
    bool sinkBusy_ = false;
    // An upgraded connection relayed to a local socket.
    std::unique_ptr<net::local::stream_protocol::socket> tunnel_;
    std::string tunnelHead_;
    std::unique_ptr<char[]> upward_, downward_;
    std::shared_ptr<std::FILE> file_;
    std::int64_t fileLeft_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> queued_{0};
    std::mutex closeMutex_;
    bool closeFired_ = false;
    std::vector<std::function<void()>> onClose_;

    friend class Events;
};

}  // namespace

template <class Stream>
void ServedServer::Impl::admit(std::shared_ptr<Stream> stream, const std::string& client, ServedIoShard& shard) {
    auto conn = std::make_shared<ServedConnection<Stream>>(shared_from_this(), std::move(stream), client, shard);
    bool admitted = !stopping.load() && enter(conn.get(), conn, client);
    conn->start(admitted);
}

void ServedServer::Impl::accept() {
    auto self = shared_from_this();
    // Connections are dealt to the I/O threads in turn.
    ServedIoShard& shard = *shards[nextShard++ % shards.size()];
    acceptor->async_accept(shard.io, [self, &shard](const boost::system::error_code& ec, Tcp::socket socket) {
        if (self->stopping.load()) return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->acceptRetry->expires_after(std::chrono::milliseconds(50));
            self->acceptRetry->async_wait([self](const boost::system::error_code& e) {
                if (!e && !self->stopping.load()) self->accept();
            });
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(Tcp::no_delay(true), ignored);
        std::string client = socket.remote_endpoint(ignored).address().to_string();
        try {
            if (self->ssl) {
                self->admit(std::make_shared<TlsStream>(std::move(socket), *self->ssl), client, shard);
            } else {
                self->admit(std::make_shared<Tcp::socket>(std::move(socket)), client, shard);
            }
        } catch (const std::exception& e) {
            pf::logLine(std::string("served: a connection failed: ") + e.what());
        }
        self->accept();
    });
}

ServedServer::ServedServer(ServedLimits limits, HttpServer* fallback) : impl_(std::make_shared<Impl>()) {
    impl_->limits = limits;
    impl_->fallback = fallback;
}

ServedServer::~ServedServer() { stop(); }

pf::OptError ServedServer::start(const std::string& host, int port, std::optional<Tls> tls) {
    Impl& d = *impl_;
    if (d.acceptor) return std::nullopt;
    if (d.shards.empty())
        for (std::size_t i = 0; i < d.limits.ioThreads; ++i) d.shards.push_back(std::make_unique<ServedIoShard>());
    try {
        if (tls) {
            d.ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            d.ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
            d.ssl->use_certificate_chain_file(tls->certFile);
            d.ssl->use_private_key_file(tls->keyFile, net::ssl::context::pem);
        }
        auto address = net::ip::make_address(host);
        Tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        d.acceptor = std::make_unique<Tcp::acceptor>(d.shards.front()->io);
        d.acceptor->open(endpoint.protocol());
        d.acceptor->set_option(Tcp::acceptor::reuse_address(true));
        d.acceptor->bind(endpoint);
        d.acceptor->listen(4096);
        d.port = d.acceptor->local_endpoint().port();
        std::string shown = address.is_unspecified()
                                ? (address.is_v6() ? std::string("[::1]") : std::string("127.0.0.1"))
                                : (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
        d.urlHost = std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(d.port);
    } catch (const std::exception& e) {
        d.acceptor.reset();
        d.ssl.reset();
        return pf::Error{"served", 1, std::string("cannot serve on ") + host + ":" + std::to_string(port) + ": " +
                                          e.what()};
    }
    d.acceptRetry = std::make_unique<net::steady_timer>(d.shards.front()->io);
    d.handlers = std::make_unique<net::thread_pool>(d.limits.handlerThreads);
    d.passwordWork = std::make_unique<net::thread_pool>(d.limits.passwordThreads);
    d.scheduler = std::make_shared<ServedScheduler>(
        ServedScheduler::Limits{d.limits.maxHandlersPerClient, d.limits.maxUnsentBytesPerClient,
                                d.limits.passwordThreads + d.limits.maxQueuedPasswordRequests},
        [pool = d.handlers.get()](std::function<void()> work) { net::post(*pool, std::move(work)); },
        [pool = d.passwordWork.get()](std::function<void()> work) { net::post(*pool, std::move(work)); });
    for (auto& shard : d.shards) shard->work.emplace(shard->io.get_executor());
    d.accept();
    for (auto& shard : d.shards)
        d.ioThreads.emplace_back([shard = shard.get()] {
            pf::setCurrentThreadName("backend.served");
            for (;;) {
                try {
                    shard->io.run();
                    return;
                } catch (const std::exception& e) {
                    pf::logLine(std::string("served: ") + e.what());
                }
            }
        });
    return std::nullopt;
}

void ServedServer::stop() {
    Impl& d = *impl_;
    if (!d.acceptor || d.stopping.exchange(true)) return;
    net::post(d.shards.front()->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        impl->acceptRetry->cancel();
    });
    std::vector<std::shared_ptr<ServedConnectionBase>> open;
    {
        std::lock_guard lock(d.mutex);
        for (auto& [raw, weak] : d.connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->abort();
    open.clear();
    // The closes run on the I/O threads, in order: once each thread has passed this point, every close
    // has handed its work (streams' ends) to the handlers, which the join below waits for.
    std::vector<std::future<void>> passed;
    for (auto& shard : d.shards) {
        auto mark = std::make_shared<std::promise<void>>();
        passed.push_back(mark->get_future());
        net::post(shard->io, [mark] { mark->set_value(); });
    }
    for (auto& p : passed) p.wait_for(std::chrono::seconds(10));
    // Handlers still running finish (a write waits for its commit); their answers find closed connections.
    d.handlers->join();
    d.passwordWork->join();
    d.scheduler->close();
    for (auto& shard : d.shards) {
        shard->work.reset();
        shard->io.stop();
    }
    for (auto& t : d.ioThreads)
        if (t.joinable()) t.join();
    d.ioThreads.clear();
    // No thread runs the loop now: close the listening socket here (the posted close may not
    // have run) and let what is left finish, so no connection keeps the server alive.
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
    // A handler on one shard may post to another: until none runs anything.
    try {
        for (auto& shard : d.shards) shard->io.restart();
        for (bool ran = true; ran;) {
            ran = false;
            for (auto& shard : d.shards) ran = shard->io.poll() > 0 || ran;
        }
    } catch (const std::exception& e) {
        pf::logLine(std::string("served: ") + e.what());
    }
    // Jobs that waited their turn hold their connections, which hold the server: let them go.
    d.scheduler->dropWaiting();
}

int ServedServer::port() const { return impl_->port; }

const ServedLimits& ServedServer::limits() const { return impl_->limits; }

std::string ServedServer::baseUrl() const { return impl_->urlHost; }

std::uint64_t ServedServer::Impl::addRoute(ServedRoute route, const std::string& method, const std::string& pattern,
                                           bool first) {
    auto r = std::make_shared<ServedRoute>(std::move(route));
    r->method = method;
    r->pattern = std::regex(pattern);
    std::lock_guard lock(mutex);
    r->id = nextRouteId++;
    if (first)
        routes.insert(routes.begin(), r);
    else
        routes.push_back(r);
    return r->id;
}

std::uint64_t ServedServer::addStreamRoute(const std::string& pattern, EventStreamHandler handler,
                                           bool eventStreamOnly) {
    ServedRoute r;
    r.stream = std::move(handler);
    r.eventStreamOnly = eventStreamOnly;
    // Stream routes are tried before plain routes of the same path.
    return impl_->addRoute(std::move(r), "GET", pattern, true);
}

std::uint64_t ServedServer::addRoute(const std::string& method, const std::string& pattern, HttpHandler handler,
                                     std::size_t maxBodyBytes) {
    ServedRoute r;
    r.handler = std::move(handler);
    r.maxBodyBytes = maxBodyBytes;
    return impl_->addRoute(std::move(r), method, pattern, false);
}

std::uint64_t ServedServer::addUpgradeRoute(const std::string& pattern, ServedUpgradeHandler handler) {
    ServedRoute r;
    r.upgrade = std::move(handler);
    // Only requests asking to upgrade reach it, ahead of every other route of the path.
    return impl_->addRoute(std::move(r), "GET", pattern, true);
}

std::uint64_t ServedServer::addBodySinkRoute(const std::string& method, const std::string& pattern,
                                             ServedBodyOpener opener, std::size_t maxBodyBytes) {
    ServedRoute r;
    r.sink = std::move(opener);
    r.maxBodyBytes = maxBodyBytes;
    return impl_->addRoute(std::move(r), method, pattern, false);
}

void ServedServer::addFlatErrorPaths(const std::string& pattern) {
    std::lock_guard lock(impl_->mutex);
    impl_->flatErrorPaths.emplace_back(pattern);
}

void ServedServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

std::size_t ServedServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

}  // namespace backend
