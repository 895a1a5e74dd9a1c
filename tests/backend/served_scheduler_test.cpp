// The served server's per-client scheduler, run on pools the test turns by hand: a client's jobs
// wait their turn without holding back another client's, a client that does not read what it was
// sent starts nothing more, and refusable work takes turns by client and is refused past its shares.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/served_scheduler.h"

namespace {

using backend::ServedScheduler;

struct ManualPool {
    std::deque<std::function<void()>> queue;
    ServedScheduler::Post post() {
        return [this](std::function<void()> work) { queue.push_back(std::move(work)); };
    }
    void runAll() {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
};

struct SchedulerFixture {
    ManualPool handlers, refusable;
    std::shared_ptr<ServedScheduler> scheduler;
    std::vector<std::string> started;
    std::vector<std::shared_ptr<void>> turns;  // held: the jobs' answers are not written yet

    explicit SchedulerFixture(ServedScheduler::Limits limits)
        : scheduler(std::make_shared<ServedScheduler>(limits, handlers.post(), refusable.post())) {}
    void run(const std::string& client, const std::string& name,
             ServedScheduler::Cost cost = ServedScheduler::Cost::Small) {
        scheduler->run(
            client,
            [this, name](std::shared_ptr<void> turn) {
                started.push_back(name);
                turns.push_back(std::move(turn));
            },
            cost);
    }
    // Ends the turn of the job named name.
    void finish(const std::string& name) {
        for (std::size_t i = 0; i < started.size(); ++i)
            if (started[i] == name) turns[i].reset();
    }
};

TEST(ServedScheduler, AClientsJobsWaitTheirTurnWithoutHoldingBackAnotherClient) {
    SchedulerFixture f({.maxRunningPerClient = 2, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 1});
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) f.run("a", name);
    f.run("b", "b1");
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1"}));
    f.finish("a2");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "a3");
    for (const char* name : {"a1", "a3", "a4", "b1"}) {
        f.finish(name);
        f.handlers.runAll();
    }
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1", "a3", "a4", "a5"}));
    f.turns.clear();
    EXPECT_EQ(f.scheduler->clients(), 0u) << "an idle client is forgotten";
}

// The handlers get no more jobs than they have threads; a freed handler takes the job of the client
// with the fewest running, among equals the one whose last job started longest ago (one that had none
// first): a member's one read does not queue behind a flooder's waiting ones.
TEST(ServedScheduler, FreedHandlersGoToTheClientWithTheFewestRunningInTurn) {
    SchedulerFixture f({.maxRunningPerClient = 3,
                        .maxUnsentBytesPerClient = 1 << 20,
                        .maxRefusable = 1,
                        .refusableThreads = 1,
                        .maxRunning = 2});
    for (const char* name : {"a1", "a2", "a3", "a4"}) f.run("a", name);
    for (const char* name : {"b1", "b2"}) f.run("b", name);
    f.run("c", "c1");
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2"})) << "no more jobs than threads";
    f.finish("a1");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "b1") << "b has none running, a has one";
    f.finish("a2");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "c1") << "a and c have none running; c never started";
    for (const char* name : {"b1", "c1"}) {
        f.finish(name);
        f.handlers.runAll();
    }
    // a's last start is older than b's.
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "b2"}));
    for (const char* name : {"a3", "b2"}) {
        f.finish(name);
        f.handlers.runAll();
    }
    EXPECT_EQ(f.started.back(), "a4");
    f.turns.clear();
    EXPECT_EQ(f.scheduler->clients(), 0u);
}

// Large jobs run on at most maxLargeRunning handlers, the others kept for small ones: a small job of
// another client starts at once while large ones wait, and those still start in turns by client.
TEST(ServedScheduler, LargeJobsLeaveHandlersForSmallOnes) {
    constexpr auto kLarge = ServedScheduler::Cost::Large;
    SchedulerFixture f({.maxRunningPerClient = 2,
                        .maxUnsentBytesPerClient = 1 << 20,
                        .maxRefusable = 1,
                        .refusableThreads = 1,
                        .maxRunning = 3,
                        .maxLargeRunning = 2});
    for (const char* name : {"a1L", "b1L", "a2L", "b2L"}) f.run(std::string(1, name[0]), name, kLarge);
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1L", "b1L"})) << "a handler is kept for small jobs";
    f.run("c", "c1");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "c1") << "a small job waits for no large one";
    f.finish("c1");
    f.run("d", "d1L", kLarge);
    f.handlers.runAll();
    EXPECT_EQ(f.started.size(), 3u) << "the handler freed by a small job is not a large one's";
    f.run("a", "a3");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "a3") << "a client's small job goes before its waiting large ones";
    f.finish("a1L");
    f.handlers.runAll();
    EXPECT_EQ(f.started.back(), "d1L") << "d has none running, a and b one each";
    for (const char* name : {"a3", "d1L"}) {
        f.finish(name);
        f.handlers.runAll();
    }
    EXPECT_EQ(f.started.back(), "a2L") << "a has none running, b one";
    for (const char* name : {"b1L", "a2L"}) {
        f.finish(name);
        f.handlers.runAll();
    }
    EXPECT_EQ(f.started, (std::vector<std::string>{"a1L", "b1L", "c1", "a3", "d1L", "a2L", "b2L"}));
    f.turns.clear();
    EXPECT_EQ(f.scheduler->clients(), 0u);
}

TEST(ServedScheduler, AClientThatDoesNotReadStartsNothingMore) {
    SchedulerFixture f({.maxRunningPerClient = 4, .maxUnsentBytesPerClient = 1000, .maxRefusable = 1});
    f.scheduler->changeUnsent("a", 0, 4000);
    f.run("a", "a1");
    f.run("b", "b1");
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"b1"}));
    f.scheduler->changeUnsent("a", 4000, 1000);
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"b1", "a1"}));
    f.scheduler->changeUnsent("a", 1000, 0);
    f.turns.clear();
    EXPECT_EQ(f.scheduler->clients(), 0u);
}

// Many clients each under their own bound, together past the bound in all: those holding more than a
// little start nothing more, one holding little (a member's small reads) goes on.
TEST(ServedScheduler, ClientsNotReadingTogetherHoldUpOnlyThemselves) {
    constexpr std::size_t kMiB = 1 << 20;
    SchedulerFixture f(
        {.maxRunningPerClient = 4, .maxUnsentBytesPerClient = 8 * kMiB, .maxRefusable = 1, .maxUnsentBytes = 12 * kMiB});
    for (const char* flooder : {"a", "b"}) f.scheduler->changeUnsent(flooder, 0, 7 * kMiB);
    f.scheduler->changeUnsent("member", 0, ServedScheduler::kLittleUnsent);
    f.run("a", "a1");
    f.run("b", "b1");
    f.run("member", "m1");
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"m1"}));
    f.scheduler->changeUnsent("b", 7 * kMiB, 0);
    f.handlers.runAll();
    EXPECT_EQ(f.started, (std::vector<std::string>{"m1", "a1", "b1"})) << "within the bound in all again";
}

TEST(ServedScheduler, RefusableWorkIsRefusedPastTheClientsShareAndThePools) {
    // Of three threads two run jobs that do not go first: a's both run, none waits to be taken from.
    SchedulerFixture f(
        {.maxRunningPerClient = 2, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 3, .refusableThreads = 3});
    int ran = 0;
    auto job = [&ran] { ++ran; };
    EXPECT_TRUE(f.scheduler->runOrRefuse("a", job));
    EXPECT_TRUE(f.scheduler->runOrRefuse("a", job));
    EXPECT_FALSE(f.scheduler->runOrRefuse("a", job)) << "past the client's share";
    EXPECT_TRUE(f.scheduler->runOrRefuse("b", job));
    EXPECT_FALSE(f.scheduler->runOrRefuse("c", job)) << "past the pool's";
    f.refusable.runAll();
    EXPECT_EQ(ran, 3);
    EXPECT_TRUE(f.scheduler->runOrRefuse("a", job));
    EXPECT_TRUE(f.handlers.queue.empty()) << "refusable work never takes a handler";
}

// Waiting refusable jobs take turns by client, the client with the fewest there first; once every
// place is taken, a client with fewer there takes the newest waiting place of the client with the
// most, whose job hears it was refused.
TEST(ServedScheduler, RefusableWorkTakesTurnsByClientAndAFewClientsCannotKeepOthersOut) {
    SchedulerFixture f(
        {.maxRunningPerClient = 4, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 6, .refusableThreads = 1});
    std::vector<std::string> ran, refused;
    auto submit = [&](const std::string& client, const std::string& name) {
        return f.scheduler->runOrRefuse(
            client, [&ran, name] { ran.push_back(name); }, [&refused, name] { refused.push_back(name); });
    };
    for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(submit("a", name));
    EXPECT_TRUE(submit("b", "b1"));
    EXPECT_TRUE(submit("b", "b2"));
    EXPECT_TRUE(submit("c", "c1")) << "a has the most";
    EXPECT_TRUE(submit("d", "d1")) << "a still has the most";
    EXPECT_EQ(refused, (std::vector<std::string>{"a4", "a3"}));
    EXPECT_FALSE(submit("c", "c2")) << "nobody has two more than c";
    f.refusable.runAll();
    // a2 before c1 and d1 (one job each, like a) by turn; b, with two, after them.
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "c1", "d1", "b1", "b2"}));
    EXPECT_EQ(refused.size(), 2u);
}

// A job that goes first (a member's sign-in) starts before every waiting job that does not, and once
// every place is taken it takes the newest waiting place of one that does not, whatever the counts.
TEST(ServedScheduler, RefusableWorkThatGoesFirstIsNotQueuedBehindTheRest) {
    SchedulerFixture f(
        {.maxRunningPerClient = 4, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 4, .refusableThreads = 1});
    std::vector<std::string> ran, refused;
    auto submit = [&](const std::string& client, const std::string& name, bool first) {
        return f.scheduler->runOrRefuse(
            client, [&ran, name] { ran.push_back(name); }, [&refused, name] { refused.push_back(name); }, first);
    };
    for (const char* client : {"x", "y", "z"}) EXPECT_TRUE(submit(client, std::string(client) + "1", false));
    EXPECT_TRUE(submit("x", "x2", false));
    EXPECT_TRUE(submit("m", "m1", true)) << "every place is taken";
    EXPECT_EQ(refused, (std::vector<std::string>{"x2"}));
    EXPECT_FALSE(submit("w", "w1", false)) << "no one holds two more than w";
    f.refusable.runAll();
    // x1 was running when m1 came.
    EXPECT_EQ(ran, (std::vector<std::string>{"x1", "m1", "y1", "z1"}));

    // Of two threads, one is kept for jobs that go first: the others take turns on the other.
    SchedulerFixture g(
        {.maxRunningPerClient = 4, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 8, .refusableThreads = 2});
    for (const char* client : {"x", "y", "z"})
        EXPECT_TRUE(g.scheduler->runOrRefuse(client, [] {}, {}, false));
    EXPECT_EQ(g.refusable.queue.size(), 1u) << "one thread for those that do not go first";
    EXPECT_TRUE(g.scheduler->runOrRefuse("m", [] {}, {}, true));
    EXPECT_EQ(g.refusable.queue.size(), 2u) << "the kept one";
}

TEST(ServedScheduler, NothingStartsOnceClosedAndWaitingJobsAreLetGo) {
    SchedulerFixture f({.maxRunningPerClient = 1, .maxUnsentBytesPerClient = 1 << 20, .maxRefusable = 1});
    f.run("a", "a1");
    f.handlers.runAll();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    f.scheduler->run("a", [held = std::move(held)](std::shared_ptr<void>) {});
    f.scheduler->close();
    f.turns.clear();
    EXPECT_FALSE(f.scheduler->post([] {}));
    EXPECT_TRUE(f.handlers.queue.empty());
    EXPECT_FALSE(watch.expired());
    f.scheduler->dropWaiting();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
