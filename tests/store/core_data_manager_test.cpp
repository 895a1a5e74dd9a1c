// The store stack: file name and place, unsaved changes (and a file another
// connection holds), fetch limits and orders, failed and damaged files, the
// schema and its upgrade.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/foundation/app_paths.h"
#include "store/store_schema.h"
#include "store_fixture.h"

namespace {

using pd::store::Predicate;
using pd::store::SqlValue;
using store_test::StoreFixture;

// A second, independent connection to the same file.
class RawDb {
public:
    // Opens the file, and creates it when it is missing, which the upgrade tests need: they remove
    // the store and build an old or foreign file in its place through this class.
    explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDb() { sqlite3_close(db_); }
    // Runs every statement in the string, stopping at the first that fails, and returns the SQLite
    // code. A whole schema script can thus be passed in one call and compared with SQLITE_OK.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    // Gives the first column of the first row. No row, a NULL value and a statement that does not
    // compile all give an empty string, so a caller cannot tell them apart.
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            // The text belongs to the statement and is gone after finalize, so it is copied into
            // out first.
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        // Finalize accepts a null statement, so a failed prepare may come through here as well.
        sqlite3_finalize(st);
        return out;
    }
    // The leading "0" keeps stoll from throwing on an empty text: "" becomes "0" and gives 0, "12"
    // becomes "012" and gives 12, as stoll reads base 10 by default. It suits counts and versions
    // only, since "-5" would become "0-5" and read as 0.
    std::int64_t number(const std::string& sql) { return std::stoll("0" + text(sql)); }
    // Collects one column of every row, with index counted from 0. A NULL becomes an empty string,
    // so the result has one entry for each row read; a statement that does not compile gives an
    // empty list.
    std::vector<std::string> column(const std::string& sql, int index = 0) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, index);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Builds a row that is not stored yet. Callers keep it in a variable, because updateEntity writes
// the new rowId back into the row it is given.
DB_Constants constantRow(const std::string& id, const std::string& json) {
    DB_Constants row;
    row.constantId = id;
    row.json_details = json;
    return row;
}

// The "prod" root gives the bare file name, while "demo" goes in front with an underscore. The
// default path is expected to carry the demo prefix, so this test holds only while demo is the
// active environment.
TEST(StoreFileName, NamedAfterTheEnvironmentRootInTheDocumentsFolder) {
    EXPECT_EQ(MyHV_CoreDataManager::storeFileName("prod"), "MyPendrakeDataBase.sqlite");
    EXPECT_EQ(MyHV_CoreDataManager::storeFileName("demo"), "demo_MyPendrakeDataBase.sqlite");
    EXPECT_EQ(MyHV_CoreDataManager::defaultStorePath(),
              pf::appDataFolder() + "/Documents/demo_MyPendrakeDataBase.sqlite");
    // A manager built without a path must settle on the same default path.
    MyHV_CoreDataManager core;
    EXPECT_EQ(core.storePath(), MyHV_CoreDataManager::defaultStorePath());
    EXPECT_EQ(core.applicationDocumentsDirectory(), pf::documentsFolder());
}

// Adds nothing to the fixture. TEST_F names the suite after the fixture class, so this keeps the
// store tests in a suite of their own.
class CoreDataTest : public StoreFixture {};

TEST_F(CoreDataTest, UnsavedChangesAreFetchedAndCommittedBySave) {
    auto row = core->createEntity<DB_Constants>();
    // A rowId of 0 marks a row that is not in the table yet; updateEntity replaces it below.
    EXPECT_EQ(row.rowId, 0);
    row.constantId = "A";
    row.json_details = "{}";
    ASSERT_TRUE(core->updateEntity(row));
    EXPECT_NE(row.rowId, 0);

    // Not yet saved: this connection sees it, another one does not.
    auto rows = core->fetchEntitiesOfType<DB_Constants>(Predicate{"constantId IS ?", {std::string("A")}});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    RawDb other(storePath());
    // The store runs in WAL mode, where a reader is not blocked by another connection's open
    // transaction and sees the last committed state, here an empty table.
    EXPECT_EQ(other.number("SELECT count(*) FROM DB_Constants"), 0);

    core->saveForced();
    EXPECT_EQ(other.number("SELECT count(*) FROM DB_Constants"), 1);

    // An update rewrites the same row.
    row.json_details = "{\"x\":1}";
    // The row still has the rowId and constantId of the first call, so a count of 1 below rules
    // out a second insert.
    ASSERT_TRUE(core->updateEntity(row));
    core->saveForced();
    EXPECT_EQ(other.number("SELECT count(*) FROM DB_Constants"), 1);
    EXPECT_EQ(other.text("SELECT json_details FROM DB_Constants"), "{\"x\":1}");
}

// Another connection holds the file's write lock (a second process on the same file) while a thread
// writes a row: the write waits for the file, not dropped, and the next save commits it.
TEST_F(CoreDataTest, AWriteMeetingTheFileLockedByAnotherConnectionIsKept) {
    // The store has to be set up before the lock is taken, so that the row's write is what meets
    // the lock and not the creation of the tables.
    ASSERT_TRUE(core->hasStore());
    RawDb other(storePath());
    // IMMEDIATE takes the write lock at once. A plain BEGIN would wait for its first write and
    // leave the file free for the writer.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    testing_support::LogCapture log;
    // The write runs on its own thread because it waits for the lock, which this thread has to
    // release. The log capture is created before it so that no line is missed.
    std::thread writer([this] {
        auto row = constantRow("Busy", "{}");
        core->updateEntity(row);
        core->saveForced();
    });
    // Two minutes is only an upper bound for a slow machine; the loop ends as soon as the lock
    // message is logged.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!log.contains("database is locked") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT: a return here would destroy a thread that is still joinable, which
    // ends the whole process.
    EXPECT_TRUE(log.contains("database is locked")) << "the write never met the lock";
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    writer.join();
    // If the writer's own save could not commit the row, this one has to. The other connection
    // then counts it, which proves that it reached the file.
    core->saveForced();
    EXPECT_EQ(other.number("SELECT count(*) FROM DB_Constants WHERE constantId = 'Busy'"), 1);
}

TEST_F(CoreDataTest, ValuesWithQuotesAndNonAsciiAreStoredVerbatim) {
    // Holds both kinds of quote, a statement separator, a comment mark, multi-byte characters and
    // the LIKE wildcards. Pasted into SQL text it would break the statement; as a bound value it
    // must come back byte for byte.
    const std::string tricky = "it's \"quoted\"; DROP TABLE DB_Constants; -- é ü 字 %_";
    auto row = constantRow(tricky, tricky);
    ASSERT_TRUE(core->updateEntity(row));
    core->saveForced();
    auto rows = core->fetchEntitiesOfType<DB_Constants>(Predicate{"constantId = ?", {tricky}});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().json_details, tricky);
}

TEST_F(CoreDataTest, LimitsAndOrders) {
    // Stored out of order on purpose: a fetch that ignored its order column would return 30, 10
    // for the first case and not 10, 20.
    for (int t : {30, 10, 20, 40}) {
        DB_Messages row;
        row.messageId = "m" + std::to_string(t);
        row.ownerId = "alice";
        row.timestamp_creation = t;
        ASSERT_TRUE(core->updateEntity(row));
    }
    core->saveForced();
    // Returns the timestamps, which identify the rows in this test. It dereferences the optional
    // unchecked, so callers assert first that the fetch succeeded.
    auto ids = [](const std::optional<std::vector<DB_Messages>>& rows) {
        std::vector<std::int64_t> out;
        for (auto& r : *rows) out.push_back(r.timestamp_creation);
        return out;
    };
    Predicate owner{"ownerId IS ?", {std::string("alice")}};
    struct Case {
        std::int64_t limit;
        bool ascending;
        std::vector<std::int64_t> expected;
    };
    // The order is applied before the limit: limit 2 descending gives 40, 30, the two highest of
    // all four. Limits of 0 and -1 both mean no limit.
    for (const Case& c : {Case{2, true, {10, 20}}, Case{2, false, {40, 30}}, Case{0, true, {10, 20, 30, 40}},
                          Case{-1, false, {40, 30, 20, 10}}}) {
        auto rows = core->fetchEntitiesOfType<DB_Messages>(owner, c.limit, "timestamp_creation", c.ascending);
        ASSERT_TRUE(rows);
        EXPECT_EQ(ids(rows), c.expected) << "limit " << c.limit;
    }
    // Without an order column the order of the rows is not promised, so only their number is
    // checked.
    EXPECT_EQ(core->fetchEntitiesOfType<DB_Messages>(owner, 3)->size(), 3u);
    EXPECT_EQ(core->fetchEntitiesOfType<DB_Messages>(owner, 0)->size(), 4u);
    // Max and min return the whole row that holds the extreme value, not the value alone.
    EXPECT_EQ(core->fetchMaxValueOfType<DB_Messages>("timestamp_creation", owner)->timestamp_creation, 40);
    EXPECT_EQ(core->fetchMinValueOfType<DB_Messages>("timestamp_creation", owner)->timestamp_creation, 10);
    EXPECT_EQ(core->countEntitiesOfType<DB_Messages>(owner), 4);
    EXPECT_EQ(core->fetchAllEntitiesOfType<DB_Messages>()->size(), 4u);
}

TEST_F(CoreDataTest, NullOwnerMatchesOnlyRowsWithoutOwner) {
    DB_Messages owned, orphan;
    owned.ownerId = "alice";
    ASSERT_TRUE(core->updateEntity(owned));
    ASSERT_TRUE(core->updateEntity(orphan));
    core->saveForced();
    // A default SqlValue binds NULL. "IS ?" matches NULL with NULL, whereas "= ?" would match no
    // row at all, so owner predicates use IS to cover a missing owner too.
    auto rows = core->fetchEntitiesOfType<DB_Messages>(Predicate{"ownerId IS ?", {SqlValue{}}});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE(rows->front().ownerId);
}

TEST_F(CoreDataTest, MaxAndMinWithoutMatchReturnNothingAndLogTheirLine) {
    testing_support::LogCapture log;
    // Nothing matches this owner. Max and min have no row to return then, and they log it as a
    // fetch error although the query itself is valid.
    Predicate none{"ownerId IS ?", {std::string("nobody")}};
    EXPECT_FALSE(core->fetchMaxValueOfType<DB_Messages>("timestamp_creation", none));
    EXPECT_FALSE(core->fetchMinValueOfType<DB_Messages>("timestamp_creation", none));
    EXPECT_TRUE(log.contains("Fetch error - fetchMaxValueOfType: "));
    EXPECT_TRUE(log.contains("Fetch error - fetchMinValueOfType: "));
}

TEST_F(CoreDataTest, UnknownOrderColumnIsAFetchErrorNotSql) {
    testing_support::LogCapture log;
    // A column name cannot be bound like a value, so an unknown one has to be refused before it
    // gets into the statement. The caller sees a missing result, which differs from an empty list.
    auto rows = core->fetchEntitiesOfType<DB_Messages>(Predicate{}, 1, "timestamp_creation; DROP TABLE x", true);
    EXPECT_FALSE(rows);
    EXPECT_TRUE(log.contains("Fetch error - fetchEntitiesOfType:withlimitAndOrder"));
}

TEST_F(CoreDataTest, SaveWithCompletionMovesTheWriteTimeAndNeverCallsTheCompletion) {
    // The write time is taken from this test clock. The later 9000 differs from it, so a
    // saveForced that moved the write time would show.
    nowMillis = 5000;
    bool called = false;
    core->saveWithCompletion([&] { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(db->lastWrite(), 5000);
    // The save at resign-active does not count as a write.
    nowMillis = 9000;
    core->saveForced();
    EXPECT_EQ(db->lastWrite(), 5000);
}

TEST_F(CoreDataTest, SchemaMatchesTheRowTypes) {
    ASSERT_TRUE(core->hasStore());
    RawDb raw(storePath());
    auto check = [&](const char* table, auto columns) {
        std::vector<std::string> expected;
        for (auto& c : columns) expected.emplace_back(c.name);
        EXPECT_EQ(raw.column(std::string("PRAGMA table_info(") + table + ")", 1), expected) << table;
    };
    // Each table is checked by a line of its own, so a new row type needs one here as well.
    check(DB_Users_Public::entityName, DB_Users_Public::columns);
    check(DB_Users_Private::entityName, DB_Users_Private::columns);
    check(DB_Users_Private_Conversations::entityName, DB_Users_Private_Conversations::columns);
    check(DB_Users_Private_Posts::entityName, DB_Users_Private_Posts::columns);
    check(DB_Posts::entityName, DB_Posts::columns);
    check(DB_Sections::entityName, DB_Sections::columns);
    check(DB_Invitations::entityName, DB_Invitations::columns);
    check(DB_Conversations::entityName, DB_Conversations::columns);
    check(DB_Messages::entityName, DB_Messages::columns);
    check(DB_Constants::entityName, DB_Constants::columns);
    check(DB_Media::entityName, DB_Media::columns);
    EXPECT_EQ(raw.number("PRAGMA user_version"), pd::store::kStoreSchemaVersion);
    // WAL mode is recorded in the file itself, which is why a second connection can read it back.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

// Version 1 as it shipped: the tables and the key indexes only.
const char* kVersion1Schema = R"sql(
CREATE TABLE DB_Users_Public (userId TEXT, ownerId TEXT, status TEXT, json_details TEXT, json_status TEXT,
    json_counters TEXT, firstname TEXT, lastname TEXT, city TEXT, affiliation TEXT, specialization TEXT);
CREATE INDEX DB_Users_Public_key ON DB_Users_Public (userId, ownerId);
CREATE TABLE DB_Users_Private (userId TEXT, json_details TEXT, json_counters TEXT);
CREATE INDEX DB_Users_Private_key ON DB_Users_Private (userId);
CREATE TABLE DB_Users_Private_Conversations (userId TEXT, conversationId TEXT, json_details TEXT,
    timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Users_Private_Conversations_key ON DB_Users_Private_Conversations (userId, conversationId);
CREATE TABLE DB_Users_Private_Posts (userId TEXT, postId TEXT, json_details TEXT,
    timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Users_Private_Posts_key ON DB_Users_Private_Posts (userId, postId);
CREATE TABLE DB_Posts (postId TEXT, ownerId TEXT, sectionId TEXT, conversationId TEXT, json_main TEXT,
    json_details TEXT, json_counters TEXT, timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Posts_key ON DB_Posts (postId, ownerId);
CREATE TABLE DB_Sections (sectionId TEXT, json_details TEXT, json_counters TEXT);
CREATE INDEX DB_Sections_key ON DB_Sections (sectionId);
CREATE TABLE DB_Invitations (invitationId TEXT, userId TEXT, status TEXT, json_details TEXT,
    timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Invitations_key ON DB_Invitations (invitationId, userId);
CREATE TABLE DB_Conversations (conversationId TEXT, ownerId TEXT, conversation_type TEXT, json_details TEXT,
    json_counters TEXT, json_users TEXT, json_last_message TEXT);
CREATE INDEX DB_Conversations_key ON DB_Conversations (conversationId, ownerId);
CREATE TABLE DB_Messages (messageId TEXT, ownerId TEXT, conversationId TEXT, conversation_type TEXT,
    message_type TEXT, status TEXT, json_details TEXT, json_media TEXT, json_recipients TEXT,
    timestamp_creation INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Messages_key ON DB_Messages (messageId, ownerId);
CREATE TABLE DB_Constants (constantId TEXT, json_details TEXT);
CREATE INDEX DB_Constants_key ON DB_Constants (constantId);
CREATE TABLE DB_Media (mediaId TEXT, ownerId TEXT, media_type TEXT, data_url TEXT, data_status TEXT,
    data_size TEXT, thumbnail_url TEXT, thumbnail_data_status TEXT, caption TEXT, data BLOB, thumbnail_data BLOB,
    thumbnail_width INTEGER NOT NULL DEFAULT 0, thumbnail_height INTEGER NOT NULL DEFAULT 0,
    timestamp_update INTEGER NOT NULL DEFAULT 0);
CREATE INDEX DB_Media_key ON DB_Media (mediaId, ownerId);
PRAGMA user_version = 1;
)sql";

TEST_F(CoreDataTest, UpgradesAVersion1FileKeepingItsRows) {
    // The manager holds a reference to core, so it goes first. Both must be gone before the file
    // is removed and replaced.
    db.reset();
    core.reset();
    std::filesystem::remove(storePath());
    {
        // The inner block closes this connection before the store opens the file for its upgrade.
        RawDb v1(storePath());
        ASSERT_EQ(v1.exec(kVersion1Schema), SQLITE_OK);
        ASSERT_EQ(v1.exec("INSERT INTO DB_Messages (messageId, ownerId, conversationId, timestamp_creation) "
                          "VALUES ('m1', 'alice', 'c1', 7)"),
                  SQLITE_OK);
        // A document kept as bytes, before files were used.
        ASSERT_EQ(v1.exec("INSERT INTO DB_Media (mediaId, ownerId, media_type, data) "
                          "VALUES ('d1', 'alice', 'PDF', x'0102')"),
                  SQLITE_OK);
    }
    openStore();
    auto media = core->fetchEntitiesOfType<DB_Media>(Predicate{"mediaId IS ?", {std::string("d1")}});
    ASSERT_TRUE(media);
    ASSERT_EQ(media->size(), 1u);
    EXPECT_EQ(media->front().data, (std::vector<std::uint8_t>{1, 2}));
    // The version 1 table has no data_file column. After the upgrade it is empty for old rows, and
    // their bytes stay in data, here x'0102' read as {1, 2}.
    EXPECT_FALSE(media->front().data_file);
    auto rows = core->fetchEntitiesOfType<DB_Messages>(
        Predicate{"ownerId IS ? AND conversationId IS ?", {std::string("alice"), std::string("c1")}}, 10,
        "timestamp_creation", true);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().messageId, "m1");
    EXPECT_EQ(rows->front().timestamp_creation, 7);

    RawDb raw(storePath());
    EXPECT_EQ(raw.number("PRAGMA user_version"), pd::store::kStoreSchemaVersion);
    auto indexes = raw.column("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'DB_Messages'");
    std::set<std::string> names(indexes.begin(), indexes.end());
    // Version 1 gives DB_Messages only its key index, so both of these can come only from the
    // upgrade. The names go into a set because the query promises no order.
    EXPECT_TRUE(names.count("DB_Messages_page"));
    EXPECT_TRUE(names.count("DB_Messages_unread"));
}

TEST_F(CoreDataTest, AFailedUpgradeStepLeavesTheFileAtItsVersion) {
    db.reset();
    core.reset();
    std::filesystem::remove(storePath());
    {
        RawDb v1(storePath());
        ASSERT_EQ(v1.exec(kVersion1Schema), SQLITE_OK);
        // An index of the same name makes step 2 fail half-way.
        ASSERT_EQ(v1.exec("CREATE INDEX DB_Posts_time ON DB_Posts (postId)"), SQLITE_OK);
    }
    testing_support::LogCapture log;
    openStore();
    EXPECT_FALSE(core->hasStore());
    EXPECT_TRUE(log.contains("Error setting up database: "));
    RawDb raw(storePath());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 1);
    // The failed step must leave nothing behind. With the version still at 1 the step would run
    // again at the next open, and a leftover index could make it fail once more.
    EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_schema WHERE name = 'DB_Messages_page'"), 0);
}

TEST_F(CoreDataTest, AFileOfANewerVersionIsLeftAloneAndTheAppRunsOn) {
    db.reset();
    core.reset();
    std::filesystem::remove(storePath());
    {
        RawDb newer(storePath());
        // Version 99 stands for any schema newer than this code knows, so it has to stay above
        // kStoreSchemaVersion.
        ASSERT_EQ(newer.exec("CREATE TABLE future (x); PRAGMA user_version = 99;"), SQLITE_OK);
    }
    testing_support::LogCapture log;
    openStore();
    EXPECT_FALSE(core->hasStore());
    EXPECT_TRUE(log.contains("Error setting up database: "));
    // Without a store a fetch gives no result at all, not an empty list, so callers can tell a
    // failure from an empty table.
    EXPECT_FALSE(core->fetchAllEntitiesOfType<DB_Constants>());
    EXPECT_TRUE(log.contains("Fetch error - fetchAllEntitiesOfType: "));
    RawDb raw(storePath());
    // Unlike a damaged file, which is moved aside, a newer one keeps its place and its version.
    EXPECT_EQ(raw.number("PRAGMA user_version"), 99);
}

TEST_F(CoreDataTest, AStoreThatCannotBeOpenedIsLoggedAndEveryCallStillReturns) {
    db.reset();
    core.reset();
    // A plain file where the folder should be: the store cannot be created.
    std::ofstream(dir.file("blocker")) << "x";
    testing_support::LogCapture log;
    // The path leads through a plain file as if it were a folder, so opening fails whatever the
    // rights of the user running the test. The manager is rebuilt after core because it refers to
    // it.
    core = std::make_unique<MyHV_CoreDataManager>(dir.file("blocker/store.sqlite"));
    db = std::make_unique<MyHV_DBManager>(*core);
    EXPECT_FALSE(core->hasStore());
    EXPECT_TRUE(log.contains("Error setting up database: "));

    auto row = constantRow("A", "{}");
    EXPECT_FALSE(core->updateEntity(row));
    nowMillis = 777;
    // An empty completion is accepted as well, even when the save fails.
    core->saveWithCompletion({});
    EXPECT_TRUE(log.contains("Save error: "));
    EXPECT_EQ(db->lastWrite(), 777);  // a failed save still counts as a write
    EXPECT_FALSE(core->fetchEntitiesOfType<DB_Constants>(Predicate{}));
    EXPECT_TRUE(log.contains("Fetch error - fetchEntitiesOfType: "));
}

TEST_F(CoreDataTest, ADamagedFileIsMovedAsideAndAFreshStoreCreated) {
    db.reset();
    core.reset();
    std::filesystem::remove(storePath());
    {
        std::ofstream out(storePath(), std::ios::binary);
        // Writes 512 times 28 bytes, 14336 in all. SQLite knows its files by their first bytes, so
        // this text is refused as no database, whereas an empty file would simply be taken for a
        // new one.
        for (int i = 0; i < 512; ++i) out << "this is not a database file ";
    }
    testing_support::LogCapture log;
    openStore();
    ASSERT_TRUE(core->hasStore());
    EXPECT_TRUE(log.contains("moved aside"));

    int asideCount = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) ++asideCount;
    // Exactly one file moved aside means that the damaged content was kept and that the fresh
    // store was not taken for damaged in turn.
    EXPECT_EQ(asideCount, 1);

    // The fresh store must also take and commit a row, which a separate connection then reads from
    // the original path.
    auto row = constantRow("A", "{}");
    ASSERT_TRUE(core->updateEntity(row));
    core->saveForced();
    RawDb raw(storePath());
    EXPECT_EQ(raw.number("SELECT count(*) FROM DB_Constants"), 1);
}

}  // namespace
