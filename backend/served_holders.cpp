/*
 * Pairs a map for lookup with a queue for expiry; both public calls take the lock and drop aged
 * entries before using the map.
 */
#include "backend/served_holders.h"

namespace backend {

void ServedHolders::signedUp(const std::string& uid, const std::string& client, std::int64_t nowMillis) {
    std::lock_guard lock(mutex_);
    expireLocked(nowMillis);
    newAccounts_[uid] = NewAccount{client, nowMillis};
    order_.emplace_back(nowMillis, uid);
}

std::string ServedHolders::holderOf(const std::string& uid, std::int64_t nowMillis) {
    std::lock_guard lock(mutex_);
    expireLocked(nowMillis);
    auto it = newAccounts_.find(uid);
    return it == newAccounts_.end() ? "member " + uid : "new accounts of " + it->second.client;
}

void ServedHolders::expireLocked(std::int64_t nowMillis) {
    while (!order_.empty() && order_.front().first + kNewForMillis <= nowMillis) {
        auto it = newAccounts_.find(order_.front().second);
        // A uid signed up again at 1000 after 0 has two queue entries; the first, expiring at
        // 86400000, must not erase the newer record.
        if (it != newAccounts_.end() && it->second.at == order_.front().first) newAccounts_.erase(it);
        order_.pop_front();
    }
}

}  // namespace backend
