/*
 * Checks when timers fire, on which thread, and when they let go of their block. Timer blocks run
 * only while the main thread drives MainRunLoop, so each test waits with runUntil and then uses
 * runPast to give unwanted extra fires time to show up. Counters can therefore be plain ints,
 * except where another thread takes part.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/timer.h"

using namespace pf;

namespace {

// Drives the main run loop until a later one-shot "sentinel" timer has fired,
// so every timer due before it has had its chance to fire.
void runPast(Millis delay) {
    bool done = false;
    auto sentinel = Timer::scheduledTimer(delay, false, [&](Timer&) { done = true; });
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return done; }));
}

TEST(Timer, OneShotFiresOnceOnTheMainThread) {
    int fires = 0;
    bool onMain = false;
    auto t = Timer::scheduledTimer(Millis(5), false, [&](Timer&) {
        ++fires;
        onMain = isMainThread();
    });
    EXPECT_TRUE(t->isValid());
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fires == 1; }));
    runPast(Millis(30));
    EXPECT_EQ(fires, 1);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(t->isValid());
}

TEST(Timer, FiresOnlyWhenTheRunLoopIsDriven) {
    // Clears blocks left on the main queue, since the check below expects exactly one pending.
    MainRunLoop::drain();
    int fires = 0;
    auto t = Timer::scheduledTimer(Millis(1), false, [&](Timer&) { ++fires; });
    // Wait for the fire to be queued on the main queue, without driving it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (MainRunLoop::pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(MainRunLoop::pending(), 1u);
    EXPECT_EQ(fires, 0);
    MainRunLoop::drain();
    EXPECT_EQ(fires, 1);
}

TEST(Timer, RepeatingUntilInvalidatedFromItsBlock) {
    int fires = 0;
    auto t = Timer::scheduledTimer(Millis(2), true, [&](Timer& self) {
        if (++fires == 3) self.invalidate();
    });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fires == 3; }));
    // Ten more periods of 2 ms pass, enough to reveal a fourth fire.
    runPast(Millis(20));
    EXPECT_EQ(fires, 3);
    EXPECT_FALSE(t->isValid());
}

TEST(Timer, InvalidatedBeforeFiringNeverFiresAndReleasesItsBlock) {
    // The block holds a copy of this pointer, so the weak pointer tells whether the block still
    // exists.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int fires = 0;
    auto t = Timer::scheduledTimer(Millis(5), true, [&fires, token](Timer&) { ++fires; });
    // Drops the test's own reference and leaves the block as the only owner.
    token.reset();
    EXPECT_FALSE(watch.expired());
    t->invalidate();
    // The block must be destroyed by invalidate itself, not later when the handle t goes away.
    EXPECT_TRUE(watch.expired());
    runPast(Millis(25));
    EXPECT_EQ(fires, 0);
}

TEST(Timer, HandleDroppedInsideItsOwnBlock) {
    int fires = 0;
    std::shared_ptr<Timer> holder;
    // The block captures holder by reference; capturing a copy would keep the timer alive and
    // defeat the test. Reaching a second fire proves the timer outlived its last outside handle.
    holder = Timer::scheduledTimer(Millis(2), true, [&](Timer& self) {
        holder.reset();  // the run loop still holds the timer
        if (++fires == 2) self.invalidate();
    });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fires == 2; }));
    runPast(Millis(15));
    EXPECT_EQ(fires, 2);
    EXPECT_EQ(holder, nullptr);
}

TEST(Timer, InvalidateFromAnotherThread) {
    std::atomic<int> fires{0};
    auto t = Timer::scheduledTimer(Millis(1), true, [&](Timer&) { ++fires; });
    // At least two rather than exactly two, as more fires may run before the condition is looked
    // at again.
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fires >= 2; }));
    std::thread([t] { t->invalidate(); }).join();
    // Nothing drives the run loop between the join and this read, so the count cannot move. A fire
    // that was already queued must be dropped too, or the last check fails.
    int seen = fires;
    runPast(Millis(15));
    EXPECT_EQ(fires, seen);
}

}  // namespace
