/*
 * Gives tests two ways to talk HTTP/2 to a local server. Connection wraps an nghttp2 client
 * session: submitting only queues frames, flush writes them to the socket, and pumpUntil feeds
 * received bytes back to the session, whose callbacks fill one StreamSeen per stream id. It has no
 * thread of its own, so a response makes progress only while a pump runs. The free functions build
 * frames byte by byte without checking them, so a test can send broken ones over a RawConnection.
 * FrameReader cuts the server's byte stream on such a connection back into frames.
 */
#pragma once
// HTTP/2 clients for the served server's tests: a well-behaved one (nghttp2's client session over a
// loopback socket, prior knowledge), and frames written by hand for what no well-behaved client sends.
#include <nghttp2/nghttp2.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "raw_http.h"

namespace h2_wire {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One stream as the client saw it.
struct StreamSeen {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased, as HTTP/2 sends them
    std::string body;
    bool ended = false;            // closed, whichever way
    // Holds the code of whatever closed the stream, so it is also set when the client itself
    // cancels.
    std::uint32_t resetCode = 0;   // when reset: its error code (NO_ERROR is 0, so see `reset`)
    // Set only by an RST_STREAM received from the server; a stream cancelled with reset() ends
    // with this still false.
    bool reset = false;
};

// A client connection speaking HTTP/2 with prior knowledge. Nothing happens between calls: pump
// reads and writes until a condition holds or the time is up.
class Connection {
public:
    // settings: what the client announces (its window, say); from: the local address to connect from.
    explicit Connection(int port, const char* from = nullptr, std::vector<nghttp2_settings_entry> settings = {})
        : raw_(std::make_unique<raw_http::RawConnection>(port, from)) {
        // Without this, a small write could be held back until the server acknowledges the
        // previous one, which would blur tests that measure time.
        int one = 1;
        ::setsockopt(raw_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &onClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &onFrame);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // Large heads are sent as asked: the server's caps are what is tested.
        nghttp2_option_set_max_send_header_block_length(opt, 1 << 24);
        nghttp2_session_client_new2(&session_, cb, this, opt);
        // The session keeps its own copy of the callbacks and options, so both can be freed as
        // soon as it exists.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        // SETTINGS has to be the client's first frame, so it is queued before any request can be;
        // nghttp2 puts the connection magic in front of it in the first write.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        flush();
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return raw_->fd(); }
    bool connected() const { return raw_->connected(); }
    // Learned only from a failed write, or from a read or session error inside pumpUntil; a server
    // that closes between calls goes unnoticed until the next one.
    bool closed() const { return closed_; }
    bool goneAway() const { return goaway_; }
    // 0 is also a valid code (NO_ERROR), so ask goneAway() first.
    std::uint32_t goawayCode() const { return goawayCode_; }

    // Submits a request; its stream id (negative when the library refused it).
    std::int32_t submit(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::map<std::string, std::string>& headers = {}) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", target}};
        // PUT, POST and PATCH announce a content-length even when empty: a POST without a body
        // sends content-length 0.
        bool withBody = !body.empty() || method == "PUT" || method == "POST" || method == "PATCH";
        if (withBody) fields.emplace_back("content-length", std::to_string(body.size()));
        for (const auto& [k, v] : headers) {
            std::string name = k;
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // HTTP/2 forbids the connection field, and the host already travels as :authority.
            if (name == "connection" || name == "host") continue;
            fields.emplace_back(name, v);
        }
        // These entries point into the strings of fields, so fields must be complete before the
        // loop and stay untouched until the submit, which copies names and values.
        std::vector<nghttp2_nv> nv;
        for (auto& [k, v] : fields)
            nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                          k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        auto source = std::make_shared<Body>();
        source->bytes = body;
        nghttp2_data_provider provider{};
        provider.source.ptr = source.get();
        provider.read_callback = &readBody;
        // With no provider the HEADERS frame itself ends the stream, which is how an empty body
        // goes out. Ids given to a client are odd and rise: 1, then 3, then 5.
        std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                 withBody && !body.empty() ? &provider : nullptr, nullptr);
        if (id > 0) {
            // The session holds only a raw pointer to the body and may read it over many later
            // flushes, when the server's window is small, so the map keeps it alive as long as the
            // connection.
            bodies_[id] = source;
            streams_[id];
        }
        flush();
        return id;
    }
    void reset(std::int32_t id) {
        // The stream counts as ended once this frame is written: onClose then runs from within
        // flush, with the CANCEL code.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush();
    }
    // An unknown id gets a fresh, empty entry. The reference stays valid while other streams are
    // added, since map entries don't move.
    StreamSeen& stream(std::int32_t id) { return streams_[id]; }

    // Reads and writes until done() or limit; done()'s last value.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto until = Clock::now() + limit;
        while (!done()) {
            // The last bytes before the close may have fulfilled the condition, so it is asked
            // once more.
            if (closed_) return done();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd(), POLLIN, 0};
            // Waits at most 100 ms at a time, so a condition that depends on something other than
            // this socket is still noticed: a 250 ms limit gives waits of about 100, 100 and 50.
            if (::poll(&p, 1, int(std::min<long>(left, 100))) <= 0) continue;
            char buf[64 * 1024];
            ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), std::size_t(n)) < 0)
                closed_ = true;
            // Received frames can call for output: acknowledgements, window updates, or body bytes
            // that a window update from the server has just released.
            flush();
        }
        return true;
    }
    // A request on this connection, answered whole.
    StreamSeen request(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {}, std::chrono::milliseconds limit = 20s) {
        std::int32_t id = submit(method, target, body, headers);
        // A refused request yields an empty StreamSeen with status 0. After a timeout the caller
        // gets what had arrived so far, with ended still false.
        if (id <= 0) return {};
        pumpUntil([&] { return streams_[id].ended; }, limit);
        return streams_[id];
    }
    // Opens a window the client kept shut (its settings), on the connection and a stream.
    void openWindow(std::int32_t id, std::int32_t bytes) {
        // Id 0 stands for the connection's window and any other id for that stream's alone, so a
        // server blocked on both needs two calls.
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
        flush();
    }

private:
    struct Body {
        std::string bytes;
        std::size_t at = 0;
    };
    static Connection& of(void* user) { return *static_cast<Connection*>(user); }
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                        const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
        auto& s = of(user).streams_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), nameLen), v(reinterpret_cast<const char*>(value), valueLen);
        if (n == ":status")
            s.status = std::atoi(v.c_str());
        else
            s.headers[n] = v;
        return 0;
    }
    static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* user) {
        of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto& s = of(user).streams_[id];
        s.ended = true;
        s.resetCode = code;
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) self.streams_[frame->hd.stream_id].reset = true;
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self.goaway_ = true;
            self.goawayCode_ = frame->goaway.error_code;
        }
        return 0;
    }
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto& b = *static_cast<Body*>(source->ptr);
        std::size_t n = std::min(length, b.bytes.size() - b.at);
        std::memcpy(buf, b.bytes.data() + b.at, n);
        b.at += n;
        // Flagged together with the last bytes, so that no further call is needed to end the
        // stream. With a length of 16384 each time, a 40000-byte body goes out as 16384, 16384 and
        // 7232.
        if (b.at == b.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }
    // What the library has to send, in one write (a head and its body in one segment).
    void flush() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            // The library's buffer is valid only until the next mem_send, hence the copy.
            out.append(reinterpret_cast<const char*>(data), std::size_t(n));
        }
        if (!out.empty() && !raw_->send(out)) closed_ = true;
    }

    std::unique_ptr<raw_http::RawConnection> raw_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamSeen> streams_;
    // Request bodies by stream id, kept for the session's raw pointers.
    std::map<std::int32_t, std::shared_ptr<Body>> bodies_;
    bool closed_ = false, goaway_ = false;
    std::uint32_t goawayCode_ = 0;
};

// ---- frames by hand ----
enum FrameType : std::uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                                kWindowUpdate = 8, kContinuation = 9 };
// kEndStream and kAck share a bit; the frame's type decides which one it means.
enum FrameFlag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

// Nine header bytes, then the payload. The length has 24 bits, so a payload must stay below
// 16777216 bytes; 16384 is written as 00 40 00. The stream id's top bit is reserved and is masked
// off.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    std::uint32_t len = std::uint32_t(payload.size());
    f += char(len >> 16);
    f += char(len >> 8);
    f += char(len);
    f += char(type);
    f += char(flags);
    f += char((stream >> 24) & 0x7f);
    f += char(stream >> 16);
    f += char(stream >> 8);
    f += char(stream);
    return f + payload;
}
// Six bytes per entry, high byte first: id 4 with value 65535 becomes 00 04 00 00 FF FF. An
// acknowledgement is built with frame() and kAck instead.
inline std::string settingsFrame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
    std::string p;
    for (auto [id, value] : entries) {
        p += char(id >> 8);
        p += char(id);
        for (int shift = 24; shift >= 0; shift -= 8) p += char(value >> shift);
    }
    return frame(kSettings, 0, 0, p);
}
// A header block (HPACK, literals without indexing), as a HEADERS frame's payload would hold it.
inline std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto length = [](std::string& out, std::size_t n) {
        if (n < 127) {
            out += char(n);
            return;
        }
        // Longer lengths write 127, then the rest in groups of seven bits, lowest first, with the
        // high bit set on all but the last. 300 leaves 173 and gives the bytes 127, 173, 1.
        out += char(127);
        n -= 127;
        while (n >= 128) {
            out += char((n & 127) | 128);
            n >>= 7;
        }
        out += char(n);
    };
    std::string block;
    for (const auto& [name, value] : fields) {
        // A zero byte announces a literal name that is not added to the dynamic table, so a block
        // never depends on those sent before it. Names go out as given; lower-casing them is up to
        // the caller.
        block += char(0);
        length(block, name.size());
        block += name;
        length(block, value.size());
        block += value;
    }
    return block;
}
inline std::vector<std::pair<std::string, std::string>> getFields(const std::string& path) {
    // Pseudo-headers must come before ordinary fields, so a test that wants a valid request
    // appends its own at the end.
    return {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
}
// The client's preface and its (empty) settings.
inline std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + settingsFrame(settings);
}

// Frames as they come from the server, read off a raw connection.
struct FrameSeen {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};
// The connection must outlive the reader. Bytes received beyond the current frame stay in this
// reader's buffer, so a second reader on the same connection would miss them.
class FrameReader {
public:
    explicit FrameReader(raw_http::RawConnection& c) : c_(c) {}
    // The next frame, or nothing when the connection closed or none came within limit.
    std::optional<FrameSeen> next(std::chrono::milliseconds limit = 10s) {
        auto until = Clock::now() + limit;
        for (;;) {
            // Buffered frames are handed out before the close or the limit is looked at, so frames
            // that arrived just ahead of a close are still returned. A frame cut short by the
            // close is not.
            if (buffer_.size() >= 9) {
                // The casts matter where char is signed: a byte such as 0x80 would otherwise turn
                // negative and spoil the sum.
                std::size_t len = (std::uint8_t(buffer_[0]) << 16) | (std::uint8_t(buffer_[1]) << 8) | std::uint8_t(buffer_[2]);
                if (buffer_.size() >= 9 + len) {
                    FrameSeen f;
                    f.type = std::uint8_t(buffer_[3]);
                    f.flags = std::uint8_t(buffer_[4]);
                    f.stream = ((std::uint8_t(buffer_[5]) & 0x7f) << 24) | (std::uint8_t(buffer_[6]) << 16) |
                               (std::uint8_t(buffer_[7]) << 8) | std::uint8_t(buffer_[8]);
                    f.payload = buffer_.substr(9, len);
                    buffer_.erase(0, 9 + len);
                    return f;
                }
            }
            if (closed_) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{c_.fd(), POLLIN, 0};
            // Timeout and close both give nothing; closed() tells them apart.
            if (::poll(&p, 1, int(left)) <= 0) return std::nullopt;
            char buf[64 * 1024];
            ssize_t n = ::recv(c_.fd(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            buffer_.append(buf, std::size_t(n));
        }
    }
    // Frames until one matches (returned), or the connection closed / limit passed.
    std::optional<FrameSeen> until(const std::function<bool(const FrameSeen&)>& match, std::chrono::milliseconds limit = 10s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            // The limit covers the whole search, so each call gets only the time left. Frames that
            // don't match are dropped and can't be read later.
            auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (!f) return std::nullopt;
            if (match(*f)) return f;
        }
        return std::nullopt;
    }
    // True once the server closed the connection (within limit), whatever came before.
    bool closesWithin(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (!closed_ && Clock::now() < end) {
            // Emptied so that next() has to go back to the socket, the only place where a close is
            // seen. This may cut a frame in two, which does no harm as the results are ignored,
            // but frames can't be relied on from this reader afterwards.
            buffer_.clear();
            next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        }
        return closed_;
    }
    bool closed() const { return closed_; }

private:
    raw_http::RawConnection& c_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace h2_wire
