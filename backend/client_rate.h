#pragma once
// A steady rate per caller: burst requests at once, then one per interval. A
// caller is forgotten soon after it could make its whole burst again, by a queue
// in the order of requests (never a walk over every caller), so a request costs
// the same however many callers came before. While maxKeys callers are
// remembered, a new one makes the one remembered longest be forgotten, so the
// memory stays bounded and no caller is refused for others'. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace backend {

class ClientRate {
public:
    ClientRate(std::int64_t burst, std::int64_t intervalMillis, std::size_t maxKeys = 100000)
        : burst_(burst), interval_(intervalMillis), maxKeys_(maxKeys) {}
    // Counts one for key; false (and nothing counted) when it is over its rate.
    bool take(const std::string& key);

private:
    std::int64_t burst_, interval_;
    std::size_t maxKeys_;
    std::mutex mutex_;
    // When each caller will have room for its whole burst again.
    std::unordered_map<std::string, std::int64_t> fullAt_;
    std::deque<std::pair<std::int64_t, std::string>> expiries_;  // in the order they were set
};

}  // namespace backend
