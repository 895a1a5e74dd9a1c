#pragma once
// How a thread waiting for work is told that some came: a count of rings on a
// futex. A ring costs a system call only while a waiter sleeps, and a wait one
// only when it sleeps. (A mutex and a condition variable cost a system call on
// each side of a hand-off, and one more for the unlock after the wait, with
// nobody waiting.)
//
// Use: seen = rings(); look for work; none: wait(seen). A ring after the look
// makes the wait return at once.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pf {

class Doorbell {
public:
    using Clock = std::chrono::steady_clock;

    std::uint32_t rings() const { return rings_.load(std::memory_order_acquire); }
    void ring();
    // Returns once rings() differs from seen, or (with a deadline) once it has passed.
    void wait(std::uint32_t seen, Clock::time_point deadline = Clock::time_point::max());

private:
    std::atomic<std::uint32_t> rings_{0};
    std::atomic<int> sleepers_{0};
};

}  // namespace pf
