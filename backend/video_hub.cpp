#include "backend/video_hub.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "backend/video_hub_relay.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/log.h"

namespace backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class HubConnectionBase;

struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::uint8_t kind = 0;  // 0 a text reply, else the media kind
};

struct HubLimits {
    std::chrono::milliseconds connectTimeout{5000};
    std::size_t maxPerClient = 32;
    std::size_t maxReplies = 1024;
    std::size_t maxReplyBytes = 1 << 20;
};

// After a refused connect or a missed deadline, the close handshake gets this
// long before the socket is closed regardless.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// Accepting pauses this long after a failure, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptPause{20};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// The local account owning the TCP socket whose ends are `local` and
// `remote`, asked of the kernel's socket diagnostics: one exact lookup,
// however many sockets the machine has (a peer that opens and closes
// connections fast fills the table, and reading it whole then costs the hub's
// thread milliseconds per connection).
std::optional<unsigned> ownerByDiagnostics(int diag, const tcp::endpoint& local, const tcp::endpoint& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(local.port());
    ask.request.id.idiag_dport = htons(remote.port());
    ask.request.id.idiag_src[0] = htonl(local.address().to_v4().to_uint());
    ask.request.id.idiag_dst[0] = htonl(remote.address().to_v4().to_uint());
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return std::nullopt;
    // The kernel answers before sendto returns.
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n <= 0 || !NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // also when the peer is already gone
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

// The same from the kernel's table of TCP sockets, read whole: for kernels
// without socket diagnostics.
std::optional<unsigned> ownerByTable(const tcp::endpoint& local, const tcp::endpoint& remote) {
    // The table writes an address as its 32-bit word in network order.
    auto tableForm = [](const tcp::endpoint& e) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(htonl(e.address().to_v4().to_uint())),
                      static_cast<unsigned>(e.port()));
        return std::string(text);
    };
    const std::string localEnd = tableForm(local), remoteEnd = tableForm(remote);
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        char slot[16], localText[32], remoteText[32], state[8], queues[40], timer[40], retransmits[16];
        unsigned uid = 0;
        if (std::sscanf(row.c_str(), "%15s %31s %31s %7s %39s %39s %15s %u", slot, localText, remoteText, state, queues,
                        timer, retransmits, &uid) == 8 &&
            localEnd == localText && remoteEnd == remoteText)
            return uid;
    }
    return std::nullopt;
}

// Who is on the other end of a connection. Every loopback peer connects from
// 127.0.0.1, so its address would lump all local programs together: the
// client is the local account owning the peer's socket, else (the kernel does
// not say) the peer's address. diag: a socket-diagnostics socket, -1 if none.
std::string clientOfPeer(const tcp::socket& socket, int diag) {
    beast::error_code peerError, selfError;
    tcp::endpoint peer = socket.remote_endpoint(peerError);
    tcp::endpoint self = socket.local_endpoint(selfError);
    if (peerError || selfError) return "?";
    std::string address = "ip:" + peer.address().to_string();
    if (!peer.address().is_v4() || !self.address().is_v4()) return address;
    // The peer's socket is the one whose local end is the peer and whose remote end is us.
    auto owner = diag >= 0 ? ownerByDiagnostics(diag, peer, self) : ownerByTable(peer, self);
    return owner ? "uid:" + std::to_string(*owner) : address;
}

}  // namespace

namespace {

// The address clients are handed: the public_url setting when it is a ws(s) address (a served
// back end, or a TLS proxy in front of the hub), else ws:// with the listening address (loopback
// for a wildcard one).
std::string hubPublicAddress(std::string publicUrl, const asio::ip::address& listening, int port, bool tls,
                             bool* proxied) {
    while (!publicUrl.empty() && publicUrl.back() == '/') publicUrl.pop_back();
    bool usable = publicUrl.rfind("ws://", 0) == 0 || publicUrl.rfind("wss://", 0) == 0;
    for (unsigned char c : publicUrl) usable = usable && c > 0x20 && c < 0x7f;
    *proxied = usable;
    if (usable) return publicUrl;
    if (!publicUrl.empty()) pf::logLine("backend: video_hub.public_url is not a ws(s) address; it is not used");
    std::string host = listening.is_unspecified() ? "127.0.0.1" : listening.to_string();
    if (listening.is_v6() && !listening.is_unspecified()) host = "[" + host + "]";
    return (tls ? "wss://" : "ws://") + host + ":" + std::to_string(port);
}

}  // namespace

struct VideoHub::Impl {
    // Connection objects not yet freed; first, so it outlives the handlers
    // that the io_context still holds when it goes.
    std::atomic<std::size_t> aliveConnections{0};
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    tcp::acceptor acceptor{ioc};
    std::unique_ptr<asio::ssl::context> tls;  // set: connections speak wss
    asio::steady_timer acceptPause{ioc};
    std::chrono::milliseconds acceptBackoff{0};  // 0 while accepting works
    std::thread thread;
    int port = 0;
    std::string publicAddress;  // what address() hands out
    bool proxied = false;       // publicAddress is the public_url setting's
    std::string key;
    HubLimits limits;
    std::unique_ptr<VideoHubRelay> relay;
    std::atomic<bool> online{true};

    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> streamCount{0};
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::size_t> replyBytes{0};
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> dropped{0};

    // Hub thread only.
    std::set<std::shared_ptr<HubConnectionBase>> connections;
    std::map<std::string, std::size_t> perClient;  // open connections of each client
    std::chrono::steady_clock::time_point lastRefusalLog{};
    int diag = -1;  // socket diagnostics, to tell who owns a peer's socket

    ~Impl() {
        if (diag >= 0) ::close(diag);
    }

    void accept();
    void pauseAccepting(const beast::error_code& ec);
    void admit(tcp::socket socket);
    // A connection of client over socket (TCP, or the hub's end of a relayed one).
    template <class Socket>
    void admitAs(Socket socket, std::string client);
    void drop(HubConnectionBase& c);
    void closeAll();
};

namespace {

// What the hub keeps of a connection, whatever stream it runs over.
class HubConnectionBase : public VideoHubPeer, public std::enable_shared_from_this<HubConnectionBase> {
public:
    explicit HubConnectionBase(std::string client) : client_(std::move(client)) {}
    virtual void start() = 0;
    virtual void close() = 0;
    const std::string& client() const { return client_; }
    bool dropped = false;

private:
    std::string client_;
};

using TlsHubStream = beast::ssl_stream<beast::tcp_stream>;
// A connection relayed by another server (which ended its TLS) over a local socket.
using RelayedHubStream = beast::basic_stream<asio::local::stream_protocol>;

// One connection over a plain TCP stream (ws), TLS over it (wss) or a relayed local stream.
template <class Next>
class Connection : public HubConnectionBase {
public:
    static constexpr bool kTls = std::is_same_v<Next, TlsHubStream>;

    template <class... StreamArgs>
    Connection(VideoHub::Impl& hub, std::string client, StreamArgs&&... streamArgs)
        : HubConnectionBase(std::move(client)),
          ws_(std::forward<StreamArgs>(streamArgs)...),
          deadline_(ws_.get_executor()),
          hub_(hub) {
        ++hub_.aliveConnections;
    }
    ~Connection() override { --hub_.aliveConnections; }

    // The connect deadline covers the TLS handshake too: a peer that stalls
    // in it is dropped like one that never sends its connect.
    void start() override {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(VideoHub::kMaxMessageBytes);
        armDeadline(hub_.limits.connectTimeout);
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = selfPtr()](beast::error_code ec) {
                                                 if (ec || self->dropped) return self->hub_.drop(*self);
                                                 self->acceptWebSocket();
                                             });
        } else {
            acceptWebSocket();
        }
    }

    // Replies are bounded in number and bytes: a client that sends without
    // reading would otherwise grow the hub without end. It is dropped instead.
    void sendText(std::string text) override {
        if (closed_ || closing_) return;
        if (replies_ + 1 > hub_.limits.maxReplies || replyBytes_ + text.size() > hub_.limits.maxReplyBytes)
            return overflow();
        ++replies_;
        replyBytes_ += text.size();
        hub_.replyBytes += text.size();
        enqueue(Outgoing{std::make_shared<const std::string>(std::move(text)), false, 0});
    }

    // Keeps at most a few frames of each kind waiting: the oldest waiting
    // frame of the kind goes first (the one being written stays).
    void sendMedia(std::shared_ptr<const std::string> frame, std::uint8_t kind) override {
        if (closed_ || closing_) return;
        std::size_t limit = kind == VideoHubRelay::kVideoFrame ? VideoHub::kMaxQueuedVideo : VideoHub::kMaxQueuedAudio;
        std::size_t waiting = 0;
        auto oldest = queue_.end();
        for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end(); ++it) {
            if (it->kind != kind) continue;
            if (waiting++ == 0) oldest = it;
        }
        if (waiting >= limit && oldest != queue_.end()) {
            hub_.queuedBytes -= oldest->data->size();
            ++hub_.dropped;
            queue_.erase(oldest);
        }
        hub_.queuedBytes += frame->size();
        ++hub_.relayed;
        enqueue(Outgoing{std::move(frame), true, kind});
    }

    // Sends what is queued, then closes (within kCloseGrace at most).
    void closeAfterFlush() override {
        if (closing_ || closed_) return;
        closing_ = true;
        armDeadline(kCloseGrace);
        if (!writing_) finishClose();
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        deadline_.cancel();
        for (const auto& out : queue_) forget(out);
        // A write in flight still reads its buffer.
        queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    std::shared_ptr<Connection> selfPtr() { return std::static_pointer_cast<Connection>(shared_from_this()); }

    void acceptWebSocket() {
        ws_.async_accept([self = selfPtr()](beast::error_code ec) {
            if (ec) return self->hub_.drop(*self);
            self->handshaken_ = true;
            self->read();
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = selfPtr()](beast::error_code ec, std::size_t) {
            if (ec) return self->hub_.drop(*self);
            if (!self->closing_ && !self->handle()) return self->hub_.drop(*self);
            self->buffer_.consume(self->buffer_.size());
            if (!self->closed_) self->read();
        });
    }

    // Hands the message read to the relay. Its input is checked field by
    // field; should anything still throw, only this connection ends.
    bool handle() {
        auto data = buffer_.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        try {
            if (ws_.got_binary())
                hub_.relay->onMedia(*this, message);
            else
                hub_.relay->onText(*this, message);
            hub_.streamCount = hub_.relay->streamCount();
            return true;
        } catch (const std::exception& e) {
            pf::logLine(std::string("backend: video hub closes a connection after an error in its message: ") +
                        e.what());
        } catch (...) {
            pf::logLine("backend: video hub closes a connection after an error in its message");
        }
        return false;
    }

    void overflow() {
        pf::logLine("backend: video hub drops a connection that does not read its replies (" +
                    std::to_string(replies_) + " waiting, " + std::to_string(replyBytes_) + " bytes)");
        closing_ = true;  // nothing more is read or queued
        // Not from here: the relay may be walking its members.
        asio::post(ws_.get_executor(), [self = selfPtr()] { self->hub_.drop(*self); });
    }

    // A connection still without a connect when it passes is told so and
    // closed; a closing one is closed at once.
    void armDeadline(std::chrono::milliseconds after) {
        deadline_.expires_after(after);
        deadline_.async_wait([self = selfPtr()](beast::error_code ec) {
            if (ec || self->dropped || (self->connected() && !self->closing_)) return;
            if (!self->handshaken_ || self->closing_) return self->hub_.drop(*self);
            self->sendText(VideoHubRelay::errorText(VideoHub::kNotConnected, "No connect in time.", "connect"));
            self->closeAfterFlush();
        });
    }

    void forget(const Outgoing& out) {
        if (out.kind != 0) {
            hub_.queuedBytes -= out.data->size();
            return;
        }
        --replies_;
        replyBytes_ -= out.data->size();
        hub_.replyBytes -= out.data->size();
    }

    void enqueue(Outgoing out) {
        queue_.push_back(std::move(out));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        ws_.binary(queue_.front().binary);
        ws_.async_write(asio::buffer(*queue_.front().data),
                        [self = selfPtr()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (self->closed_) return;
                            self->forget(self->queue_.front());
                            self->queue_.pop_front();
                            if (ec) return self->hub_.drop(*self);
                            if (!self->queue_.empty()) return self->writeNext();
                            if (self->closing_) self->finishClose();
                        });
    }

    void finishClose() {
        ws_.async_close(websocket::close_code::policy_error,
                        [self = selfPtr()](beast::error_code) { self->hub_.drop(*self); });
    }

    websocket::stream<Next> ws_;
    asio::steady_timer deadline_;
    VideoHub::Impl& hub_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;
    std::size_t replies_ = 0;     // text replies in queue_
    std::size_t replyBytes_ = 0;  // and their bytes
    bool handshaken_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace

void VideoHub::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // A connection that went away before it was taken costs nothing;
        // any other failure repeats at once if retried at once.
        if (ec && ec != asio::error::connection_aborted) return pauseAccepting(ec);
        if (acceptBackoff.count() > 0) {
            pf::logLine("backend: video hub accepts connections again");
            acceptBackoff = std::chrono::milliseconds(0);
        }
        if (!ec) admit(std::move(socket));
        accept();
    });
}

// Out of descriptors (EMFILE, ENFILE) or memory, accepting fails until some
// are freed: the hub waits instead of spinning, and the waiting connection
// stays in the listen backlog until then.
void VideoHub::Impl::pauseAccepting(const beast::error_code& ec) {
    if (acceptBackoff.count() == 0) pf::logLine("backend: video hub cannot accept (" + ec.message() + "), pausing");
    acceptBackoff = std::clamp(acceptBackoff * 2, kFirstAcceptPause, kLongestAcceptPause);
    acceptPause.expires_after(acceptBackoff);
    acceptPause.async_wait([this](beast::error_code waited) {
        if (waited || !acceptor.is_open()) return;
        accept();
    });
}

void VideoHub::Impl::admit(tcp::socket socket) {
    std::string client = clientOfPeer(socket, diag);
    admitAs(std::move(socket), std::move(client));
}

template <class Socket>
void VideoHub::Impl::admitAs(Socket socket, std::string client) {
    beast::error_code ignored;
    if (!online) {
        socket.close(ignored);
        return;
    }
    std::size_t& held = perClient[client];
    if (held >= limits.maxPerClient) {
        // Refused before its handshake: a plain HTTP answer, then closed.
        static constexpr char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        ::send(socket.native_handle(), kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        socket.close(ignored);
        auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog > std::chrono::minutes(1)) {
            lastRefusalLog = now;
            pf::logLine("backend: video hub refuses connections beyond " + std::to_string(limits.maxPerClient) +
                        " from " + client);
        }
        return;
    }
    ++held;
    std::shared_ptr<HubConnectionBase> c;
    if constexpr (std::is_same_v<Socket, asio::local::stream_protocol::socket>)
        c = std::make_shared<Connection<RelayedHubStream>>(*this, std::move(client), std::move(socket));
    else if (tls)
        c = std::make_shared<Connection<TlsHubStream>>(*this, std::move(client), std::move(socket), *tls);
    else
        c = std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(client), std::move(socket));
    connections.insert(c);
    connectionCount = connections.size();
    c->start();
}

void VideoHub::Impl::drop(HubConnectionBase& c) {
    if (c.dropped) return;
    c.dropped = true;
    auto self = c.shared_from_this();  // keeps c alive until the end of this call
    relay->leave(c);
    streamCount = relay->streamCount();
    c.close();
    auto held = perClient.find(c.client());
    if (held != perClient.end() && --held->second == 0) perClient.erase(held);
    connections.erase(self);
    connectionCount = connections.size();
}

void VideoHub::Impl::closeAll() {
    std::vector<std::shared_ptr<HubConnectionBase>> all(connections.begin(), connections.end());
    for (auto& c : all) drop(*c);
}

VideoHub::VideoHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<VideoHub> VideoHub::open(std::shared_ptr<SettingsFile> settings, Checks checks, pf::OptError* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<VideoHub> {
        if (error) *error = pf::Error{"backend", 6, why};
        return nullptr;
    };
    if (!checks.sessionExists || !checks.tokenMember) return fail("the video hub has no token checks");
    const HubLimits defaults;
    pf::Json section = settings->ensureSection(
        "video_hub", {{"port", 0},
                      {"service_key", pf::crypto::randomAlphanumeric(32)},
                      {"connect_timeout_ms", defaults.connectTimeout.count()},
                      {"max_connections_per_client", defaults.maxPerClient},
                      {"max_queued_replies", defaults.maxReplies},
                      {"max_queued_reply_bytes", defaults.maxReplyBytes},
                      {"listen_address", "127.0.0.1"},
                      {"public_url", ""},
                      {"tls_certificate_file", ""},
                      {"tls_key_file", ""}});
    auto impl = std::make_unique<Impl>();
    beast::error_code addressError;
    const asio::ip::address listenAddress =
        asio::ip::make_address(section.value("listen_address", std::string("127.0.0.1")), addressError);
    if (addressError) return fail("the video hub's listen_address is not a numeric address");
    const std::string certificateFile = section.value("tls_certificate_file", std::string());
    const std::string keyFile = section.value("tls_key_file", std::string());
    auto refuse = [&](const std::string& why) {
        pf::logLine("backend: video hub not started: " + why);
        return fail(why);
    };
    if (certificateFile.empty() != keyFile.empty())
        return refuse("the video hub needs both tls_certificate_file and tls_key_file, or neither");
    // Plain ws would carry session tokens and media in clear text to other devices.
    if (certificateFile.empty() && !listenAddress.is_loopback())
        return refuse("the video hub's listen_address " + listenAddress.to_string() +
                      " is not loopback and the hub has no TLS certificate (tls_certificate_file, tls_key_file)");
    if (!certificateFile.empty()) {
        try {
            auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(certificateFile);
            tls->use_private_key_file(keyFile, asio::ssl::context::pem);
            impl->tls = std::move(tls);
        } catch (const std::exception& e) {
            return refuse("the video hub cannot load its TLS certificate or key: " + std::string(e.what()));
        }
    }
    impl->key = section.value("service_key", "");
    if (impl->key.size() < 16) return fail("the video hub's service key is missing");
    auto limit = [&](const char* name, std::int64_t fallback) {
        return std::max<std::int64_t>(1, section.value(name, fallback));
    };
    impl->limits.connectTimeout = std::chrono::milliseconds(limit("connect_timeout_ms", defaults.connectTimeout.count()));
    impl->limits.maxPerClient = static_cast<std::size_t>(limit("max_connections_per_client", defaults.maxPerClient));
    impl->limits.maxReplies = static_cast<std::size_t>(limit("max_queued_replies", defaults.maxReplies));
    impl->limits.maxReplyBytes = static_cast<std::size_t>(limit("max_queued_reply_bytes", defaults.maxReplyBytes));
    impl->relay = std::make_unique<VideoHubRelay>(impl->key, std::move(checks));
    impl->diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    int wanted = section.value("port", 0);
    auto bind = [&](int port) {
        beast::error_code ec;
        tcp::endpoint endpoint(listenAddress, static_cast<unsigned short>(port));
        impl->acceptor.open(endpoint.protocol(), ec);
        if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(endpoint, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            beast::error_code ignored;
            impl->acceptor.close(ignored);
            return false;
        }
        return true;
    };
    if (!(wanted > 0 && wanted < 65536 && bind(wanted))) {
        if (wanted > 0) pf::logLine("backend: video hub port " + std::to_string(wanted) + " busy, choosing another");
        if (!bind(0)) return fail("cannot bind the video hub");
    }
    impl->port = impl->acceptor.local_endpoint().port();
    if (impl->port != wanted) settings->updateSection("video_hub", {{"port", impl->port}});
    impl->publicAddress = hubPublicAddress(section.value("public_url", std::string()), listenAddress, impl->port,
                                           impl->tls != nullptr, &impl->proxied);
    impl->accept();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        // Connections catch their own errors; this keeps anything else from
        // ending the process with the hub.
        for (;;) {
            try {
                raw->ioc.run();
                return;
            } catch (const std::exception& e) {
                pf::logLine(std::string("backend: video hub error: ") + e.what());
            } catch (...) {
                pf::logLine("backend: video hub error");
            }
        }
    });
    return std::unique_ptr<VideoHub>(new VideoHub(std::move(impl)));
}

VideoHub::~VideoHub() {
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptPause.cancel();
        impl->closeAll();
        impl->ioc.stop();
    });
    impl->thread.join();
}

int VideoHub::port() const {
    return impl_->port;
}

std::string VideoHub::address() const {
    return impl_->publicAddress;
}

bool VideoHub::proxied() const {
    return impl_->proxied;
}

int VideoHub::relayConnection(const std::string& client) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    // Closed here unless the hub's thread takes it (it may be stopping).
    auto hubEnd = std::shared_ptr<int>(new int(ends[0]), [](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    });
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl, hubEnd, client] {
        asio::local::stream_protocol::socket socket(impl->ioc);
        beast::error_code ec;
        socket.assign(asio::local::stream_protocol(), *hubEnd, ec);
        if (ec) return;
        *hubEnd = -1;
        impl->admitAs(std::move(socket), "ip:" + client);
    });
    return ends[1];
}

const std::string& VideoHub::serviceKey() const {
    return impl_->key;
}

void VideoHub::setOnline(bool online) {
    impl_->online = online;
    if (online) return;
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl] { impl->closeAll(); });
}

VideoHub::Stats VideoHub::stats() const {
    Stats s;
    s.connections = impl_->connectionCount;
    s.connectionsAlive = impl_->aliveConnections;
    s.streams = impl_->streamCount;
    s.queuedBytes = impl_->queuedBytes;
    s.queuedReplyBytes = impl_->replyBytes;
    s.framesRelayed = impl_->relayed;
    s.framesDropped = impl_->dropped;
    return s;
}

}  // namespace backend
