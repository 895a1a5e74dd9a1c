#pragma once
// Timers on the main run loop: one-shot or repeating, fired only while the
// main run loop is driven (by the UI layer or by MainRunLoop::runUntil).
//
// The run loop holds a scheduled timer until it is invalidated (a one-shot
// timer invalidates itself after firing), so a caller may drop its handle,
// also from inside the timer's own block. invalidate() may be called from any
// thread; once it returns, the block is not called again and is released.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/dispatch.h"

namespace pf {

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer&)>;

    // Intervals below 1 ms count as 1 ms. A repeating timer that falls behind
    // skips the fires it missed and keeps its original rhythm.
    static std::shared_ptr<Timer> scheduledTimer(Millis interval, bool repeats, Block block);

    void invalidate();
    bool isValid() const;
    Millis interval() const { return interval_; }
    bool repeats() const { return repeats_; }

    // Use scheduledTimer.
    Timer(Millis interval, bool repeats, Block block);

private:
    using Clock = std::chrono::steady_clock;
    void scheduleAt(Clock::time_point when);
    void fire();

    const Millis interval_;
    const bool repeats_;
    mutable std::mutex mutex_;
    Block block_;
    bool valid_ = true;
    Clock::time_point nextFire_;
};

}  // namespace pf
