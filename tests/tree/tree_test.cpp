// Keys, paths, value conversion, ordering and the tree edits of the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/tree/node.h"
#include "platform/tree/path.h"

using namespace pf::tree;

namespace {

NodePtr node(const pf::Json& j, std::int64_t now = 0) {
    pf::OptError e;
    auto n = nodeFromJson(j, Path{}, ValueContext{now, nullptr}, e);
    EXPECT_FALSE(e) << j.dump();
    return n;
}

pf::Json json(const NodePtr& n) { return n ? n->toJson() : pf::Json(); }

}  // namespace

// R1.1: which keys may name a child.
TEST(DatabaseKeys, ValidationTable) {
    struct Case {
        const char* key;
        bool valid;
    };
    const Case cases[] = {{"abc", true},      {"a b", true},  {"-N1x_", true}, {"user@mail", true}, {"123", true},
                          {"\xC3\xA9", true}, {"\xF0\x9F\x99\x82", true},      {"", false},         {"a.b", false},
                          {"a/b", false},     {"a#", false},  {"$x", false},   {"[0]", false},      {"a\nb", false},
                          {".info", false},   {"a\x7f", false}};
    for (const auto& c : cases) EXPECT_EQ(!validateKey(c.key), c.valid) << c.key;
    EXPECT_TRUE(validateKey(std::string(769, 'k')));  // R1.2
    EXPECT_FALSE(validateKey(std::string(768, 'k')));
}

// R1.3, R1.4: segments normalised, invalid segments refused, .info only first.
TEST(DatabaseKeys, PathParsing) {
    EXPECT_EQ(Path::parse("a//b/")->toString(), "/a/b");
    EXPECT_EQ(Path::parse("/a/b")->toString(), "/a/b");
    EXPECT_TRUE(Path::parse("")->empty());
    pf::OptError e;
    EXPECT_FALSE(Path::parse("a/b.c", &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kErrorInvalidKey);
    EXPECT_FALSE(Path::parse(".info/connected"));
    EXPECT_TRUE(Path::parse(".info/connected", nullptr, true));
    EXPECT_FALSE(Path::parse("a/.info", nullptr, true));
}

// R1.2, R1.5: the back end's limits are per key and on the depth; a client caps the whole path of what it
// writes as well.
TEST(DatabaseKeys, LimitsPerKeyAndDepthWithTheWholePathCappedForWritesOnly) {
    const std::string longKey(740, 'k');
    auto deep = Path::parse("public/" + std::string(28, 'p') + "/" + longKey);
    ASSERT_TRUE(deep);
    EXPECT_GT(deep->storageKey().size(), kMaxPathBytes);
    EXPECT_FALSE(Path::parse("a/" + std::string(769, 'k')));
    std::string levels;
    for (int i = 0; i < 33; ++i) levels += "/k";
    EXPECT_TRUE(Path::parse(levels.substr(2)));
    EXPECT_FALSE(Path::parse(levels));
    const pf::Json value = {{longKey, 1}};
    const Path base = *Path::parse("public/" + std::string(28, 'p'));
    EXPECT_TRUE(validateValue(value, base));
    EXPECT_FALSE(validateValue(value, base, kNoPathBytesCap));
    pf::OptError e;
    EXPECT_TRUE(nodeFromJson(value, base, ValueContext{0, nullptr, kNoPathBytesCap}, e));
    EXPECT_FALSE(e);
    pf::Json tooDeep = 1;
    for (int i = 0; i < 32; ++i) tooDeep = pf::Json{{"k", tooDeep}};
    EXPECT_TRUE(validateValue(tooDeep, *Path::parse("x"), kNoPathBytesCap));
}

// R2.1: integer-like keys first by value (shorter first on ties), then UTF-16 order.
TEST(DatabaseKeys, KeyOrder) {
    std::vector<std::string> expected = {"-10", "-2", "0",  "1", "01", "2",  "10", "2147483647", "-", "-NjEtLV-abc",
                                         "2147483648", "A", "Z", "_", "a", "a0", "b"};
    auto shuffled = expected;
    std::reverse(shuffled.begin(), shuffled.end());
    std::sort(shuffled.begin(), shuffled.end(), KeyLess{});
    EXPECT_EQ(shuffled, expected);
    // A code point above U+FFFF sorts before U+E000..U+FFFF under UTF-16.
    EXPECT_LT(compareUtf16("\xF0\x9F\x99\x82", "\xEE\x80\x80"), 0);
    EXPECT_LT(compareUtf16("a", "ab"), 0);
}

// R2.2, R2.7: value order of orderByChild with mixed types and ties by key.
TEST(DatabaseOrder, WorkedExample) {
    auto data = node(pf::Json::parse(R"({"k1":{"score":"10"},"k2":{"score":9},"k3":{"name":"x"},"k4":{"score":true},
        "k5":{"score":false},"k6":{"score":{"x":1}},"k7":{"score":9},"k8":{"score":"9"},"k9":3})"));
    OrderSpec spec{OrderSpec::Kind::Child, *Path::parse("score")};
    NodePtr root = data;
    ensureIndex(root, Path{}, spec);
    std::vector<std::string> keys;
    for (const auto& e : root->findIndex(spec)->entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k9", "k5", "k4", "k2", "k7", "k1", "k8", "k6"}));
}

// R1.8: numbers compare by value; true is not 1.
TEST(DatabaseOrder, NumericEquality) {
    EXPECT_TRUE(nodesEqual(node(3), node(3.0)));
    EXPECT_FALSE(nodesEqual(node(true), node(1)));
    EXPECT_TRUE(nodesEqual(node(pf::Json::parse(R"({"a":1,"b":{"c":2.0}})")),
                           node(pf::Json::parse(R"({"b":{"c":2},"a":1.0})"))));
}

// R1.9, R1.12, R1.6, R1.7, R5.6: what a written value becomes.
TEST(DatabaseValues, Conversion) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({})", "null"},
        {R"([])", "null"},
        {R"({"a":null})", "null"},
        {R"({"a":{}})", "null"},
        {R"({"a":1,"b":{}})", R"({"a":1})"},
        {R"(["a",null,"c"])", R"({"0":"a","2":"c"})"},
        {R"({"x":{".sv":"timestamp"},"y":{".sv":"timestamp"}})", R"({"x":1234,"y":1234})"},
        {R"({".value":5,".priority":1})", "5"},
        {R"({"a":1,".priority":3})", R"({"a":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json(node(pf::Json::parse(c.in), 1234)), pf::Json::parse(c.out)) << c.in;

    const char* invalid[] = {R"({"a.b":1})", R"({"a":{"$x":1}})", R"({".sv":"nope"})", R"({".value":1,"a":2})",
                             R"({"a":{".sv":"timestamp","b":1}})"};
    for (const char* in : invalid) {
        pf::OptError e;
        nodeFromJson(pf::Json::parse(in), Path{}, ValueContext{}, e);
        EXPECT_TRUE(e) << in;
    }
    pf::OptError e;
    nodeFromJson(pf::Json(std::numeric_limits<double>::infinity()), Path{}, ValueContext{}, e);
    EXPECT_TRUE(e);
    // R1.5: depth counted from the root through the written location.
    pf::Json deep = 1;
    for (int i = 0; i < 32; ++i) deep = pf::Json{{"k", deep}};
    EXPECT_FALSE(validateValue(deep, Path{}));
    EXPECT_TRUE(validateValue(deep, *Path::parse("x")));
}

// R5.7: increment against the current value.
TEST(DatabaseValues, Increment) {
    pf::OptError e;
    auto inc = pf::Json::parse(R"({".sv":{"increment":2}})");
    EXPECT_EQ(json(nodeFromJson(inc, Path{}, ValueContext{0, node(40)}, e)), 42);
    EXPECT_EQ(json(nodeFromJson(inc, Path{}, ValueContext{0, node("x")}, e)), 2);
    EXPECT_EQ(json(nodeFromJson(inc, Path{}, ValueContext{0, node(0.5)}, e)), 2.5);
    // As they arrive over the network: parsed whole numbers stay whole.
    pf::Json sum = json(nodeFromJson(inc, Path{}, ValueContext{0, node(pf::Json::parse("40"))}, e));
    EXPECT_TRUE(sum.is_number_integer()) << sum.dump();
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(json(nodeFromJson(inc, Path{}, ValueContext{0, node(pf::Json::parse("18446744073709551615"))}, e)),
              18446744073709551615.0 + 2);
    EXPECT_FALSE(e);
}

// R1.10, R1.11: empty parents vanish; writing below a leaf replaces it.
TEST(DatabaseTree, EditsKeepTheModel) {
    NodePtr root = node(pf::Json::parse(R"({"rooms":{"r1":{"members":{"u1":true}}}})"));
    setNode(root, *Path::parse("rooms/r1/members/u1"), nullptr);
    EXPECT_EQ(root, nullptr);

    root = node(pf::Json::parse(R"({"a":5})"));
    setNode(root, *Path::parse("a/b/c"), nullptr);
    EXPECT_EQ(json(root), pf::Json::parse(R"({"a":5})"));
    setNode(root, *Path::parse("a/b"), node(1));
    EXPECT_EQ(json(root), pf::Json::parse(R"({"a":{"b":1}})"));
}

// Shared nodes never change: a snapshot taken before an edit keeps its value,
// and indexes of the edited copy follow the edit.
TEST(DatabaseTree, SharedNodesAreCopiedOnWrite) {
    NodePtr root = node(pf::Json::parse(R"({"list":{"a":{"t":3},"b":{"t":1}}})"));
    OrderSpec spec{OrderSpec::Kind::Child, *Path::parse("t")};
    ensureIndex(root, *Path::parse("list"), spec);
    NodePtr snapshot = getNode(root, *Path::parse("list"));
    setNode(root, *Path::parse("list/a/t"), node(0));
    setNode(root, *Path::parse("list/c"), node(pf::Json::parse(R"({"t":2})")));
    EXPECT_EQ(json(snapshot), pf::Json::parse(R"({"a":{"t":3},"b":{"t":1}})"));
    std::vector<std::string> keys;
    for (const auto& e : getNode(root, *Path::parse("list"))->findIndex(spec)->entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    keys.clear();
    for (const auto& e : snapshot->findIndex(spec)->entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
}

// A snapshot read on another thread and then let go: the tree's owner, the only one left, changes the
// nodes in place after the reader's reads. Letting go is the reader's only signal (ThreadSanitizer checks
// that the owner's writes are ordered after the reads).
TEST(DatabaseTree, NodesLetGoByAReaderOnAnotherThreadAreChangedInPlaceAfterItsReads) {
    NodePtr root = node(pf::Json::parse(R"({"list":{"a":{"t":3},"b":{"t":1}}})"));
    const Node* before = root.get();
    pf::Json read;
    std::thread reader([&read, snapshot = NodePtr(root)]() mutable {
        read = snapshot->toJson();
        snapshot.reset();
    });
    while (root.use_count() > 1) std::this_thread::yield();
    setNode(root, *Path::parse("list/a/t"), node(0));
    reader.join();
    EXPECT_EQ(root.get(), before);
    EXPECT_EQ(read, pf::Json::parse(R"({"list":{"a":{"t":3},"b":{"t":1}}})"));
    EXPECT_EQ(json(root), pf::Json::parse(R"({"list":{"a":{"t":0},"b":{"t":1}}})"));
}

// An increment whose sum is past the largest double is refused: the sum would be stored as null, which
// reads back as nothing. An increment by a number that is not finite is refused too.
TEST(DatabaseValues, IncrementPastTheLargestNumberIsRefused) {
    auto inc = [](double by) { return pf::Json{{".sv", {{"increment", by}}}}; };
    struct Case {
        pf::Json current;
        pf::Json value;
        bool refused;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1.7e308, inc(1.7e308), true},
        {-1.7e308, inc(-1.7e308), true},
        {5, inc(inf), true},
        {1.7e308, inc(-1.7e308), false},
        {1e308, inc(1e307), false},
    };
    for (const auto& c : cases) {
        pf::OptError e;
        NodePtr n = nodeFromJson(c.value, Path{}, ValueContext{0, node(c.current)}, e);
        EXPECT_EQ(e.has_value(), c.refused) << c.current << " + " << c.value.dump();
        if (!c.refused) {
            EXPECT_TRUE(n && std::isfinite(n->leafValue().get<double>()));
        }
    }
}
