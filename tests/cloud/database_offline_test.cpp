// Offline, a location this client never loaded: a full local overwrite makes
// its views complete at once (R4.4, R5.5, R8.5), so its own writes raise their
// events before the back end is reached, and reconnecting repeats none of them.
// A write below it shows child observers the children it determines, and the
// value waits for the back end (R4.6, R5.5).
#include <gtest/gtest.h>

#include <functional>

#include "cloud/database_test_support.h"

using namespace dbtest;
using Lines = std::vector<std::string>;

namespace {

// One step of an offline case: "observe" attaches the case's recorder to its
// query, "join" attaches more child observers to it (their lines start with
// "late "), "single" asks for one value event, "set"/"update"/"remove" write
// below the case's location (path relative to it, "" = the location).
struct OfflineStep {
    // Compared as text in runCases. A word that matches no branch performs no action, yet the step
    // still settles and compares its events.
    const char* op;
    // May name several levels, such as "u1/age". It starts from the case's location even when the
    // query watches a place below it.
    const char* path;
    // Read by "set" and "update" alone; other steps pass nullptr as filler. Inside an update, a
    // null entry removes that child: {"x", nullptr} over {x, y} gives "removed x".
    pf::Json value;
    Lines expected;  // the events this step raises at once
};

// The tables fill this by position, so the order of the fields matters. The last two have
// defaults, and a case that sets staysOnline must also spell out stored.
struct OfflineCase {
    const char* name;
    // Builds the observed query from the case's location. It may add an order or a limit, or point
    // to a child, as the "inner" case does.
    std::function<cloud::DatabaseQuery(const cloud::DatabaseReference&)> query;
    // With both flags false an "observe" step would attach nothing; the single-read case sets them
    // so and has no such step.
    bool value;     // a value observer
    bool children;  // child observers
    std::vector<OfflineStep> steps;
    // Empty means that reconnecting must raise nothing at all. Cases that stay online use the same
    // check to show that no late event follows their last step.
    Lines online;                // what going online raises afterwards
    // Null skips the back end write, so the location starts out empty there.
    pf::Json stored = nullptr;   // the back end's data at the location before the case
    bool staysOnline = false;    // the case runs online, against loaded data
};

// Converts the reference to a plain query with no order, range or limit, in the form the query
// field of a case needs.
cloud::DatabaseQuery wholeLocation(const cloud::DatabaseReference& ref) { return ref; }

}  // namespace

class DatabaseOffline : public DatabaseFixture {
protected:
    // Runs each case on client a at a location of its own: fill the back end, go offline unless
    // told otherwise, play the steps while comparing events after each one, then go online and
    // compare what that adds. The location must not be loaded before the first step, or the
    // offline cases would start from known data.
    void runCases(const std::vector<OfflineCase>& cases, const std::string& prefix) {
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A separate name for each case, such as "offline0" and "offline1", because all cases
            // of a test share one client and one back end.
            std::string name = prefix + std::to_string(n++);
            auto ref = a->reference().child(name);
            // Goes straight to the back end, not through client a, which has no observer here yet.
            // An offline case therefore starts without this data, and an online case gets it on
            // its first "observe".
            if (!c.stored.is_null()) serverSet(name, c.stored);
            auto query = c.query(ref);
            // Each case ends by going online again, so the next one always starts from a connected
            // client.
            if (!c.staysOnline) a->goOffline();
            settle();
            // New for every case, so lines from one case cannot appear in the next one's
            // comparison.
            Recorder r;
            for (const auto& step : c.steps) {
                std::string op = step.op;
                // An empty path stands for the location itself, so child() is not called with an
                // empty string.
                auto at = std::string(step.path).empty() ? ref : ref.child(step.path);
                if (op == "observe") {
                    // Attaches the child observers before the value observer. The returned handles
                    // are dropped, since removal at the end of the case is done by location.
                    r.attach(query, c.value, c.children);
                } else if (op == "join") {
                    // Joins the same query with child observers only. The tag keeps their lines
                    // apart: after y is shown, they alone report "late added y prev=null".
                    r.attach(query, false, true, "late ");
                } else if (op == "single") {
                    // The callback holds its own share of the line buffer, so it does not depend
                    // on the recorder staying alive.
                    auto lines = r.lines;
                    query.observeSingleEventOfType(cloud::DataEventType::Value, [lines](const cloud::DataSnapshot& s) {
                        std::string keys;
                        for (const auto& child : s.children()) keys += (keys.empty() ? "" : ",") + child.key();
                        // Children are logged by key and a leaf by its value, so {x: 1} gives
                        // "single [x]".
                        lines->push_back("single " + (s.hasChildren() ? "[" + keys + "]" : s.value().dump()));
                    });
                } else if (op == "set") {
                    at.setValue(step.value);
                } else if (op == "update") {
                    at.updateChildValues(step.value);
                } else if (op == "remove") {
                    at.removeValue();
                }
                // Offline, this delivers the events the client raised by itself. Without it,
                // queued events could be counted under the following step.
                settle();
                // Taking the lines also clears them, so each step answers only for its own events.
                // A mismatch does not stop the case, and the later steps still run.
                EXPECT_EQ(r.take(), step.expected) << "after " << op << " " << step.path;
            }
            // Online: the back end's data equals what the writes showed, so
            // nothing is repeated and no earlier state is delivered.
            a->goOnline();
            // Gives the held writes time to reach the back end and its data time to come back
            // before the lines are compared.
            settle();
            EXPECT_EQ(r.take(), c.online) << "online";
            // Uses the query's own location, not ref: in the "inner" case the observers sit one
            // level lower. Left in place, they would stay on the client shared by the following
            // cases.
            query.ref().removeAllObservers();
        }
    }
};

// The limited case shows why complete knowledge matters. After {a, b, c} the last two are b and c;
// adding d pushes out b, changing a stays outside the window, and removing d brings b back from
// the local data alone.
TEST_F(DatabaseOffline, AFullLocalOverwriteCompletesTheViewsOfAnUnloadedLocation_R5_5) {
    // Some limits are tested exactly: age 18 enters a range that starts at 18, and setting the
    // leaf 7 a second time raises nothing.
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
    // No case here gives stored data, so what the back end holds after reconnecting comes from the
    // client's writes alone.
    runCases(cases, "offline");
}

// Here the client knows only what it wrote. Setting y offline gives "added y prev=null", as a and
// m are still unknown; when they arrive they are added around y, which is neither added again nor
// moved. Removing the unseen a raises nothing, but a then stays hidden when the data comes.
TEST_F(DatabaseOffline, AWriteBelowAnUnloadedLocationShowsChildObserversWhatItDetermines_R5_5) {
    // The back end holds {a, m}; the client writes y, b, z below the location.
    const pf::Json stored = {{"a", {{"n", 1}}}, {"m", {{"n", 9}}}};
    // The 7 lies between the n of a (1) and of m (9). By key y follows m, but ordered by n it
    // comes before m.
    const pf::Json y = {{"n", 7}};
    // Starting at 5 keeps m and y and leaves out a. Writing 3 to y/n takes y out of the range, and
    // 8 brings it back.
    auto range = [](const cloud::DatabaseReference& r) { return r.queryOrderedByChild("n").queryStartingAtValue(5); };
    // The stored a and m just fill this window, so online a new y pushes out a. Offline, b and y
    // fill it until z pushes out b; the data that arrives later sorts before y and adds only the
    // value event.
    auto lastTwo = [](const cloud::DatabaseReference& r) { return r.queryOrderedByKey().queryLimitedToLast(2); };
    // The events of a first full load with both kinds of observer. It also serves as the reconnect
    // result when a set and a remove of y cancel out.
    const Lines loaded = {"added a prev=null", "added m prev=a", "value [a,m]"};
    // The online cases repeat several of the offline writes against loaded data. Writing m/w
    // raises nothing offline, where the rest of m is unknown, but gives "changed m prev=a" once m
    // is loaded.
    std::vector<OfflineCase> cases = {
        // Offline: child observers hear the children a write determines at
        // once; the value, and the rest of the location, come with the data.
        {"value and children, set of a child", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}}},
         {"added a prev=null", "added m prev=a", "value [a,m,y]"}, stored},
        {"value only, set of a child", wholeLocation, true, false,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {}}},
         {"value [a,m,y]"}, stored},
        {"children only, set of a child", wholeLocation, false, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}}},
         {"added a prev=null", "added m prev=a"}, stored},
        {"update of two children: one batch", wholeLocation, true, true,
         {{"observe", "", nullptr, {}},
          {"update", "", {{"y", y}, {"b", {{"n", 2}}}}, {"added b prev=null", "added y prev=b"}}},
         {"added a prev=null", "added m prev=b", "value [a,b,m,y]"}, stored},
        {"a write deep below a child it does not determine", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"set", "m/w", 2, {}}},
         {"added a prev=null", "added m prev=a", "value [a,m]"}, stored},
        {"set, then remove of the child", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}}, {"remove", "y", nullptr, {"removed y"}}},
         loaded, stored},
        {"set, then a write below the child", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}}, {"set", "y/k", 1, {"changed y prev=null"}}},
         {"added a prev=null", "added m prev=a", "value [a,m,y]"}, stored},
        {"remove of a child never seen", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"remove", "a", nullptr, {}}},
         {"added m prev=null", "value [m]"}, stored},
        {"ordered range: the known children inside it", range, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}}, {"set", "z", {{"n", 1}}, {}},
          {"set", "y/n", 3, {"removed y"}}, {"set", "y/n", 8, {"added y prev=null"}}},
         {"added m prev=y", "value [y,m]"}, stored},
        {"limit window of the known children", lastTwo, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}},
          {"set", "b", 2, {"added b prev=null"}}, {"set", "z", 3, {"removed b", "added z prev=y"}}},
         {"value [y,z]"}, stored},
        {"observed after the write", wholeLocation, true, true,
         {{"set", "y", y, {}}, {"observe", "", nullptr, {"added y prev=null"}}},
         {"added a prev=null", "added m prev=a", "value [a,m,y]"}, stored},
        {"child observers joining an incomplete view", wholeLocation, true, true,
         {{"observe", "", nullptr, {}}, {"set", "y", y, {"added y prev=null"}},
          {"join", "", nullptr, {"late added y prev=null"}}},
         {"added a prev=null", "late added a prev=null", "added m prev=a", "late added m prev=a", "value [a,m,y]"},
         stored},
        // Online, against loaded data: as always.
        {"online: value and children, set of a child", wholeLocation, true, true,
         {{"observe", "", nullptr, loaded}, {"set", "y", y, {"added y prev=m", "value [a,m,y]"}}}, {}, stored, true},
        {"online: value only, set of a child", wholeLocation, true, false,
         {{"observe", "", nullptr, {"value [a,m]"}}, {"set", "y", y, {"value [a,m,y]"}}}, {}, stored, true},
        {"online: children only, set of a child", wholeLocation, false, true,
         {{"observe", "", nullptr, {"added a prev=null", "added m prev=a"}}, {"set", "y", y, {"added y prev=m"}}},
         {}, stored, true},
        {"online: update of two children", wholeLocation, true, true,
         {{"observe", "", nullptr, loaded},
          {"update", "", {{"y", y}, {"b", {{"n", 2}}}}, {"added b prev=a", "added y prev=m", "value [a,b,m,y]"}}},
         {}, stored, true},
        {"online: a write deep below a child", wholeLocation, true, true,
         {{"observe", "", nullptr, loaded}, {"set", "m/w", 2, {"changed m prev=a", "value [a,m]"}}}, {}, stored, true},
        {"online: set, then remove of the child", wholeLocation, true, true,
         {{"observe", "", nullptr, loaded}, {"set", "y", y, {"added y prev=m", "value [a,m,y]"}},
          {"remove", "y", nullptr, {"removed y", "value [a,m]"}}},
         {}, stored, true},
        {"online: ordered range", range, true, true,
         {{"observe", "", nullptr, {"added m prev=null", "value [m]"}},
          {"set", "y", y, {"added y prev=null", "value [y,m]"}}, {"set", "z", {{"n", 1}}, {}}},
         {}, stored, true},
        {"online: limit window", lastTwo, true, true,
         {{"observe", "", nullptr, loaded}, {"set", "y", y, {"removed a", "added y prev=m", "value [m,y]"}}},
         {}, stored, true},
    };
    runCases(cases, "partial");
}
