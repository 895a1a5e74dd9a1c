// The steady rate per caller of sign-ins and sign-ups: its burst at once, then one per interval, each
// caller on its own, and a full table forgets its oldest caller rather than refusing a new one.
#include <gtest/gtest.h>

#include "backend/client_rate.h"
#include "platform/foundation/date.h"

namespace {

class ClientRateTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf::setNowSource([this] { return pf::Date{now}; });
    }
    void TearDown() override { pf::setNowSource({}); }
    std::int64_t now = 1'000'000;
};

TEST_F(ClientRateTest, ABurstThenOnePerIntervalForEachCaller) {
    backend::ClientRate rate(3, 1000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("a")) << i;
    EXPECT_FALSE(rate.take("a"));
    EXPECT_TRUE(rate.take("b")) << "another caller has its own";
    now += 999;
    EXPECT_FALSE(rate.take("a"));
    now += 1;
    EXPECT_TRUE(rate.take("a"));
    EXPECT_FALSE(rate.take("a"));
    now += 60000;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("a")) << "a whole burst again, " << i;
    EXPECT_FALSE(rate.take("a"));
}

TEST_F(ClientRateTest, AFullTableForgetsItsOldestCaller) {
    backend::ClientRate rate(1, 60000, 2);
    EXPECT_TRUE(rate.take("a"));
    EXPECT_TRUE(rate.take("b"));
    EXPECT_TRUE(rate.take("c")) << "a new caller is not refused for others";
    EXPECT_FALSE(rate.take("b")) << "b is still remembered";
    EXPECT_TRUE(rate.take("a")) << "a, the oldest, was forgotten";
}

}  // namespace
