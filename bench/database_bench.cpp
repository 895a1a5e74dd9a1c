// Realtime database: durable write throughput of the back end (against raw
// SQLite doing the same inserts), per-write cost through a client with a
// child-added query observer at 1k and 100k children, and the first delivery
// of a limitToLast(50) query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "backend/inprocess_transport.h"
#include "bench/temp_folder.h"
#include "backend/backend.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

using bench_support::TempFolder;

using pf::tree::Path;

std::map<std::string, double> g_perItemNanos;

std::shared_ptr<backend::Backend> openBackend(const std::string& folder, bool durable) {
    backend::BackendOptions o;
    o.rulesEnabled = false;
    o.durable = durable;
    return backend::Backend::open(folder, o);
}

pf::Json children(int n) {
    pf::Json j = pf::Json::object();
    for (int i = 0; i < n; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "m%07d", i);
        j[key] = {{"details", {{"timestamp_creation", i}}}, {"text", "message"}};
    }
    return j;
}

// Small durable writes straight into the back end; each batch ends when every
// write is acknowledged (stored with fsync).
void BM_BackendDurableWrites(benchmark::State& state) {
    TempFolder dir;
    auto b = openBackend(dir.path(), true);
    auto& db = b->database();
    const int batch = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i, ++n) db.setValue(Path({"w", "k" + std::to_string(n)}), {{"n", n}});
        db.flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BackendDurableWrites)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows inserted with raw SQLite (WAL, full sync, one transaction per
// 1000 rows): the floor of the back end's storage cost.
void BM_RawSqliteDurableInserts(benchmark::State& state) {
    TempFolder dir;
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() + "/raw.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE leaves(path TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO leaves(path, value) VALUES(?1, ?2)", -1, &st, nullptr);
    const int batch = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i, ++n) {
            if (i % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            std::string path = "/w/k" + std::to_string(n) + "/n";
            std::string value = std::to_string(n);
            sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
            if (i % 1000 == 999) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteDurableInserts)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes through a client whose child-added query observer watches the
// location; each iteration is 1000 writes, all acknowledged and all events
// delivered. The cost must not grow with the number of existing children.
void BM_ClientWritesWithQueryObserver(benchmark::State& state) {
    TempFolder dir;
    auto b = openBackend(dir.path(), false);
    const int existing = static_cast<int>(state.range(0));
    b->database().setValue(Path({"list"}), children(existing));
    b->database().flush();
    auto client = cloud::Database::open(backend::inProcessDatabase(b));
    auto list = client->reference().child("list");
    std::size_t added = 0;
    list.queryOrderedByChild("details/timestamp_creation")
        .queryStartingAtValue(existing)
        .observeEventType(cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot&) { ++added; });
    b->database().flush();
    pf::MainRunLoop::drain();
    int n = existing;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i, ++n) {
            char key[32];
            std::snprintf(key, sizeof key, "m%07d", n);
            list.child(key).setValue({{"details", {{"timestamp_creation", n}}}, {"text", "message"}});
        }
        b->database().flush();
        pf::MainRunLoop::drain();
    }
    if (added != static_cast<std::size_t>(n - existing)) state.SkipWithError("missing child-added events");
    state.SetItemsProcessed(state.iterations() * 1000);
    client.reset();
    pf::MainRunLoop::drain();
}
BENCHMARK(BM_ClientWritesWithQueryObserver)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh client attaches limitToLast(50) on a location of n children whose
// ordering the back end has indexed; measured until the value event arrives.
void BM_FirstDeliveryLimitToLast50(benchmark::State& state) {
    TempFolder dir;
    auto b = openBackend(dir.path(), false);
    const int existing = static_cast<int>(state.range(0));
    b->database().setValue(Path({"list"}), children(existing));
    b->database().flush();
    {
        // A first query makes the back end index the ordering.
        auto warm = cloud::Database::open(backend::inProcessDatabase(b));
        bool got = false;
        warm->reference().child("list").queryOrderedByChild("details/timestamp_creation").queryLimitedToLast(1)
            .observeSingleEventOfType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { got = true; });
        pf::MainRunLoop::runUntil([&] { return got; }, pf::Millis(60000));
    }
    pf::MainRunLoop::drain();
    auto client = cloud::Database::open(backend::inProcessDatabase(b));
    auto query =
        client->reference().child("list").queryOrderedByChild("details/timestamp_creation").queryLimitedToLast(50);
    for (auto _ : state) {
        std::size_t count = 0;
        bool value = false;
        auto h1 = query.observeEventType(cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot&) { ++count; });
        auto h2 = query.observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { value = true; });
        pf::MainRunLoop::runUntil([&] { return value; }, pf::Millis(60000));
        if (count != 50) state.SkipWithError("wrong window");
        query.removeObserverWithHandle(h1);
        query.removeObserverWithHandle(h2);
        pf::MainRunLoop::drain();
    }
    client.reset();
    pf::MainRunLoop::drain();
}
BENCHMARK(BM_FirstDeliveryLimitToLast50)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) g_perItemNanos[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void printRatio(const char* label, const std::string& a, const std::string& b) {
    if (!g_perItemNanos.count(a) || !g_perItemNanos.count(b)) return;
    std::printf("%s: %.2f\n", label, g_perItemNanos[b] / g_perItemNanos[a]);
}

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    pf::MainRunLoop::bindToCurrentThread();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio("back end durable writes / raw SQLite (time ratio)", "BM_RawSqliteDurableInserts/10000/real_time",
               "BM_BackendDurableWrites/10000/real_time");
    printRatio("client write cost 100k / 1k children", "BM_ClientWritesWithQueryObserver/1000/real_time",
               "BM_ClientWritesWithQueryObserver/100000/real_time");
    printRatio("first limitToLast(50) delivery 100k / 1k children", "BM_FirstDeliveryLimitToLast50/1000/real_time",
               "BM_FirstDeliveryLimitToLast50/100000/real_time");
    benchmark::Shutdown();
    return 0;
}
