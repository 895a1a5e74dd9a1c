// Text layouts: sizes agree with QTextLayout measured directly, row limits,
// the line position modifier, hit testing of highlights and links, and the
// same result off the main thread.
#include "platform/text/text_layout.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>
#include <future>
#include <thread>

#include "platform/ui/qt_p.h"
#include "text/text_test_support.h"

namespace {

using text::AttributedString;
using text::Range;
using text::TextContainer;
using text::TextLayout;
using text_testing::TextTest;

// Builds TextLayout objects from a TextContainer and an AttributedString, then checks their rows,
// sizes and hit results. Expected values are computed inside the tests, from a hand-driven
// QTextLayout or from a less restricted layout of the same string, so they follow whatever font
// the machine supplies. The fixture adds nothing to TextTest, whose SetUp creates the application
// that must exist before any font is measured.
class TextLayoutTest : public TextTest {};

// The reference: QTextLayout driven by hand with the same font and width.
ui::Size measuredDirectly(const std::string& s, const ui::Font& font, double width, int* rows) {
    QTextLayout layout(QString::fromStdString(s), ui::detail::toQFont(font));
    QTextOption option;
    // Breaks between words where it can and inside a word where it must. With plain word wrap the
    // long word in the 80-point case would stay on one overflowing row.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0, w = 0;
    *rows = 0;
    // createLine returns an invalid line once the text is used up. Empty text still yields one
    // valid line, so its reference is one row high. The width must be set before the next
    // createLine, because it decides where the next row starts.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // naturalTextWidth is what the glyphs occupy, not the width offered, so w ends as the
        // widest row.
        w = std::max(w, line.naturalTextWidth());
        ++*rows;
    }
    layout.endLayout();
    // Rounded up once, after all rows are in: a widest row of 86.2 gives 87.
    return ui::Size{std::ceil(w), std::ceil(y)};
}

TEST_F(TextLayoutTest, SizeMatchesQTextLayoutMeasuredDirectly) {
    struct Case {
        std::string text;
        double width;
    };
    // In order: a single row, wrapping at spaces, wrapping inside a word, a forced break by U+2028
    // with width to spare, and no text.
    const std::vector<Case> cases = {
        {"Hello", 300},
        {"A longer chat message that has to wrap over several rows at this width.", 120},
        {"Supercalifragilisticexpialidocious-without-spaces-at-all", 80},
        {"Line one\u2028line two", 300},
        {"", 200},
    };
    for (const auto& c : cases) {
        ui::Font font = ui::Font::system(16);
        int rows = 0;
        ui::Size want = measuredDirectly(c.text, font, c.width, &rows);
        // The height of 1e6 is out of reach, so the width alone decides the rows.
        auto layout = TextLayout::make(TextContainer::withSize({c.width, 1e6}), AttributedString(c.text, font));
        EXPECT_EQ(layout->boundingSize(), want) << c.text;
        EXPECT_EQ(layout->rowCount(), rows) << c.text;
    }
}

TEST_F(TextLayoutTest, InsetsRowLimitsAndHeightLimitCutTheText) {
    AttributedString s("one two three four five six seven eight nine ten eleven twelve", ui::Font::system(16));
    auto free = TextLayout::make(TextContainer::withSize({90, 1e6}), s);
    // The limits below keep two rows, so they cut something only if the free layout has more.
    ASSERT_GT(free->rowCount(), 3);

    TextContainer limited = TextContainer::withSize({90, 1e6});
    limited.maximumNumberOfRows = 2;
    auto two = TextLayout::make(limited, s);
    EXPECT_EQ(two->rowCount(), 2);
    EXPECT_LT(two->visibleRange().length, s.length());
    EXPECT_EQ(two->boundingSize().height, std::ceil(free->lines()[0].rect.height() + free->lines()[1].rect.height()));

    // The left and right insets, 10 and 20, use up the extra 30 points, leaving 90 for the text.
    // Top and bottom, 5 and 7, give the 12 added to the height.
    TextContainer inset = TextContainer::withSize({90 + 30, 1e6});
    inset.insets = ui::EdgeInsets{5, 10, 7, 20};
    auto padded = TextLayout::make(inset, s);
    EXPECT_EQ(padded->rowCount(), free->rowCount());  // same width for the text itself
    EXPECT_EQ(padded->boundingSize().height, free->boundingSize().height + 12);
    EXPECT_EQ(padded->lines()[0].rect.origin, (ui::Point{10, 5}));

    double oneRow = free->lines()[0].rect.height();
    // A third row would end at 3 row heights, past the 2.5 available, so it is dropped whole.
    auto shortBox = TextLayout::make(TextContainer::withSize({90, oneRow * 2.5}), s);
    EXPECT_EQ(shortBox->rowCount(), 2);
}

TEST_F(TextLayoutTest, LinePositionModifierMovesRowsAndTheBoundingSize) {
    TextContainer c = TextContainer::withSize({80, 1e6});
    // The modifier edits the rows in place, and the bounding size has to be taken from the moved
    // rows: three rows start at 0, 30 and 60, giving 60 plus the last row's height.
    c.linePositionModifier = [](std::vector<text::Line>& lines, const TextContainer&) {
        for (std::size_t i = 0; i < lines.size(); ++i) lines[i].rect.origin.y = double(i) * 30;  // fixed 30-point rows
    };
    auto layout = TextLayout::make(c, AttributedString("alpha beta gamma delta epsilon", ui::Font::system(14)));
    ASSERT_GT(layout->rowCount(), 1);
    double lastHeight = layout->lines().back().rect.height();
    EXPECT_EQ(layout->boundingSize().height, std::ceil((layout->rowCount() - 1) * 30 + lastHeight));
}

TEST_F(TextLayoutTest, HitTestingFindsHighlightsAndLinks) {
    AttributedString s("call me at home or visit the site", ui::Font::system(16));
    s.addHighlight(text::Highlight::over(Range{11, 4}, {{"user", "u1"}}, ui::Color::lightGrayColor()));
    s.setLink("https://example.org", Range{29, 4});
    // Wide enough for a single row, so the first rectangle of a range covers all of it.
    auto layout = TextLayout::make(TextContainer::withSize({1000, 1e6}), s);
    auto centre = [&](Range r) {
        ui::Rect box = layout->rectsForRange(r).at(0);
        return ui::Point{box.midX(), box.midY()};
    };
    const text::Highlight* h = layout->highlightAt(centre(Range{11, 4}));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->userInfo["user"], "u1");
    EXPECT_EQ(layout->highlightAt(centre(Range{0, 4})), nullptr);
    auto link = layout->linkAt(centre(Range{29, 4}));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->second, "https://example.org");
    // "visit" at 19 to 23 lies between the highlighted "home" and the linked "site", so a link
    // reaching beyond its range would show here.
    EXPECT_FALSE(layout->linkAt(centre(Range{19, 5})));
    EXPECT_FALSE(layout->characterIndexAt(ui::Point{5, 500}));  // below the text
}

TEST_F(TextLayoutTest, LayoutsMadeOnOtherThreadsMatchTheMainThreads) {
    std::vector<std::string> texts;
    // The run of x grows from 0 to 117 characters, so the texts go from short ones to ones that
    // must break inside a word.
    for (int i = 0; i < 40; ++i) texts.push_back("Message " + std::to_string(i) + std::string(std::size_t(i * 3), 'x') + " end");
    std::vector<ui::Size> main;
    for (auto& t : texts) main.push_back(text::sizeThatFits(AttributedString(t), {200, 1e6}));
    // Takes every second text: start 0 covers the even indexes, start 1 the odd ones. The shared
    // texts are only read.
    auto work = [&](std::size_t from) {
        std::vector<ui::Size> out;
        for (std::size_t i = from; i < texts.size(); i += 2) out.push_back(text::sizeThatFits(AttributedString(texts[i]), {200, 1e6}));
        return out;
    };
    // launch::async forces a new thread. The default policy may defer the work to get(), which
    // would run it on this thread and prove nothing.
    auto a = std::async(std::launch::async, work, 0);
    auto b = std::async(std::launch::async, work, 1);
    auto ra = a.get(), rb = b.get();
    // Undoes the split: text 7 is the fourth odd one, so its size is rb[3].
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((i % 2 ? rb[i / 2] : ra[i / 2]), main[i]) << i;
}

}  // namespace
