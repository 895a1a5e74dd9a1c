#include "platform/video/video_session.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QImage>
#include <QMediaDevices>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/video/video_capture.h"
#include "platform/video/video_capture_p.h"
#include "platform/video/video_connection_p.h"

namespace pf::video {

pf::Error videoError(VideoErrorCode code, std::string description) {
    return pf::Error{kVideoErrorDomain, code, std::move(description)};
}

namespace {

VideoErrorCode codeOfHubError(int hubCode) {
    switch (hubCode) {
        case 2:
            return kErrorWrongKey;
        case 3:
            return kErrorUnknownSession;
        case 4:
            return kErrorInvalidToken;
        case 5:
            return kErrorNotConnected;
        case 6:
            return kErrorAlreadyPublishing;
        case 7:
            return kErrorUnknownStream;
        default:
            return kErrorRefused;
    }
}

std::string textOf(const pf::Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::shared_ptr<Stream> streamOf(const pf::Json& value) {
    if (!value.is_object()) return nullptr;
    std::string id = textOf(value, "id");
    if (id.empty()) return nullptr;
    return std::make_shared<Stream>(id, textOf(value, "name"), value.value("hasAudio", true),
                                    value.value("hasVideo", true));
}

std::string encodeJpeg(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality)) return {};
    return bytes.toStdString();
}

bool hasSpeaker() {
    return !syntheticCaptureForced() && !QMediaDevices::audioOutputs().isEmpty();
}

}  // namespace

// ---- Publisher ----

struct Publisher::Shared : std::enable_shared_from_this<Publisher::Shared> {
    std::mutex mutex;
    std::shared_ptr<HubConnection> connection;  // while published
    std::atomic<bool> audio{true};
    std::atomic<bool> video{true};
    std::atomic<bool> previewPending{false};
    CaptureFormat format;
    std::weak_ptr<VideoFrameView> view;

    std::shared_ptr<HubConnection> link() {
        std::lock_guard lock(mutex);
        return connection;
    }
    void setLink(std::shared_ptr<HubConnection> link) {
        std::lock_guard lock(mutex);
        connection = std::move(link);
    }

    // Capture thread.
    void onVideo(const QImage& frame, std::int64_t captured) {
        if (!previewPending.exchange(true)) {
            pf::mainQueue().async([weak = weak_from_this(), frame] {
                auto self = weak.lock();
                if (!self) return;
                self->previewPending = false;
                if (auto v = self->view.lock()) v->showFrame(ui::Image(frame));
            });
        }
        if (!video) return;
        auto out = link();
        if (!out) return;
        std::string jpeg = encodeJpeg(frame, format.jpegQuality);
        if (!jpeg.empty()) out->sendMedia(packFrame(kVideoFrameKind, "", captured, jpeg), kVideoFrameKind);
    }

    void onAudio(std::string pcm, std::int64_t captured) {
        if (!audio) return;
        if (auto out = link()) out->sendMedia(packFrame(kAudioFrameKind, "", captured, pcm), kAudioFrameKind);
    }

    // Owned here but stopped by ~Publisher before the rest goes: their threads call the sinks.
    std::unique_ptr<VideoCapturer> camera;
    std::unique_ptr<AudioCapturer> microphone;
};

Publisher::Publisher(PublisherListener* listener, PublisherSettings settings)
    : listener_(listener),
      settings_(std::move(settings)),
      position_(settings_.cameraPosition),
      view_(std::make_shared<VideoFrameView>(
          ui::Rect{0, 0, double(settings_.format.width), double(settings_.format.height)})),
      shared_(std::make_shared<Shared>()) {
    shared_->format = settings_.format;
    shared_->view = view_;
    view_->setMirrored(position_ == CameraPosition::Front);
    Shared* raw = shared_.get();
    shared_->camera = makeVideoCapturer(settings_.name, position_, settings_.format,
                                        [raw](const QImage& frame, std::int64_t at) { raw->onVideo(frame, at); });
    shared_->microphone = makeAudioCapturer(
        settings_.name, [raw](std::string pcm, std::int64_t at) { raw->onAudio(std::move(pcm), at); });
}

bool Publisher::publishAudio() const {
    return shared_->audio;
}
bool Publisher::publishVideo() const {
    return shared_->video;
}

void Publisher::setPublishAudio(bool publish) {
    shared_->audio = publish;
    if (stream_) stream_->setFlags(publish, stream_->hasVideo());
    if (auto out = shared_->link())
        out->sendText(pf::Json{{"type", "flags"}, {"hasAudio", publish}, {"hasVideo", publishVideo()}}.dump());
}

void Publisher::setPublishVideo(bool publish) {
    shared_->video = publish;
    if (stream_) stream_->setFlags(stream_->hasAudio(), publish);
    if (auto out = shared_->link())
        out->sendText(pf::Json{{"type", "flags"}, {"hasAudio", publishAudio()}, {"hasVideo", publish}}.dump());
}

void Publisher::setCameraPosition(CameraPosition position) {
    if (position_ == position) return;
    position_ = position;
    shared_->camera->setPosition(position);
    view_->setMirrored(position == CameraPosition::Front);
}

bool Publisher::usesSyntheticCamera() const {
    return shared_->camera->isSynthetic();
}

// ---- Subscriber ----

struct Subscriber::Shared : std::enable_shared_from_this<Subscriber::Shared> {
    std::weak_ptr<VideoFrameView> view;
    std::mutex mutex;
    std::string pendingJpeg;  // only the newest waits: an older one is dropped
    std::int64_t pendingCaptured = 0;
    bool hasPending = false;
    bool decoding = false;
    std::function<void(const std::string&)> play;  // main thread only
    std::atomic<bool> playing{false};              // play is set

    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> decoded{0};
    std::atomic<std::uint64_t> audioBytes{0};
    std::atomic<std::int64_t> latencyTotal{0};
    std::atomic<std::int64_t> latencyMax{0};

    // Connection thread.
    void push(const MediaFrame& frame) {
        if (frame.kind == kAudioFrameKind) {
            audioBytes += frame.payload.size();
            if (!playing) return;
            pf::mainQueue().async([weak = weak_from_this(), pcm = std::string(frame.payload)] {
                if (auto self = weak.lock(); self && self->play) self->play(pcm);
            });
            return;
        }
        ++received;
        std::lock_guard lock(mutex);
        pendingJpeg.assign(frame.payload);
        pendingCaptured = frame.captureMicros;
        hasPending = true;
        if (decoding) return;
        decoding = true;
        pf::globalQueue().async([self = shared_from_this()] { self->decodeAll(); });
    }

    void decodeAll() {
        for (;;) {
            std::string jpeg;
            std::int64_t captured = 0;
            {
                std::lock_guard lock(mutex);
                if (!hasPending) {
                    decoding = false;
                    return;
                }
                jpeg.swap(pendingJpeg);
                captured = pendingCaptured;
                hasPending = false;
            }
            QImage image = QImage::fromData(reinterpret_cast<const uchar*>(jpeg.data()), int(jpeg.size()), "JPEG");
            if (image.isNull()) continue;
            std::int64_t latency = nowMicros() - captured;
            ++decoded;
            latencyTotal += latency;
            for (auto max = latencyMax.load(); latency > max && !latencyMax.compare_exchange_weak(max, latency);) {
            }
            pf::mainQueue().async([weak = view, image = std::move(image)] {
                if (auto v = weak.lock()) v->showFrame(ui::Image(image));
            });
        }
    }
};

Subscriber::Subscriber(std::shared_ptr<Stream> stream, SubscriberListener* listener)
    : stream_(std::move(stream)),
      listener_(listener),
      view_(std::make_shared<VideoFrameView>(ui::Rect{0, 0, 320, 240})),
      shared_(std::make_shared<Shared>()) {
    shared_->view = view_;
    if (!hasSpeaker()) return;
    QAudioFormat format;
    format.setSampleRate(kAudioSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    auto sink = std::make_shared<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
    QIODevice* out = sink->start();
    if (!out) return;
    shared_->play = [sink, out](const std::string& pcm) { out->write(pcm.data(), qint64(pcm.size())); };
    shared_->playing = true;
}

Subscriber::Stats Subscriber::stats() const {
    Stats s;
    s.videoFramesReceived = shared_->received;
    s.videoFramesDecoded = shared_->decoded;
    s.audioBytesReceived = shared_->audioBytes;
    s.totalLatencyMicros = shared_->latencyTotal;
    s.maxLatencyMicros = shared_->latencyMax;
    return s;
}

// ---- Session ----

struct SessionCore : std::enable_shared_from_this<SessionCore> {
    struct Sinks {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<Subscriber::Shared>> byStream;
    };

    HubConfig hub;
    std::string sessionId;
    SessionListener* listener = nullptr;
    Session* owner = nullptr;
    Session::State state = Session::State::Idle;
    std::string memberId;
    std::shared_ptr<HubConnection> connection;
    std::uint64_t generation = 0;  // messages of an older connection are ignored
    std::vector<std::shared_ptr<Stream>> streams;
    Publisher* publisher = nullptr;
    std::map<std::string, Subscriber*> subscribers;
    std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();

    void send(const pf::Json& message) {
        if (connection) connection->sendText(message.dump());
    }

    std::shared_ptr<Stream> findStream(const std::string& id) const {
        for (const auto& s : streams)
            if (s->streamId() == id) return s;
        return nullptr;
    }

    // By value: callers name the stream by the key of the entry erased here.
    void forgetSubscriber(std::string streamId) {
        subscribers.erase(streamId);
        std::lock_guard lock(sinks->mutex);
        sinks->byStream.erase(streamId);
    }

    void forgetPublisher() {
        if (!publisher) return;
        publisher->shared_->setLink(nullptr);
        publisher->stream_.reset();
        publisher->session_.reset();
        publisher = nullptr;
    }

    // Ends the link without telling anyone.
    void detach() {
        ++generation;
        if (connection) connection->close();
        connection.reset();
        forgetPublisher();
        for (auto& [id, s] : subscribers) s->session_.reset();
        subscribers.clear();
        {
            std::lock_guard lock(sinks->mutex);
            sinks->byStream.clear();
        }
        streams.clear();
    }

    void onText(const std::string& text) {
        pf::Json message = pf::Json::parse(text, nullptr, false);
        if (!message.is_object()) return pf::logLine("video: malformed message from the hub");
        std::string type = textOf(message, "type");
        if (type == "connected") {
            if (state != Session::State::Connecting) return;
            state = Session::State::Connected;
            memberId = textOf(message, "memberId");
            return listener->sessionDidConnect(*owner);
        }
        if (type == "streamCreated") {
            auto stream = streamOf(message.value("stream", pf::Json()));
            if (!stream || findStream(stream->streamId())) return;
            streams.push_back(stream);
            return listener->streamCreated(*owner, stream);
        }
        if (type == "streamDestroyed" || type == "streamChanged") {
            auto announced = streamOf(message.value("stream", pf::Json()));
            auto stream = announced ? findStream(announced->streamId()) : nullptr;
            if (!stream) return;
            stream->setFlags(announced->hasAudio(), announced->hasVideo());
            if (type == "streamChanged") return listener->streamChanged(*owner, stream);
            streams.erase(std::find(streams.begin(), streams.end(), stream));
            auto sub = subscribers.find(stream->streamId());
            if (sub != subscribers.end()) sub->second->session_.reset();
            forgetSubscriber(stream->streamId());
            return listener->streamDestroyed(*owner, stream);
        }
        if (type == "published") {
            auto stream = streamOf(message.value("stream", pf::Json()));
            if (!publisher || !stream) return;
            Publisher* p = publisher;
            p->stream_ = stream;
            p->shared_->camera->setMemberId(stream->name());
            p->shared_->setLink(connection);
            return p->listener_->publisherStreamCreated(*p, stream);
        }
        if (type == "subscribed") {
            auto sub = subscribers.find(textOf(message, "streamId"));
            if (sub != subscribers.end()) sub->second->listener_->subscriberDidConnect(*sub->second);
            return;
        }
        if (type == "error") return onError(message);
    }

    void onError(const pf::Json& message) {
        std::string request = textOf(message, "request");
        pf::Error error = videoError(codeOfHubError(message.value("code", 0)), textOf(message, "message"));
        if (request == "connect") {
            if (state != Session::State::Connecting) return;
            state = Session::State::Disconnected;
            detach();
            return listener->sessionDidFail(*owner, error);
        }
        if (request == "publish" && publisher) {
            Publisher* p = publisher;
            forgetPublisher();
            return p->listener_->publisherDidFail(*p, error);
        }
        if (request == "subscribe") {
            auto sub = subscribers.find(textOf(message, "streamId"));
            if (sub == subscribers.end()) return;
            Subscriber* s = sub->second;
            s->session_.reset();
            forgetSubscriber(sub->first);
            return s->listener_->subscriberDidFail(*s, error);
        }
        pf::logLine("video: the hub refused " + request + ": " + error.description);
    }

    void onClosed(const std::string& why) {
        if (state == Session::State::Connecting) {
            state = Session::State::Disconnected;
            detach();
            return listener->sessionDidFail(*owner, videoError(kErrorConnectionFailed, why));
        }
        if (state != Session::State::Connected) return;
        state = Session::State::Disconnected;
        detach();
        listener->sessionDidDisconnect(*owner);
    }
};

Session::Session(HubConfig hub, std::string sessionId, SessionListener* listener)
    : sessionId_(std::move(sessionId)), core_(std::make_shared<SessionCore>()) {
    core_->hub = std::move(hub);
    core_->sessionId = sessionId_;
    core_->listener = listener;
    core_->owner = this;
}

Session::~Session() {
    core_->detach();
    core_->listener = nullptr;
}

Session::State Session::state() const {
    return core_->state;
}
std::string Session::memberId() const {
    return core_->memberId;
}
std::vector<std::shared_ptr<Stream>> Session::streams() const {
    return core_->streams;
}

pf::OptError Session::connect(const std::string& token) {
    SessionCore& c = *core_;
    if (c.state == State::Connecting || c.state == State::Connected)
        return videoError(kErrorAlreadyConnected, "The session is already connected.");
    if (c.hub.apiKey.empty()) return videoError(kErrorInvalidArgument, "No service key.");
    if (sessionId_.empty()) return videoError(kErrorInvalidArgument, "No session id.");
    if (token.empty()) return videoError(kErrorInvalidArgument, "No token.");
    std::uint64_t generation = ++c.generation;
    std::weak_ptr<SessionCore> weak = core_;
    auto onMain = [weak, generation](std::function<void(SessionCore&)> work) {
        pf::mainQueue().async([weak, generation, work = std::move(work)] {
            auto core = weak.lock();
            if (core && core->generation == generation && core->listener) work(*core);
        });
    };
    HubConnection::Handlers handlers;
    handlers.text = [onMain](std::string text) { onMain([text](SessionCore& core) { core.onText(text); }); };
    handlers.closed = [onMain](std::string why) { onMain([why](SessionCore& core) { core.onClosed(why); }); };
    handlers.binary = [sinks = c.sinks](std::string frame) {
        MediaFrame media;
        if (!unpackFrame(frame, &media)) return;
        std::shared_ptr<Subscriber::Shared> target;
        {
            std::lock_guard lock(sinks->mutex);
            auto it = sinks->byStream.find(media.streamId);
            if (it == sinks->byStream.end()) return;
            target = it->second;
        }
        target->push(media);
    };
    pf::Json hello = {{"type", "connect"}, {"key", c.hub.apiKey}, {"sessionId", sessionId_}, {"token", token}};
    handlers.opened = nullptr;
    auto connection = HubConnection::open(c.hub.address, std::move(handlers), c.hub.caFile);
    if (!connection) return videoError(kErrorInvalidArgument, "Malformed hub address.");
    connection->sendText(hello.dump());  // goes out once the link is open
    c.connection = std::move(connection);
    c.state = State::Connecting;
    return std::nullopt;
}

pf::OptError Session::publish(Publisher& publisher) {
    SessionCore& c = *core_;
    if (c.state != State::Connected) return videoError(kErrorNotConnected, "The session is not connected.");
    if (c.publisher) return videoError(kErrorAlreadyPublishing, "The session already publishes.");
    c.publisher = &publisher;
    publisher.session_ = core_;
    c.send({{"type", "publish"}, {"hasAudio", publisher.publishAudio()}, {"hasVideo", publisher.publishVideo()}});
    return std::nullopt;
}

pf::OptError Session::unpublish(Publisher& publisher) {
    SessionCore& c = *core_;
    if (c.publisher != &publisher) return videoError(kErrorInvalidArgument, "The publisher is not published here.");
    c.forgetPublisher();
    c.send({{"type", "unpublish"}});
    return std::nullopt;
}

pf::OptError Session::subscribe(Subscriber& subscriber) {
    SessionCore& c = *core_;
    if (c.state != State::Connected) return videoError(kErrorNotConnected, "The session is not connected.");
    if (!subscriber.stream_ || !c.findStream(subscriber.stream_->streamId()))
        return videoError(kErrorUnknownStream, "The stream is not in the session.");
    const std::string& id = subscriber.stream_->streamId();
    auto existing = c.subscribers.find(id);
    if (existing != c.subscribers.end() && existing->second != &subscriber) existing->second->session_.reset();
    c.subscribers[id] = &subscriber;
    {
        std::lock_guard lock(c.sinks->mutex);
        c.sinks->byStream[id] = subscriber.shared_;
    }
    subscriber.session_ = core_;
    c.send({{"type", "subscribe"}, {"streamId", id}});
    return std::nullopt;
}

pf::OptError Session::unsubscribe(Subscriber& subscriber) {
    SessionCore& c = *core_;
    if (c.state != State::Connected) return videoError(kErrorNotConnected, "The session is not connected.");
    auto it = subscriber.stream_ ? c.subscribers.find(subscriber.stream_->streamId()) : c.subscribers.end();
    if (it == c.subscribers.end() || it->second != &subscriber)
        return videoError(kErrorInvalidArgument, "The subscriber is not subscribed here.");
    subscriber.session_.reset();
    c.forgetSubscriber(it->first);
    c.send({{"type", "unsubscribe"}, {"streamId", subscriber.stream_->streamId()}});
    return std::nullopt;
}

pf::OptError Session::disconnect() {
    SessionCore& c = *core_;
    if (c.state != State::Connecting && c.state != State::Connected) return std::nullopt;
    c.state = State::Disconnected;
    c.detach();
    pf::mainQueue().async([weak = std::weak_ptr<SessionCore>(core_)] {
        auto core = weak.lock();
        if (core && core->listener) core->listener->sessionDidDisconnect(*core->owner);
    });
    return std::nullopt;
}

Publisher::~Publisher() {
    if (auto core = session_.lock(); core && core->publisher == this) {
        core->forgetPublisher();
        core->send({{"type", "unpublish"}});
    }
    shared_->camera.reset();
    shared_->microphone.reset();
    shared_->setLink(nullptr);
}

Subscriber::~Subscriber() {
    if (auto core = session_.lock(); core && stream_) {
        auto it = core->subscribers.find(stream_->streamId());
        if (it != core->subscribers.end() && it->second == this) {
            core->forgetSubscriber(stream_->streamId());
            core->send({{"type", "unsubscribe"}, {"streamId", stream_->streamId()}});
        }
    }
    shared_->playing = false;
    shared_->play = nullptr;
}

}  // namespace pf::video
