// Offline, a location this client never loaded: a full local overwrite makes
// its views complete at once (R4.4, R5.5, R8.5), so its own writes raise their
// events before the back end is reached, and reconnecting repeats none of them.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/database_test_support.h"

using namespace dbtest;
using Lines = std::vector<std::string>;

class DatabaseOffline : public DatabaseFixture {};

namespace {

// One step of an offline case: "observe" attaches the case's recorder to its
// query, "single" asks for one value event, "set"/"update"/"remove" write
// below the case's location (path relative to it, "" = the location).
struct OfflineStep {
    const char* op;
    const char* path;
    pf::Json value;
    Lines expected;  // the events this step raises at once
};

struct OfflineCase {
    const char* name;
    std::function<cloud::DatabaseQuery(const cloud::DatabaseReference&)> query;
    bool value;     // a value observer
    bool children;  // child observers
    std::vector<OfflineStep> steps;
    Lines online;  // what going online raises afterwards
};

cloud::DatabaseQuery wholeLocation(const cloud::DatabaseReference& ref) { return ref; }

}  // namespace

TEST_F(DatabaseOffline, AFullLocalOverwriteCompletesTheViewsOfAnUnloadedLocation_R5_5) {
    std::vector<OfflineCase> cases = {
        {"set, then a write below it",
         wholeLocation,
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"x", 1}}, {"added x prev=null", "value [x]"}},
          {"set", "y", 2, {"added y prev=x", "value [x,y]"}}},
         {}},
        {"update over a set",
         wholeLocation,
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"x", 1}, {"y", 2}}, {"added x prev=null", "added y prev=x", "value [x,y]"}},
          {"update", "", {{"x", nullptr}, {"z", 3}}, {"removed x", "added z prev=y", "value [y,z]"}},
          {"update", "", {{"y/deep", true}}, {"changed y prev=null", "value [y,z]"}}},
         {}},
        {"remove, then a write below it",
         wholeLocation,
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"remove", "", nullptr, {"value null"}},
          {"set", "k", "v", {"added k prev=null", "value [k]"}}},
         {}},
        {"a leaf set",
         wholeLocation,
         true,
         true,
         {{"observe", "", nullptr, {}}, {"set", "", 7, {"value 7"}}, {"set", "", 7, {}}, {"set", "", 8, {"value 8"}}},
         {}},
        {"child observers only",
         wholeLocation,
         false,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"k", 1}}, {"added k prev=null"}},
          {"set", "k", 2, {"changed k prev=null"}},
          {"remove", "k", nullptr, {"removed k"}}},
         {}},
        {"limit window over a set location",
         [](const cloud::DatabaseReference& r) { return r.queryOrderedByKey().queryLimitedToLast(2); },
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"a", 1}, {"b", 2}, {"c", 3}}, {"added b prev=null", "added c prev=b", "value [b,c]"}},
          {"set", "d", 4, {"removed b", "added d prev=c", "value [c,d]"}},
          {"set", "a", 9, {}},
          {"remove", "d", nullptr, {"removed d", "added b prev=null", "value [b,c]"}}},
         {}},
        {"ordered range over a set location",
         [](const cloud::DatabaseReference& r) { return r.queryOrderedByChild("age").queryStartingAtValue(18); },
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"u1", {{"age", 17}}}, {"u2", {{"age", 20}}}}, {"added u2 prev=null", "value [u2]"}},
          {"set", "u1/age", 18, {"added u1 prev=null", "value [u1,u2]"}},
          {"set", "u2/age", 10, {"removed u2", "value [u1]"}}},
         {}},
        {"a set of an ancestor completes the location below",
         [](const cloud::DatabaseReference& r) -> cloud::DatabaseQuery { return r.child("inner"); },
         true,
         true,
         {{"observe", "", nullptr, {}},
          {"set", "", {{"inner", {{"q", 1}}}, {"other", 2}}, {"added q prev=null", "value [q]"}},
          {"set", "other", 3, {}}},
         {}},
        {"observed after the set: served from the write at once",
         wholeLocation,
         true,
         true,
         {{"set", "", {{"x", 1}}, {}}, {"observe", "", nullptr, {"added x prev=null", "value [x]"}}},
         {}},
        {"a single value read after the set",
         wholeLocation,
         false,
         false,
         {{"set", "", {{"x", 1}}, {}}, {"single", "", nullptr, {"single [x]"}}, {"set", "y", 1, {}}},
         {}},
        // A write below the location tells nothing of the rest of it: the
        // value waits for the back end.
        {"an update alone leaves the value waiting",
         wholeLocation,
         true,
         false,
         {{"observe", "", nullptr, {}}, {"update", "", {{"x", 1}}, {}}},
         {"value [x]"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = a->reference().child("offline" + std::to_string(n++));
        auto query = c.query(ref);
        a->goOffline();
        settle();
        Recorder r;
        for (const auto& step : c.steps) {
            std::string op = step.op;
            auto at = std::string(step.path).empty() ? ref : ref.child(step.path);
            if (op == "observe") {
                r.attach(query, c.value, c.children);
            } else if (op == "single") {
                auto lines = r.lines;
                query.observeSingleEventOfType(cloud::DataEventType::Value, [lines](const cloud::DataSnapshot& s) {
                    std::string keys;
                    for (const auto& child : s.children()) keys += (keys.empty() ? "" : ",") + child.key();
                    lines->push_back("single " + (s.hasChildren() ? "[" + keys + "]" : s.value().dump()));
                });
            } else if (op == "set") {
                at.setValue(step.value);
            } else if (op == "update") {
                at.updateChildValues(step.value);
            } else if (op == "remove") {
                at.removeValue();
            }
            settle();
            EXPECT_EQ(r.take(), step.expected) << "after " << op << " " << step.path;
        }
        // Online: the back end's data equals what the writes showed, so
        // nothing is repeated and no earlier state is delivered.
        a->goOnline();
        settle();
        EXPECT_EQ(r.take(), c.online) << "online";
        query.ref().removeAllObservers();
    }
}
