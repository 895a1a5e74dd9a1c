// The acknowledgement of a write the client predicted correctly raises nothing
// (R4.4, R5.2), whatever the order of the write, the observer and the back end's
// first data: the view never empties and refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cloud/database_test_support.h"

using namespace dbtest;
using Lines = std::vector<std::string>;

namespace {

enum class Order { SetThenObserve, ObserveThenSet, ObserveLoadSet };

struct AckCase {
    const char* name;
    Order order;
    std::function<cloud::DatabaseQuery(const cloud::DatabaseReference&)> query;
    bool value;
    bool children;
    Lines expected;  // every event, then "done" for the write's completion
    // Online, observing then setting at once: the back end's first data may come
    // before the set, and the set then replaces what it showed.
    Lines dataFirst = {};
};

}  // namespace

class DatabaseWriteAck : public DatabaseFixture {};

TEST_F(DatabaseWriteAck, TheAcknowledgementOfAPredictedWriteRaisesNothing_R5_2) {
    auto whole = [](const cloud::DatabaseReference& r) -> cloud::DatabaseQuery { return r; };
    auto lastOne = [](const cloud::DatabaseReference& r) { return r.queryOrderedByKey().queryLimitedToLast(1); };
    // The back end holds {x}; the client sets {a, b} over it.
    std::vector<AckCase> cases = {
        {"set, observe: value", Order::SetThenObserve, whole, true, false, {"value [a,b]", "done"}},
        {"observe, set: value", Order::ObserveThenSet, whole, true, false, {"value [a,b]", "done"},
         {"value [x]", "value [a,b]", "done"}},
        {"observe, load, set: value", Order::ObserveLoadSet, whole, true, false, {"value [x]", "value [a,b]", "done"}},
        {"set, observe: children", Order::SetThenObserve, whole, false, true,
         {"added a prev=null", "added b prev=a", "done"}},
        {"observe, set: children", Order::ObserveThenSet, whole, false, true,
         {"added a prev=null", "added b prev=a", "done"},
         {"added x prev=null", "removed x", "added a prev=null", "added b prev=a", "done"}},
        {"observe, load, set: children", Order::ObserveLoadSet, whole, false, true,
         {"added x prev=null", "removed x", "added a prev=null", "added b prev=a", "done"}},
        {"set, observe: limited", Order::SetThenObserve, lastOne, true, true,
         {"added b prev=null", "value [b]", "done"}},
        {"observe, set: limited", Order::ObserveThenSet, lastOne, true, true,
         {"added b prev=null", "value [b]", "done"},
         {"added x prev=null", "value [x]", "removed x", "added b prev=null", "value [b]", "done"}},
        {"observe, load, set: limited", Order::ObserveLoadSet, lastOne, true, true,
         {"added x prev=null", "value [x]", "removed x", "added b prev=null", "value [b]", "done"}},
    };
    int n = 0;
    for (bool offline : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (offline ? ", offline" : ", online"));
            std::string name = "ack" + std::to_string(n++);
            serverSet(name, {{"x", 0}});
            auto ref = a->reference().child(name);
            auto query = c.query(ref);
            Recorder r;
            auto lines = r.lines;
            auto set = [&] {
                ref.setValue({{"a", 1}, {"b", 2}}, [lines](const pf::OptError& e, const cloud::DatabaseReference&) {
                    lines->push_back(e ? "failed " + e->description : "done");
                });
            };
            auto observe = [&] { r.attach(query, c.value, c.children); };
            if (c.order == Order::ObserveLoadSet) {
                observe();
                settle();
                EXPECT_EQ(r.lines->size(), c.value && c.children ? 2u : 1u) << "loaded";
            }
            if (offline) {
                a->goOffline();
                settle();
            }
            switch (c.order) {
                case Order::SetThenObserve: set(), observe(); break;
                case Order::ObserveThenSet: observe(), set(); break;
                case Order::ObserveLoadSet: set(); break;
            }
            settle();
            if (offline) {
                a->goOnline();
                settle();
            }
            Lines seen = r.take();
            bool dataCameFirst = !offline && !c.dataFirst.empty() && seen == c.dataFirst;
            // Online, setting then observing at once: on a slow machine the write's answer may come before an
            // observer, which then waits for the back end's data (an answered write keeps nothing unlistened):
            // the same events, the answer among them.
            auto events = [](Lines lines) {
                std::erase(lines, "done");
                return lines;
            };
            bool answerCameEarlier = !offline && c.order == Order::SetThenObserve && events(seen) == events(c.expected) &&
                                     std::count(seen.begin(), seen.end(), "done") == 1;
            EXPECT_TRUE(seen == c.expected || dataCameFirst || answerCameEarlier) << ::testing::PrintToString(seen);
            EXPECT_EQ(serverValue(name), pf::Json({{"a", 1}, {"b", 2}}));
            ref.removeAllObservers();
        }
    }
}
