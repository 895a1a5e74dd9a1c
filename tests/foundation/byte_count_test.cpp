/*
 * Runs pf::formatByteCount over a table of byte counts and expected texts, from zero across the
 * unit boundaries to both ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/byte_count.h"

TEST(ByteCount, FileStyle) {
    struct Case {
        std::int64_t bytes;
        const char* expected;
    };
    // Units step by 1000. MB values show at most one decimal and GB values at most two, without
    // trailing zeros: 12'300'000'000 gives "12.3 GB".
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},  // halves round to even
        {2500, "2 KB"},
        {12'345, "12 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},  // rounds up into the next unit
        {1'000'000, "1 MB"},
        {1'234'567, "1.2 MB"},
        {1'250'000, "1.2 MB"},
        {1'350'000, "1.4 MB"},
        {10'000'000, "10 MB"},
        {12'300'000'000, "12.3 GB"},
        {12'345'678'901, "12.35 GB"},
        {1'000'000'000'000, "1 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-2000, "-2 KB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::formatByteCount(c.bytes), c.expected) << c.bytes;
}
