#pragma once
// A client connection's socket as it passes from one session to the next, and the queue of bytes a
// session writes to it. Included only by served_server.cpp (see backend/served_server_parts.h).
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <list>

#include "backend/served_server_parts.h"

namespace backend {

// What goes with a connection's socket from one session to the next.
template <class Stream>
struct ServedSocket {
    std::shared_ptr<Stream> stream;
    std::string client;   // what every per-address bound counts it under (servedClientOf)
    std::string address;  // the peer's address as accepted, for the handlers
    ServedSession* owner = nullptr;  // the session it is counted under in the server's connections
    bool counted = false;            // counted by ServedServer::Impl::enter, until its close

    // On its I/O thread: from now on next owns it.
    void handTo(ServedServer::Impl& server, ServedSession* next, std::weak_ptr<ServedSession> weak) {
        if (counted) counted = server.handOver(owner, next, std::move(weak));
        owner = next;
    }
    // Closes it and lets go of its place (and of its wait for a request).
    void close(ServedServer::Impl& server, const std::optional<ServedServer::Impl::WaitKey>& waitKey = std::nullopt) {
        boost::system::error_code ignored;
        servedLowestLayer(*stream).shutdown(ServedTcp::socket::shutdown_both, ignored);
        servedLowestLayer(*stream).close(ignored);
        if (counted) server.leave(owner, client, waitKey);
        counted = false;
    }
};

struct ServedChunk {
    std::string own;          // a response's bytes
    SharedEventFrame frame;   // or an event's, shared with the other streams it went to
    std::size_t counted = 0;  // bytes of events in it, which count against the stream's bound
    std::string_view bytes() const { return frame ? std::string_view(frame->wire()) : std::string_view(own); }
};

// What one connection (or stream) was sent and has not had taken yet, counted against its client's bound of
// unsent bytes in whole steps, so the small backlog of a client that reads never touches the shared count.
class ServedUnsentCount {
public:
    ServedUnsentCount(std::shared_ptr<ServedScheduler> scheduler, std::string client)
        : scheduler_(std::move(scheduler)), client_(std::move(client)) {}
    ~ServedUnsentCount() {
        if (reported_ > 0) scheduler_->changeUnsent(client_, reported_, 0);
    }
    ServedUnsentCount(const ServedUnsentCount&) = delete;
    ServedUnsentCount& operator=(const ServedUnsentCount&) = delete;

    void note(std::size_t added, std::size_t removed) {
        unsent_ = unsent_ + added - removed;
        std::size_t step = unsent_ / kUnsentStep * kUnsentStep;
        if (step == reported_) return;
        scheduler_->changeUnsent(client_, reported_, step);
        reported_ = step;
    }
    std::size_t unsent() const { return unsent_; }

private:
    static constexpr std::size_t kUnsentStep = 64 * 1024;
    std::shared_ptr<ServedScheduler> scheduler_;
    std::string client_;
    std::size_t unsent_ = 0, reported_ = 0;
};

// Bytes waiting to be written to one connection, written a batch at a time; what waits is counted
// (ServedUnsentCount).
template <class Stream>
class ServedOutbox {
public:
    ServedOutbox(std::shared_ptr<ServedScheduler> scheduler, std::string client)
        : unsent_(std::move(scheduler), std::move(client)) {}
    ServedOutbox(const ServedOutbox&) = delete;
    ServedOutbox& operator=(const ServedOutbox&) = delete;

    bool writing = false;

    bool empty() const { return chunks_.empty(); }
    void push(ServedChunk chunk) {
        unsent_.note(chunk.bytes().size(), 0);
        chunks_.push_back(std::move(chunk));
    }
    // Bytes of an answer made as they are written (HttpBodySource) count as unsent from its head on:
    // what a client asked and does not read holds its version of the data until then.
    void promise(std::size_t bytes) { unsent_.note(bytes, 0); }
    // A piece of what was promised.
    void pushPromised(std::string piece) { chunks_.push_back(ServedChunk{std::move(piece), nullptr, 0}); }
    // The next batch: several queued chunks in one write, gathered from where they lie on a plain
    // socket, copied into one record under TLS (which would make a record and a write of each). It
    // stays as it is until written() is called.
    const std::vector<net::const_buffer>& nextBatch() {
        constexpr std::size_t kWriteBatchBytes = 64 * 1024, kWriteBatchChunks = 64;
        std::size_t bytes = 0;
        taken_ = 0;
        gather_.clear();
        for (const ServedChunk& c : chunks_) {
            if (taken_ > 0 && (bytes + c.bytes().size() > kWriteBatchBytes || taken_ == kWriteBatchChunks)) break;
            gather_.emplace_back(c.bytes().data(), c.bytes().size());
            bytes += c.bytes().size();
            ++taken_;
        }
        if constexpr (std::is_same_v<Stream, ServedTlsStream>) {
            if (taken_ > 1) {
                std::string joined;
                joined.reserve(bytes);
                for (const auto& b : gather_) joined.append(static_cast<const char*>(b.data()), b.size());
                std::size_t counted = 0;
                for (std::size_t i = 0; i < taken_; ++i) {
                    counted += chunks_.front().counted;
                    chunks_.pop_front();
                }
                chunks_.push_front(ServedChunk{std::move(joined), nullptr, counted});
                taken_ = 1;
                gather_.assign(1, net::const_buffer(chunks_.front().own.data(), chunks_.front().own.size()));
            }
        }
        return gather_;
    }
    // Once the batch is written: it is dropped; the bytes of events it held.
    std::size_t written() {
        std::size_t counted = 0, sent = 0;
        for (std::size_t i = 0; i < taken_; ++i) {
            counted += chunks_.front().counted;
            sent += chunks_.front().bytes().size();
            chunks_.pop_front();
        }
        taken_ = 0;
        unsent_.note(0, sent);
        return counted;
    }
    // The batch as it is left to write (after advance).
    const std::vector<net::const_buffer>& nextBatchLeft() const { return gather_; }
    // Bytes of the batch's front already written (servedWriteAtOnce): the rest goes as the batch.
    void advance(std::size_t bytes) {
        while (bytes > 0 && !gather_.empty()) {
            if (bytes < gather_.front().size()) {
                gather_.front() += bytes;
                return;
            }
            bytes -= gather_.front().size();
            gather_.erase(gather_.begin());
        }
    }
    void clear() {
        chunks_.clear();
        taken_ = 0;
        unsent_.note(0, unsent_.unsent());
    }

private:
    ServedUnsentCount unsent_;
    // (A list holds nothing while empty, as most streams' queues are; a deque holds a block of its own.)
    std::list<ServedChunk> chunks_;
    std::vector<net::const_buffer> gather_;
    std::size_t taken_ = 0;
};

// On a plain socket, what the kernel takes of buffers at once, without waiting and without a turn of
// the loop (an asynchronous write posts its completion even when the socket took it all, a handler run
// per event and stream in a fan-out): bytes written; ec set when the connection is gone. A TLS stream or
// an HTTP/2 stream's port takes nothing here: their asynchronous write does it all.
template <class Stream>
std::size_t servedWriteAtOnce(Stream& stream, const std::vector<net::const_buffer>& buffers,
                              boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, ServedTcp::socket>) {
        constexpr std::size_t kMost = 64;
        iovec iov[kMost];
        std::size_t n = 0;
        for (const auto& b : buffers) {
            if (n == kMost) break;
            iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        for (;;) {
            ssize_t sent = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return static_cast<std::size_t>(sent);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }
    return 0;
}

// A deadline a session arms and disarms; one that passes calls its handler on the I/O thread, unless
// armed again or disarmed meanwhile.
class ServedDeadline {
public:
    explicit ServedDeadline(net::io_context& io) : timer_(io) {}
    // owner: kept alive until the wait ends; onPassed runs unless the deadline changed meanwhile.
    template <class Owner, class OnPassed>
    void arm(std::chrono::steady_clock::duration after, std::shared_ptr<Owner> owner, OnPassed onPassed) {
        ++generation_;
        timer_.expires_after(after);
        timer_.async_wait([this, owner = std::move(owner), gen = generation_,
                           onPassed = std::move(onPassed)](const boost::system::error_code& ec) {
            if (ec || gen != generation_) return;
            onPassed();
        });
    }
    void disarm() {
        ++generation_;
        timer_.cancel();
    }

private:
    net::steady_timer timer_;
    std::uint64_t generation_ = 0;
};

// Writes are watched lazily: a write only notes when it began, and one timer, armed when a write starts
// and none is armed, tells its owner once a write has waited `limit`. Arming and cancelling a timer for
// each write would cost more than the write. Owner::writingNow() says whether a write is under way.
class ServedWriteWatch {
public:
    explicit ServedWriteWatch(net::io_context& io) : deadline_(io) {}
    template <class Owner, class OnLate>
    void began(const std::shared_ptr<Owner>& owner, std::chrono::milliseconds limit, OnLate onLate) {
        since_ = std::chrono::steady_clock::now();
        if (watching_) return;
        watching_ = true;
        arm(owner, limit, limit, std::move(onLate));
    }
    void disarm() {
        watching_ = false;
        deadline_.disarm();
    }

private:
    template <class Owner, class OnLate>
    void arm(const std::shared_ptr<Owner>& owner, std::chrono::steady_clock::duration after,
             std::chrono::milliseconds limit, OnLate onLate) {
        deadline_.arm(after, owner, [this, owner, limit, onLate] {
            if (!owner->writingNow()) {
                watching_ = false;
                return;
            }
            auto waited = std::chrono::steady_clock::now() - since_;
            if (waited >= limit) {
                watching_ = false;
                return onLate();
            }
            arm(owner, limit - waited, limit, onLate);
        });
    }

    ServedDeadline deadline_;
    std::chrono::steady_clock::time_point since_;
    bool watching_ = false;
};

}  // namespace backend
