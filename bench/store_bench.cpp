// Local store: storing messages through the messages table against raw SQLite
// inserts of the same columns with the same commit policy (one transaction per
// message, WAL, synchronous NORMAL), the cost of one page of 50 messages as
// a conversation grows from 10k to 100k stored messages, the media rows of a
// batch of received texts, one row at a time against the batch's one read, and
// the rows of a part of messages being marked read, read the same two ways.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench/temp_folder.h"
#include "bench/raw_message_insert.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/log.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store/store_schema.h"
#include "store/store_sqlite.h"

namespace {

using bench_support::TempFolder;

using Clock = std::chrono::steady_clock;

std::shared_ptr<MyHV_Message> makeMessage(int i, const std::string& conversation) {
    auto m = std::make_shared<MyHV_Message>();
    std::string id = "-N" + conversation + "-" + std::to_string(1'000'000 + i);
    m->setFromDictionary({{"details",
                           {{"messageId", id},
                            {"conversationId", conversation},
                            {"conversation_type", "PRIVATE_GROUP"},
                            {"message_type", "TEXT"},
                            {"senderId", i % 3 ? "bob" : "alice"},
                            {"sender_fullname", "Bob Example"},
                            {"timestamp_creation", 1'700'000'000'000LL + i},
                            {"timestamp_update", 1'700'000'000'000LL + i},
                            {"text", "A message of ordinary length, about one line of chat text."},
                            {"availability_status", "ENABLED"}}},
                          {"recipients",
                           {{"alice", {{"userId", "alice"}, {"status", "READ"}, {"timestamp_update", 1}}},
                            {"carol", {{"userId", "carol"}, {"status", "RECEIVED"}, {"timestamp_update", 2}}}}}});
    return m;
}

struct Store {
    explicit Store(const std::string& path) : core(path), db(core) {
        db.setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        db.initialize();
    }
    MyHV_CoreDataManager core;
    MyHV_DBManager db;
};

double rawInsertSeconds(const std::string& path, const std::vector<std::shared_ptr<MyHV_Message>>& messages) {
    std::vector<const MyHV_Message*> raw;
    raw.reserve(messages.size());
    for (const auto& m : messages) raw.push_back(m.get());
    return bench_support::rawInsertMessagesSeconds(path, raw, "c1");
}

void BM_InsertUpdateMessageVsRawInsert(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::shared_ptr<MyHV_Message>> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i) messages.push_back(makeMessage(i, "c1"));

    for (auto _ : state) {
        TempFolder folder;
        double raw = rawInsertSeconds(folder.file("raw.sqlite"), messages);
        Store store(folder.file("demo_MyPendrakeDataBase.sqlite"));
        auto table = store.db.messagesDBManager();
        auto start = Clock::now();
        for (const auto& m : messages) table->insertUpdateMessage(*m);
        double ours = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(ours);
        state.counters["raw_us_per_msg"] = raw * 1e6 / count;
        state.counters["store_us_per_msg"] = ours * 1e6 / count;
        state.counters["ratio_to_raw"] = ours / raw;
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_InsertUpdateMessageVsRawInsert)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One page of 50 messages before a random time, in a conversation of N stored
// messages (filled in bulk with rows the table itself wrote for a few samples).
void BM_PageOf50(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    static std::map<int, std::unique_ptr<TempFolder>> folders;
    auto& folder = folders[count];
    folder = std::make_unique<TempFolder>();
    std::string path = folder->file("demo_MyPendrakeDataBase.sqlite");
    {
        Store store(path);
        store.db.messagesDBManager()->insertUpdateMessage(*makeMessage(0, "c1"));
        auto sample = store.db.messagesDBManager()->getDBMessageById(MyHV_Json::text(
            makeMessage(0, "c1")->details()->messageId()));
        pf::OptError error;
        auto raw = pd::store::SqliteDatabase::open(path, error);
        raw->exec("BEGIN");
        auto st = raw->prepare(
            "INSERT INTO DB_Messages (messageId, ownerId, conversationId, conversation_type, message_type, status, "
            "json_details, json_media, json_recipients, timestamp_creation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (int i = 1; i < count; ++i) {
            // Another conversation interleaved, so the page query must skip its rows.
            for (const char* conversation : {"c1", "c2"}) {
                auto m = makeMessage(i, conversation);
                st->bindAll({MyHV_Json::text(m->details()->messageId()), std::string("alice"),
                             std::string(conversation), std::string("PRIVATE_GROUP"), std::string("TEXT"),
                             std::string("RECEIVED"), m->details()->getJson(MyHV_Mode::Database),
                             *sample->json_media, m->recipients()->getJson(MyHV_Mode::Database),
                             MyHV_Json::int64(m->details()->timestamp_creation())});
                st->run();
                st->reset();
            }
        }
        raw->exec("COMMIT");
    }
    Store store(path);
    auto table = store.db.messagesDBManager();
    std::mt19937 random(42);
    std::uniform_int_distribution<int> position(100, count - 1);
    std::size_t returned = 0;
    for (auto _ : state) {
        auto page = table->getPreviousMessagesForConversation("c1", 1'700'000'000'000LL + position(random), 50);
        returned += page.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["messages_per_page"] = static_cast<double>(returned) / state.iterations();
    state.counters["full_scan_steps"] = static_cast<double>(store.core.fullScanSteps());
}
BENCHMARK(BM_PageOf50)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The media rows of a batch of range(0) received texts (a new row each, as the saving managers make it) in
// a store of 10,000 rows, inside the batch's transaction: one at a time (the row read whole, then read
// again by the store, one save per row) against updateMedias (one read, one save), against raw SQLite (one
// SELECT of the batch's ids, one prepared INSERT per row, one COMMIT). Manual time: updateMedias.
// Raw SQLite's one query of a batch's rows: "SELECT <what> IN (the ids) AND ownerId IS ?", bound.
pd::store::StatementLease rawRowsOfIds(pd::store::SqliteDatabase& raw, const std::string& what,
                                       const std::vector<std::string>& ids) {
    std::string select = "SELECT " + what + " IN (";
    std::vector<pd::store::SqlValue> args;
    for (const auto& id : ids) {
        select += args.empty() ? "?" : ", ?";
        args.push_back(id);
    }
    select += ") AND ownerId IS ?";
    args.push_back(std::string("alice"));
    auto query = raw.prepare(select);
    query->bindAll(args);
    return query;
}

std::shared_ptr<MyHV_Media> newTextRow(const std::string& mediaId, std::int64_t time) {
    auto row = std::make_shared<MyHV_Media>();
    row->setMediaId(mediaId);
    row->setMedia_type("");
    row->setDataNotValid();
    row->setThumbnailNotValid();
    row->setTimestamp_update(time);
    return row;
}

void BM_MediaRowsOfABatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr int kStored = 10'000;
    TempFolder folder;
    Store store(folder.file("demo_MyPendrakeDataBase.sqlite"));
    auto table = store.db.mediaDBManager();
    auto ids = [](const char* way, int batch, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(std::string(way) + std::to_string(batch) + "-" + std::to_string(i));
        return ids;
    };
    {
        MyHV_DBManager::Batch batch(store.db);
        table->updateMedias(ids("stored", 0, kStored), [](std::size_t i, std::shared_ptr<MyHV_Media>) {
            return newTextRow("stored0-" + std::to_string(i), 1);
        });
    }
    pf::OptError error;
    auto raw = pd::store::SqliteDatabase::open(folder.file("raw.sqlite"), error);
    raw->exec("PRAGMA journal_mode = WAL");
    raw->exec("PRAGMA synchronous = NORMAL");
    pd::store::migrateStore(*raw);
    auto rawBatch = [&](const std::vector<std::string>& batch) {
        raw->exec("BEGIN");
        auto query = rawRowsOfIds(*raw, "mediaId FROM DB_Media WHERE mediaId", batch);
        int found = 0;
        while (query->step() && !query->done()) ++found;
        benchmark::DoNotOptimize(found);
        auto insert = raw->prepare(
            "INSERT INTO DB_Media (mediaId, ownerId, media_type, data_status, thumbnail_data_status, timestamp_update, "
            "thumbnail_width, thumbnail_height) VALUES (?, ?, ?, ?, ?, ?, 0, 0)");
        for (const auto& id : batch) {
            insert->bindAll({id, std::string("alice"), std::string(""), std::string(MyHV_Media::DATA_NOT_VALID),
                             std::string(MyHV_Media::DATA_NOT_VALID), std::int64_t(2)});
            insert->run();
            insert->reset();
        }
        raw->exec("COMMIT");
    };
    rawBatch(ids("stored", 0, kStored));
    double oneSeconds = 0, batchSeconds = 0, rawSeconds = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        const auto one = ids("one", n, count), batched = ids("batch", n, count), rawIds = ids("raw", n, count);
        auto start = Clock::now();
        {
            MyHV_DBManager::Batch batch(store.db);
            for (const auto& id : one) {
                auto row = table->getMediaById(id);
                table->insertUpdateMedia(*(row ? row : newTextRow(id, 2)));
            }
        }
        oneSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        {
            MyHV_DBManager::Batch batch(store.db);
            table->updateMedias(batched, [&](std::size_t i, std::shared_ptr<MyHV_Media> row) {
                return row ? row : newTextRow(batched[i], 2);
            });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        batchSeconds += seconds;
        state.SetIterationTime(seconds);
        start = Clock::now();
        rawBatch(rawIds);
        rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["one_at_a_time_us_per_row"] = oneSeconds * 1e6 / (double(n) * count);
    state.counters["batch_us_per_row"] = batchSeconds * 1e6 / (double(n) * count);
    state.counters["raw_us_per_row"] = rawSeconds * 1e6 / (double(n) * count);
    state.counters["batch_to_raw"] = batchSeconds / rawSeconds;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MediaRowsOfABatch)->Arg(50)->Arg(500)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rows of one part of messages being marked read (range(0) ids, every 37th of 10,000 stored, one in ten
// not stored), read and parsed under the store lock as the read-marking step does: one lookup per id
// against getDBMessagesByIds (one query per 500 ids), against raw SQLite (one SELECT of the ids' ten
// columns, the three JSON columns parsed). Manual time: getDBMessagesByIds.
void BM_RowsOfAReadPart(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr int kStored = 10'000;
    TempFolder folder;
    Store store(folder.file("demo_MyPendrakeDataBase.sqlite"));
    auto table = store.db.messagesDBManager();
    std::vector<std::shared_ptr<MyHV_Message>> messages;
    for (int i = 0; i < kStored; ++i) messages.push_back(makeMessage(i, "c1"));
    {
        std::vector<pf::Json> dictionaries;
        std::vector<MyHV_Messages_DBManager::DictionaryOfId> entries;
        dictionaries.reserve(messages.size());
        for (const auto& m : messages) dictionaries.push_back(m->getDictionary(MyHV_Mode::Database));
        for (std::size_t i = 0; i < messages.size(); ++i)
            entries.emplace_back(MyHV_Json::text(messages[i]->details()->messageId()), &dictionaries[i]);
        MyHV_DBManager::Batch batch(store.db);
        table->insertUpdateMessages_withDictionaries(entries);
    }
    std::vector<const MyHV_Message*> raw;
    for (const auto& m : messages) raw.push_back(m.get());
    bench_support::rawInsertMessagesSeconds(folder.file("raw.sqlite"), raw, "c1");
    pf::OptError error;
    auto rawDb = pd::store::SqliteDatabase::open(folder.file("raw.sqlite"), error);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(i % 10 == 9 ? "-Nmissing-" + std::to_string(i)
                                  : MyHV_Json::text(messages[(i * 37) % kStored]->details()->messageId()));
    double oneSeconds = 0, batchSeconds = 0, rawSeconds = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        std::size_t parsed = 0;
        auto start = Clock::now();
        {
            MyHV_DBManager::Batch batch(store.db);
            for (const auto& id : ids)
                if (auto row = table->getDBMessageById(id)) parsed += table->messageFromDB(*row) != nullptr;
        }
        oneSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        {
            MyHV_DBManager::Batch batch(store.db);
            for (const auto& row : table->getDBMessagesByIds(ids))
                if (row) parsed += table->messageFromDB(*row) != nullptr;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        batchSeconds += seconds;
        state.SetIterationTime(seconds);
        start = Clock::now();
        {
            rawDb->exec("BEGIN");
            auto query = rawRowsOfIds(*rawDb,
                                      "messageId, ownerId, conversationId, conversation_type, message_type, status, "
                                      "json_details, json_media, json_recipients, timestamp_creation FROM DB_Messages "
                                      "WHERE messageId",
                                      ids);
            while (query->step() && !query->done()) {
                for (int column : {6, 7, 8})
                    if (auto json = query->columnText(column)) benchmark::DoNotOptimize(pf::Json::parse(*json));
                ++parsed;
            }
            rawDb->exec("COMMIT");
        }
        rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["one_at_a_time_us_per_id"] = oneSeconds * 1e6 / (double(n) * count);
    state.counters["batch_us_per_id"] = batchSeconds * 1e6 / (double(n) * count);
    state.counters["raw_us_per_id"] = rawSeconds * 1e6 / (double(n) * count);
    state.counters["batch_to_raw"] = batchSeconds / rawSeconds;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RowsOfAReadPart)->Arg(256)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);


// A stored message's creation time, as the check of a changed message (a receipt) reads it, for messages
// whose texts are 1 MB: the column alone (getMessageTimestamp), the whole row read and copied for it (what
// that check did), and raw SQLite reading the column. Manual time: getMessageTimestamp.
void BM_TimeOfALongMessage(benchmark::State& state) {
    constexpr int kStored = 32;
    TempFolder folder;
    Store store(folder.file("demo_MyPendrakeDataBase.sqlite"));
    auto table = store.db.messagesDBManager();
    std::vector<std::string> ids;
    for (int i = 0; i < kStored; ++i) {
        auto m = makeMessage(i, "c1");
        m->details()->setText(std::string(1 << 20, 'x'));
        table->insertUpdateMessage(*m);
        ids.push_back(MyHV_Json::text(m->details()->messageId()));
    }
    pf::OptError error;
    auto rawDb = pd::store::SqliteDatabase::open(folder.file("demo_MyPendrakeDataBase.sqlite"), error);
    auto raw = rawDb->prepare("SELECT timestamp_creation FROM DB_Messages WHERE messageId = ? AND ownerId = ?");
    double columnSeconds = 0, rowSeconds = 0, rawSeconds = 0;
    std::int64_t sum = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        auto start = Clock::now();
        for (const auto& id : ids) sum += table->getMessageTimestamp(id);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        columnSeconds += seconds;
        state.SetIterationTime(seconds);
        start = Clock::now();
        for (const auto& id : ids)
            if (auto row = table->getDBMessageById(id)) sum += row->timestamp_creation;
        rowSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        // One read transaction, as the store's own connection keeps its page cache across reads.
        rawDb->exec("BEGIN");
        for (const auto& id : ids) {
            raw->reset();
            raw->bindAll({pd::store::SqlValue{id}, pd::store::SqlValue{std::string("alice")}});
            if (raw->step()) sum += raw->columnInt64(0);
        }
        rawDb->exec("COMMIT");
        rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    benchmark::DoNotOptimize(sum);
    state.counters["column_us_per_read"] = columnSeconds * 1e6 / (double(n) * kStored);
    state.counters["whole_row_us_per_read"] = rowSeconds * 1e6 / (double(n) * kStored);
    state.counters["raw_us_per_read"] = rawSeconds * 1e6 / (double(n) * kStored);
    state.counters["column_to_raw"] = columnSeconds / rawSeconds;
}
BENCHMARK(BM_TimeOfALongMessage)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
