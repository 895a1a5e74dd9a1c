// Members' database clients over the network transport against the served back
// end: what the client promises about order and exactly-once holds end to end.
#include <gtest/gtest.h>

#include <algorithm>

#include "lost_answer.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// /public/a and /public/a/b are each listened on a stream of their own while
// another member writes a/b 1..300: neither observer ever sees it go back.
TEST(ServedDatabaseClient, NestedListensNeverSeeAValueGoBack) {
    ServedFixture f;
    auto anna = connectedNetworkMember("http://127.0.0.1:" + std::to_string(f.port()), f.annaUid, f.annaToken);
    auto bruno = connectedNetworkMember("http://127.0.0.1:" + std::to_string(f.port()), f.brunoUid, f.brunoToken);
    ASSERT_TRUE(anna && bruno);
    auto number = [](const pf::Json& v) { return v.is_number() ? v.get<std::int64_t>() : -1; };
    std::vector<std::int64_t> atA, atB;
    auto a = anna->referenceWithPath("public/a");
    a.observeEventType(cloud::DataEventType::Value,
                       [&](const cloud::DataSnapshot& s) { atA.push_back(number(s.childSnapshotForPath("b").value())); });
    a.child("b").observeEventType(cloud::DataEventType::Value,
                                  [&](const cloud::DataSnapshot& s) { atB.push_back(number(s.value())); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !atA.empty() && !atB.empty(); }, std::chrono::seconds(20)));
    const int writes = 300;
    for (int n = 1; n <= writes; ++n) bruno->referenceWithPath("public/a/b").setValue(n);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return atA.back() == writes && atB.back() == writes; },
                                          std::chrono::seconds(60)));
    EXPECT_TRUE(std::is_sorted(atA.begin(), atA.end())) << ::testing::PrintToString(atA);
    EXPECT_TRUE(std::is_sorted(atB.begin(), atB.end())) << ::testing::PrintToString(atB);
    anna.reset();
    bruno.reset();
    pf::MainRunLoop::drain();
}

}  // namespace
