// A query stream's view kept from commit to commit, checked against the view worked out afresh from the
// whole location: the same view after each commit, and the event a stream sends for it.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "backend/served_database_query.h"
#include "tree_path.h"

namespace {

using backend::DbQuery;
using backend::DbView;
using Changes = std::vector<std::pair<backend::db::Path, backend::db::NodePtr>>;

// Turns request parameters into a query through the parser the server uses. A refused query
// records the parser's message as a failure, and std::get below then throws, so the test stops
// there and no view is built from it.
DbQuery queryOf(const std::vector<std::pair<std::string, std::string>>& params) {
    backend::HttpRequest r;
    for (const auto& [k, v] : params) r.params.emplace(k, v);
    auto q = backend::dbParseQuery(r);
    if (auto* bad = std::get_if<std::string>(&q)) ADD_FAILURE() << *bad;
    return std::get<DbQuery>(q);
}

backend::db::NodePtr nodeOf(const pf::Json& v) {
    pf::OptError e;
    return pf::tree::nodeFromJson(v, P("/l"), {}, e);
}

// The event a stream sends for a commit, from the views before and after worked out whole.
struct Event {
    DbView::Step::Kind kind;
    pf::Json data;
};
// Works the event out from the two whole views alone, so it shares no code with the step under
// test. From {"a":1,"b":2} to {"a":1,"c":3} it gives a patch of {"c":3,"b":null}.
Event expectedEvent(const pf::Json& was, const pf::Json& now) {
    using Kind = DbView::Step::Kind;
    // Equality is asked first, so an unchanged leaf or null is a keep-alive too and not a put.
    if (was == now) return {Kind::KeepAlive, nullptr};
    // A patch names children, so it needs an object on both sides; a view that is or was a leaf or
    // null is sent whole.
    if (!was.is_object() || !now.is_object()) return {Kind::Put, now};
    pf::Json data = pf::Json::object();
    // A child that differs anywhere is sent whole, even when the commit wrote only a value deep
    // inside it.
    for (auto it = now.begin(); it != now.end(); ++it)
        if (!was.contains(it.key()) || was[it.key()] != it.value()) data[it.key()] = it.value();
    // Null tells the client to drop the child, whether it was deleted or only pushed out of the
    // query's window.
    for (auto it = was.begin(); it != was.end(); ++it)
        if (!now.contains(it.key())) data[it.key()] = nullptr;
    return {Kind::Patch, data};
}

// Values are JSON text as in a request, so strings carry their own quotes. The list crosses each
// kind of order with bounds that take in or leave out their edge, key tie-breaks and limits at
// either end, and closes with an order without a window and a shallow read without an order.
const std::vector<std::vector<std::pair<std::string, std::string>>>& queries() {
    static const std::vector<std::vector<std::pair<std::string, std::string>>> all = {
        {{"orderBy", "\"t\""}, {"limitToLast", "3"}},
        {{"orderBy", "\"t\""}, {"limitToFirst", "3"}},
        {{"orderBy", "\"t\""}, {"startAt", "2"}, {"endAt", "5"}},
        {{"orderBy", "\"t\""}, {"startAt", "3"}, {"startKey", "\"c\""}, {"limitToFirst", "2"}},
        {{"orderBy", "\"t\""}, {"startAfter", "3"}, {"startKey", "\"c\""}},
        {{"orderBy", "\"t\""}, {"endBefore", "5"}, {"endKey", "\"f\""}, {"limitToLast", "2"}},
        {{"orderBy", "\"t\""}, {"endAt", "4"}, {"endKey", "\"d\""}},
        {{"orderBy", "\"t\""}, {"startAfter", "1"}, {"endBefore", "6"}, {"limitToLast", "2"}},
        {{"orderBy", "\"t\""}, {"equalTo", "3"}},
        {{"orderBy", "\"t\""}, {"limitToFirst", "0"}},
        {{"orderBy", "\"s/v\""}, {"limitToLast", "2"}},
        {{"orderBy", "\"s/v\""}, {"startAt", "\"m\""}},
        {{"orderBy", "\"$value\""}, {"limitToFirst", "3"}},
        {{"orderBy", "\"$value\""}, {"startAt", "true"}},
        {{"orderBy", "\"$key\""}, {"startAt", "\"b\""}, {"endAt", "\"f\""}, {"limitToLast", "2"}},
        {{"orderBy", "\"$key\""}, {"equalTo", "\"c\""}},
        {{"orderBy", "\"$key\""}, {"startAfter", "\"b\""}, {"endBefore", "\"g\""}},
        {{"orderBy", "\"$key\""}, {"limitToFirst", "2"}},
        {{"orderBy", "\"t\""}},
        {{"shallow", "true"}},
    };
    return all;
}

// message(3, "b", "p") is {"t":3,"x":"b","s":{"v":"p"}}: t and s/v are what the queries order by,
// while x can change without moving the child.
pf::Json message(int t, const std::string& text, const std::string& v) {
    return {{"t", t}, {"x", text}, {"s", {{"v", v}}}};
}

// Runs the commits through a view of each query, from `start`, checking each against the whole
// location's view; the views ordered alike share each commit's step of the ordered children, as streams
// of one location do, or each makes its own.
void checkAgainstWholeViews(const pf::Json& start, const std::vector<std::pair<std::string, Changes>>& commits) {
    for (bool share : {false, true}) {
        // These three lists run in parallel: index i is the same query in each.
        std::vector<DbQuery> qs;
        std::vector<std::string> names;
        std::vector<std::shared_ptr<const DbView>> views;
        // Built anew for each round, since the commits of the round before have changed the
        // location.
        backend::db::NodePtr location = nodeOf(start);
        for (const auto& params : queries()) {
            qs.push_back(queryOf(params));
            names.emplace_back(share ? "shared: " : "");
            for (const auto& [k, v] : params) names.back() += k + "=" + v + " ";
            views.push_back(std::make_shared<const DbView>(location, qs.back()));
            ASSERT_EQ(views.back()->json(), backend::dbQueryView(location, qs.back())) << names.back();
        }
        for (const auto& [what, changes] : commits) {
            // Must be taken before the writes below, which change the location; the expected event
            // compares these views with the ones after.
            std::vector<pf::Json> was;
            for (const auto& q : qs) was.push_back(backend::dbQueryView(location, q));
            // Writes apply in list order, so a later one wins: b/t set to 9 and then 3 ends where
            // it began, and a keep-alive is expected.
            for (const auto& [at, node] : changes) backend::db::setNode(location, at, node);
            // This commit's steps by order.
            std::map<std::string, std::vector<std::shared_ptr<const backend::DbOrderedStep>>> steps;
            for (std::size_t i = 0; i < qs.size(); ++i) {
                const DbQuery& q = qs[i];
                backend::DbOrderedShare shared;
                // The shallow query has no order to share by, so it takes its own step in both
                // rounds.
                if (share && q.order)
                    shared = [&](const auto& fits, const auto& make) {
                        // One order can hold several steps: when none of those kept fits a view,
                        // another is made and kept beside them for the queries that follow.
                        auto& kept = steps[q.order->id()];
                        for (const auto& s : kept)
                            if (fits(*s)) return s;
                        return kept.emplace_back(make());
                    };
                const pf::Json now = backend::dbQueryView(location, q);
                // The step is given the old view and the writes but not the location, so whatever
                // enters the window must come from those two.
                auto step = DbView::next(views[i], changes, q, shared);
                // No new view means the old one still stands.
                if (step.view) views[i] = step.view;
                // Fatal, because the next commit builds on this view and one wrong view would fail
                // the commits after it; a wrong event, checked below, spoils nothing later.
                ASSERT_EQ(views[i]->json(), now) << names[i] << "after " << what;
                Event expected = expectedEvent(was[i], now);
                EXPECT_EQ(step.kind, expected.kind) << names[i] << "after " << what;
                EXPECT_EQ(step.data, expected.data) << names[i] << "after " << what;
            }
        }
    }
}

TEST(ServedQueryView, KeptViewMatchesTheWholeLocationsViewThroughATableOfChanges) {
    // b and c tie on t at 3, e and f at 5, so key order decides from the start.
    const pf::Json start = {{"a", message(1, "a", "k")}, {"b", message(3, "b", "p")}, {"c", message(3, "c", "m")},
                            {"d", message(4, "d", "z")}, {"e", message(5, "e", "a")}, {"f", message(5, "f", "q")},
                            {"g", message(6, "g", "n")}, {"h", message(8, "h", "m")}};
    // Each commit's writes: a path below the location and its value (null deletes).
    struct Commit {
        std::string what;
        std::vector<std::pair<std::string, pf::Json>> writes;
    };
    // Rows build on each other, so moving one changes what later ones test. With limitToLast 3 on
    // t, deleting h turns the window g, h, i into f, g, i: f enters though nothing wrote it.
    const std::vector<Commit> table = {
        {"a new child at the end", {{"i", message(9, "i", "o")}}},
        {"a new child at the start", {{"a0", message(0, "a0", "b")}}},
        {"a child in the window deleted", {{"h", nullptr}}},
        {"a child's value across the edge", {{"a/t", 7}}},
        {"a tie on the value, broken by key", {{"bb", message(3, "bb", "p")}}},
        {"a child's value back below", {{"a/t", 2}}},
        {"text of a child only", {{"d/x", "changed"}}},
        {"the same value again", {{"d/x", "changed"}}},
        {"one in, one out", {{"j", message(4, "j", "r")}, {"e", nullptr}}},
        {"a change and its undo", {{"b/t", 9}, {"b/t", 3}}},
        {"a child made a leaf", {{"c", true}}},
        {"below a leaf child", {{"c/t", 5}}},
        {"a nested ordered value", {{"g/s/v", "zz"}}},
        {"a nested ordered value removed", {{"g/s", nullptr}}},
        {"many at once",
         {{"k1", message(1, "k1", "c")}, {"k2", message(2, "k2", "d")}, {"k3", message(7, "k3", "e")}, {"b", nullptr}, {"d/t", 8}}},
        {"a write replacing the location", {{"", pf::Json{{"c", message(3, "c", "m")}, {"z", message(4, "z", "y")}}}}},
        {"a child after the whole write", {{"y", message(5, "y", "x")}}},
        {"each child deleted", {{"c", nullptr}, {"y", nullptr}, {"z", nullptr}}},
        {"a child on nothing", {{"b", message(3, "b", "p")}}},
        {"a second child", {{"e", message(5, "e", "a")}}},
        {"the location deleted", {{"", nullptr}}},
        {"a leaf at the location", {{"", 4}}},
        {"a child below the leaf", {{"a", message(1, "a", "k")}}},
        {"the whole written and then a child", {{"", pf::Json{{"c", message(3, "c", "m")}}}, {"d", message(4, "d", "z")}}},
    };
    std::vector<std::pair<std::string, Changes>> commits;
    for (const auto& c : table) {
        Changes changes;
        for (const auto& [at, value] : c.writes) changes.emplace_back(P(at), nodeOf(value));
        commits.emplace_back(c.what, std::move(changes));
    }
    checkAgainstWholeViews(start, commits);
}

// Many commits of a few random changes each: children added, deleted, their values moved, below them.
TEST(ServedQueryView, KeptViewMatchesTheWholeLocationsViewThroughRandomCommits) {
    // The fixed seed repeats the same commits on each run of a build, so a failing commit number
    // can be run again. One more or one fewer pick shifts every choice after it.
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    pf::Json start = pf::Json::object();
    // Eight children share six possible values of t, so at least two tie; the last four keys are
    // left for commits to add.
    for (int i = 0; i < 8; ++i) start[keys[i]] = message(pick(6), keys[i], std::string(1, char('a' + pick(26))));
    std::vector<std::pair<std::string, Changes>> commits;
    for (int c = 0; c < 300; ++c) {
        Changes changes;
        // One to three writes, which may hit the same key twice, so their order counts.
        for (int k = 1 + pick(3); k > 0; --k) {
            const std::string& key = keys[pick(int(keys.size()))];
            switch (pick(6)) {
                case 0: changes.emplace_back(P(key), nullptr); break;
                case 1: changes.emplace_back(P(key + "/t"), nodeOf(pick(6))); break;
                // Only three texts, so some writes repeat the value already there.
                case 2: changes.emplace_back(P(key + "/x"), nodeOf("x" + std::to_string(pick(3)))); break;
                case 3: changes.emplace_back(P(key + "/s/v"), nodeOf(std::string(1, char('a' + pick(26))))); break;
                case 4: changes.emplace_back(P(key), nodeOf(pick(2) == 0)); break;
                default:
                    changes.emplace_back(P(key), nodeOf(message(pick(6), key, std::string(1, char('a' + pick(26))))));
            }
        }
        // About one commit in forty drops the writes just drawn and puts the whole starting value
        // back, which also restores deleted children.
        if (pick(40) == 0) changes = {{P(""), nodeOf(start)}};
        commits.emplace_back("commit " + std::to_string(c), std::move(changes));
    }
    checkAgainstWholeViews(start, commits);
}

}  // namespace
