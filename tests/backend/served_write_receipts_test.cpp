// Receipts of writes sent with a write id: a write sent again is answered as the first, never applied
// twice, while the receipts kept stay within their time and counts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/served_write_receipts.h"

namespace {

using backend::ServedWriteReceipt;
using backend::ServedWriteReceipts;
using Claim = ServedWriteReceipts::Claim;

std::chrono::steady_clock::time_point noWait() { return std::chrono::steady_clock::now(); }

Claim claimAt(ServedWriteReceipts& r, const ServedWriteReceipts::Key& key, std::int64_t now,
              ServedWriteReceipt* out = nullptr, const std::string& fingerprint = "f") {
    ServedWriteReceipt ignored;
    return r.claim(key, fingerprint, now, noWait(), out ? out : &ignored);
}

TEST(ServedWriteReceipts, AWriteSentAgainIsAnsweredAsTheFirstAndAppliedOnce) {
    ServedWriteReceipts r({});
    ServedWriteReceipts::Key key{"anna", "w1"};
    ASSERT_EQ(claimAt(r, key, 1000), Claim::Mine);
    r.record(key, "-Npushed", 1000);
    // The first is still on its way: the repeat waits for it, and hears how it went.
    auto repeat = std::async(std::launch::async, [&] {
        ServedWriteReceipt first;
        Claim c = r.claim(key, "f", 1001, std::chrono::steady_clock::now() + std::chrono::seconds(30), &first);
        return std::make_pair(c, first);
    });
    EXPECT_EQ(claimAt(r, key, 1001), Claim::Busy);
    r.settle(key, 7);
    auto [claim, first] = repeat.get();
    EXPECT_EQ(claim, Claim::Repeat);
    EXPECT_EQ(first.seq, 7u);
    EXPECT_EQ(first.pushName, "-Npushed");
    EXPECT_EQ(claimAt(r, key, 1002, nullptr, "another body"), Claim::OtherWrite);
    EXPECT_EQ(claimAt(r, {"bruno", "w1"}, 1002), Claim::Mine) << "write ids are per member";
}

TEST(ServedWriteReceipts, AWriteThatDidNotApplyMayBeSentAgain) {
    ServedWriteReceipts r({});
    ServedWriteReceipts::Key key{"anna", "w1"};
    ASSERT_EQ(claimAt(r, key, 1000), Claim::Mine);
    r.settle(key, std::nullopt);
    EXPECT_EQ(claimAt(r, key, 1001), Claim::Mine);
}

TEST(ServedWriteReceipts, KeepsAtMostItsCountsButNeverAWriteOnItsWay) {
    ServedWriteReceipts r({.keepMillis = 1000000, .perMember = 2, .total = 5});
    ASSERT_EQ(claimAt(r, {"anna", "in flight"}, 1), Claim::Mine);
    for (int i = 0; i < 10; ++i) {
        ServedWriteReceipts::Key key{"anna", "w" + std::to_string(i)};
        ASSERT_EQ(claimAt(r, key, 2 + i), Claim::Mine);
        r.settle(key, 100 + i);
    }
    EXPECT_EQ(claimAt(r, {"anna", "in flight"}, 20), Claim::Busy) << "dropped while on its way";
    EXPECT_EQ(claimAt(r, {"anna", "w9"}, 20), Claim::Repeat) << "the newest is kept";
    EXPECT_EQ(r.size(), 2u);
    for (int i = 0; i < 100; ++i) {
        ServedWriteReceipts::Key key{"member" + std::to_string(i), "w"};
        ASSERT_EQ(claimAt(r, key, 100 + i), Claim::Mine);
        r.settle(key, 1000 + i);
    }
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(claimAt(r, {"anna", "in flight"}, 300), Claim::Busy);
}

// Past the count in all, the member holding the most gives her oldest: however much other accounts
// write, a member holding fewer keeps hers. A receipt let go before its time (by either count) leaves its
// id, so that write sent again is refused, never applied again; those ids go with their time, or past
// their own count in all, again from the member holding the most.
TEST(ServedWriteReceipts, OthersWritesNeverTakeAMembersReceiptsAndOneLetGoIsRefused) {
    ServedWriteReceipts r({.keepMillis = 1000, .perMember = 3, .total = 10, .forgottenTotal = 20});
    auto write = [&](const ServedWriteReceipts::Key& key, std::int64_t now) {
        ASSERT_EQ(claimAt(r, key, now), Claim::Mine) << key.first << " " << key.second;
        r.settle(key, 1);
    };
    write({"anna", "inc-1"}, 0);
    for (int member = 0; member < 6; ++member)
        for (int i = 0; i < 40; ++i) write({"member" + std::to_string(member), "w" + std::to_string(i)}, 1 + i);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(claimAt(r, {"anna", "inc-1"}, 100), Claim::Repeat) << "taken by others' writes";
    EXPECT_EQ(claimAt(r, {"member0", "w39"}, 100), Claim::Repeat);

    for (int i = 2; i <= 4; ++i) write({"anna", "inc-" + std::to_string(i)}, 100 + i);
    EXPECT_EQ(claimAt(r, {"anna", "inc-1"}, 200), Claim::Forgotten) << "let go by her own count";
    EXPECT_EQ(claimAt(r, {"anna", "inc-1"}, 200, nullptr, "another body"), Claim::Forgotten);
    EXPECT_EQ(claimAt(r, {"anna", "inc-5"}, 200), Claim::Mine) << "a new id is a new write";
    // Once its time is up, the id goes as its receipt would have.
    EXPECT_EQ(claimAt(r, {"anna", "inc-1"}, 1200), Claim::Mine);
}

TEST(ServedWriteReceipts, ExpireAfterTheirTimeEvenOnTheirWay) {
    ServedWriteReceipts r({.keepMillis = 1000, .perMember = 100, .total = 100});
    ServedWriteReceipts::Key done{"anna", "done"}, lost{"anna", "lost"};
    ASSERT_EQ(claimAt(r, done, 0), Claim::Mine);
    r.settle(done, 1);
    ASSERT_EQ(claimAt(r, lost, 0), Claim::Mine);
    EXPECT_EQ(claimAt(r, done, 900), Claim::Repeat);
    ASSERT_EQ(claimAt(r, {"bruno", "later"}, 5000), Claim::Mine);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(claimAt(r, lost, 5000), Claim::Mine);
    // Now and then the stored ones go too.
    auto record = r.record(lost, "", 70000);
    EXPECT_EQ(record.dropBefore, "000000000069000");
}

TEST(ServedWriteReceipts, AreKnownAgainFromWhatWasStoredWithTheirWrites) {
    ServedWriteReceipts first({.keepMillis = 1000, .perMember = 100, .total = 100});
    ASSERT_EQ(claimAt(first, {"anna", "w1"}, 100), Claim::Mine);
    auto kept = first.record({"anna", "w1"}, "-Npushed", 100);
    ASSERT_EQ(claimAt(first, {"anna", "old"}, 0), Claim::Mine);
    auto expired = first.record({"anna", "old"}, "", 0);
    ServedWriteReceipts next({.keepMillis = 1000, .perMember = 100, .total = 100});
    next.load({{kept.key, kept.value}, {expired.key, expired.value}, {"nonsense", "{}"}}, 1050);
    ServedWriteReceipt was;
    EXPECT_EQ(claimAt(next, {"anna", "w1"}, 1050, &was), Claim::Repeat);
    EXPECT_EQ(was.pushName, "-Npushed");
    EXPECT_EQ(was.seq, 0u) << "an earlier run's commit";
    EXPECT_EQ(claimAt(next, {"anna", "old"}, 1050), Claim::Mine);
}

}  // namespace
