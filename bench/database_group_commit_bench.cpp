// Durable write throughput of the back end's group commit, with writers that
// each wait for their own acknowledgement, beside raw SQLite doing the same
// durable inserts: one fsync'd commit per write (the single writer's floor) and
// one fsync'd commit per batch of as many rows as there are writers (the floor
// for many writers).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "bench/raw_leaves.h"
#include "bench/temp_folder.h"
#include "platform/foundation/log.h"

namespace {

using backend::db::Path;
using bench_support::TempFolder;

constexpr int kWritesPerWriter = 200;

std::map<std::string, double> g_rates;

// One writer's wait for its own acknowledgement.
class Ack {
public:
    void done() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        done_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

void reportRate(benchmark::State& state, double writes) {
    state.counters["writes/s"] = benchmark::Counter(writes, benchmark::Counter::kIsRate);
}

// N writers, each writing kWritesPerWriter small leaves one after another and
// waiting for each acknowledgement (durable: fsync'd) before the next.
void BM_AcknowledgedWrites(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    const bool durable = state.range(1) != 0;
    TempFolder dir;
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.durable = durable;
    auto b = backend::Backend::open(dir.path(), options);
    if (!b) {
        state.SkipWithError("cannot open the back end");
        return;
    }
    auto& db = b->database();
    int round = 0;
    std::vector<std::string> errors;
    std::mutex errorsMutex;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(writers));
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                Ack ack;
                Path base({"w" + std::to_string(w)});
                for (int i = 0; i < kWritesPerWriter; ++i) {
                    db.setValue(base.child("k" + std::to_string(round * kWritesPerWriter + i)), {{"n", i}},
                                [&](pf::OptError e) {
                                    if (e) {
                                        std::lock_guard lock(errorsMutex);
                                        errors.push_back(e->description);
                                    }
                                    ack.done();
                                });
                    ack.wait();
                }
            });
        }
        for (auto& t : threads) t.join();
        ++round;
    }
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    reportRate(state, static_cast<double>(state.iterations()) * writers * kWritesPerWriter);
}
BENCHMARK(BM_AcknowledgedWrites)
    ->ArgNames({"writers", "fsync"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same rows stored by raw SQLite (same table, WAL, synchronous=FULL), one
// fsync'd transaction per `batch` rows: batch 1 is one raw durable commit per
// write, batch 64 what 64 writers could share at best.
void BM_RawSqliteCommits(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TempFolder dir;
    bench_support::RawLeaves raw(dir.path() + "/raw.sqlite");
    sqlite3* db = raw.db;
    sqlite3_stmt* put = raw.put;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    int n = 0;
    for (auto _ : state) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        for (int i = 0; i < batch; ++i, ++n) {
            std::string path = "/w" + std::to_string(i) + "/k" + std::to_string(n) + "/n";
            std::string value = std::to_string(n);
            sqlite3_bind_text(put, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            sqlite3_step(put);
            sqlite3_reset(put);
        }
        if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError("commit failed");
        sqlite3_reset(commit);
    }
    reportRate(state, static_cast<double>(state.iterations()) * batch);
    for (auto* st : {begin, commit}) sqlite3_finalize(st);
}
BENCHMARK(BM_RawSqliteCommits)->ArgName("batch")->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("writes/s");
            if (it != r.counters.end()) g_rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double rate(const std::string& name) {
    for (const auto& [k, v] : g_rates)
        if (k.rfind(name, 0) == 0) return v;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double raw1 = rate("BM_RawSqliteCommits/batch:1/");
    double raw64 = rate("BM_RawSqliteCommits/batch:64/");
    std::printf("\nacknowledged durable writes/s (writers that wait for their own acknowledgement):\n");
    for (const char* w : {"1", "8", "64"}) {
        double r = rate(std::string("BM_AcknowledgedWrites/writers:") + w + "/fsync:1/");
        if (r > 0) std::printf("  %2s writers: %10.0f writes/s\n", w, r);
    }
    double nosync = rate("BM_AcknowledgedWrites/writers:64/fsync:0/");
    if (nosync > 0) std::printf("  64 writers, fsync off: %10.0f writes/s\n", nosync);
    if (raw1 > 0) std::printf("raw SQLite, one fsync'd commit per write: %10.0f writes/s\n", raw1);
    if (raw64 > 0) std::printf("raw SQLite, one fsync'd commit per 64 rows: %10.0f writes/s\n", raw64);
    double one = rate("BM_AcknowledgedWrites/writers:1/fsync:1/");
    if (one > 0 && raw1 > 0)
        std::printf("single writer acknowledgement / raw fsync'd commit (time ratio): %.2f\n", raw1 / one);
    benchmark::Shutdown();
    return 0;
}
