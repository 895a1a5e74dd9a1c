// The served database's REST answers to the letter of the public protocol: each request does what it
// asks or is refused, never something else.
#include <gtest/gtest.h>

#include "backend/served_database_query.h"
#include "platform/cloud/database_wire.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedRestProtocol);

pf::Json storedAt(ServedFixture& f, const std::string& path) {
    return f.backend().database().value(*pf::tree::Path::parse(path));
}

// A POST naming another method (the header or the parameter) is run as that method, or refused;
// never as the push a POST would be.
TEST_P(ServedRestProtocol, APostNamingAnotherMethodRunsAsThatMethod) {
    ServedFixture f;
    const std::string at = "users/" + f.annaUid + "/o";
    const pf::Json before = {{"b", 1}};
    struct Case {
        const char* what;
        std::string method, query;
        std::map<std::string, std::string> headers;
        std::string body;
        int status;
        pf::Json stored;
    };
    std::vector<Case> cases = {
        {"header PATCH merges",
         "POST",
         "",
         {{"X-HTTP-Method-Override", "PATCH"}},
         R"({"a":2})",
         200,
         {{"a", 2}, {"b", 1}}},
        {"parameter PUT sets", "POST", "&x-http-method-override=PUT", {}, R"({"a":2})", 200, {{"a", 2}}},
        {"header DELETE removes", "POST", "", {{"X-HTTP-Method-Override", "DELETE"}}, "", 200, nullptr},
        {"lower case", "POST", "", {{"X-HTTP-Method-Override", "put"}}, "3", 200, 3},
        {"GET is not a write", "POST", "", {{"X-HTTP-Method-Override", "GET"}}, R"({"a":2})", 400, before},
        {"another method than POST", "PUT", "", {{"X-HTTP-Method-Override", "PATCH"}}, R"({"a":2})", 400, before},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse(at), before));
        std::string target = "/" + at + ".json?auth=" + f.annaToken + c.query;
        auto r = request(f.port(), c.method, target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(storedAt(f, at), c.stored) << c.what;
        if (c.status == 400) {
            EXPECT_TRUE(r.json().value("error", pf::Json()).is_string()) << c.what << ": " << r.body;
        }
    }
}

}  // namespace

// Every parameter that would change a result is applied or refused with 400 naming it: a client paging
// with startAfter never gets the same page again.
// A write's deadline (the server's clock, in ms) is kept or found passed whatever its size: one centuries
// ahead is not wrapped round into one long passed.
TEST_P(ServedRestProtocol, AWriteDeadlineIsKeptWhateverItsSize) {
    ServedFixture f;
    const std::int64_t now = pf::now().millis;
    struct Case {
        const char* key;
        std::string deadline;
        int status;
    };
    const std::vector<Case> cases = {
        {"passed", std::to_string(now - 1000), 408},
        {"soon", std::to_string(now + 600000), 200},
        {"centuries", std::to_string(now + 438LL * 366 * 24 * 3600 * 1000), 200},
        {"largest", "999999999999999", 200},
    };
    for (const auto& c : cases) {
        auto put = request(f.port(), "PUT", "/users/" + f.annaUid + "/d/" + c.key + ".json?auth=" + f.annaToken, "1",
                           {{cloud::kDatabaseWriteDeadlineHeader, c.deadline}});
        EXPECT_EQ(put.status, c.status) << c.key << " " << put.body;
        EXPECT_EQ(storedAt(f, "users/" + f.annaUid + "/d/" + c.key), c.status == 200 ? pf::Json(1) : pf::Json())
            << c.key;
    }
}

// A whole location's answer, written straight from the tree, is the text of the value the query view
// builds: keys in byte order, the array rule, leaves as JSON writes them, export format as stored. A
// large one written a piece at a time is the same text, of the length told before its first piece.
TEST_P(ServedRestProtocol, AWholeLocationsTextIsThatOfItsValue) {
    const std::vector<const char*> values = {
        R"(1)",
        R"("text with \"quotes\", \\ and \u00e9")",
        R"({"k\u00e9y":"line\nbreak\u0001\u001f\b\f\r","e":"\u007f","n":-1.5e300,"i":12345678901234})",
        R"({"b":1,"a":{"z":true,"y":2.5},"10":"ten","9":"nine","ä":"umlaut","A":null})",
        R"({"list":{"0":"a","1":"b","3":"d"},"sparse":{"0":"a","9":"j"},"holes":{"0":{"1":"x","0":"y"},"2":3}})",
        R"({"0":{"0":{"0":1}},"01":2,"k":[1,[2,3],{"x":"y"}]})",
    };
    for (const char* text : values) {
        pf::OptError error;
        auto node = pf::tree::nodeFromJson(pf::Json::parse(text), pf::tree::Path(), {}, error);
        ASSERT_FALSE(error) << text;
        for (bool exportFormat : {false, true}) {
            SCOPED_TRACE(std::string(text) + (exportFormat ? " (export)" : ""));
            const std::string expected = backend::dbShown(backend::dbNodeJson(node), exportFormat).dump();
            EXPECT_EQ(backend::dbNodeText(node, exportFormat), expected);
            auto source = backend::dbNodeTextSource(node, exportFormat);
            EXPECT_EQ(source->size(), expected.size());
            std::string pieces;
            for (std::size_t about = 1; pieces.size() < expected.size(); about = about % 7 + 1) {
                const std::size_t before = pieces.size();
                ASSERT_TRUE(source->next(pieces, about));
                ASSERT_GT(pieces.size(), before);
            }
            EXPECT_EQ(pieces, expected);
        }
    }
    EXPECT_EQ(backend::dbNodeText(nullptr, false), "null");
}

// A large location's answer, made a piece at a time as it is sent, is its whole text with the length
// its head told, over either transport.
TEST_P(ServedRestProtocol, ALargeAnswerGoesWholeInPieces) {
    ServedFixture f;
    pf::Json big = pf::Json::object();
    for (int i = 0; i < 60000; ++i) big["k" + std::to_string(i)] = "child \"" + std::to_string(i) + "\"\n";
    big["list"] = {1, nullptr, "three"};
    const std::string at = "/users/" + f.annaUid + "/big.json?auth=" + f.annaToken;
    ASSERT_EQ(request(f.port(), "PUT", at + "&print=silent", big.dump()).status, 204);
    const std::string expected = backend::dbShown(big, false).dump();
    ASSERT_GT(expected.size(), std::size_t(1) << 20);
    auto got = request(f.port(), "GET", at);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(got.body == expected) << got.body.size() << " bytes of " << expected.size();
}

// A location's answer is large from a megabyte of text or some thousands of nodes (it is then built on
// the handlers for large work), told without walking all of a large one.
TEST_P(ServedRestProtocol, ALargeAnswerIsToldFromTheLocation) {
    auto manyChildren = [](int n) {
        pf::Json v = pf::Json::object();
        for (int i = 0; i < n; ++i) v["k" + std::to_string(i)] = i;
        return v;
    };
    struct Case {
        const char* name;
        pf::Json value;
        bool large;
    };
    const std::vector<Case> cases = {
        {"a leaf", 1, false},
        {"a small map", {{"a", {{"b", "c"}}}, {"d", true}}, false},
        {"a thousand children", manyChildren(1000), false},
        {"a hundred thousand children", manyChildren(100000), true},
        {"a text of two megabytes", std::string(2 << 20, 'x'), true},
        {"texts of 200 KB under each of ten keys", pf::Json{{"a", std::string(200000, 'x')}, {"b", std::string(200000, 'x')},
                                                    {"c", std::string(200000, 'x')}, {"d", std::string(200000, 'x')},
                                                    {"e", std::string(200000, 'x')}, {"f", std::string(200000, 'x')},
                                                    {"g", std::string(200000, 'x')}, {"h", std::string(200000, 'x')},
                                                    {"i", std::string(200000, 'x')}, {"j", std::string(200000, 'x')}},
         true},
    };
    for (const auto& c : cases) {
        pf::OptError error;
        auto node = pf::tree::nodeFromJson(c.value, pf::tree::Path(), {}, error);
        ASSERT_FALSE(error) << c.name;
        EXPECT_EQ(backend::dbNodeLarge(node), c.large) << c.name;
    }
    EXPECT_FALSE(backend::dbNodeLarge(nullptr));
}

TEST_P(ServedRestProtocol, QueryParametersAreAppliedOrRefusedByName) {
    ServedFixture f;
    pf::Json scores = {{"a", {{"score", 5}}}, {"b", {{"score", 1}}}, {"c", {{"score", 9}}}, {"d", {{"score", 3}}}};
    ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse("public/scores"), scores));
    struct Case {
        std::string method, query;
        int status;
        pf::Json want;  // the answer; for a refusal, a text its error names
    };
    const std::string byScore = "orderBy=%22score%22", byKey = "orderBy=%22%24key%22";
    std::vector<Case> cases = {
        {"GET", byScore + "&startAfter=3", 200, {{"a", {{"score", 5}}}, {"c", {{"score", 9}}}}},
        {"GET", byScore + "&endBefore=5", 200, {{"b", {{"score", 1}}}, {"d", {{"score", 3}}}}},
        {"GET", byScore + "&startAfter=1&endBefore=9", 200, {{"a", {{"score", 5}}}, {"d", {{"score", 3}}}}},
        {"GET", byKey + "&startAfter=%22b%22&limitToFirst=1", 200, {{"c", {{"score", 9}}}}},
        {"GET", byKey + "&endBefore=%22b%22", 200, {{"a", {{"score", 5}}}}},
        {"GET", "format=export", 200, scores},
        {"GET", "timeout=3s", 200, scores},
        {"GET", "print=pretty&download=s.json&ns=x", 200, scores},
        {"GET", "startAfter=3", 400, "orderBy"},
        {"GET", byScore + "&startAt=1&startAfter=1", 400, "startAfter"},
        {"GET", byScore + "&endAt=1&endBefore=1", 400, "endBefore"},
        {"GET", byScore + "&equalTo=1&endBefore=9", 400, "endBefore"},
        {"GET", byKey + "&startAfter=3", 400, "$key"},
        {"GET", "format=xml", 400, "format"},
        {"GET", "callback=show", 400, "callback"},
        {"GET", "print=loud", 400, "print"},
        {"GET", "timeout=forever", 400, "timeout"},
        {"GET", "timeout=16min", 400, "timeout"},
        {"PUT", "writeSizeLimit=tiny", 400, "writeSizeLimit"},
        {"PUT", "writeSizeLimit=unlimited", 200, 1},
        // Not a token this server can verify: never read as a signed-out caller.
        {"GET", "access_token=ya29.x", 401, "auth token"},
    };
    for (const auto& c : cases) {
        std::string target = c.method == "GET" ? "/public/scores.json?" + c.query : "/public/n.json?" + c.query;
        std::string body = c.method == "GET" ? "" : c.status == 200 ? "1" : "2";
        auto r = request(f.port(), c.method, target + "&auth=" + f.annaToken, body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.query << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json(), c.want) << c.query;
        } else {
            EXPECT_NE(r.json().value("error", "").find(c.want.get<std::string>()), std::string::npos)
                << c.query << ": " << r.body;
        }
    }
    // A refused write wrote nothing.
    EXPECT_EQ(storedAt(f, "public/n"), 1);
    // A listen shows the same window.
    EventReader stream(f.port(), "/public/scores.json?" + byScore + "&startAfter=3");
    auto first = stream.nextData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json()["data"], (pf::Json{{"a", {{"score", 5}}}, {"c", {{"score", 9}}}}));
}

// A value read back shows the objects that the public protocol's array rule makes arrays as arrays (all
// keys indexes, more than half of 0..largest present); format=export shows them as stored.
TEST_P(ServedRestProtocol, ReadsShowArraysByTheArrayRule) {
    ServedFixture f;
    auto& db = f.backend().database();
    struct Case {
        const char* stored;
        const char* read;
    };
    const Case cases[] = {
        {R"(["a","b","c"])", R"(["a","b","c"])"},
        {R"({"0":"a","2":"c"})", R"(["a",null,"c"])"},
        {R"({"1":"x"})", R"([null,"x"])"},
        {R"({"2":"x"})", R"({"2":"x"})"},
        {R"({"3":"a","5":"b"})", R"({"3":"a","5":"b"})"},
        {R"({"0":"a","01":"b"})", R"({"0":"a","01":"b"})"},
        {R"({"0":"a","x":"b"})", R"({"0":"a","x":"b"})"},
        {R"({"-1":"a"})", R"({"-1":"a"})"},
        {R"({"l":[["p"],{"0":1,"k":2}]})", R"({"l":[["p"],{"0":1,"k":2}]})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string at = "public/v" + std::to_string(n++);
        ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse(at), pf::Json::parse(c.stored)));
        pf::Json asStored = db.value(*pf::tree::Path::parse(at));
        auto read = request(f.port(), "GET", "/" + at + ".json", "", {{"X-Firebase-ETag", "true"}});
        EXPECT_EQ(read.json(), pf::Json::parse(c.read)) << c.stored;
        // The tag is of the value as stored, so a client computes it from what it holds.
        EXPECT_EQ(read.header("etag"), cloud::databaseEtag(asStored)) << c.stored;
        EXPECT_EQ(request(f.port(), "GET", "/" + at + ".json?format=export").json(), asStored) << c.stored;
        EventReader stream(f.port(), "/" + at + ".json");
        auto first = stream.nextData();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->json()["data"], pf::Json::parse(c.read)) << c.stored;
    }
    // Changes and query windows are shown by the same rule.
    ASSERT_FALSE(db.setValueAndWait(*pf::tree::Path::parse("public/list"), pf::Json{"a", "b", "c"}));
    EventReader stream(f.port(), "/public.json");
    ASSERT_TRUE(stream.nextData());
    ASSERT_FALSE(
        db.updateChildValuesAndWait(*pf::tree::Path::parse("public"), {{"list/1", nullptr}, {"other/0", "z"}}));
    auto patch = stream.nextData();
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->json(), pf::Json::parse(R"({"path":"/","data":{"list":["a",null,"c"],"other":["z"]}})"));
    auto window = request(f.port(), "GET", "/public/list.json?orderBy=%22%24key%22&limitToLast=1");
    EXPECT_EQ(window.json(), pf::Json::parse(R"({"2":"c"})"));
    // A compare-and-set with the tag of the value as stored applies.
    auto cas = request(f.port(), "PUT", "/public/list.json?auth=" + f.annaToken, R"(["x"])",
                       {{"if-match", cloud::databaseEtag(pf::Json::parse(R"({"0":"a","2":"c"})"))}});
    EXPECT_EQ(cas.status, 200) << cas.body;
}

// Whatever refuses a request on a database path, the server or the database, the body is the database
// protocol's {"error":"<text>"}; other paths keep their own shape.
TEST_P(ServedRestProtocol, RefusalsOnDatabasePathsHaveTheDatabasesErrorShape) {
    ServedFixture f;
    auto raw = [&](const std::string& head) {
        raw_http::RawConnection c(f.port());
        c.send(head);
        return parseReply(c.readUntilClosed(std::chrono::seconds(20)));
    };
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"no route for the method", "OPTIONS /public/t.json HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a chunked body", "PUT /public/t.json HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"a body over the cap", "PUT /public/t.json HTTP/1.1\r\n" + host + "Content-Length: 17000000\r\n\r\n", 413},
        {"an unknown method", "BREW /public/t.json HTTP/1.1\r\n" + host + "\r\n", 501},
        {"another HTTP version", "GET /public/t.json HTTP/2.0\r\n" + host + "\r\n", 505},
        {"a malformed query", "GET /public/t.json?a=%zz HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a field line too large",
         "GET /public/t.json HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'x') + "\r\n\r\n", 431},
        {"the database's own", "GET /public/t.json?orderBy=nope HTTP/1.1\r\n" + host + "\r\n", 400},
    };
    for (const auto& c : cases) {
        auto r = raw(c.head);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        auto body = r.json();
        EXPECT_TRUE(body.is_object() && body.size() == 1 && body.value("error", pf::Json()).is_string())
            << c.what << ": " << r.body;
    }
    // Another protocol's path keeps its shape.
    auto other = raw("BREW /v1/config HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(other.status, 501);
    EXPECT_EQ(other.json()["error"].value("code", 0), 501) << other.body;
}

// The limits are the public protocol's: keys of at most 768 bytes, 32 levels; the bytes of the whole
// path are not capped (a 740-byte key under a 36-byte path is taken).
TEST_P(ServedRestProtocol, LimitsArePerKeyAndOnTheDepth) {
    ServedFixture f;
    const std::string auth = "?auth=" + f.annaToken;
    const std::string parent = "/public/" + std::string(28, 'p');
    const std::string key(740, 'k');
    std::string deep = "/public";
    for (int i = 0; i < 32; ++i) deep += "/d";
    pf::Json nested = 1;
    for (int i = 0; i < 31; ++i) nested = pf::Json{{"n", nested}};
    struct Case {
        const char* what;
        std::string method, path, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"a 740-byte key under a 36-byte path", "PUT", parent + "/" + key, "1", 200},
        {"two of them in a value", "PATCH", parent, pf::Json{{"two", {{key, {{key, 2}}}}}}.dump(), 200},
        {"a 769-byte key", "PUT", parent + "/" + std::string(769, 'k'), "1", 400},
        {"33 levels", "PUT", deep, "1", 400},
        {"33 levels in a value", "PUT", "/public/x", nested.dump(), 400},
    };
    for (const auto& c : cases) {
        auto r = request(f.port(), c.method, c.path + ".json" + auth, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    EXPECT_EQ(request(f.port(), "GET", parent + "/" + key + ".json").json(), 1);
    EXPECT_EQ(request(f.port(), "GET", parent + "/two/" + key + "/" + key + ".json").json(), 2);
    EventReader stream(f.port(), parent + ".json");
    auto first = stream.nextData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json()["data"], (pf::Json{{key, 1}, {"two", {{key, {{key, 2}}}}}}));
}
