// The rich-text label: taps on highlights reach the action, taps on links
// open only web, mail and phone addresses, and background layout shows the
// newest text only.
#include "platform/text/rich_text_label.h"

#include <functional>

#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "text/text_test_support.h"

namespace {

using text::AttributedString;
using text::Range;

// Puts a label on a shown screen, for tests that call it directly or tap through the driver. Each
// test gets a new fixture, so text, actions and opened addresses don't carry over from one test to
// another.
class RichTextLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        label = std::make_shared<text::RichTextLabel>(ui::Rect(10, 100, 360, 200));
        // The driver finds the label by this name in driver.tap("rich").
        label->setAccessibilityIdentifier("rich");
        screen->view()->addSubview(label);
        driver.settle();
    }
    // Gives the middle of the first box the layout reports for the range. The label must already
    // have a layout, so set the text first; at(0) throws when there is no box. The point goes to
    // tapAt() unconverted, so layout and label have to share an origin.
    ui::Point centreOf(Range r) const {
        ui::Rect box = label->textLayout()->rectsForRange(r).at(0);
        return ui::Point{box.midX(), box.midY()};
    }
    // Declared first so that it is destroyed last: members go in reverse order, and the fixture
    // lets go of the label and the screen before the driver ends.
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<text::RichTextLabel> label;
};

TEST_F(RichTextLabelTest, TapOnAHighlightCallsTheActionWithItsRangeAndUserInfo) {
    AttributedString s("@ann said hello", ui::Font::system(17));
    s.addHighlight(text::Highlight::over(Range{0, 4}, {{"userId", "ann"}}, ui::Color::lightGrayColor()));
    label->setAttributedText(s);
    std::vector<std::string> taps;
    label->setHighlightTapAction([&](text::RichTextLabel&, const AttributedString& t, Range r, const text::Highlight& h) {
        // Records the tapped words together with the user info, so one string shows that the range
        // and the highlight belong together: "@ann" and "ann" become "@ann=ann".
        taps.push_back(QString::fromStdString(t.string()).mid(r.location, r.length).toStdString() + "=" +
                       h.userInfo["userId"].get<std::string>());
    });
    EXPECT_TRUE(label->tapAt(centreOf(Range{0, 4})));
    // Range 10..15 is "hello", which has neither highlight nor link, so the tap is reported as not
    // handled. The check after it also shows that it added no entry.
    EXPECT_FALSE(label->tapAt(centreOf(Range{10, 5})));
    EXPECT_EQ(taps, std::vector<std::string>{"@ann=ann"});
}

TEST_F(RichTextLabelTest, TapsOpenOnlyWebMailAndPhoneLinks) {
    struct Case {
        std::string url;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"https://example.org/a", true},
        {"mailto:bob@example.org", true},
        {"tel:+390551234567", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        AttributedString s("open this now");
        s.setLink(c.url, Range{5, 4});
        label->setAttributedText(s);
        // The driver's list keeps growing from case to case, so an opening shows as growth past
        // this count. The size check also comes before back(), which must not be called on an
        // empty list.
        std::size_t before = driver.openedURLs().size();
        // True is expected for refused addresses as well: the label still handles the tap on a
        // link and just opens nothing.
        EXPECT_TRUE(label->tapAt(centreOf(Range{5, 4}))) << c.url;
        bool opened = driver.openedURLs().size() > before && driver.openedURLs().back() == c.url;
        EXPECT_EQ(opened, c.opened) << c.url;
    }
}

TEST_F(RichTextLabelTest, ARealTapOnTheLabelReachesTheHighlight) {
    AttributedString s("everything is highlighted");
    // The highlight covers the whole text, so the test need not know which word the driver's tap
    // lands on.
    s.addHighlight(text::Highlight::over(Range{0, s.length()}, {{"n", 1}}));
    label->setFrame(ui::Rect(10, 100, 200, 22));
    label->setAttributedText(s);
    int taps = 0;
    label->setHighlightTapAction([&](auto&, auto&, auto, auto&) { ++taps; });
    ASSERT_TRUE(driver.tap("rich"));
    EXPECT_EQ(taps, 1);
}

TEST_F(RichTextLabelTest, BackgroundLayoutShowsOnlyTheNewestText) {
    // Switched on before either text is set, so that both go through background layout.
    label->setDisplaysAsynchronously(true);
    label->setAttributedText(AttributedString("first"));
    label->setAttributedText(AttributedString("second, the newest"));
    // The layout may not be there straight after setting the text, so the driver runs until there
    // is one. If none comes, the ASSERT stops before the pointer is used.
    ASSERT_TRUE(driver.runUntil([&] { return label->textLayout() != nullptr; }));
    // Gives a late layout of "first" the time to arrive. If it could replace the newer one, the
    // checks below would see it.
    driver.settle();
    EXPECT_EQ(label->textLayout()->text().string(), "second, the newest");
    EXPECT_EQ(label->displayedText(), "second, the newest");
}

// A label keeps the size it measured for a width: whatever changes after it (text, lines, width), it
// answers as a label made afresh does; and a label given its text before its width is laid out once placed.
TEST_F(RichTextLabelTest, SizesFollowEveryChangeAsAFreshLabelsDo) {
    const AttributedString shortText("a few words", ui::Font::system(17));
    const AttributedString longText(std::string(60, 'w') + " and many more words to wrap over the lines",
                                    ui::Font::system(17));
    struct Case {
        const char* name;
        // Applied to both labels. The "width" case does nothing here, as its change is the
        // narrower width asked for afterwards.
        std::function<void(text::RichTextLabel&)> change;
        double width;
    } cases[] = {
        {"text", [&](text::RichTextLabel& l) { l.setAttributedText(longText); }, 200},
        {"lines", [](text::RichTextLabel& l) { l.setNumberOfLines(1); }, 120},
        {"width", [](text::RichTextLabel&) {}, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text::RichTextLabel used, fresh;
        // Only the "text" case has width 200, so only it starts from the short text and changes to
        // the long one. The others start long and then get one line at 120 or a width of 60.
        for (auto* l : {&used, &fresh}) l->setAttributedText(c.width == 200 ? shortText : longText);
        // Only "used" is measured before the change, so it alone has an old size to keep. "fresh"
        // is first measured after the change and gives the right answer to compare with.
        const ui::Size before = used.sizeThatFits(ui::Size{200, 0});
        c.change(used);
        c.change(fresh);
        EXPECT_EQ(used.sizeThatFits(ui::Size{c.width, 0}), fresh.sizeThatFits(ui::Size{c.width, 0}));
        // Makes sure the change really alters the size. Without this, a label that went on giving
        // its old size could still equal the fresh one.
        EXPECT_NE(used.sizeThatFits(ui::Size{c.width, 0}), before);
    }
    auto placed = std::make_shared<text::RichTextLabel>();
    // The text comes before any frame is set. Nothing settles between setFrame() and the checks,
    // so the layout must be there as soon as it is asked for, made for the frame's width of 200.
    placed->setAttributedText(longText);
    screen->view()->addSubview(placed);
    placed->setFrame(ui::Rect(10, 320, 200, 200));
    ASSERT_TRUE(placed->textLayout());
    EXPECT_EQ(placed->textLayout()->container().size.width, 200);
}

}  // namespace
