#pragma once
// Durable copy of the tree: one SQLite row per leaf, keyed by its storage path
// ("/a/b"), in WAL mode with full sync. Writes come in batches (group commit):
// one transaction per batch, so a batch is durable once commit() returns.
#include <memory>
#include <string>
#include <vector>

#include "backend/database_tree.h"
#include "platform/foundation/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace backend::db {

struct StoreOp {
    enum class Kind { DeleteExact, DeleteSubtree, Put };
    Kind kind;
    std::string path;   // storage key
    std::string value;  // Put: the leaf as JSON text
};

class DatabaseStore {
public:
    static std::unique_ptr<DatabaseStore> open(const std::string& file, bool fullSync, pf::OptError& error);
    ~DatabaseStore();
    DatabaseStore(const DatabaseStore&) = delete;
    DatabaseStore& operator=(const DatabaseStore&) = delete;

    // Reads every stored leaf into a tree.
    NodePtr load(pf::OptError& error);
    // Applies the ops in one transaction.
    pf::OptError commit(const std::vector<StoreOp>& ops);

    // Ops that make the stored rows match `value` at `path`, given what was
    // there (`old`) and whether a leaf above path is being replaced.
    static void opsForSet(const Path& path, const NodePtr& old, const NodePtr& value, const Path* leafAbove,
                          std::vector<StoreOp>& out);
    // The rows that store `value` at `path` (the Put ops of opsForSet).
    static void putsFor(const Path& path, const NodePtr& value, std::vector<StoreOp>& out);

private:
    DatabaseStore() = default;
    pf::OptError exec(const char* sql);
    pf::OptError sqlError(const char* what);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* deleteExact_ = nullptr;
    sqlite3_stmt* deleteRange_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
};

}  // namespace backend::db
