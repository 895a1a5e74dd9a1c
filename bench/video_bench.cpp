// The video hub fanning one camera out to six members on loopback, against
// the raw JPEG encode and decode of the same frames.
//
// PENDRAKE_VIDEO_BENCH_SECONDS sets the fan-out run's length (default 60).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QBuffer>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/video_hub_rooms.h"
#include "bench/qt_bench_main.h"
#include "bench/temp_folder.h"
#include "platform/foundation/dispatch.h"
#include "platform/video/video_capture.h"
#include "platform/video/video_session.h"

namespace {

// The audience size, without the camera. The rates are summed over this many members and divided
// by it.
constexpr int kSubscribers = 6;
constexpr char kRoom[] = "room:bench";

// The second field of Linux's /proc/self/statm is the resident size in pages, so 25,600 pages of
// 4,096 bytes give 100 MiB. If the file cannot be read the result is 0.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The frames are drawn ahead of the timed loops, so the cost of making the pattern stays out of
// the JPEG figures. Fifteen different frames are one second of the camera.
std::vector<QImage> testFrames(const pf::video::CaptureFormat& format) {
    std::vector<QImage> frames;
    for (int i = 0; i < 15; ++i)
        frames.push_back(
            pf::video::testPatternFrame("uidCamera", pf::video::CameraPosition::Front, i, format).qimage());
    return frames;
}

// One JPEG encode (the publisher's work) and one decode (a subscriber's).
QImage encodeDecode(const QImage& frame, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPEG", quality);
    return QImage::fromData(bytes, "JPEG");
}

// One class plays both parts: the camera's listener and a member of the audience. Its address is
// handed to the session and the subscriber, so a Member must not move; the audience keeps them
// behind unique_ptr, and a growing vector leaves them in place.
class Member : public pf::video::SessionListener,
               public pf::video::PublisherListener,
               public pf::video::SubscriberListener {
public:
    Member(const pf::video::HubConfig& hub) : session(hub, kRoom, this) {}
    void sessionDidConnect(pf::video::Session&) override { connected = true; }
    void sessionDidDisconnect(pf::video::Session&) override {}
    void sessionDidFail(pf::video::Session&, const pf::Error& e) override { failed = true; }
    void streamCreated(pf::video::Session& s, const std::shared_ptr<pf::video::Stream>& stream) override {
        // subscriber stays null until a stream is announced, which is why the benchmark tests it
        // before asking for stats.
        subscriber = std::make_unique<pf::video::Subscriber>(stream, this);
        s.subscribe(*subscriber);
    }
    void streamDestroyed(pf::video::Session&, const std::shared_ptr<pf::video::Stream>&) override {}
    void publisherDidFail(pf::video::Publisher&, const pf::Error&) override { failed = true; }
    void subscriberDidConnect(pf::video::Subscriber&) override {}
    void subscriberDidFail(pf::video::Subscriber&, const pf::Error&) override { failed = true; }

    pf::video::Session session;
    // Declared after session, so it is destroyed before it.
    std::unique_ptr<pf::video::Subscriber> subscriber;
    bool connected = false;
    bool failed = false;
};

void BM_FanOutOneCameraToSixMembers(benchmark::State& state) {
    int seconds = 60;
    // Text that is not a number reads as 0 and is raised to 3, as is anything lower; "10" gives 10
    // seconds.
    if (const char* text = std::getenv("PENDRAKE_VIDEO_BENCH_SECONDS")) seconds = std::max(3, std::atoi(text));
    pf::video::setForceSyntheticCapture(true);
    bench_support::TempFolder folder;
    auto back = backend::Backend::open(folder.path(), {});
    if (!back) return state.SkipWithError("cannot open the back end");
    backend::VideoHub& hub = back->services().videoHub();
    pf::video::HubConfig config{hub.address(), hub.serviceKey(), ""};
    auto token = [&](const std::string& uid) { return backend::videoRoomToken(back->services().liveStream(), uid); };

    // Declared ahead of the publisher, which holds its address as listener and so is destroyed
    // first.
    Member camera(config);
    std::vector<std::unique_ptr<Member>> audience;
    camera.session.connect(token("uidCamera"));
    for (int i = 0; i < kSubscribers; ++i) {
        audience.push_back(std::make_unique<Member>(config));
        audience.back()->session.connect(token("uidViewer" + std::to_string(i)));
    }
    auto allConnected = [&] {
        for (auto& m : audience)
            if (!m->connected) return false;
        return camera.connected;
    };
    // The connections are all started before this one wait, so they share the 10 seconds. One that
    // fails shows up here as the time running out.
    if (!pf::MainRunLoop::runUntil(allConnected, pf::Millis(10000))) return state.SkipWithError("cannot connect");
    pf::video::PublisherSettings settings;  // 320x240, 15 frames a second
    pf::video::Publisher publisher(&camera, settings);
    camera.session.publish(publisher);
    // Waits until each member has decoded a frame, so the start-up gap does not lower the rates
    // measured afterwards.
    auto allWatching = [&] {
        for (auto& m : audience)
            if (!m->subscriber || m->subscriber->stats().videoFramesDecoded == 0) return false;
        return true;
    };
    if (!pf::MainRunLoop::runUntil(allWatching, pf::Millis(10000))) return state.SkipWithError("no frames");

    // The frame counts and latency sums keep growing from the subscription on, so these values are
    // subtracted at the end.
    std::vector<pf::video::Subscriber::Stats> start;
    for (auto& m : audience) start.push_back(m->subscriber->stats());
    std::size_t rssStart = residentBytes(), rssAfterTen = 0, maxQueued = 0;
    for (auto _ : state) {
        for (int s = 1; s <= seconds; ++s) {
            // The main loop is run in slices of one second, and the hub's queue is sampled between
            // them. A peak that comes and goes within a slice is not seen.
            pf::MainRunLoop::runFor(pf::Millis(1000));
            maxQueued = std::max(maxQueued, hub.stats().queuedBytes);
            // A run shorter than 10 seconds takes this reading at its end. Comparing it with the
            // last one separates early growth from growth that goes on.
            if (s == std::min(10, seconds)) rssAfterTen = residentBytes();
        }
    }
    // Read before the raw frames are made, so their memory is not counted.
    std::size_t rssEnd = residentBytes();

    double fpsSum = 0, fpsMin = 1e9, latencySum = 0, latencyMax = 0;
    std::uint64_t frames = 0;
    for (int i = 0; i < kSubscribers; ++i) {
        auto now = audience[i]->subscriber->stats();
        std::uint64_t decoded = now.videoFramesDecoded - start[i].videoFramesDecoded;
        // 900 frames decoded in 60 seconds give 15 frames a second.
        double fps = static_cast<double>(decoded) / seconds;
        fpsSum += fps;
        fpsMin = std::min(fpsMin, fps);
        latencySum += static_cast<double>(now.totalLatencyMicros - start[i].totalLatencyMicros);
        // A maximum cannot be differenced like the sums, so it is taken as it stands and may come
        // from a frame before the measured span.
        latencyMax = std::max(latencyMax, static_cast<double>(now.maxLatencyMicros));
        frames += decoded;
    }
    // The mean is over frames, not over members, so a member that received more weighs more. With
    // no frames it is 0.
    double latencyMeanMs = frames ? latencySum / frames / 1000.0 : 0;
    // The same frames encoded and decoded in one thread, no network between.
    std::vector<QImage> raw = testFrames(settings.format);
    auto rawStart = std::chrono::steady_clock::now();
    // 150 rounds go ten times through the 15 frames, and the total is divided by 150 to give the
    // time for one.
    for (int n = 0; n < 150; ++n)
        benchmark::DoNotOptimize(encodeDecode(raw[n % raw.size()], settings.format.jpegQuality));
    double rawMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rawStart).count() / 150;
    state.counters["raw_encode_decode_ms"] = rawMs;
    auto stats = hub.stats();
    state.counters["fps_per_member"] = fpsSum / kSubscribers;
    state.counters["fps_min_member"] = fpsMin;
    state.counters["latency_mean_ms"] = latencyMeanMs;
    state.counters["latency_max_ms"] = latencyMax / 1000.0;
    state.counters["hub_queued_max_KiB"] = maxQueued / 1024.0;
    state.counters["frames_dropped"] = static_cast<double>(stats.framesDropped);
    std::printf(
        "fan-out over %d s: %.2f frames/s per member (slowest %.2f, camera 15), latency mean %.2f ms, "
        "max %.2f ms; hub queues at most %.1f KiB, %llu of %llu frames dropped; process RSS %.1f MiB "
        "at start, %.1f MiB after %d s, %.1f MiB at the end; raw encode+decode %.2f ms a frame, "
        "latency %.1f times that\n",
        seconds, fpsSum / kSubscribers, fpsMin, latencyMeanMs, latencyMax / 1000.0, maxQueued / 1024.0,
        static_cast<unsigned long long>(stats.framesDropped), static_cast<unsigned long long>(stats.framesRelayed),
        rssStart / 1048576.0, rssAfterTen / 1048576.0, std::min(10, seconds), rssEnd / 1048576.0, rawMs,
        rawMs > 0 ? latencyMeanMs / rawMs : 0.0);
    std::fflush(stdout);
}
// The rates divide by seconds once, so the loop must run exactly one time; two iterations would
// double them. Real time is used because the thread spends much of the run waiting.
BENCHMARK(BM_FanOutOneCameraToSixMembers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What each delivered frame costs at least: one JPEG encode (the publisher)
// and one decode (a subscriber) of the same 320x240 test pattern, in one thread.
void BM_RawJpegEncodeDecode(benchmark::State& state) {
    pf::video::CaptureFormat format;
    std::vector<QImage> frames = testFrames(format);
    std::size_t i = 0;
    for (auto _ : state) {
        QImage decoded = encodeDecode(frames[i++ % frames.size()], format.jpegQuality);
        benchmark::DoNotOptimize(decoded.constBits());
    }
    // Counts one item per iteration, so the report also gives frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawJpegEncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_support::runQtBenchmarks(argc, argv);
}
