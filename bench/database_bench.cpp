// Realtime database: durable write throughput of the back end (against raw
// SQLite doing the same inserts), per-write cost through a client with a
// child-added query observer at 1k and 100k children (fsync off and on),
// the first delivery of a limitToLast(50) query (against raw SQLite reading
// the same page), a member's update of many paths through the rules, and server-side reads (the storage rules' check of a request,
// the tree as applied and as committed) beside writes.
// Writers waiting for their own acknowledgements are in
// database_group_commit_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/inprocess_transport.h"
#include "bench/raw_leaves.h"
#include "bench/temp_folder.h"
#include "backend/backend.h"
#include "backend/services.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

using bench_support::TempFolder;

using pf::tree::Path;

std::map<std::string, double> g_perItemNanos;

// The client benchmarks write below "list": rules that let anyone there.
std::shared_ptr<backend::Backend> openBackend(const std::string& folder, bool durable) {
    backend::BackendOptions o;
    o.rulesText = R"({"rules": {"list": {".read": true, ".write": true}}})";
    o.durable = durable;
    return backend::Backend::open(folder, o);
}

// A connection that counts its acknowledged writes.
class CountingSession : public backend::DatabaseSession {
public:
    void receive(const backend::DatabaseMessage& m) override {
        if (m.kind == backend::DatabaseMessage::Kind::WriteResult) (m.error ? refused : acknowledged)++;
    }
    std::atomic<int> acknowledged{0};
    std::atomic<int> refused{0};
};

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

// A back end, not fsynced, with the shipped rules on or off, holding the group c1 of the members u1 and u2.
std::shared_ptr<backend::Backend> openGroupOfTwo(const std::string& folder, bool rules) {
    backend::BackendOptions o;
    o.durable = false;
    o.rulesEnabled = rules;
    auto b = backend::Backend::open(folder, o);
    if (!b) return nullptr;
    pf::Json users = {{"u1", {{"userId", "u1"}, {"status", "ACTIVE"}}}, {"u2", {{"userId", "u2"}, {"status", "ACTIVE"}}}};
    b->database().setValue(
        Path({"demo", "conversations", "c1", "info"}),
        {{"details", {{"conversationId", "c1"}, {"conversation_type", "PRIVATE_GROUP"}}}, {"users", users}});
    return b;
}

// A member's client sends messages into a conversation of the app's tree (the
// shipped rules file: membership, sender and .validate checks on each write),
// with the rules on (arg 1) or off (arg 0); batches of 1000 writes, not fsynced,
// so the rules' share of the cost shows.
void BM_MemberMessageWritesRules(benchmark::State& state) {
    TempFolder dir;
    auto b = openGroupOfTwo(dir.path(), state.range(0) != 0);
    if (!b) return state.SkipWithError("no back end");
    auto& db = b->database();
    db.setValue(Path({"demo", "conversations", "c1", "messages"}), children(10000));
    db.flush();
    auto session = std::make_shared<CountingSession>();
    auto connection = db.connect(session, std::string("u1"));
    int n = 0;
    std::uint64_t request = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i, ++n) {
            std::string id = "w" + std::to_string(n);
            pf::Json message = {{"details",
                                 {{"messageId", id}, {"conversationId", "c1"}, {"senderId", "u1"}, {"text", "hello"}}},
                                {"recipients", {{"u2", {{"userId", "u2"}, {"status", "SENT"}}}}}};
            db.write(*connection, ++request, {{Path({"demo", "conversations", "c1", "messages", id}), message}});
        }
        db.flush();
    }
    if (session->refused != 0 || session->acknowledged != n) state.SkipWithError("writes refused");
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MemberMessageWritesRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A member's burst: range(0) texts of the app's whole shape (server times, media, a recipient entry) in one
// update of one path each, as a REST PATCH of a group's messages makes it, the other member listening to
// them; the shipped rules on (arg 1) or off (0). Each update is applied and heard before the next.
void BM_MemberBurstInOneUpdate(benchmark::State& state) {
    TempFolder dir;
    auto b = openGroupOfTwo(dir.path(), state.range(1) != 0);
    if (!b) return state.SkipWithError("no back end");
    auto& db = b->database();
    const int count = int(state.range(0));
    const Path at({"demo", "conversations", "c1", "messages"});
    auto listener = std::make_shared<CountingSession>();
    db.listen(*db.connect(listener, std::string("u2")), at, {});
    auto session = std::make_shared<CountingSession>();
    auto connection = db.connect(session, std::string("u1"));
    const pf::Json serverTime = {{".sv", "timestamp"}};
    std::uint64_t request = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++request;
        std::vector<backend::DatabaseEngine::WriteOp> ops;
        ops.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "-b%03llu%07d", static_cast<unsigned long long>(request), i);
            ops.push_back({at.child(id),
                           {{"details",
                             {{"messageId", id}, {"conversationId", "c1"}, {"conversation_type", "PRIVATE_GROUP"},
                              {"message_type", "TEXT"}, {"senderId", "u1"}, {"timestamp_creation", serverTime},
                              {"timestamp_update", serverTime}, {"text", "Short text " + std::to_string(i)},
                              {"availability_status", "ENABLED"}}},
                            {"media", {{"file_type", ""}, {"timestamp_update", i}}},
                            {"recipients", {{"u2", {{"userId", "u2"}, {"status", "PENDING"}, {"timestamp_update", i}}}}}}});
        }
        state.ResumeTiming();
        db.write(*connection, request, std::move(ops));
        db.flush();
    }
    if (session->refused != 0 || session->acknowledged != int(request)) state.SkipWithError("writes refused");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MemberBurstInOneUpdate)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A member marks range(0) / 2 messages of a group "RECEIVED" in one update of range(0) paths (status and time
// of her recipient entry in each), as the app does for a batch it stored, while she listens to the group's
// messages; the shipped rules on (arg 1) or off (0). Each update is applied and heard before the next.
void BM_MemberReceiptsUpdate(benchmark::State& state) {
    TempFolder dir;
    auto b = openGroupOfTwo(dir.path(), state.range(1) != 0);
    if (!b) return state.SkipWithError("no back end");
    auto& db = b->database();
    const int messages = int(state.range(0)) / 2;
    pf::Json stored = pf::Json::object();
    for (int i = 0; i < messages; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "-m%07d", i);
        stored[id] = {{"details", {{"messageId", id}, {"conversationId", "c1"}, {"senderId", "u2"}, {"text", "hi"}}},
                      {"recipients", {{"u1", {{"userId", "u1"}, {"status", "SENT"}}}}}};
    }
    const Path at({"demo", "conversations", "c1", "messages"});
    db.setValue(at, stored);
    db.flush();
    auto session = std::make_shared<CountingSession>();
    auto connection = db.connect(session, std::string("u1"));
    db.listen(*connection, at, {});
    std::uint64_t request = 0;
    for (auto _ : state) {
        ++request;
        std::vector<backend::DatabaseEngine::WriteOp> ops;
        ops.reserve(std::size_t(messages) * 2);
        for (const auto& [id, message] : stored.items()) {
            const Path entry = at.child(id).child("recipients").child("u1");
            ops.push_back({entry.child("status"), "RECEIVED"});
            ops.push_back({entry.child("timestamp_update"), request});
        }
        db.write(*connection, request, std::move(ops));
        db.flush();
    }
    if (session->refused != 0 || session->acknowledged != int(request)) state.SkipWithError("writes refused");
    state.SetItemsProcessed(state.iterations() * messages * 2);
}
BENCHMARK(BM_MemberReceiptsUpdate)
    ->Args({128, 0})
    ->Args({128, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A back end with 1,000 conversations c0..c999, each the given one, and rules that let nobody in.
std::shared_ptr<backend::Backend> openWithConversations(const std::string& folder, const pf::Json& conversation) {
    backend::BackendOptions o;
    o.rulesText = R"({"rules": {}})";
    auto b = backend::Backend::open(folder, o);
    if (!b) return nullptr;
    pf::Json conversations = pf::Json::object();
    for (int i = 0; i < 1000; ++i) conversations["c" + std::to_string(i)] = conversation;
    if (b->database().setValueAndWait(Path({"demo", "conversations"}), conversations)) return nullptr;
    return b;
}

// Writes at(n) for n = 0, 1, ... one fsync'd write at a time until it goes; does nothing without at.
class BackgroundWriter {
public:
    BackgroundWriter(backend::DatabaseEngine& db, std::function<Path(int)> at) {
        if (!at) return;
        thread_ = std::thread([this, &db, at = std::move(at)] {
            for (int n = 0; !stop_; ++n) db.setValueAndWait(at(n), n);
        });
    }
    ~BackgroundWriter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The storage rules' check of one request (a member reading a conversation's picture: her ID token, the
// stored object's record, her member entry among 1,000 conversations), on a quiet back end (arg 0), beside
// a writer whose fsync'd writes, one at a time, go elsewhere (1) or to the conversation read (2).
void BM_StorageRuleChecks(benchmark::State& state) {
    TempFolder dir;
    auto b = openWithConversations(
        dir.path(),
        {{"info", {{"details", {{"conversation_type", "PRIVATE_GROUP"}}}, {"users", {{"u1", {{"status", "ACTIVE"}}}}}}}});
    if (!b) return state.SkipWithError("no back end");
    auto& services = b->services();
    auto session = services.accounts().signInWithCustomToken(services.accounts().createCustomToken("u1"));
    if (!session) return state.SkipWithError("no token");
    const std::string token = session->idToken;
    const auto mode = state.range(0);
    std::function<Path(int)> at;
    if (mode == 1) at = [](int n) { return Path({"w", "k" + std::to_string(n % 100)}); };
    if (mode == 2) at = [](int) { return Path({"demo", "conversations", "c0", "info", "details", "updated"}); };
    int i = 0;
    int refused = 0;
    {
        BackgroundWriter writer(b->database(), at);
        for (auto _ : state) {
            std::string cid = mode == 2 ? std::string("c0") : "c" + std::to_string(i++ % 1000);
            auto allowed = services.authorizeStorage(token, "demo/conversations/" + cid + "/details/image/p.jpg",
                                                     backend::StorageOperation::Read);
            if (!allowed) ++refused;
        }
    }
    if (refused != 0) state.SkipWithError("refused");
}
BENCHMARK(BM_StorageRuleChecks)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One server-side read of a member entry among 1,000 conversations: the tree as applied (node, arg 0) or as
// committed (committedNode, arg 1), on a quiet back end or beside a writer whose fsync'd writes go elsewhere
// (second arg 1): the uncommitted writes a committed read looks through.
void BM_ServerReads(benchmark::State& state) {
    TempFolder dir;
    auto b = openWithConversations(dir.path(), {{"info", {{"users", {{"u1", {{"status", "ACTIVE"}}}}}}}});
    if (!b) return state.SkipWithError("no back end");
    auto& db = b->database();
    std::vector<Path> paths;
    for (int i = 0; i < 1000; ++i)
        paths.push_back(Path({"demo", "conversations", "c" + std::to_string(i), "info", "users", "u1", "status"}));
    const bool committed = state.range(0) != 0;
    std::function<Path(int)> at;
    if (state.range(1) != 0) at = [](int n) { return Path({"w", "k" + std::to_string(n % 100)}); };
    BackgroundWriter writer(db, at);
    std::size_t i = 0;
    for (auto _ : state) {
        const Path& p = paths[i++ % paths.size()];
        benchmark::DoNotOptimize(committed ? db.committedNode(p) : db.node(p));
    }
}
BENCHMARK(BM_ServerReads)
    ->ArgNames({"committed", "writer"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime();

// The same rows inserted with raw SQLite as one would write it by hand (WAL,
// full sync, a prepared upsert, one transaction per batch): the floor of the
// back end's storage cost.
void BM_RawSqliteDurableInserts(benchmark::State& state) {
    TempFolder dir;
    bench_support::RawLeaves raw(dir.path() + "/raw.sqlite");
    sqlite3* db = raw.db;
    sqlite3_stmt* st = raw.put;
    const int batch = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < batch; ++i, ++n) {
            std::string path = "/w/k" + std::to_string(n) + "/n";
            std::string value = std::to_string(n);
            sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RawSqliteDurableInserts)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes through a client whose child-added query observer watches the
// location; each iteration is 1000 writes, all acknowledged and all events
// delivered. The cost must not grow with the number of existing children.
void BM_ClientWritesWithQueryObserver(benchmark::State& state) {
    TempFolder dir;
    auto b = openBackend(dir.path(), state.range(1) != 0);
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
    state.counters["writes_per_s"] = benchmark::Counter(double(state.iterations()) * 1000, benchmark::Counter::kIsRate);
    client.reset();
    pf::MainRunLoop::drain();
}
// Args: existing children, fsync on (1) or off (0).
BENCHMARK(BM_ClientWritesWithQueryObserver)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// The same page read with raw SQLite: the newest 50 of n rows through an index
// on their time, each row's key and value text copied out.
void BM_RawSqliteLast50(benchmark::State& state) {
    TempFolder dir;
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() + "/raw.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE list(key TEXT PRIMARY KEY, ts INTEGER, value TEXT);"
                     "CREATE INDEX list_ts ON list(ts);",
                 nullptr, nullptr, nullptr);
    const int existing = static_cast<int>(state.range(0));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO list(key, ts, value) VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    for (int i = 0; i < existing; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "m%07d", i);
        std::string value = pf::Json{{"details", {{"timestamp_creation", i}}}, {"text", "message"}}.dump();
        sqlite3_bind_text(insert, 1, key, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i);
        sqlite3_bind_text(insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM list ORDER BY ts DESC LIMIT 50", -1, &page, nullptr);
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> rows;
        while (sqlite3_step(page) == SQLITE_ROW) {
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(page, 1)));
        }
        sqlite3_reset(page);
        if (rows.size() != 50) state.SkipWithError("wrong window");
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(page);
    sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteLast50)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    printRatio("member message writes, rules on / off (target <= 1.2)", "BM_MemberMessageWritesRules/0/real_time",
               "BM_MemberMessageWritesRules/1/real_time");
    printRatio("client write cost 100k / 1k children, fsync off", "BM_ClientWritesWithQueryObserver/1000/0/real_time",
               "BM_ClientWritesWithQueryObserver/100000/0/real_time");
    printRatio("client write cost 100k / 1k children, fsync on", "BM_ClientWritesWithQueryObserver/1000/1/real_time",
               "BM_ClientWritesWithQueryObserver/100000/1/real_time");
    printRatio("first limitToLast(50) delivery 100k / 1k children", "BM_FirstDeliveryLimitToLast50/1000/real_time",
               "BM_FirstDeliveryLimitToLast50/100000/real_time");
    for (const char* n : {"1000", "10000", "100000"}) {
        std::string label = std::string("first limitToLast(50) delivery / raw SQLite page, ") + n + " children";
        printRatio(label.c_str(), std::string("BM_RawSqliteLast50/") + n + "/real_time",
                   std::string("BM_FirstDeliveryLimitToLast50/") + n + "/real_time");
    }
    benchmark::Shutdown();
    return 0;
}
