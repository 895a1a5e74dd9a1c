/*
 * Opens one SQLite file on first use and reads, writes and commits typed rows, with SQL built from
 * each entity's column list. A write takes the store lock, starts a transaction if none is running
 * and leaves it open until saveForced commits it, which an open batch delays. Reads use the same
 * connection and lock, except that the main thread, when it cannot get the lock at once, reads
 * through a second, query-only connection and then sees committed rows only. A rowId of 0 marks a
 * row not yet stored.
 */
#include "store/MyHV_CoreDataManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "model/MyHV_Utils.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "store/MyHV_DBManager.h"
#include "store/store_schema.h"

using pd::store::Predicate;
using pd::store::SqliteDatabase;
using pd::store::SqliteStatement;
using pd::store::SqlValue;

namespace {

void logError(const std::string& prefix, const std::string& description) {
    pf::logLine(prefix + description);
}

// The domain is tested as well as the code, because the same number from another source would not
// mean a damaged file. A true result lets openStore move the file aside.
bool isDamaged(const pf::OptError& err) {
    return err && err->domain == "SQLite" && SqliteDatabase::isCorruptionCode(err->code);
}

// --- Row codecs, generated from each entity's column list.

template <class E>
const std::string& selectColumns() {
    // Built once per entity type. The rowid comes first, as readRow expects: for columns a and b
    // the text is "rowid, a, b".
    static const std::string text = [] {
        std::string s = "rowid";
        for (const auto& c : E::columns) s += std::string(", ") + c.name;
        return s;
    }();
    return text;
}

template <class E>
const std::string& insertSql() {
    // For an entity T with columns a and b this gives "INSERT INTO T (a, b) VALUES (?, ?)". The
    // rowid is not listed, so SQLite assigns it. The marks follow the order of E::columns, the
    // order in which bindRow fills them.
    static const std::string text = [] {
        std::string names, marks;
        for (const auto& c : E::columns) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += c.name;
            marks += "?";
        }
        return std::string("INSERT INTO ") + E::entityName + " (" + names + ") VALUES (" + marks + ")";
    }();
    return text;
}

template <class E>
const std::string& updateSql() {
    // For T with columns a and b this gives "UPDATE T SET a = ?, b = ? WHERE rowid = ?". bindRow
    // fills the first two marks; the third is bound by updateEntity.
    static const std::string text = [] {
        std::string sets;
        for (const auto& c : E::columns) {
            if (!sets.empty()) sets += ", ";
            sets += std::string(c.name) + " = ?";
        }
        return std::string("UPDATE ") + E::entityName + " SET " + sets + " WHERE rowid = ?";
    }();
    return text;
}

template <class E>
bool hasColumn(const std::string& name) {
    // Column names cannot be bound as parameters and go into the SQL as text, so callers check
    // them here against the entity's own list first.
    for (const auto& c : E::columns)
        if (name == c.name) return true;
    return false;
}

template <class E>
void readRow(const SqliteStatement& stmt, E& row) {
    // Result columns count from 0 and the rowid is column 0, so the entity's own columns start at
    // 1. The SELECT must keep the order of E::columns.
    row.rowId = stmt.columnInt64(0);
    int index = 1;
    for (const auto& c : E::columns) {
        // Each column holds a pointer to the struct member it fills, in a variant; the member's
        // type picks the integer, text or blob reader at compile time.
        std::visit(
            [&](auto member) {
                using M = std::remove_reference_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<M, std::int64_t>) {
                    row.*member = stmt.columnInt64(index);
                } else if constexpr (std::is_same_v<M, pd::store::Text>) {
                    row.*member = stmt.columnText(index);
                } else {
                    row.*member = stmt.columnBlob(index);
                }
            },
            c.member);
        ++index;
    }
}

template <class E>
bool bindRow(SqliteStatement& stmt, const E& row) {
    // Parameters count from 1, and no rowid comes before them here: the entity's first column is
    // parameter 1, its second parameter 2.
    int index = 1;
    for (const auto& c : E::columns) {
        bool ok = std::visit(
            [&](auto member) {
                const auto& value = row.*member;
                using M = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<M, std::int64_t>) {
                    return stmt.bind(index, SqlValue{value});
                } else if constexpr (std::is_same_v<M, pd::store::Text>) {
                    // An absent value is bound as an empty SqlValue, not as an empty string, so
                    // absent and empty text stay apart. Integers have no absent state and are
                    // bound as they are.
                    return stmt.bind(index, value ? SqlValue{*value} : SqlValue{});
                } else {
                    return stmt.bind(index, value ? SqlValue{*value} : SqlValue{});
                }
            },
            c.member);
        if (!ok) return false;
        ++index;
    }
    return true;
}

pf::Error noStoreError() {
    return pf::Error{"MyHV_Store", 0, "the store file is not open"};
}

}  // namespace

// Only the path is settled here, the default one if none is given; the file is not touched until
// database() is first called.
MyHV_CoreDataManager::MyHV_CoreDataManager(std::string storePath)
    : storePath_(storePath.empty() ? defaultStorePath() : std::move(storePath)) {}

MyHV_CoreDataManager::~MyHV_CoreDataManager() {
    // An attached manager must outlive this object, since its lock is taken here. The reader's
    // mutex comes second; a main-thread read that holds it never waits for the store lock
    // meanwhile, so the two cannot block each other.
    std::lock_guard lock(storeLock());
    // Unsaved changes are not thrown away at shut-down.
    if (db_ && db_->inTransaction()) db_->exec("COMMIT");
    db_.reset();
    std::lock_guard reading(readerMutex_);
    reader_.reset();
}

// Nothing to do: the file is opened by the first call that needs it.
void MyHV_CoreDataManager::initialize() {}

// Each environment gets a file of its own, so their data do not mix: "prod" has the bare name,
// while a root of "test" puts "test_" before it.
std::string MyHV_CoreDataManager::storeFileName(const std::string& root) {
    if (root == "prod") return "MyPendrakeDataBase.sqlite";
    return root + "_MyPendrakeDataBase.sqlite";
}

std::string MyHV_CoreDataManager::defaultStorePath() {
    return pf::documentsFolder() + "/" + storeFileName(kEnvironmentRoot);
}

std::string MyHV_CoreDataManager::applicationDocumentsDirectory() const {
    return pf::documentsFolder();
}

void MyHV_CoreDataManager::setDBManager(MyHV_DBManager* dbManager) {
    // Switching locks while another thread holds the old one would split the
    // store lock in two: attach before the store is used.
    dbManager_ = dbManager;
}

// Callers nest, for example endBatch calls saveForced with the lock held, so this has to stay a
// recursive mutex.
std::recursive_mutex& MyHV_CoreDataManager::storeLock() const {
    return dbManager_ ? dbManager_->dbSynchObject() : ownLock_;
}

// Asking opens the file if that has not been tried yet; the two counters below do not and give 0
// while no store is open.
bool MyHV_CoreDataManager::hasStore() {
    std::lock_guard lock(storeLock());
    return database() != nullptr;
}

std::int64_t MyHV_CoreDataManager::fullScanSteps() {
    std::lock_guard lock(storeLock());
    return db_ ? db_->fullScanSteps() : 0;
}

std::int64_t MyHV_CoreDataManager::pagesRead() {
    std::lock_guard lock(storeLock());
    return db_ ? db_->pagesRead() : 0;
}

// Call with the store lock held. The open is tried once in the object's life: after a failure this
// keeps returning null, and callers report that the store is not open.
SqliteDatabase* MyHV_CoreDataManager::database() {
    if (!openAttempted_) openStore();
    return db_.get();
}

// On failure db_ may still hold a connection that is only partly set up; openStore drops it. The
// upgrade runs last, once the file has proved readable.
bool MyHV_CoreDataManager::openAndUpgrade(pf::OptError& error) {
    db_ = SqliteDatabase::open(storePath_, error);
    if (!db_) return false;
    // The journal mode is read from the file: a file that is not a database fails here.
    auto mode = db_->prepare("PRAGMA journal_mode = WAL", &error);
    if (!mode) return false;
    // A step that gives no row is an error only if the statement says it failed.
    if (!mode->step() && mode->failed()) {
        error = mode->error();
        return false;
    }
    // Drops the statement so that it is no longer open on this connection when the migration runs.
    mode = {};
    // WAL with NORMAL sync: a crashed process loses nothing committed; only a
    // power cut may lose the last commits, never the file's consistency.
    if ((error = db_->exec("PRAGMA synchronous = NORMAL"))) return false;
    if ((error = pd::store::migrateStore(*db_))) return false;
    return true;
}

void MyHV_CoreDataManager::moveDamagedFileAside() {
    std::error_code ec;
    std::string aside = storePath_ + ".damaged-" + std::to_string(pf::now().millis);
    // The write-ahead files must move with the main file: left behind, they would be taken for
    // those of the new file created under the same name. A "store.sqlite" moved at 1000 ms becomes
    // "store.sqlite.damaged-1000", and its log "store.sqlite.damaged-1000-wal". Rename errors go
    // to ec and do not throw.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string from = storePath_ + suffix;
        if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, aside + suffix, ec);
    }
    pf::logLine("Store file was damaged; moved aside to " + aside);
}

void MyHV_CoreDataManager::openStore() {
    // Set before anything can fail, so that a failed open is not repeated on each later call.
    openAttempted_ = true;
    pf::makeFolders(std::filesystem::path(storePath_).parent_path().string());
    pf::OptError error;
    if (openAndUpgrade(error)) {
        // Set only after the upgrade has run; until then the main thread's reader stays closed and
        // cannot meet an old schema.
        opened_ = true;
        return;
    }
    // Only damage leads to a fresh file. After any other failure, such as a folder that cannot be
    // written, the file stays where it is with its data.
    if (isDamaged(error)) {
        // The connection has to be closed before its files are renamed, and the old error cleared
        // before the second try.
        db_.reset();
        moveDamagedFileAside();
        error.reset();
        if (openAndUpgrade(error)) {
            opened_ = true;
            return;
        }
    }
    db_.reset();
    logError("Error setting up database: ", error ? error->description : "unknown error");
}

// Keeps the reader's mutex locked for as long as the caller holds this object, so the connection
// is used by one read at a time.
struct MyHV_CoreDataManager::MainRead {
    std::unique_lock<std::mutex> lock;
    SqliteDatabase* db = nullptr;
};

std::unique_ptr<MyHV_CoreDataManager::MainRead> MyHV_CoreDataManager::mainReadWithoutWaiting() {
    // Null tells the caller to wait for the store lock instead: off the main thread, before the
    // store is open, or when the reader could not be opened.
    if (!pf::isMainThread() || !opened_) return nullptr;
    auto read = std::make_unique<MainRead>();
    read->lock = std::unique_lock(readerMutex_);
    // Tried once, like the store itself; if it fails, later main-thread reads wait for the lock.
    if (!readerAttempted_) {
        readerAttempted_ = true;
        pf::OptError error;
        reader_ = SqliteDatabase::open(storePath_, error);
        if (reader_ && reader_->exec("PRAGMA query_only = 1")) reader_.reset();
        if (!reader_) logError("Error opening the store's reader: ", error ? error->description : "");
    }
    read->db = reader_.get();
    // When null is returned, the local read object is destroyed and frees the reader's mutex, so
    // the caller does not hold it while waiting for the store lock.
    return read->db ? std::move(read) : nullptr;
}

// Call with the store lock held and db_ open. Later changes join the running transaction, so one
// save commits them together.
bool MyHV_CoreDataManager::beginIfNeeded() {
    if (db_->inTransaction()) return true;
    // The write lock is taken before the first change: a change never meets a busy file half made. While
    // another connection holds it the write waits, each try bounded by the busy timeout, and is not lost.
    bool told = false;
    while (auto err = db_->exec("BEGIN IMMEDIATE")) {
        // The low byte is the primary code; extended busy codes carry more above it. SQLITE_BUSY
        // is 5 and SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, so both wait. Other errors
        // end the write.
        if ((err->code & 0xff) != SQLITE_BUSY) {
            logError("Save error: ", err->description);
            return false;
        }
        // Logged for the first try only, or a long wait would fill the log.
        if (!told) logError("Save waits: ", err->description);
        told = true;
    }
    return true;
}

// Gives a blank row in memory with no rowId; nothing reaches the file until updateEntity inserts
// it.
template <class E>
E MyHV_CoreDataManager::createEntity() {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:createEntity");
    std::lock_guard lock(storeLock());
    return E{};
}

// Inserts or updates by rowId and leaves the transaction open: the change is visible to reads on
// this connection at once, but lasts only after a save. False means that nothing was written by
// this call.
template <class E>
bool MyHV_CoreDataManager::updateEntity(E& row) {
    std::lock_guard lock(storeLock());
    SqliteDatabase* db = database();
    if (!db || !beginIfNeeded()) return false;
    pf::OptError error;
    auto stmt = db->prepare(row.rowId == 0 ? insertSql<E>() : updateSql<E>(), &error);
    if (!stmt) {
        logError("Save error: ", error->description);
        return false;
    }
    bool ok = bindRow(*stmt, row);
    // The rowid mark follows the column marks: with 5 columns it is parameter 6.
    if (ok && row.rowId != 0) ok = stmt->bind(static_cast<int>(E::columns.size()) + 1, SqlValue{row.rowId});
    if (ok) ok = stmt->run();
    if (!ok) {
        logError("Save error: ", stmt->error().description);
        return false;
    }
    // The new id goes back into the caller's row, so a second updateEntity with the same object
    // updates that row and does not insert another.
    if (row.rowId == 0) row.rowId = db->lastInsertRowId();
    return true;
}

template <class E>
void MyHV_CoreDataManager::deleteEntity(const E* row) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:deleteEntity");
    std::lock_guard lock(storeLock());
    // A null row or one never stored has nothing to delete, and returns before the file is opened
    // or a transaction begun.
    if (!row || row->rowId == 0) return;
    SqliteDatabase* db = database();
    if (!db || !beginIfNeeded()) return;
    auto stmt = db->prepare(std::string("DELETE FROM ") + E::entityName + " WHERE rowid = ?");
    // Without a statement there is nothing to ask for the error, so it is taken from the
    // connection.
    if (!stmt || !stmt->bind(1, SqlValue{row->rowId}) || !stmt->run())
        logError("Save error: ", stmt ? stmt->error().description : db->lastError().description);
}

// All row fetches end here. An empty optional means the fetch failed; an empty vector means
// nothing matched. A limit of 0 or less means no limit.
template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchRows(const char* logName, const Predicate& predicate,
                                                              std::int64_t limit, const std::string& orderColumn,
                                                              bool ascending, bool ordered,
                                                              const std::vector<std::string>& leftOut) {
    // A thread that already holds the lock gets it again, so a read in the middle of its own write
    // uses the main connection and sees the changes not yet committed. Only when the lock is taken
    // elsewhere does the main thread turn to the reader.
    std::unique_lock lock(storeLock(), std::try_to_lock);
    auto mainRead = lock.owns_lock() ? nullptr : mainReadWithoutWaiting();
    if (!lock.owns_lock() && !mainRead) lock.lock();
    // The lock and mainRead are declared before the statement and so outlive it: the statement is
    // finished before another thread can use the connection.
    SqliteDatabase* db = mainRead ? mainRead->db : database();
    if (!db) {
        logError(std::string("Fetch error - ") + logName + ": ", noStoreError().description);
        return std::nullopt;
    }
    if (ordered && !hasColumn<E>(orderColumn)) {
        logError(std::string("Fetch error - ") + logName + ": ", "no column " + orderColumn);
        return std::nullopt;
    }
    // An unknown name would otherwise be passed over in silence and the large column read after
    // all.
    for (const auto& name : leftOut) {
        if (hasColumn<E>(name)) continue;
        logError(std::string("Fetch error - ") + logName + ": ", "no column " + name);
        return std::nullopt;
    }
    std::string columns = "rowid";
    if (leftOut.empty()) {
        columns = selectColumns<E>();
    } else {
        // Read as null in its place: the row's reader takes the columns by position.
        for (const auto& c : E::columns) {
            // With columns a, b and c and b left out, the text is "rowid, a, NULL, c", so c is
            // still at index 3.
            const bool out = std::find(leftOut.begin(), leftOut.end(), c.name) != leftOut.end();
            columns += std::string(", ") + (out ? "NULL" : c.name);
        }
    }
    std::string sql = "SELECT " + columns + " FROM " + E::entityName;
    if (!predicate.where.empty()) sql += " WHERE " + predicate.where;
    if (ordered) {
        const char* dir = ascending ? " ASC" : " DESC";
        // The rowid settles equal values and runs the same way: of two rows with equal values,
        // descending gives the later rowid first, ascending the earlier one.
        sql += " ORDER BY " + orderColumn + dir + ", rowid" + dir;
    }
    if (limit > 0) sql += " LIMIT ?";
    pf::OptError error;
    auto stmt = db->prepare(sql, &error);
    if (!stmt) {
        logError(std::string("Fetch error - ") + logName + ": ", error->description);
        return std::nullopt;
    }
    bool ok = stmt->bindAll(predicate.args);
    // The limit's mark comes after those of the predicate: with 2 arguments it is parameter 3.
    if (ok && limit > 0) ok = stmt->bind(static_cast<int>(predicate.args.size()) + 1, SqlValue{limit});
    std::vector<E> rows;
    while (ok && stmt->step()) {
        E row;
        readRow(*stmt, row);
        rows.push_back(std::move(row));
    }
    // A failure partway drops the rows already read, so that a partial list is not taken for the
    // whole.
    if (stmt->failed()) {
        logError(std::string("Fetch error - ") + logName + ": ", stmt->error().description);
        return std::nullopt;
    }
    return rows;
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchAllEntitiesOfType() {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchAllEntitiesOfType");
    auto rows = fetchRows<E>("fetchAllEntitiesOfType", Predicate{}, 0, {}, true, false);
    // This fetch has no separate error line: a null result is the error.
    return rows;
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType(const Predicate& predicate) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchEntitiesOfType");
    return fetchRows<E>("fetchEntitiesOfType", predicate, 0, {}, true, false);
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfTypeWithout(const Predicate& predicate,
                                                                               const std::string& leftOut) {
    return fetchEntitiesOfTypeWithout<E>(predicate, std::vector<std::string>{leftOut});
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfTypeWithout(
    const Predicate& predicate, const std::vector<std::string>& leftOut) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchEntitiesOfType");
    return fetchRows<E>("fetchEntitiesOfType", predicate, 0, {}, true, false, leftOut);
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType(const Predicate& predicate,
                                                                        std::int64_t limit) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchEntitiesOfType");
    return fetchRows<E>("fetchEntitiesOfType", predicate, limit, {}, true, false);
}

template <class E>
std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType(const Predicate& predicate, std::int64_t limit,
                                                                        const std::string& orderColumn,
                                                                        bool ascending) {
    MyHV_Utils::logCurrentMethod("fetchEntitiesOfType:withlimitAndOrder");
    return fetchRows<E>("fetchEntitiesOfType:withlimitAndOrder", predicate, limit, orderColumn, ascending, true);
}

// Returns the whole row with the extreme value: the order runs down for a maximum and up for a
// minimum, and the first row is kept. SQLite sorts null below other values, so a minimum can be a
// row whose column is null.
template <class E>
std::optional<E> MyHV_CoreDataManager::fetchExtreme(const char* logName, const std::string& column,
                                                    const Predicate& predicate, bool max) {
    auto rows = fetchRows<E>(logName, predicate, 1, column, !max, true);
    if (!rows) return std::nullopt;
    if (rows->empty()) {
        // No match is logged like an error, without a description.
        logError(std::string("Fetch error - ") + logName + ": ", "");
        return std::nullopt;
    }
    return std::move(rows->front());
}

template <class E>
std::optional<E> MyHV_CoreDataManager::fetchMaxValueOfType(const std::string& column, const Predicate& predicate) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchMaxValueOfType");
    return fetchExtreme<E>("fetchMaxValueOfType", column, predicate, true);
}

template <class E>
std::optional<E> MyHV_CoreDataManager::fetchMinValueOfType(const std::string& column, const Predicate& predicate) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchMinValueOfType");
    return fetchExtreme<E>("fetchMinValueOfType", column, predicate, false);
}

// Reads a single integer without building rows. The expression goes into the SQL as text, so it
// must be a fixed one or a checked column name. nullIsNone is set for a column, which may be null
// or match no row; a count gives one row in any case, 0 if nothing matches.
template <class E>
std::optional<std::int64_t> MyHV_CoreDataManager::fetchInt64(const std::string& expression, const Predicate& predicate,
                                                             bool nullIsNone) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:fetchEntitiesOfType");
    std::unique_lock lock(storeLock(), std::try_to_lock);
    auto mainRead = lock.owns_lock() ? nullptr : mainReadWithoutWaiting();
    if (!lock.owns_lock() && !mainRead) lock.lock();
    SqliteDatabase* db = mainRead ? mainRead->db : database();
    if (!db) {
        logError("Fetch error - fetchEntitiesOfType: ", noStoreError().description);
        return std::nullopt;
    }
    std::string sql = "SELECT " + expression + " FROM " + E::entityName;
    if (!predicate.where.empty()) sql += " WHERE " + predicate.where;
    if (nullIsNone) sql += " LIMIT 1";
    pf::OptError error;
    auto stmt = db->prepare(sql, &error);
    if (!stmt) {
        logError("Fetch error - fetchEntitiesOfType: ", error->description);
        return std::nullopt;
    }
    if (!stmt->bindAll(predicate.args)) {
        logError("Fetch error - fetchEntitiesOfType: ", stmt->error().description);
        return std::nullopt;
    }
    // No row without a failure is a normal outcome and is not logged, but returns the same empty
    // optional as an error.
    if (!stmt->step()) {
        if (stmt->failed()) logError("Fetch error - fetchEntitiesOfType: ", stmt->error().description);
        return std::nullopt;
    }
    // Tested before reading, because SQLite reads a null as integer 0, which would look like a
    // stored value.
    if (nullIsNone && stmt->columnIsNull(0)) return std::nullopt;
    return stmt->columnInt64(0);
}

template <class E>
std::optional<std::int64_t> MyHV_CoreDataManager::countEntitiesOfType(const Predicate& predicate) {
    return fetchInt64<E>("count(*)", predicate, false);
}

template <class E>
std::optional<std::int64_t> MyHV_CoreDataManager::fetchInt64OfType(const std::string& column,
                                                                   const Predicate& predicate) {
    // Checked before the lock is taken, as it needs only the entity's column list.
    if (!hasColumn<E>(column)) {
        logError("Fetch error - fetchEntitiesOfType: ", "no column " + column);
        return std::nullopt;
    }
    return fetchInt64<E>(column, predicate, true);
}

void MyHV_CoreDataManager::saveForced() {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:saveForced");
    std::lock_guard lock(storeLock());
    SqliteDatabase* db = database();
    if (!db) {
        logError("Save error: ", noStoreError().description);
        return;
    }
    // Returns without a word when there is nothing to commit or a batch is open; in a batch the
    // transaction simply goes on growing.
    if (!db->inTransaction() || batchDepth_ > 0) return;
    // On a busy file the transaction stays open and the next save commits it.
    if (auto err = db->exec("COMMIT")) logError("Save error: ", err->description);
}

// Holds back commits until the matching endBatch. The lock is not kept in between, so writes from
// other threads during the batch wait for the same commit.
void MyHV_CoreDataManager::beginBatch() {
    std::lock_guard lock(storeLock());
    ++batchDepth_;
}

void MyHV_CoreDataManager::endBatch() {
    std::lock_guard lock(storeLock());
    // The depth must drop before saveForced, which does nothing while it is above 0. Two nested
    // batches go 2, 1, 0 and commit only at the outer end; an endBatch without a begin is ignored.
    if (batchDepth_ > 0 && --batchDepth_ == 0) saveForced();
}

// Commits at once on the caller's thread, then tells the manager, with the lock held across both.
// In a batch the commit is skipped but the manager is still called.
void MyHV_CoreDataManager::scheduleSave() {
    std::lock_guard lock(storeLock());
    saveForced();
    if (dbManager_) dbManager_->write();
}

void MyHV_CoreDataManager::saveWithCompletion(const std::function<void()>& /*completion*/) {
    MyHV_Utils::logCurrentMethod("MyHV_CoreDataManager:saveWithCompletion");
    scheduleSave();
}

// The stack works on these rows only.
#define PD_STORE_INSTANTIATE(E)                                                                                   \
    template E MyHV_CoreDataManager::createEntity<E>();                                                           \
    template bool MyHV_CoreDataManager::updateEntity<E>(E&);                                                      \
    template void MyHV_CoreDataManager::deleteEntity<E>(const E*);                                                \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchAllEntitiesOfType<E>();                     \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType<E>(const Predicate&);        \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType<E>(const Predicate&,         \
                                                                                        std::int64_t);            \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfType<E>(                          \
        const Predicate&, std::int64_t, const std::string&, bool);                                                \
    template std::optional<E> MyHV_CoreDataManager::fetchMaxValueOfType<E>(const std::string&, const Predicate&); \
    template std::optional<E> MyHV_CoreDataManager::fetchMinValueOfType<E>(const std::string&, const Predicate&); \
    template std::optional<std::int64_t> MyHV_CoreDataManager::countEntitiesOfType<E>(const Predicate&);          \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfTypeWithout<E>(const Predicate&,  \
                                                                                               const std::string&); \
    template std::optional<std::vector<E>> MyHV_CoreDataManager::fetchEntitiesOfTypeWithout<E>(                   \
        const Predicate&, const std::vector<std::string>&);                                                       \
    template std::optional<std::int64_t> MyHV_CoreDataManager::fetchInt64OfType<E>(const std::string&,             \
                                                                                   const Predicate&);

// The template bodies live in this file only, so an entity missing from this list compiles
// elsewhere but fails to link. A new table needs its line here.
PD_STORE_INSTANTIATE(DB_Users_Public)
PD_STORE_INSTANTIATE(DB_Users_Private)
PD_STORE_INSTANTIATE(DB_Users_Private_Conversations)
PD_STORE_INSTANTIATE(DB_Users_Private_Posts)
PD_STORE_INSTANTIATE(DB_Posts)
PD_STORE_INSTANTIATE(DB_Sections)
PD_STORE_INSTANTIATE(DB_Invitations)
PD_STORE_INSTANTIATE(DB_Conversations)
PD_STORE_INSTANTIATE(DB_Messages)
PD_STORE_INSTANTIATE(DB_Constants)
PD_STORE_INSTANTIATE(DB_Media)
PD_STORE_INSTANTIATE(DB_Message_Gaps)
#undef PD_STORE_INSTANTIATE
