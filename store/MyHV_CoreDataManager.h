#pragma once
// The store stack: one SQLite file (WAL), its schema and the generic row
// operations that know only entity types, predicates, columns and rows.
//
// Every operation takes the store lock (MyHV_DBManager::dbSynchObject) for its
// whole run and runs synchronously on the caller's thread. Nothing is reported
// to the caller: a failed fetch returns nothing and logs its fetch error line, a
// failed save logs "Save error: %@".
//
// Row writes (updateEntity) join the open transaction, which stands for the
// unsaved changes of the context: later fetches see them, and saveForced
// commits them. A commit that fails on a busy file keeps them for the next save.
// The first write of a transaction takes the file's write lock; while another
// connection holds it, the write waits (logged once) and is never dropped.
//
// Opening: the file is opened, configured and upgraded on first use. A file that
// cannot be opened or upgraded is logged ("Error setting up database: %@") and
// the app runs on without a store; a damaged file is moved aside (with its WAL
// files) and a fresh store is created in its place.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/store_entities.h"
#include "store/store_sqlite.h"

class MyHV_DBManager;

namespace pd::store {
// A filter with its bound values: an SQL condition over the entity's columns
// using ? placeholders (never values spliced into the text). Empty: no filter.
struct Predicate {
    std::string where;
    std::vector<SqlValue> args;
};
}  // namespace pd::store

class MyHV_CoreDataManager {
public:
    // The environment root; the store file is named after it.
    static constexpr const char* kEnvironmentRoot = "demo";

    // storePath empty: the app's store file in the documents folder.
    explicit MyHV_CoreDataManager(std::string storePath = {});
    ~MyHV_CoreDataManager();
    MyHV_CoreDataManager(const MyHV_CoreDataManager&) = delete;
    MyHV_CoreDataManager& operator=(const MyHV_CoreDataManager&) = delete;

    // Does nothing; the launch sequence calls it once.
    void initialize();

    // "MyPendrakeDataBase.sqlite" for the root "prod", "<root>_MyPendrakeDataBase.sqlite" otherwise.
    static std::string storeFileName(const std::string& root);
    // The documents folder joined with the file name of kEnvironmentRoot.
    static std::string defaultStorePath();
    std::string applicationDocumentsDirectory() const;
    const std::string& storePath() const { return storePath_; }

    // The facade that owns the store lock and the write watch. The DB manager
    // attaches itself; until then the stack uses a lock of its own.
    void setDBManager(MyHV_DBManager* dbManager);
    std::recursive_mutex& storeLock() const;

    // True when the store file is open (opening it on first call).
    bool hasStore();
    // Rows visited by full-table scans since the file was opened (diagnostics:
    // the lists that read a whole shared table are the only expected ones).
    std::int64_t fullScanSteps();
    // Pages read by the store's own connection since the file was opened (diagnostics).
    std::int64_t pagesRead();

    // A new row of the entity, not yet written.
    template <class E>
    E createEntity();
    // Writes the row's columns into the unsaved changes (insert when new, else
    // update); false when the write failed (logged).
    template <class E>
    bool updateEntity(E& row);
    // Removes the row from the unsaved changes when one is given.
    template <class E>
    void deleteEntity(const E* row);

    template <class E>
    std::optional<std::vector<E>> fetchAllEntitiesOfType();
    template <class E>
    std::optional<std::vector<E>> fetchEntitiesOfType(const pd::store::Predicate& predicate);
    // A limit of 0 or less fetches without a limit.
    template <class E>
    std::optional<std::vector<E>> fetchEntitiesOfType(const pd::store::Predicate& predicate, std::int64_t limit);
    template <class E>
    std::optional<std::vector<E>> fetchEntitiesOfType(const pd::store::Predicate& predicate, std::int64_t limit,
                                                      const std::string& orderColumn, bool ascending);
    // The single row with the largest (smallest) value of the column; nothing when none matches.
    template <class E>
    std::optional<E> fetchMaxValueOfType(const std::string& column, const pd::store::Predicate& predicate);
    template <class E>
    std::optional<E> fetchMinValueOfType(const std::string& column, const pd::store::Predicate& predicate);
    // The matching rows with one column left unread (null), as a large blob not wanted.
    template <class E>
    std::optional<std::vector<E>> fetchEntitiesOfTypeWithout(const pd::store::Predicate& predicate,
                                                             const std::string& leftOut);
    // The same with several columns left unread.
    template <class E>
    std::optional<std::vector<E>> fetchEntitiesOfTypeWithout(const pd::store::Predicate& predicate,
                                                             const std::vector<std::string>& leftOut);
    // How many rows match; nothing on a failed fetch.
    template <class E>
    std::optional<std::int64_t> countEntitiesOfType(const pd::store::Predicate& predicate);
    // One integer column of the first matching row, read alone (the row's other columns may be megabytes);
    // nothing when none matches, the value is null or the fetch fails.
    template <class E>
    std::optional<std::int64_t> fetchInt64OfType(const std::string& column, const pd::store::Predicate& predicate);

    // Commits the unsaved changes (left for the end of a batch while one runs).
    void saveForced();
    // Under the store lock: the saves between begin and end go in one commit, at the end.
    void beginBatch();
    void endBatch();
    // Saves at once, then records the write time on the DB manager.
    void scheduleSave();
    // Logs, then scheduleSave. The completion is never called.
    void saveWithCompletion(const std::function<void()>& completion);

private:
    template <class E>
    std::optional<std::vector<E>> fetchRows(const char* logName, const pd::store::Predicate& predicate,
                                            std::int64_t limit, const std::string& orderColumn, bool ascending,
                                            bool ordered, const std::vector<std::string>& leftOut = {});
    // The first row's first value of "SELECT <expression> FROM <entity> WHERE ...", as an integer.
    template <class E>
    std::optional<std::int64_t> fetchInt64(const std::string& expression, const pd::store::Predicate& predicate,
                                           bool nullIsNone);
    template <class E>
    std::optional<E> fetchExtreme(const char* logName, const std::string& column, const pd::store::Predicate& predicate,
                                  bool max);

    pd::store::SqliteDatabase* database();
    // A read on the main thread while another thread holds the store lock (a batch of received messages)
    // goes to a connection of its own: it sees what is committed and never waits for the writer. Its lock
    // is held as the store lock would be; nothing when there is no such connection.
    struct MainRead;
    std::unique_ptr<MainRead> mainReadWithoutWaiting();
    void openStore();
    bool openAndUpgrade(pf::OptError& error);
    void moveDamagedFileAside();
    bool beginIfNeeded();

    std::string storePath_;
    MyHV_DBManager* dbManager_ = nullptr;
    mutable std::recursive_mutex ownLock_;
    std::unique_ptr<pd::store::SqliteDatabase> db_;
    bool openAttempted_ = false;
    int batchDepth_ = 0;  // under the store lock
    std::atomic<bool> opened_{false};  // the file is open and upgraded
    std::mutex readerMutex_;
    std::unique_ptr<pd::store::SqliteDatabase> reader_;
    bool readerAttempted_ = false;  // under readerMutex_
};
