#include "backend/video_hub.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Connection;

constexpr std::uint8_t kVideoFrame = 1;
constexpr std::uint8_t kAudioFrame = 2;
constexpr std::size_t kTimeBytes = 8;

bool equalConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::uint8_t kind = 0;  // 0 control, else the media kind
};

struct StreamEntry {
    std::string id;
    std::string sessionId;
    std::string name;
    bool hasAudio = true;
    bool hasVideo = true;
    std::set<Connection*> subscribers;

    pf::Json toJson() const { return {{"id", id}, {"name", name}, {"hasAudio", hasAudio}, {"hasVideo", hasVideo}}; }
};

}  // namespace

struct VideoHub::Impl {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    int port = 0;
    std::string key;
    Checks checks;
    std::atomic<bool> online{true};

    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> streamCount{0};
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> dropped{0};

    // Hub thread only.
    std::set<std::shared_ptr<Connection>> connections;
    std::map<std::string, std::set<Connection*>> bySession;
    std::map<std::string, StreamEntry> streams;

    void accept();
    void onText(Connection& c, const std::string& text);
    void onMedia(Connection& c, const std::string& frame);
    void onConnect(Connection& c, const pf::Json& message);
    void publish(Connection& c, const pf::Json& message);
    void destroyStream(Connection& c);
    void broadcast(const std::string& sessionId, const pf::Json& message, const Connection* except);
    void drop(Connection& c);
    void closeAll();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, VideoHub::Impl& hub) : ws_(std::move(socket)), hub_(hub) {}

    void start() {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(VideoHub::kMaxMessageBytes);
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->hub_.drop(*self);
            self->read();
        });
    }

    void sendJson(const pf::Json& message) {
        enqueue(Outgoing{std::make_shared<const std::string>(message.dump()), false, 0});
    }

    // Keeps at most a few frames of each kind waiting: the oldest waiting
    // frame of the kind goes first (the one being written stays).
    void sendMedia(std::shared_ptr<const std::string> frame, std::uint8_t kind) {
        std::size_t limit = kind == kVideoFrame ? VideoHub::kMaxQueuedVideo : VideoHub::kMaxQueuedAudio;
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

    // Sends what is queued, then closes.
    void closeAfterFlush() {
        closing_ = true;
        if (!writing_) finishClose();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        for (const auto& out : queue_)
            if (out.kind != 0) hub_.queuedBytes -= out.data->size();
        // A write in flight still reads its buffer.
        queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
        beast::get_lowest_layer(ws_).close();
    }

    std::string sessionId;
    std::string memberId;
    std::string streamId;  // the stream this connection publishes
    std::set<std::string> subscriptions;
    bool connected = false;
    bool dropped = false;

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->hub_.drop(*self);
            std::string data = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            if (!self->closing_) {
                if (self->ws_.got_binary())
                    self->hub_.onMedia(*self, data);
                else
                    self->hub_.onText(*self, data);
            }
            if (!self->closed_) self->read();
        });
    }

    void enqueue(Outgoing out) {
        if (closed_ || closing_) {
            if (out.kind != 0) hub_.queuedBytes -= out.data->size();
            return;
        }
        queue_.push_back(std::move(out));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        ws_.binary(queue_.front().binary);
        ws_.async_write(asio::buffer(*queue_.front().data),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (self->closed_) return;
                            if (self->queue_.front().kind != 0)
                                self->hub_.queuedBytes -= self->queue_.front().data->size();
                            self->queue_.pop_front();
                            if (ec) return self->hub_.drop(*self);
                            if (!self->queue_.empty()) return self->writeNext();
                            if (self->closing_) self->finishClose();
                        });
    }

    void finishClose() {
        ws_.async_close(websocket::close_code::policy_error,
                        [self = shared_from_this()](beast::error_code) { self->hub_.drop(*self); });
    }

    websocket::stream<beast::tcp_stream> ws_;
    VideoHub::Impl& hub_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

pf::Json errorMessage(int code, const std::string& message, const std::string& request) {
    return {{"type", "error"}, {"code", code}, {"message", message}, {"request", request}};
}

}  // namespace

void VideoHub::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            if (online) {
                auto c = std::make_shared<Connection>(std::move(socket), *this);
                connections.insert(c);
                connectionCount = connections.size();
                c->start();
            } else {
                beast::error_code ignored;
                socket.close(ignored);
            }
        }
        accept();
    });
}

void VideoHub::Impl::onText(Connection& c, const std::string& text) {
    pf::Json message = pf::Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("type") || !message["type"].is_string())
        return c.sendJson(errorMessage(kBadMessage, "Malformed message.", ""));
    std::string type = message["type"];
    if (type == "connect") return onConnect(c, message);
    if (!c.connected) return c.sendJson(errorMessage(kNotConnected, "Not connected.", type));
    auto textOf = [&](const char* name) {
        auto it = message.find(name);
        return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (type == "publish") return publish(c, message);
    if (type == "unpublish") return destroyStream(c);
    if (type == "subscribe" || type == "unsubscribe") {
        std::string id = textOf("streamId");
        auto it = streams.find(id);
        if (it == streams.end() || it->second.sessionId != c.sessionId) {
            pf::Json refused = errorMessage(kUnknownStream, "No such stream.", type);
            refused["streamId"] = id;
            return c.sendJson(refused);
        }
        if (type == "subscribe") {
            it->second.subscribers.insert(&c);
            c.subscriptions.insert(id);
            return c.sendJson({{"type", "subscribed"}, {"streamId", id}});
        }
        it->second.subscribers.erase(&c);
        c.subscriptions.erase(id);
        return c.sendJson({{"type", "unsubscribed"}, {"streamId", id}});
    }
    if (type == "flags") {
        auto it = streams.find(c.streamId);
        if (it == streams.end()) return c.sendJson(errorMessage(kUnknownStream, "Nothing is published.", type));
        StreamEntry& entry = it->second;
        entry.hasAudio = message.value("hasAudio", entry.hasAudio);
        entry.hasVideo = message.value("hasVideo", entry.hasVideo);
        return broadcast(c.sessionId, {{"type", "streamChanged"}, {"stream", entry.toJson()}}, &c);
    }
    c.sendJson(errorMessage(kBadMessage, "Unknown message type.", type));
}

void VideoHub::Impl::onConnect(Connection& c, const pf::Json& message) {
    auto refuse = [&](int code, const std::string& why) {
        c.sendJson(errorMessage(code, why, "connect"));
        c.closeAfterFlush();
    };
    if (c.connected) return c.sendJson(errorMessage(kBadMessage, "Already connected.", "connect"));
    std::string sentKey = message.value("key", std::string());
    std::string sessionId = message.value("sessionId", std::string());
    std::string token = message.value("token", std::string());
    if (!equalConstantTime(sentKey, key)) return refuse(kWrongKey, "Wrong service key.");
    if (sessionId.empty() || !checks.sessionExists(sessionId)) return refuse(kUnknownSession, "Unknown session.");
    auto member = token.empty() ? std::nullopt : checks.tokenMember(token, sessionId);
    if (!member || member->empty()) return refuse(kBadToken, "Invalid or expired token.");
    c.connected = true;
    c.sessionId = sessionId;
    c.memberId = *member;
    bySession[sessionId].insert(&c);
    c.sendJson({{"type", "connected"}, {"connectionId", pf::crypto::randomAlphanumeric(16)}, {"memberId", *member}});
    for (const auto& [id, entry] : streams)
        if (entry.sessionId == sessionId) c.sendJson({{"type", "streamCreated"}, {"stream", entry.toJson()}});
}

void VideoHub::Impl::publish(Connection& c, const pf::Json& message) {
    if (!c.streamId.empty()) return c.sendJson(errorMessage(kAlreadyPublishing, "Already publishing.", "publish"));
    StreamEntry entry;
    entry.id = pf::crypto::randomAlphanumeric(20);
    entry.sessionId = c.sessionId;
    entry.name = c.memberId;  // never what the client says
    entry.hasAudio = message.value("hasAudio", true);
    entry.hasVideo = message.value("hasVideo", true);
    c.streamId = entry.id;
    pf::Json stream = entry.toJson();
    streams.emplace(entry.id, std::move(entry));
    streamCount = streams.size();
    c.sendJson({{"type", "published"}, {"stream", stream}});
    broadcast(c.sessionId, {{"type", "streamCreated"}, {"stream", stream}}, &c);
}

void VideoHub::Impl::destroyStream(Connection& c) {
    auto it = streams.find(c.streamId);
    c.streamId.clear();
    if (it == streams.end()) return;
    for (Connection* s : it->second.subscribers) s->subscriptions.erase(it->first);
    pf::Json message = {{"type", "streamDestroyed"}, {"stream", it->second.toJson()}};
    std::string sessionId = it->second.sessionId;
    streams.erase(it);
    streamCount = streams.size();
    broadcast(sessionId, message, &c);
}

void VideoHub::Impl::broadcast(const std::string& sessionId, const pf::Json& message, const Connection* except) {
    auto members = bySession.find(sessionId);
    if (members == bySession.end()) return;
    for (Connection* other : members->second)
        if (other != except) other->sendJson(message);
}

void VideoHub::Impl::onMedia(Connection& c, const std::string& frame) {
    if (!c.connected || c.streamId.empty() || frame.size() < 2) return;
    std::uint8_t kind = static_cast<std::uint8_t>(frame[0]);
    std::size_t idLength = static_cast<std::uint8_t>(frame[1]);
    if ((kind != kVideoFrame && kind != kAudioFrame) || frame.size() < 2 + idLength + kTimeBytes) return;
    auto it = streams.find(c.streamId);
    if (it == streams.end()) return;
    const StreamEntry& entry = it->second;
    if ((kind == kVideoFrame && !entry.hasVideo) || (kind == kAudioFrame && !entry.hasAudio)) return;
    if (entry.subscribers.empty()) return;
    std::string out;
    out.reserve(frame.size() - idLength + entry.id.size());
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(entry.id.size()));
    out += entry.id;
    out.append(frame, 2 + idLength, std::string::npos);
    auto shared = std::make_shared<const std::string>(std::move(out));
    for (Connection* s : entry.subscribers) s->sendMedia(shared, kind);
}

void VideoHub::Impl::drop(Connection& c) {
    if (c.dropped) return;
    c.dropped = true;
    auto self = c.shared_from_this();  // keeps c alive until the end of this call
    destroyStream(c);
    for (const auto& id : c.subscriptions) {
        auto it = streams.find(id);
        if (it != streams.end()) it->second.subscribers.erase(&c);
    }
    c.subscriptions.clear();
    if (c.connected) {
        auto members = bySession.find(c.sessionId);
        if (members != bySession.end()) {
            members->second.erase(&c);
            if (members->second.empty()) bySession.erase(members);
        }
    }
    c.close();
    connections.erase(self);
    connectionCount = connections.size();
}

void VideoHub::Impl::closeAll() {
    std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
    for (auto& c : all) drop(*c);
}

VideoHub::VideoHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<VideoHub> VideoHub::open(std::shared_ptr<SettingsFile> settings, Checks checks, pf::OptError* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<VideoHub> {
        if (error) *error = pf::Error{"backend", 6, why};
        return nullptr;
    };
    if (!checks.sessionExists || !checks.tokenMember) return fail("the video hub has no token checks");
    pf::Json section =
        settings->ensureSection("video_hub", {{"port", 0}, {"service_key", pf::crypto::randomAlphanumeric(32)}});
    auto impl = std::make_unique<Impl>();
    impl->key = section.value("service_key", "");
    if (impl->key.size() < 16) return fail("the video hub's service key is missing");
    impl->checks = std::move(checks);
    int wanted = section.value("port", 0);
    auto bind = [&](int port) {
        beast::error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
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
    impl->accept();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->ioc.run(); });
    return std::unique_ptr<VideoHub>(new VideoHub(std::move(impl)));
}

VideoHub::~VideoHub() {
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->closeAll();
        impl->ioc.stop();
    });
    impl->thread.join();
}

int VideoHub::port() const {
    return impl_->port;
}

std::string VideoHub::address() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port);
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
    s.streams = impl_->streamCount;
    s.queuedBytes = impl_->queuedBytes;
    s.framesRelayed = impl_->relayed;
    s.framesDropped = impl_->dropped;
    return s;
}

}  // namespace backend
