// Durable write throughput of the back end's group commit, with writers that
// each wait for their own acknowledgement, beside raw SQLite doing the same
// durable inserts: one fsync'd commit per write (the single writer's floor) and
// one fsync'd commit per batch of as many rows as there are writers (the floor
// for many writers).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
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
std::map<int, std::pair<double, double>> g_paired;  // writers -> (back end, raw) writes/s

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

// A back end and rounds of N writers, each writing kWritesPerWriter small
// leaves one after another and waiting for each acknowledgement before the next.
// The writer threads live as long as the rounds, as a server's connections
// would: starting threads is not the back end's work.
class WriterRounds {
public:
    // blocking: writers call setValueAndWait; otherwise setValue with a done
    // callback that wakes the writer's own condition variable.
    WriterRounds(const TempFolder& dir, bool durable, bool blocking = true) : blocking_(blocking) {
        backend::BackendOptions options;
        options.rulesEnabled = false;
        options.durable = durable;
        backend_ = backend::Backend::open(dir.path(), options);
    }
    ~WriterRounds() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // False (and the benchmark skipped) when the back end did not open.
    bool opened(benchmark::State& state) {
        if (!backend_) state.SkipWithError("cannot open the back end");
        return backend_ != nullptr;
    }
    void run(int writers) {
        while (static_cast<int>(threads_.size()) < writers) {
            int w = static_cast<int>(threads_.size());
            threads_.emplace_back([this, w] { writerLoop(w); });
        }
        std::unique_lock lock(mutex_);
        ++round_;
        finished_ = 0;
        start_.notify_all();
        done_.wait(lock, [&] { return finished_ == static_cast<int>(threads_.size()); });
    }
    void reportErrors(benchmark::State& state) {
        std::lock_guard lock(mutex_);
        if (!errors_.empty()) state.SkipWithError(errors_.front().c_str());
    }

private:
    void writerLoop(int w) {
        auto& db = backend_->database();
        Ack ack;
        Path base({"w" + std::to_string(w)});
        int seen = 0;
        for (;;) {
            int round;
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return stopping_ || round_ != seen; });
                if (stopping_) return;
                round = seen = round_;
            }
            for (int i = 0; i < kWritesPerWriter; ++i) {
                Path path = base.child("k" + std::to_string(round * kWritesPerWriter + i));
                if (blocking_) {
                    if (auto e = db.setValueAndWait(path, {{"n", i}})) {
                        std::lock_guard lock(mutex_);
                        errors_.push_back(e->description);
                    }
                    continue;
                }
                db.setValue(path, {{"n", i}},
                            [&](pf::OptError e) {
                                if (e) {
                                    std::lock_guard lock(mutex_);
                                    errors_.push_back(e->description);
                                }
                                ack.done();
                            });
                ack.wait();
            }
            {
                std::lock_guard lock(mutex_);
                ++finished_;
            }
            done_.notify_one();
        }
    }

    std::shared_ptr<backend::Backend> backend_;
    bool blocking_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    int round_ = 0;
    int finished_ = 0;
    bool stopping_ = false;
    std::vector<std::string> errors_;
};

// Raw SQLite storing the same rows (same table, WAL, synchronous=FULL): one
// fsync'd transaction per `batch` rows, `commits` times. n numbers the rows.
// With `appendOnly` the rows are appended to a table in arrival order instead,
// as the back end's journal does: the floor for its layout on this disk.
class RawCommits {
public:
    explicit RawCommits(const std::string& file, bool appendOnly = false) : raw_(file) {
        sqlite3_prepare_v2(raw_.db, "BEGIN", -1, &begin_, nullptr);
        sqlite3_prepare_v2(raw_.db, "COMMIT", -1, &commit_, nullptr);
        if (appendOnly) {
            sqlite3_exec(raw_.db, "CREATE TABLE appended(seq INTEGER PRIMARY KEY, path TEXT NOT NULL, value TEXT)",
                         nullptr, nullptr, nullptr);
            sqlite3_prepare_v2(raw_.db, "INSERT INTO appended(path, value) VALUES(?1, ?2)", -1, &append_, nullptr);
        }
    }
    ~RawCommits() {
        for (auto* st : {begin_, commit_, append_}) sqlite3_finalize(st);
    }
    bool run(int batch, int commits) {
        for (int c = 0; c < commits; ++c) {
            sqlite3_step(begin_);
            sqlite3_reset(begin_);
            for (int i = 0; i < batch; ++i, ++n_) {
                std::string path = "/w" + std::to_string(i) + "/k" + std::to_string(n_) + "/n";
                std::string value = std::to_string(n_);
                sqlite3_stmt* put = append_ ? append_ : raw_.put;
                sqlite3_bind_text(put, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(put, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
                sqlite3_step(put);
                sqlite3_reset(put);
            }
            bool ok = sqlite3_step(commit_) == SQLITE_DONE;
            sqlite3_reset(commit_);
            if (!ok) return false;
        }
        return true;
    }

private:
    bench_support::RawLeaves raw_;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* append_ = nullptr;
    int n_ = 0;
};

// N writers, each writing kWritesPerWriter small leaves one after another and
// waiting for each acknowledgement (durable: fsync'd) before the next.
void BM_AcknowledgedWrites(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    TempFolder dir;
    WriterRounds rounds(dir, state.range(1) != 0, state.range(2) != 0);
    if (!rounds.opened(state)) return;
    for (auto _ : state) rounds.run(writers);
    rounds.reportErrors(state);
    reportRate(state, static_cast<double>(state.iterations()) * writers * kWritesPerWriter);
}
BENCHMARK(BM_AcknowledgedWrites)
    ->ArgNames({"writers", "fsync", "wait"})
    ->Args({1, 1, 1})
    ->Args({8, 1, 1})
    ->Args({64, 1, 1})
    ->Args({1, 0, 1})
    ->Args({8, 0, 1})
    ->Args({64, 0, 1})
    ->Args({1, 1, 0})
    ->Args({64, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same rows stored by raw SQLite, one fsync'd transaction per `batch`
// rows: batch 1 is one raw durable commit per write, batch 64 what 64 writers
// could share at best.
// append 1: the rows are appended in arrival order (the back end's journal).
void BM_RawSqliteCommits(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TempFolder dir;
    RawCommits raw(dir.path() + "/raw.sqlite", state.range(1) != 0);
    for (auto _ : state)
        if (!raw.run(batch, 1)) state.SkipWithError("commit failed");
    reportRate(state, static_cast<double>(state.iterations()) * batch);
}
BENCHMARK(BM_RawSqliteCommits)
    ->ArgNames({"batch", "append"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The back end and raw SQLite in turns, so both see the same disk and load
// (the machine may be busy): each iteration is one round of N acknowledged
// writers, then the same number of rows as raw commits of N rows each.
// "ratio" is the back end's rate over raw SQLite's.
void BM_BesideRawSqlite(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int writers = static_cast<int>(state.range(0));
    TempFolder dir;
    WriterRounds rounds(dir, true);
    RawCommits raw(dir.path() + "/raw.sqlite");
    if (!rounds.opened(state)) return;
    Clock::duration engineTime{}, rawTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        rounds.run(writers);
        auto t1 = Clock::now();
        if (!raw.run(writers, kWritesPerWriter)) state.SkipWithError("commit failed");
        rawTime += Clock::now() - t1;
        engineTime += t1 - t0;
    }
    rounds.reportErrors(state);
    double rows = static_cast<double>(state.iterations()) * writers * kWritesPerWriter;
    double engine = rows / std::chrono::duration<double>(engineTime).count();
    double rawRate = rows / std::chrono::duration<double>(rawTime).count();
    state.counters["backend/s"] = engine;
    state.counters["raw/s"] = rawRate;
    state.counters["ratio"] = engine / rawRate;
    g_paired[writers] = {engine, rawRate};
}
BENCHMARK(BM_BesideRawSqlite)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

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
    double raw1 = rate("BM_RawSqliteCommits/batch:1/append:0/");
    double raw64 = rate("BM_RawSqliteCommits/batch:64/append:0/");
    double rawAppend64 = rate("BM_RawSqliteCommits/batch:64/append:1/");
    std::printf("\nacknowledged durable writes/s (writers that wait for their own acknowledgement):\n");
    for (const char* w : {"1", "8", "64"}) {
        double r = rate(std::string("BM_AcknowledgedWrites/writers:") + w + "/fsync:1/wait:1/");
        if (r > 0) std::printf("  %2s writers: %10.0f writes/s\n", w, r);
    }
    for (const char* w : {"1", "8", "64"}) {
        double r = rate(std::string("BM_AcknowledgedWrites/writers:") + w + "/fsync:0/wait:1/");
        if (r > 0) std::printf("  %2s writers, fsync off: %10.0f writes/s\n", w, r);
    }
    for (const char* w : {"1", "64"}) {
        double r = rate(std::string("BM_AcknowledgedWrites/writers:") + w + "/fsync:1/wait:0/");
        if (r > 0) std::printf("  %2s writers woken by their done callbacks: %10.0f writes/s\n", w, r);
    }
    if (raw1 > 0) std::printf("raw SQLite, one fsync'd commit per write: %10.0f writes/s\n", raw1);
    if (raw64 > 0) std::printf("raw SQLite, one fsync'd commit per 64 rows: %10.0f writes/s\n", raw64);
    if (rawAppend64 > 0)
        std::printf("raw SQLite, one fsync'd commit per 64 rows appended in order: %10.0f writes/s\n", rawAppend64);
    double one = rate("BM_AcknowledgedWrites/writers:1/fsync:1/wait:1/");
    if (one > 0 && raw1 > 0)
        std::printf("single writer acknowledgement / raw fsync'd commit (time ratio): %.2f\n", raw1 / one);
    for (const auto& [writers, r] : g_paired)
        std::printf(
            "in turns with raw SQLite, %d writer(s): %.0f writes/s beside raw %.0f (one commit per %d rows): "
            "%.2fx\n",
            writers, r.first, r.second, writers, r.first / r.second);
    benchmark::Shutdown();
    return 0;
}
