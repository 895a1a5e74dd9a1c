// The served database's REST answers to the letter of the public protocol: each request does what it
// asks or is refused, never something else.
#include <gtest/gtest.h>

#include "served_wire.h"

using namespace served_wire;

namespace {

pf::Json storedAt(ServedFixture& f, const std::string& path) {
    return f.backend().database().value(*pf::tree::Path::parse(path));
}

// A POST naming another method (the header or the parameter) is run as that method, or refused;
// never as the push a POST would be.
TEST(ServedRestProtocol, APostNamingAnotherMethodRunsAsThatMethod) {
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
        {"header PATCH merges", "POST", "", {{"X-HTTP-Method-Override", "PATCH"}}, R"({"a":2})", 200,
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
