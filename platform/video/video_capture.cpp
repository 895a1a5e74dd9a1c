#include "platform/video/video_capture.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/log.h"
#include "platform/video/video_capture_p.h"
#include "platform/video/video_connection_p.h"

namespace pf::video {

namespace {

std::atomic<bool> g_forceSynthetic{false};

std::uint32_t hashOf(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

QColor qcolorOf(const std::string& memberId) {
    return QColor::fromHsv(static_cast<int>(hashOf(memberId) % 360), 200, 220);
}

// A thread that calls tick() every period until stopped.
class Ticker {
public:
    Ticker(std::chrono::microseconds period, std::function<void()> tick) : period_(period), tick_(std::move(tick)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Ticker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            tick_();
            lock.lock();
            next += period_;
            auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;  // a slow tick skips, never bursts
            wake_.wait_until(lock, next, [this] { return stop_; });
        }
    }

    std::chrono::microseconds period_;
    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

class SyntheticCamera : public VideoCapturer {
public:
    SyntheticCamera(std::string memberId, CameraPosition position, CaptureFormat format, Sink sink)
        : memberId_(std::move(memberId)), position_(position), format_(format), sink_(std::move(sink)) {
        int fps = std::max(1, format_.framesPerSecond);
        ticker_ = std::make_unique<Ticker>(std::chrono::microseconds(1000000 / fps), [this] { tick(); });
    }
    ~SyntheticCamera() override { ticker_.reset(); }

    void setPosition(CameraPosition position) override {
        std::lock_guard lock(mutex_);
        position_ = position;
    }
    void setMemberId(const std::string& memberId) override {
        std::lock_guard lock(mutex_);
        memberId_ = memberId;
    }
    bool isSynthetic() const override { return true; }

private:
    void tick() {
        // Held through the hand-off: once setMemberId returns, no frame drawn for the old id is still on
        // its way (the publisher links its stream right after renaming the camera).
        std::lock_guard lock(mutex_);
        std::int64_t captured = nowMicros();
        ui::Image frame = testPatternFrame(memberId_, position_, frameNumber_++, format_);
        sink_(frame.qimage(), captured);
    }

    std::mutex mutex_;
    std::string memberId_;
    CameraPosition position_;
    CaptureFormat format_;
    Sink sink_;
    std::int64_t frameNumber_ = 0;
    std::unique_ptr<Ticker> ticker_;  // last: stops before the rest goes
};

class QtCamera : public VideoCapturer {
public:
    QtCamera(CameraPosition position, CaptureFormat format, Sink sink)
        : state_(std::make_shared<State>(format, std::move(sink))) {
        session_.setVideoSink(&videoSink_);
        // No context object: the frame is handled on the thread that delivers it.
        QObject::connect(&videoSink_, &QVideoSink::videoFrameChanged,
                         [state = state_](const QVideoFrame& frame) { state->deliver(frame); });
        setPosition(position);
    }
    ~QtCamera() override {
        if (camera_) camera_->stop();
        QObject::disconnect(&videoSink_, nullptr, nullptr, nullptr);
    }

    void setPosition(CameraPosition position) override {
        auto wanted = position == CameraPosition::Front ? QCameraDevice::FrontFace : QCameraDevice::BackFace;
        QCameraDevice device = QMediaDevices::defaultVideoInput();
        for (const auto& d : QMediaDevices::videoInputs())
            if (d.position() == wanted) device = d;
        if (camera_) camera_->stop();
        camera_ = std::make_unique<QCamera>(device);
        session_.setCamera(camera_.get());
        camera_->start();
    }
    void setMemberId(const std::string&) override {}
    bool isSynthetic() const override { return false; }

private:
    struct State {
        State(CaptureFormat f, Sink s) : format(f), sink(std::move(s)) {}
        void deliver(const QVideoFrame& frame) {
            std::int64_t now = nowMicros();
            if (now - last.load() < 1000000 / std::max(1, format.framesPerSecond)) return;
            last = now;
            QImage image = frame.toImage();
            if (image.isNull()) return;
            sink(image.scaled(format.width, format.height, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation),
                 now);
        }
        CaptureFormat format;
        Sink sink;
        std::atomic<std::int64_t> last{0};
    };

    std::shared_ptr<State> state_;
    QMediaCaptureSession session_;
    QVideoSink videoSink_;
    std::unique_ptr<QCamera> camera_;
};

QAudioFormat wireAudioFormat() {
    QAudioFormat format;
    format.setSampleRate(kAudioSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

class SyntheticTone : public AudioCapturer {
public:
    SyntheticTone(std::string memberId, Sink sink) : memberId_(std::move(memberId)), sink_(std::move(sink)) {
        ticker_ = std::make_unique<Ticker>(std::chrono::milliseconds(100), [this] {
            std::int64_t captured = nowMicros();
            sink_(testTone(memberId_, sample_, kAudioSampleRate / 10), captured);
            sample_ += kAudioSampleRate / 10;
        });
    }
    ~SyntheticTone() override { ticker_.reset(); }

private:
    std::string memberId_;
    Sink sink_;
    std::int64_t sample_ = 0;
    std::unique_ptr<Ticker> ticker_;
};

class QtMicrophone : public AudioCapturer {
public:
    QtMicrophone(const QAudioDevice& device, Sink sink) : sink_(std::move(sink)) {
        source_ = std::make_unique<QAudioSource>(device, wireAudioFormat());
        io_ = source_->start();
        if (io_) {
            QObject::connect(io_, &QIODevice::readyRead, source_.get(), [this] {
                QByteArray bytes = io_->readAll();
                if (!bytes.isEmpty()) sink_(bytes.toStdString(), nowMicros());
            });
        }
    }
    ~QtMicrophone() override {
        if (source_) source_->stop();
    }
    bool started() const { return io_ != nullptr; }

private:
    Sink sink_;
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;
};

// Seven-segment glyphs drawn with rectangles: capture threads draw no text,
// as font rendering off the GUI thread is not safe on every platform.
int segmentMask(char c) {
    static const std::map<char, int> masks = {{'0', 63},  {'1', 6},   {'2', 91}, {'3', 79},  {'4', 102},
                                              {'5', 109}, {'6', 125}, {'7', 7},  {'8', 127}, {'9', 111},
                                              {'F', 113}, {'r', 80},  {'O', 63}, {'n', 84},  {'t', 120},
                                              {'b', 124}, {'A', 119}, {'C', 57}, {'k', 118}};
    auto it = masks.find(c);
    return it == masks.end() ? 64 : it->second;
}

int segmentsWidth(int height, const std::string& text) {
    return static_cast<int>(text.size()) * (height * 3 / 4);
}

void drawSegments(QPainter& painter, int x, int y, int height, const std::string& text) {
    int w = height / 2, t = std::max(1, height / 8), half = height / 2;
    for (char c : text) {
        int m = segmentMask(c);
        const QRect segments[7] = {
            {x, y, w, t},           {x + w - t, y, t, half}, {x + w - t, y + half, t, half}, {x, y + height - t, w, t},
            {x, y + half, t, half}, {x, y, t, half},         {x, y + half - t / 2, w, t}};
        for (int i = 0; i < 7; ++i)
            if (m & (1 << i)) painter.fillRect(segments[i], Qt::white);
        x += height * 3 / 4;
    }
}

}  // namespace

ui::Color memberColor(const std::string& memberId) {
    QColor c = qcolorOf(memberId);
    return ui::Color::rgba(c.redF(), c.greenF(), c.blueF());
}

ui::Image testPatternFrame(const std::string& memberId, CameraPosition position, std::int64_t frameNumber,
                           const CaptureFormat& format) {
    int w = std::max(16, format.width);
    int h = std::max(16, format.height);
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qcolorOf(memberId));
    QPainter painter(&image);
    // The bar moves along the top band only, so the middle stays the member's colour.
    int barWidth = w / 6;
    int x = static_cast<int>((frameNumber * 8) % (w + barWidth)) - barWidth;
    painter.fillRect(QRect(x, 0, barWidth, h / 10), Qt::white);
    int glyph = std::max(8, h / 12);
    int bottom = h - glyph - 4;
    drawSegments(painter, 4, bottom, glyph, std::to_string(frameNumber));
    std::string label = position == CameraPosition::Front ? "FrOnt" : "bACk";
    drawSegments(painter, w - 4 - segmentsWidth(glyph, label), bottom, glyph, label);
    painter.end();
    return ui::Image(std::move(image));
}

std::string testTone(const std::string& memberId, std::int64_t start, int samples) {
    double frequency = 330.0 + hashOf(memberId) % 220;
    std::string pcm;
    pcm.resize(static_cast<std::size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i) {
        double t = static_cast<double>(start + i) / kAudioSampleRate;
        auto value = static_cast<std::int16_t>(std::lround(0.2 * 32767 * std::sin(2 * M_PI * frequency * t)));
        auto bits = static_cast<std::uint16_t>(value);
        pcm[2 * i] = static_cast<char>(bits & 0xff);
        pcm[2 * i + 1] = static_cast<char>(bits >> 8);
    }
    return pcm;
}

bool hasCamera() {
    return !g_forceSynthetic && !QMediaDevices::videoInputs().isEmpty();
}

bool hasMicrophone() {
    return !g_forceSynthetic && !QMediaDevices::audioInputs().isEmpty();
}

void setForceSyntheticCapture(bool force) {
    g_forceSynthetic = force;
}

bool syntheticCaptureForced() {
    return g_forceSynthetic;
}

std::unique_ptr<VideoCapturer> makeVideoCapturer(const std::string& memberId, CameraPosition position,
                                                 const CaptureFormat& format, VideoCapturer::Sink sink) {
    if (hasCamera()) return std::make_unique<QtCamera>(position, format, std::move(sink));
    return std::make_unique<SyntheticCamera>(memberId, position, format, std::move(sink));
}

std::unique_ptr<AudioCapturer> makeAudioCapturer(const std::string& memberId, AudioCapturer::Sink sink) {
    if (hasMicrophone()) {
        QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isFormatSupported(wireAudioFormat())) {
            auto mic = std::make_unique<QtMicrophone>(device, sink);
            if (mic->started()) return mic;
        }
        pf::logLine("video: the microphone cannot record 16 kHz mono, using a tone");
    }
    return std::make_unique<SyntheticTone>(memberId, std::move(sink));
}

}  // namespace pf::video
