#pragma once
// A count of what each caller did within the last hour, refused past a limit:
// for requests that leave something behind (registration tokens, live-stream
// sessions). While more callers than maxKeys acted within the hour, new ones
// are refused too, so the count's memory stays bounded. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace backend {

class HourlyBudget {
public:
    explicit HourlyBudget(std::int64_t perHour, std::size_t maxKeys = 10000) : perHour_(perHour), maxKeys_(maxKeys) {}
    // Counts one for key; false (and nothing counted) when its hour's budget is spent.
    bool take(const std::string& key);

private:
    std::int64_t perHour_;
    std::size_t maxKeys_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> used_;  // key -> since (ms), count
};

}  // namespace backend
