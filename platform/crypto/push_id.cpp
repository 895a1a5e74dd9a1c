#include "platform/crypto/push_id.h"

#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"

namespace pf::crypto {

namespace {
constexpr char kPushChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
}  // namespace

std::string PushIdGenerator::next(std::int64_t nowMillis) {
    std::string id(20, '-');
    std::lock_guard lock(mutex_);

    if (nowMillis != lastMillis_) {
        Bytes random = randomBytes(12);
        for (int i = 0; i < 12; ++i) lastRandom_[i] = random[i] & 63;  // 256 = 4 * 64: still uniform
        lastMillis_ = nowMillis;
    } else {
        int i = 11;
        for (; i >= 0 && lastRandom_[i] == 63; --i) lastRandom_[i] = 0;
        if (i >= 0) {
            ++lastRandom_[i];
        } else {
            // All 72 random bits used up in one millisecond: move to the next
            // millisecond so the key still sorts after the previous one.
            ++lastMillis_;
        }
    }

    std::int64_t t = lastMillis_;
    for (int i = 7; i >= 0; --i) {
        id[i] = kPushChars[t & 63];
        t >>= 6;  // time before 1970 is not expected; the shift keeps its sign bits
    }
    for (int i = 0; i < 12; ++i) id[8 + i] = kPushChars[lastRandom_[i]];
    return id;
}

std::string PushIdGenerator::next() {
    return next(pf::now().millis);
}

namespace {
PushIdGenerator& processGenerator() {
    static PushIdGenerator generator;
    return generator;
}
}  // namespace

std::string nextPushId() { return processGenerator().next(); }
std::string nextPushId(std::int64_t nowMillis) { return processGenerator().next(nowMillis); }

}  // namespace pf::crypto
