#include "backend/client_rate.h"

#include <algorithm>

#include "platform/foundation/date.h"

namespace backend {

bool ClientRate::take(const std::string& key) {
    std::int64_t now = pf::now().millis;
    std::lock_guard lock(mutex_);
    // A later take moved a caller's time on and queued it again: only its last time counts.
    while (!expiries_.empty() && expiries_.front().first <= now) {
        auto it = fullAt_.find(expiries_.front().second);
        if (it != fullAt_.end() && it->second <= now) fullAt_.erase(it);
        expiries_.pop_front();
    }
    auto it = fullAt_.find(key);
    if (it == fullAt_.end())
        while (fullAt_.size() >= maxKeys_ && !expiries_.empty()) {
            fullAt_.erase(expiries_.front().second);
            expiries_.pop_front();
        }
    // Each request uses one interval of the burst's room; the room comes back at one per interval.
    std::int64_t base = it == fullAt_.end() ? now : std::max(it->second, now);
    if (base + interval_ - now > burst_ * interval_) return false;
    std::int64_t next = base + interval_;
    if (it == fullAt_.end()) fullAt_.emplace(key, next);
    else it->second = next;
    expiries_.emplace_back(next, key);
    return true;
}

}  // namespace backend
