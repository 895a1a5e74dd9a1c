#include "platform/foundation/doorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace pf {

void Doorbell::ring() {
    // Pairs with wait(): a waiter counts itself asleep, then reads the rings; so either it sees this
    // ring or this sees it asleep.
    rings_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        syscall(SYS_futex, &rings_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Doorbell::wait(std::uint32_t seen, Clock::time_point deadline) {
    const bool timed = deadline != Clock::time_point::max();
    while (rings_.load(std::memory_order_acquire) == seen) {
        timespec timeout{};
        if (timed) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0) return;
            timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        // The futex sleeps only while the count is still seen: a ring in between is never missed.
        if (rings_.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, &rings_, FUTEX_WAIT_PRIVATE, seen, timed ? &timeout : nullptr, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace pf
