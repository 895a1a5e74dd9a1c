#pragma once
// A connection's requests, one at a time: the head and its deadlines, the body, the handler's answer
// (a file's range among them), the close after a refusal. At an event stream, an upgrade or a body
// taken as it arrives, the socket goes to a session of its own. Included only by served_server.cpp
// (see backend/served_server_parts.h).
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <variant>

#include "backend/served_socket.h"

namespace backend {

template <class Stream>
class ServedEventSession;
template <class Stream>
class ServedTunnelSession;
template <class Stream>
class ServedUploadSession;
template <class Stream>
class ServedH2Session;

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

// A range of a file as an answer's body, read a piece at a time.
class ServedFileSource : public HttpBodySource {
public:
    ServedFileSource(std::shared_ptr<std::FILE> file, std::uint64_t length) : file_(std::move(file)), size_(length) {}
    std::uint64_t size() const override { return size_; }
    bool next(std::string& out, std::size_t about) override {
        std::size_t at = out.size();
        out.resize(at + about);
        std::size_t n = std::fread(out.data() + at, 1, about, file_.get());
        out.resize(at + n);
        return n > 0;
    }

private:
    std::shared_ptr<std::FILE> file_;
    std::uint64_t size_;
};

// Everything runs on the connection's I/O thread, but the handlers' work.
template <class Stream>
class ServedHttpSession : public ServedSession, public std::enable_shared_from_this<ServedHttpSession<Stream>> {
public:
    // requested: a whole request came on this connection before.
    ServedHttpSession(std::shared_ptr<ServedServer::Impl> server, ServedIoShard& shard, ServedSocket<Stream> socket,
                      bool requested = false)
        : server_(std::move(server)),
          shard_(shard),
          socket_(std::move(socket)),
          deadline_(shard.io),
          parser_(server_->limits.head),
          requested_(requested),
          outbox_(server_->scheduler, socket_.client) {}

    // Counts the new connection, waiting for its first request from now on. Once admitted it may be closed
    // to make room (abort) before its I/O thread begins it, so all it holds is set under the server's
    // lock, before any other thread can reach it.
    bool admit() {
        socket_.owner = this;
        socket_.counted = true;
        if (server_->enter(this, this->weak_from_this(), socket_.client, waitKey_)) return true;
        socket_.counted = false;  // (never reachable from another thread)
        return false;
    }
    // Begins the connection on its I/O thread; one not admitted is refused there and closed.
    void start(bool admitted) {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self, admitted] { self->begin(admitted); });
    }

    // On the I/O thread: the socket comes back from an upload, whose answer goes out first; received
    // is what came after its body.
    void resume(HttpResponse answer, bool close, std::string received) {
        socket_.handTo(*server_, this, this->weak_from_this());
        in_ = std::move(received);
        respond(std::move(answer), close);
    }

    void abort() override {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] { self->end(); });
    }

private:
    enum class Phase { None, Handshake, Idle, Head, Body, Write, Linger };

    void begin(bool admitted) {
        if (closed_) return;
        if (!admitted) {
            // Over a bound: answer at once (without TLS, where a plain answer can be read) and close.
            if constexpr (std::is_same_v<Stream, ServedTcp::socket>)
                respond(HttpResponse::error(503, "Too many connections."), true);
            else
                closeNow();
            return;
        }
        if constexpr (std::is_same_v<Stream, ServedTlsStream>) {
            awaitRequest();
            armDeadline(server_->limits.headTimeoutMs, Phase::Handshake);
            // An address that never sent a request waits its turn for the handshake (ServedServer::Impl::
            // takeHandshake), its deadline running.
            auto turn = [weak = this->weak_from_this()] {
                auto self = weak.lock();
                if (!self) return false;  // gone: the place goes to the next
                net::post(self->shard_.io, [self] {
                    self->handshakePlace_ = true;
                    self->handshake();
                });
                return true;
            };
            if (server_->takeHandshake(socket_.client, std::move(turn), handshakePlace_)) handshake();
        } else {
            nextRequest();
        }
    }

    void handshake() {
        if (closed_) return endHandshake();
        auto self = this->shared_from_this();
        socket_.stream->async_handshake(net::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
            self->endHandshake();
            if (ec) return self->closeNow();
            // ALPN chose HTTP/2: the connection is an HTTP/2 session's.
            if (servedSpeaksH2(*self->socket_.stream)) return self->handToH2({});
            self->nextRequest();
        });
    }
    // Gives back the handshake's place among those of addresses that never sent a request, if it holds one.
    void endHandshake() {
        if (std::exchange(handshakePlace_, false)) server_->handshakeDone();
    }

    // ---- deadlines ----
    void armDeadline(std::int64_t ms, Phase phase) {
        phase_ = phase;
        auto self = this->shared_from_this();
        deadline_.arm(std::chrono::milliseconds(ms), self, [self] {
            if (self->closed_) return;
            if (self->phase_ == Phase::Body) return self->watchBody();
            if (self->phase_ == Phase::Head) {
                self->respond(HttpResponse::error(408, "The request took too long."), true);
            } else {
                self->closeNow();
            }
        });
    }
    void disarm() {
        phase_ = Phase::None;
        deadline_.disarm();
    }

    // ---- requests ----
    void nextRequest() {
        if (closed_) return;
        parser_ = HttpHeadParser(server_->limits.head);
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
        reading_ = true;
        auto self = this->shared_from_this();
        socket_.stream->async_read_some(net::buffer(buffer_.get(), kReadChunk),
                                        [self](const boost::system::error_code& ec, std::size_t n) {
                                            self->reading_ = false;
                                            if (ec || self->closed_) return self->closeNow();
                                            // Refused while it waited (a deadline): what comes now is
                                            // dropped, never taken as the request's.
                                            if (self->dropping_) return self->dropped(n);
                                            self->onBytes(std::string_view(self->buffer_.get(), n));
                                        });
    }

    void onBytes(std::string_view bytes) {
        if (parser_.state() == HttpHeadParser::State::Reading) {
            if (!headStarted_) {
                headStarted_ = true;
                armDeadline(server_->limits.headTimeoutMs, Phase::Head);
            }
            if (maybeH2_ && takePreface(bytes)) return;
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

    // A plain connection whose first bytes are HTTP/2's preface (prior knowledge) is an HTTP/2 session's;
    // true while they may be, the bytes kept until they are known.
    bool takePreface(std::string_view bytes) {
        preface_.append(bytes);
        std::size_t n = std::min(preface_.size(), kServedH2Preface.size());
        if (preface_.compare(0, n, kServedH2Preface.substr(0, n)) != 0) {
            maybeH2_ = false;
            std::string kept = std::move(preface_);
            takeHeadBytes(kept);
        } else if (n < kServedH2Preface.size()) {
            readMore();
        } else {
            handToH2(std::move(preface_));
        }
        return true;
    }

    void handToH2(std::string received) {
        // Closed meanwhile to make room: its close is on its way.
        if (waitKey_ && !server_->stopWaiting(*std::exchange(waitKey_, std::nullopt))) return;
        auto h2 = std::make_shared<ServedH2Session<Stream>>(server_, shard_, std::move(socket_));
        handedTo(h2);
        h2->start(std::move(received));
    }

    // Until its head is whole, the connection may be closed to make room for another (Impl::enter).
    void awaitRequest() {
        if (!waitKey_) waitKey_ = server_->startWaiting(this, this->weak_from_this(), socket_.client, requested_);
    }

    void onHead() {
        // Closed meanwhile to make room: its close is on its way.
        if (waitKey_ && !server_->stopWaiting(*std::exchange(waitKey_, std::nullopt))) return;
        bool requestedBefore = std::exchange(requested_, true);
        // Its address's next handshakes start at once (ServedServer::Impl::takeHandshake).
        if constexpr (std::is_same_v<Stream, ServedTlsStream>) server_->noteRequest(socket_.client);
        request_ = HttpRequest{};
        request_.method = parser_.method();
        if (auto refused = servedTakeTarget(parser_.target(), request_)) return respond(std::move(*refused), true);
        for (const auto& [k, v] : parser_.fields()) request_.headers.emplace(k, v);
        request_.remoteAddress = socket_.address;
        requestOpen_ = true;
        auto connection = request_.header("Connection");
        keepAlive_ = parser_.version() == "HTTP/1.1" && !(connection && servedContainsI(*connection, "close"));
        bool eventStream = false;
        if (auto accept = request_.header("Accept")) eventStream = servedContainsI(*accept, "text/event-stream");
        std::smatch groups;
        route_ = server_->findRoute(request_.method, request_.path, eventStream, request_.header("Upgrade").has_value(),
                                    groups);
        if (route_)
            for (std::size_t i = 1; i < groups.size(); ++i) request_.matches.push_back(groups[i].str());
        std::size_t limit = 0;
        work_ = HttpRouteWork::Ordinary;
        goesFirst_ = nullptr;
        if (route_) {
            limit = route_->stream || route_->upgrade ? 0 : route_->maxBodyBytes;
        } else if (server_->fallback) {
            HttpRouteTraits traits = server_->fallback->routeTraits(request_.method, request_.path);
            limit = traits.maxBodyBytes;
            work_ = traits.work;
            goesFirst_ = std::move(traits.goesFirst);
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
        if (route_ && route_->sink) return handToUpload();
        if (bodyBytes_ > 0) {
            // The body is read into memory: it takes its place in the bound of what bodies may hold.
            if (!server_->takeBodyBytes(socket_.client, bodyBytes_)) {
                HttpResponse busy = HttpResponse::error(503, "Too many request bodies at once; try again shortly.");
                busy.headers["Retry-After"] = "1";
                return respond(std::move(busy), true);
            }
            bodyHold_ = std::make_shared<ServedBodyHold>(server_, socket_.client, bodyBytes_);
            // Read into one buffer of its size (pages are taken as they are written), never grown by
            // doubling to twice what was counted.
            if (in_.size() < bodyBytes_) in_.reserve(static_cast<std::size_t>(bodyBytes_) + kReadChunk);
        }
        if (bodyBytes_ > 0 && in_.size() < bodyBytes_) {
            // A request is whole when its body is: until then the connection waits for one, and may
            // be closed to make room as one that never sent a request (or sent one before) is.
            waitKey_ = server_->startWaiting(this, this->weak_from_this(), socket_.client, requestedBefore);
            pace_ = ServedBodyPace::from(server_->limits);
            if (auto expect = request_.header("Expect"); expect && servedIEquals(*expect, "100-continue"))
                send("HTTP/1.1 100 Continue\r\n\r\n");
            watchBody();
        }
        takeBody();
    }

    // Ends a body that is late or slower than its floor (408 and close), else watches on.
    void watchBody() {
        auto checked = pace_.check(server_->limits, in_.size());
        if (auto* refusal = std::get_if<HttpResponse>(&checked)) return respond(std::move(*refusal), true);
        auto wait = std::get<std::chrono::steady_clock::duration>(checked);
        armDeadline(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()), Phase::Body);
    }

    void takeBody() {
        if (in_.size() < bodyBytes_) return readMore();
        // Closed meanwhile to make room: its close is on its way.
        if (waitKey_ && !server_->stopWaiting(*std::exchange(waitKey_, std::nullopt))) return;
        if (in_.size() == bodyBytes_) {
            request_.body = std::move(in_);
            in_.clear();
        } else {
            request_.body = in_.substr(0, static_cast<std::size_t>(bodyBytes_));
            in_.erase(0, static_cast<std::size_t>(bodyBytes_));
        }
        dispatch();
    }

    void dispatch() {
        disarm();
        auto self = this->shared_from_this();
        // Password work of a device that signed in before, or of an address with no failures, goes ahead
        // of that of addresses that only fail (asked before the request moves into its job).
        bool first = false;
        if (work_ == HttpRouteWork::PasswordHashing && goesFirst_) {
            try {
                first = goesFirst_(request_);
            } catch (const std::exception&) {
            }
        }
        // A stream route's session exists before its handler runs, which may send events at once.
        std::shared_ptr<ServedEventSession<Stream>> events;
        if (route_ && route_->stream)
            pendingEvents_ = events = std::make_shared<ServedEventSession<Stream>>(server_, shard_, socket_.client);
        // A large body costs a handler long: it runs on the handlers for large work (ServedScheduler).
        const auto cost = request_.body.size() >= kTrimAfterBodyBytes ? ServedScheduler::Cost::Large
                                                                       : ServedScheduler::Cost::Small;
        request_.largeAnswerLater = true;
        request_.answerLater = true;
        const bool quick = !events && ServedServer::Impl::quickHere(route_.get(), request_.body.size());
        // The body's place in the memory bound goes with it, until the handler is done with it.
        auto run = [self, route = route_, request = std::move(request_), events, client = socket_.client,
                    body = std::exchange(bodyHold_, nullptr)](std::shared_ptr<void> turn) mutable {
            if (route && route->upgrade) return self->takeUpgrade(*route, request);
            bool headOnly = request.method == "HEAD";
            bool largeBody = request.body.size() >= kTrimAfterBodyBytes;
            std::optional<std::string> range = request.header("Range");
            bool opened = false;
            request.mustNotWait = self->shard_.io.get_executor().running_in_this_thread();
            HttpResponse response =
                self->server_->runRoute(route.get(), std::move(request), events ? events->face() : nullptr, opened);
            // What a large body was parsed into is free now, but stays with this thread's allocator
            // arena unless given back: each large write would keep its peak in whichever arena it ran.
            request = HttpRequest{};
            if (response.elsewhere) {
                // It would have waited on the I/O thread: the rest runs on a handler, in the same turn.
                self->server_->scheduler->post([self, rest = std::move(response.elsewhere), headOnly, events, range,
                                                turn = std::move(turn), body]() mutable {
                    body.reset();
                    self->answerMade(ServedServer::Impl::runElsewhere(rest), headOnly, std::move(events),
                                     std::move(range), std::move(turn));
                });
                return;
            }
            if (response.later) {
                // Answered by the thread that has the answer, straight to this connection's I/O thread (no
                // handler sleeps for it, nor is woken to pass it on); the turn and the body's place in the
                // memory bound held until then.
                auto later = std::move(response.later);
                return later([self, headOnly, events, range, turn = std::move(turn),
                              body = std::move(body)](HttpResponse answer) mutable {
                    body.reset();
                    self->answerMade(std::move(answer), headOnly, std::move(events), std::move(range), std::move(turn));
                });
            }
            body.reset();
            if (largeBody) trimAllocator();
            if (response.buildLarge) {
                // A large answer is built on the handlers for large work; this handler is free meanwhile.
                auto build = std::move(response.buildLarge);
                return self->server_->scheduler->run(
                    client,
                    [self, build = std::move(build), headOnly, events, range = std::move(range)](
                        std::shared_ptr<void> turn) mutable {
                        self->answer(ServedServer::Impl::buildLarge(build), false, headOnly, std::move(events),
                                     std::move(range), std::move(turn));
                    },
                    ServedScheduler::Cost::Large);
            }
            self->answer(std::move(response), opened, headOnly, std::move(events), std::move(range), std::move(turn));
        };
        if (work_ != HttpRouteWork::PasswordHashing) {
            // A quick route's small request runs here when its turn is free at once: no handler is woken.
            ServedScheduler::Job job = std::move(run);
            if (quick && server_->scheduler->runHere(socket_.client, job)) return;
            return server_->scheduler->run(socket_.client, std::move(job), cost);
        }
        // A waiting sign-in whose place another client's takes is answered as one that found no place.
        auto displaced = [self] {
            net::post(self->shard_.io, [self] {
                if (!self->closed_) self->respondBusy();
            });
        };
        if (!server_->scheduler->runOrRefuse(socket_.client, [run = std::move(run)]() mutable { run(nullptr); },
                                             std::move(displaced), first))
            respondBusy();
    }

    // An answer made after the handler's return (HttpResponse::later, elsewhere): never a stream's.
    void answerMade(HttpResponse response, bool headOnly, std::shared_ptr<ServedEventSession<Stream>> events,
                    std::optional<std::string> range, std::shared_ptr<void> turn) {
        if (response.later) {
            auto later = std::move(response.later);
            auto self = this->shared_from_this();
            return later([self, headOnly, events, range, turn = std::move(turn)](HttpResponse answer) mutable {
                self->answer(std::move(answer), false, headOnly, std::move(events), std::move(range), std::move(turn));
            });
        }
        answer(std::move(response), false, headOnly, std::move(events), std::move(range), std::move(turn));
    }

    // On a handler thread: hands a handler's answer to the connection's I/O, the turn with it.
    void answer(HttpResponse response, bool opened, bool headOnly, std::shared_ptr<ServedEventSession<Stream>> events,
                std::optional<std::string> range, std::shared_ptr<void> turn) {
        // A large answer's building left its peak in this thread's allocator arena, as a large body does.
        if (response.body.size() >= kTrimAfterBodyBytes) trimAllocator();
        auto self = this->shared_from_this();
        net::post(shard_.io, [self, response = std::move(response), opened, headOnly, events = std::move(events),
                              range = std::move(range), turn = std::move(turn)]() mutable {
            // (A close meanwhile closed the stream's session too.)
            if (self->closed_) return;
            self->pendingEvents_.reset();
            if (opened) {
                if (auto refused = events->enter()) {
                    opened = false;
                    response = std::move(*refused);
                }
            }
            if (opened) return self->handToEvents(std::move(events));
            // A refused stream ends with its answer, as an opened one ends with its close.
            if (events) events->closeNow();
            self->respond(std::move(response), !self->keepAlive_ || events, headOnly, range);
        });
    }

    void respondBusy() {
        HttpResponse busy = HttpResponse::error(503, "Too many sign-ins at once; try again shortly.");
        busy.headers["Retry-After"] = "1";
        respond(std::move(busy), !keepAlive_);
    }

    // ---- the socket to another session ----
    // From here on the socket is next's; this session ends once its pending work lets go of it.
    void handedTo(std::shared_ptr<ServedSession> next) {
        disarm();
        closed_ = true;
        requestOpen_ = false;
        next_ = std::move(next);
        buffer_.reset();
    }

    void handToEvents(std::shared_ptr<ServedEventSession<Stream>> events) {
        handedTo(events);
        events->open(std::move(socket_));
    }

    void handToUpload() {
        auto upload = std::make_shared<ServedUploadSession<Stream>>(server_, shard_, std::move(socket_), route_->sink,
                                                                    std::move(request_), bodyBytes_, keepAlive_,
                                                                    parser_.target());
        handedTo(upload);
        upload->start(std::move(in_));
    }

    // On a handler thread.
    void takeUpgrade(const ServedRoute& route, const HttpRequest& request) {
        ServedUpgrade taken;
        try {
            taken = route.upgrade(request);
        } catch (const std::exception&) {
            taken = {-1, HttpResponse::error(500, "Internal error.")};
        }
        auto self = this->shared_from_this();
        net::post(shard_.io, [self, end = ServedTunnelEnd(taken.fd), refusal = std::move(taken.refusal)]() mutable {
            if (self->closed_) return;
            int fd = end.take();
            if (fd < 0) return self->respond(std::move(refusal), true);
            auto tunnel = std::make_shared<ServedTunnelSession<Stream>>(self->server_, self->shard_,
                                                                        std::move(self->socket_));
            self->handedTo(tunnel);
            tunnel->start(fd, std::move(self->tunnelHead_) + self->in_);
            self->in_.clear();
        });
    }

    // ---- responses ----
    void respond(HttpResponse response, bool close, bool headOnly = false,
                 const std::optional<std::string>& range = std::nullopt) {
        if (closed_) return;
        disarm();
        requestOpen_ = false;
        bodyHold_.reset();
        // Answered before the request was whole (a refusal, which closes): its read, still pending,
        // goes on as the linger's.
        if (reading_) dropping_ = true;
        closeAfterWrites_ = close;
        queueAnswer(std::move(response), headOnly, range);
        // Whole in the outbox (a body made in pieces: its source set), so what follows it is decided once
        // the outbox is written.
        if (!outbox_.writing) writeNext();
    }

    void queueAnswer(HttpResponse response, bool headOnly, const std::optional<std::string>& range) {
        server_->shapeError(parser_.target(), response);
        const bool close = closeAfterWrites_;
        if (!response.filePath.empty()) return queueFile(std::move(response), headOnly, range);
        if (response.source) {
            auto size = response.source->size();
            queue(servedResponseHead(response.status, response.contentType, static_cast<std::int64_t>(size),
                                     response.headers, close));
            if (!headOnly) writeSource(std::move(response.source), size);
            return;
        }
        std::int64_t length = static_cast<std::int64_t>(response.body.size());
        queue(servedResponseHead(response.status, response.status == 204 ? "" : response.contentType,
                                 response.status == 204 ? -1 : length, response.headers, close));
        // The body goes as it lies, never copied after its head (a large one would cost a copy of its size).
        if (!headOnly && response.status != 204 && !response.body.empty()) queue(std::move(response.body));
    }

    void queueFile(HttpResponse response, bool headOnly, const std::optional<std::string>& range) {
        std::shared_ptr<std::FILE> file(std::fopen(response.filePath.c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!file) return queueAnswer(HttpResponse::error(404, "Not found."), false, std::nullopt);
        std::int64_t start = 0, length = response.fileSize;
        response.headers["Accept-Ranges"] = "bytes";
        if (range && response.status == 200) {
            auto span = httpSingleRange(*range, response.fileSize);
            if (!span) {
                HttpResponse refused = HttpResponse::error(416, "The range cannot be served.");
                refused.headers["Content-Range"] = "bytes */" + std::to_string(response.fileSize);
                return queueAnswer(std::move(refused), false, std::nullopt);
            }
            start = span->first;
            length = span->second - span->first + 1;
            response.status = 206;
            response.headers["Content-Range"] = "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" +
                                                std::to_string(response.fileSize);
        }
        queue(servedResponseHead(response.status, response.contentType, length, response.headers, closeAfterWrites_));
        if (headOnly || length <= 0) return;
        if (std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) {
            closeAfterWrites_ = true;
            return;
        }
        writeSource(std::make_shared<ServedFileSource>(std::move(file), length), static_cast<std::uint64_t>(length));
    }

    // After its head: the body, made a piece at a time on the server's threads for pieces (never on
    // this I/O thread, which its other connections wait on) while what was made before is written.
    void writeSource(std::shared_ptr<HttpBodySource> source, std::uint64_t size) {
        if (size == 0) return;
        source_ = std::move(source);
        sourceLeft_ = size;
        answerOrder_ = server_->nextAnswer++;
        outbox_.promise(size);
        pullPiece();
    }

    // Asks for the next piece, unless one is on its way: one piece is written while the next is made.
    void pullPiece() {
        if (!source_ || pulling_ || closed_) return;
        pulling_ = true;
        auto self = this->shared_from_this();
        const auto about = static_cast<std::size_t>(std::min<std::uint64_t>(sourceLeft_, kPieceBytes));
        bool posted = server_->postPiece(answerOrder_, [self, source = source_, about] {
            std::string piece;
            bool made = source->next(piece, about);
            net::post(self->shard_.io, [self, made, piece = std::move(piece)]() mutable {
                self->takePiece(made, std::move(piece));
            });
        });
        if (!posted) closeNow();
    }

    // On the I/O thread: a piece made; one that failed, or would pass the length its head announced,
    // closes the connection.
    void takePiece(bool made, std::string piece) {
        pulling_ = false;
        if (closed_) return;
        if (!made || piece.empty() || piece.size() > sourceLeft_) return closeNow();
        sourceLeft_ -= piece.size();
        if (sourceLeft_ == 0) source_.reset();
        outbox_.pushPromised(std::move(piece));
        if (!outbox_.writing) writeNext();
    }

    void queue(std::string text) { outbox_.push(ServedChunk{std::move(text), nullptr, 0}); }
    // An interim answer (100 Continue), the request still open.
    void send(std::string text) {
        queue(std::move(text));
        if (!outbox_.writing) writeNext();
    }

    // What the socket takes at once goes without a turn of the loop; what it is given meanwhile (the next
    // request's answer, when it is refused at once) waits for this round, never nested within it.
    void writeNext() {
        if (inWriteNext_) {
            writeAgain_ = true;
            return;
        }
        inWriteNext_ = true;
        do {
            writeAgain_ = false;
            writeStep();
        } while (writeAgain_ && !closed_ && !outbox_.writing);
        inWriteNext_ = false;
    }
    void writeStep() {
        for (;;) {
            if (closed_ || !socket_.stream) return;
            pullPiece();
            if (outbox_.empty()) {
                outbox_.writing = false;
                // The body's next piece is on its way.
                if (source_) return;
                // Refused at the door, it sent nothing worth reading: it closes at once, so a flood of
                // connections past a bound holds no descriptors lingering.
                if (closeAfterWrites_) return socket_.counted ? closeAfterLinger() : closeNow();
                // Only an interim answer (100 Continue) went out: the request's body comes next.
                if (requestOpen_) return;
                return nextRequest();
            }
            outbox_.writing = true;
            const auto& batch = outbox_.nextBatch();
            boost::system::error_code ec;
            std::size_t now = servedWriteAtOnce(*socket_.stream, batch, ec);
            if (ec) return closeNow();
            if (now < net::buffer_size(batch)) {
                outbox_.advance(now);
                break;
            }
            outbox_.written();
        }
        const auto& batch = outbox_.nextBatchLeft();
        armDeadline(server_->limits.writeTimeoutMs, Phase::Write);
        auto self = this->shared_from_this();
        net::async_write(*socket_.stream, batch, [self](const boost::system::error_code& ec, std::size_t) {
            // Closed meanwhile (a deadline, the client gone): the queue is already dropped.
            if (ec || self->closed_) return self->closeNow();
            self->outbox_.written();
            self->writeNext();
        });
    }

    // A refused request's body may still be on its way: closing at once would reset the connection,
    // and the client could lose the answer it was sent. Stop sending, drop what arrives while it keeps
    // coming (bounded in bytes and in all), then close.
    void closeAfterLinger() {
        if (closed_) return;
        boost::system::error_code ignored;
        servedLowestLayer(*socket_.stream).shutdown(ServedTcp::socket::shutdown_send, ignored);
        dropping_ = true;
        lingerEnds_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(server_->limits.lingerTotalMs);
        armLinger();
        // One read at a time: a read the refusal left pending goes on instead.
        if (!reading_) lingerRead();
    }
    // The client has lingerMs to send more, never past the linger's end: a busy machine that takes a
    // while over a large refused body is not cut off in the middle of it.
    void armLinger() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lingerEnds_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return closeNow();
        armDeadline(std::min<std::int64_t>(server_->limits.lingerMs, left.count()), Phase::Linger);
    }
    void lingerRead() {
        if (!lingerBuffer_) lingerBuffer_ = std::make_unique<char[]>(kLingerChunk);
        reading_ = true;
        auto self = this->shared_from_this();
        servedLowestLayer(*socket_.stream)
            .async_read_some(net::buffer(lingerBuffer_.get(), kLingerChunk),
                             [self](const boost::system::error_code& ec, std::size_t n) {
                                 self->reading_ = false;
                                 if (ec || self->closed_) return self->closeNow();
                                 self->dropped(n);
                             });
    }
    // Bytes that came after a refusal; reading goes on while the linger lasts.
    void dropped(std::size_t n) {
        lingered_ += n;
        if (lingered_ > server_->limits.lingerBytes) return closeNow();
        if (phase_ != Phase::Linger) return;
        armLinger();
        if (!closed_) lingerRead();
    }

    void closeNow() override {
        if (closed_) return;
        closed_ = true;
        endHandshake();
        disarm();
        outbox_.clear();
        source_.reset();
        bodyHold_.reset();
        if (auto events = std::exchange(pendingEvents_, nullptr)) events->closeNow();
        socket_.close(*server_, waitKey_);
        waitKey_.reset();
    }

    static constexpr std::size_t kReadChunk = 8192;
    // A body made as it is written goes in pieces of about this size.
    static constexpr std::size_t kPieceBytes = 256 * 1024;
    static constexpr std::size_t kLingerChunk = 64 * 1024;
    // Bodies from this size on are followed by a trim of the allocator's free memory (a few
    // milliseconds; such writes are rare and take far longer themselves).
    static constexpr std::size_t kTrimAfterBodyBytes = 1024 * 1024;
    // One trim at a time: a trim walks every arena under its lock, so handlers finishing large answers
    // together would queue on each other's; what a skipped one freed goes with the next trim.
    static void trimAllocator() {
        static std::atomic<bool> trimming{false};
        if (trimming.exchange(true)) return;
        ::malloc_trim(0);
        trimming.store(false);
    }

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    ServedSocket<Stream> socket_;
    ServedDeadline deadline_;
    Phase phase_ = Phase::None;
    bool inWriteNext_ = false, writeAgain_ = false;  // within writeNext(), and whether it goes round again
    HttpHeadParser parser_;
    std::unique_ptr<char[]> buffer_;
    std::string in_;
    std::uint64_t bodyBytes_ = 0;
    HttpRequest request_;
    std::shared_ptr<ServedRoute> route_;
    HttpRouteWork work_ = HttpRouteWork::Ordinary;
    HttpGoesFirst goesFirst_;  // the fallback route's, for password work
    bool handshakePlace_ = false;  // its TLS handshake holds a place of an address that never sent a request
    bool keepAlive_ = true;
    bool headStarted_ = false;
    bool requested_ = false;  // a whole request head came before
    std::optional<ServedServer::Impl::WaitKey> waitKey_;  // while waiting for a request
    bool requestOpen_ = false;  // a request is read and not answered yet
    ServedOutbox<Stream> outbox_;
    bool closeAfterWrites_ = false;
    std::shared_ptr<HttpBodySource> source_;  // the body being written after what the outbox holds
    std::uint64_t sourceLeft_ = 0;
    bool pulling_ = false;  // its next piece is being made
    std::uint64_t answerOrder_ = 0;  // when the body being written began, among all connections
    std::size_t lingered_ = 0;  // bytes dropped after a refusal
    std::chrono::steady_clock::time_point lingerEnds_;
    std::unique_ptr<char[]> lingerBuffer_;  // what is dropped is read here, not into buffer_
    bool reading_ = false;      // a read into buffer_ is pending
    bool dropping_ = false;     // refused: what is read is dropped
    std::string tunnelHead_;  // an upgrade's head, relayed as it came
    // A stream route's session while its handler runs; closed with the connection.
    std::shared_ptr<ServedEventSession<Stream>> pendingEvents_;
    std::shared_ptr<ServedBodyHold> bodyHold_;  // the body being read, in the memory bound
    ServedBodyPace pace_;                       // of the body being read
    bool closed_ = false;  // closed, or the socket handed on
    bool maybeH2_ = std::is_same_v<Stream, ServedTcp::socket> && !requested_;  // its first bytes may be HTTP/2's preface
    std::string preface_;  // what came of it so far
};

}  // namespace backend
