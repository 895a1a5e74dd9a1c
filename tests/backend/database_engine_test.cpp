// The back end's database engine: durability across restarts and kill -9,
// triggers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backend/backend.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"
#include "tests/backend/tree_path.h"

using backend::Backend;
using backend::db::Path;

namespace {

std::shared_ptr<Backend> openBackend(const std::string& dir) {
    pf::OptError e;
    auto b = Backend::open(dir, {}, &e);
    EXPECT_TRUE(b) << (e ? e->description : "");
    return b;
}

}  // namespace

// Every kind of edit survives a restart: sets, removals, a leaf replaced by a
// map and a map replaced by a leaf, plain values beside server values.
TEST(DatabaseEngine, TreeSurvivesRestart) {
    testing_support::TempDir dir;
    {
        auto b = openBackend(dir.path());
        auto& db = b->database();
        db.setValue(P("a"), {{"x", 1}, {"y", {{"z", "t"}}}});
        db.setValue(P("leaf"), 5);
        db.setValue(P("leaf/child"), true);
        db.setValue(P("map"), {{"k", 1}});
        db.setValue(P("map"), "now a leaf");
        db.updateChildValues(P("a"), {{"y/z", nullptr}, {"w", 2.5}});
        db.setValue(P("gone"), {{"q", 1}});
        db.setValue(P("gone/q"), nullptr);
        db.setValue(P("count"), 1);
        db.setValue(P("count"), {{".sv", {{"increment", 2}}}});
        db.updateChildValues(P("count2"), {{"plain", 1}, {"n", {{".sv", {{"increment", 4}}}}}});
        db.flush();
    }
    auto b = openBackend(dir.path());
    EXPECT_EQ(b->database().value(Path{}),
              pf::Json::parse(R"({"a":{"x":1,"w":2.5},"leaf":{"child":true},"map":"now a leaf","count":3,"count2":{"plain":1,"n":4}})"));
}

// A writer process is killed with SIGKILL in the middle of a burst; every
// write it acknowledged (each reported through a pipe) is there after
// reopening. The writers are either one thread queueing writes with done
// callbacks or several threads each waiting for its own acknowledgement.
class AcknowledgedWritesSurviveKill : public testing::TestWithParam<const char*> {};

namespace {
constexpr int kWaitingWriterThreads = 8;

[[noreturn]] void runKilledWriter(const std::string& folder, int fd, const std::string& mode) {
    auto b = Backend::open(folder);
    if (!b) _exit(2);
    auto report = [fd](std::int32_t i) { (void)!write(fd, &i, sizeof i); };  // atomic: below PIPE_BUF
    auto value = [](int i) { return pf::Json{{"n", i}, {"t", {{".sv", "timestamp"}}}}; };
    if (mode == "waiting") {
        std::vector<std::thread> threads;
        for (int t = 0; t < kWaitingWriterThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t;; i += kWaitingWriterThreads)
                    if (!b->database().setValueAndWait(P("burst/k" + std::to_string(i)), value(i))) report(i);
            });
        for (auto& t : threads) t.join();
    }
    for (int i = 0;; ++i) {
        b->database().setValue(P("burst/k" + std::to_string(i)), value(i), [report, i](pf::OptError e) {
            if (!e) report(i);
        });
        if (i % 64 == 0) usleep(100);
    }
}
}  // namespace

TEST_P(AcknowledgedWritesSurviveKill, AfterReopening) {
    if (const char* spec = std::getenv("PENDRAKE_DB_WRITER")) {
        // Child side: folder,fd,mode; writes until killed.
        std::string s(spec);
        auto comma = s.find(',');
        auto comma2 = s.find(',', comma + 1);
        runKilledWriter(s.substr(0, comma), std::atoi(s.c_str() + comma + 1), s.substr(comma2 + 1));
    }
    testing_support::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing_support::TestChildCommand writer(
        {{"PENDRAKE_DB_WRITER", dir.path() + "," + std::to_string(fds[1]) + "," + GetParam()}});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        writer.exec();
    }
    close(fds[1]);
    std::set<std::int32_t> acked;
    std::int32_t v;
    while (acked.size() < 3000 && read(fds[0], &v, sizeof v) == sizeof v) acked.insert(v);
    kill(pid, SIGKILL);
    // Acknowledgements already in the pipe count too.
    while (read(fds[0], &v, sizeof v) == sizeof v) acked.insert(v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(acked.size(), 3000u);

    auto b = openBackend(dir.path());
    auto burst = b->database().value(P("burst"));
    for (int i : acked) {
        auto& entry = burst["k" + std::to_string(i)];
        ASSERT_EQ(entry["n"], i) << "acknowledged write " << i << " of " << acked.size() << " is missing";
        ASSERT_TRUE(entry["t"].is_number());
    }
}

INSTANTIATE_TEST_SUITE_P(DatabaseEngine, AcknowledgedWritesSurviveKill, testing::Values("callback", "waiting"));

namespace {
// Records the paths of the data messages it hears.
class RecordingSession : public backend::DatabaseSession {
public:
    void receive(const backend::DatabaseMessage& m) override {
        std::lock_guard lock(mutex_);
        for (const auto& [path, node] : m.changes) paths_.insert(path);
    }
    bool heard(const Path& path) {
        std::lock_guard lock(mutex_);
        return paths_.count(path) > 0;
    }

private:
    std::mutex mutex_;
    std::set<Path> paths_;
};

// Counts the write results it hears, and those refused.
class WriteResultSession : public backend::DatabaseSession {
public:
    void receive(const backend::DatabaseMessage& m) override {
        if (m.kind == backend::DatabaseMessage::Kind::ConnectionLost) lost += 1;
        if (m.kind != backend::DatabaseMessage::Kind::WriteResult) return;
        results += 1;
        if (m.error || m.stale) refused += 1;
    }
    std::atomic<int> results{0}, refused{0}, lost{0};
};
}  // namespace

// Many writers waiting for their own acknowledgement at once, beside readers
// and a listener taking the tree lock: each returns once its write is in the
// tree, delivered to the listener and kept across a restart, after the done
// callbacks of the writes its thread queued before it, with the error of a
// refused write, and refuses (rather than deadlocks) on the delivery thread.
TEST(DatabaseEngine, WaitingWritersGetTheirOwnAcknowledgement) {
    constexpr int kThreads = 8, kWrites = 150;
    testing_support::TempDir dir;
    {
        auto b = openBackend(dir.path());
        auto& db = b->database();
        db.setRule("w", backend::Access::Public, backend::Access::Denied);
        auto session = std::make_shared<RecordingSession>();
        auto connection = db.connect(session, std::string("uid"));
        ASSERT_TRUE(connection);
        db.listen(*connection, P("w/t0"), {});

        std::atomic<bool> writing{true};
        std::thread reader([&] {
            while (writing) (void)db.node(P("w"));
        });
        std::vector<std::string> failures;
        std::mutex failuresMutex;
        auto fail = [&](std::string what) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(std::move(what));
        };
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                std::string base = "w/t" + std::to_string(t) + "/k";
                std::atomic<int> callbacks{0};
                for (int i = 0; i < kWrites && failures.empty(); ++i) {
                    db.setValue(P("queued/t" + std::to_string(t) + "/k" + std::to_string(i)), i,
                                [&](pf::OptError) { ++callbacks; });
                    Path path = P(base + std::to_string(i));
                    if (auto e = db.setValueAndWait(path, {{"n", i}})) fail(e->description);
                    if (callbacks != i + 1) fail("a done callback queued before ran after the acknowledgement");
                    if (db.value(path) != pf::Json{{"n", i}}) fail("acknowledged write not in the tree");
                    if (t == 0 && !session->heard(path)) fail("acknowledged before the listener heard the write");
                }
            });
        for (auto& w : writers) w.join();
        writing = false;
        reader.join();
        ASSERT_EQ(failures, std::vector<std::string>{});

        // A waiting writer that finds the lock held (a transaction's function
        // runs under it) is applied by the holder as it lets go: nothing else
        // comes along to take the lock here.
        std::promise<void> inLock;
        std::thread holder([&] {
            db.runTransaction(P("held"), [&](const pf::Json&) -> std::optional<pf::Json> {
                inLock.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return 1;
            });
        });
        inLock.get_future().wait();
        EXPECT_FALSE(db.setValueAndWait(P("afterHeld"), 2));  // hangs if the write is left queued
        holder.join();

        // So is a request's write (its connection made for it) handed over while the lock is held: the
        // hand-over does not wait for the lock, the writes are applied in the order handed over, each is
        // answered, and their connections are dropped with them.
        db.setRule("handed", backend::Access::Public, backend::Access::Public);
        auto answers = std::make_shared<WriteResultSession>();
        std::vector<std::uint64_t> requests;
        for (int i = 0; i < 2; ++i) requests.push_back(db.connect(answers, std::string("uid")).value_or(0));
        std::promise<void> heldAgain, releaseHeld;
        std::thread holderAgain([&] {
            db.runTransaction(P("held"), [&](const pf::Json&) -> std::optional<pf::Json> {
                heldAgain.set_value();
                releaseHeld.get_future().wait();
                return 2;
            });
        });
        heldAgain.get_future().wait();
        auto handOver = std::async(std::launch::async, [&] {
            for (int i = 0; i < 2; ++i)
                db.writeAndDisconnect(requests[std::size_t(i)], 1, {{P("handed"), pf::Json(i)}});
        });
        EXPECT_EQ(handOver.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "waited for the lock";
        releaseHeld.set_value();
        holderAgain.join();
        handOver.wait();
        db.flush();
        EXPECT_EQ(answers->results, 2);
        EXPECT_EQ(answers->refused, 0);
        EXPECT_EQ(db.value(P("handed")), 1);
        for (auto request : requests) EXPECT_FALSE(db.readSettled(request, P("handed"))) << "still connected";

        // A request's write whose connection is made with it waits for no lock to connect either: the
        // holder makes, applies and drops them as it lets go, in the order handed over; offline, the
        // session hears its connection lost instead, and nothing is applied.
        db.setRule("own", backend::Access::Public, backend::Access::Public);
        for (bool online : {true, false}) {
            SCOPED_TRACE(online ? "online" : "offline");
            db.setOnline(online);
            auto own = std::make_shared<WriteResultSession>();
            std::promise<void> held, releaseIt;
            std::thread holding([&] {
                db.runTransaction(P("held"), [&](const pf::Json&) -> std::optional<pf::Json> {
                    held.set_value();
                    releaseIt.get_future().wait();
                    return 3;
                });
            });
            held.get_future().wait();
            auto connectAndHand = std::async(std::launch::async, [&] {
                for (int i = 0; i < 2; ++i)
                    db.connectWriteAndDisconnect(own, std::string("uid"), {{P("own"), pf::Json(online ? i : 7)}});
            });
            EXPECT_EQ(connectAndHand.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << "waited for the lock to connect";
            EXPECT_EQ(own->results + own->lost, 0) << "answered before the holder let go";
            releaseIt.set_value();
            holding.join();
            connectAndHand.wait();
            db.flush();
            EXPECT_EQ(own->results, online ? 2 : 0);
            EXPECT_EQ(own->refused, 0);
            EXPECT_EQ(own->lost, online ? 0 : 2);
            EXPECT_EQ(db.value(P("own")), pf::Json(1));
        }
        db.setOnline(true);

        // A done callback still running on the delivery thread holds back a
        // waiting writer that comes after it, even alone in its own commit.
        std::promise<void> entered, release;
        std::atomic<bool> callbackDone{false};
        db.setValue(P("slow"), 1, [&](pf::OptError) {
            entered.set_value();
            release.get_future().wait();
            callbackDone = true;
        });
        entered.get_future().wait();
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        });
        EXPECT_FALSE(db.setValueAndWait(P("afterSlow"), 2));
        EXPECT_TRUE(callbackDone);
        releaser.join();

        EXPECT_TRUE(db.setValueAndWait(P("x"), "caf\xe9"));
        EXPECT_TRUE(db.updateChildValuesAndWait(P("x"), {{"a/caf\xe9", 1}}));
        EXPECT_TRUE(db.updateChildValuesAndWait(P("x"), {{"a/.b", 1}}));
        EXPECT_FALSE(db.updateChildValuesAndWait(P("x"), {{"a", 1}, {"b/c", 2}}));
        std::promise<pf::OptError> fromDelivery;
        db.setValue(P("y"), 1, [&](pf::OptError) { fromDelivery.set_value(db.setValueAndWait(P("y"), 2)); });
        EXPECT_TRUE(fromDelivery.get_future().get());
        db.disconnect(*connection);
    }
    auto db = openBackend(dir.path());
    auto w = db->database().value(P("w"));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i)
            ASSERT_EQ(w["t" + std::to_string(t)]["k" + std::to_string(i)]["n"], i) << t << " " << i;
    EXPECT_EQ(db->database().value(P("x")), pf::Json({{"a", 1}, {"b", {{"c", 2}}}}));
}

// Triggers see each changed location matching their pattern once per write,
// in write order, outside the tree lock, and may write themselves.
TEST(DatabaseEngine, TriggersRunInWriteOrder) {
    testing_support::TempDir dir;
    auto b = openBackend(dir.path());
    auto& db = b->database();
    std::mutex m;
    std::vector<std::string> seen;
    db.addTrigger("apps/{app}/conversations/{id}", [&](const backend::TriggerChange& c) {
        // Reading the tree here would deadlock if triggers ran under the lock.
        (void)db.value(c.path);
        {
            std::lock_guard lock(m);
            seen.push_back(c.params.at("app") + ":" + c.params.at("id") + (c.after ? "" : " removed"));
        }
        db.runTransaction(P("counts/" + c.params.at("id")), [](const pf::Json& cur) -> std::optional<pf::Json> {
            return (cur.is_number() ? cur.get<int>() : 0) + 1;
        });
    });
    db.setValue(P("apps/x/conversations/c1/messages/m1"), {{"text", "hi"}});
    db.setValue(P("apps/x/conversations/c1/messages/m1/text"), "hi");  // no change: no trigger
    db.setValue(P("apps/x"), {{"conversations", {{"c1", {{"a", 1}}}, {"c2", {{"a", 2}}}}}});
    db.updateChildValues(P("apps/y/conversations"), {{"c3/a", 1}, {"c3/b", 2}, {"c4", {{"a", 1}}}});
    db.setValue(P("apps/x/conversations/c2"), nullptr);
    db.setValue(P("other/x/conversations/c9"), 1);
    db.flush();
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"x:c1", "x:c1", "x:c2", "y:c3", "y:c4", "x:c2 removed"}));
    EXPECT_EQ(db.value(P("counts")), pf::Json({{"c1", 2}, {"c2", 2}, {"c3", 1}, {"c4", 1}}));
}

// Text that is not UTF-8 is refused with an error from the engine itself (no
// client check in front of it), and the engine goes on serving.
TEST(DatabaseEngine, TextThatIsNotUtf8IsRefused) {
    testing_support::TempDir dir;
    auto b = openBackend(dir.path());
    auto& db = b->database();
    const pf::Json values[] = {"caf\xe9", {{"text", "ok"}, {"more", {"\xff"}}}, {{"caf\xe9", 1}}, "\xed\xa0\x80"};
    for (const auto& v : values) {
        std::promise<pf::OptError> done;
        db.setValue(P("x"), v, [&](pf::OptError e) { done.set_value(e); });
        auto e = done.get_future().get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain, backend::db::kErrorDomain);
    }
    std::promise<pf::OptError> done;
    db.updateChildValues(P("x"), {{"a/caf\xe9", 1}}, [&](pf::OptError e) { done.set_value(e); });
    EXPECT_TRUE(done.get_future().get());
    db.setValue(P("x"), "caf\xc3\xa9");
    db.flush();
    EXPECT_EQ(db.value(P("x")), "caf\xc3\xa9");
    b.reset();
    EXPECT_EQ(openBackend(dir.path())->database().value(P("x")), "caf\xc3\xa9");
}

// An update transaction decides on the node as it is and rewrites only what it
// names; nothing leaves the tree as it was (an absent node stays absent); a bad
// key is refused through done; concurrent ones never lose an update; and its
// writes survive a restart.
TEST(DatabaseEngine, UpdateTransactionsWriteOnlyWhatTheyName) {
    testing_support::TempDir dir;
    auto b = openBackend(dir.path());
    auto& db = b->database();
    db.setValue(P("post"), {{"details", {{"id", "p"}}}, {"counters", {{"likes", 0}, {"views", 7}}}});
    auto raise = [&](const char* at) {
        db.runUpdateTransaction(P(at), [](const backend::db::NodePtr& node) -> std::optional<pf::Json> {
            if (!node) return std::nullopt;
            auto likes = backend::db::getNode(node, P("counters/likes"));
            return pf::Json{{"counters/likes", (likes ? likes->leafValue().get<int>() : 0) + 1}};
        });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) raise("post");
        });
    for (auto& t : threads) t.join();
    raise("missing");
    std::promise<pf::OptError> refused;
    db.runUpdateTransaction(
        P("post"), [](const backend::db::NodePtr&) -> std::optional<pf::Json> { return pf::Json{{"a/.b", 1}}; },
        [&](pf::OptError e) { refused.set_value(e); });
    EXPECT_TRUE(refused.get_future().get());
    db.flush();
    const auto expected = pf::Json::parse(R"({"details":{"id":"p"},"counters":{"likes":200,"views":7}})");
    EXPECT_EQ(db.value(P("post")), expected);
    EXPECT_TRUE(db.value(P("missing")).is_null());
    b.reset();
    EXPECT_EQ(openBackend(dir.path())->database().value(P("post")), expected);
}

// The ordered indexes listens ask for are kept once no listen uses them (the next listen ordering so
// finds it built), within the bounds (indexes per node, entries in all): a new index that needs room
// takes it from the idle ones, oldest first, never from one in use. Past the bounds a listen is served
// without one.
TEST(DatabaseEngine, ListensIndexesKeptIdleWithinBounds) {
    testing_support::TempDir dir;
    backend::DatabaseOptions options;
    options.rulesEnabled = false;
    options.maxIndexesPerNode = 2;
    options.maxIndexEntries = 12;
    pf::OptError e;
    auto engine = backend::DatabaseEngine::open(dir.path(), options, e);
    ASSERT_TRUE(engine) << (e ? e->description : "");
    pf::Json list = pf::Json::object();
    for (int i = 0; i < 5; ++i) list["k" + std::to_string(i)] = {{"a", 5 - i}, {"b", i}, {"c", i % 2}};
    ASSERT_FALSE(engine->updateChildValuesAndWait(
        Path(), {{"list", list}, {"other", {{"x", {{"a", 1}}}}}, {"pair", {{"x", {{"a", 1}}}, {"y", {{"a", 2}}}}}}));
    auto order = [](const char* child) {
        return backend::db::OrderSpec{backend::db::OrderSpec::Kind::Child, P(child)};
    };
    auto indexed = [&](const char* at, const char* child) {
        auto n = engine->node(P(at));
        return n && n->findIndex(order(child)) != nullptr;
    };
    auto session = std::make_shared<RecordingSession>();
    auto one = engine->connect(session, std::string("u"));
    auto two = engine->connect(session, std::string("u"));
    auto three = engine->connect(session, std::string("u"));
    ASSERT_TRUE(one && two && three);

    engine->listen(*one, P("list"), {order("a")});
    engine->listen(*two, P("list"), {order("a")});
    EXPECT_TRUE(indexed("list", "a"));
    engine->unlisten(*one, P("list"));
    engine->listen(*two, P("list"), {});
    EXPECT_TRUE(indexed("list", "a")) << "kept once no listen uses it";

    // Two per node: a new order takes the place of the idle one, and one past both in use goes without.
    engine->listen(*one, P("list"), {order("b")});
    EXPECT_TRUE(indexed("list", "a") && indexed("list", "b")) << "room left: nothing dropped";
    engine->listen(*two, P("list"), {order("c")});
    EXPECT_FALSE(indexed("list", "a")) << "the idle one made room";
    EXPECT_TRUE(indexed("list", "b") && indexed("list", "c"));
    engine->listen(*three, P("list"), {order("a")});
    EXPECT_FALSE(indexed("list", "a")) << "both in use: served without";
    EXPECT_TRUE(indexed("list", "b") && indexed("list", "c"));

    // Entries: 10 of 12 are taken. Another node's index of one fits; one of two then needs room, and
    // takes it from the oldest idle index, whichever node holds it.
    engine->listen(*three, P("other"), {order("a")});
    EXPECT_TRUE(indexed("other", "a"));
    engine->unlisten(*three, P("other"));
    engine->unlisten(*one, P("list"));  // list's "b" idle after other's "a"
    engine->listen(*three, P("pair"), {order("a")});
    EXPECT_TRUE(indexed("pair", "a"));
    EXPECT_FALSE(indexed("other", "a")) << "the oldest idle index went";
    EXPECT_TRUE(indexed("list", "b")) << "one was enough";
    // Disconnected, the listens leave their indexes idle; the data was served all along.
    engine->disconnect(*one);
    engine->disconnect(*two);
    engine->disconnect(*three);
    engine->flush();
    EXPECT_TRUE(session->heard(P("list")));
    EXPECT_TRUE(indexed("list", "b") && indexed("list", "c") && indexed("pair", "a"));
}
