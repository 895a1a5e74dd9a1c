// Attributed strings: setters over ranges, replacing text shifts what follows,
// appending keeps each part's attributes, links merge into whole ranges.
#include "platform/text/attributed_string.h"

#include "text/text_test_support.h"

namespace {

using text::AttributedString;
using text::Range;
using text_testing::TextTest;

class AttributedStringTest : public TextTest {};

// Ranges are a start and a length in UTF-16 units. "héllo " takes 0..6, the emoji 6..8, " you"
// 8..12, which gives 12 where the UTF-8 bytes would give 15.
TEST_F(AttributedStringTest, RangesCountUtf16UnitsAndAreClipped) {
    AttributedString s("héllo 👋 you");
    EXPECT_EQ(s.length(), 12);  // the emoji is two units
    // The range asks for 6..106 and is cut to 6..12. Index 11 is the last unit and must be red,
    // while index 5, the space before the emoji, keeps the default black.
    s.setColor(ui::Color::redColor(), Range{6, 100});
    EXPECT_EQ(s.attributesAt(11).color, ui::Color::redColor());
    EXPECT_EQ(s.attributesAt(5).color, ui::Color::blackColor());
    // The range ends at -5 + 3 = -2, so both ends have to be clipped. Moving only the start to 0
    // and keeping the length of 3 would colour "hél", which the next check would catch.
    s.setColor(ui::Color::blueColor(), Range{-5, 3});  // clipped to 0..0 : nothing
    EXPECT_EQ(s.attributesAt(0).color, ui::Color::blackColor());
}

TEST_F(AttributedStringTest, LaterSettersWinAndRunsCoverTheText) {
    AttributedString s("0123456789");
    s.setColor(ui::Color::redColor(), Range{2, 6});
    // Blue 4..6 lies inside red 2..8, so it overwrites the middle and splits red into two runs.
    s.setColor(ui::Color::blueColor(), Range{4, 2});
    auto runs = s.runs();
    std::vector<std::pair<Range, ui::Color>> got;
    for (auto& r : runs) got.emplace_back(r.range, r.attributes.color);
    // The runs come in text order with no gaps: five runs of 2 units make up the 10 characters.
    // The stretches that were never coloured are expected too, with the default black.
    std::vector<std::pair<Range, ui::Color>> want = {{{0, 2}, ui::Color::blackColor()},
                                                     {{2, 2}, ui::Color::redColor()},
                                                     {{4, 2}, ui::Color::blueColor()},
                                                     {{6, 2}, ui::Color::redColor()},
                                                     {{8, 2}, ui::Color::blackColor()}};
    EXPECT_EQ(got, want);
}

// What follows an edit moves by the new length minus the replaced length. "look at" for "see" is 7
// - 3 = +4, so the link goes from 4 to 8 and the highlight from 13 to 17. "ooo" for "in" is +1, so
// the link around it grows to 5 units and the highlight starts at 14.
TEST_F(AttributedStringTest, ReplaceShiftsLaterRangesAndExtendsTheCoveringOne) {
    struct Case {
        Range replaced;
        std::string with;
        std::string text;
        Range link;       // the link over "link" after the edit
        Range highlight;  // the highlight over "mark" after the edit
    };
    // "see link and mark": link 4..8, mark 13..17
    const std::vector<Case> cases = {
        {{0, 3}, "look at", "look at link and mark", {8, 4}, {17, 4}},  // before both: shift
        {{5, 2}, "ooo", "see loook and mark", {4, 5}, {14, 4}},         // inside the link: it grows
        {{9, 3}, "", "see link  mark", {4, 4}, {10, 4}},               // between them: shift back
        {{13, 4}, "X", "see link and X", {4, 4}, {13, 1}},             // the highlight's text replaced
    };
    for (const auto& c : cases) {
        // Each case needs a string of its own, because replace() changes the text and the ranges
        // in place.
        AttributedString s("see link and mark");
        s.setLink("https://example.org", Range{4, 4});
        s.addHighlight(text::Highlight::over(Range{13, 4}, {{"id", 7}}));
        s.replace(c.replaced, c.with);
        EXPECT_EQ(s.string(), c.text);
        auto links = s.links();
        // The size is asserted before element 0 is read, and a split or lost link fails here. A
        // failed ASSERT leaves the whole test, so the cases after it don't run.
        ASSERT_EQ(links.size(), 1u) << c.with;
        EXPECT_EQ(links[0].first, c.link) << c.with;
        ASSERT_EQ(s.highlights().size(), 1u) << c.with;
        EXPECT_EQ(s.highlights()[0].range, c.highlight) << c.with;
        // The user info has to survive the edit, even in the last case, where all the text under
        // the highlight is replaced.
        EXPECT_EQ(s.highlights()[0].userInfo["id"], 7);
    }
}

TEST_F(AttributedStringTest, AppendKeepsEachPartsAttributes) {
    AttributedString a("Bold ", ui::Font::boldSystem(15), ui::Color::redColor());
    AttributedString b("plain", ui::Font::system(13));
    // The range is relative to b. After the append it has to move by the 5 units of "Bold ", which
    // is why the link is looked for at {5, 5} below.
    b.setLink("https://example.org/x", Range{0, 5});
    a.append(b);
    EXPECT_EQ(a.string(), "Bold plain");
    EXPECT_TRUE(a.attributesAt(0).font.bold);
    EXPECT_EQ(a.attributesAt(0).color, ui::Color::redColor());
    EXPECT_FALSE(a.attributesAt(6).font.bold);
    EXPECT_EQ(a.attributesAt(6).font.pointSize, 13);
    // b was given no colour, so its part must read as the default black and not take over the red
    // of the text before it.
    EXPECT_EQ(a.attributesAt(6).color, ui::Color::blackColor());
    ASSERT_EQ(a.links().size(), 1u);
    EXPECT_EQ(a.links()[0].first, (Range{5, 5}));
}

}  // namespace
