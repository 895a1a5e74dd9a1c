#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"

using namespace pf;

TEST(Dispatch, MainQueueRunsOnlyWhenDriven) {
    bool ran = false;
    mainQueue().async([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(MainRunLoop::runUntil([&] { return ran; }));
}

// Work posted while a thread holds the main thread's wake-up is queued in order at once; the main thread
// (here its UI hook) is woken once, when the outermost hold ends.
TEST(Dispatch, MainWakeHeldQueuesAtOnceAndWakesOnceAtItsEnd) {
    std::atomic<int> wakes{0};
    MainRunLoop::setWakeupHook([&] { ++wakes; });
    std::vector<int> ran;
    std::thread poster([&] {
        MainWakeHeld outer;
        {
            MainWakeHeld inner;
            mainQueue().async([&] { ran.push_back(1); });
        }
        mainQueue().async([&] { ran.push_back(2); });
        EXPECT_EQ(MainRunLoop::pending(), 2u);
        EXPECT_EQ(wakes.load(), 0);
    });
    poster.join();
    EXPECT_EQ(wakes.load(), 1);
    mainQueue().async([&] { ran.push_back(3); });
    EXPECT_EQ(wakes.load(), 2);
    MainRunLoop::setWakeupHook({});
    MainRunLoop::drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, SerialQueueKeepsOrder) {
    auto q = makeSerialQueue("test.serial");
    std::mutex m;
    std::vector<int> seen;
    std::atomic<int> done{0};
    for (int i = 0; i < 500; ++i)
        q->async([&, i] {
            {
                std::lock_guard lock(m);
                seen.push_back(i);
            }
            ++done;
        });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return done == 500; }));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
}

// An owner that waits for its serial queue and then tears down what the queue's work held (a node
// client's deliveries and the store they write to): the work's captures must be gone by then.
TEST(Dispatch, SerialQueueSyncWaitsUntilEarlierWorkHasReleasedItsCaptures) {
    struct SlowToRelease {
        explicit SlowToRelease(std::atomic<bool>& flag) : released(flag) {}
        std::atomic<bool>& released;
        ~SlowToRelease() {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            released = true;
        }
    };
    auto q = makeSerialQueue("test.serial.release");
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> released{false};
        auto held = std::make_shared<SlowToRelease>(released);
        q->async([held] {});
        held.reset();
        if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the work has run: the queue is idle
        q->sync([] {});
        EXPECT_TRUE(released) << "round " << round;
    }
}

TEST(Dispatch, AfterFiresNotBeforeItsDelay) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> fired{false};
    std::chrono::steady_clock::time_point at;
    after(Millis(50), mainQueue(), [&] {
        at = std::chrono::steady_clock::now();
        fired = true;
    });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fired.load(); }));
    EXPECT_GE(at - start, Millis(50));
}

// A delay past what the clock can count (a token whose server says it lasts for ever) waits, and does not
// wrap round into one already due.
TEST(Dispatch, AfterADelayTooLongForTheClockDoesNotRunAtOnce) {
    auto fired = std::make_shared<std::atomic<int>>(0);
    for (Millis delay : {Millis::max(), Millis(std::numeric_limits<std::int64_t>::max() / 2)})
        after(delay, mainQueue(), [fired] { ++*fired; });
    std::atomic<bool> marker{false};
    after(Millis(50), mainQueue(), [&] { marker = true; });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return marker.load(); }));
    MainRunLoop::drain();
    EXPECT_EQ(fired->load(), 0);
}

TEST(Dispatch, SyncOnMainThreadRunsInline) {
    int v = 0;
    mainQueue().sync([&] { v = 1; });
    EXPECT_EQ(v, 1);
}

TEST(Dispatch, MainOperationQueueEnqueuesEvenOnTheMainThread) {
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;
    mainOperationQueue().async([&] { order.push_back(2); });
    order.push_back(1);
    MainRunLoop::drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Dispatch, GlobalQueueRunsOffTheMainThread) {
    std::atomic<int> onMain{-1};
    globalQueue(QueuePriority::High).async([&] { onMain = isMainThread() ? 1 : 0; });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return onMain != -1; }));
    EXPECT_EQ(onMain, 0);
}

TEST(Dispatch, AfterOrdersByDueTime) {
    std::vector<int> order;
    after(Millis(30), mainQueue(), [&] { order.push_back(30); });
    after(Millis(5), mainQueue(), [&] { order.push_back(5); });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{5, 30}));
}

TEST(Dispatch, AfterKeepsItsSerialQueueAlive) {
    std::atomic<bool> ran{false};
    std::atomic<bool> onQueue{false};
    {
        auto q = makeSerialQueue("test.dropped");
        DispatchQueue* raw = q.get();
        after(Millis(10), *q, [&, raw] {
            onQueue = raw->isCurrent();
            ran = true;
        });
    }  // the caller lets go of the queue before the delay passes
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onQueue);
}
