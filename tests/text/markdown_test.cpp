// The markdown subset: markers removed, attributes applied, unsafe links left alone.
#include "platform/text/markdown.h"

#include "text/text_test_support.h"

namespace {

using text::AttributedString;
using text_testing::TextTest;

class MarkdownTest : public TextTest {};

TEST_F(MarkdownTest, TurnsMarkersIntoAttributes) {
    struct Case {
        std::string in;
        std::string out;
        // The expected result of parseText(): true when markers were turned into attributes, false
        // when the text comes back as it was.
        bool changed;
        std::string probe;  // a word of the output to look at
        bool bold, italic, code;
        std::string link;
    };
    // The last two cases must pass through whole. A link with a refused address keeps its brackets
    // and address as text, and neither a "*" with spaces around it nor a "_" inside a word counts
    // as a marker.
    const std::vector<Case> cases = {
        {"plain text", "plain text", false, "plain", false, false, false, ""},
        {"a **bold** word", "a bold word", true, "bold", true, false, false, ""},
        {"an *italic* word", "an italic word", true, "italic", false, true, false, ""},
        {"an _italic_ word", "an italic word", true, "italic", false, true, false, ""},
        {"run `make all` now", "run make all now", true, "make", false, false, true, ""},
        {"see [the site](https://example.org) ok", "see the site ok", true, "site", false, false, false, "https://example.org"},
        {"[bad](javascript:alert(1))", "[bad](javascript:alert(1))", false, "bad", false, false, false, ""},
        {"2 * 3 * 4 and snake_case_name", "2 * 3 * 4 and snake_case_name", false, "snake", false, false, false, ""},
    };
    // One parser serves all the cases, so a result must not depend on the texts parsed before it.
    text::MarkdownParser parser;
    for (const auto& c : cases) {
        AttributedString s(c.in, ui::Font::system(15));
        EXPECT_EQ(parser.parseText(s), c.changed) << c.in;
        EXPECT_EQ(s.string(), c.out) << c.in;
        // Searching in QString gives an index in UTF-16 units, as attributesAt() expects.
        // indexOf() returns -1 for a missing probe, and the ASSERT stops before that is used as an
        // index.
        long at = long(QString::fromStdString(c.out).indexOf(QString::fromStdString(c.probe)));
        ASSERT_GE(at, 0) << c.in;
        auto a = s.attributesAt(at);
        EXPECT_EQ(a.font.bold, c.bold) << c.in;
        EXPECT_EQ(a.font.italic, c.italic) << c.in;
        // Code is recognised by its font family, compared with the parser's own setting so that
        // the table needn't name a font.
        EXPECT_EQ(a.font.family == parser.codeFontFamily, c.code) << c.in;
        EXPECT_EQ(a.link, c.link) << c.in;
        if (!c.link.empty()) {
            EXPECT_EQ(a.color, parser.linkTextColor);
        }
    }
}

}  // namespace
