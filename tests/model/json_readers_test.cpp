/*
 * Pins down that the JSON readers hand back values unconverted and that the empty-or-null test
 * treats the text "null" like a missing one.
 */
#include <gtest/gtest.h>

#include "model/MyHV_JsonReaders.h"
#include "model/MyHV_Utils.h"

TEST(MyHV_JsonReaders, ReturnTheValueAsDecoded) {
    const auto dict = pf::Json::parse(R"({"sessionId":"abc","timestamp":"12","n":7,"nil":null,"obj":{"a":1}})");
    // Absent and null are different results: a missing key or a root that is not an object gives
    // nullopt, while a stored null gives a JSON null.
    struct Case {
        pf::Json dictionary;
        std::string key;
        std::optional<pf::Json> expected;
    } cases[] = {
        {dict, "sessionId", pf::Json("abc")},
        {dict, "timestamp", pf::Json("12")},  // a number sent as text stays text
        {dict, "n", pf::Json(7)},
        {dict, "nil", pf::Json(nullptr)},  // the null marker is a value, not absent
        {dict, "obj", pf::Json::parse(R"({"a":1})")},
        {dict, "missing", std::nullopt},
        {pf::Json(nullptr), "sessionId", std::nullopt},
        {pf::Json::array({1, 2}), "0", std::nullopt},
        {pf::Json("text"), "sessionId", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " in " + c.dictionary.dump());
        EXPECT_EQ(MyHV_JsonReaders::getJsonString(c.dictionary, c.key), c.expected);
        // Both readers share one expected value, so the number reader must return "12" as text,
        // too.
        EXPECT_EQ(MyHV_JsonReaders::getJsonNumber(c.dictionary, c.key), c.expected);
    }
}

TEST(MyHV_Utils, NullOrEmptyTestIgnoresLetterCaseAndKeepsBlanks) {
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>{}));
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>{"NuLl"}));
    // Blanks are not trimmed, so two spaces count as content.
    EXPECT_FALSE(MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>{"  "}));
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull(pf::Json(nullptr)));
}
