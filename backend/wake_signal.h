#pragma once
// A one-shot signal for one sleeping thread, on a futex of its own: set() wakes
// only that thread, and only when it is asleep. (A shared futex would wake every
// waiting writer at each group commit, most of them for nothing; a mutex and a
// condition variable cost a lock round trip on each side; std::atomic::wait
// spins with sched_yield first, which on a busy virtual machine costs more than
// sleeping at once.)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace backend::db {

class WakeSignal {
public:
    void set() {
        // The waiter may return (and the signal be gone) as soon as it sees kSet:
        // a wake-up sent to a stale address reaches at most a futex that rechecks.
        if (state_.exchange(kSet, std::memory_order_acq_rel) == kAsleep)
            syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void wait() {
        std::uint32_t s = kIdle;
        if (!state_.compare_exchange_strong(s, kAsleep, std::memory_order_acquire) && s == kSet) return;
        while (state_.load(std::memory_order_acquire) != kSet)
            syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
    }

private:
    static constexpr std::uint32_t kIdle = 0, kAsleep = 1, kSet = 2;
    std::atomic<std::uint32_t> state_{kIdle};
};

}  // namespace backend::db
