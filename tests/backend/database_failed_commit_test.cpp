// A commit that fails (a full disk): the writes it held, and those decided on what they made, are taken
// back out of the tree. Their writers are told they failed, and nobody reads or hears them, nor is anything
// granted on them (a listen, an on-disconnect registration, a stored file, a live stream, a profile photo);
// once commits succeed again, writes land.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/chat_functions.h"
#include "backend/database_engine.h"
#include "backend/database_rules.h"
#include "backend/services.h"
#include "platform/http/http_client.h"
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
    // The answer to an on-disconnect registration, waited for.
    std::optional<DatabaseMessage> registered(std::uint64_t requestId) {
        return waitFor([&](const DatabaseMessage& m) {
            return m.kind == DatabaseMessage::Kind::OnDisconnectResult && m.requestId == requestId;
        });
    }
    // The first message about a listen at path, waited for.
    std::optional<DatabaseMessage> listened(const Path& path) {
        return waitFor([&](const DatabaseMessage& m) {
            return m.listenComplete == path || (m.kind == DatabaseMessage::Kind::ListenRevoked && m.path == path);
        });
    }
    // The first n answers about listens at path (first data or ListenRevoked), waited for.
    std::vector<DatabaseMessage> listenAnswers(const Path& path, std::size_t n) {
        std::unique_lock lock(mutex_);
        std::vector<DatabaseMessage> out;
        changed_.wait_for(lock, 10s, [&] {
            out.clear();
            for (const auto& m : messages_)
                if (m.listenComplete == path || (m.kind == DatabaseMessage::Kind::ListenRevoked && m.path == path))
                    out.push_back(m);
            return out.size() >= n;
        });
        return out;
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

// An engine whose rooms are read by their members alone.
std::unique_ptr<DatabaseEngine> openRoomsEngine(const std::string& folder, FailingDisk* disk) {
    auto engine = openEngine(folder, disk, true);
    std::string error;
    auto rules = backend::db::Ruleset::parse(
        R"x({"rules": {"rooms": {"$r": {".read": "data.child('members').child(auth.uid).exists()"}}}})x", &error);
    EXPECT_TRUE(rules) << error;
    if (engine && rules) engine->setRuleset(rules);
    return rules ? std::move(engine) : nullptr;
}

// A back end (database, accounts, functions, storage) whose commits fail as disk says.
std::shared_ptr<backend::Backend> openFailingBackend(const std::string& folder, FailingDisk& disk,
                                              backend::BackendOptions options = {}) {
    backend::useFastPasswordHashing(folder);
    options.durable = false;
    options.commitFault = [&disk] { return disk.fault(); };
    pf::OptError openError;
    auto server = backend::Backend::open(folder + "/backend", options, &openError);
    EXPECT_TRUE(server) << (openError ? openError->description : "");
    return server;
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
    auto engine = openRoomsEngine(dir.path(), &disk);
    ASSERT_TRUE(engine);
    ASSERT_FALSE(engine->setValueAndWait(P("rooms/r/secret"), "s"));

    disk.setFull(true);
    disk.hold();
    engine->setValue(P("rooms/r/members/carla"), true);
    ASSERT_TRUE(disk.waitHeld());
    auto carla = std::make_shared<Recorder>();
    auto reads = engine->connect(carla, std::string("carla"));
    ASSERT_TRUE(reads);
    engine->listen(*reads, P("rooms/r"), {}, 5);
    disk.letGo();
    auto first = carla->listened(P("rooms/r"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, DatabaseMessage::Kind::ListenRevoked);
    EXPECT_EQ(first->listenId, 5u);
    engine->flush();
    EXPECT_EQ(carla->heard(), std::vector<std::string>{});
}

// A request waiting for its write's answer, and the back end going offline right after the write was applied:
// the answer and the connection's loss go in one commit's batch, and the request hears its answer first (it
// heard the loss first and answered "offline" for a write that was applied, its receipt saying not applied).
TEST(DatabaseFailedCommit, AWaitingWritersAnswerComesBeforeTheLossOfItsConnectionInOneBatch) {
    class WaitingRequest : public backend::DatabaseSession {
    public:
        bool answersWaiter() const override { return true; }
        void answer(const DatabaseMessage& m, std::uint64_t, backend::DatabaseWakeTurn) override {
            hear("answer", m);
        }
        void receive(const DatabaseMessage& m) override { hear("receive", m); }
        std::vector<std::string> heard(std::size_t n) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 10s, [&] { return heard_.size() >= n; });
            return heard_;
        }

    private:
        void hear(const char* how, const DatabaseMessage& m) {
            std::lock_guard lock(mutex_);
            const bool applied = m.kind == DatabaseMessage::Kind::WriteResult && !m.error && !m.stale;
            heard_.push_back(std::string(how) + (m.kind == DatabaseMessage::Kind::ConnectionLost ? " lost"
                                                 : applied                                       ? " applied"
                                                                                                 : " other"));
            changed_.notify_all();
        }
        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<std::string> heard_;
    };
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk);
    ASSERT_TRUE(engine);
    auto request = std::make_shared<WaitingRequest>();
    auto conn = engine->connect(request, std::string("w"));
    ASSERT_TRUE(conn);
    // The commit before is held, so that the write and the loss wait for the next one together.
    disk.hold();
    engine->setValue(P("before"), 1);
    ASSERT_TRUE(disk.waitHeld());
    engine->write(*conn, 1, {{P("a"), 2}});
    engine->setOnline(false);
    disk.letGo();
    EXPECT_EQ(request->heard(2), (std::vector<std::string>{"answer applied", "receive lost"}));
    EXPECT_EQ(engine->value(P("a")), 2);
}

// A listen asked again at a path gets answers naming it: the client tells a late refusal of the listen asked
// before from one of the listen it holds now.
TEST(DatabaseFailedCommit, EveryAnswerToAListenNamesTheListenAskedLast) {
    testing_support::TempDir dir;
    auto engine = openRoomsEngine(dir.path(), nullptr);
    ASSERT_TRUE(engine);
    auto carla = std::make_shared<Recorder>();
    auto reads = engine->connect(carla, std::string("carla"));
    ASSERT_TRUE(reads);

    engine->listen(*reads, P("rooms/r"), {}, 1);                         // refused
    ASSERT_FALSE(engine->setValueAndWait(P("rooms/r/members/carla"), true));
    engine->listen(*reads, P("rooms/r"), {}, 2);                         // granted
    ASSERT_FALSE(engine->setValueAndWait(P("rooms/r/members/carla"), pf::Json()));  // revoked
    auto answers = carla->listenAnswers(P("rooms/r"), 3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].kind, DatabaseMessage::Kind::ListenRevoked);
    EXPECT_EQ(answers[0].listenId, 1u);
    EXPECT_EQ(answers[1].kind, DatabaseMessage::Kind::Data);
    EXPECT_EQ(answers[1].listenId, 2u);
    EXPECT_EQ(answers[1].listen, P("rooms/r"));
    EXPECT_EQ(answers[2].kind, DatabaseMessage::Kind::ListenRevoked);
    EXPECT_EQ(answers[2].listenId, 2u);
}

// A read of the committed tree leaves out the writes whose commit is still to come, at, above or below the
// location read; one that may wait sees such a write once it is committed.
TEST(DatabaseFailedCommit, ACommittedReadLeavesOutWritesStillToBeCommitted) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk);
    ASSERT_TRUE(engine);
    auto& db = *engine;
    ASSERT_FALSE(db.updateChildValuesAndWait(Path(), kBefore));

    disk.hold();
    db.setValue(P("m/x"), 2);
    ASSERT_TRUE(disk.waitHeld());
    db.updateChildValues(Path(), {{"leaf/b", 3}, {"m/y", nullptr}});
    const std::vector<std::pair<const char*, pf::Json>> committed = {
        {"m/x", 1}, {"m", {{"x", 1}, {"y", 1}}}, {"leaf", 5}, {"leaf/b", nullptr}, {"a", 1}, {"", kBefore}};
    for (const auto& [path, want] : committed) {
        auto n = db.committedNode(P(path), 0ms);
        EXPECT_EQ(n ? n->toJson() : pf::Json(), want) << path;
    }
    EXPECT_EQ(db.value(P("m")), pf::Json({{"x", 2}}));
    auto waited = std::async(std::launch::async, [&] { return db.committedNode(P("m/x"), 60s); });
    disk.letGo();
    auto seen = waited.get();
    EXPECT_EQ(seen ? seen->toJson() : pf::Json(), 2);
    db.flush();
    EXPECT_EQ(db.committedValue(P("m")), pf::Json({{"x", 2}}));
    EXPECT_EQ(db.committedValue(P("leaf")), pf::Json({{"b", 3}}));
}

// A one-off read waits for no commit of a write elsewhere: it is answered at once from the tree; one at,
// above or below a write in flight, or whose grant looks where one is, is left to wait for that commit.
TEST(DatabaseFailedCommit, ASettledReadWaitsOnlyForWritesWhereItReadsOrItsGrantLooks) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk, true);
    ASSERT_TRUE(engine);
    std::string error;
    auto rules = backend::db::Ruleset::parse(R"x({"rules": {
        "open": {"$x": {".read": "!root.child('banned').child(auth.uid).exists()"}},
        "own": {"$uid": {".read": "auth.uid == $uid"}}}})x",
                                             &error);
    ASSERT_TRUE(rules) << error;
    engine->setRuleset(rules);
    ASSERT_FALSE(engine->updateChildValuesAndWait(Path(), {{"open/x", 1}, {"own/carla/a", 2}, {"own/dan/a", 3}}));
    auto carla = std::make_shared<Recorder>();
    auto conn = engine->connect(carla, std::string("carla"));
    ASSERT_TRUE(conn);

    disk.hold();
    engine->updateChildValues(Path(), {{"own/dan/b", 4}, {"banned/carla", true}});
    ASSERT_TRUE(disk.waitHeld());
    struct Case {
        const char* path;
        bool settled, granted;
        pf::Json value;
    };
    const std::vector<Case> cases = {
        {"own/carla", true, true, {{"a", 2}}},  // nothing in flight there
        {"own/carla/a", true, true, 2},
        {"own/dan/a", true, false, nullptr},     // refused by a rule that looks nowhere
        {"own/dan", false, false, nullptr},      // a write below it
        {"own", false, false, nullptr},          // ... and above
        {"open/x", false, false, nullptr},       // its grant looks where a write is
    };
    for (const auto& c : cases) {
        auto read = engine->readSettled(*conn, P(c.path));
        ASSERT_EQ(read.has_value(), c.settled) << c.path;
        if (!read) continue;
        EXPECT_EQ(read->granted, c.granted) << c.path;
        EXPECT_EQ(read->node ? read->node->toJson() : pf::Json(), c.value) << c.path;
    }
    disk.letGo();
    engine->flush();
    auto after = engine->readSettled(*conn, P("open/x"));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->granted);
}

// What a refused write revoked or ran is put back with the tree: a listen it revoked (its grant read what
// the write removed) goes on, never told; a refused listen asked meanwhile is granted after all; the
// on-disconnect writes of a disconnect whose commit was refused are applied once there is room again.
TEST(DatabaseFailedCommit, ARefusedWritesRevocationsAndOnDisconnectWritesArePutBack) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk, true);
    ASSERT_TRUE(engine);
    std::string error;
    auto rules = backend::db::Ruleset::parse(R"x({"rules": {
        "rooms": {"$r": {".read": "data.child('members').child(auth.uid).exists()"}},
        "presence": {"$uid": {".write": "auth.uid == $uid"}}}})x",
                                             &error);
    ASSERT_TRUE(rules) << error;
    engine->setRuleset(rules);
    ASSERT_FALSE(engine->updateChildValuesAndWait(
        Path(), {{"rooms/r/members/carla", true}, {"rooms/r/secret", "s"}, {"presence/dan", "online"}}));
    auto carla = std::make_shared<Recorder>();
    auto reads = engine->connect(carla, std::string("carla"));
    auto dan = std::make_shared<Recorder>();
    auto danConn = engine->connect(dan, std::string("dan"));
    ASSERT_TRUE(reads && danConn);
    engine->listen(*reads, P("rooms/r"), {});
    ASSERT_TRUE(carla->listened(P("rooms/r")));
    engine->onDisconnect(*danConn, 1, DatabaseEngine::OnDisconnectKind::Set, P("presence/dan"), "offline");
    ASSERT_TRUE(dan->registered(1));

    disk.setFull(true);
    disk.hold();
    engine->setValue(P("rooms/r/members/carla"), nullptr);
    ASSERT_TRUE(disk.waitHeld());
    auto erin = std::make_shared<Recorder>();
    auto erinConn = engine->connect(erin, std::string("carla"));
    ASSERT_TRUE(erinConn);
    engine->listen(*erinConn, P("rooms/r"), {});  // refused on the write in flight
    disk.letGo();
    engine->flush();
    engine->disconnect(*danConn);
    engine->flush();
    EXPECT_EQ(engine->committedValue(P("presence/dan")), "online") << "its commit was refused";

    disk.setFull(false);
    ASSERT_FALSE(engine->setValueAndWait(P("rooms/r/secret"), "s2"));
    engine->flush();
    const std::vector<std::string> heard = {
        "/rooms/r=" + pf::Json({{"members", {{"carla", true}}}, {"secret", "s"}}).dump(), "/rooms/r/secret=\"s2\""};
    EXPECT_EQ(carla->heard(), heard);
    auto asked = erin->listened(P("rooms/r"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, DatabaseMessage::Kind::Data);
    EXPECT_EQ(erin->heard(), heard);
    bool offline = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !offline && std::chrono::steady_clock::now() < until;) {
        offline = engine->committedValue(P("presence/dan")) == "offline";
        if (!offline) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(offline) << "the disconnect's write, once there is room";
}

// An on-disconnect registration allowed on what a refused write made (her own member entry) is refused and
// undone; the one she registered before stays.
TEST(DatabaseFailedCommit, AnOnDisconnectRegistrationGrantedOnARefusedWriteIsNotKept) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto engine = openEngine(dir.path(), &disk, true);
    ASSERT_TRUE(engine);
    std::string error;
    auto rules = backend::db::Ruleset::parse(R"x({"rules": {"rooms": {"$r": {
        "members": {"$uid": {".write": "auth.uid == $uid"}},
        "presence": {"$uid": {".write": "auth.uid == $uid && root.child('rooms').child($r).child('members').child(auth.uid).exists()"}}
    }}}})x",
                                             &error);
    ASSERT_TRUE(rules) << error;
    engine->setRuleset(rules);
    auto carla = std::make_shared<Recorder>();
    auto conn = engine->connect(carla, std::string("carla"));
    ASSERT_TRUE(conn);
    engine->onDisconnect(*conn, 1, DatabaseEngine::OnDisconnectKind::Set, P("rooms/r/members/carla"), "left");
    auto earlier = carla->registered(1);
    ASSERT_TRUE(earlier);
    EXPECT_FALSE(earlier->error);

    disk.setFull(true);
    disk.hold();
    engine->write(*conn, 2, {{P("rooms/r/members/carla"), true}});
    ASSERT_TRUE(disk.waitHeld());
    engine->onDisconnect(*conn, 3, DatabaseEngine::OnDisconnectKind::Set, P("rooms/r/presence/carla"), "gone");
    disk.letGo();
    EXPECT_TRUE(refused(carla->result(2)));
    EXPECT_TRUE(refused(carla->registered(3)));

    disk.setFull(false);
    engine->disconnect(*conn);
    engine->flush();
    EXPECT_EQ(engine->value(P("rooms/r")), pf::Json({{"members", {{"carla", "left"}}}}));
}

// What a member's refused write (her member entry, a group made hers, her membership of a support group)
// would have granted beyond the tree: stored files of the conversation and of the group's profile, its live
// stream, deleting the group's photo, closing the support group.
TEST(DatabaseFailedCommit, NothingBeyondTheTreeIsGrantedOnARefusedWrite) {
    testing_support::TempDir dir;
    FailingDisk disk;
    backend::BackendOptions options;
    options.rulesText = R"x({"rules": {"demo": {"conversations": {"$cid": {"info": {"users": {"$uid": {
        ".write": "auth.uid == $uid"}}}}}}}})x";
    options.committedWait = 50ms;  // then it reads what is committed
    auto server = openFailingBackend(dir.path(), disk, options);
    ASSERT_TRUE(server);
    auto& db = server->database();
    auto& services = server->services();
    ASSERT_FALSE(db.setValueAndWait(P("demo/conversations/c1/info/details/conversation_type"), "GROUP"));
    ASSERT_FALSE(db.setValueAndWait(P("apps/chat/groups/sg"), {{"owner", "ben"}, {"members", {{"ben", 1}}}}));
    auto session = services.accounts().signInWithCustomToken(services.accounts().createCustomToken("carla"));
    ASSERT_TRUE(session);
    const std::string token = session->idToken;
    using Op = backend::StorageOperation;
    const std::vector<std::pair<Op, std::string>> files = {
        {Op::Read, "demo/conversations/c1/media/image/x.jpg"},
        {Op::Write, "demo/conversations/c1/media/image/x.jpg"},
        {Op::Read, "demo/conversations/c1/details/image/x.jpg"},
        {Op::Write, "demo/conversations/c1/details/image/x.jpg"},
        {Op::Write, "profiles/-g1/photo.jpg"},
    };
    auto grants = [&] {
        std::vector<std::string> granted;
        for (const auto& [op, path] : files)
            if (services.authorizeStorage(token, path, op)) granted.push_back(path);
        if (backend::liveStreamMembership(db, "carla", "c1") == backend::LiveStreamService::Guard::Membership::Member)
            granted.push_back("live stream");
        if (backend::isChatProfileOwner(db, "carla", "-g1", {"chat"})) granted.push_back("profile -g1");
        pf::http::Request close(services.functions().baseUrl() + "/supportapi/chat/groups/sg", pf::http::Method::Put);
        close.headers.set("Authorization", "Bearer " + token);
        if (pf::http::Client().perform(close).statusCode == 200) granted.push_back("support group closed");
        return granted;
    };
    ASSERT_EQ(grants(), std::vector<std::string>{});

    auto carla = std::make_shared<Recorder>();
    auto conn = db.connect(carla, std::string("carla"));
    ASSERT_TRUE(conn);
    disk.setFull(true);
    disk.hold();
    db.write(*conn, 1, {{P("demo/conversations/c1/info/users/carla/status"), "ACTIVE"}});
    ASSERT_TRUE(disk.waitHeld());
    db.setValue(P("apps/chat/groups/-g1/owner"), "carla");
    db.setValue(P("apps/chat/groups/sg/members/carla"), 1);
    // Asked while the commit is held; and while it is held by one asking (who waits for it).
    EXPECT_EQ(grants(), std::vector<std::string>{});
    auto asked = std::async(std::launch::async, grants);
    disk.letGo();
    EXPECT_TRUE(refused(carla->result(1)));
    EXPECT_EQ(asked.get(), std::vector<std::string>{});

    // Stored, the same writes grant them all.
    disk.setFull(false);
    db.write(*conn, 2, {{P("demo/conversations/c1/info/users/carla/status"), "ACTIVE"}});
    auto landed = carla->result(2);
    ASSERT_TRUE(landed);
    EXPECT_FALSE(landed->error);
    ASSERT_FALSE(db.setValueAndWait(P("apps/chat/groups/-g1/owner"), "carla"));
    ASSERT_FALSE(db.setValueAndWait(P("apps/chat/groups/sg/members/carla"), 1));
    std::vector<std::string> all;
    for (const auto& [op, path] : files) all.push_back(path);
    all.push_back("live stream");
    all.push_back("profile -g1");
    all.push_back("support group closed");
    EXPECT_EQ(grants(), all);
}

// Archiving a conversation and closing a support group answer once their write is stored: on a full disk
// the member is told it failed and the conversation stays in her list; with room, the same request works.
TEST(DatabaseFailedCommit, AnArchiveOrACloseIsAnsweredDoneOnlyOnceItIsStored) {
    testing_support::TempDir dir;
    FailingDisk disk;
    auto server = openFailingBackend(dir.path(), disk);
    ASSERT_TRUE(server);
    auto& db = server->database();
    auto& services = server->services();
    auto session = services.accounts().signInWithCustomToken(services.accounts().createCustomToken("carla"));
    ASSERT_TRUE(session);
    const pf::Json kSummary = {{"last_message", "hello"}};
    ASSERT_FALSE(db.setValueAndWait(P("apps/chat/groups/sg"), {{"owner", "ben"}, {"members", {{"carla", 1}}}}));
    const struct {
        const char* name;
        pf::http::Method method;
        const char* route;
        const char* cid;
    } cases[] = {{"archive", pf::http::Method::Delete, "/api/chat/conversations/c1", "c1"},
                 {"close", pf::http::Method::Put, "/supportapi/chat/groups/sg", "sg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Path live = P(std::string("apps/chat/users/carla/conversations/") + c.cid);
        const Path archived = P(std::string("apps/chat/users/carla/archived_conversations/") + c.cid);
        ASSERT_FALSE(db.setValueAndWait(live, kSummary));
        auto ask = [&] {
            pf::http::Request request(services.functions().baseUrl() + c.route, c.method);
            request.headers.set("Authorization", "Bearer " + session->idToken);
            return pf::http::Client().perform(request).statusCode;
        };
        disk.setFull(true);
        EXPECT_EQ(ask(), 503);
        EXPECT_EQ(db.value(live), kSummary);
        EXPECT_TRUE(db.value(archived).is_null());
        disk.setFull(false);
        EXPECT_EQ(ask(), 200);
        EXPECT_TRUE(db.value(live).is_null());
        EXPECT_EQ(db.value(archived), kSummary);
    }
}
