#include "platform/video/video_connection_p.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/http/trust.h"

namespace pf::video {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxQueuedVideo = 2;
constexpr std::size_t kMaxQueuedAudio = 4;

struct Outgoing {
    std::string data;
    bool binary = false;
    std::uint8_t kind = 0;
};

}  // namespace

// What the public side needs of a connection; StreamConnection below speaks
// over a plain (ws) or TLS (wss) stream.
struct HubConnection::Impl {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    tcp::resolver resolver{ioc};
    beast::flat_buffer buffer;
    std::deque<Outgoing> queue;
    bool writing = false;
    bool open = false;
    bool finished = false;
    std::string host, port, path;
    std::string refusal;  // set: fails at once with this instead of connecting
    Handlers handlers;
    std::thread thread;
    std::once_flag closeOnce;

    virtual ~Impl() = default;
    virtual void start() = 0;
    virtual void writeNext() = 0;
    virtual void closeSocket() = 0;

    void fail(const std::string& why) {
        if (finished) return;
        finished = true;
        closeSocket();
        queue.clear();
        if (handlers.closed) handlers.closed(why);
    }

    void enqueue(Outgoing out) {
        if (finished) return;
        if (out.kind != 0) {
            std::size_t limit = out.kind == kVideoFrameKind ? kMaxQueuedVideo : kMaxQueuedAudio;
            std::size_t waiting = 0;
            auto oldest = queue.end();
            for (auto it = queue.begin() + (writing ? 1 : 0); it != queue.end(); ++it) {
                if (it->kind != out.kind) continue;
                if (waiting++ == 0) oldest = it;
            }
            if (waiting >= limit && oldest != queue.end()) queue.erase(oldest);
        }
        queue.push_back(std::move(out));
        if (open && !writing) writeNext();
    }
};

namespace {

template <class Next>
struct StreamConnection : HubConnection::Impl {
    static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;
    websocket::stream<Next> ws;

    StreamConnection() requires(!kTls) : ws(ioc) {}
    explicit StreamConnection(asio::ssl::context& tls) requires(kTls) : ws(ioc, tls) {}

    void closeSocket() override { beast::get_lowest_layer(ws).close(); }

    void start() override {
        resolver.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return fail("cannot resolve the hub: " + ec.message());
            // The TLS handshake shares the connect's time limit.
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
            beast::get_lowest_layer(ws).async_connect(results, [this](beast::error_code ec, tcp::endpoint) {
                if (ec) return fail("cannot reach the hub: " + ec.message());
                if constexpr (kTls) {
                    // SNI names a host, never an address.
                    beast::error_code notAnAddress;
                    asio::ip::make_address(host, notAnAddress);
                    if (notAnAddress) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
                    ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
                    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
                    ws.next_layer().async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
                        if (ec) return fail("the hub's certificate is not trusted: " + ec.message());
                        handshake();
                    });
                } else {
                    handshake();
                }
            });
        });
    }

    void handshake() {
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.read_message_max(std::size_t{1} << 21);
        ws.async_handshake(host + ":" + port, path, [this](beast::error_code ec) {
            if (ec) return fail("the hub refused the connection: " + ec.message());
            open = true;
            if (handlers.opened) handlers.opened();
            if (!queue.empty() && !writing) writeNext();
            read();
        });
    }

    void read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                if (ec == websocket::error::closed) return fail("the hub closed the connection");
                return fail("the connection to the hub was lost: " + ec.message());
            }
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (ws.got_binary()) {
                if (handlers.binary) handlers.binary(std::move(data));
            } else if (handlers.text) {
                handlers.text(std::move(data));
            }
            if (!finished) read();
        });
    }

    void writeNext() override {
        writing = true;
        ws.binary(queue.front().binary);
        ws.async_write(asio::buffer(queue.front().data), [this](beast::error_code ec, std::size_t) {
            writing = false;
            if (finished) return;
            queue.pop_front();
            if (ec) return fail("the connection to the hub was lost: " + ec.message());
            if (!queue.empty()) writeNext();
        });
    }
};

// The context a wss connection verifies the hub by. A stream copies its
// context's verify mode when made, so this is set up first, and outlives it.
struct TlsHubConnection {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::string caProblem;

    // The chain is always checked: against the given authority, else the system's.
    explicit TlsHubConnection(const std::string& caFile) {
        tls.set_verify_mode(asio::ssl::verify_peer);
        beast::error_code loaded;
        if (caFile.empty())
            tls.set_default_verify_paths(loaded);
        else
            tls.load_verify_file(caFile, loaded);
        if (loaded) caProblem = "cannot read the hub's certificate authority " + caFile + ": " + loaded.message();
    }
};

struct SecureStreamConnection final : TlsHubConnection, StreamConnection<beast::ssl_stream<beast::tcp_stream>> {
    explicit SecureStreamConnection(const std::string& caFile)
        : TlsHubConnection(caFile), StreamConnection(TlsHubConnection::tls) {
        refusal = caProblem;
    }
};

}  // namespace

HubConnection::HubConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<HubConnection> HubConnection::open(const std::string& address, Handlers handlers,
                                                   const std::string& caFile) {
    const bool secure = address.rfind("wss://", 0) == 0;
    if (!secure && address.rfind("ws://", 0) != 0) return nullptr;
    std::string rest = address.substr(secure ? 6 : 5);
    auto slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) return nullptr;
    std::unique_ptr<Impl> impl;
    if (secure)
        impl = std::make_unique<SecureStreamConnection>(caFile.empty() ? pf::http::authorityFileFor(address) : caFile);
    else
        impl = std::make_unique<StreamConnection<beast::tcp_stream>>();
    impl->host = hostPort.substr(0, colon);
    impl->port = hostPort.substr(colon + 1);
    impl->path = slash == std::string::npos ? "/" : rest.substr(slash);
    for (char c : impl->port)
        if (c < '0' || c > '9') return nullptr;
    impl->handlers = std::move(handlers);
    Impl* raw = impl.get();
    asio::post(raw->ioc, [raw] {
        if (!raw->refusal.empty()) return raw->fail(raw->refusal);
        raw->start();
    });
    raw->thread = std::thread([raw] { raw->ioc.run(); });
    return std::shared_ptr<HubConnection>(new HubConnection(std::move(impl)));
}

HubConnection::~HubConnection() {
    close();
}

void HubConnection::sendText(std::string text) {
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl, text = std::move(text)]() mutable {
        impl->enqueue(Outgoing{std::move(text), false, 0});
    });
}

void HubConnection::sendMedia(std::string frame, std::uint8_t kind) {
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl, frame = std::move(frame), kind]() mutable {
        impl->enqueue(Outgoing{std::move(frame), true, kind});
    });
}

void HubConnection::close() {
    Impl* impl = impl_.get();
    std::call_once(impl->closeOnce, [impl] {
        asio::post(impl->ioc, [impl] {
            impl->handlers = {};  // the owner is going: tell it nothing more
            impl->fail("closed");
            impl->ioc.stop();
        });
        if (impl->thread.joinable()) impl->thread.join();
    });
}

std::string packFrame(std::uint8_t kind, const std::string& streamId, std::int64_t captureMicros,
                      const std::string& payload) {
    std::string out;
    out.reserve(2 + streamId.size() + 8 + payload.size());
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(streamId.size()));
    out += streamId;
    auto value = static_cast<std::uint64_t>(captureMicros);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    out += payload;
    return out;
}

bool unpackFrame(const std::string& frame, MediaFrame* out) {
    if (frame.size() < 2) return false;
    auto kind = static_cast<std::uint8_t>(frame[0]);
    std::size_t idLength = static_cast<std::uint8_t>(frame[1]);
    if ((kind != kVideoFrameKind && kind != kAudioFrameKind) || frame.size() < 2 + idLength + 8) return false;
    out->kind = kind;
    out->streamId = frame.substr(2, idLength);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t(static_cast<std::uint8_t>(frame[2 + idLength + i])) << (8 * i);
    out->captureMicros = static_cast<std::int64_t>(value);
    out->payload = std::string_view(frame).substr(2 + idLength + 8);
    return true;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace pf::video
