// A commit that fails (a full disk): the writes it held, and those decided on what they made, are taken
// back out of the tree. Their writers are told they failed, and nobody reads or hears them; once commits
// succeed again, writes land.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "backend/database_engine.h"
#include "backend/database_rules.h"
#include "support/test_support.h"
#include "tests/backend/tree_path.h"

using backend::DatabaseEngine;
using backend::DatabaseMessage;
using backend::db::Path;
using namespace std::chrono_literals;

namespace {

// Commits fail while full; hold() makes the next commit wait in the fault until let go.
class FailingDisk {
public:
    pf::OptError fault() {
        std::unique_lock lock(mutex_);
        if (holding_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
            held_ = false;
        }
        if (full_) return backend::db::makeError(backend::db::kErrorUnavailable, "database or disk is full");
        return std::nullopt;
    }
    void setFull(bool full) {
        std::lock_guard lock(mutex_);
        full_ = full;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool full_ = false, holding_ = false, held_ = false;
};

class Recorder : public backend::DatabaseSession {
public:
    void receive(const DatabaseMessage& m) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(m);
        changed_.notify_all();
    }
    // The answer to a write, waited for.
    std::optional<DatabaseMessage> result(std::uint64_t requestId) {
        return waitFor([&](const DatabaseMessage& m) {
            return m.kind == DatabaseMessage::Kind::WriteResult && m.requestId == requestId;
        });
    }
    // The first message about a listen at path, waited for.
    std::optional<DatabaseMessage> listened(const Path& path) {
        return waitFor([&](const DatabaseMessage& m) {
            return m.listenComplete == path || (m.kind == DatabaseMessage::Kind::ListenRevoked && m.path == path);
        });
    }
    // Every value the data messages carried, as "path=json".
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_)
            for (const auto& [path, node] : m.changes)
                out.push_back(path.toString() + "=" + (node ? node->toJson() : pf::Json()).dump());
        return out;
    }

private:
    template <class Pred>
    std::optional<DatabaseMessage> waitFor(Pred pred) {
        std::unique_lock lock(mutex_);
        std::optional<DatabaseMessage> found;
        changed_.wait_for(lock, 10s, [&] {
            for (const auto& m : messages_)
                if (pred(m)) found = m;
            return found.has_value();
        });
        return found;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DatabaseMessage> messages_;
};

std::unique_ptr<DatabaseEngine> openEngine(const std::string& folder, FailingDisk* disk, bool rules = false) {
    backend::DatabaseOptions options;
    options.rulesEnabled = rules;
    if (disk) options.commitFault = [disk] { return disk->fault(); };
    pf::OptError e;
    auto engine = DatabaseEngine::open(folder, options, e);
    EXPECT_TRUE(engine) << (e ? e->description : "");
    return engine;
}

bool refused(const std::optional<DatabaseMessage>& m) {
    return m && m->error && m->error->code == backend::db::kErrorUnavailable && !m->stale;
}

const pf::Json kBefore = {{"a", 1}, {"leaf", 5}, {"m", {{"x", 1}, {"y", 1}}}};

}  // namespace

TEST(DatabaseFailedCommit, RefusedWritesAreNeitherReadNorHeardAndLaterWritesLand) {
    testing_support::TempDir dir;
    FailingDisk disk;
    {
        auto engine = openEngine(dir.path(), &disk);
        ASSERT_TRUE(engine);
        auto& db = *engine;
        ASSERT_FALSE(db.updateChildValuesAndWait(Path(), kBefore));
        auto listener = std::make_shared<Recorder>();
        auto heard = db.connect(listener, std::string("l"));
        db.listen(*heard, Path(), {});
        ASSERT_TRUE(listener->listened(Path()));
        auto writer = std::make_shared<Recorder>();
        auto writes = db.connect(writer, std::string("w"));
        ASSERT_TRUE(heard && writes);

        disk.setFull(true);
        // A write alone in its commit; one of several locations, one of them below a leaf it turns into a
        // map; a server write.
        db.write(*writes, 1, {{P("a"), 2}});
        EXPECT_TRUE(refused(writer->result(1)));
        EXPECT_EQ(db.value(Path()), kBefore);
        db.write(*writes, 2, {{P("m/x"), 2}, {P("m/y"), nullptr}, {P("leaf/b"), 3}});
        EXPECT_TRUE(refused(writer->result(2)));
        EXPECT_EQ(db.value(Path()), kBefore);
        EXPECT_TRUE(db.updateChildValuesAndWait(Path(), {{"a", 3}, {"n/new", 1}}));
        EXPECT_EQ(db.value(Path()), kBefore);

        // Writes decided on a refused one while its commit runs: a compare-and-set that expects it, a
        // transaction that adds to it, a listen that would read it first.
        disk.hold();
        db.write(*writes, 3, {{P("a"), 10}});
        ASSERT_TRUE(disk.waitHeld());
        db.write(*writes, 4, {{P("a"), 11}}, pf::Json(10));
        std::promise<pf::OptError> transaction;
        db.runTransaction(
            P("a"), [](const pf::Json& v) -> std::optional<pf::Json> { return v.get<int>() + 1; },
            [&](pf::OptError e) { transaction.set_value(e); });
        auto late = std::make_shared<Recorder>();
        auto lateReads = db.connect(late, std::string("r"));
        ASSERT_TRUE(lateReads);
        db.listen(*lateReads, P("a"), {});
        disk.letGo();
        EXPECT_TRUE(refused(writer->result(3)));
        EXPECT_TRUE(refused(writer->result(4)));
        auto transactionError = transaction.get_future().get();
        EXPECT_TRUE(transactionError && transactionError->code == backend::db::kErrorUnavailable);
        auto first = late->listened(P("a"));
        ASSERT_TRUE(first);
        ASSERT_EQ(first->changes.size(), 1u);
        EXPECT_EQ(first->changes[0].second->toJson(), 1);
        EXPECT_EQ(db.value(Path()), kBefore);
        db.flush();
        EXPECT_EQ(listener->heard(), std::vector<std::string>{"/=" + kBefore.dump()});

        // Room again: writes land, on the tree as it was.
        disk.setFull(false);
        db.write(*writes, 5, {{P("a"), 20}});
        auto landed = writer->result(5);
        ASSERT_TRUE(landed);
        EXPECT_FALSE(landed->error);
        std::promise<pf::OptError> added;
        db.runTransaction(
            P("a"), [](const pf::Json& v) -> std::optional<pf::Json> { return v.get<int>() + 1; },
            [&](pf::OptError e) { added.set_value(e); });
        EXPECT_FALSE(added.get_future().get());
        db.flush();
        EXPECT_EQ(listener->heard(), (std::vector<std::string>{"/=" + kBefore.dump(), "/a=20", "/a=21"}));
        EXPECT_EQ(late->heard(), (std::vector<std::string>{"/a=1", "/a=20", "/a=21"}));
    }
    auto again = openEngine(dir.path(), nullptr);
    ASSERT_TRUE(again);
    pf::Json after = kBefore;
    after["a"] = 21;
    EXPECT_EQ(again->value(Path()), after);
}

// A listen granted on what a refused write made (her own member entry) reads nothing: it is refused.
TEST(DatabaseFailedCommit, AListenGrantedOnARefusedWriteIsRevoked) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk, true);
    ASSERT_TRUE(engine);
    std::string error;
    auto rules = backend::db::Ruleset::parse(
        R"x({"rules": {"rooms": {"$r": {".read": "data.child('members').child(auth.uid).exists()"}}}})x", &error);
    ASSERT_TRUE(rules) << error;
    engine->setRuleset(rules);
    ASSERT_FALSE(engine->setValueAndWait(P("rooms/r/secret"), "s"));

    disk.setFull(true);
    disk.hold();
    engine->setValue(P("rooms/r/members/carla"), true);
    ASSERT_TRUE(disk.waitHeld());
    auto carla = std::make_shared<Recorder>();
    auto reads = engine->connect(carla, std::string("carla"));
    ASSERT_TRUE(reads);
    engine->listen(*reads, P("rooms/r"), {});
    disk.letGo();
    auto first = carla->listened(P("rooms/r"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, DatabaseMessage::Kind::ListenRevoked);
    engine->flush();
    EXPECT_EQ(carla->heard(), std::vector<std::string>{});
}
