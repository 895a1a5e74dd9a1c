#pragma once
// A small RAII layer over SQLite's C interface for the service stores: one
// connection per file, statements always bound, errors as values.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend::sql {

class Statement;

class Database {
public:
    // Opens (creating) the file in WAL mode with synchronous=FULL, so that a
    // committed change survives a crash.
    static std::unique_ptr<Database> open(const std::string& path, std::string* errorText = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs statements without parameters (schema). False on error.
    bool exec(const std::string& sql);
    Statement prepare(const std::string& sql);
    int userVersion();
    bool setUserVersion(int version);
    std::int64_t changes() const;
    std::string lastError() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return stmt_ != nullptr; }
    // Parameters are 1-based, as in SQLite.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bindNull(int index);
    // SQLITE_ROW: true; SQLITE_DONE or error: false (see ok()).
    bool step();
    // True when the last step ended without an error.
    bool ok() const { return lastRc_ == SQLITE_ROW || lastRc_ == SQLITE_DONE; }
    int resultCode() const { return lastRc_; }
    bool isConstraintViolation() const { return (lastRc_ & 0xff) == SQLITE_CONSTRAINT; }
    // The last step could not store what it wrote: the disk is full, or failing to write (as it does
    // past a quota or a file size limit).
    bool isFull() const { return (lastRc_ & 0xff) == SQLITE_FULL || (lastRc_ & 0xff) == SQLITE_IOERR; }
    void reset();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int lastRc_ = SQLITE_OK;
};

}  // namespace backend::sql
