/*
 * Checks PushIdGenerator, whose 20-character keys hold a time in the first 8 characters and a
 * random part in the other 12. Most tests pass the millisecond to next() themselves, so the time
 * part is predictable, and decode the key with the two helpers. Within one millisecond the random
 * part counts up by one, and a new millisecond draws a new one; together with an alphabet in ASCII
 * order this makes keys sort as they were created while the clock does not go back. The last test
 * uses the process clock instead and has to restore it.
 */
#include "platform/crypto/push_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/foundation/date.h"

using pf::crypto::PushIdGenerator;

namespace {

// A character's position is its digit value: '-' is 0, '0' is 1 and 'z' is 63.
const std::string kAlphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// Base 64 with the most significant digit first: "------0-" is 1 * 64 + 0, or 64.
std::int64_t decodeTime(const std::string& id) {
    std::int64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t * 64 + static_cast<std::int64_t>(kAlphabet.find(id[i]));
    return t;
}

// The random part read as a 72-bit number, split high/low so it fits.
std::pair<std::uint64_t, std::uint64_t> randomValue(const std::string& id) {
    // Characters 8 to 10 give the upper 18 bits and 11 to 19 the lower 54; all 72 would not fit
    // into one 64-bit number.
    std::uint64_t high = 0, low = 0;
    for (int i = 8; i < 11; ++i) high = high * 64 + kAlphabet.find(id[i]);
    for (int i = 11; i < 20; ++i) low = low * 64 + kAlphabet.find(id[i]);
    return {high, low};
}

}  // namespace

TEST(PushId, AlphabetIsInAsciiOrder) {
    EXPECT_TRUE(std::is_sorted(kAlphabet.begin(), kAlphabet.end()));
}

TEST(PushId, TimePartEncodesMillisecondsInBase64) {
    struct Case {
        std::int64_t ms;
        const char* timePart;
    } cases[] = {
        {0, "--------"},
        {1, "-------0"},
        {63, "-------z"},
        {64, "------0-"},
        {1700000000000, "-NjEtLV-"},
        {1700000000001, "-NjEtLV0"},
    };
    for (const auto& c : cases) {
        // A new generator for each case, so no earlier time can influence the key.
        PushIdGenerator gen;
        std::string id = gen.next(c.ms);
        ASSERT_EQ(id.size(), 20u);
        EXPECT_EQ(id.substr(0, 8), c.timePart) << c.ms;
        EXPECT_EQ(decodeTime(id), c.ms);
        for (char ch : id) EXPECT_NE(kAlphabet.find(ch), std::string::npos) << id;
    }
}

TEST(PushId, SameMillisecondIncrementsRandomPartByOne) {
    PushIdGenerator gen;
    std::string previous = gen.next(1700000000000);
    for (int i = 0; i < 5000; ++i) {
        std::string id = gen.next(1700000000000);
        ASSERT_EQ(id.substr(0, 8), previous.substr(0, 8));
        auto [ph, pl] = randomValue(previous);
        auto [h, l] = randomValue(id);
        // low holds 9 digits = 54 bits; a carry out of it lands in high.
        constexpr std::uint64_t kLowMax = (std::uint64_t(1) << 54) - 1;
        // When the nine low digits are all 'z', adding one turns them all into '-' and carries one
        // into the high part.
        if (pl == kLowMax) {
            EXPECT_EQ(l, 0u);
            EXPECT_EQ(h, ph + 1);
        } else {
            EXPECT_EQ(l, pl + 1);
            EXPECT_EQ(h, ph);
        }
        previous = id;
    }
}

TEST(PushId, HundredThousandInOneMillisecondAreUniqueAndStrictlyIncreasing) {
    PushIdGenerator gen;
    std::unordered_set<std::string> seen;
    std::string previous;
    for (int i = 0; i < 100000; ++i) {
        std::string id = gen.next(1234567890123);
        ASSERT_GT(id, previous) << "at " << i;
        ASSERT_TRUE(seen.insert(id).second);
        ASSERT_EQ(decodeTime(id), 1234567890123);
        previous = id;
    }
}

TEST(PushId, NewMillisecondDrawsFreshRandomPart) {
    PushIdGenerator gen;
    std::vector<std::string> firsts;
    for (std::int64_t ms = 1000; ms < 1010; ++ms) firsts.push_back(gen.next(ms).substr(8));
    // Sorting comes first because std::unique only finds equal neighbours.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(std::unique(firsts.begin(), firsts.end()), firsts.end());
}

TEST(PushId, KeysSortInCreationOrderAcrossMilliseconds) {
    PushIdGenerator gen;
    std::vector<std::string> ids;
    // Several keys per millisecond, over times whose digits carry.
    for (std::int64_t ms = 4095 - 3; ms < 4095 + 70; ++ms)
        for (int k = 0; k < 7; ++k) ids.push_back(gen.next(ms));
    // The times run from 4092 to 4164. At 4095 the last two digits are "zz", so 4096 carries into
    // the third, and 4160 carries again into the second. is_sorted accepts equal neighbours, hence
    // the separate search for duplicates.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(PushId, ClockGoingBackwardsStartsFromThatTime) {
    PushIdGenerator gen;
    std::string late = gen.next(5000);
    std::string early = gen.next(4000);
    EXPECT_EQ(decodeTime(early), 4000);
    // The generator follows the clock back and does not hold on to the later time, so a key made
    // afterwards can sort before an older one.
    EXPECT_LT(early, late);
    // Returning to the earlier millisecond is a new millisecond: fresh random part.
    std::string again = gen.next(5000);
    EXPECT_EQ(decodeTime(again), 5000);
}

TEST(PushId, ConcurrentCallersNeverShareAKey) {
    PushIdGenerator gen;
    constexpr int kThreads = 4, kEach = 5000;
    // Sized before the threads start, so each writes to its own vector and the outer one never
    // moves; only the generator is shared.
    std::vector<std::vector<std::string>> perThread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) perThread[t].push_back(gen.next(777));
        });
    // The keys may be read only once every thread has finished.
    for (auto& th : threads) th.join();
    std::unordered_set<std::string> all;
    for (auto& ids : perThread) {
        // Each caller sees its own keys increase.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
}

TEST(PushId, ClockDrivenKeysFollowTheProcessClock) {
    std::int64_t fixed = 1700000000000;
    // The source refers to the local variable, so changing it moves the clock; it must be cleared
    // before the variable goes out of scope.
    pf::setNowSource([&] { return pf::Date::fromMillis(fixed); });
    PushIdGenerator gen;
    std::string a = gen.next();
    std::string b = gen.next();
    // 64 milliseconds are one step of the second-last time digit, which turns V into W.
    fixed += 64;
    std::string c = gen.next();
    // Also needed for the last check below, which reads the real clock.
    pf::setNowSource({});

    EXPECT_EQ(a.substr(0, 8), "-NjEtLV-");
    EXPECT_EQ(randomValue(b).second, randomValue(a).second + 1);  // same millisecond
    EXPECT_EQ(c.substr(0, 8), "-NjEtLW-");
    EXPECT_LT(b, c);
    EXPECT_LT(c, pf::crypto::nextPushId());  // the real clock is far past 2023
}
