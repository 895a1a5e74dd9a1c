// Members' database clients over the network transport against the served back
// end: what the client promises about order and exactly-once holds end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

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

// A large compare-and-set (a transaction) is on its way when the connection is
// cut, 20 ms after the client handed it over: the client keeps it and sends it
// again under the same request id, so it completes once, successfully, and the
// back end applies it once.
TEST(ServedDatabaseClient, ATransactionCutOffOnItsWayCompletesOnceAndAppliesOnce) {
    ServedFixture f;
    AnswerLosingProxy proxy(f.port());
    struct Cut {
        const char* name;
        std::function<void(cloud::Database&)> cut;
    };
    std::vector<Cut> cuts = {
        {"going offline", [](cloud::Database& db) { db.goOffline(), db.goOnline(); }},
        {"the session ending", [&](cloud::Database&) { proxy.endSessions(); }},
    };
    const std::string blob(8 * 1024 * 1024, 'x');
    int n = 0;
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        auto db = connectedNetworkMember(proxy.url(), f.annaUid, f.annaToken);
        ASSERT_TRUE(db);
        std::string path = "users/" + f.annaUid + "/t" + std::to_string(n++);
        int completions = 0;
        bool committed = false;
        pf::OptError error;
        db->referenceWithPath(path).runTransactionBlock(
            [&](cloud::MutableData& data) {
                std::int64_t runs = data.value().is_object() ? data.value().value("n", 0) : 0;
                data.setValue({{"n", runs + 1}, {"blob", blob}});
                return cloud::TransactionResult::successWithValue(data);
            },
            [&](const pf::OptError& e, bool ok, const std::optional<cloud::DataSnapshot>&) {
                ++completions;
                committed = ok;
                error = e;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.cut(*db);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return completions > 0; }, std::chrono::seconds(60)));
        // A second completion would follow its first at once.
        pf::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(committed);
        EXPECT_FALSE(error) << error->description;
        EXPECT_EQ(f.backend().database().value(*pf::tree::Path::parse(path + "/n")), 1);
        db.reset();
        pf::MainRunLoop::drain();
    }
}

}  // namespace
