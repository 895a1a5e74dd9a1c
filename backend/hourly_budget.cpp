/*
 * Grants each key up to perHour_ takes per window, which opens at its first take and restarts on
 * the first take over an hour later.
 */
#include "backend/hourly_budget.h"

#include "platform/foundation/date.h"

namespace backend {

namespace {
constexpr std::int64_t kBudgetHourMillis = 3600 * 1000;
}  // namespace

bool HourlyBudget::take(const std::string& key) {
    std::int64_t now = pf::now().millis;
    std::lock_guard lock(mutex_);
    // Expired keys are swept only when the map is full, sparing other calls the walk.
    if (used_.size() >= maxKeys_)
        std::erase_if(used_, [&](const auto& e) { return now - e.second.first > kBudgetHourMillis; });
    auto it = used_.find(key);
    if (it == used_.end()) {
        if (used_.size() >= maxKeys_) return false;
        it = used_.emplace(key, std::make_pair(now, std::int64_t{0})).first;
    }
    auto& [since, count] = it->second;
    if (now - since > kBudgetHourMillis) since = now, count = 0;
    if (count >= perHour_) return false;
    ++count;
    return true;
}

}  // namespace backend
