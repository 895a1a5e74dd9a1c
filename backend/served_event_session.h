#pragma once
// An event stream: made when its route's handler is called, so the events it sends at once wait;
// given the socket once the handler opened it, it owns it until the stream ends or its client goes.
// Included only by served_server.cpp (see backend/served_server_parts.h).
#include <algorithm>

#include "backend/served_socket.h"

namespace backend {

template <class Stream>
class ServedEventSession : public ServedSession, public std::enable_shared_from_this<ServedEventSession<Stream>> {
public:
    ServedEventSession(std::shared_ptr<ServedServer::Impl> server, ServedIoShard& shard, std::string client)
        : server_(std::move(server)), shard_(shard), watch_(shard.io), outbox_(server_->scheduler, client),
          client_(std::move(client)) {}

    ~ServedEventSession() override { fireOnClose(); }

    // The EventStream its route keeps.
    std::shared_ptr<EventStream> face() { return std::make_shared<Face>(this->weak_from_this()); }

    // On the I/O thread, once the handler opened the stream and before open: the refusal when it is a
    // stranger's and its address holds as many as it may, or a member's who holds as many as she may.
    std::optional<HttpResponse> enter() {
        std::vector<std::shared_ptr<ServedSession>> closing;
        std::optional<HttpResponse> refused;
        {
            std::lock_guard lock(memberMutex_);
            refused = enterLocked(closing);
        }
        for (auto& s : closing) s->abort();
        return refused;
    }

    // On the I/O thread: the handler opened the stream; the socket is its own from now on.
    void open(ServedSocket<Stream> socket) {
        socket_ = std::move(socket);
        socket_.handTo(*server_, this, this->weak_from_this());
        // Ended before it opened (a backlog past the bound): only the socket is left to close.
        if (closed_.load()) return socket_.close(*server_);
        streaming_ = true;
        // The head and the events sent meanwhile are queued before any is written: one written at once
        // must not find the queue empty and the stream's end due before the rest is in it.
        outbox_.push(ServedChunk{servedResponseHead(200, "text/event-stream", -1, {{"Cache-Control", "no-cache"}}, true),
                                 nullptr, 0});
        for (auto& e : early_) {
            std::size_t bytes = e->wire().size();
            outbox_.push(ServedChunk{{}, std::move(e), bytes});
        }
        early_.clear();
        early_.shrink_to_fit();
        writeNext();
        if (!closed_.load()) watchClient();
    }

    void abort() override {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] { self->closeNow(); });
    }

    // On the I/O thread.
    void takeEvent(SharedEventFrame frame) override {
        if (closed_.load()) return;
        if (!frame) {
            closeAfterWrites_ = true;
            // Before the stream opened: it opens, sends what was queued, then closes.
            if (streaming_ && outbox_.empty() && !outbox_.writing) closeNow();
            return;
        }
        if (!streaming_) {
            early_.push_back(std::move(frame));
            return;
        }
        std::size_t bytes = frame->wire().size();
        push(ServedChunk{{}, std::move(frame), bytes});
    }

    // On the I/O thread: the stream ends now (its close callbacks run on a handler thread).
    void closeNow() override {
        if (closed_.exchange(true)) return;
        if (strangerKey_) server_->stopStranger(*std::exchange(strangerKey_, std::nullopt));
        {
            std::lock_guard lock(memberMutex_);
            if (memberKey_) server_->stopMemberStream(*std::exchange(memberKey_, std::nullopt));
            member_.clear();
            reported_ = 0;
        }
        watch_.disarm();
        outbox_.clear();
        if (socket_.stream) socket_.close(*server_);
        fireOnClose();
    }

private:
    // ---- from any thread, through the face ----
    bool queueEvent(SharedEventFrame frame) {
        if (closed_.load()) return false;
        // One event of any size is taken, and beside the largest one queued since the queue last emptied, a
        // backlog up to the bound: a client keeping up with a member's texts of a megabyte holds one of them
        // and the small events behind it. A backlog beyond that is a client that does not read.
        std::size_t bytes = frame->wire().size();
        std::size_t largest = largest_.load();
        while (bytes > largest && !largest_.compare_exchange_weak(largest, bytes)) {
        }
        largest = std::max(largest, bytes);
        std::size_t before = queued_.fetch_add(bytes);
        if (before + bytes > server_->limits.maxStreamQueueBytes + largest) {
            // Never queued: its bytes count nowhere while the stream closes.
            queued_.fetch_sub(bytes);
            abort();
            return false;
        }
        if (!account()) return false;
        shard_.submit(this->shared_from_this(), std::move(frame));
        return true;
    }
    // Events its route holds to send later (EventStream::holdBehind), counted with its queue.
    void holdBehind(std::size_t bytes, std::size_t largest) {
        heldBehind_ = bytes;
        heldBehindLargest_ = largest;
        account();
    }

    // ---- what it holds unsent, under its member's holder (ServedServer::Impl::streamQueued) ----
    // Told in steps: a stream holding less than one (a reading client's) never takes the server's lock for it.
    static constexpr std::size_t kQueueStep = 16 * 1024;
    std::size_t unsentStep() const { return (queued_.load() + heldBehind_.load()) / kQueueStep * kQueueStep; }
    // After what it holds changed, from any thread: false when the stream is closed for it.
    bool account() {
        if (unsentStep() == reported_.load()) return true;
        std::vector<std::shared_ptr<ServedSession>> closing;
        {
            std::lock_guard lock(memberMutex_);
            reportLocked(closing);
        }
        bool kept = true;
        for (auto& s : closing) {
            kept = kept && s.get() != this;
            s->abort();
        }
        return kept;
    }
    // Under memberMutex_ (which orders the reports): tells the server until what it told is what the stream
    // holds (another thread's change that saw the old step and took no lock is seen on the next look).
    void reportLocked(std::vector<std::shared_ptr<ServedSession>>& closing) {
        if (!memberKey_) return;
        for (;;) {
            std::size_t step = unsentStep();
            if (step == reported_.load()) return;
            reported_ = step;
            auto cut = server_->streamQueued(*memberKey_, step, std::max(largest_.load(), heldBehindLargest_.load()));
            closing.insert(closing.end(), cut.begin(), cut.end());
        }
    }
    // Through the same queue as the events, so the end never overtakes an event sent before it.
    void endStream() { shard_.submit(this->shared_from_this(), nullptr); }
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

    void setStranger(bool stranger) {
        if (stranger_.exchange(stranger) == stranger || stranger) return;
        // A member's token shown for it since: counted as a stranger's no more.
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] {
            if (self->strangerKey_) self->server_->stopStranger(*std::exchange(self->strangerKey_, std::nullopt));
        });
    }

    // Before the handler returns (then the stream is counted as its member's when it enters; false when
    // she holds as many as she may now, so the handler can refuse it before it costs anything), or later
    // (a session a member's token was shown for since): counted at once, under her cap like every other
    // stream of hers; false (and nothing changed) past it, or once the stream ended.
    bool setMember(const std::string& uid) {
        if (uid.empty()) return true;
        bool room = true;
        std::vector<std::shared_ptr<ServedSession>> closing;
        {
            std::lock_guard lock(memberMutex_);
            if (member_ == uid) return true;
            if (closed_.load()) return false;
            if (entered_) {
                auto key = server_->startMemberStream(uid, this, this->weak_from_this(), client_);
                if (!key) return false;
                if (memberKey_) server_->stopMemberStream(*memberKey_);
                memberKey_ = key;
                // What it holds counts under her holder from now on.
                reported_ = 0;
                reportLocked(closing);
            } else {
                room = server_->roomForMemberStream(uid);
            }
            member_ = uid;
        }
        for (auto& s : closing) s->abort();
        stranger_ = false;
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] {
            if (self->strangerKey_) self->server_->stopStranger(*std::exchange(self->strangerKey_, std::nullopt));
        });
        return room;
    }

    // Under memberMutex_ (enter).
    std::optional<HttpResponse> enterLocked(std::vector<std::shared_ptr<ServedSession>>& closing) {
        entered_ = true;
        // Ended before it opened (a backlog past the bound): nothing is counted, and open() closes the socket.
        if (closed_.load()) {
            member_.clear();
            return std::nullopt;
        }
        if (stranger_.load()) {
            strangerKey_ = server_->startStranger(this, this->weak_from_this(), client_);
            if (!strangerKey_) return HttpResponse::error(503, "Too many signed-out streams from this address.");
            // What it holds counts under its address's strangers (a member's token shown since moves it under her).
            memberKey_ = server_->startStrangerQueue(this, this->weak_from_this(), client_);
            reportLocked(closing);
            return std::nullopt;
        }
        if (member_.empty()) return std::nullopt;
        memberKey_ = server_->startMemberStream(member_, this, this->weak_from_this(), client_);
        if (!memberKey_) {
            member_.clear();
            HttpResponse busy = HttpResponse::error(503, "Too many streams of this account.");
            busy.headers["Retry-After"] = "5";
            return busy;
        }
        // What its handler queued counts from now on.
        reportLocked(closing);
        return std::nullopt;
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

    class Face : public EventStream {
    public:
        explicit Face(std::weak_ptr<ServedEventSession> session) : session_(std::move(session)) {}
        bool send(std::string_view event, std::string_view data, std::string_view id) override {
            if (closed()) return false;
            return sendFrame(makeEventFrame(event, data, id));
        }
        bool sendFrame(const SharedEventFrame& frame) override {
            auto s = session_.lock();
            return s && s->queueEvent(frame);
        }
        void close() override {
            if (auto s = session_.lock()) s->endStream();
        }
        void abort() override {
            if (auto s = session_.lock()) s->abort();
        }
        bool closed() const override {
            auto s = session_.lock();
            return !s || s->closed_.load();
        }
        void onClose(std::function<void()> callback) override {
            if (auto s = session_.lock()) return s->addOnClose(std::move(callback));
            callback();
        }
        void setStranger(bool stranger) override {
            if (auto s = session_.lock()) s->setStranger(stranger);
        }
        bool setMember(const std::string& uid) override {
            auto s = session_.lock();
            return s && s->setMember(uid);
        }
        void holdBehind(std::size_t bytes, std::size_t largest) override {
            if (auto s = session_.lock()) s->holdBehind(bytes, largest);
        }
        void onDrained(std::function<void()> callback) override {
            if (auto s = session_.lock()) {
                std::lock_guard lock(s->closeMutex_);
                s->wantsDrained_ = static_cast<bool>(callback);
                s->onDrained_ = std::move(callback);
            }
        }

    private:
        std::weak_ptr<ServedEventSession> session_;
    };

    // ---- writing, on the I/O thread ----
    void push(ServedChunk chunk) {
        outbox_.push(std::move(chunk));
        if (!outbox_.writing) writeNext();
    }

    void writeNext() {
        for (;;) {
            if (closed_.load()) return;
            if (outbox_.empty()) {
                // The write watch stops by itself once it sees no write.
                outbox_.writing = false;
                if (closeAfterWrites_) return closeNow();
                // Only once everything sent so far has left: events still on their way to this thread come next.
                if (queued_.load() == 0 && wantsDrained_.load()) {
                    std::function<void()> drained;
                    {
                        std::lock_guard lock(closeMutex_);
                        drained = onDrained_;
                    }
                    if (drained) drained();
                }
                return;
            }
            outbox_.writing = true;
            const auto& batch = outbox_.nextBatch();
            boost::system::error_code ec;
            std::size_t now = servedWriteAtOnce(*socket_.stream, batch, ec);
            if (ec) return closeNow();
            if (now == net::buffer_size(batch)) {
                sent(outbox_.written());
                continue;
            }
            outbox_.advance(now);
            watch_.began(this->shared_from_this(), std::chrono::milliseconds(server_->limits.writeTimeoutMs),
                         [this] { closeNow(); });
            auto self = this->shared_from_this();
            net::async_write(*socket_.stream, batch,
                             [self](const boost::system::error_code& ec, std::size_t) {
                                 // Closed meanwhile (the watch, the client gone): the queue is already dropped.
                                 if (ec || self->closed_.load()) return self->closeNow();
                                 self->sent(self->outbox_.written());
                                 self->writeNext();
                             });
            return;
        }
    }

    // Once per write, however many events it took.
    void sent(std::size_t bytes) {
        if (queued_.fetch_sub(bytes) == bytes) largest_.store(0);
        account();
    }

public:
    bool writingNow() const { return !closed_.load() && outbox_.writing; }

private:
    // The client of a stream sends nothing more; a read tells when it goes.
    void watchClient() {
        auto self = this->shared_from_this();
        socket_.stream->async_read_some(net::buffer(probe_, sizeof probe_),
                                        [self](const boost::system::error_code&, std::size_t) {
                                            // Anything but silence (bytes, end, error) ends the stream.
                                            self->closeNow();
                                        });
    }

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    ServedSocket<Stream> socket_;  // once opened
    ServedWriteWatch watch_;
    ServedOutbox<Stream> outbox_;
    std::string client_;
    std::atomic<bool> stranger_{false};
    std::optional<std::uint64_t> strangerKey_;  // while counted as a stranger's (on the I/O thread)
    std::mutex memberMutex_;                    // guards entered_, member_ and memberKey_
    bool entered_ = false;                      // counted (enter)
    std::string member_;                        // whose stream it is
    std::optional<std::uint64_t> memberKey_;    // while counted as hers
    bool streaming_ = false;
    bool closeAfterWrites_ = false;
    std::vector<SharedEventFrame> early_;  // sent before the stream opened
    char probe_[16];
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> largest_{0};  // the largest event queued since queued_ was last 0
    std::atomic<std::size_t> heldBehind_{0}, heldBehindLargest_{0};  // holdBehind
    std::atomic<std::size_t> reported_{0};  // told the server, under memberMutex_ (read without it)
    std::mutex closeMutex_;
    bool closeFired_ = false;
    std::vector<std::function<void()>> onClose_;
    std::function<void()> onDrained_;  // under closeMutex_
    std::atomic<bool> wantsDrained_{false};  // one was set: most streams' writes need not look
};

}  // namespace backend
