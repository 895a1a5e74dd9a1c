/*
 * Keeps a tree's leaves and a set of keyed side records in SQLite, one row per leaf. Small batches
 * are appended to a journal table in one transaction, while batches of kDirectRows or more go
 * straight to the tables. fold() later replays the journal into the tables and checkpoints the
 * WAL; journalled_ above zero means rows still wait. Waiting rows are newer than the tables, so
 * they must be folded or merged in before the tables are read or written directly. Opening folds
 * what an earlier run left, and a full disk is tolerated there by merging in memory.
 */
#include "backend/database_store.h"

#include <sqlite3.h>

#include <charconv>
#include <optional>

#include "platform/foundation/app_paths.h"

namespace backend::db {

namespace {
// 1: leaves; 2: and the journal of commits not folded into them yet; 3: and side records.
constexpr int kStoreSchemaVersion = 3;

// A full disk is the one fold error that opening and loading survive, since the journal still
// holds what could not be moved.
bool noRoom(const pf::Error& e) { return e.code == SQLITE_FULL; }

// Takes the length from SQLite, so text with embedded zero bytes survives. The column must not be
// NULL: the table schemas ensure that, and for journal rows journalKind() checks it first.
std::string columnText(sqlite3_stmt* st, int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, column)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// The kind of the journal row `st` is on; nothing for a damaged row (skipped, as load() skips damaged leaves).
std::optional<StoreOp::Kind> journalKind(sqlite3_stmt* st) {
    // The enumerators' numbers are the on-disk format, so reordering StoreOp::Kind would change
    // the meaning of journals already written. DropRecordsBefore has to stay the highest, or the
    // range check below rejects valid rows.
    int number = sqlite3_column_int(st, 0);
    auto kind = static_cast<StoreOp::Kind>(number);
    bool damaged = number < 0 || number > static_cast<int>(StoreOp::Kind::DropRecordsBefore) ||
                   sqlite3_column_type(st, 1) != SQLITE_TEXT ||
                   (StoreOp::carriesValue(kind) && sqlite3_column_type(st, 2) != SQLITE_TEXT);
    if (damaged) return std::nullopt;
    return kind;
}

// Parses without exceptions, so bad JSON comes back as discarded. Only scalars are leaves: a row
// holding 5 or "x" is placed in the tree, one holding null, {} or [] is skipped.
void addLeaf(NodePtr& root, const std::string& path, const std::string& text) {
    auto p = Path::parse(path);
    pf::Json v = pf::Json::parse(text, nullptr, false);
    if (!p || v.is_discarded() || v.is_object() || v.is_array() || v.is_null()) return;  // skip damaged rows
    setNode(root, *p, Node::makeLeaf(std::move(v)));
}
}  // namespace

// Reads the connection's last error, so it must run before another SQLite call, such as a
// ROLLBACK, replaces it.
pf::OptError DatabaseStore::sqlError(const char* what) {
    return pf::Error{"pendrake.database.store", sqlite3_errcode(db_), std::string(what) + ": " + sqlite3_errmsg(db_)};
}

// Runs one or more statements, stopping at the first that fails; nothing returned means success.
// It does not roll back, so a caller that opened a transaction has to.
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
    if (auto s = openWith(file, fullSync, false, error)) return s;
    // The retry's error is the one said: on a full disk the first way fails before it gets far.
    error.reset();
    return openWith(file, fullSync, true, error);
}

// On an early return the unique_ptr destroys the half-built store, which closes the connection and
// so rolls back a transaction left open.
std::unique_ptr<DatabaseStore> DatabaseStore::openWith(const std::string& file, bool fullSync, bool indexInMemory,
                                                       pf::OptError& error) {
    std::unique_ptr<DatabaseStore> s(new DatabaseStore());
    pf::makeSqliteFilesPrivate(file);
    // NOMUTEX leaves out SQLite's own lock on the connection, so callers must not use one store
    // from two threads at once.
    if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = s->sqlError("open");
        return nullptr;
    }
    sqlite3_busy_timeout(s->db_, 5000);
    // Set before the log is first used, the connection holds the file alone and keeps the index in memory.
    if (indexInMemory && (error = s->exec("PRAGMA locking_mode=EXCLUSIVE"))) return nullptr;
    if ((error = s->exec("PRAGMA journal_mode=WAL"))) return nullptr;
    if ((error = s->exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"))) return nullptr;
    // A new database file reports user_version 0, so it takes the same path as an old schema.
    int version = 0;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(s->db_, "PRAGMA user_version", -1, &st, nullptr);
        if (st && sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    if (version > kStoreSchemaVersion) {
        error = pf::Error{"pendrake.database.store", 0, "database file is newer than this program"};
        return nullptr;
    }
    // IF NOT EXISTS lets one script both create a new file and upgrade version 1 or 2. The version
    // number is set in the same transaction, so a crash cannot leave it ahead of the tables. The
    // literal 3 has to change together with kStoreSchemaVersion.
    if (version < kStoreSchemaVersion) {
        if ((error = s->exec("BEGIN;"
                             "CREATE TABLE IF NOT EXISTS leaves(path TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                             "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
                             " path TEXT NOT NULL, value TEXT);"
                             "CREATE TABLE IF NOT EXISTS records(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                             "PRAGMA user_version=3;"
                             "COMMIT;")))
            return nullptr;
    }
    // fold() checkpoints, after the acknowledgements of the batch before it are
    // on their way, rather than a commit on the acknowledgement's path.
    if ((error = s->exec("PRAGMA wal_autocheckpoint=0"))) return nullptr;
    sqlite3_wal_hook(
        s->db_,
        [](void* self, sqlite3*, const char*, int frames) {
            static_cast<DatabaseStore*>(self)->walFrames_ = frames;
            return SQLITE_OK;
        },
        s.get());
    auto prep = [&](const char* sql, sqlite3_stmt** st) {
        if (sqlite3_prepare_v3(s->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
            error = s->sqlError("prepare");
            return false;
        }
        return true;
    };
    // The range delete relies on '0' being the byte right after '/'. For a/b it removes a/b itself
    // and the keys from a/b/ up to a/b0, so a/b/c goes and a/bc stays. The journal insert gives no
    // seq, so SQLite numbers each row above the largest present and replay follows commit order.
    if (!prep("INSERT OR REPLACE INTO leaves(path, value) VALUES(?1, ?2)", &s->put_) ||
        !prep("DELETE FROM leaves WHERE path = ?1", &s->deleteExact_) ||
        !prep("DELETE FROM leaves WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0')", &s->deleteRange_) ||
        !prep("INSERT OR REPLACE INTO records(key, value) VALUES(?1, ?2)", &s->putRecord_) ||
        !prep("DELETE FROM records WHERE key < ?1", &s->dropRecords_) ||
        !prep("INSERT INTO journal(kind, path, value) VALUES(?1, ?2, ?3)", &s->append_) ||
        !prep("SELECT kind, path, value FROM journal ORDER BY seq", &s->readJournal_) ||
        !prep("DELETE FROM journal", &s->clearJournal_) || !prep("BEGIN", &s->begin_) ||
        !prep("COMMIT", &s->commit_))
        return nullptr;
    s->fullSync_ = fullSync;
    // What a crash left in the journal goes into the leaves before they are read; with no room for
    // that, load() reads it with them.
    if (sqlite3_step(s->readJournal_) == SQLITE_ROW) s->journalled_ = 1;
    // Without this reset, fold() would carry on from the second row and then clear the journal,
    // losing the first. The 1 set above means only "not empty"; it is not a row count.
    sqlite3_reset(s->readJournal_);
    if ((error = s->fold()) && !noRoom(*error)) return nullptr;
    error.reset();
    return s;
}

// Statements go before the connection, because sqlite3_close() refuses to close while one is still
// open. Finalizing a null statement does nothing.
DatabaseStore::~DatabaseStore() {
    for (auto* st : {put_, deleteExact_, deleteRange_, putRecord_, dropRecords_, append_, readJournal_, clearJournal_,
                     begin_, commit_})
        sqlite3_finalize(st);
    if (db_) sqlite3_close(db_);
}

// A null root can also mean an empty database, so callers must look at error to tell failure from
// no data.
NodePtr DatabaseStore::load(pf::OptError& error) {
    if ((error = fold())) {
        if (!noRoom(*error)) return nullptr;
        error.reset();
    }
    NodePtr root;
    // Still above zero only when the fold ran out of room, so the journal is merged in memory
    // instead.
    if (journalled_ > 0) {
        for (const auto& [path, text] : rowsWithJournal(false, error)) addLeaf(root, path, text);
        return error ? nullptr : root;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT path, value FROM leaves", -1, &st, nullptr) != SQLITE_OK) {
        error = sqlError("load");
        return nullptr;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) addLeaf(root, columnText(st, 0), columnText(st, 1));
    if (rc != SQLITE_DONE) error = sqlError("load");
    sqlite3_finalize(st);
    return root;
}

// Does not fold first: waiting rows are merged in memory. Both ways return the records in bytewise
// key order, from ORDER BY here and from the map there.
std::vector<std::pair<std::string, std::string>> DatabaseStore::loadRecords(pf::OptError& error) {
    std::vector<std::pair<std::string, std::string>> out;
    if (journalled_ > 0) {
        auto rows = rowsWithJournal(true, error);
        out.assign(rows.begin(), rows.end());
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM records ORDER BY key", -1, &st, nullptr) != SQLITE_OK) {
        error = sqlError("records");
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.emplace_back(columnText(st, 0), columnText(st, 1));
    if (rc != SQLITE_DONE) error = sqlError("records");
    sqlite3_finalize(st);
    return out;
}

// Gives the table as it would be after a fold, without writing to the file: it reads the rows,
// then replays the journal over them. When error is set the rows are incomplete and must not be
// used.
std::map<std::string, std::string> DatabaseStore::rowsWithJournal(bool records, pf::OptError& error) {
    std::map<std::string, std::string> rows;
    sqlite3_stmt* st = nullptr;
    const char* what = records ? "records" : "load";
    if (sqlite3_prepare_v2(db_, records ? "SELECT key, value FROM records" : "SELECT path, value FROM leaves", -1,
                           &st, nullptr) != SQLITE_OK) {
        error = sqlError(what);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.emplace(columnText(st, 0), columnText(st, 1));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        error = sqlError(what);
        return rows;
    }
    // As applyToLeaves() and its statements, in the journal's order (keys compare bytewise in both).
    while ((rc = sqlite3_step(readJournal_)) == SQLITE_ROW) {
        auto kind = journalKind(readJournal_);
        // One journal serves both tables, so rows meant for the other table are passed over along
        // with damaged ones.
        if (!kind || (*kind == StoreOp::Kind::PutRecord || *kind == StoreOp::Kind::DropRecordsBefore) != records)
            continue;
        std::string key = columnText(readJournal_, 1);
        switch (*kind) {
            case StoreOp::Kind::Put:
            case StoreOp::Kind::PutRecord: rows[key] = columnText(readJournal_, 2); break;
            case StoreOp::Kind::DeleteExact: rows.erase(key); break;
            case StoreOp::Kind::DeleteSubtree:
                rows.erase(key);
                // Same bounds as the range delete: for a/b, the keys from a/b/ up to but not
                // including a/b0.
                rows.erase(rows.lower_bound(key + '/'), rows.lower_bound(key + '0'));
                break;
            // The bound itself stays: with key m, records a and l go and m is kept.
            case StoreOp::Kind::DropRecordsBefore: rows.erase(rows.begin(), rows.lower_bound(key)); break;
        }
    }
    if (rc != SQLITE_DONE) error = sqlError(what);
    // Puts the shared statement back at the first row for its next user.
    sqlite3_reset(readJournal_);
    return rows;
}

// Deletions come before puts because replay keeps the order; the other way round, the delete would
// remove the rows just written. Replacing leaf a/b, holding 5, by a map {c: 1} gives DeleteExact
// a/b, then Put a/b/c. A null value leaves only the deletions.
void DatabaseStore::opsForSet(const Path& path, const NodePtr& old, const NodePtr& value, const Path* leafAbove,
                              std::vector<StoreOp>& out) {
    // A location cannot be both a leaf and a parent, so a leaf on the way down to path loses its
    // row.
    if (leafAbove) out.push_back({StoreOp::Kind::DeleteExact, leafAbove->storageKey(), {}});
    if (old) {
        out.push_back({old->isLeaf() ? StoreOp::Kind::DeleteExact : StoreOp::Kind::DeleteSubtree, path.storageKey(), {}});
    }
    putsFor(path, value, out);
}

namespace {
// A leaf's stored JSON text; integers and booleans without the serializer.
std::string storedLeafText(const pf::Json& v) {
    if (v.is_number_integer()) {
        // The longest 64-bit integer takes 20 characters, sign included, so to_chars always has
        // room and its error code needs no check.
        char text[24];
        auto end = v.is_number_unsigned() ? std::to_chars(text, text + sizeof text, v.get<std::uint64_t>()).ptr
                                          : std::to_chars(text, text + sizeof text, v.get<std::int64_t>()).ptr;
        return std::string(text, end);
    }
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// key: the node's storage key, extended in place for its children.
void appendLeafPuts(const Node& node, std::string& key, std::vector<StoreOp>& out) {
    if (node.isLeaf()) {
        out.push_back({StoreOp::Kind::Put, key, storedLeafText(node.leafValue())});
        return;
    }
    for (const auto& [k, child] : node.children()) {
        std::size_t length = key.size();
        key += '/';
        key += k;
        if (child) appendLeafPuts(*child, key, out);
        // Cuts the key back to this node's own, so the next child does not build on its sibling's
        // name.
        key.resize(length);
    }
}
}  // namespace

void DatabaseStore::putsFor(const Path& path, const NodePtr& value, std::vector<StoreOp>& out) {
    if (!value) return;
    std::string key = path.storageKey();
    appendLeafPuts(*value, key, out);
}

namespace {
// Resets on failure too, so the statement can be used again. The reset reports the step's error
// once more, so sqlError() still finds it afterwards.
bool step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}
}  // namespace

// Needs an open transaction from the caller to be atomic with its neighbours. The bytes are bound
// without a copy and must live until the step is done; clearing the bindings afterwards leaves no
// stale pointers in the statement.
bool DatabaseStore::applyToLeaves(StoreOp::Kind kind, const char* path, int pathBytes, const char* value,
                                  int valueBytes) {
    sqlite3_stmt* st = kind == StoreOp::Kind::Put                 ? put_
                       : kind == StoreOp::Kind::DeleteExact       ? deleteExact_
                       : kind == StoreOp::Kind::PutRecord         ? putRecord_
                       : kind == StoreOp::Kind::DropRecordsBefore ? dropRecords_
                                                                  : deleteRange_;
    sqlite3_bind_text(st, 1, path, pathBytes, SQLITE_STATIC);
    if (StoreOp::carriesValue(kind)) sqlite3_bind_text(st, 2, value, valueBytes, SQLITE_STATIC);
    bool ok = step(st);
    sqlite3_clear_bindings(st);
    return ok;
}

pf::OptError DatabaseStore::commitToLeaves(const std::vector<StoreOp>& ops) {
    if (!step(begin_)) return sqlError("begin");
    // The argument is built before ROLLBACK runs, so the error returned is the write's and not the
    // rollback's.
    auto fail = [&](pf::OptError e) {
        exec("ROLLBACK");
        return e;
    };
    // Older journal rows have to land first. With Put a = 1 waiting and a = 2 in this batch,
    // skipping this would let the next fold write 1 back over 2.
    if (journalled_ > 0) {
        if (auto e = foldJournalLocked()) return fail(e);
    }
    for (const auto& op : ops) {
        if (!applyToLeaves(op.kind, op.path.data(), static_cast<int>(op.path.size()), op.value.data(),
                           static_cast<int>(op.value.size())))
            return fail(sqlError("write"));
    }
    if (!step(commit_)) return fail(sqlError("commit"));
    // Only after COMMIT: a rolled-back batch leaves the journal rows in place, and they must still
    // count as waiting.
    journalled_ = 0;
    return std::nullopt;
}

// All ops are stored or none. A small batch costs only appended rows here, and the work on the
// tables is left to fold().
pf::OptError DatabaseStore::commit(const std::vector<StoreOp>& ops) {
    if (ops.empty()) return std::nullopt;
    if (ops.size() >= kDirectRows) return commitToLeaves(ops);
    if (!step(begin_)) return sqlError("begin");
    for (const auto& op : ops) {
        sqlite3_bind_int(append_, 1, static_cast<int>(op.kind));
        sqlite3_bind_text(append_, 2, op.path.data(), static_cast<int>(op.path.size()), SQLITE_STATIC);
        if (StoreOp::carriesValue(op.kind))
            sqlite3_bind_text(append_, 3, op.value.data(), static_cast<int>(op.value.size()), SQLITE_STATIC);
        bool ok = step(append_);
        // A reset keeps bindings, so without this a delete following a Put would be journalled
        // with the Put's value.
        sqlite3_clear_bindings(append_);
        if (!ok) {
            // Taken before ROLLBACK, which would overwrite the connection's error.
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
    journalled_ += ops.size();
    return std::nullopt;
}

// Moves the journal into the tables in one transaction, then copies the WAL into the database
// file. With no journal rows it does nothing until the WAL reaches kFoldWalFrames. On a failed
// move the rows stay, journalled_ keeps its count and a later call tries again.
pf::OptError DatabaseStore::fold() {
    // Batches written to the leaves directly leave no journal, only a WAL to copy.
    if (journalled_ == 0 && walFrames_ < kFoldWalFrames) return std::nullopt;
    if (journalled_ > 0) {
        // Not synced on its own (see the header); back to full sync for the commits after.
        if (auto e = exec("PRAGMA synchronous=NORMAL")) return e;
        pf::OptError error;
        if (!step(begin_)) {
            error = sqlError("begin");
        } else if ((error = foldJournalLocked())) {
            exec("ROLLBACK");
        } else if (!step(commit_)) {
            error = sqlError("commit");
            exec("ROLLBACK");
        }
        if (auto e = exec(fullSync_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); e && !error)
            error = e;
        if (error) return error;
        journalled_ = 0;
    }
    // PASSIVE copies what it can without waiting for other connections. A failure here is returned
    // although the fold is already committed, which is why journalled_ was cleared before.
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
        return sqlError("checkpoint");
    walFrames_ = 0;
    return std::nullopt;
}

// The caller must hold an open transaction. Applying the rows and emptying the journal then take
// effect together, so a crash leaves either the full journal or the finished tables.
pf::OptError DatabaseStore::foldJournalLocked() {
    auto fail = [&](const char* what) {
        // The error is read before the reset, which would replace it with the journal statement's
        // own result.
        auto e = sqlError(what);
        sqlite3_reset(readJournal_);
        return e;
    };
    int rc;
    while ((rc = sqlite3_step(readJournal_)) == SQLITE_ROW) {
        auto kind = journalKind(readJournal_);
        // A damaged row is not applied, yet the clearing below removes it with the rest.
        if (!kind) continue;
        // Column values stay valid until the journal's statement steps again.
        bool put = StoreOp::carriesValue(*kind);
        if (!applyToLeaves(*kind, reinterpret_cast<const char*>(sqlite3_column_text(readJournal_, 1)),
                           sqlite3_column_bytes(readJournal_, 1),
                           put ? reinterpret_cast<const char*>(sqlite3_column_text(readJournal_, 2)) : nullptr,
                           put ? sqlite3_column_bytes(readJournal_, 2) : 0))
            return fail("fold");
    }
    if (rc != SQLITE_DONE) return fail("fold");
    sqlite3_reset(readJournal_);
    if (!step(clearJournal_)) return fail("fold");
    return std::nullopt;
}

}  // namespace backend::db
