#include "platform/foundation/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using pf::Doorbell;

// Two threads handing a turn back and forth many times, one waiting with a deadline far ahead: a ring lost
// between a waiter's look and its sleep would leave both asleep (for good, or for the hour).
TEST(Doorbell, HandOffsBackAndForthLoseNoRing) {
    Doorbell toPeer, toMain;
    std::atomic<int> turn{0};
    constexpr int kRounds = 20000;
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (;;) {
                std::uint32_t seen = toPeer.rings();
                if (turn.load() == 2 * i + 1) break;
                toPeer.wait(seen);
            }
            turn.store(2 * i + 2);
            toMain.ring();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        turn.store(2 * i + 1);
        toPeer.ring();
        for (;;) {
            std::uint32_t seen = toMain.rings();
            if (turn.load() == 2 * i + 2) break;
            toMain.wait(seen, Doorbell::Clock::now() + std::chrono::hours(1));
        }
    }
    peer.join();
    EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(Doorbell, ARingAfterTheLookEndsTheWaitAndADeadlineEndsItUnrung) {
    Doorbell bell;
    std::uint32_t seen = bell.rings();
    bell.ring();
    bell.wait(seen);  // returns at once
    EXPECT_NE(bell.rings(), seen);
    seen = bell.rings();
    bell.wait(seen, Doorbell::Clock::now() + std::chrono::milliseconds(1));
    EXPECT_EQ(bell.rings(), seen);
}
