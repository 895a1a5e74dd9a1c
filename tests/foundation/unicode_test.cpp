#include <gtest/gtest.h>

#include <cstdint>

#include "platform/foundation/unicode.h"

using namespace pf::unicode;

namespace {

// "a" (1 byte, 1 unit), "é" (2 bytes, 1 unit), "€" (3 bytes, 1 unit), "😀" (4 bytes, 2 units).
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";

TEST(Unicode, Utf16Length) {
    struct Case {
        std::string text;
        std::size_t units;
    };
    const Case cases[] = {
        {"", 0},
        {"hello", 5},
        {kMixed, 6},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4},
        {"\xFF", 1},           // stray byte
        {"\xE2\x82", 2},       // truncated sequence: one unit per byte
        {"\xC0\xAF", 2},       // overlong form
        {"\xED\xA0\x80", 3},   // encoded surrogate
        {"a\xF0\x9F\x98", 4},  // cut emoji at the end
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(Unicode, PrefixNeverCutsAPairOrASequence) {
    struct Case {
        std::size_t maxUnits;
        std::string expected;
    };
    const Case cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a\xC3\xA9"},
        {3, "a\xC3\xA9\xE2\x82\xAC"},
        {4, "a\xC3\xA9\xE2\x82\xAC"},  // the emoji needs two units: not cut in half
        {5, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {6, kMixed},
        {100, kMixed},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Prefix(kMixed, c.maxUnits), c.expected) << c.maxUnits;
    EXPECT_EQ(utf16Prefix("a\xFF\xFE"
                          "b",
                          2),
              "a\xFF");
}

TEST(Unicode, Utf16RangeToUtf8Range) {
    struct Case {
        std::size_t location, length;
        ByteRange expected;
    };
    const Case cases[] = {
        {0, 0, {0, 0}},        {0, 1, {0, 1}}, {1, 2, {1, 5}},  // "é€"
        {3, 2, {6, 4}},                                         // the emoji
        {4, 1, {6, 4}},                                         // start inside the pair moves back
        {3, 1, {6, 4}},                                         // end inside the pair moves forward
        {5, 1, {10, 1}},                                        // "z"
        {6, 5, {11, 0}},                                        // at the end
        {9, 2, {11, 0}},                                        // past the end is clamped
        {2, SIZE_MAX, {3, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16RangeToUtf8(kMixed, c.location, c.length), c.expected) << c.location << "+" << c.length;
    }
}

TEST(Unicode, LowerAndTrim) {
    EXPECT_EQ(toLower("ÀÉÎ ÖÜ ẞ ΣΑΣ Жук ABC"), "àéî öü ß σασ жук abc");
    EXPECT_EQ(toLower("A\xFF"
                      "B"),
              "a\xFF"
              "b");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n\u00A0\u2003x y\u2029\u0085 "), "x y");
    EXPECT_EQ(trimWhitespaceAndNewlines("\xFF "), "\xFF");
    EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
}

}  // namespace
