#pragma once
// Time-ordered push keys of the realtime database: 20 characters, 8 encoding
// the millisecond time and 12 random, over the alphabet
// "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz" (ASCII
// order). Keys made in the same millisecond increase strictly (the random part
// is incremented), so keys sort by creation.
#include <cstdint>
#include <mutex>
#include <string>

namespace pf::crypto {

class PushIdGenerator {
public:
    std::string next(std::int64_t nowMillis);
    std::string next();  // uses pf::now()

private:
    std::mutex mutex_;
    std::int64_t lastMillis_ = -1;
    int lastRandom_[12] = {};
};

// Process-wide generator; the time part from the clock given (ms since 1970), or pf::now().
std::string nextPushId();
std::string nextPushId(std::int64_t nowMillis);

}  // namespace pf::crypto
