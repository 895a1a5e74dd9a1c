#pragma once
// Durable copy of the tree: one SQLite row per leaf, keyed by its storage path
// ("/a/b"), in WAL mode with full sync. Writes come in batches (group commit):
// each batch is appended to a journal table in one transaction, so it is
// durable once commit() returns and costs a few appended pages instead of one
// page per leaf it touches. fold() later applies the journal to the leaves and
// empties it in one transaction; opening a file folds what a crash left (or,
// on a disk with no room for that, load() reads it with the leaves). A
// batch large enough to touch as many pages either way goes to the leaves at
// once, in the same durable transaction as a fold of the journal before it:
// appending it and folding it later would write it twice.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/database_tree.h"
#include "platform/foundation/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace backend::db {

struct StoreOp {
    // Numbers stored in the journal. PutRecord and DropRecordsBefore keep side
    // records (not part of the tree) in the same transactions as the leaves.
    enum class Kind { DeleteExact = 0, DeleteSubtree = 1, Put = 2, PutRecord = 3, DropRecordsBefore = 4 };
    Kind kind;
    std::string path;   // storage key; the record's key; the first key kept
    std::string value;  // Put: the leaf as JSON text; PutRecord: the record
    static bool carriesValue(Kind k) { return k == Kind::Put || k == Kind::PutRecord; }
};

class DatabaseStore {
public:
    // Opens (creating) the file in WAL mode. A disk with no room for the log's shared index (a full
    // one) gets it kept in memory instead, which only the one connection of the file's one process
    // (the data folder's lock) needs; writes then fail until there is room, reads go on.
    static std::unique_ptr<DatabaseStore> open(const std::string& file, bool fullSync, pf::OptError& error);
    ~DatabaseStore();
    DatabaseStore(const DatabaseStore&) = delete;
    DatabaseStore& operator=(const DatabaseStore&) = delete;

    // Reads every stored leaf into a tree (folding the journal first). A journal the disk has no room
    // to fold is applied to what is read instead, and folded by a later fold().
    NodePtr load(pf::OptError& error);
    // The side records, by key (after load()), the journal's applied as load() applies it.
    std::vector<std::pair<std::string, std::string>> loadRecords(pf::OptError& error);
    // Makes the ops durable in one transaction: appended to the journal, or
    // from kDirectRows on applied to the leaves after the journal is folded.
    pf::OptError commit(const std::vector<StoreOp>& ops);
    static constexpr std::size_t kDirectRows = 256;
    // Ops appended since the last fold.
    std::size_t journalled() const { return journalled_; }
    // True once the journal or the WAL has grown enough to fold: a WAL kept short
    // is rewritten in place, and syncing rewritten blocks costs less than syncing
    // a file that grows (its size is metadata the file system commits as well).
    bool wantsFold() const { return journalled_ >= kFoldRows || walFrames_ >= kFoldWalFrames; }
    static constexpr std::size_t kFoldRows = 8192;
    static constexpr int kFoldWalFrames = 1000;  // SQLite's own checkpoint size
    // Applies the journal to the leaves, in order, and empties it, in one
    // transaction that is not synced on its own: a crash before the next
    // synced commit or checkpoint only undoes the fold, and the journal is still
    // there to fold again. Then copies the WAL into the database file.
    pf::OptError fold();

    // Ops that make the stored rows match `value` at `path`, given what was
    // there (`old`) and whether a leaf above path is being replaced.
    static void opsForSet(const Path& path, const NodePtr& old, const NodePtr& value, const Path* leafAbove,
                          std::vector<StoreOp>& out);
    // The rows that store `value` at `path` (the Put ops of opsForSet).
    static void putsFor(const Path& path, const NodePtr& value, std::vector<StoreOp>& out);

private:
    DatabaseStore() = default;
    static std::unique_ptr<DatabaseStore> openWith(const std::string& file, bool fullSync, bool indexInMemory,
                                                   pf::OptError& error);
    // The rows of the leaves (or the records) with the journal applied as a fold would, read only.
    std::map<std::string, std::string> rowsWithJournal(bool records, pf::OptError& error);
    pf::OptError exec(const char* sql);
    pf::OptError sqlError(const char* what);
    // Applies the journal to the leaves and empties it, inside a transaction.
    pf::OptError foldJournalLocked();
    // Applies one op to the leaves.
    bool applyToLeaves(StoreOp::Kind kind, const char* path, int pathBytes, const char* value, int valueBytes);
    pf::OptError commitToLeaves(const std::vector<StoreOp>& ops);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* deleteExact_ = nullptr;
    sqlite3_stmt* deleteRange_ = nullptr;
    sqlite3_stmt* putRecord_ = nullptr;
    sqlite3_stmt* dropRecords_ = nullptr;
    sqlite3_stmt* append_ = nullptr;
    sqlite3_stmt* readJournal_ = nullptr;
    sqlite3_stmt* clearJournal_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    bool fullSync_ = true;
    std::size_t journalled_ = 0;
    int walFrames_ = 0;  // frames in the WAL after the last commit
};

}  // namespace backend::db
