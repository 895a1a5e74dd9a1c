// The video hub under sustained hostile load: a member's round trip (a
// subscribe the hub refuses) while another program floods the hub, and what
// the flood costs the process. Attacks, by the argument:
//   0  none
//   1  replies: a client sends messages that each earn a reply and never
//      reads; dropped at the reply limit, it connects again and goes on
//   2  malformed: a client sends malformed messages of every kind as fast as
//      it can, reading the errors
//   3  connections: a client opens connections and leaves them idle; the
//      hub refuses those beyond the per-client cap and closes the rest at the
//      connect deadline
// Counters: attack_msgs (messages or connections the attack made),
// peak_reply_kb (largest reply backlog the hub held), rss_growth_mb (the
// process's resident memory after the run less before it), reconnects.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/account_settings.h"
#include "backend/video_hub.h"
#include "bench/temp_folder.h"
#include "tests/backend/video_hub_wire.h"

namespace {

using hub_wire::Millis;
using hub_wire::WireClient;

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string connectText(const backend::VideoHub& hub, const std::string& uid) {
    return pf::Json{{"type", "connect"}, {"key", hub.serviceKey()}, {"sessionId", "room:probe"}, {"token", "member-" + uid}}
        .dump();
}

std::unique_ptr<WireClient> probeMember(const backend::VideoHub& hub, const std::string& uid, int receiveBuffer = 0) {
    auto c = std::make_unique<WireClient>(hub.port(), receiveBuffer);
    if (c->handshake() != 101) return nullptr;
    c->sendText(connectText(hub, uid));
    return c->await("connected") ? std::move(c) : nullptr;
}

struct AttackCounts {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> reconnects{0};
};

// Sends what earns replies and never reads; connects again when dropped.
void floodReplies(const backend::VideoHub& hub, const std::atomic<bool>& stop, AttackCounts& counts) {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += WireClient::frame(hub_wire::kTextOpcode, R"({"type":"teleport"})");
    while (!stop) {
        auto flooder = probeMember(hub, "uidFlooder", 4096);
        if (!flooder) continue;
        // Dropped at the reply limit, or a second without progress.
        while (!stop && flooder->pushWithoutReading(batch, hub_wire::Clock::now() + Millis(1000)))
            counts.messages += 1000;
        ++counts.reconnects;
    }
}

// Malformed messages of every kind, their errors read.
void floodMalformed(const backend::VideoHub& hub, const std::atomic<bool>& stop, AttackCounts& counts) {
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    const std::vector<std::string> messages = {
        R"({"type":"connect","key":5})",  R"({"type":"publish","hasAudio":"yes"})",
        R"({"type":"flags","hasVideo":2})", R"({"type":"subscribe","streamId":null})",
        R"({"type":7})",                  "not json",
        "{\"type\":\"unsubscribe\",\"streamId\":" + nested + "}",
        "{\"type\":\"" + std::string(64 * 1024, 'x') + "\"}"};
    while (!stop) {
        auto attacker = probeMember(hub, "uidMallory");
        if (!attacker) continue;
        while (!stop && !attacker->ended()) {
            for (const auto& m : messages) {
                attacker->sendText(m);
                if (!attacker->await("error")) break;
                ++counts.messages;
            }
        }
        ++counts.reconnects;
    }
}

// Opens connections and leaves them idle, as many as it is let.
void floodConnections(const backend::VideoHub& hub, const std::atomic<bool>& stop, AttackCounts& counts) {
    std::vector<std::unique_ptr<WireClient>> held;
    while (!stop) {
        held.push_back(std::make_unique<WireClient>(hub.port()));
        ++counts.messages;
        if (held.size() >= 500) held.erase(held.begin(), held.begin() + 250);
        std::this_thread::sleep_for(Millis(1));
    }
}

void BM_MemberRoundTripUnderAttack(benchmark::State& state) {
    bench_support::TempFolder folder;
    auto settings = backend::SettingsFile::open(folder.path());
    settings->updateSection("video_hub", {{"connect_timeout_ms", 2000}});
    auto hub = backend::VideoHub::open(settings, hub_wire::memberChecks());
    if (!hub) return state.SkipWithError("no hub");
    auto member = probeMember(*hub, "uidAnna");
    if (!member) return state.SkipWithError("the member cannot connect");
    double rssBefore = residentMegabytes();

    std::atomic<bool> stop{false};
    AttackCounts counts;
    std::thread attack([&] {
        switch (state.range(0)) {
            case 1: return floodReplies(*hub, stop, counts);
            case 2: return floodMalformed(*hub, stop, counts);
            case 3: return floodConnections(*hub, stop, counts);
            default: return;
        }
    });
    std::size_t peakReplies = 0;
    std::this_thread::sleep_for(Millis(200));  // the attack gets going
    for (auto _ : state) {
        member->sendText(R"({"type":"subscribe","streamId":"none"})");
        if (!member->await("error", Millis(5000))) {
            state.SkipWithError("the member got no answer within 5 s");
            break;
        }
        peakReplies = std::max(peakReplies, hub->stats().queuedReplyBytes);
    }
    stop = true;
    attack.join();
    state.counters["attack_msgs"] = static_cast<double>(counts.messages);
    state.counters["reconnects"] = static_cast<double>(counts.reconnects);
    state.counters["peak_reply_kb"] = static_cast<double>(peakReplies) / 1024.0;
    state.counters["rss_growth_mb"] = residentMegabytes() - rssBefore;
}
BENCHMARK(BM_MemberRoundTripUnderAttack)
    ->ArgName("attack")
    ->DenseRange(0, 3)
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
