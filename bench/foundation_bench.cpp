// Notification centre: posting to 10 synchronous observers, against a plain
// loop over 10 std::function handlers doing the same work in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace {

constexpr int kObservers = 10;
const std::string kName = "MyHV_EVENT_MESSAGE_ADDED";

double g_plainNanosPerOp = 0;  // set by the baseline, which runs first

// Divides as doubles, so 2 ms over 1000 iterations gives 2000. Zero iterations give 0 instead of a
// division by zero, and the observer benchmark takes 0 to mean that there is no baseline.
double nanosPerOp(std::chrono::steady_clock::duration total, benchmark::IterationCount n) {
    return n ? std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(n) : 0;
}

void BM_PlainLoop10Handlers(benchmark::State& state) {
    int hits = 0;
    std::vector<std::function<void(const pf::Notification&)>> handlers;
    // Each handler adds 1 when userInfo is null, as it is here, so one pass over the ten adds 10
    // to hits.
    for (int i = 0; i < kObservers; ++i)
        handlers.emplace_back([&hits](const pf::Notification& n) { hits += n.userInfo.is_null(); });
    int sender = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The notification is built inside the timed loop, so the baseline pays for its
        // construction on each iteration too.
        const pf::Notification note{kName, &sender, nullptr};
        for (auto& h : handlers) h(note);
    }
    // The library may call this function several times while it settles on an iteration count.
    // Each call overwrites the global, so the last run's figure is the one compared.
    g_plainNanosPerOp = nanosPerOp(std::chrono::steady_clock::now() - start, state.iterations());
    benchmark::DoNotOptimize(hits);
}

void BM_NotificationPost10Observers(benchmark::State& state) {
    pf::NotificationCenter center;
    int hits = 0;
    for (int i = 0; i < kObservers; ++i)
        center.addObserver(kName, nullptr, nullptr,
                           [&hits](const pf::Notification& n) { hits += n.userInfo.is_null(); });
    // Observers of other names are filtered out by the post.
    for (int i = 0; i < kObservers; ++i)
        center.addObserver("OTHER_EVENT", nullptr, nullptr, [](const pf::Notification&) {});
    int sender = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) center.post(kName, &sender);
    const double mine = nanosPerOp(std::chrono::steady_clock::now() - start, state.iterations());
    benchmark::DoNotOptimize(hits);
    // The counter is left out when no baseline was stored, for instance when a filter selects only
    // this benchmark. With 300 ns here against 100 ns there it reads 3.
    if (g_plainNanosPerOp > 0) state.counters["ratio_vs_plain_loop"] = mine / g_plainNanosPerOp;
}

void BM_NotificationPost10ObserversWithUserInfo(benchmark::State& state) {
    pf::NotificationCenter center;
    int hits = 0;
    for (int i = 0; i < kObservers; ++i)
        center.addObserver(kName, nullptr, nullptr, [&hits](const pf::Notification& n) { hits += n.userInfo.size(); });
    // Built once before the loop, so its construction is not timed. It holds two entries, so each
    // observer reached adds 2 to hits.
    const pf::Json info = {{"MyHV_EVENT_USERINFO_CONVERSATION_ID", "-NaBcDeFgHiJkLmNoPqR"},
                           {"MyHV_EVENT_USERINFO_MESSAGE_ID", "-NaBcDeFgHiJkLmNoPqS"}};
    for (auto _ : state) center.post(kName, nullptr, info);
    benchmark::DoNotOptimize(hits);
}

// Benchmarks run in the order they are registered, so the baseline must stay above the benchmark
// that divides by its result.
BENCHMARK(BM_PlainLoop10Handlers);
BENCHMARK(BM_NotificationPost10Observers);
BENCHMARK(BM_NotificationPost10ObserversWithUserInfo);

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv; whatever is left over ends the program with
    // status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
