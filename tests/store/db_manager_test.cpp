// The store facade: the update watch with a fixed clock, the store lock shared
// with the stack, and a store that survives its writer being killed mid-burst.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/foundation/dispatch.h"
#include "store/MyHV_Messages_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

class DBManagerTest : public StoreFixture {};

TEST_F(DBManagerTest, InitializeCreatesTheTableManagersAndAnIdleWatch) {
    EXPECT_TRUE(db->messagesDBManager());
    EXPECT_TRUE(db->postsDBManager());
    EXPECT_TRUE(db->usersPublicDBManager());
    EXPECT_TRUE(db->usersPrivateDBManager());
    EXPECT_TRUE(db->conversationsDBManager());
    EXPECT_TRUE(db->sectionsDBManager());
    EXPECT_TRUE(db->constantsDBManager());
    EXPECT_TRUE(db->invitationsDBManager());
    EXPECT_TRUE(db->mediaDBManager());
    EXPECT_FALSE(db->startedUpdate());
    EXPECT_FALSE(db->finishedUpdate());
    EXPECT_EQ(db->lastWrite(), 0);
    EXPECT_EQ(&core->storeLock(), &db->dbSynchObject());
}

TEST_F(DBManagerTest, WhatItsOwnerMustWireIsCheckedAndHandedToEveryRecordItMakes) {
    // Without a signed-in member source every row would be keyed by nobody: start-up fails.
    MyHV_CoreDataManager otherCore(dir.file("other.sqlite"));
    MyHV_DBManager unwired(otherCore);
    EXPECT_THROW(unwired.initialize(), std::logic_error);
    // The records the tables make hold the owner's services.
    auto services = std::make_shared<MyHV_RecordServices>();
    db->setRecordServices(services);
    db->messagesDBManager()->insertUpdateMessage_withNewStatus("m1", "SENT");
    auto message = db->messagesDBManager()->getMessageById("m1");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->recordServices(), services);
    EXPECT_EQ(message->recipients()->recordServices(), services);
}

TEST_F(DBManagerTest, IsCalmAnswersYesOnceAfterMoreThan3000msWithoutWrite) {
    nowMillis = 10'000;
    EXPECT_FALSE(db->isCalm());  // the watch was never started
    nowMillis = 100'000;
    EXPECT_FALSE(db->isCalm());

    db->startUpdateAfterLogin();  // at 100'000
    struct Step {
        std::int64_t now;
        bool write;
        bool calm;
    };
    const Step steps[] = {
        {101'000, true, false},   // a write moves the quiet period's start to 101'000
        {104'000, false, false},  // exactly 3000 ms: not yet
        {104'001, false, true},   // 3001 ms: calm, once
        {104'002, false, false},
        {200'000, false, false},  // finished until the next start
    };
    for (const Step& s : steps) {
        nowMillis = s.now;
        if (s.write) core->saveWithCompletion({});
        EXPECT_EQ(db->isCalm(), s.calm) << "at " << s.now;
    }

    // A new start watches again, from the start time.
    nowMillis = 300'000;
    db->startUpdateAfterLogin();
    nowMillis = 303'000;
    EXPECT_FALSE(db->isCalm());
    nowMillis = 303'001;
    EXPECT_TRUE(db->isCalm());
}

TEST_F(DBManagerTest, OnlyOneOfManyConcurrentPollersSeesTheCalm) {
    db->startUpdateAfterLogin();
    nowMillis += 5000;
    std::atomic<int> yes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                if (db->isCalm()) ++yes;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), 1);
}

TEST_F(DBManagerTest, WritesOfManyThreadsAreSerialisedByTheStoreLock) {
    auto messages = db->messagesDBManager();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string id = "m" + std::to_string(t) + "_" + std::to_string(i);
                messages->insertUpdateMessage_withDictionary(
                    id, {{"details", {{"messageId", id}, {"conversationId", "c"}, {"timestamp_creation", i + 1}}}});
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(messages->getMessagesForConversation("c", 0).size(), 200u);
}

// A batch holds the store lock on another thread (a burst being stored): a read on the main thread meanwhile
// answers at once with what is committed, without the batch's rows, which all come with its one commit.
TEST_F(DBManagerTest, AMainThreadReadDoesNotWaitForABatchOnAnotherThread) {
    ASSERT_TRUE(pf::isMainThread());
    auto messages = db->messagesDBManager();
    auto store = [&](const std::string& id) {
        messages->insertUpdateMessage_withDictionary(
            id, {{"details", {{"messageId", id}, {"conversationId", "c"}, {"timestamp_creation", 1}}}});
    };
    store("before");
    std::promise<void> holding, released;
    auto release = released.get_future().share();
    std::atomic<bool> stillHolding{true};
    std::thread writer([&] {
        MyHV_DBManager::Batch batch(*db);
        store("inBatch1");
        store("inBatch2");
        holding.set_value();
        // Bounded: a read that waited for the lock ends the batch by itself, and the test fails below.
        release.wait_for(std::chrono::seconds(20));
        stillHolding = false;
    });
    holding.get_future().wait();
    EXPECT_TRUE(messages->getMessageById("before"));
    EXPECT_FALSE(messages->getMessageById("inBatch1")) << "not committed yet";
    EXPECT_EQ(messages->getMessagesForConversation("c", 0).size(), 1u);
    EXPECT_TRUE(stillHolding) << "the read waited for the batch";
    released.set_value();
    writer.join();
    EXPECT_TRUE(messages->getMessageById("inBatch1"));
    EXPECT_TRUE(messages->getMessageById("inBatch2"));
    // On another thread a read waits for the lock, and so sees what its holder wrote.
    std::thread([&] { EXPECT_EQ(messages->getMessagesForConversation("c", 0).size(), 3u); }).join();
}

// The child writes messages one by one and reports each stored id on a pipe;
// it is killed without warning half-way. Every reported message must be there
// and the file must pass SQLite's integrity check.
TEST_F(DBManagerTest, KillDuringABurstOfWritesLeavesAConsistentStore) {
    ASSERT_TRUE(core->hasStore());
    db.reset();
    core.reset();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        MyHV_CoreDataManager childCore(storePath());
        MyHV_DBManager childDb(childCore);
        childDb.setLoggedUserSource([] { return std::optional<std::string>("alice"); });
        childDb.initialize();
        auto messages = childDb.messagesDBManager();
        for (int i = 1;; ++i) {
            std::string id = "m" + std::to_string(i);
            messages->insertUpdateMessage_withDictionary(
                id, {{"details", {{"messageId", id}, {"conversationId", "c"}, {"senderId", "bob"},
                                  {"timestamp_creation", i}, {"text", std::string(200, 'x')}}}});
            if (write(fds[1], &i, sizeof i) != sizeof i) _exit(1);
        }
    }
    close(fds[1]);
    int acknowledged = 0, value = 0;
    while (acknowledged < 300 && read(fds[0], &value, sizeof value) == sizeof value) acknowledged = value;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &value, sizeof value) == sizeof value) acknowledged = value;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(acknowledged, 300);

    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

    openStore();
    auto messages = db->messagesDBManager();
    EXPECT_GE(messages->getMessageMaxTimestampForConversation("c"), acknowledged);
    auto all = messages->getMessagesForConversation("c", 0);
    EXPECT_GE(all.size(), static_cast<std::size_t>(acknowledged));
    for (int i = 1; i <= acknowledged; ++i) ASSERT_TRUE(messages->getMessageById("m" + std::to_string(i))) << i;
    // The store takes writes again.
    messages->insertUpdateMessage_withNewStatus("m1", "READ");
    EXPECT_EQ(messages->getMessageById("m1")->status(), "READ");
}

}  // namespace
