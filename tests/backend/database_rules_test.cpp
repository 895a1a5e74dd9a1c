// The rule language: parsing (errors name their line), expressions, and the
// cascading semantics of .read/.write/.validate.
#include <gtest/gtest.h>

#include "backend/database_rules.h"
#include "tests/backend/tree_path.h"

using backend::db::NodePtr;
using backend::db::Path;
using backend::db::RuleAuth;
using backend::db::Ruleset;

namespace {

NodePtr tree(const char* json) {
    pf::OptError e;
    NodePtr n = backend::db::nodeFromJson(pf::Json::parse(json), Path(), {}, e);
    EXPECT_FALSE(e);
    return n;
}

std::shared_ptr<const Ruleset> rules(const std::string& text) {
    std::string error;
    auto r = Ruleset::parse(text, &error);
    EXPECT_TRUE(r) << error;
    return r;
}

RuleAuth as(const char* uid) {
    return RuleAuth{uid ? std::optional<std::string>(uid) : std::nullopt, 1000};
}

bool write(const Ruleset& r, const NodePtr& root, const char* uid, const std::string& path, const char* json) {
    pf::OptError e;
    NodePtr n = backend::db::nodeFromJson(pf::Json::parse(json), P(path), {}, e);
    EXPECT_FALSE(e);
    return r.canWrite(root, as(uid), {{P(path), n}});
}

}  // namespace

TEST(DatabaseRules, MalformedInputNamesTheLine) {
    struct Case {
        const char* text;
        const char* expected;  // start of the error
    };
    const Case cases[] = {
        {"{\n \"rules\": {\n  \".read\": \"auth != null &&\"\n }\n}", "line 3: expression"},
        {"{\n \"rules\": {\n  \"a\": {\n   \".write\": \"foo == 1\"\n  }\n }\n}",
         "line 4: expression \"foo == 1\": unknown variable 'foo'"},
        {"{\n \"rules\": {\n  \".read\": \"$uid == 'x'\"\n }\n}", "line 3: .read: $uid is not a wildcard above"},
        {"{\n \"rules\": {\n  \"$a\": {},\n  \"$b\": {}\n }\n}", "line 4: a second wildcard"},
        {"{\n \"rules\": {\n  \".reed\": true\n }\n}", "line 3: unknown rule \".reed\""},
        {"{\n \"rules\": {\n  \"a\": {}\n  \"b\": {}\n }\n}", "line 4: expected ',' or '}'"},
        {"{\n \"rules\": {\n  \".read\": 5\n }\n}", "line 3: .read must be a string or a boolean"},
        {"// comment\n{\n /* unterminated", "line 3: unterminated comment"},
        {"{ \"other\": {} }", "line 1: unknown top-level key"},
        {"{\n \"rules\": {\n  \"a.b\": {}\n }\n}", "line 3: \"a.b\" is not a valid key"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Ruleset::parse(c.text, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << "got: " << error << "\nfor: " << c.text;
    }
    std::string error;
    EXPECT_FALSE(Ruleset::load("/nonexistent/rules.json", &error));
    EXPECT_NE(error.find("/nonexistent/rules.json"), std::string::npos);
}

// What the rule language does not have stops the rules from loading, with the
// line and the method, property or argument at fault, instead of denying in
// silence whenever the rule is evaluated.
TEST(DatabaseRules, WhatTheLanguageLacksStopsLoading) {
    struct Case {
        const char* expression;
        const char* message;
    };
    const Case cases[] = {
        {"data.numChildren() > 0", "a snapshot has no method numChildren()"},
        {"data.bogus()", "a snapshot has no method bogus()"},
        {"data.child(1).exists()", "child() takes a string, not a number"},
        {"data.hasChild(true)", "hasChild() takes a string, not a boolean"},
        {"data.child(root).exists()", "child() takes a string, not a snapshot"},
        {"data.child('a', 'b').exists()", "child() takes 1 argument, not 2"},
        {"data.exists(1)", "exists() takes 0 arguments, not 1"},
        {"newData.hasChildren('a')", "hasChildren() takes nothing or one array of child names"},
        {"newData.hasChildren([1])", "hasChildren() takes a string, not a number"},
        {"['a', 'b'] == null", "an array is allowed only as the argument of hasChildren()"},
        {"data.child(['a']).exists()", "an array is allowed only as the argument of hasChildren()"},
        {"data.val().numChildren() == 1", "a value has no method numChildren()"},
        {"auth.uid.exists()", "a string has no method exists()"},
        {"auth.email == 'x'", "auth has no property 'email'"},
        {"auth.exists()", "exists() called on auth"},
        {"now.length > 1", "a number has no property 'length'"},
        {"data.length > 1", "a snapshot has no property 'length'"},
        {"data.val().toLowerCase(1) == 'x'", "toLowerCase() takes 0 arguments, not 1"},
        {"data.val().replace('a') == 'x'", "replace() takes 2 arguments, not 1"},
        {"data.val().beginsWith(2)", "beginsWith() takes a string, not a number"},
        {"data.getPriority() == 1", "getPriority() is not supported here"},
        {"newData.val().matches('x')", "matches() is not supported here"},
        {"data.child('a')", "a rule must be a boolean, not a snapshot"},
        {"auth.uid", "a rule must be a boolean, not a string"},
        {"5", "a rule must be a boolean, not a number"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("{\n \"rules\": {\n  \"a\": {\n   \".write\": \"") + c.expression +
                           "\"\n  }\n }\n}";
        std::string error;
        EXPECT_FALSE(Ruleset::parse(text, &error)) << c.expression;
        EXPECT_EQ(error, std::string("line 4: expression \"") + c.expression + "\": " + c.message);
    }
    // What the language has loads: every method, property and argument kind.
    EXPECT_TRUE(rules(R"J({"rules": {"$k": {".read": "auth.token.admin == true || auth.provider == 'password'",
        ".write": "newData.hasChildren() && newData.hasChildren(['a', $k]) && data.child($k).child('a/b').parent().exists()",
        ".validate": "newData.val().length > 1 && newData.child('s').val().toUpperCase().contains('X') && newData.isString() == false && (newData.child('n').isNumber() || newData.child('b').isBoolean()) && newData.child('s').val().replace('a', 'b').endsWith('b') && newData.hasChild($k + '/x') && data.val() != now"}}})J"));
}

// Nesting is refused past 100 levels, in the file and in an expression (also a long chain of
// operators or calls, which nests as deep as it is long), instead of running the stack out.
TEST(DatabaseRules, DeepNestingIsRefusedWithTheLine) {
    auto rule = [](const std::string& expression) {
        return "{\n \"rules\": {\n  \".read\": \"" + expression + "\"\n }\n}";
    };
    auto repeat = [](const std::string& part, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += part;
        return out;
    };
    const std::string cases[] = {
        "{\"rules\": " + repeat("{\n\"a\": ", 150) + "{}" + repeat("}", 150) + "}",
        "{\"rules\": {\".indexOn\": " + repeat("[", 20000) + "}}",
        rule(repeat("(", 120) + "true" + repeat(")", 120)),
        rule(repeat("!", 20000) + "true"),
        rule(repeat("1 + ", 300) + "1 == 301"),
        rule("data" + repeat(".parent()", 300) + ".exists()"),
    };
    for (const auto& text : cases) {
        std::string error;
        EXPECT_FALSE(Ruleset::parse(text, &error));
        EXPECT_NE(error.find("nested more than 100 levels deep"), std::string::npos) << error.substr(0, 200);
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error.substr(0, 200);
    }
    std::string error;
    ASSERT_FALSE(Ruleset::parse(cases[0], &error));
    EXPECT_EQ(error.rfind("line 100: ", 0), 0u) << error;  // the 101st level
    // Shallower nesting loads.
    EXPECT_TRUE(rules(rule(repeat("(", 20) + "true" + repeat(")", 20))));
    EXPECT_TRUE(rules(rule(repeat("1 + ", 40) + "1 == 41")));
}

// Text in the file is JSON: \u escapes (with surrogate pairs) are read as the characters they name.
TEST(DatabaseRules, UnicodeEscapesAreJson) {
    auto r = rules(R"({"rules": {"$k": {".read": "auth.uid == '\u0041\u00e9\ud83d\ude00'"}}})");
    ASSERT_TRUE(r);
    NodePtr root = tree(R"({"x":1})");
    EXPECT_TRUE(r->canRead(root, as("A\xC3\xA9\xF0\x9F\x98\x80"), P("x")));
    EXPECT_FALSE(r->canRead(root, as("A"), P("x")));
    for (const char* bad : {R"({"rules": {".read": "\u12"}})", R"({"rules": {".read": "\ud83d"}})",
                            R"({"rules": {".read": "\ude00"}})"}) {
        std::string error;
        EXPECT_FALSE(Ruleset::parse(bad, &error)) << bad;
        EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
    }
}

TEST(DatabaseRules, ExpressionsEvaluateLikeTheHostedService) {
    NodePtr root = tree(R"({"cfg":{"n":5,"s":"Hello","b":true,"m":{"x":1}},"users":{"u1":{"name":"Ann"}}})");
    struct Case {
        const char* expression;
        const char* uid;
        bool granted;
    };
    const Case cases[] = {
        {"auth != null", "u1", true},
        {"auth != null", nullptr, false},
        {"auth.uid == 'u1'", "u1", true},
        {"auth.uid === 'u1'", "u2", false},
        {"auth.uid == 'u1'", nullptr, false},  // a property of null: an error, so false
        {"root.child('cfg/n').val() + 1 == 6", "u1", true},
        {"root.child('cfg').child('n').val() * 2 >= 10 && root.child('cfg/n').val() % 2 == 1", "u1", true},
        {"root.child('cfg/s').val().toLowerCase() == 'hello'", "u1", true},
        {"root.child('cfg/s').val().beginsWith('He') && root.child('cfg/s').val().endsWith('lo')", "u1", true},
        {"root.child('cfg/s').val().contains('ll') && root.child('cfg/s').val().length == 5", "u1", true},
        {"root.child('cfg/s').val().replace('l', 'L') == 'HeLLo'", "u1", true},
        {"root.child('cfg/b').isBoolean() && root.child('cfg/n').isNumber() && root.child('cfg/s').isString()", "u1",
         true},
        {"root.child('cfg/m').hasChildren() && root.child('cfg/m').hasChild('x')", "u1", true},
        {"root.child('cfg').hasChildren(['n', 's', 'missing'])", "u1", false},
        {"root.child('users/' + auth.uid).exists()", "u1", true},
        {"root.child('users/' + auth.uid).exists()", "u2", false},
        {"root.child('cfg/n').parent().child('s').val() == 'Hello'", "u1", true},
        {"!(root.child('cfg/b').val()) || false", "u1", false},
        {"root.child('cfg/n').val() > 3 ? true : false", "u1", true},
        {"root.child('cfg/missing').val() == null", "u1", true},
        {"root.child('cfg/s').val() > 3", "u1", false},  // text against number: an error
        {"root.child('cfg/n').val()", "u1", false},      // not a boolean
        {"now > 999 && -root.child('cfg/n').val() < 0", "u1", true},
        {"'a' + 1 + true == 'a1true'", "u1", true},
    };
    for (const auto& c : cases) {
        auto r = rules(std::string(R"({"rules":{".read":")") + c.expression + "\"}}");
        ASSERT_TRUE(r) << c.expression;
        EXPECT_EQ(r->canRead(root, as(c.uid), P("cfg")), c.granted) << c.expression;
    }
}

TEST(DatabaseRules, ReadAndWriteCascadeDownButNotUp) {
    auto r = rules(R"J({"rules": {
        "users": {
            ".read": "auth != null",
            "$uid": {
                ".write": "auth.uid == $uid",
                "private": { ".read": false, ".write": "false" },
                "name": { ".validate": "newData.isString() && newData.val().length < 10" }
            }
        },
        "open": { "item": { ".read": true } }
    }})J");
    NodePtr root = tree(R"({"users":{"u1":{"name":"Ann","private":{"k":1}},"u2":{"name":"Bob"}},"open":{"item":1}})");
    // A read granted above holds below, even where a deeper rule says false.
    EXPECT_TRUE(r->canRead(root, as("u2"), P("users/u1/private")));
    // A grant below never opens the parent.
    EXPECT_FALSE(r->canRead(root, as("u1"), P("open")));
    EXPECT_TRUE(r->canRead(root, as(nullptr), P("open/item/deeper")));
    EXPECT_FALSE(r->canRead(root, as("u1"), P("")));

    EXPECT_TRUE(write(*r, root, "u1", "users/u1/private/k", "2"));  // granted at users/u1
    EXPECT_FALSE(write(*r, root, "u2", "users/u1/name", R"("Eve")"));
    // Rules are not filters, for writes too: a grant below the written location
    // never grants it, even when only the writer's own child changes.
    EXPECT_FALSE(write(*r, root, "u1", "users", R"({"u1":{"name":"Ann2"},"u2":{"name":"Bobby"}})"));
    EXPECT_FALSE(write(*r, root, "u1", "", "null"));
    EXPECT_FALSE(write(*r, root, "u1", "users", R"({"u1":{"name":"Ann2"},"u2":{"name":"Bob"}})"));
    EXPECT_FALSE(write(*r, root, "u1", "users", R"({"u1":{"name":"Ann"},"u2":{"name":"Bob"}})"));  // unchanged
    // .validate holds for the written value and does not cascade; deletion skips it.
    EXPECT_FALSE(write(*r, root, "u1", "users/u1/name", "42"));
    EXPECT_FALSE(write(*r, root, "u1", "users/u1/name", R"("a very long name")"));
    EXPECT_FALSE(write(*r, root, "u1", "users/u1", R"({"name":42})"));
    EXPECT_TRUE(write(*r, root, "u1", "users/u1/name", "null"));
}

TEST(DatabaseRules, ValidateSeesTheMergedNewDataAndEveryPathOfAnUpdate) {
    auto r = rules(R"J({"rules": {
        "$uid": {
            ".write": "auth.uid == $uid",
            ".validate": "newData.hasChildren(['a', 'b'])",
            "a": { ".validate": "newData.val() == data.parent().child('b').val() || newData.parent().child('b').val() == 'ok'" }
        }
    }})J");
    NodePtr root = tree(R"({"u1":{"a":"x","b":"x"}})");
    // Ancestors' .validate sees the merged tree: b is still there.
    EXPECT_TRUE(write(*r, root, "u1", "u1/a", R"("x")"));
    EXPECT_FALSE(write(*r, root, "u1", "u1/a", R"("y")"));
    EXPECT_FALSE(write(*r, root, "u1", "u1/b", "null"));  // the parent would lose b
    // A multi-path write: every path must be granted and valid, seeing the others.
    pf::OptError e;
    auto a = backend::db::nodeFromJson("y", P("u1/a"), {}, e);
    auto b = backend::db::nodeFromJson("ok", P("u1/b"), {}, e);
    EXPECT_TRUE(r->canWrite(root, as("u1"), {{P("u1/a"), a}, {P("u1/b"), b}}));
    auto other = backend::db::nodeFromJson("z", P("u2/a"), {}, e);
    EXPECT_FALSE(r->canWrite(root, as("u1"), {{P("u1/a"), a}, {P("u1/b"), b}, {P("u2/a"), other}}));
}

// What an update's rules see where its paths nest, repeat or share a key's start: the first path in the
// write's order at or above a location gives its new data; a location with paths only below it has them laid
// over the stored tree in the write's order. The same write in two orders may get two answers.
TEST(DatabaseRules, AnUpdateOfNestedPathsSeesTheFirstPathAtOrAboveEachLocation) {
    auto r = rules(R"J({"rules": {
        "$uid": {
            ".write": "auth.uid == $uid",
            ".validate": "newData.hasChild('c/d')",
            "a": { ".validate": "newData.val() == newData.parent().child('b').val()" },
            "ab": { ".validate": "newData.val() == 'q'" }
        }
    }})J");
    NodePtr root = tree(R"({"u1":{"a":"x","b":"x","c":{"d":"yes"}}})");
    struct Case {
        std::vector<std::pair<const char*, const char*>> ops;
        bool granted;
    };
    const Case cases[] = {
        {{{"u1/a", R"("y")"}, {"u1/b", R"("y")"}}, true},
        // A path and its parent: the one first in the write rules at and below both.
        {{{"u1/a", R"("y")"}, {"u1", R"({"a":"x","b":"y","c":{"d":1}})"}}, true},
        {{{"u1", R"({"a":"x","b":"y","c":{"d":1}})"}, {"u1/a", R"("y")"}}, false},
        {{{"u1/a", R"("y")"}, {"u1", R"({"a":"y","b":"y"})"}}, false},
        // One path twice: the first.
        {{{"u1/a", R"("y")"}, {"u1/a", R"("x")"}}, false},
        {{{"u1/a", R"("x")"}, {"u1/a", R"("y")"}}, true},
        // Seen from above, the paths below are laid over the stored tree in order.
        {{{"u1/c/d", "null"}}, false},
        {{{"u1/c", R"({"e":1})"}, {"u1/c/d", R"("ok")"}}, true},
        {{{"u1/c/d", R"("ok")"}, {"u1/c", R"({"e":1})"}}, false},
        {{{"u1/c/d", R"("ok")"}, {"u1/c/d", "null"}}, false},
        {{{"u1/c/d", "null"}, {"u1/c/d", R"("ok")"}}, true},
        // A key that starts another is another location.
        {{{"u1/ab", R"("q")"}, {"u1/b", R"("y")"}, {"u1/a", R"("y")"}}, true},
        {{{"u1/ab", R"("q")"}, {"u1/a", R"("x")"}}, true},
        {{{"u1/b", R"("x")"}, {"u1/ab", R"("r")"}}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Path, NodePtr>> ops;
        std::string what;
        for (const auto& [path, json] : c.ops) {
            pf::OptError e;
            ops.emplace_back(P(path), backend::db::nodeFromJson(pf::Json::parse(json), P(path), {}, e));
            what += std::string(path) + "=" + json + " ";
        }
        EXPECT_EQ(r->canWrite(root, as("u1"), ops), c.granted) << what;
    }
}
