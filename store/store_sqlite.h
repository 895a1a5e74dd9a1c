#pragma once
// A thin layer over the SQLite C API: one connection, statements prepared once
// and reused, values always bound. Not thread-safe by itself: the store lock
// serialises every use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pd::store {

using Bytes = std::vector<std::uint8_t>;
// A bound value: NULL, a 64-bit integer, a text or bytes.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

inline SqlValue sqlText(const std::optional<std::string>& text) {
    return text ? SqlValue{*text} : SqlValue{};
}

class SqliteStatement;

// A prepared statement lent out of the connection's cache; reset and unbound
// when the lease ends, so the next user finds it clean.
class StatementLease {
public:
    StatementLease() = default;
    StatementLease(SqliteStatement* stmt, std::unique_ptr<SqliteStatement> owned);
    StatementLease(StatementLease&& other) noexcept;
    StatementLease& operator=(StatementLease&& other) noexcept;
    ~StatementLease();

    explicit operator bool() const { return stmt_ != nullptr; }
    SqliteStatement* operator->() const { return stmt_; }
    SqliteStatement& operator*() const { return *stmt_; }

private:
    void release();
    SqliteStatement* stmt_ = nullptr;
    std::unique_ptr<SqliteStatement> owned_;  // set when the cached one was busy
};

class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Binds values to the parameters 1..n; false on a bind error.
    bool bindAll(const std::vector<SqlValue>& values);
    bool bind(int index, const SqlValue& value);
    // One step: true while a row is available. done() tells a clean end;
    // otherwise the statement failed and error() describes it.
    bool step();
    bool done() const { return lastRc_ == 101 /* SQLITE_DONE */; }
    bool failed() const { return failed_; }
    // Runs a statement that returns no rows; false on failure.
    bool run();
    pf::Error error() const;
    int resultCode() const { return lastRc_; }

    int columnCount() const;
    bool columnIsNull(int index) const;
    std::int64_t columnInt64(int index) const;
    std::optional<std::string> columnText(int index) const;
    std::optional<Bytes> columnBlob(int index) const;

    void reset();

private:
    friend class StatementLease;
    friend class SqliteDatabase;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int lastRc_ = 0;
    bool failed_ = false;
    bool inUse_ = false;
};

class SqliteDatabase {
public:
    // Opens (creating when missing) the file read-write. The error carries the
    // SQLite result code; nothing is returned when the file cannot be opened.
    static std::unique_ptr<SqliteDatabase> open(const std::string& path, pf::OptError& error);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs one or more statements without parameters (schema, pragmas, BEGIN/COMMIT).
    pf::OptError exec(const std::string& sql);
    // A statement from the cache (prepared on first use); empty lease on a prepare error.
    StatementLease prepare(const std::string& sql, pf::OptError* error = nullptr);
    // A single integer read (PRAGMA user_version and kin); nothing on error.
    std::optional<std::int64_t> queryInt64(const std::string& sql);

    bool inTransaction() const;
    std::int64_t lastInsertRowId() const;
    pf::Error lastError() const;
    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

    static bool isCorruptionCode(std::int64_t code);
    // Rows stepped through by full-table scans in the cached statements: a query
    // that has an index to use adds nothing here.
    std::int64_t fullScanSteps() const;
    // Pages the connection has fetched (from its cache or the file) since it opened: a row read whole reads
    // every overflow page of its long texts, an index read a few pages.
    std::int64_t pagesRead() const;

private:
    SqliteDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_;
    std::string path_;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

// Error of the SQLite layer with its result code.
pf::Error sqliteError(sqlite3* db, int rc);

}  // namespace pd::store
