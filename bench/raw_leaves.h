#pragma once
// The raw-SQLite baseline the back end's durable writes compare against: one
// (path, value) table, WAL with full sync, and its bound upsert.
#include <sqlite3.h>

#include <string>

namespace bench_support {

struct RawLeaves {
    explicit RawLeaves(const std::string& file) {
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE leaves(path TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO leaves(path, value) VALUES(?1, ?2)", -1, &put, nullptr);
    }
    ~RawLeaves() {
        sqlite3_finalize(put);
        sqlite3_close(db);
    }
    RawLeaves(const RawLeaves&) = delete;
    RawLeaves& operator=(const RawLeaves&) = delete;

    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
};

}  // namespace bench_support
