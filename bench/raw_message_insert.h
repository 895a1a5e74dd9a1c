#pragma once
// The raw-SQLite baseline the message benchmarks compare against: the same ten
// columns, bound, one BEGIN/INSERT/COMMIT per message, on a file with the
// store's schema and indexes and its journal settings.
#include <chrono>
#include <string>
#include <vector>

#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "store/store_schema.h"
#include "store/store_sqlite.h"

namespace bench_support {

// Seconds spent inserting the messages (rows are prepared before the clock starts).
inline double rawInsertMessagesSeconds(const std::string& path, const std::vector<const MyHV_Message*>& messages,
                                       const std::string& conversationId) {
    struct Row {
        std::string id, details, media, recipients;
        std::int64_t time;
    };
    std::vector<Row> rows;
    rows.reserve(messages.size());
    for (const auto* m : messages) {
        rows.push_back({MyHV_Json::text(m->details()->messageId()), m->details()->getJson(MyHV_Mode::Database),
                        m->media()->getJson(MyHV_Mode::Database), m->recipients()->getJson(MyHV_Mode::Database),
                        MyHV_Json::int64(m->details()->timestamp_creation())});
    }
    pf::OptError error;
    auto db = pd::store::SqliteDatabase::open(path, error);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    pd::store::migrateStore(*db);
    const std::string sql =
        "INSERT INTO DB_Messages (messageId, ownerId, conversationId, conversation_type, message_type, status, "
        "json_details, json_media, json_recipients, timestamp_creation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    auto start = std::chrono::steady_clock::now();
    for (const auto& r : rows) {
        db->exec("BEGIN");
        auto st = db->prepare(sql);
        st->bindAll({r.id, std::string("alice"), conversationId, std::string("PRIVATE_GROUP"), std::string("TEXT"),
                     std::string("RECEIVED"), r.details, r.media, r.recipients, r.time});
        st->run();
        db->exec("COMMIT");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
