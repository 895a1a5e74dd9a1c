// Unread totals as the unread counters build them: one count of "RECEIVED", non-"SYSTEM" messages per
// open conversation, summed, over 1,000 conversations and 100k stored messages of the signed-in member,
// against raw SQLite running the same bound COUNT on the same file. Also the type-wide counts of public
// and private conversations. full_scan_steps stays 0 when every count is answered from an index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/temp_folder.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/log.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/store_sqlite.h"

namespace {

using bench_support::TempFolder;

constexpr int kConversations = 1'000;
constexpr int kMessages = 100'000;

using Clock = std::chrono::steady_clock;

std::string conversationId(int i) {
    return "-Conv" + std::to_string(100'000 + i);
}
const char* typeOf(int i) {
    static const char* types[] = {"1_V_1", "PRIVATE_GROUP", "PUBLIC_GROUP"};
    return types[i % 3];
}

struct Store {
    explicit Store(const std::string& path) : core(path), db(core) {
        db.setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        db.initialize();
    }
    MyHV_CoreDataManager core;
    MyHV_DBManager db;
};

// 100 messages per conversation: a third read, a tenth system messages, the rest unread; plus the same
// amount for another member on the device, which every count must skip.
void fill(const std::string& path) {
    {
        // Schema and indexes as the app makes them, with one row the table itself wrote.
        Store store(path);
        MyHV_Message first;
        first.setFromDictionary({{"details", {{"messageId", "-First"}, {"conversationId", conversationId(0)}}}});
        store.db.messagesDBManager()->insertUpdateMessage(first);
    }
    pf::OptError error;
    auto raw = pd::store::SqliteDatabase::open(path, error);
    if (!raw) std::abort();
    raw->exec("BEGIN");
    auto st = raw->prepare(
        "INSERT INTO DB_Messages (messageId, ownerId, conversationId, conversation_type, message_type, status, "
        "json_details, json_media, json_recipients, timestamp_creation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) std::abort();
    for (const char* owner : {"alice", "bob"}) {
        for (int i = 0; i < kMessages; ++i) {
            const int c = i % kConversations;
            const std::string id = std::string("-M") + owner + std::to_string(1'000'000 + i);
            const char* kind = i % 10 == 0 ? "SYSTEM" : "TEXT";
            const char* status = i % 3 == 0 ? "READ" : "RECEIVED";
            st->bindAll({id, std::string(owner), conversationId(c), std::string(typeOf(c)), std::string(kind),
                         std::string(status), std::string("{\"messageId\":\"" + id + "\"}"), std::string("{}"),
                         std::string("{}"), static_cast<std::int64_t>(1'700'000'000'000LL + i)});
            st->run();
            st->reset();
        }
    }
    raw->exec("COMMIT");
}

struct Fixture {
    Fixture() {
        path = folder.file("demo_MyPendrakeDataBase.sqlite");
        fill(path);
        store = std::make_unique<Store>(path);
    }
    TempFolder folder;
    std::string path;
    std::unique_ptr<Store> store;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same COUNT the table runs, bound, one per conversation.
std::int64_t rawTotal(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*) FROM DB_Messages WHERE conversationId IS ?1 AND ownerId IS ?2 AND status IS ?3 "
                       "AND message_type IS NOT ?4",
                       -1, &st, nullptr);
    std::int64_t total = 0;
    for (int c = 0; c < kConversations; ++c) {
        const std::string id = conversationId(c);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "alice", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, "RECEIVED", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, "SYSTEM", -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return total;
}

void BM_UnreadTotals1000Conversations(benchmark::State& state) {
    auto& f = fixture();
    auto table = f.store->db.messagesDBManager();
    sqlite3* raw = nullptr;
    sqlite3_open_v2(f.path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const auto scansBefore = f.store->core.fullScanSteps();
    std::int64_t total = 0;
    double ours = 0;
    double base = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        total = 0;
        for (int c = 0; c < kConversations; ++c) {
            total += static_cast<std::int64_t>(table->getUnreadMessagesNum(conversationId(c), 0));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        ours += elapsed;
        state.SetIterationTime(elapsed);
        start = Clock::now();
        const auto check = rawTotal(raw);
        base += std::chrono::duration<double>(Clock::now() - start).count();
        if (check != total) state.SkipWithError("store and raw SQLite disagree");
    }
    sqlite3_close(raw);
    state.counters["unread_total"] = static_cast<double>(total);
    state.counters["store_ms"] = ours * 1e3 / state.iterations();
    state.counters["raw_ms"] = base * 1e3 / state.iterations();
    state.counters["ratio_to_raw"] = ours / base;
    state.counters["full_scan_steps"] = static_cast<double>(f.store->core.fullScanSteps() - scansBefore);
}
BENCHMARK(BM_UnreadTotals1000Conversations)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnreadByConversationType(benchmark::State& state) {
    auto& f = fixture();
    auto table = f.store->db.messagesDBManager();
    const auto scansBefore = f.store->core.fullScanSteps();
    std::uint64_t total = 0;
    for (auto _ : state) {
        total = table->getUnreadMessagesNumPublic() + table->getUnreadMessagesNumPrivate();
        benchmark::DoNotOptimize(total);
    }
    state.counters["unread_total"] = static_cast<double>(total);
    state.counters["full_scan_steps"] = static_cast<double>(f.store->core.fullScanSteps() - scansBefore);
}
BENCHMARK(BM_UnreadByConversationType)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
