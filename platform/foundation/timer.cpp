/*
 * Fires a block on the main queue through delayed dispatches, each repeat queueing the next.
 * fire() runs the block between two locked sections: the first checks validity and copies the
 * block, the second ends the timer or picks the next time. The mutex is free while the block runs,
 * so the block may invalidate its own timer.
 */
#include "platform/foundation/timer.h"

#include <algorithm>

namespace pf {

Timer::Timer(Millis interval, bool repeats, Block block)
    : interval_(std::max(interval, Millis(1))), repeats_(repeats), block_(std::move(block)) {}

std::shared_ptr<Timer> Timer::scheduledTimer(Millis interval, bool repeats, Block block) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(block));
    // Not done in the constructor: shared_from_this() needs the shared_ptr to exist first.
    timer->scheduleAt(Clock::now() + timer->interval_);
    return timer;
}

void Timer::scheduleAt(Clock::time_point when) {
    {
        std::lock_guard lock(mutex_);
        nextFire_ = when;
    }
    auto delay = std::chrono::duration_cast<Millis>(when - Clock::now());
    // The pending fire holds the timer, as a run loop holds its timers.
    after(std::max(delay, Millis(0)), mainQueue(), [self = shared_from_this()] { self->fire(); });
}

void Timer::fire() {
    Block block;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        block = block_;  // a copy: the block may invalidate the timer (and release block_) while it runs
    }
    if (block) block(*this);

    Block released;
    Clock::time_point next;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        if (!repeats_) {
            valid_ = false;
            released = std::move(block_);
        } else {
            next = nextFire_ + interval_;
            const auto now = Clock::now();
            if (next <= now) {
                // Missed fires are skipped in phase: due at 1000 ms with an interval of 100 and
                // now at 1350, missed is 3 and the next fire is at 1400.
                const auto missed = (now - nextFire_) / interval_;
                next = nextFire_ + interval_ * (missed + 1);
            }
        }
    }
    if (repeats_) scheduleAt(next);
}

void Timer::invalidate() {
    // Declared before the lock, so destroyed after it: destructors of what the block captured may
    // then call into this timer without deadlock.
    Block released;
    std::lock_guard lock(mutex_);
    valid_ = false;
    released = std::move(block_);
    block_ = nullptr;
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

}  // namespace pf
