#pragma once
// An HTTP/2 stream's end of an event stream: what ServedEventSession writes to and watches in place of a
// socket, so a stream on an HTTP/2 connection runs the same code (its bounds, its write watch) as one on
// a connection of its own. Its writes are taken as DATA frames when the connection's flow-control
// windows let them go: a client that never opens its window holds a write, as one that never reads
// does, until the write watch ends the stream. Included only by served_server.cpp (see
// backend/served_server_parts.h).
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "backend/served_server_parts.h"

namespace backend {

// What a port tells the HTTP/2 connection that carries it; on the connection's I/O thread.
class ServedH2Link {
public:
    virtual ~ServedH2Link() = default;
    // The port has a head to answer with (its first write) or bytes to send.
    virtual void portWrote(std::int32_t streamId) = 0;
    // The stream's session is done with it: clean, when everything it wrote was taken.
    virtual void portClosed(std::int32_t streamId, bool clean) = 0;
};

class ServedH2Port {
public:
    using executor_type = net::io_context::executor_type;
    using Done = std::function<void(const boost::system::error_code&, std::size_t)>;

    ServedH2Port(net::io_context& io, std::weak_ptr<ServedH2Link> link, std::int32_t streamId)
        : io_(io), link_(std::move(link)), id_(streamId) {}

    executor_type get_executor() { return io_.get_executor(); }

    // The first write is the response head the stream's session makes (an HTTP/1.1 head, which the
    // connection sends as HEADERS); the rest is the body.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        Done done = wrap<Handler>(std::forward<Handler>(handler));
        if (closed_) return finish(std::move(done), net::error::operation_aborted, 0);
        pending_.clear();
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
            if (it->size() > 0) pending_.emplace_back(*it);
        if (pending_.empty()) return finish(std::move(done), {}, 0);
        if (!head_) {
            // Our own head, written whole as the first chunk of the stream.
            std::string_view text(static_cast<const char*>(pending_.front().data()), pending_.front().size());
            head_ = text;
            pending_.clear();
            finish(std::move(done), {}, text.size());
        } else {
            at_ = 0;
            offset_ = 0;
            taken_ = 0;
            write_ = std::move(done);
        }
        if (auto link = link_.lock()) link->portWrote(id_);
    }

    // Completes when the stream ends (its client reset it, the connection closed).
    template <class Buffers, class Handler>
    void async_read_some(const Buffers&, Handler&& handler) {
        Done done = wrap<Handler>(std::forward<Handler>(handler));
        if (gone_ || closed_) return finish(std::move(done), net::error::eof, 0);
        watch_ = std::move(done);
    }

    // ServedSocket::close: the stream ends, cleanly when nothing is left to send.
    void shutdown(ServedTcp::socket::shutdown_type, boost::system::error_code&) {}
    void close(boost::system::error_code&) {
        if (closed_) return;
        closed_ = true;
        bool clean = !write_ || taken_all_;
        pending_.clear();
        taken_all_ = false;
        if (write_) finish(std::exchange(write_, nullptr), net::error::operation_aborted, 0);
        if (watch_) finish(std::exchange(watch_, nullptr), net::error::operation_aborted, 0);
        if (!gone_)
            if (auto link = link_.lock()) link->portClosed(id_, clean);
    }

    // ---- the connection's side ----
    // The head, once written (an HTTP/1.1 head); taken once, as the connection sends it.
    std::string takeHead() { return std::move(head_).value_or(std::string()); }
    bool closed() const { return closed_; }
    // Copies what waits into a DATA frame's payload: bytes copied; 0 with *ended at the clean end, or
    // nothing to send yet (-1). *taken: the write is all taken, and completes at completeWrite().
    std::ptrdiff_t read(std::uint8_t* out, std::size_t room, bool* ended, bool* taken) {
        *ended = false;
        *taken = false;
        if (!write_ || taken_all_) {
            *ended = closed_;
            return closed_ ? 0 : -1;
        }
        std::size_t copied = 0;
        while (copied < room && at_ < pending_.size()) {
            const auto& b = pending_[at_];
            std::size_t n = std::min(room - copied, b.size() - offset_);
            std::memcpy(out + copied, static_cast<const char*>(b.data()) + offset_, n);
            copied += n;
            offset_ += n;
            if (offset_ == b.size()) {
                ++at_;
                offset_ = 0;
            }
        }
        taken_ += copied;
        if (at_ == pending_.size()) {
            pending_.clear();
            taken_all_ = true;
            *taken = true;
        }
        return static_cast<std::ptrdiff_t>(copied);
    }
    // Once the connection has sent what read() took (outside the library's calls): the write completes
    // here, without a turn of the loop of its own (one per event and stream in a fan-out).
    void completeWrite() {
        if (!taken_all_) return;
        taken_all_ = false;
        if (auto write = std::exchange(write_, nullptr)) write({}, taken_);
    }
    // The stream ended on the connection (reset, the connection closed), on the I/O thread. The watch
    // hears it at once: the stream's end (its close callbacks handed to the handlers) is not left for a
    // later turn of the loop, which a stopping server may not run before it joins the handlers.
    void peerClosed() {
        if (gone_) return;
        gone_ = true;
        taken_all_ = false;
        if (write_) finish(std::exchange(write_, nullptr), net::error::connection_reset, 0);
        if (auto watch = std::exchange(watch_, nullptr)) watch(net::error::eof, 0);
    }

private:
    template <class Handler>
    static Done wrap(Handler&& handler) {
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        return [held](const boost::system::error_code& ec, std::size_t n) { (*held)(ec, n); };
    }
    // Handlers run later, never within the call that ends their operation.
    void finish(Done done, boost::system::error_code ec, std::size_t n) {
        net::post(io_, [done = std::move(done), ec, n] { done(ec, n); });
    }

    net::io_context& io_;
    std::weak_ptr<ServedH2Link> link_;
    std::int32_t id_;
    std::optional<std::string> head_;
    std::vector<net::const_buffer> pending_;  // the write being taken, as it lies in the session's outbox
    std::size_t at_ = 0, offset_ = 0, taken_ = 0;
    bool taken_all_ = false;  // read() took the whole write; it completes at completeWrite()
    Done write_, watch_;
    bool closed_ = false;  // closed by its session
    bool gone_ = false;    // ended on the connection
};

inline ServedH2Port& servedLowestLayer(ServedH2Port& port) { return port; }

}  // namespace backend
