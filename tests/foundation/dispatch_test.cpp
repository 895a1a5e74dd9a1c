#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/foundation/dispatch.h"

using namespace pf;

TEST(Dispatch, MainQueueRunsOnlyWhenDriven) {
    bool ran = false;
    mainQueue().async([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(MainRunLoop::runUntil([&] { return ran; }));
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

TEST(Dispatch, SyncOnMainThreadRunsInline) {
    int v = 0;
    mainQueue().sync([&] { v = 1; });
    EXPECT_EQ(v, 1);
}
