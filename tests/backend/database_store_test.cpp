// The back end's durable store: commits go to a journal that is folded into
// the leaves later; what is read back never depends on when the folds ran.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "backend/database_store.h"
#include "support/small_disk.h"
#include "support/test_support.h"

using backend::db::DatabaseStore;
using backend::db::StoreOp;

namespace {

using Kind = StoreOp::Kind;

std::unique_ptr<DatabaseStore> openStore(const std::string& file) {
    pf::OptError e;
    auto s = DatabaseStore::open(file, true, e);
    EXPECT_TRUE(s) << (e ? e->description : "");
    return s;
}

pf::Json loaded(DatabaseStore& s) {
    pf::OptError e;
    auto root = s.load(e);
    EXPECT_FALSE(e);
    return root ? root->toJson() : pf::Json();
}

// Batches whose order matters: a leaf turned into a map, a subtree removed and
// written again, a map replaced by a leaf.
const std::vector<std::vector<StoreOp>> kBatches = {
    {{Kind::Put, "/a/x", "1"}, {Kind::Put, "/a/y/z", "\"t\""}, {Kind::Put, "/leaf", "5"}},
    {{Kind::DeleteExact, "/leaf", {}},
     {Kind::Put, "/leaf/child", "true"},
     {Kind::DeleteSubtree, "/a/y", {}},
     {Kind::Put, "/a/y", "2.5"}},
    {{Kind::DeleteSubtree, "/a", {}}, {Kind::Put, "/a", "\"now a leaf\""}, {Kind::Put, "/b/c", "3"}},
    {{Kind::DeleteExact, "/b/c", {}}, {Kind::Put, "/b/d", "4"}},
};
const char* kExpected = R"({"a":"now a leaf","leaf":{"child":true},"b":{"d":4}})";

}  // namespace

// Folds after none, some or every batch; the journal left at close is folded
// when the file opens again.
TEST(DatabaseStore, WhatIsReadBackDoesNotDependOnWhenFoldsRan) {
    struct Case {
        const char* name;
        std::vector<bool> foldAfter;  // per batch
    };
    const Case cases[] = {
        {"never", {false, false, false, false}},
        {"after the first", {true, false, false, false}},
        {"after every batch", {true, true, true, true}},
        {"between", {false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        std::string file = dir.file("database.sqlite");
        {
            auto s = openStore(file);
            ASSERT_TRUE(s);
            for (std::size_t i = 0; i < kBatches.size(); ++i) {
                ASSERT_FALSE(s->commit(kBatches[i]));
                if (c.foldAfter[i]) {
                    ASSERT_FALSE(s->fold());
                    EXPECT_EQ(s->journalled(), 0u);
                }
            }
            EXPECT_EQ(loaded(*s), pf::Json::parse(kExpected)) << "read back before closing";
        }
        auto s = openStore(file);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->journalled(), 0u);
        EXPECT_EQ(loaded(*s), pf::Json::parse(kExpected));
    }
}

// A batch large enough to go to the leaves at once lands after the journalled
// batches before it (which it overwrites in part), and leaves no journal.
TEST(DatabaseStore, LargeBatchGoesToTheLeavesAfterTheJournal) {
    testing_support::TempDir dir;
    std::string file = dir.file("database.sqlite");
    std::vector<StoreOp> large = {{Kind::DeleteExact, "/b/d", {}}, {Kind::Put, "/b/d/e", "6"}};
    pf::Json many = pf::Json::object();
    for (std::size_t i = 0; large.size() < DatabaseStore::kDirectRows; ++i) {
        large.push_back({Kind::Put, "/many/k" + std::to_string(i), std::to_string(i)});
        many["k" + std::to_string(i)] = i;
    }
    pf::Json expected = pf::Json::parse(kExpected);
    expected["b"]["d"] = {{"e", 6}};
    expected["many"] = many;
    {
        auto s = openStore(file);
        ASSERT_TRUE(s);
        for (const auto& batch : kBatches) ASSERT_FALSE(s->commit(batch));
        EXPECT_GT(s->journalled(), 0u);
        ASSERT_FALSE(s->commit(large));
        EXPECT_EQ(s->journalled(), 0u);
        EXPECT_EQ(loaded(*s), expected) << "read back before closing";
    }
    auto s = openStore(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(loaded(*s), expected);
}

// A file written before the journal existed opens with its leaves and takes
// new commits.
TEST(DatabaseStore, FileWithoutJournalOpens) {
    testing_support::TempDir dir;
    std::string file = dir.file("database.sqlite");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE leaves(path TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                           "INSERT INTO leaves VALUES('/old/x', '7');"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    {
        auto s = openStore(file);
        ASSERT_TRUE(s);
        EXPECT_EQ(loaded(*s), pf::Json::parse(R"({"old":{"x":7}})"));
        ASSERT_FALSE(s->commit({{Kind::Put, "/new", "true"}}));
    }
    auto s = openStore(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(loaded(*s), pf::Json::parse(R"({"old":{"x":7},"new":true})"));
}

// Side records go with the leaves in the same commits, through the journal or
// straight to the leaves, stay out of the tree, and are dropped by key.
TEST(DatabaseStore, SideRecordsCommitWithTheLeavesAndStayOutOfTheTree) {
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "a batch that goes to the leaves at once" : "journalled batches");
        testing_support::TempDir dir;
        std::string file = dir.file("database.sqlite");
        std::vector<StoreOp> last = {{Kind::DropRecordsBefore, "2", {}}, {Kind::PutRecord, "3/c", "three"}};
        for (std::size_t i = 0; large && last.size() < DatabaseStore::kDirectRows; ++i)
            last.push_back({Kind::Put, "/k" + std::to_string(i), "1"});
        {
            auto s = openStore(file);
            ASSERT_TRUE(s);
            ASSERT_FALSE(s->commit({{Kind::Put, "/a", "1"}, {Kind::PutRecord, "1/a", "one"}}));
            ASSERT_FALSE(s->commit({{Kind::PutRecord, "2/b", "two"}}));
            ASSERT_FALSE(s->commit(last));
        }
        auto s = openStore(file);
        ASSERT_TRUE(s);
        EXPECT_EQ(loaded(*s)["a"], pf::Json(1));
        EXPECT_EQ(loaded(*s).size(), large ? DatabaseStore::kDirectRows - 1 : 1u);
        pf::OptError e;
        EXPECT_EQ(s->loadRecords(e), (std::vector<std::pair<std::string, std::string>>{{"2/b", "two"}, {"3/c", "three"}}));
        EXPECT_FALSE(e);
    }
}

// A disk with no room at all: the file opens and reads the journal a crash left with the leaves,
// writing nothing; commits are refused until there is room, then taken, and the journal folded.
TEST(DatabaseStore, ReadsOnAFullDiskAndWritesOnceThereIsRoom) {
    testing_support::TempDir dir;
    testing_support::SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.whyNot();
    std::string file = disk.path() + "/database.sqlite";
    using Records = std::vector<std::pair<std::string, std::string>>;
    {
        auto s = openStore(file);
        ASSERT_TRUE(s);
        ASSERT_FALSE(s->commit(kBatches[0]));
        ASSERT_FALSE(s->fold());
        for (std::size_t i = 1; i < kBatches.size(); ++i) ASSERT_FALSE(s->commit(kBatches[i]));
        ASSERT_FALSE(s->commit({{Kind::PutRecord, "1/a", "one"}, {Kind::PutRecord, "2/b", "two"}}));
        ASSERT_FALSE(s->commit({{Kind::DropRecordsBefore, "2", {}}}));
        EXPECT_GT(s->journalled(), 0u);
    }
    ASSERT_TRUE(disk.fill());

    auto s = openStore(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(loaded(*s), pf::Json::parse(kExpected));
    pf::OptError e;
    EXPECT_EQ(s->loadRecords(e), (Records{{"2/b", "two"}}));
    EXPECT_FALSE(e);
    EXPECT_TRUE(s->commit({{Kind::Put, "/b/e", "5"}}));

    disk.free();
    ASSERT_FALSE(s->commit({{Kind::Put, "/b/e", "5"}}));
    ASSERT_FALSE(s->fold());
    EXPECT_EQ(s->journalled(), 0u);
    s.reset();
    s = openStore(file);
    ASSERT_TRUE(s);
    pf::Json expected = pf::Json::parse(kExpected);
    expected["b"]["e"] = 5;
    EXPECT_EQ(loaded(*s), expected);
    EXPECT_EQ(s->loadRecords(e), (Records{{"2/b", "two"}}));
}
