// The kit's measuring rules: bubble geometry of text and picture messages, line spacing, the stacking of
// cached heights, and the input panel's sizing rules.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "chat_kit/ORVChatCollectionViewLayout.h"
#include "chat_kit/TGChatInputTextPanel.h"
#include "chat_kit/conversation/TGMessageCellLayouts.h"

namespace {

using chat_kit::TGBubbleMeasure;

// The 100-point text and margins of 10 and 15 make a bubble 125 wide, which ends at 248 + 125 =
// 373, 2 points short of the cell's edge. Other tests change a copy, so a new default here moves
// their numbers too.
TGBubbleMeasure outgoingOneLiner() {
    TGBubbleMeasure m;
    m.width = 375;
    m.outgoing = true;
    m.timeWidth = 30;
    m.textWidth = 100;
    m.rowCount = 1;
    m.pointSize = 17;
    return m;
}

// Heights add up from the top: 8, text 21, gap 4, time 15 and 8 make 56, and 4 points on either
// side of the bubble make the cell 64. The marks end 15 before the right edge, at 110, and the
// time ends 4 before the marks, at 91.
TEST(KitTextGeometry, TheWorkedExampleHolds) {
    auto g = chat_kit::textMessageGeometry(outgoingOneLiner());
    EXPECT_EQ(g.bubbleViewFrame, ui::Rect(248, 4, 125, 56));
    EXPECT_EQ(g.height, 64);
    EXPECT_EQ(g.textLabelFrame, ui::Rect(10, 8, 100, 21));
    EXPECT_EQ(g.timeLabelFrame, ui::Rect(61, 33, 30, 15));
    EXPECT_EQ(g.deliveryStatusViewFrame, ui::Rect(95, 33, 15, 15));
    EXPECT_EQ(g.bubbleImageViewFrame, ui::Rect(0, 0, 125, 56));
}

TEST(KitTextGeometry, DirectionFailureAndSenderNameChangeTheBubble) {
    EXPECT_EQ(chat_kit::maxTextWidth(375, true), 257);
    EXPECT_EQ(chat_kit::maxTextWidth(375, false), 257);

    // Without the box of the marks the time moves right by the freed 15 points and ends at 106
    // instead of 91.
    auto failed = outgoingOneLiner();
    failed.failed = true;
    auto g = chat_kit::textMessageGeometry(failed);
    EXPECT_EQ(g.deliveryStatusViewFrame.size, (ui::Size{0, 0}));
    EXPECT_EQ(g.timeLabelFrame.maxX(), g.bubbleViewFrame.width() - 15 - 4) << "4 points before R, no marks";

    // Text of 10 points would need a bubble of 35, but the time row needs 82 and wins.
    auto shortText = outgoingOneLiner();
    shortText.textWidth = 10;
    EXPECT_EQ(chat_kit::textMessageGeometry(shortText).bubbleViewFrame.width(), 10 + 30 + 12 + 15 + 15)
        << "never narrower than the time and the marks";

    // Incoming bubbles swap the side margins, 15 left and 10 right, and the name's 18 points push
    // the text down from 8 to 26.
    TGBubbleMeasure group = outgoingOneLiner();
    group.outgoing = false;
    group.showsUsername = true;
    group.usernameWidth = 180;
    auto incoming = chat_kit::textMessageGeometry(group);
    EXPECT_EQ(incoming.bubbleViewFrame.x(), 2);
    EXPECT_EQ(incoming.usernameLabelFrame, ui::Rect(15, 4, 180, 18));
    EXPECT_EQ(incoming.textLabelFrame.y(), 18 + 8);
    EXPECT_EQ(incoming.bubbleViewFrame.width(), 15 + 180 + 10) << "at least as wide as the sender name";
    group.usernameWidth = 400;
    EXPECT_EQ(chat_kit::textMessageGeometry(group).bubbleViewFrame.width(), 15 + 257 + 10) << "capped at X";
}

// One row rounds up to 21 points, yet a further row adds 22.78, so a height is not the row count
// times 21.
TEST(KitTextGeometry, LineSpacingRule) {
    chat_kit::TGTextLinePositionModifier modifier;
    EXPECT_EQ(modifier.heightForLineCount(0), 0);
    EXPECT_EQ(std::ceil(modifier.heightForLineCount(1)), 21);
    EXPECT_NEAR(modifier.heightForLineCount(3) - modifier.heightForLineCount(2), 22.78, 1e-9);
    EXPECT_NEAR(modifier.baselineOfRow(1) - modifier.baselineOfRow(0), 17 * 1.34, 1e-9);
}

TEST(KitPictureGeometry, BoxesAtCellWidth375) {
    // A wide picture is scaled to the limit, 300 * 257 / 600 = 128.5, and 250 x 100 fits as it is.
    // The small 150 x 100 and the zero, negative and NaN sizes get the 200 square, so no NaN
    // reaches a frame.
    struct Case {
        double w, h;
        ui::Size box;
    } cases[] = {
        {150, 100, {200, 200}},  {600, 300, {257, 128.5}}, {300, 150, {257, 128.5}}, {250, 100, {250, 100}},
        {0, 0, {200, 200}},      {300, 0, {200, 200}},     {-5, 400, {200, 200}},    {NAN, 300, {200, 200}},
    };
    for (const auto& c : cases) {
        ui::Size s = chat_kit::pictureSize(c.w, c.h, 257, 0);
        EXPECT_EQ(s, c.box) << c.w << " x " << c.h;
        EXPECT_TRUE(std::isfinite(s.height));
    }
    // With a limit of 300 the same picture keeps its size. In the next call the name's 180
    // overrides the limit of 120, and the height follows the ratio: 200 * 180 / 400 = 90.
    EXPECT_EQ(chat_kit::pictureSize(300, 150, 300, 0), (ui::Size{300, 150}));
    EXPECT_EQ(chat_kit::pictureSize(400, 200, 120, 180), (ui::Size{180, 90})) << "widened to the sender name";
}

TEST(KitPictureGeometry, BubbleAroundPictureCaptionAndTime) {
    TGBubbleMeasure m = outgoingOneLiner();
    auto g = chat_kit::pictureMessageGeometry(m, ui::Size{600, 300}, 80, 21);
    EXPECT_EQ(g.thumbnailImageViewFrame, ui::Rect(10, 8, 257, 128.5));
    EXPECT_EQ(g.bubbleViewFrame.size, (ui::Size{10 + 257 + 8 + 15, 128.5 + 8 + 8 + 15 + 21}));
    EXPECT_EQ(g.textLabelFrame, ui::Rect(10, 8 + 128.5, 80, 21));
    EXPECT_EQ(g.timeLabelFrame.maxX(), g.bubbleViewFrame.width() - 15 - 15 - 8);
    EXPECT_EQ(g.height, 4 + g.bubbleViewFrame.height() + 4);
}

TEST(KitSystemGeometry, BackgroundGrowsAroundTheCentredText) {
    // The text is centred at (375 - 100) / 2 = 137.5. The background starts 7 before it and ends 5
    // after it; the unequal insets would show up a swap of left and right.
    ui::Rect text, background;
    double height = 0;
    chat_kit::TGSystemMessageCellLayout::placeCentred(375, ui::Size{100, 32}, ui::EdgeInsets{2, 7, 2, 5}, text,
                                                     background, height);
    EXPECT_EQ(text, ui::Rect(137.5, 4, 100, 32));
    EXPECT_EQ(background, ui::Rect(130.5, 2, 112, 36));
    EXPECT_EQ(height, 44);
}

// A layout of a fixed height that counts its measurings.
struct GeometryFixedLayout : ORVChatItemCellLayout {
    // Sets width and height up front, as if already measured, so the counter moves only when the
    // collection layout asks for a new measuring.
    explicit GeometryFixedLayout(double h, double w = 320) : fixed(h) {
        setWidth(w);
        setHeight(h);
    }
    void calculateLayout() override {
        ++measured;
        setHeight(fixed);
    }
    double fixed;
    int measured = 0;
};

TEST(KitCollectionLayout, StacksCachedHeightsAndRemeasuresOnlyOnARealWidthChange) {
    // The three differ only in how far their cached width is from 320: equal, off by less than a
    // float can hold, and off by a whole point. The tops are running sums: 8, 8 + 64 = 72, 72 + 30
    // = 102.
    ORVChatCollectionViewLayout layout;
    auto a = std::make_shared<GeometryFixedLayout>(64, 320);
    auto b = std::make_shared<GeometryFixedLayout>(30, 320 + 1e-8);
    auto c = std::make_shared<GeometryFixedLayout>(10, 319);
    double contentHeight = 0;
    auto frames = layout.layoutAttributesForLayouts({a, b, c}, 320, DBL_MAX, &contentHeight);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frame, ui::Rect(0, 8, 320, 64));
    EXPECT_EQ(frames[1].frame.y(), 72);
    EXPECT_EQ(frames[2].frame, ui::Rect(0, 102, 320, 10));
    EXPECT_EQ(contentHeight, 8 + 104 + 8);
    EXPECT_EQ(a->measured, 0);
    EXPECT_EQ(b->measured, 0) << "1e-8 is below float precision";
    EXPECT_EQ(c->measured, 1);
    // One item would need 8 + 64 + 8 = 80 points, so the limit of 50 decides.
    layout.layoutAttributesForLayouts({a}, 320, 50, &contentHeight);
    EXPECT_EQ(contentHeight, 50) << "bounded by the maximum height";
}

TEST(KitInputPanel, SizingRules) {
    // The title gets 8 points of padding, 60 + 8 = 68, and the button stops growing at 150.
    EXPECT_EQ(TGChatInputTextPanel::sendButtonWidthForTitleWidth(200), 150);
    EXPECT_EQ(TGChatInputTextPanel::sendButtonWidthForTitleWidth(60), 68);
    // The pairs sit on both sides of each step: 320 still gives 3 lines and 480 still gives 5.
    struct {
        double height;
        int lines;
    } lines[] = {{0, 3}, {320, 3}, {321, 5}, {480, 5}, {481, 7}};
    for (auto c : lines) EXPECT_EQ(TGChatInputTextPanel::maxNumberOfLinesForSize(ui::Size{375, c.height}), c.lines);
    struct {
        const char* in;
        const char* out;
    } trims[] = {{"  hi \n", "hi"}, {" \n \n ", ""}, {"a b", "a b"}, {"\thello\r\n", "hello"},
               // ideographic, em and no-break spaces, a line separator
               {"\u3000ciao\u3000", "ciao"}, {"\u3000", ""}, {"\u2003 \u00a0\u2028", ""}, {"a\u3000b", "a\u3000b"}};
    for (auto t : trims) EXPECT_EQ(TGChatInputTextPanel::trimmedText(t.in), t.out);
}

}  // namespace

#include "chat_kit/conversation/TGSmallViews.h"
#include "platform/ui/application.h"

namespace {

TEST(KitSmallViews, TitleAndAvatarSizes) {
    // The application object has to exist before the first view, because Qt cannot create widgets
    // without one.
    ui::Application::shared();
    chat_kit::TGTitleView title;
    title.setTitle(std::string(80, 'W'));
    title.updateLayouts(ui::UserInterfaceSizeClass::Regular);
    EXPECT_EQ(title.frame().size, (ui::Size{200, 44})) << "at most 200 wide";
    title.updateLayouts(ui::UserInterfaceSizeClass::Compact);
    EXPECT_EQ(title.frame().size, (ui::Size{350, 40})) << "at most 350 wide";
    title.setupRegularLayouts();
    ui::Rect before = title.titleLabel().frame();
    title.setTitle(std::string(80, 'W'));  // the same text: nothing changes
    EXPECT_EQ(title.titleLabel().frame(), before);

    chat_kit::TGAvatarButton avatar;
    EXPECT_EQ(avatar.frame().size, (ui::Size{37, 37}));
    avatar.traitCollectionDidChange(ui::UserInterfaceSizeClass::Compact);
    EXPECT_EQ(avatar.frame().size, (ui::Size{28, 28}));
}

}  // namespace
