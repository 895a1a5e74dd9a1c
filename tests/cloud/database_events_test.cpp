// Event semantics of observers and queries (rules cited by id).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "cloud/database_test_support.h"

using namespace dbtest;
using cloud::DataEventType;
using Lines = std::vector<std::string>;

class DatabaseEvents : public DatabaseFixture {};

// R4.7: the basic sequence of a value and child observers on one location.
TEST_F(DatabaseEvents, BasicSequence_R4_7) {
    serverSet("items", {{"a", 1}, {"b", 2}});
    auto items = a->reference().child("items");
    Recorder r;
    r.attach(items);
    settle();
    EXPECT_EQ(r.take(), (Lines{"added a prev=null", "added b prev=a", "value [a,b]"}));
    struct Step {
        std::function<void()> write;
        Lines expected;
    };
    std::vector<Step> steps = {
        {[&] { items.child("c").setValue(3); }, {"added c prev=b", "value [a,b,c]"}},
        {[&] { items.child("a").setValue(5); }, {"changed a prev=null", "value [a,b,c]"}},
        {[&] { items.child("b").removeValue(); }, {"removed b", "value [a,c]"}},
        {[&] { items.child("a").setValue(5.0); }, {}},  // R1.8: same value, no event
        {[&] { items.setValue({{"c", 3}, {"d", 4}}); }, {"removed a", "added d prev=c", "value [c,d]"}},
        {[&] { items.child("d/x").setValue(1); }, {"changed d prev=c", "value [c,d]"}},
        {[&] { items.removeValue(); }, {"removed c", "removed d", "value null"}},
        {[&] { items.setValue(7); }, {"value 7"}},
        {[&] { items.setValue({{"k", 1}}); }, {"added k prev=null", "value [k]"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].write();
        settle();
        EXPECT_EQ(r.take(), steps[i].expected) << "step " << i;
    }
}

// R4.8: ordered query with a multi-path update, moves that keep their place.
TEST_F(DatabaseEvents, OrderedQueryMovesAndChanges_R4_8) {
    serverSet("players", pf::Json::parse(R"({"p1":{"score":10},"p2":{"score":20},"p3":{"score":30}})"));
    auto players = a->reference().child("players");
    Recorder r;
    r.attach(players.queryOrderedByChild("score"));
    settle();
    r.take();
    players.updateChildValues(pf::Json::parse(R"({"p1/score":25,"p4":{"score":5},"p3":null})"));
    settle();
    EXPECT_EQ(r.take(), (Lines{"removed p3", "added p4 prev=null", "moved p1 prev=p2", "changed p1 prev=p2",
                               "value [p4,p2,p1]"}));
    players.child("p2/score").setValue(21);
    settle();
    EXPECT_EQ(r.take(), (Lines{"moved p2 prev=p4", "changed p2 prev=p4", "value [p4,p2,p1]"}));
    players.child("p2/name").setValue("x");
    settle();
    EXPECT_EQ(r.take(), (Lines{"changed p2 prev=p4", "value [p4,p2,p1]"}));
}

// R4.8 (range), R3.6: children enter and leave a startAt window as their value moves.
TEST_F(DatabaseEvents, RangeWindowFollowsValues_R3_6) {
    serverSet("u", pf::Json::parse(R"({"u1":{"age":17},"u2":{"age":20}})"));
    auto u = a->reference().child("u");
    Recorder r;
    r.attach(u.queryOrderedByChild("age").queryStartingAtValue(18));
    settle();
    EXPECT_EQ(r.take(), (Lines{"added u2 prev=null", "value [u2]"}));
    u.child("u1/age").setValue(18);
    settle();
    EXPECT_EQ(r.take(), (Lines{"added u1 prev=null", "value [u1,u2]"}));
    u.child("u2/age").setValue(10);
    settle();
    EXPECT_EQ(r.take(), (Lines{"removed u2", "value [u1]"}));
    u.child("u1/age").setValue(19);
    settle();
    EXPECT_EQ(r.take(), (Lines{"moved u1 prev=null", "changed u1 prev=null", "value [u1]"}));
}

// R4.9: limitToLast(2) window sliding; each case starts from p1:10, p2:20, p3:30.
TEST_F(DatabaseEvents, LimitWindowSlides_R4_9) {
    struct Case {
        const char* name;
        const char* path;
        pf::Json value;
        Lines expected;
    };
    std::vector<Case> cases = {
        {"add above", "p4", {{"score", 40}}, {"removed p2", "added p4 prev=p3", "value [p3,p4]"}},
        {"add outside", "p5", {{"score", 15}}, {}},
        {"remove inside", "p3", nullptr, {"removed p3", "added p1 prev=null", "value [p1,p2]"}},
        {"move out", "p3/score", 5, {"removed p3", "added p1 prev=null", "value [p1,p2]"}},
        {"move in", "p1/score", 35, {"removed p2", "added p1 prev=p3", "value [p3,p1]"}},
        {"move inside", "p2/score", 25, {"moved p2 prev=null", "changed p2 prev=null", "value [p2,p3]"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string root = "w" + std::to_string(n++);
        serverSet(root, pf::Json::parse(R"({"p1":{"score":10},"p2":{"score":20},"p3":{"score":30}})"));
        Recorder r;
        auto q = a->reference().child(root).queryOrderedByChild("score").queryLimitedToLast(2);
        r.attach(q);
        settle();
        EXPECT_EQ(r.take(), (Lines{"added p2 prev=null", "added p3 prev=p2", "value [p2,p3]"})) << c.name;
        // Another client makes the change: the single-batch form.
        b->reference().child(root).child(c.path).setValue(c.value);
        settle();
        EXPECT_EQ(r.take(), c.expected) << c.name;
        q.ref().removeAllObservers();
    }
    // orderByKey().limitToFirst(2) on {a,b,c}: a new key inside pushes b out.
    serverSet("k", {{"a", 1}, {"b", 1}, {"c", 1}});
    Recorder r;
    r.attach(a->reference().child("k").queryOrderedByKey().queryLimitedToFirst(2));
    settle();
    r.take();
    a->reference().child("k/aa").setValue(1);
    settle();
    EXPECT_EQ(r.take(), (Lines{"removed b", "added aa prev=a", "value [a,aa]"}));
}

// R3.5, R2.7, R3.3: windows of each query shape, with inclusive bounds, ties,
// missing order values and mixed types.
TEST_F(DatabaseEvents, QueryShapes_R3_5) {
    serverSet("s", pf::Json::parse(
                       R"({"a":{"score":1},"b":{"score":2},"c":{"score":2},"d":{"score":3},"e":{"score":"x"},"f":{"n":1},"g":{"score":true}})"));
    auto s = a->reference().child("s");
    auto byScore = s.queryOrderedByChild("score");
    struct Case {
        const char* name;
        cloud::DatabaseQuery q;
        std::string window;
    };
    std::vector<Case> cases = {
        {"all", byScore, "f,g,a,b,c,d,e"},
        {"startAt(2)", byScore.queryStartingAtValue(2), "b,c,d,e"},
        {"startAt(2,c)", byScore.queryStartingAtValue(2, "c"), "c,d,e"},
        {"startAfter(2)", byScore.queryStartingAfterValue(2), "d,e"},
        {"startAfter(2,b)", byScore.queryStartingAfterValue(2, "b"), "c,d,e"},
        {"endAt(2)", byScore.queryEndingAtValue(2), "f,g,a,b,c"},
        {"endBefore(2,c)", byScore.queryEndingBeforeValue(2, "c"), "f,g,a,b"},
        {"equalTo(2)", byScore.queryEqualToValue(2), "b,c"},
        {"equalTo(2,c)", byScore.queryEqualToValue(2, "c"), "c"},
        {"startAt(2).first(2)", byScore.queryStartingAtValue(2).queryLimitedToFirst(2), "b,c"},
        {"endAt(2).last(2)", byScore.queryEndingAtValue(2).queryLimitedToLast(2), "b,c"},
        {"last(2)", byScore.queryLimitedToLast(2), "d,e"},
        {"equalTo(null)", byScore.queryEqualToValue(nullptr), "f"},
        {"equalTo(true)", byScore.queryEqualToValue(true), "g"},
        {"startAt(1).endAt(1)", byScore.queryStartingAtValue(1).queryEndingAtValue(1), "a"},
        {"startAt(3).endAt(1)", byScore.queryStartingAtValue(3).queryEndingAtValue(1), ""},
        {"startAt(x)", byScore.queryStartingAtValue("x"), "e"},
        {"key startAt(c)", s.queryOrderedByKey().queryStartingAtValue("c"), "c,d,e,f,g"},
        {"key startAfter(c).first(1)", s.queryOrderedByKey().queryStartingAfterValue("c").queryLimitedToFirst(1), "d"},
        {"key endBefore(b)", s.queryOrderedByKey().queryEndingBeforeValue("b"), "a"},
        {"default last(1)", s.queryLimitedToLast(1), "g"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.q.error()) << c.name;
        std::optional<std::string> window;
        bool exists = false;
        c.q.observeSingleEventOfType(DataEventType::Value, [&](const cloud::DataSnapshot& snap) {
            std::string keys;
            for (const auto& ch : snap.children()) keys += (keys.empty() ? "" : ",") + ch.key();
            window = keys;
            exists = snap.exists();
        });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return window.has_value(); })) << c.name;
        EXPECT_EQ(*window, c.window) << c.name;
        EXPECT_EQ(exists, !c.window.empty()) << c.name;
    }
}

// R3.2: illegal combinations carry an error; their observers are cancelled.
TEST_F(DatabaseEvents, IllegalQueriesFail_R3_2) {
    auto s = a->reference().child("s");
    std::vector<cloud::DatabaseQuery> bad = {
        s.queryOrderedByKey().queryOrderedByChild("x"),
        s.queryOrderedByChild("$key"),
        s.queryOrderedByChild(""),
        s.queryOrderedByChild("a.b"),
        s.queryStartingAtValue(1).queryStartingAtValue(2),
        s.queryEqualToValue(1).queryEndingAtValue(2),
        s.queryLimitedToFirst(1).queryLimitedToLast(1),
        s.queryLimitedToFirst(0),
        s.queryOrderedByKey().queryStartingAtValue(1),
        s.queryOrderedByKey().queryStartingAtValue("a", "b"),
        s.queryOrderedByChild("x").queryStartingAtValue(pf::Json::object()),
        s.queryOrderedByChild("x").queryStartingAtValue(1, "a/b"),
        s.queryOrderedByChild("x").queryStartingAtValue("caf\xe9"),
        s.queryOrderedByKey().queryEndingAtValue("\xff"),
        s.queryOrderedByChild("x").queryEqualToValue(1, "caf\xe9"),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(bad[i].error()) << i;
        bool cancelled = false;
        EXPECT_EQ(bad[i].observeEventType(DataEventType::Value, [](const auto&) {},
                                          [&](const pf::Error&) { cancelled = true; }),
                  0u);
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return cancelled; })) << i;
    }
}

// R5.1, R5.3, R4.4: own writes fire local events at once and before the completion.
TEST_F(DatabaseEvents, OwnWriteEventsComeBeforeCompletion_R5_3) {
    auto items = a->reference().child("items");
    Recorder r;
    r.attach(items, true, true);
    settle();
    EXPECT_EQ(r.take(), (Lines{"value null"}));
    items.child("x").setValue(1, [&](const pf::OptError& e, const cloud::DatabaseReference& ref) {
        EXPECT_FALSE(e);
        EXPECT_EQ(ref.key(), "x");
        r.lines->push_back("done");
    });
    // The events are queued before the back end has answered.
    pf::MainRunLoop::drain();
    auto first = r.take();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "added x prev=null");
    EXPECT_EQ(first[1], "value [x]");
    settle();
    auto rest = r.take();
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, (Lines{"added x prev=null", "value [x]", "done"}));  // no echo events (R5.2)
}

// R4.10, R4.11: one multi-path update gives one batch per location, deeper first.
TEST_F(DatabaseEvents, MultiPathUpdateOneBatchPerLocation_R4_10) {
    Recorder r;
    r.attach(a->reference().child("a"), true, false, "A ");
    r.attach(a->reference().child("b"), true, false, "B ");
    r.attach(a->reference(), true, false, "root ");
    settle();
    r.take();
    a->reference().updateChildValues({{"a/x", 1}, {"b/y", 2}});
    settle();
    EXPECT_EQ(r.take(), (Lines{"A value [x]", "B value [y]", "root value [a,b]"}));

    Recorder r2;
    r2.attach(b->reference().child("m"), false, true);
    settle();
    r2.take();
    a->reference().child("m").updateChildValues({{"p", 1}, {"q", 2}, {"r/s", 3}});
    settle();
    EXPECT_EQ(r2.take(), (Lines{"added p prev=null", "added q prev=p", "added r prev=q"}));
}

// Two clients see each other's writes; a child-added query at a start value
// (the pattern of the message lists) gets only newer children.
TEST_F(DatabaseEvents, TwoClientsSeeEachOther) {
    auto list = [](const std::shared_ptr<cloud::Database>& d) { return d->reference().child("demo/messages"); };
    Recorder ra, rb;
    ra.attach(list(a).queryOrderedByChild("details/timestamp_creation").queryStartingAtValue(100), false, true);
    rb.attach(list(b), true, false);
    settle();
    list(b).child("m1").setValue({{"details", {{"timestamp_creation", 50}}}});
    list(b).child("m2").setValue({{"details", {{"timestamp_creation", 150}}}});
    list(a).child("m3").setValue({{"details", {{"timestamp_creation", 120}}}});
    settle();
    auto la = ra.take();
    EXPECT_EQ(la, (Lines{"added m3 prev=null", "added m2 prev=m3"}));  // own write first (R5.1)
    auto lb = rb.take();
    ASSERT_FALSE(lb.empty());
    EXPECT_EQ(lb.back(), "value [m1,m2,m3]");
}

// R8.2, R8.3: removal through the plain reference reaches query observers;
// removed observers get nothing more, even events already queued.
TEST_F(DatabaseEvents, RemovingObservers_R8_3) {
    auto ref = a->reference().child("a");
    int h1 = 0, h2 = 0, h3 = 0;
    auto count = [](int& n) { return [&n](const cloud::DataSnapshot&) { ++n; }; };
    auto q = ref.queryOrderedByChild("t").queryLimitedToLast(5);
    ref.observeEventType(DataEventType::Value, count(h1));
    auto handle2 = q.observeEventType(DataEventType::ChildAdded, count(h2));
    ref.child("b").observeEventType(DataEventType::Value, count(h3));
    settle();
    q.removeObserverWithHandle(handle2 + 1000);  // unknown handle: ignored
    ref.queryOrderedByChild("x").removeObserverWithHandle(handle2);  // other query: no effect
    ref.child("b").setValue(1);
    settle();
    EXPECT_EQ(h2, 1);
    ref.removeObserverWithHandle(handle2);
    ref.child("c").setValue(1);
    ref.removeAllObservers();  // events for c are queued but must not arrive
    settle();
    EXPECT_EQ(h1, 2);
    EXPECT_EQ(h2, 1);
    ref.child("b").setValue(2);
    settle();
    EXPECT_EQ(h3, 3);  // the child location keeps its observer
}

// A window's first events reach each observer in order, each child snapshot at its own location; an
// observer that removes itself at its first event gets none of the rest.
TEST_F(DatabaseEvents, FirstEventsOfAWindowOneObserverAtATime) {
    serverSet("w", pf::Json::parse(R"({"k1":{"t":1},"k2":{"t":2},"k3":{"t":3},"k4":{"t":4}})"));
    auto q = a->reference().child("w").queryOrderedByChild("t").queryLimitedToLast(3);
    Lines lines;
    cloud::DatabaseHandle quitter = 0;
    quitter = q.observeEventType(DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s) {
        lines.push_back("quitter " + s.key());
        q.removeObserverWithHandle(quitter);
    });
    q.observeEventType_andPreviousSiblingKey(
        DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s, const std::optional<std::string>& prev) {
            lines.push_back("stayer " + s.key() + " prev=" + prev.value_or("null") + " at " + s.ref().description() +
                            " t=" + s.childSnapshotForPath("t").value().dump() + " " +
                            s.childSnapshotForPath("t").ref().key());
        });
    q.observeEventType(DataEventType::Value, [&](const cloud::DataSnapshot& s) {
        std::string kids;
        for (const auto& c : s.children()) kids += " " + c.ref().description();
        lines.push_back("value" + kids);
    });
    settle();
    const std::string at = a->reference().child("w").description();
    EXPECT_EQ(lines, (Lines{"quitter k2", "stayer k2 prev=null at " + at + "/k2 t=2 t",
                            "stayer k3 prev=k2 at " + at + "/k3 t=3 t", "stayer k4 prev=k3 at " + at + "/k4 t=4 t",
                            "value " + at + "/k2 " + at + "/k3 " + at + "/k4"}));
}

// A listen's first data may be answered on the listening thread (the embedded back end), but never ahead
// of what the back end sent the client earlier: here a change of another location waits behind a session
// of the back end's own that holds its delivery thread.
TEST_F(DatabaseEvents, FirstDataOfAListenComesAfterEarlierEvents) {
    struct HeldSession : backend::DatabaseSession {
        std::promise<void> go;
        std::shared_future<void> gone = go.get_future().share();
        std::atomic<bool> holding{false};
        void receive(const backend::DatabaseMessage&) override {
            if (!holding.exchange(true)) gone.wait_for(std::chrono::minutes(2));
        }
    };
    serverSet("x", 1);
    Recorder rec;
    rec.attach(a->reference().child("x"), true, false, "x ");
    settle();
    auto held = std::make_shared<HeldSession>();
    auto& engine = backend->database();
    auto connection = engine.connect(held, std::string("holder"));
    ASSERT_TRUE(connection);
    engine.listen(*connection, *pf::tree::Path::parse("h"), {});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return held->holding.load(); }, pf::Millis(60000)));
    engine.setValue(*pf::tree::Path::parse("x"), 2);  // its change waits for the delivery thread
    rec.attach(a->reference().child("y"), true, false, "y ");
    held->go.set_value();
    settle();
    EXPECT_EQ(rec.take(), (Lines{"x value 1", "x value 2", "y value null"}));
    engine.disconnect(*connection);
}

// R5.6, R7.2, R9.2: own writes use the local estimate (the device's clock plus the offset learnt when the
// client connected), corrected when the back end's clock differs; all placeholders of one write share one
// time. The back end's clock is set apart from the device's as each test chooses.
class DatabaseServerTime : public DatabaseFixture {
protected:
    backend::BackendOptions options() override {
        backend::BackendOptions o = signedInRules();
        o.clock = [ahead = ahead_] { return pf::now().millis + ahead->load(); };
        return o;
    }
    // The back end's clock this far ahead of the device's (behind when negative), from now on.
    void setAhead(std::int64_t millis) { *ahead_ = millis; }
    // Connects the client again, so that it learns the back end's clock.
    void reconnect(cloud::Database& d) {
        d.goOffline();
        d.goOnline();
        settle();
    }
    // The time part of a push id (ms since 1970).
    static std::int64_t pushIdMillis(const std::string& id) {
        static const std::string digits = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
        std::int64_t t = 0;
        for (std::size_t i = 0; i < 8 && i < id.size(); ++i) t = t * 64 + std::int64_t(digits.find(id[i]));
        return t;
    }

    std::shared_ptr<std::atomic<std::int64_t>> ahead_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(DatabaseServerTime, TimestampResolvedByBackend_R5_6) {
    setAhead(24LL * 3600 * 1000);
    reconnect(*a);
    // Moved on once more after the client connected: its estimate is now 10 s short of the back end's clock.
    setAhead(24LL * 3600 * 1000 + 10000);
    auto m = a->reference().child("m");
    std::vector<pf::Json> values;
    m.observeEventType(DataEventType::Value, [&](const cloud::DataSnapshot& s) { values.push_back(s.value()); });
    settle();
    pf::Json ts = {{".sv", "timestamp"}};
    bool done = false;
    m.setValue({{"t", ts}, {"u", ts}}, [&](const pf::OptError& e, const auto&) { done = !e; });
    settle();
    ASSERT_TRUE(done);
    ASSERT_EQ(values.size(), 3u);  // null, local estimate, correction
    const pf::Json server = serverValue("m");
    ASSERT_TRUE(server["t"].is_number_integer());
    EXPECT_EQ(server["t"], server["u"]);
    EXPECT_LT(values[1]["t"].get<std::int64_t>(), server["t"].get<std::int64_t>());
    EXPECT_EQ(values[1]["t"], values[1]["u"]);
    EXPECT_EQ(values[2], server);
}

// R7.2: the offset is measured at each connection and shown under .info/serverTimeOffset; own server
// timestamps and push ids read the back end's clock through it, whichever way and however far it differs.
TEST_F(DatabaseServerTime, EstimatesReadTheBackEndsClockAsLearntAtEachConnection_R7_2) {
    constexpr std::int64_t kMinute = 60 * 1000, kDay = 24 * 60 * kMinute;
    // Far inside the smallest difference tested: time the machine may take between two steps.
    constexpr std::int64_t kSlack = 30 * 1000;
    std::vector<pf::Json> offsets;
    a->reference().child(".info/serverTimeOffset").observeEventType(
        DataEventType::Value, [&](const cloud::DataSnapshot& s) { offsets.push_back(s.value()); });
    for (std::int64_t ahead : {2 * kMinute, -2 * kMinute, kDay, -kDay, std::int64_t{0}}) {
        SCOPED_TRACE(ahead);
        setAhead(ahead);
        reconnect(*a);
        ASSERT_FALSE(offsets.empty());
        ASSERT_TRUE(offsets.back().is_number_integer());
        EXPECT_NEAR(offsets.back().get<std::int64_t>(), ahead, kSlack);
        EXPECT_NEAR(a->serverTimeMillis(), pf::now().millis + ahead, kSlack);

        const std::string key = a->reference().child("stamps").childByAutoId().key();
        EXPECT_NEAR(pushIdMillis(key), pf::now().millis + ahead, kSlack) << key;
        auto ref = a->reference().child("stamps").child(key);
        std::vector<std::int64_t> seen;
        ref.observeEventType(DataEventType::Value, [&](const cloud::DataSnapshot& s) {
            if (s.value().is_number_integer()) seen.push_back(s.value().get<std::int64_t>());
        });
        bool done = false;
        ref.setValue({{".sv", "timestamp"}}, [&](const pf::OptError& e, const auto&) { done = !e; });
        settle();
        ASSERT_TRUE(done);
        ASSERT_FALSE(seen.empty());
        const std::int64_t server = serverValue("stamps/" + key).get<std::int64_t>();
        EXPECT_NEAR(seen.front(), server, kSlack) << "the local estimate";
        EXPECT_EQ(seen.back(), server);
        ref.removeAllObservers();
    }
}
