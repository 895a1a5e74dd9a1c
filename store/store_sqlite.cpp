/*
 * Wraps one SQLite connection and keeps its prepared statements for reuse, keyed by their SQL
 * text. A caller gets a lease from prepare, binds values, steps through the rows and lets the
 * lease end, which resets the statement and marks it free. A failed bind or step is remembered in
 * the statement and blocks further steps until that reset. Leases must end before the database
 * object goes, because the cached statements are destroyed with it.
 */
#include "store/store_sqlite.h"

#include <sqlite3.h>

#include "platform/foundation/app_paths.h"

namespace pd::store {

pf::Error sqliteError(sqlite3* db, int rc) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    // The connection may hold no error of its own; the caller's code is then used, so that a
    // failure is not reported as SQLITE_OK.
    if (code == SQLITE_OK) code = rc;
    return pf::Error{"SQLite", code, text};
}

// --- StatementLease

StatementLease::StatementLease(SqliteStatement* stmt, std::unique_ptr<SqliteStatement> owned)
    : stmt_(stmt), owned_(std::move(owned)) {}

// Works through the assignment below: stmt_ starts out null, so its release() has nothing to give
// back.
StatementLease::StatementLease(StatementLease&& other) noexcept { *this = std::move(other); }

StatementLease& StatementLease::operator=(StatementLease&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = other.stmt_;
        owned_ = std::move(other.owned_);
        // Without this the moved-from lease would reset the statement and mark it free while the
        // new holder still uses it.
        other.stmt_ = nullptr;
    }
    return *this;
}

StatementLease::~StatementLease() { release(); }

// When owned_ is set, stmt_ points at the same object, so the reset has to come before owned_ is
// destroyed. For a cached statement owned_ is null and only the mark changes.
void StatementLease::release() {
    if (!stmt_) return;
    stmt_->reset();
    stmt_->inUse_ = false;
    stmt_ = nullptr;
    owned_.reset();
}

// --- SqliteStatement

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy texts and bytes, so the value
// may go away before the first step.
bool SqliteStatement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* s = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Bytes>(&value)) {
        // A zero-length blob stays a blob (not NULL): bind an explicit empty one.
        rc = b->empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob64(stmt_, index, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
        lastRc_ = rc;
        // Makes step() refuse to run, since the unbound parameter would otherwise count as NULL.
        failed_ = true;
        return false;
    }
    return true;
}

// More values than parameters fails with a range error; parameters left over stay NULL.
bool SqliteStatement::bindAll(const std::vector<SqlValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!bind(static_cast<int>(i + 1), values[i])) return false;
    return true;
}

// False means either the end or a failure, which failed() tells apart. Do not step again after the
// end without a reset: SQLite would start the statement over.
bool SqliteStatement::step() {
    if (failed_) return false;
    lastRc_ = sqlite3_step(stmt_);
    if (lastRc_ == SQLITE_ROW) return true;
    if (lastRc_ != SQLITE_DONE) failed_ = true;
    return false;
}

bool SqliteStatement::run() {
    while (step()) {
    }
    return !failed_;
}

// The text comes from the connection, so read it before another statement runs there.
pf::Error SqliteStatement::error() const { return sqliteError(db_, lastRc_); }

int SqliteStatement::columnCount() const { return sqlite3_column_count(stmt_); }

bool SqliteStatement::columnIsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t SqliteStatement::columnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

// The text is fetched before its size, because fetching may convert the value to UTF-8 and change
// its length. Copying by size keeps zero bytes inside the text.
std::optional<std::string> SqliteStatement::columnText(int index) const {
    if (columnIsNull(index)) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(text ? text : "", static_cast<std::size_t>(size));
}

std::optional<Bytes> SqliteStatement::columnBlob(int index) const {
    if (columnIsNull(index)) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length blob too, so NULL has to be ruled out by the
    // column type first.
    if (!data || size <= 0) return Bytes{};
    return Bytes(data, data + size);
}

// sqlite3_reset leaves the bound values in place, so they are cleared separately. It also ends a
// read left halfway, which would otherwise keep its lock on the file.
void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    lastRc_ = 0;
    failed_ = false;
}

// --- SqliteDatabase

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::string& path, pf::OptError& error) {
    pf::makeSqliteFilesPrivate(path);
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so callers have to serialise its
    // use.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = sqliteError(db, rc);
        // A failed open usually still yields a handle, which must be closed, but only after its
        // error text has been read.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // Another process briefly holding the file (a tool reading it) is waited for.
    sqlite3_busy_timeout(db, 2000);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db, path));
}

SqliteDatabase::~SqliteDatabase() {
    // Statements are finalised first; otherwise sqlite3_close_v2 would put off the real close
    // until the last one is gone.
    cache_.clear();
    sqlite3_close_v2(db_);
}

// Stops at the first failing statement. Those before it stay in effect unless the caller has
// opened a transaction.
pf::OptError SqliteDatabase::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return std::nullopt;
    pf::Error error{"SQLite", sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return error;
}

// Only the first statement in the text is prepared. Texts that differ at all, even in the number
// of placeholders, get separate entries, which stay until the connection closes.
StatementLease SqliteDatabase::prepare(const std::string& sql, pf::OptError* error) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second->inUse_) {
        it->second->inUse_ = true;
        return StatementLease(it->second.get(), nullptr);
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                nullptr);
    // An empty text or a lone comment gives SQLITE_OK but no statement; it is reported as
    // SQLITE_ERROR.
    if (rc != SQLITE_OK || !raw) {
        if (error) *error = sqliteError(db_, rc == SQLITE_OK ? SQLITE_ERROR : rc);
        sqlite3_finalize(raw);
        return {};
    }
    auto stmt = std::make_unique<SqliteStatement>(db_, raw);
    stmt->inUse_ = true;
    if (it == cache_.end()) {
        // The statement is held by pointer, so its address stays valid when the map grows.
        SqliteStatement* kept = stmt.get();
        cache_.emplace(sql, std::move(stmt));
        return StatementLease(kept, nullptr);
    }
    // The cached one is in use further up the call stack: lend a private copy.
    SqliteStatement* temp = stmt.get();
    return StatementLease(temp, std::move(stmt));
}

// A query without rows also gives nothing, while a NULL in the first column reads as 0.
std::optional<std::int64_t> SqliteDatabase::queryInt64(const std::string& sql) {
    auto stmt = prepare(sql);
    if (!stmt || !stmt->step()) return std::nullopt;
    return stmt->columnInt64(0);
}

bool SqliteDatabase::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t SqliteDatabase::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

pf::Error SqliteDatabase::lastError() const { return sqliteError(db_, sqlite3_errcode(db_)); }

std::int64_t SqliteDatabase::fullScanSteps() const {
    std::int64_t total = 0;
    // The last argument 0 leaves the counters running. Private copies lent by prepare are not in
    // the cache and so are not counted.
    for (const auto& [sql, stmt] : cache_) total += sqlite3_stmt_status(stmt->stmt_, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    return total;
}

std::int64_t SqliteDatabase::pagesRead() const {
    std::int64_t total = 0;
    for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
        int current = 0, highest = 0;
        if (sqlite3_db_status(db_, op, &current, &highest, 0) == SQLITE_OK) total += current;
    }
    return total;
}

bool SqliteDatabase::isCorruptionCode(std::int64_t code) {
    // The low byte of an extended code is the primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xff gives 11, SQLITE_CORRUPT. Pass only codes from SQLite errors, as migrateStore's own
    // error carries a file version there.
    int primary = static_cast<int>(code & 0xff);
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace pd::store
