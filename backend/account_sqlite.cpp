/*
 * Wraps an SQLite connection and its prepared statements in owning objects and turns failures into
 * return values. A caller prepares a statement, binds its parameters, steps while step() gives
 * true and reads the current row's columns between steps. A statement that failed to prepare holds
 * null: binding it does nothing and stepping it gives false, so a chain of calls can be checked
 * once, at its end.
 */
#include "backend/account_sqlite.h"

#include "platform/foundation/app_paths.h"

namespace backend::sql {

std::unique_ptr<Database> Database::open(const std::string& path, std::string* errorText) {
    pf::makeSqliteFilesPrivate(path);
    // A disk with no room for the log's shared index (a full one): the index is kept in memory, which
    // only the file's one connection (in the data folder's one process) needs. Writes then fail until
    // there is room; reads go on.
    for (bool indexInMemory : {false, true}) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // SQLite can hand back a handle even when opening fails; the message belongs to it, so
            // it is copied before the close.
            if (errorText) *errorText = db ? sqlite3_errmsg(db) : "cannot open database";
            if (db) sqlite3_close(db);
            return nullptr;
        }
        sqlite3_busy_timeout(db, 5000);
        std::unique_ptr<Database> out(new Database(db));
        // Must come before the first WAL access, since only then does SQLite keep the index in its
        // own memory.
        if (indexInMemory) out->exec("PRAGMA locking_mode=EXCLUSIVE");
        // On continue, out is destroyed and closes this connection before the second round opens
        // its own.
        if (!out->exec("PRAGMA journal_mode=WAL") && !indexInMemory) continue;
        out->exec("PRAGMA synchronous=FULL");
        out->exec("PRAGMA foreign_keys=ON");
        return out;
    }
    return nullptr;
}

Database::~Database() {
    // close_v2 puts off the real close until the last statement is finalized, so a Statement may
    // outlive its Database.
    if (db_) sqlite3_close_v2(db_);
}

bool Database::exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement Database::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return Statement(nullptr);
    return Statement(stmt);
}

int Database::userVersion() {
    auto st = prepare("PRAGMA user_version");
    return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

bool Database::setUserVersion(int version) {
    return exec("PRAGMA user_version=" + std::to_string(version));
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::string Database::lastError() const { return sqlite3_errmsg(db_); }

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go right
    // after the call.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Statement::step() {
    if (!stmt_) {
        lastRc_ = SQLITE_MISUSE;
        return false;
    }
    lastRc_ = sqlite3_step(stmt_);
    return lastRc_ == SQLITE_ROW;
}

void Statement::reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        // A reset alone keeps the old bindings; clearing them makes a parameter that is not bound
        // again NULL instead of the last run's value.
        sqlite3_clear_bindings(stmt_);
    }
    lastRc_ = SQLITE_OK;
}

std::string Statement::text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    // Asked after the text, whose conversion to UTF-8 can change the byte count. The explicit
    // length keeps embedded zero bytes.
    int n = sqlite3_column_bytes(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace backend::sql
