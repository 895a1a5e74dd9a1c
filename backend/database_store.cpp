#include "backend/database_store.h"

#include <sqlite3.h>

#include "platform/foundation/app_paths.h"

namespace backend::db {

namespace {
constexpr int kSchemaVersion = 1;
}

pf::OptError DatabaseStore::sqlError(const char* what) {
    return pf::Error{"pendrake.database.store", sqlite3_errcode(db_), std::string(what) + ": " + sqlite3_errmsg(db_)};
}

pf::OptError DatabaseStore::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : "";
        sqlite3_free(msg);
        return pf::Error{"pendrake.database.store", sqlite3_errcode(db_), text};
    }
    return std::nullopt;
}

std::unique_ptr<DatabaseStore> DatabaseStore::open(const std::string& file, bool fullSync, pf::OptError& error) {
    std::unique_ptr<DatabaseStore> s(new DatabaseStore());
    pf::makeSqliteFilesPrivate(file);
    if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = s->sqlError("open");
        return nullptr;
    }
    sqlite3_busy_timeout(s->db_, 5000);
    if ((error = s->exec("PRAGMA journal_mode=WAL"))) return nullptr;
    if ((error = s->exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"))) return nullptr;
    int version = 0;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(s->db_, "PRAGMA user_version", -1, &st, nullptr);
        if (st && sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    if (version < 1) {
        if ((error = s->exec("BEGIN;"
                             "CREATE TABLE IF NOT EXISTS leaves(path TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                             "PRAGMA user_version=1;"
                             "COMMIT;")))
            return nullptr;
    } else if (version > kSchemaVersion) {
        error = pf::Error{"pendrake.database.store", 0, "database file is newer than this program"};
        return nullptr;
    }
    auto prep = [&](const char* sql, sqlite3_stmt** st) {
        if (sqlite3_prepare_v3(s->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
            error = s->sqlError("prepare");
            return false;
        }
        return true;
    };
    if (!prep("INSERT OR REPLACE INTO leaves(path, value) VALUES(?1, ?2)", &s->put_) ||
        !prep("DELETE FROM leaves WHERE path = ?1", &s->deleteExact_) ||
        !prep("DELETE FROM leaves WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')", &s->deleteRange_) ||
        !prep("BEGIN", &s->begin_) || !prep("COMMIT", &s->commit_))
        return nullptr;
    return s;
}

DatabaseStore::~DatabaseStore() {
    for (auto* st : {put_, deleteExact_, deleteRange_, begin_, commit_}) sqlite3_finalize(st);
    if (db_) sqlite3_close(db_);
}

NodePtr DatabaseStore::load(pf::OptError& error) {
    NodePtr root;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT path, value FROM leaves", -1, &st, nullptr) != SQLITE_OK) {
        error = sqlError("load");
        return nullptr;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string path(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        auto p = Path::parse(path);
        pf::Json v = pf::Json::parse(text, nullptr, false);
        if (!p || v.is_discarded() || v.is_object() || v.is_array() || v.is_null()) continue;  // skip damaged rows
        setNode(root, *p, Node::makeLeaf(std::move(v)));
    }
    if (rc != SQLITE_DONE) error = sqlError("load");
    sqlite3_finalize(st);
    return root;
}

void DatabaseStore::opsForSet(const Path& path, const NodePtr& old, const NodePtr& value, const Path* leafAbove,
                              std::vector<StoreOp>& out) {
    if (leafAbove) out.push_back({StoreOp::Kind::DeleteExact, leafAbove->storageKey(), {}});
    if (old) {
        out.push_back({old->isLeaf() ? StoreOp::Kind::DeleteExact : StoreOp::Kind::DeleteSubtree, path.storageKey(), {}});
    }
    putsFor(path, value, out);
}

void DatabaseStore::putsFor(const Path& path, const NodePtr& value, std::vector<StoreOp>& out) {
    forEachLeaf(value, path, [&](const Path& p, const pf::Json& v) {
        out.push_back({StoreOp::Kind::Put, p.storageKey(), v.dump()});
    });
}

pf::OptError DatabaseStore::commit(const std::vector<StoreOp>& ops) {
    if (ops.empty()) return std::nullopt;
    auto step = [&](sqlite3_stmt* st) {
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    };
    if (!step(begin_)) return sqlError("begin");
    for (const auto& op : ops) {
        sqlite3_stmt* st = op.kind == StoreOp::Kind::Put           ? put_
                           : op.kind == StoreOp::Kind::DeleteExact ? deleteExact_
                                                                   : deleteRange_;
        sqlite3_bind_text(st, 1, op.path.data(), static_cast<int>(op.path.size()), SQLITE_STATIC);
        if (op.kind == StoreOp::Kind::Put)
            sqlite3_bind_text(st, 2, op.value.data(), static_cast<int>(op.value.size()), SQLITE_STATIC);
        bool ok = step(st);
        sqlite3_clear_bindings(st);
        if (!ok) {
            auto e = sqlError("write");
            exec("ROLLBACK");
            return e;
        }
    }
    if (!step(commit_)) {
        auto e = sqlError("commit");
        exec("ROLLBACK");
        return e;
    }
    return std::nullopt;
}

}  // namespace backend::db
