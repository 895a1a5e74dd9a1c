#pragma once
// An HTTP/2 connection (nghttp2's server session): ALPN h2 under TLS, or the client's preface on a plain
// port (prior knowledge). Each stream is a request to the same routes as an HTTP/1.1 request: the
// database's REST and event streams, the route table, the loopback server's routes, uploads taken as
// they arrive. An event stream runs ServedEventSession over a ServedH2Port, its writes going out as
// DATA frames within the client's flow-control windows. Upgrades (the video hub) are not carried.
//
// Bounds, per stream as per HTTP/1.1 connection: the head caps (header list, field, field count and the
// target as the request line: 431/414 on the stream), the body caps and memory bounds, the body's
// deadline and floor rate, handler turns and unsent bytes per address, strangers' and members' streams.
// Per connection: at most max_streams_per_connection streams at once, one whose handler still runs
// counted until it has answered whatever the client did (so streams opened and reset at once queue no
// more work than open ones); HEADERS followed by more than a few CONTINUATION frames, resets faster than
// the library's rate, and control frames (SETTINGS, PING) whose answers the client does not read end
// the connection (nghttp2's own bounds); a header block must be whole within head_timeout_ms, the
// client's preface likewise; a connection with no stream for idle_timeout_ms, or whose write waits
// write_timeout_ms, is closed. Each stream takes a place of its address as a connection does
// (ServedServer::Impl::takeStreamPlace). Included only by served_server.cpp (see
// backend/served_server_parts.h).
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstring>

#include "backend/served_event_session.h"
#include "backend/served_h2_port.h"

namespace backend {

template <class Stream>
class ServedH2Session : public ServedSession,
                        public ServedH2Link,
                        public std::enable_shared_from_this<ServedH2Session<Stream>> {
public:
    ServedH2Session(std::shared_ptr<ServedServer::Impl> server, ServedIoShard& shard, ServedSocket<Stream> socket)
        : server_(std::move(server)),
          shard_(shard),
          socket_(std::move(socket)),
          phase_(shard.io),
          pace_(shard.io),
          writeWatch_(shard.io),
          outbox_(server_->scheduler, socket_.client),
          bodiesUnsent_(server_->scheduler, socket_.client) {}

    ~ServedH2Session() override {
        if (session_) nghttp2_session_del(session_);
    }

    // On the I/O thread, once the socket is this session's: received, what came of the client's preface.
    void start(std::string received) {
        socket_.handTo(*server_, this, this->weak_from_this());
        if (!open()) return closeNow();
        // The preface (and the SETTINGS that end it) within the head deadline, then a stream within the idle one.
        waitKey_ = server_->startWaiting(this, this->weak_from_this(), socket_.client, false);
        armPhase(server_->limits.headTimeoutMs);
        if (!received.empty() && !take(received)) return closeNow();
        flush();
        readMore();
    }

    void abort() override {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] { self->end(); });
    }

    // ---- ServedH2Link ----
    void portWrote(std::int32_t id) override {
        if (closed_) return;
        auto r = find(id);
        if (!r || !r->port) return;
        if (!r->responded) {
            r->responded = true;
            submitHead(*r, headFields(r->port->takeHead()), true);
        } else {
            nghttp2_session_resume_data(session_, id);
        }
        flush();
    }
    void portClosed(std::int32_t id, bool clean) override {
        if (closed_) return;
        auto r = find(id);
        if (!r) return;
        if (clean && r->responded)
            nghttp2_session_resume_data(session_, id);
        else
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush();
    }

private:
    // What a request holds until it is answered: its head, its body as it comes.
    struct Arrival {
        HttpRequest request;
        std::string target;
        std::size_t headBytes = 0, fields = 0;
        std::optional<HttpResponse> refusal;  // a head cap passed: answered once the head is whole
        std::chrono::steady_clock::time_point began;
        std::shared_ptr<ServedRoute> route;
        HttpRouteWork work = HttpRouteWork::Ordinary;
        HttpGoesFirst goesFirst;  // the fallback route's, for password work
        std::uint64_t bodyBytes = 0;  // as announced
        std::uint64_t got = 0;        // come so far
        std::shared_ptr<ServedBodyHold> bodyHold;
        ServedBodyPace pace;
        std::string in;  // the body; of one taken as it arrives, what its sink has not had yet
        std::shared_ptr<ServedBodySink> sink;
        bool headOnly = false;             // a HEAD request
        std::optional<std::string> range;  // its Range, for a file's answer
    };
    // One stream. An open event stream (most of what a server holds) keeps only this much.
    struct Request {
        std::int32_t id = 0;
        std::unique_ptr<Arrival> a = std::make_unique<Arrival>();  // until answered
        bool headWhole = false;
        bool placed = false;      // holds a place of its address (takeStreamPlace)
        bool bodyOpen = false;    // more of the body is to come
        bool sinking = false;     // a sink is being opened or takes a piece
        bool ignoreBody = false;  // answered before its body: the rest is dropped
        bool running = false;     // a handler runs for it (it counts among the connection's streams till it answers)
        bool answered = false;    // an answer was submitted
        bool responded = false;   // (event streams) HEADERS submitted
        bool closed = false;      // the stream has ended on the connection
        std::size_t held = 0;     // bytes of a sink's body whose window has not opened again
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::string body;  // an answer's bytes still to send
        std::size_t bodyAt = 0;
        // An answer made as it is sent (HttpResponse::source): the piece after body, and what is left to make.
        std::shared_ptr<HttpBodySource> source;
        std::uint64_t sourceLeft = 0;
        std::uint64_t answerOrder = 0;  // when it began, among all connections' (ServedServer::Impl::postPiece)
        std::string nextPiece;
        bool pulling = false;  // a piece is being made
        std::shared_ptr<std::FILE> file;
        std::int64_t fileLeft = 0;
        std::shared_ptr<ServedH2Port> port;  // an event stream's
        std::shared_ptr<ServedEventSession<ServedH2Port>> events;
    };
    using RequestPtr = std::shared_ptr<Request>;

    // ---- the nghttp2 session ----
    bool open() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onStreamClose);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &onFrameSend);
        nghttp2_option* options = nullptr;
        nghttp2_option_new(&options);
        // Windows open as the server takes bytes (a body's sink writes them), never ahead of it.
        nghttp2_option_set_no_auto_window_update(options, 1);
        nghttp2_option_set_no_closed_streams(options, 1);
        nghttp2_option_set_max_deflate_dynamic_table_size(options, kHeaderTableBytes);
        nghttp2_option_set_max_continuations(options, kMaxContinuations);
        nghttp2_option_set_stream_reset_rate_limit(options, kResetBurst, kResetsPerSecond);
        nghttp2_option_set_max_outbound_ack(options, kMaxUnreadAcks);
        nghttp2_option_set_max_settings(options, kMaxSettingsEntries);
        int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) return false;
        const ServedLimits& l = server_->limits;
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(l.maxStreamsPerConnection)},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(l.head.maxHeadBytes)},
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableBytes},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        return true;
    }

    static ServedH2Session& of(void* user) { return *static_cast<ServedH2Session*>(user); }

    // The callbacks answer and dispatch at once (submitting frames is allowed within them); the frames go
    // out when the connection next writes.
    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (self.closed_) return NGHTTP2_ERR_CALLBACK_FAILURE;
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        // Streams whose handlers still run count until they answer: resets do not make room for more work.
        if (self.requests_.size() >= self.server_->limits.maxStreamsPerConnection) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto r = std::make_shared<Request>();
        r->id = frame->hd.stream_id;
        r->a->began = std::chrono::steady_clock::now();
        r->a->request.remoteAddress = self.socket_.address;
        self.requests_.emplace(r->id, r);
        self.busy();
        self.paceChanged_ = true;
        return self.closed_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                        const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
        auto& self = of(user);
        auto r = self.find(frame->hd.stream_id);
        if (!r || !r->a || r->headWhole || r->a->refusal) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), nameLen), v(reinterpret_cast<const char*>(value), valueLen);
        const HttpHeadLimits& caps = self.server_->limits.head;
        // Counted as the HTTP/1.1 head it stands for: "name: value" and its line end.
        r->a->headBytes += nameLen + valueLen + 4;
        if (n == ":method") {
            r->a->request.method = v;
        } else if (n == ":path") {
            r->a->target = v;
            if (r->a->target.size() + r->a->request.method.size() + 11 > caps.maxRequestLine)
                r->a->refusal = HttpResponse::error(414, "The request target is too long.");
        } else if (n == ":authority") {
            r->a->request.headers.emplace("Host", v);
        } else if (n.empty() || n[0] != ':') {
            if (++r->a->fields > caps.maxFields) {
                r->a->refusal = HttpResponse::error(431, "Too many header fields.");
            } else if (nameLen + valueLen + 4 > caps.maxFieldLine) {
                r->a->refusal = HttpResponse::error(431, "A header field is too large.");
            } else {
                r->a->request.headers.emplace(std::string(n), std::string(v));
            }
        }
        if (!r->a->refusal && r->a->headBytes > caps.maxHeadBytes)
            r->a->refusal = HttpResponse::error(431, "The request head is too large.");
        return 0;
    }

    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (self.closed_) return NGHTTP2_ERR_CALLBACK_FAILURE;
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                // The preface is whole: a stream is waited for from now on.
                if (!self.prefaced_ && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                    self.prefaced_ = true;
                    if (self.requests_.empty()) self.armPhase(self.server_->limits.idleTimeoutMs);
                }
                break;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA: {
                auto r = self.find(frame->hd.stream_id);
                if (!r) break;
                bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
                if (!r->headWhole) {
                    r->headWhole = true;
                    r->bodyOpen = !ends;
                    self.onHead(r);
                } else if (ends && r->bodyOpen) {
                    // The body's last DATA frame, or trailers after it (their fields are not read).
                    r->bodyOpen = false;
                    self.onBodyEnd(r);
                }
                break;
            }
            default:
                break;
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
        auto& self = of(user);
        if (self.closed_) return NGHTTP2_ERR_CALLBACK_FAILURE;
        auto r = self.find(id);
        if (!r || !r->a || r->ignoreBody || !r->bodyOpen) {
            // Dropped: its window opens again at once.
            nghttp2_session_consume(session, id, len);
            return 0;
        }
        r->a->got += len;
        if (r->a->got > r->a->bodyBytes) {
            // More than it announced (nghttp2 checks the Content-Length too).
            nghttp2_session_consume(session, id, len);
            self.refuse(r, HttpResponse::error(400, "The body is longer than announced."));
            return 0;
        }
        r->a->in.append(reinterpret_cast<const char*>(data), len);
        // A body read whole was counted in memory from its head on: its window opens as it comes. A sink's
        // opens as the sink takes it.
        if (r->a->route && r->a->route->sink) {
            r->held += len;
            self.feed(r);
        } else {
            nghttp2_session_consume(session, id, len);
        }
        return 0;
    }

    static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& self = of(user);
        auto r = self.find(id);
        if (!r) return 0;
        r->closed = true;
        r->cancelled->store(true);
        self.ended(r);
        return 0;
    }

    static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        // An answer sent before its request's body ended (a refusal) ends the stream: the rest is not read.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            if (auto r = of(user).find(frame->hd.stream_id); r && r->bodyOpen)
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, r->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    // ---- reading and writing the connection ----
    void readMore() {
        if (closed_ || reading_) return;
        if (!nghttp2_session_want_read(session_)) return;
        reading_ = true;
        auto self = this->shared_from_this();
        if constexpr (std::is_same_v<Stream, ServedTcp::socket>) {
            // A plain socket is read once it is readable, into its I/O thread's buffer: an idle connection
            // (most of a server's) holds no buffer of its own.
            socket_.stream->async_wait(ServedTcp::socket::wait_read, [self](const boost::system::error_code& ec) {
                self->reading_ = false;
                if (ec || self->closed_) return self->closeNow();
                static thread_local std::unique_ptr<char[]> shared = std::make_unique<char[]>(kReadChunk);
                boost::system::error_code e;
                self->socket_.stream->non_blocking(true, e);
                std::size_t n = self->socket_.stream->read_some(net::buffer(shared.get(), kReadChunk), e);
                if (e == net::error::would_block || e == net::error::try_again) return self->readMore();
                if (e) return self->closeNow();
                self->received(std::string_view(shared.get(), n));
            });
        } else {
            if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
            socket_.stream->async_read_some(net::buffer(buffer_.get(), kReadChunk),
                                            [self](const boost::system::error_code& ec, std::size_t n) {
                                                self->reading_ = false;
                                                if (ec || self->closed_) return self->closeNow();
                                                self->received(std::string_view(self->buffer_.get(), n));
                                            });
        }
    }

    void received(std::string_view bytes) {
        if (!take(bytes)) return closeNow();
        flush();
        readMore();
    }

    // Feeds the library; false when the connection must end (a flood, a bad preface).
    bool take(std::string_view bytes) {
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // Heads and bodies begun in this read are watched once it is taken: a request whose head and body
        // came whole in it (most) arms and cancels no timer.
        if (rv >= 0 && !closed_ && std::exchange(paceChanged_, false)) {
            if (pacing_)
                rewatchPace();
            else
                watchPace();
        }
        return rv >= 0 && !closed_;
    }

    // Writes what the library has to send, a batch at a time; the connection closes once it has nothing
    // more to say or hear.
    void flush() {
        if (closed_ || outbox_.writing) return;
        // A port's write completed below may write again at once: its flush is this one's next round.
        if (flushing_) {
            flushAgain_ = true;
            return;
        }
        flushing_ = true;
        bool wrote = false;
        do {
            flushAgain_ = false;
            wrote = sendBatch() || wrote;
            // The event streams' writes the batch took complete now; what they write next waits for the batch.
            auto taken = std::move(taken_);
            taken_.clear();
            for (auto& port : taken) port->completeWrite();
        } while (flushAgain_ && !closed_ && !outbox_.writing);
        flushing_ = false;
        if (wrote) readMore();
    }
    // True when the batch was written at once (servedWriteAtOnce).
    bool sendBatch() {
        std::string batch;
        while (batch.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                closeNow();
                return false;
            }
            if (n == 0) break;
            batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (closed_) return false;
        if (batch.empty()) {
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) closeNow();
            return false;
        }
        // A full batch leaves more behind it: the next round takes it.
        if (batch.size() >= kWriteBatch) flushAgain_ = true;
        outbox_.push(ServedChunk{std::move(batch), nullptr, 0});
        outbox_.writing = true;
        const auto& gathered = outbox_.nextBatch();
        boost::system::error_code ec;
        std::size_t now = servedWriteAtOnce(*socket_.stream, gathered, ec);
        if (ec) {
            closeNow();
            return false;
        }
        if (now == net::buffer_size(gathered)) {
            outbox_.written();
            outbox_.writing = false;
            return true;
        }
        outbox_.advance(now);
        auto self = this->shared_from_this();
        writeWatch_.began(self, std::chrono::milliseconds(server_->limits.writeTimeoutMs), [this] { closeNow(); });
        net::async_write(*socket_.stream, gathered, [self](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->closed_) return self->closeNow();
            self->outbox_.written();
            self->outbox_.writing = false;
            self->flush();
            self->readMore();
        });
        return false;
    }

public:
    bool writingNow() const { return !closed_ && outbox_.writing; }

private:
    // ---- the connection's phases: the preface, then streams or none (idle) ----
    void armPhase(std::int64_t ms) {
        auto self = this->shared_from_this();
        phase_.arm(std::chrono::milliseconds(ms), self, [self] {
            if (self->closed_) return;
            // Past the preface's deadline, or idle: said goodbye to, and closed once that is written.
            nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
            self->flush();
            self->closeSoon();
        });
    }
    // A connection told to go gets a little while to hear it, then closes whatever it does.
    void closeSoon() {
        auto self = this->shared_from_this();
        phase_.arm(std::chrono::milliseconds(server_->limits.lingerMs), self, [self] { self->closeNow(); });
    }
    // A stream began: not idle, and no longer a connection that may be closed to make room.
    // (One closed to make room meanwhile has its close on its way.)
    void busy() {
        requested_ = true;
        phase_.disarm();
        if (waitKey_) server_->stopWaiting(*std::exchange(waitKey_, std::nullopt));
    }
    void idle() {
        if (closed_ || !requests_.empty()) return;
        waitKey_ = server_->startWaiting(this, this->weak_from_this(), socket_.client, requested_);
        armPhase(server_->limits.idleTimeoutMs);
    }

    // Heads and bodies on their way, against their deadlines (one watch for all of the connection's).
    void watchPace() {
        if (pacing_) return;
        std::optional<std::chrono::steady_clock::duration> next;
        auto now = std::chrono::steady_clock::now();
        std::vector<RequestPtr> late;
        for (auto& [id, r] : requests_) {
            if (!r->a) continue;
            if (!r->headWhole) {
                auto ends = r->a->began + std::chrono::milliseconds(server_->limits.headTimeoutMs);
                // A header block holds the connection (nothing else may come between its frames).
                if (now >= ends) return closeNow();
                next = std::min(next.value_or(ends - now), ends - now);
            } else if (r->bodyOpen && !r->ignoreBody && r->a->route) {
                auto checked = r->a->pace.check(server_->limits, r->a->got);
                if (std::holds_alternative<HttpResponse>(checked)) {
                    late.push_back(r);
                    continue;
                }
                auto wait = std::get<std::chrono::steady_clock::duration>(checked);
                next = std::min(next.value_or(wait), wait);
            }
        }
        for (auto& r : late) {
            auto checked = r->a->pace.check(server_->limits, r->a->got);
            if (auto* refusal = std::get_if<HttpResponse>(&checked)) refuse(r, std::move(*refusal));
        }
        if (!next) return;
        pacing_ = true;
        auto self = this->shared_from_this();
        pace_.arm(std::max(*next, std::chrono::steady_clock::duration(std::chrono::milliseconds(1))), self, [self] {
            self->pacing_ = false;
            if (!self->closed_) self->watchPace();
            self->flush();
        });
    }
    // A new deadline may come before the one watched.
    void rewatchPace() {
        pacing_ = false;
        pace_.disarm();
        watchPace();
    }

    // ---- requests ----
    RequestPtr find(std::int32_t id) const {
        auto it = requests_.find(id);
        return it == requests_.end() ? nullptr : it->second;
    }

    void onHead(const RequestPtr& r) {
        if (r->closed) return;
        // Its address's next handshakes start at once (ServedServer::Impl::takeHandshake).
        if constexpr (std::is_same_v<Stream, ServedTlsStream>) server_->noteRequest(socket_.client);
        if (!server_->takeStreamPlace(socket_.client)) {
            HttpResponse busy = HttpResponse::error(503, "Too many connections.");
            busy.headers["Retry-After"] = "1";
            return refuse(r, std::move(busy));
        }
        r->placed = true;
        if (r->a->refusal) return refuse(r, std::move(*r->a->refusal));
        HttpRequest& request = r->a->request;
        if (request.method.empty() || r->a->target.empty())
            return refuse(r, HttpResponse::error(400, "Malformed request line."));
        if (auto refused = servedTakeTarget(r->a->target, request)) return refuse(r, std::move(*refused));
        r->a->headOnly = request.method == "HEAD";
        r->a->range = request.header("Range");
        bool eventStream = false;
        if (auto accept = request.header("Accept")) eventStream = servedContainsI(*accept, "text/event-stream");
        std::smatch groups;
        r->a->route = server_->findRoute(request.method, request.path, eventStream, false, groups);
        if (r->a->route)
            for (std::size_t i = 1; i < groups.size(); ++i) request.matches.push_back(groups[i].str());
        std::size_t limit = 0;
        if (r->a->route) {
            limit = r->a->route->stream ? 0 : r->a->route->maxBodyBytes;
        } else if (server_->fallback) {
            HttpRouteTraits traits = server_->fallback->routeTraits(request.method, request.path);
            limit = traits.maxBodyBytes;
            r->a->work = traits.work;
            r->a->goesFirst = std::move(traits.goesFirst);
        }
        if (r->bodyOpen) {
            // As over HTTP/1.1, a body is announced with its length, so its bounds are known before it is read.
            auto length = request.header("content-length");
            if (!length) return refuse(r, HttpResponse::error(411, "A request body needs a Content-Length."));
            try {
                r->a->bodyBytes = std::stoull(*length);
            } catch (const std::exception&) {
                return refuse(r, HttpResponse::error(400, "Bad Content-Length."));
            }
        }
        if (r->a->bodyBytes > limit) return refuse(r, HttpResponse::error(413, "The request body is too large."));
        if (r->a->route && r->a->route->sink) return openSink(r);
        if (r->a->bodyBytes > 0) {
            if (!server_->takeBodyBytes(socket_.client, r->a->bodyBytes)) {
                HttpResponse busy = HttpResponse::error(503, "Too many request bodies at once; try again shortly.");
                busy.headers["Retry-After"] = "1";
                return refuse(r, std::move(busy));
            }
            r->a->bodyHold = std::make_shared<ServedBodyHold>(server_, socket_.client, r->a->bodyBytes);
            r->a->in.reserve(static_cast<std::size_t>(r->a->bodyBytes));
        }
        if (r->bodyOpen) {
            r->a->pace = ServedBodyPace::from(server_->limits);
            paceChanged_ = true;
            return;
        }
        dispatch(r);
    }

    void onBodyEnd(const RequestPtr& r) {
        if (r->closed || r->ignoreBody || r->answered || !r->a) return;
        if (r->a->got != r->a->bodyBytes) return refuse(r, HttpResponse::error(400, "The body is shorter than announced."));
        if (r->a->route && r->a->route->sink) return feed(r);
        if (!r->answered && !r->running) dispatch(r);
    }

    // An answer before (or instead of) the handler's: the rest of the body is not read.
    void refuse(const RequestPtr& r, HttpResponse response) {
        if (r->answered || r->closed) return;
        r->ignoreBody = true;
        r->a->sink.reset();
        r->a->bodyHold.reset();
        // What came and was not taken opens its windows again.
        if (r->held > 0) nghttp2_session_consume(session_, r->id, std::exchange(r->held, 0));
        r->a->in.clear();
        respond(r, std::move(response));
    }

    void dispatch(const RequestPtr& r) {
        if (r->closed || r->answered) return;
        r->a->request.body = std::move(r->a->in);
        r->a->in.clear();
        r->running = true;
        auto self = this->shared_from_this();
        std::shared_ptr<ServedEventSession<ServedH2Port>> events;
        if (r->a->route && r->a->route->stream)
            r->events = events = std::make_shared<ServedEventSession<ServedH2Port>>(server_, shard_, socket_.client);
        // Password work of a device that signed in before, or of an address with no failures, goes ahead of
        // that of addresses that only fail (asked before the request moves into its job).
        bool first = false;
        if (r->a->work == HttpRouteWork::PasswordHashing && r->a->goesFirst) {
            try {
                first = r->a->goesFirst(r->a->request);
            } catch (const std::exception&) {
            }
        }
        const auto cost = r->a->request.body.size() >= kLargeBody ? ServedScheduler::Cost::Large : ServedScheduler::Cost::Small;
        r->a->request.largeAnswerLater = true;
        r->a->request.answerLater = true;
        const bool quick = !events && ServedServer::Impl::quickHere(r->a->route.get(), r->a->request.body.size());
        auto run = [self, r, route = r->a->route, request = std::move(r->a->request), events, cancelled = r->cancelled,
                    body = std::exchange(r->a->bodyHold, nullptr)](std::shared_ptr<void> turn) mutable {
            // Reset before its turn came: nothing to answer.
            if (cancelled->load()) return self->answer(r, {}, false, std::move(turn));
            bool opened = false;
            request.mustNotWait = self->shard_.io.get_executor().running_in_this_thread();
            HttpResponse response =
                self->server_->runRoute(route.get(), std::move(request), events ? events->face() : nullptr, opened);
            request = HttpRequest{};
            if (response.elsewhere) {
                // It would have waited on the I/O thread: the rest runs on a handler, in the same turn.
                self->server_->scheduler->post(
                    [self, r, rest = std::move(response.elsewhere), turn = std::move(turn), body]() mutable {
                        body.reset();
                        self->answerMade(r, ServedServer::Impl::runElsewhere(rest), std::move(turn));
                    });
                return;
            }
            if (response.later) {
                // Answered by the thread that has the answer, straight to the I/O thread (as over HTTP/1.1).
                auto later = std::move(response.later);
                return later([self, r, turn = std::move(turn), body = std::move(body)](HttpResponse answer) mutable {
                    body.reset();
                    self->answerMade(r, std::move(answer), std::move(turn));
                });
            }
            body.reset();
            if (response.buildLarge) {
                auto build = std::move(response.buildLarge);
                return self->server_->scheduler->run(
                    self->socket_.client,
                    [self, r, build = std::move(build)](std::shared_ptr<void> turn) mutable {
                        self->answer(r, ServedServer::Impl::buildLarge(build), false, std::move(turn));
                    },
                    ServedScheduler::Cost::Large);
            }
            self->answer(r, std::move(response), opened, std::move(turn));
        };
        if (r->a->work != HttpRouteWork::PasswordHashing) {
            // A quick route's small request runs here when its turn is free at once: no handler is woken.
            ServedScheduler::Job job = std::move(run);
            if (quick && server_->scheduler->runHere(socket_.client, job)) return;
            return server_->scheduler->run(socket_.client, std::move(job), cost);
        }
        auto displaced = [self, r] {
            net::post(self->shard_.io, [self, r] {
                r->running = false;
                self->respondBusy(r);
                self->flush();
            });
        };
        if (!server_->scheduler->runOrRefuse(socket_.client, [run = std::move(run)]() mutable { run(nullptr); },
                                             std::move(displaced), first)) {
            r->running = false;
            respondBusy(r);
        }
    }

    // An answer made after the handler's return (HttpResponse::later, elsewhere): never a stream's.
    void answerMade(const RequestPtr& r, HttpResponse response, std::shared_ptr<void> turn) {
        if (response.later) {
            auto later = std::move(response.later);
            auto self = this->shared_from_this();
            return later([self, r, turn = std::move(turn)](HttpResponse answer) mutable {
                self->answer(r, std::move(answer), false, std::move(turn));
            });
        }
        answer(r, std::move(response), false, std::move(turn));
    }

    // On a handler thread: the answer goes to the connection's I/O thread, the turn with it.
    void answer(const RequestPtr& r, HttpResponse response, bool opened, std::shared_ptr<void> turn) {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self, r, response = std::move(response), opened, turn = std::move(turn)]() mutable {
            r->running = false;
            auto events = std::exchange(r->events, nullptr);
            if (self->closed_ || r->closed) {
                if (events) events->closeNow();
                self->ended(r);
                return;
            }
            if (opened) {
                if (auto refused = events->enter()) {
                    opened = false;
                    response = std::move(*refused);
                }
            }
            if (opened) {
                r->answered = true;
                r->port = std::make_shared<ServedH2Port>(self->shard_.io, self->weak_from_this(), r->id);
                events->open(ServedSocket<ServedH2Port>{r->port, self->socket_.client, self->socket_.address});
                r->a.reset();
            } else {
                if (events) events->closeNow();
                self->respond(r, std::move(response));
            }
            self->flush();
        });
    }

    void respondBusy(const RequestPtr& r) {
        HttpResponse busy = HttpResponse::error(503, "Too many sign-ins at once; try again shortly.");
        busy.headers["Retry-After"] = "1";
        respond(r, std::move(busy));
    }

    // ---- answers ----
    void respond(const RequestPtr& r, HttpResponse response) {
        if (closed_ || r->closed || r->answered) return ended(r);
        r->answered = true;
        server_->shapeError(r->a->target, response);
        bool headOnly = r->a->headOnly || response.status == 204 || response.status == 304;
        std::int64_t length = static_cast<std::int64_t>(response.body.size());
        if (!response.filePath.empty()) {
            std::shared_ptr<std::FILE> file(std::fopen(response.filePath.c_str(), "rb"), [](std::FILE* f) {
                if (f) std::fclose(f);
            });
            if (!file) {
                r->answered = false;
                return respond(r, HttpResponse::error(404, "Not found."));
            }
            std::int64_t start = 0;
            length = response.fileSize;
            response.headers["Accept-Ranges"] = "bytes";
            if (r->a->range && response.status == 200) {
                auto span = httpSingleRange(*r->a->range, response.fileSize);
                if (!span) {
                    HttpResponse refused = HttpResponse::error(416, "The range cannot be served.");
                    refused.headers["Content-Range"] = "bytes */" + std::to_string(response.fileSize);
                    r->answered = false;
                    return respond(r, std::move(refused));
                }
                start = span->first;
                length = span->second - span->first + 1;
                response.status = 206;
                response.headers["Content-Range"] = "bytes " + std::to_string(span->first) + "-" +
                                                    std::to_string(span->second) + "/" +
                                                    std::to_string(response.fileSize);
            }
            if (!headOnly && length > 0) {
                if (std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) {
                    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, r->id, NGHTTP2_INTERNAL_ERROR);
                    return;
                }
                r->file = std::move(file);
                r->fileLeft = length;
            }
        } else if (response.source) {
            length = static_cast<std::int64_t>(response.source->size());
            if (!headOnly && length > 0) {
                r->source = std::move(response.source);
                r->sourceLeft = static_cast<std::uint64_t>(length);
                r->answerOrder = server_->nextAnswer++;
                bodiesUnsent_.note(r->sourceLeft, 0);
                pullPiece(r);
            }
        } else if (!headOnly) {
            r->body = std::move(response.body);
            bodiesUnsent_.note(r->body.size(), 0);
        }
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(response.status));
        if (response.status != 204 && !response.contentType.empty()) fields.emplace_back("content-type", response.contentType);
        if (response.status != 204) fields.emplace_back("content-length", std::to_string(length));
        fields.emplace_back("x-content-type-options", "nosniff");
        for (const auto& [k, v] : response.headers) fields.emplace_back(k, v);
        submitHead(*r, fields, !headOnly && (r->file || r->source || !r->body.empty()));
        // What the request held (its head, its target with a token in it) goes with its answer.
        r->a.reset();
    }

    // An answer made as it is sent: its next piece, made on the server's threads for pieces while the
    // one before goes out (as over HTTP/1.1), unless one is on its way or waiting.
    void pullPiece(const RequestPtr& r) {
        if (!r->source || r->pulling || !r->nextPiece.empty() || closed_ || r->closed) return;
        r->pulling = true;
        auto self = this->shared_from_this();
        const auto about = static_cast<std::size_t>(std::min<std::uint64_t>(r->sourceLeft, kPieceBytes));
        bool posted = server_->postPiece(r->answerOrder, [self, r, source = r->source, about] {
            std::string piece;
            bool made = source->next(piece, about);
            net::post(self->shard_.io, [self, r, made, piece = std::move(piece)]() mutable {
                self->takePiece(r, made, std::move(piece));
            });
        });
        if (!posted) r->pulling = false;
    }

    void takePiece(const RequestPtr& r, bool made, std::string piece) {
        r->pulling = false;
        if (closed_ || r->closed || !r->source) return;
        if (!made || piece.empty() || piece.size() > r->sourceLeft) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, r->id, NGHTTP2_INTERNAL_ERROR);
            return flush();
        }
        r->sourceLeft -= piece.size();
        if (r->sourceLeft == 0) r->source.reset();
        if (r->bodyAt == r->body.size()) {
            r->body = std::move(piece);
            r->bodyAt = 0;
            pullPiece(r);
        } else {
            r->nextPiece = std::move(piece);
        }
        nghttp2_session_resume_data(session_, r->id);
        flush();
    }

    // Submits a response head; withBody: DATA follows from the stream's answer (or its port).
    void submitHead(Request& r, std::vector<std::pair<std::string, std::string>> fields, bool withBody) {
        std::vector<nghttp2_nv> nv;
        nv.reserve(fields.size());
        for (auto& [k, v] : fields) {
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Fields of the connection, not of the answer, have no place in HTTP/2.
            if (k == "connection" || k == "keep-alive" || k == "transfer-encoding" || k == "upgrade" ||
                k == "proxy-connection" || (k.empty() || (k[0] == ':' && k != ":status")))
                continue;
            if (std::any_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) continue;
            nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                          k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = &r;
        provider.read_callback = &readAnswer;
        if (nghttp2_submit_response(session_, r.id, nv.data(), nv.size(), withBody ? &provider : nullptr) != 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, r.id, NGHTTP2_INTERNAL_ERROR);
    }

    // An event stream's head as its session wrote it (an HTTP/1.1 head), as fields.
    static std::vector<std::pair<std::string, std::string>> headFields(std::string_view head) {
        std::vector<std::pair<std::string, std::string>> fields;
        auto eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        auto sp = line.find(' ');
        fields.emplace_back(":status", std::string(line.substr(sp + 1, 3)));
        for (std::size_t at = eol + 2; at < head.size();) {
            auto end = head.find("\r\n", at);
            if (end == std::string_view::npos || end == at) break;
            std::string_view field = head.substr(at, end - at);
            auto colon = field.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = field.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                fields.emplace_back(std::string(field.substr(0, colon)), std::string(value));
            }
            at = end + 2;
        }
        return fields;
    }

    static ssize_t readAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto& self = of(user);
        auto& r = *static_cast<Request*>(source->ptr);
        if (r.port) {
            bool ended = false, taken = false;
            auto n = r.port->read(buf, length, &ended, &taken);
            if (ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (taken) self.taken_.push_back(r.port);
            return n < 0 ? ssize_t{NGHTTP2_ERR_DEFERRED} : n;
        }
        if (r.file) {
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(r.fileLeft, static_cast<std::int64_t>(length)));
            std::size_t n = std::fread(buf, 1, want, r.file.get());
            if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            r.fileLeft -= static_cast<std::int64_t>(n);
            if (r.fileLeft <= 0) {
                r.file.reset();
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
            return static_cast<ssize_t>(n);
        }
        // Of an answer made as it is sent, the next piece is on its way.
        if (r.bodyAt == r.body.size() && (r.source || r.pulling)) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, r.body.size() - r.bodyAt);
        std::memcpy(buf, r.body.data() + r.bodyAt, n);
        r.bodyAt += n;
        self.bodiesUnsent_.note(0, n);
        if (r.bodyAt == r.body.size()) {
            std::string().swap(r.body);
            r.bodyAt = 0;
            if (!r.nextPiece.empty()) {
                r.body.swap(r.nextPiece);
                if (auto held = self.find(r.id)) self.pullPiece(held);
            } else if (!r.source && !r.pulling) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
        }
        return static_cast<ssize_t>(n);
    }

    // ---- bodies taken as they arrive (uploads) ----
    void openSink(const RequestPtr& r) {
        r->sinking = true;
        r->a->pace = ServedBodyPace::from(server_->limits);
        rewatchPace();
        auto self = this->shared_from_this();
        HttpRequest head = r->a->request;
        server_->scheduler->run(socket_.client, [self, r, route = r->a->route, head = std::move(head)](std::shared_ptr<void> turn) {
            auto opened = servedOpenSink(route->sink, head);
            net::post(self->shard_.io, [self, r, opened = std::move(opened), turn]() mutable {
                r->sinking = false;
                if (self->closed_ || r->closed || r->answered) return self->ended(r);
                if (auto* refusal = std::get_if<HttpResponse>(&opened)) {
                    self->refuse(r, std::move(*refusal));
                    return self->flush();
                }
                r->a->sink = std::move(std::get<std::unique_ptr<ServedBodySink>>(opened));
                r->a->pace.started = std::chrono::steady_clock::now();
                // A client waiting to hear its upload is taken before sending its body hears it now.
                if (auto expect = r->a->request.header("Expect");
                    expect && servedIEquals(*expect, "100-continue") && r->bodyOpen && r->a->got == 0) {
                    std::string status = ":status", hundred = "100";
                    nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(status.data()),
                                  reinterpret_cast<std::uint8_t*>(hundred.data()), status.size(), hundred.size(),
                                  NGHTTP2_NV_FLAG_NONE};
                    nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, r->id, nullptr, &nv, 1, nullptr);
                }
                self->feed(r);
                self->flush();
            });
        });
    }

    // Hands what came of the body to the sink, a piece at a time; its window opens as the sink takes it.
    void feed(const RequestPtr& r) {
        if (!r->a || !r->a->sink || r->sinking || r->answered || r->closed) return;
        if (r->a->in.empty()) {
            if (!r->bodyOpen && r->a->got == r->a->bodyBytes) finishSink(r);
            return;
        }
        std::string piece = std::move(r->a->in);
        r->a->in.clear();
        r->sinking = true;
        auto self = this->shared_from_this();
        server_->scheduler->run(socket_.client, [self, r, sink = r->a->sink, piece = std::move(piece)](std::shared_ptr<void> turn) {
            std::optional<HttpResponse> refusal = servedSinkWrite(*sink, piece);
            net::post(self->shard_.io, [self, r, sink, n = piece.size(), refusal = std::move(refusal), turn]() mutable {
                r->sinking = false;
                if (self->closed_ || r->closed || r->answered || r->a->sink != sink) return self->ended(r);
                if (refusal) {
                    self->refuse(r, std::move(*refusal));
                    return self->flush();
                }
                r->held -= n;
                nghttp2_session_consume(self->session_, r->id, n);
                self->feed(r);
                self->flush();
            });
        });
    }

    void finishSink(const RequestPtr& r) {
        std::shared_ptr<ServedBodySink> sink = std::move(r->a->sink);
        r->sinking = true;
        r->running = true;
        auto self = this->shared_from_this();
        server_->scheduler->run(socket_.client, [self, r, sink = std::move(sink)](std::shared_ptr<void> turn) mutable {
            HttpResponse response = servedSinkFinish(*sink);
            sink.reset();
            net::post(self->shard_.io, [self, r, response = std::move(response), turn]() mutable {
                r->sinking = false;
                r->running = false;
                self->respond(r, std::move(response));
                self->flush();
            });
        });
    }

    // ---- a stream's end ----
    // Forgets a stream once it has ended on the connection and no work of it runs.
    void ended(const RequestPtr& r) {
        if (!r->closed && !closed_) return;
        if (r->port) r->port->peerClosed();
        if (r->running || r->sinking) return;
        auto it = requests_.find(r->id);
        if (it == requests_.end() || it->second != r) return;
        // The connection's window opens again for what the stream's sink never took.
        if (r->held > 0 && !closed_) nghttp2_session_consume_connection(session_, std::exchange(r->held, 0));
        r->a.reset();
        bodiesUnsent_.note(0, r->body.size() - r->bodyAt + r->nextPiece.size() + r->sourceLeft);
        r->body.clear();
        r->nextPiece.clear();
        r->source.reset();
        r->sourceLeft = 0;
        r->file.reset();
        if (r->placed) server_->giveBackStreamPlace(socket_.client);
        r->placed = false;
        requests_.erase(it);
        if (requests_.empty()) idle();
    }

    void closeNow() override {
        if (closed_) return;
        closed_ = true;
        phase_.disarm();
        pace_.disarm();
        writeWatch_.disarm();
        outbox_.clear();
        if (waitKey_) server_->stopWaiting(*std::exchange(waitKey_, std::nullopt));
        // Every stream ends with the connection; those whose work runs are forgotten when it answers.
        auto open = requests_;
        for (auto& [id, r] : open) {
            r->closed = true;
            r->cancelled->store(true);
            ended(r);
        }
        socket_.close(*server_);
    }

    static constexpr std::size_t kReadChunk = 16 * 1024;
    static constexpr std::size_t kWriteBatch = 64 * 1024;
    static constexpr std::size_t kPieceBytes = 256 * 1024;  // of an answer made as it is sent
    static constexpr std::size_t kLargeBody = 1024 * 1024;
    static constexpr std::uint32_t kStreamWindow = 256 * 1024;
    static constexpr std::int32_t kConnectionWindow = 1024 * 1024;
    static constexpr std::uint32_t kHeaderTableBytes = 4096;
    static constexpr std::size_t kMaxContinuations = 8;
    static constexpr std::uint64_t kResetBurst = 1000, kResetsPerSecond = 33;
    static constexpr std::size_t kMaxUnreadAcks = 1000;
    static constexpr std::size_t kMaxSettingsEntries = 32;

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    ServedSocket<Stream> socket_;
    nghttp2_session* session_ = nullptr;
    ServedDeadline phase_;       // the preface's deadline, then the idle one while no stream is open
    ServedDeadline pace_;        // heads and bodies on their way
    ServedWriteWatch writeWatch_;  // the socket's writes
    bool pacing_ = false;
    bool paceChanged_ = false;  // a head or body began within the read being taken
    ServedOutbox<Stream> outbox_;
    ServedUnsentCount bodiesUnsent_;  // answers' bytes the library has not taken yet
    std::unique_ptr<char[]> buffer_;
    bool reading_ = false;
    bool prefaced_ = false;
    bool requested_ = false;
    std::optional<ServedServer::Impl::WaitKey> waitKey_;
    std::map<std::int32_t, RequestPtr> requests_;
    std::vector<std::shared_ptr<ServedH2Port>> taken_;  // ports whose writes a batch took
    bool closed_ = false;
    bool flushing_ = false, flushAgain_ = false;  // within flush(), and whether it goes round again
};

}  // namespace backend
