// The database as served: REST reads and writes, queries, conditional writes,
// server values, event streams and sessions with their on-disconnect writes.
#include <gtest/gtest.h>

#include <thread>

#include "backend/served_database_parts.h"
#include "platform/cloud/database_wire.h"
#include "platform/foundation/date.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// TEST_P derives a class from the suite name it is given, so these three have to stand above the
// tests that use them. They sort the tests by what is held open: plain requests, event streams of
// a location, and the `/.session` stream. The token test at the end uses plain TEST, as it needs
// no server.
SERVED_OVER_EACH_TRANSPORT(ServedDatabaseRest);
SERVED_OVER_EACH_TRANSPORT(ServedDatabaseStream);
SERVED_OVER_EACH_TRANSPORT(ServedDatabaseSession);

// Opens the query string, so it must directly follow the path, and further parameters are joined
// with `&`, as in `&print=silent`. The token goes in as it is, without percent-encoding.
std::string asAuth(const std::string& token) { return "?auth=" + token; }

// The steps build one tree under Anna's path, and the later reads expect the sum of the earlier
// writes, so a step moved or dropped changes what the GETs must show.
TEST_P(ServedDatabaseRest, WritesAndReadsAMembersOwnPathAndNumbersEachCommit) {
    ServedFixture f;
    std::string base = "/users/" + f.annaUid;
    auto put = request(f.port(), "PUT", base + "/name.json" + asAuth(f.annaToken), R"("Anna")");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json(), pf::Json("Anna"));
    // A key of a PATCH may be a path: `pets/cat` sets a nested child. The name written before is
    // not mentioned and must survive, which the full read below checks.
    auto patch = request(f.port(), "PATCH", base + ".json" + asAuth(f.annaToken), R"({"city":"Rome","pets/cat":"Tom"})");
    EXPECT_EQ(patch.status, 200) << patch.body;
    // std::stoull throws on an empty string, so the header is asserted before it is converted. The
    // numbers are compared by order and not as neighbours, which leaves room for other commits in
    // between.
    ASSERT_FALSE(put.header("x-pendrake-seq").empty());
    EXPECT_GT(std::stoull(patch.header("x-pendrake-seq")), std::stoull(put.header("x-pendrake-seq")));
    // Here the token travels in the Authorization header instead of the `auth` parameter; both
    // ways must be accepted.
    auto post = request(f.port(), "POST", base + "/notes.json", R"({"t":1})",
                        {{"Authorization", "Bearer " + f.annaToken}});
    ASSERT_EQ(post.status, 200) << post.body;
    // The POST answers with the key it generated. It cannot be known beforehand, so it is kept to
    // build the expected tree below; an answer without a name becomes "" and fails the length
    // check.
    std::string pushed = post.json().value("name", "");
    EXPECT_EQ(pushed.size(), 20u);
    auto get = request(f.port(), "GET", base + ".json" + asAuth(f.annaToken));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.json(), (pf::Json{{"name", "Anna"}, {"city", "Rome"}, {"pets", {{"cat", "Tom"}}},
                                    {"notes", {{pushed, {{"t", 1}}}}}}));
    auto del = request(f.port(), "DELETE", base + "/pets.json" + asAuth(f.annaToken));
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "null");
    EXPECT_EQ(request(f.port(), "GET", base + "/pets.json" + asAuth(f.annaToken)).body, "null");
    // Silent printing changes the answer and not the write: the status is 204 with no body, yet
    // `quiet` is stored and turns up in the shallow read.
    auto silent = request(f.port(), "PUT", base + "/quiet.json" + asAuth(f.annaToken) + "&print=silent", "1");
    EXPECT_EQ(silent.status, 204);
    EXPECT_TRUE(silent.body.empty());
    // A shallow read puts true in place of a child's value, so the object `notes` and the number
    // `quiet` look alike. `pets` is absent because it was deleted above.
    auto shallow = request(f.port(), "GET", base + ".json" + asAuth(f.annaToken) + "&shallow=true");
    EXPECT_EQ(shallow.json(), (pf::Json{{"name", true}, {"city", true}, {"notes", true}, {"quiet", true}}));
}

// One accepted write comes first, so that the last check can tell a refused write that slipped
// through from a path that was empty all along.
TEST_P(ServedDatabaseRest, RefusesWhatTheRulesOrTheTokenDoNotAllow) {
    ServedFixture f;
    std::string annas = "/users/" + f.annaUid + "/name.json";
    EXPECT_EQ(request(f.port(), "PUT", annas + asAuth(f.annaToken), R"("Anna")").status, 200);
    struct Case {
        const char* what;
        std::string method, target, body;
        int status;
        // Left empty where the status alone is checked; the loop then does not parse the body
        // either.
        std::string error;
    };
    std::string tampered = f.annaToken;
    // Changes one character in the middle and keeps the length. Choosing B when an A stands there
    // guarantees a real change: writing a fixed A would leave such a token valid.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    std::vector<Case> cases = {
        {"another member reads", "GET", annas + asAuth(f.brunoToken), "", 401, "Permission denied"},
        {"another member writes", "PUT", annas + asAuth(f.brunoToken), R"("x")", 401, "Permission denied"},
        {"signed out reads", "GET", annas, "", 401, "Permission denied"},
        {"tampered token", "GET", annas + asAuth(tampered), "", 401, "Could not parse auth token."},
        {"garbage token", "GET", annas + asAuth("abc"), "", 401, "Could not parse auth token."},
        {"bad json", "PUT", annas + asAuth(f.annaToken), "{nope", 400, ""},
        {"bad key", "PUT", "/users/" + f.annaUid + "/a$b.json" + asAuth(f.annaToken), "1", 400, ""},
        {"patch of a number", "PATCH", annas + asAuth(f.annaToken), "5", 400, ""},
        {"the info tree", "PUT", "/.info/connected.json" + asAuth(f.annaToken), "true", 400, ""},
        {"filter without orderBy", "GET", "/public.json?limitToFirst=1", "", 400, ""},
        {"orderBy that is not JSON", "GET", "/public.json?orderBy=name", "", 400, ""},
        {"negative limit", "GET", "/public.json?orderBy=%22%24key%22&limitToFirst=-1", "", 400, ""},
        // Nested far past any value's depth: refused, never copied level by level off the thread's stack.
        {"nested 100,000 deep", "PUT", annas + asAuth(f.annaToken), std::string(100000, '[') + std::string(100000, ']'),
         400, ""},
        {"nested 100,000 deep in an update", "PATCH", "/users/" + f.annaUid + ".json" + asAuth(f.annaToken),
         "{\"name\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 400, ""},
    };
    // The checks are EXPECT and not ASSERT, so one failing case does not hide those after it;
    // `what` tells which one failed.
    for (const auto& c : cases) {
        auto r = request(f.port(), c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.json().value("error", ""), c.error) << c.what;
        }
    }
    // Nothing refused was written.
    EXPECT_EQ(f.backend().database().value(*pf::tree::Path::parse("users/" + f.annaUid + "/name")), pf::Json("Anna"));
}

TEST_P(ServedDatabaseRest, RefusesAnExpiredTokenInsteadOfTreatingItAsSignedOut) {
    ServedFixture f([](const std::string& folder) {
        // A lifetime of one second lets a real token run out during the test, so nothing has to be
        // forged.
        backend::SettingsFile::open(folder)->updateSection("accounts", {{"id_token_lifetime_seconds", 1}});
    });
    // Sleeps more than a full second beyond the lifetime, so the token is expired even if its
    // times are counted in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The public path would be readable signed out: an expired token must not fall back to that.
    auto r = request(f.port(), "GET", "/public.json" + asAuth(f.annaToken));
    EXPECT_EQ(r.status, 401);
    // The text differs from the "Could not parse auth token." of a damaged token, so a client can
    // tell that it needs a fresh token from having sent a broken one.
    EXPECT_EQ(r.json().value("error", ""), "Auth token is expired");
}

TEST_P(ServedDatabaseRest, AnswersQueries) {
    ServedFixture f;
    // By score the order is b (1), d (3), a (5), c (9), by key a, b, c, d. Because the two differ,
    // a limit applied in the wrong order picks other children and fails.
    pf::Json scores = {{"a", {{"score", 5}}}, {"b", {{"score", 1}}}, {"c", {{"score", 9}}}, {"d", {{"score", 3}}}};
    ASSERT_EQ(request(f.port(), "PUT", "/public/scores.json" + asAuth(f.annaToken), scores.dump()).status, 200);
    struct Case {
        std::string query;
        // Null stands for a query that matches nothing: the answer is still 200, with null as its
        // body.
        pf::Json want;
    };
    // The values are percent-encoded JSON: %22 is a quote and %24 a dollar sign. startAt and endAt
    // include their bounds, so 3 to 5 gives d and a; startAfter and endBefore exclude them, so
    // nothing lies between "b" and "c". With startAt=5 and startKey "b", a also scores 5 but its
    // key sorts before b, so the first match is c with 9.
    std::vector<Case> cases = {
        {"orderBy=%22score%22&limitToFirst=2", {{"b", {{"score", 1}}}, {"d", {{"score", 3}}}}},
        {"orderBy=%22score%22&limitToLast=1", {{"c", {{"score", 9}}}}},
        {"orderBy=%22score%22&startAt=3&endAt=5", {{"d", {{"score", 3}}}, {"a", {{"score", 5}}}}},
        {"orderBy=%22score%22&equalTo=9", {{"c", {{"score", 9}}}}},
        {"orderBy=%22%24key%22&startAt=%22c%22", {{"c", {{"score", 9}}}, {"d", {{"score", 3}}}}},
        {"orderBy=%22%24key%22&limitToFirst=1", {{"a", {{"score", 5}}}}},
        {"orderBy=%22score%22&equalTo=4", nullptr},
        {"orderBy=%22score%22&startAt=5&startKey=%22b%22&limitToFirst=1", {{"c", {{"score", 9}}}}},
        {"orderBy=%22%24key%22&startAfter=%22a%22&endAt=%22c%22", {{"b", {{"score", 1}}}, {"c", {{"score", 9}}}}},
        {"orderBy=%22%24key%22&endBefore=%22b%22", {{"a", {{"score", 5}}}}},
        {"orderBy=%22%24key%22&equalTo=%22d%22", {{"d", {{"score", 3}}}}},
        {"orderBy=%22%24key%22&startAt=%22bb%22&limitToLast=1", {{"d", {{"score", 3}}}}},
        {"orderBy=%22%24key%22&startAt=%22c%22&endAt=%22b%22", nullptr},
        {"orderBy=%22%24key%22&startAfter=%22b%22&endBefore=%22c%22", nullptr},
        {"orderBy=%22%24key%22&limitToFirst=0", nullptr},
    };
    for (const auto& c : cases) {
        // Sent without a token: `/public` is readable signed out, while the write that filled it
        // carried Anna's.
        auto r = request(f.port(), "GET", "/public/scores.json?" + c.query);
        EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
        EXPECT_EQ(r.json(), c.want) << c.query;
    }
}

TEST_P(ServedDatabaseRest, ConditionalWritesCompareTheClientsEtag) {
    ServedFixture f;
    std::string at = "/users/" + f.annaUid + "/counter.json" + asAuth(f.annaToken);
    ASSERT_EQ(request(f.port(), "PUT", at, "1").status, 200);
    // The read asks for the tag with a header of its own, and the tag must equal the one computed
    // from the value 1 alone. That equality is what lets a client build a condition without
    // reading first.
    auto read = request(f.port(), "GET", at, "", {{"X-Firebase-ETag", "true"}});
    EXPECT_EQ(read.header("etag"), cloud::databaseEtag(1));
    // The client computes the tag of the value it expects.
    auto ok = request(f.port(), "PUT", at, "2", {{"if-match", cloud::databaseEtag(1)}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    // The condition still names 1 while 2 is stored by now. The 412 answer carries the current
    // value and its tag, so a client can try again without another read.
    auto stale = request(f.port(), "PUT", at, "3", {{"if-match", cloud::databaseEtag(1)}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.json(), pf::Json(2));
    EXPECT_EQ(stale.header("etag"), cloud::databaseEtag(2));
    // Absent: the tag of null.
    std::string fresh = "/users/" + f.annaUid + "/fresh.json" + asAuth(f.annaToken);
    // The condition holds because nothing is stored there yet, which makes this a
    // create-if-absent.
    EXPECT_EQ(request(f.port(), "PUT", fresh, "7", {{"if-match", cloud::databaseEtag(nullptr)}}).status, 200);
    // Another member learns nothing of the value through a failed condition.
    std::string brunos = "/users/" + f.annaUid + "/counter.json" + asAuth(f.brunoToken);
    // The rules have to be judged before the condition. A 412 carries the stored value, as the
    // stale write above showed, so answering Bruno with one would hand him the 2.
    auto foreign = request(f.port(), "PUT", brunos, "9", {{"if-match", "0000"}});
    EXPECT_EQ(foreign.status, 401);
    EXPECT_EQ(foreign.body.find('2'), std::string::npos);
    EXPECT_EQ(request(f.port(), "GET", at).json(), pf::Json(2));
}

TEST_P(ServedDatabaseRest, ResolvesServerValues) {
    ServedFixture f;
    std::string base = "/users/" + f.annaUid;
    // Read before the write is sent, so a timestamp resolved while it is handled cannot be
    // smaller.
    std::int64_t before = pf::now().millis;
    ASSERT_EQ(request(f.port(), "PUT", base + "/seen.json" + asAuth(f.annaToken), R"({".sv":"timestamp"})").status,
              200);
    ASSERT_EQ(request(f.port(), "PUT", base + "/n.json" + asAuth(f.annaToken), "5").status, 200);
    // The increment works on the stored value: 5 plus 2 gives the 7 expected below.
    ASSERT_EQ(request(f.port(), "PUT", base + "/n.json" + asAuth(f.annaToken), R"({".sv":{"increment":2}})").status,
              200);
    auto got = request(f.port(), "GET", base + ".json" + asAuth(f.annaToken)).json();
    EXPECT_EQ(got["n"], pf::Json(7));
    // Asserted before the conversion, since reading an integer out of an unresolved `.sv` object
    // would throw instead of failing the check.
    ASSERT_TRUE(got["seen"].is_number_integer());
    EXPECT_GE(got["seen"].get<std::int64_t>(), before);
}

// A client sends a write again when its answer was lost (the connection
// dropped first): with its write id the repeat is answered as the first one
// was and not applied again, so an increment or a push counts once.
TEST_P(ServedDatabaseRest, AWriteSentAgainWithItsWriteIdAppliesOnce) {
    ServedFixture f;
    std::string base = "/users/" + f.annaUid;
    auto& db = f.backend().database();
    // Reads straight from the database, past HTTP and without a token. `rel` is appended to the
    // member's path and so starts with a slash: "/n" reads `users/<uid>/n`.
    auto stored = [&](const std::string& rel) { return db.value(*pf::tree::Path::parse("users/" + f.annaUid + rel)); };
    // The starting values the cases count on: n at 10 for the increments, cas at 1 for the
    // condition, and gone for the removal.
    ASSERT_EQ(request(f.port(), "PUT", base + ".json" + asAuth(f.annaToken), R"({"n":10,"cas":1,"gone":true})").status,
              200);
    const std::string increment = R"({".sv":{"increment":1}})";
    struct Case {
        const char* what;
        std::string method, target, body;
        std::map<std::string, std::string> headers;
        const char* read;  // where to look afterwards, below the member's path
        pf::Json want;     // what is there after both sendings; for the push, how many children
    };
    // The cases share one tree and depend on their order: n goes from 10 to 11 with the first and
    // to 12 with the update. Were repeats applied, n would already be 12 after the first case.
    std::vector<Case> cases = {
        {"increment", "PUT", "/n.json", increment, {}, "/n", 11},
        {"push", "POST", "/notes.json", R"({"t":1})", {}, "/notes", 1},
        {"update with an increment", "PATCH", ".json", R"({"n":)" + increment + R"(,"m":1})", {}, "/n", 12},
        {"remove", "DELETE", "/gone.json", "", {}, "/gone", nullptr},
        // The second sending would fail its condition: it is answered as the first.
        {"conditional set", "PUT", "/cas.json", "2", {{"if-match", cloud::databaseEtag(1)}}, "/cas", 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto headers = c.headers;
        // A fresh id per case, client-0 to client-4, shared by both sendings of that case.
        // client-0, the plain increment, is used again further down.
        headers[cloud::kDatabaseWriteIdHeader] = "client-" + std::to_string(n++);
        std::string target = base + c.target + asAuth(f.annaToken);
        auto first = request(f.port(), c.method, target, c.body, headers);
        auto again = request(f.port(), c.method, target, c.body, headers);
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.body, first.body);
        // The same sequence number shows that the repeat made no commit of its own; an equal body
        // alone would not prove it for an increment.
        EXPECT_EQ(again.header("x-pendrake-seq"), first.header("x-pendrake-seq"));
        // A pushed child sits under a generated key, so the children are counted instead of
        // compared.
        if (c.method == "POST") {
            EXPECT_EQ(pf::Json(stored(c.read).size()), c.want);
        } else {
            EXPECT_EQ(stored(c.read), c.want);
        }
    }
    // Ten requests leave five receipts: a repeat finds the first one's receipt and adds none.
    EXPECT_EQ(f.database().writeReceipts(), cases.size());

    // Sent twice at once: one applies, both get its answer.
    std::map<std::string, std::string> same = {{cloud::kDatabaseWriteIdHeader, "client-together"}};
    Reply together[2];
    // The two threads write different elements of `together`, so they need no lock, but element 1
    // may be read only after the join.
    std::thread other([&] { together[1] = request(f.port(), "POST", base + "/notes.json" + asAuth(f.annaToken), "2", same); });
    together[0] = request(f.port(), "POST", base + "/notes.json" + asAuth(f.annaToken), "2", same);
    other.join();
    EXPECT_EQ(together[0].status, 200);
    // The body holds the generated key, so equal bodies mean both senders were told of the same
    // child.
    EXPECT_EQ(together[0].body, together[1].body);
    // One child from the push case and one from this pair; a second application would make three.
    EXPECT_EQ(stored("/notes").size(), 2u);

    // Without a write id each sending applies, as before.
    for (int i = 0; i < 2; ++i) request(f.port(), "PUT", base + "/n.json" + asAuth(f.annaToken), increment);
    // n stood at 12 after the cases, and two sendings without an id each add 1.
    EXPECT_EQ(stored("/n"), pf::Json(14));
    // An id names one write of one member: another write under it is refused, another member's is its own.
    auto reused = request(f.port(), "PUT", base + "/n.json" + asAuth(f.annaToken), "0",
                          {{cloud::kDatabaseWriteIdHeader, "client-0"}});
    // client-0 belongs to the increment of this same path. The body "0" makes it a different
    // write, so it is neither applied nor answered with the old result.
    EXPECT_EQ(reused.status, 409);
    auto brunos = request(f.port(), "PUT", "/users/" + f.brunoUid + "/n.json" + asAuth(f.brunoToken), increment,
                          {{cloud::kDatabaseWriteIdHeader, "client-0"}});
    EXPECT_EQ(brunos.status, 200);
    // Bruno had no n, and an increment of an absent value counts from zero. The 1 shows that his
    // write was applied, although Anna used the same id before him.
    EXPECT_EQ(db.value(*pf::tree::Path::parse("users/" + f.brunoUid + "/n")), pf::Json(1));
    EXPECT_EQ(request(f.port(), "PUT", base + "/n.json" + asAuth(f.annaToken), "0",
                      {{cloud::kDatabaseWriteIdHeader, "not/valid"}}).status, 400);
    // A write not applied leaves nothing behind: sent again, it is judged again.
    std::map<std::string, std::string> refusedId = {{cloud::kDatabaseWriteIdHeader, "client-refused"}};
    // Anna's token on Bruno's path: the rules refuse it, and the repeat must get the same 401 and
    // not a 409 for a known id.
    std::string foreign = "/users/" + f.brunoUid + "/x.json" + asAuth(f.annaToken);
    EXPECT_EQ(request(f.port(), "PUT", foreign, "1", refusedId).status, 401);
    EXPECT_EQ(request(f.port(), "PUT", foreign, "1", refusedId).status, 401);
    // Five cases, client-together and Bruno's client-0 make seven. The reused id, the malformed
    // one and the refused write add nothing, nor do the two sendings without an id.
    EXPECT_EQ(f.database().writeReceipts(), cases.size() + 2);
}

// Receipts are kept for a time and up to a number per member and in all.
TEST_P(ServedDatabaseRest, WriteReceiptsAreBounded) {
    ServedFixture f([](const std::string& folder) {
        // Limits small enough to reach with a few requests: receipts last one second, two per
        // member and three in all.
        backend::SettingsFile::open(folder)->updateSection(
            "database", {{"write_receipt_seconds", 1}, {"max_write_receipts_per_member", 2}, {"max_write_receipts", 3}});
    });
    // Counts across both members: Anna writes w0 to w2, Bruno w3 and w4, and Anna w5 after the
    // pause. The checks below name w0 literally, so adding a write before them shifts the ids.
    int n = 0;
    auto write = [&](const std::string& uid, const std::string& token) {
        auto r = request(f.port(), "PUT", "/users/" + uid + "/n.json" + asAuth(token), "1",
                         {{cloud::kDatabaseWriteIdHeader, "w" + std::to_string(n++)}});
        EXPECT_EQ(r.status, 200);
    };
    // Three writes against a limit of two, so w0 loses its receipt while w1 and w2 keep theirs.
    for (int i = 0; i < 3; ++i) write(f.annaUid, f.annaToken);
    EXPECT_EQ(f.database().writeReceipts(), 2u);
    // Her own later writes pushed her first receipt out before its time: that write sent again is
    // refused, never applied again.
    auto pushedOut = request(f.port(), "PUT", "/users/" + f.annaUid + "/n.json" + asAuth(f.annaToken), "2",
                             {{cloud::kDatabaseWriteIdHeader, "w0"}});
    EXPECT_EQ(pushedOut.status, 409);
    // A reused id is answered with 409 as well, so the text tells the two refusals apart. The body
    // sent was "2" and not the original "1", so the read below would show it if it had been
    // applied.
    EXPECT_NE(pushedOut.body.find("is not applied again"), std::string::npos) << pushedOut.body;
    EXPECT_EQ(request(f.port(), "GET", "/users/" + f.annaUid + "/n.json" + asAuth(f.annaToken)).body, "1");
    // Two receipts of Anna's and two of Bruno's would make four; the limit over all members holds
    // them at three, though neither member exceeds their own.
    for (int i = 0; i < 2; ++i) write(f.brunoUid, f.brunoToken);
    EXPECT_EQ(f.database().writeReceipts(), 3u);
    // Outlasts the one-second lifetime of the receipts so far, so after the next write only that
    // write's receipt, w5, is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write(f.annaUid, f.annaToken);
    EXPECT_EQ(f.database().writeReceipts(), 1u);
    // A repeat of an expired receipt's write applies again.
    auto again = request(f.port(), "PUT", "/users/" + f.annaUid + "/n.json" + asAuth(f.annaToken), "1",
                         {{cloud::kDatabaseWriteIdHeader, "w0"}});
    EXPECT_EQ(again.status, 200);
    // w5 and the new receipt of w0.
    EXPECT_EQ(f.database().writeReceipts(), 2u);
}

TEST_P(ServedDatabaseStream, SendsTheLocationThenEachCommitWithItsSequence) {
    ServedFixture f;
    std::string base = "/users/" + f.annaUid;
    ASSERT_EQ(request(f.port(), "PUT", base + "/a.json" + asAuth(f.annaToken), "1").status, 200);
    EventReader stream(f.port(), base + ".json" + asAuth(f.annaToken));
    ASSERT_EQ(stream.head().status, 200);
    EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
    // Taking the first event before writing pins it to the state with `a` alone; the writes that
    // follow then arrive as events of their own.
    auto first = stream.nextData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "put");
    EXPECT_EQ(first->json(), (pf::Json{{"path", "/"}, {"data", {{"a", 1}}}}));
    auto w = request(f.port(), "PUT", base + "/b/c.json" + asAuth(f.annaToken), "2");
    auto change = stream.nextData();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->event, "put");
    // The path is relative to the streamed location, not to the root of the database.
    EXPECT_EQ(change->json(), (pf::Json{{"path", "/b/c"}, {"data", 2}}));
    // The event id is the sequence number the writer got in its answer, so a client can match its
    // own write to the event that reports it.
    EXPECT_EQ(change->id, w.header("x-pendrake-seq"));
    // A multi-path write arrives as one event.
    request(f.port(), "PATCH", base + ".json" + asAuth(f.annaToken), R"({"a":5,"b/d":3})");
    auto patch = stream.nextData();
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->event, "patch");
    // The data is keyed by direct children of the location. `b/d` was written, but b arrives
    // whole, with the untouched c beside the new d, since b's entry is its full new value.
    EXPECT_EQ(patch->json(), (pf::Json{{"path", "/"}, {"data", {{"a", 5}, {"b", {{"c", 2}, {"d", 3}}}}}}));
    // A write that changes nothing shown still names its commit.
    auto same = request(f.port(), "PUT", base + "/a.json" + asAuth(f.annaToken), "5");
    auto keep = stream.nextData();
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->event, "keep-alive");
    // Without the id on this keep-alive, a client waiting to see its own commit would get no sign
    // that the stream has passed it.
    EXPECT_EQ(keep->id, same.header("x-pendrake-seq"));
}

// Only what entered, changed or left the view goes: a window of large children is not sent again at each change.
TEST_P(ServedDatabaseStream, QueryStreamsSendWhatChangedInTheirView) {
    ServedFixture f;
    pf::Json scores = {{"a", 5}, {"b", 1}, {"c", 9}};
    ASSERT_EQ(request(f.port(), "PUT", "/public/s.json" + asAuth(f.annaToken), scores.dump()).status, 200);
    // The window holds the two highest values, a (5) and c (9), and b (1) stays outside.
    EventReader stream(f.port(), "/public/s.json?orderBy=%22%24value%22&limitToLast=2");
    auto first = stream.nextData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json(), (pf::Json{{"path", "/"}, {"data", {{"a", 5}, {"c", 9}}}}));
    request(f.port(), "PUT", "/public/s/b.json" + asAuth(f.annaToken), "7");
    auto change = stream.nextData();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->event, "patch");
    // With b at 7 the window is b and c. a left it and is sent as null although it still exists in
    // the database; c stayed the same and is not sent.
    EXPECT_EQ(change->json(), (pf::Json{{"path", "/"}, {"data", {{"a", nullptr}, {"b", 7}}}}));
}

TEST_P(ServedDatabaseStream, CancelsWhenTheMemberLosesAccessAndRefusesWith401AtOnceWithout) {
    ServedFixture f;
    auto& db = f.backend().database();
    // The result is true-like on failure, so ASSERT_FALSE means the write succeeded. Membership is
    // set directly in the database and is what lets Anna read the room.
    ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse("members/r1/" + f.annaUid), true));
    ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse("rooms/r1/topic"), "hello"));
    EventReader stream(f.port(), "/rooms/r1.json" + asAuth(f.annaToken));
    auto first = stream.nextData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json()["data"], (pf::Json{{"topic", "hello"}}));
    // Null removes the membership. The room itself does not change, so the cancel comes from the
    // lost right to read alone.
    ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse("members/r1/" + f.annaUid), nullptr));
    auto cancel = stream.nextData();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->event, "cancel");
    // The data is a JSON string, so its quotes belong to the text compared.
    EXPECT_EQ(cancel->data, "\"Permission denied\"");
    EXPECT_TRUE(stream.endsWithin(std::chrono::seconds(5)));
    // Refused when it opens: the answer says so, as a read's would, and no stream opens (an event-stream
    // client would reconnect after a cancel, again and again).
    EventReader refused(f.port(), "/rooms/r1.json" + asAuth(f.brunoToken));
    EXPECT_EQ(refused.head().status, 401);
    EXPECT_EQ(refused.head().json(), (pf::Json{{"error", "Permission denied"}}));
    // The cancelled stream's end is counted off on a handler after its socket closes; a refused one
    // would stay counted.
    for (int i = 0; i < 500 && f.database().openStreams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above waits at most 500 times 20 ms, ten seconds, and stops early once the count is
    // zero.
    EXPECT_EQ(f.database().openStreams(), 0u);
}

// Streams of one location share each commit's event; each still gets only what its own member may
// read, and a stream whose member lost access hears the cancel, never the commit that revoked it.
TEST_P(ServedDatabaseStream, StreamsOfOneLocationShareACommitOnlyWhileTheirMemberMayRead) {
    ServedFixture f;
    auto& db = f.backend().database();
    // Dereferences the parse result unchecked, so pass it valid paths. The empty path is the root,
    // from which one update can reach both `members` and `rooms`.
    auto at = [](const std::string& p) { return *pf::tree::Path::parse(p); };
    ASSERT_FALSE(db.updateChildValuesAndWait(at(""), {{"members/r1/" + f.annaUid, true},
                                                      {"members/r1/" + f.brunoUid, true},
                                                      {"rooms/r1/topic", "hello"}}));
    EventReader anna(f.port(), "/rooms/r1.json" + asAuth(f.annaToken));
    EventReader bruno(f.port(), "/rooms/r1.json" + asAuth(f.brunoToken));
    // Both opening events are taken first, so the commits below are read as changes and not as
    // part of a first state.
    ASSERT_TRUE(anna.nextData());
    ASSERT_TRUE(bruno.nextData());
    // A stream opened after a commit holds the same data by another history.
    ASSERT_FALSE(db.setValueAndWait(at("rooms/r1/n"), 1));
    ASSERT_TRUE(anna.nextData());
    ASSERT_TRUE(bruno.nextData());
    EventReader annaLater(f.port(), "/rooms/r1.json" + asAuth(f.annaToken));
    auto later = annaLater.nextData();
    ASSERT_TRUE(later);
    // The later stream gets n and topic at once, while the older ones got topic first and n as a
    // change. From here both must receive identical events.
    EXPECT_EQ(later->json()["data"], (pf::Json{{"n", 1}, {"topic", "hello"}}));
    // One commit removes Bruno and changes the room.
    ASSERT_FALSE(db.updateChildValuesAndWait(at(""), {{"members/r1/" + f.brunoUid, nullptr},
                                                      {"rooms/r1/topic", "secret"},
                                                      {"rooms/r1/n", 2}}));
    const pf::Json expected = {{"path", "/"}, {"data", {{"n", 2}, {"topic", "secret"}}}};
    auto first = anna.nextData();
    auto second = annaLater.nextData();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->event, "patch");
    EXPECT_EQ(first->json(), expected);
    EXPECT_EQ(second->event, "patch");
    EXPECT_EQ(second->json(), expected);
    EXPECT_EQ(first->id, second->id);
    // Bruno's next event must already be the cancel. Had the commit gone out to him first, this
    // would be a patch holding "secret".
    auto cancel = bruno.nextData();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->event, "cancel");
    EXPECT_TRUE(bruno.endsWithin(std::chrono::seconds(5)));
    // Later commits keep reaching both of Anna's streams.
    ASSERT_FALSE(db.setValueAndWait(at("rooms/r1/topic"), "next"));
    for (auto* s : {&anna, &annaLater}) {
        auto e = s->nextData();
        ASSERT_TRUE(e);
        // A change of a single value arrives as a path to it and the bare value, unlike the
        // two-child patch before.
        EXPECT_EQ(e->json(), (pf::Json{{"path", "/topic"}, {"data", "next"}}));
    }
}

// Streams of one location with different queries each get their own view of a commit.
TEST_P(ServedDatabaseStream, StreamsOfOneLocationWithOtherQueriesGetTheirOwnViews) {
    ServedFixture f;
    pf::Json scores = {{"a", 5}, {"b", 1}, {"c", 9}};
    ASSERT_EQ(request(f.port(), "PUT", "/public/s.json" + asAuth(f.annaToken), scores.dump()).status, 200);
    const std::string byValue = "/public/s.json?orderBy=%22%24value%22";
    struct Case {
        std::string target;
        pf::Json after;  // what the stream shows once b is 7
    };
    // b rises from 1 to 7 beside a (5) and c (9). The two highest become b and c, so a leaves. The
    // lowest was b and is now a, so a enters and b leaves. A shallow stream shows children as
    // true, so a new value is no change to it. An empty {} is a null Json, read below as a
    // keep-alive.
    const std::vector<Case> cases = {
        {"/public/s.json", {{"path", "/b"}, {"data", 7}}},
        {byValue + "&limitToLast=2", {{"path", "/"}, {"data", {{"a", nullptr}, {"b", 7}}}}},
        {byValue + "&limitToLast=1", {}},  // c stays the highest: nothing it shows changed
        {byValue + "&limitToFirst=1", {{"path", "/"}, {"data", {{"a", 5}, {"b", nullptr}}}}},
        {"/public/s.json?shallow=true", {}},
    };
    // Keeps all the streams open together, so that one commit has to produce five different views.
    std::vector<std::unique_ptr<EventReader>> streams;
    for (const auto& c : cases) {
        streams.push_back(std::make_unique<EventReader>(f.port(), c.target));
        ASSERT_TRUE(streams.back()->nextData()) << c.target;
    }
    auto w = request(f.port(), "PUT", "/public/s/b.json" + asAuth(f.annaToken), "7");
    ASSERT_EQ(w.status, 200);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto e = streams[i]->nextData();
        ASSERT_TRUE(e) << cases[i].target;
        // Holds for keep-alives too: a stream whose view did not change still learns which commit
        // it is level with.
        EXPECT_EQ(e->id, w.header("x-pendrake-seq")) << cases[i].target;
        if (cases[i].after.is_null()) {
            EXPECT_EQ(e->event, "keep-alive") << cases[i].target;
        } else {
            EXPECT_EQ(e->json(), cases[i].after) << cases[i].target;
        }
    }
}

// A query stream's later events carry what its window gained, changed and lost, by key or by value,
// bounded or limited, whether a child changed, was added or removed.
TEST_P(ServedDatabaseStream, QueryStreamsPatchTheirWindowThroughChanges) {
    ServedFixture f;
    ASSERT_EQ(request(f.port(), "PUT", "/public/s.json" + asAuth(f.annaToken), R"({"a":5,"b":1,"c":9,"d":3})").status,
              200);
    struct Write {
        std::string at, value;
    };
    // b becomes 7, e (4) comes, c goes.
    const std::vector<Write> writes = {{"b", "7"}, {"e", "4"}, {"c", "null"}};
    const std::string byKey = "/public/s.json?orderBy=%22%24key%22", byValue = "/public/s.json?orderBy=%22%24value%22";
    struct Case {
        std::string target;
        std::vector<pf::Json> after;  // each write's data; null: a keep-alive
    };
    // Up to key c with the last two, the window is b and c: b changes, e lies past the bound, and
    // when c goes a moves in, so the patch holds a and a null c. By value up to 4 it is b and d: b
    // leaves at 7, e enters at exactly 4, and c at 9 was outside, so its removal shows nothing.
    const std::vector<Case> cases = {
        {byKey + "&startAt=%22b%22", {{{"b", 7}}, {{"e", 4}}, {{"c", nullptr}}}},
        {byKey + "&limitToFirst=2", {{{"b", 7}}, nullptr, nullptr}},
        {byKey + "&limitToLast=2", {nullptr, {{"c", nullptr}, {"e", 4}}, nullptr}},
        {byKey + "&endAt=%22c%22&limitToLast=2", {{{"b", 7}}, nullptr, {{"a", 5}, {"c", nullptr}}}},
        {byValue + "&startAt=4", {{{"b", 7}}, {{"e", 4}}, {{"c", nullptr}}}},
        {byValue + "&endAt=4", {{{"b", nullptr}}, {{"e", 4}}, nullptr}},
        {byValue + "&limitToLast=2", {{{"a", nullptr}, {"b", 7}}, nullptr, {{"a", 5}, {"c", nullptr}}}},
    };
    std::vector<std::unique_ptr<EventReader>> streams;
    for (const auto& c : cases) {
        streams.push_back(std::make_unique<EventReader>(f.port(), c.target));
        ASSERT_TRUE(streams.back()->nextData()) << c.target;
    }
    for (std::size_t w = 0; w < writes.size(); ++w) {
        ASSERT_EQ(request(f.port(), "PUT", "/public/s/" + writes[w].at + ".json" + asAuth(f.annaToken), writes[w].value)
                      .status,
                  200);
        // Each stream is read once per write before the next write goes out, which keeps the index
        // `w` in step with the event being checked.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto e = streams[i]->nextData();
            ASSERT_TRUE(e) << cases[i].target;
            if (cases[i].after[w].is_null()) {
                EXPECT_EQ(e->event, "keep-alive") << cases[i].target << " write " << w;
            } else {
                // A query stream reports even a single changed child as a patch at "/", where a
                // stream without a query gets a put at the child's own path.
                EXPECT_EQ(e->event, "patch") << cases[i].target << " write " << w;
                EXPECT_EQ(e->json(), (pf::Json{{"path", "/"}, {"data", cases[i].after[w]}}))
                    << cases[i].target << " write " << w;
            }
        }
    }
}

TEST_P(ServedDatabaseStream, EndsWithAuthRevokedWhenTheTokenExpires) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("accounts", {{"id_token_lifetime_seconds", 2}});
    });
    // The public path stays readable when signed out, so the end of this stream can come only from
    // the token and not from the rules.
    EventReader stream(f.port(), "/public.json" + asAuth(f.annaToken));
    ASSERT_EQ(stream.head().status, 200);
    ASSERT_TRUE(stream.nextData());
    // Waits well beyond the two-second lifetime, since the event is not due before the token has
    // run out.
    auto revoked = stream.nextData(std::chrono::seconds(6));
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->event, "auth_revoked");
    EXPECT_TRUE(stream.endsWithin(std::chrono::seconds(3)));
    EXPECT_EQ(f.database().openStreams(), 0u);
}

TEST_P(ServedDatabaseStream, EndsWithAuthRevokedWhenAPasswordResetRevokesTheToken) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"keep_alive_seconds", 1}});
    });
    EventReader stream(f.port(), "/public.json" + asAuth(f.annaToken));
    ASSERT_TRUE(stream.nextData());
    auto& accounts = f.backend().services().accounts();
    ASSERT_FALSE(accounts.sendPasswordReset("anna@example.com"));
    // Takes the code from the newest outgoing mail, the one the line above caused, so the reset
    // has to be requested first and no other mail sent in between.
    ASSERT_FALSE(accounts.confirmPasswordReset(accounts.outgoingMail().back().actionCode, "anna-password-2"));
    auto revoked = stream.nextData(std::chrono::seconds(5));
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->event, "auth_revoked");
    // The same token fails for plain requests as well, even on a path that needs none: a revoked
    // token is refused, not ignored.
    EXPECT_EQ(request(f.port(), "GET", "/public.json" + asAuth(f.annaToken)).status, 401);
}

// Clients take a session silent for about 15 s as lost: a longer period kept in an older data folder's
// settings must not make the server drop healthy connections.
TEST_P(ServedDatabaseSession, KeepsItsKeepAliveWithinWhatClientsWaitForWhateverTheSettingsSay) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"session_keep_alive_seconds", 15}});
    });
    EventReader session(f.port(), "/.session" + asAuth(f.annaToken));
    auto hello = session.nextData();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->event, "session");
    // Nine seconds is well below the 15 set above, so a keep-alive in that time shows that the
    // server did not follow the setting.
    auto keepAlive = session.next(std::chrono::seconds(9));
    ASSERT_TRUE(keepAlive) << "no keep-alive within 9 s";
    EXPECT_EQ(keepAlive->event, "keep-alive");
}

TEST_P(ServedDatabaseSession, RunsOnDisconnectWritesWhenTheClientsSocketCloses) {
    ServedFixture f;
    std::string presence = "/users/" + f.annaUid + "/online.json" + asAuth(f.annaToken);
    auto session = std::make_unique<EventReader>(f.port(), "/.session" + asAuth(f.annaToken));
    auto hello = session->nextData();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->event, "session");
    // The id ties later requests to this session through their `onDisconnect` parameter. A missing
    // one becomes "" here.
    std::string id = hello->json().value("id", "");
    EXPECT_EQ(hello->json().value("run", ""), f.database().runId());
    ASSERT_EQ(request(f.port(), "PUT", presence, "true").status, 200);
    // The same PUT with `onDisconnect` registers the write instead of applying it: the read below
    // still finds true after this false was accepted.
    auto reg = request(f.port(), "PUT", presence + "&onDisconnect=" + id, "false");
    EXPECT_EQ(reg.status, 200) << reg.body;
    // Another member's path cannot be registered.
    std::string brunos = "/users/" + f.brunoUid + "/online.json" + asAuth(f.annaToken) + "&onDisconnect=" + id;
    // The rules are judged at registration, while the client is there to be told, and not first
    // when the write runs.
    EXPECT_EQ(request(f.port(), "PUT", brunos, "false").status, 401);
    // A registration cancelled before the end does not run.
    std::string other = "/users/" + f.annaUid + "/other.json" + asAuth(f.annaToken) + "&onDisconnect=" + id;
    EXPECT_EQ(request(f.port(), "PUT", other, "1").status, 200);
    // The registration is withdrawn by a DELETE that names the same path and session. That nothing
    // was written there is checked after the close.
    EXPECT_EQ(request(f.port(), "DELETE", other + "&cancel=true").status, 200);
    EXPECT_EQ(request(f.port(), "GET", presence).json(), pf::Json(true));
    session->close();
    auto& db = f.backend().database();
    auto path = *pf::tree::Path::parse("users/" + f.annaUid);
    // The server notices the closed socket in its own time, so this polls for up to 100 times 50
    // ms, five seconds, and stops once the value has turned false.
    for (int i = 0; i < 100 && db.value(path.child("online")) != pf::Json(false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(db.value(path.child("online")), pf::Json(false));
    EXPECT_EQ(db.value(path.child("other")), pf::Json(nullptr));
    // The id is dead once its session has ended; registering under it is an error, as no later
    // disconnect could run the write.
    EXPECT_EQ(request(f.port(), "PUT", presence + "&onDisconnect=" + id, "false").status, 400);
}

// The streams hold one copy of a token while any holds it; let go and shown again, it is held once again.
TEST(ServedDatabaseTokens, ATokenIsOneCopyWhileAnyStreamHoldsIt) {
    auto share = std::make_shared<backend::DbTokenShare>();
    // Makes a new string at each call, so equal pointers below can come only from the share and
    // not from the caller passing one object twice.
    auto token = [](const char* text) { return std::make_shared<const std::string>(text); };
    auto a = share->share(token("token-a"));
    auto b = share->share(token("token-a"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(share->share(token("token-b")).get(), a.get());
    EXPECT_EQ(share->share(nullptr), nullptr);
    // a and b point to the same copy, so both have to be released before nobody holds it.
    a.reset();
    b.reset();
    auto again = share->share(token("token-a"));
    EXPECT_EQ(*again, "token-a");
    // `again` has to stay alive up to here, as the comparison is with the copy it holds. Its
    // address is not compared with the first copy's, since freed memory may be given out again.
    EXPECT_EQ(share->share(token("token-a")).get(), again.get());
}

}  // namespace
