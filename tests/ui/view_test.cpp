// Views: frame layout, autoresizing, coordinates, visibility, tags, images and
// their content modes, round clipping as drawn.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_p.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Counts its layout passes and keeps the size its frame had at the last one. The tests read the
// count before a change and compare afterwards, so passes made while a view is built or added
// don't matter.
class CountingView : public ui::View {
public:
    using ui::View::View;
    // The size is read from inside the pass, so a matching lastSize shows that the new frame was
    // already in place when the pass ran.
    void layoutSubviews() override {
        ++layouts;
        lastSize = frame().size;
    }
    int layouts = 0;
    ui::Size lastSize;
};

TEST(View, LayoutRunsOnResizeOnly) {
    auto v = std::make_shared<CountingView>(ui::Rect(0, 0, 100, 100));
    int before = v->layouts;
    v->setFrame(ui::Rect(50, 50, 100, 100));  // moved, same size
    EXPECT_EQ(v->layouts, before);
    v->setFrame(ui::Rect(50, 50, 200, 80));
    EXPECT_EQ(v->layouts, before + 1);
    // The inner parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(v->lastSize, (ui::Size{200, 80}));
    // Asks for a pass with no change of size. The request and the call after it must add exactly
    // one pass between them, and a second call must add none.
    v->setNeedsLayout();
    v->layoutIfNeeded();
    EXPECT_EQ(v->layouts, before + 2);
    v->layoutIfNeeded();  // nothing pending
    EXPECT_EQ(v->layouts, before + 2);
}

// A layout pass reaches every subview even when one subview's layout takes an earlier sibling out
// (the walk's place shifts) or adds a new one.
TEST(View, LayoutPassReachesEverySubviewWhileTheSubviewsChange) {
    // A counting view that can change the hierarchy from inside its own layout, which is when a
    // parent's walk over its subviews is easiest to upset.
    struct Editing : CountingView {
        using CountingView::CountingView;
        std::function<void()> edit;
        void layoutSubviews() override {
            CountingView::layoutSubviews();
            // The function is moved out and edit emptied before the call, so the change happens
            // once: a later pass, or one the change itself sets off, doesn't repeat it.
            if (edit) std::exchange(edit, nullptr)();
        }
    };
    auto parent = std::make_shared<ui::View>(ui::Rect(0, 0, 100, 100));
    auto a = std::make_shared<Editing>(ui::Rect(0, 0, 10, 10));
    auto b = std::make_shared<Editing>(ui::Rect(0, 10, 10, 10));
    auto c = std::make_shared<Editing>(ui::Rect(0, 20, 10, 10));
    auto added = std::make_shared<Editing>(ui::Rect(0, 30, 10, 10));
    for (auto& v : {a, b, c}) parent->addSubview(v);
    // Uses up what building and adding left pending, so the counts read next start from a settled
    // tree.
    parent->layoutIfNeeded();
    int aBefore = a->layouts, cBefore = c->layouts, addedBefore = added->layouts;
    // Runs while the parent's walk stands at b, the second of [a, b, c]. Taking a out and adding
    // one gives [b, c, added]; a walk that simply went on to the third place would reach the new
    // view and skip c.
    b->edit = [&] {
        a->removeFromSuperview();
        parent->addSubview(added);
    };
    // Only these three are marked. The added view is not, yet it must have had its one pass by the
    // end of the same layoutIfNeeded.
    for (auto& v : {a, b, c}) v->setNeedsLayout();
    parent->layoutIfNeeded();
    EXPECT_EQ(a->layouts, aBefore + 1);  // laid out before it was taken out
    EXPECT_EQ(c->layouts, cBefore + 1);
    EXPECT_EQ(added->layouts, addedBefore + 1);
    parent->layoutIfNeeded();  // nothing pending: nobody is laid out twice
    EXPECT_EQ(c->layouts, cBefore + 1);
    EXPECT_EQ(added->layouts, addedBefore + 1);
}

// The parent grows by 100 across and 60 down, and the flexible parts of each axis share that
// growth equally, whatever their sizes. With both side margins flexible each takes 50, so x goes
// from 10 to 60 although the margins start at 10 and 40. With top margin and height flexible each
// takes 30: y becomes 40 and the height 80. An axis with no flexible part keeps the child's place
// and size.
TEST(View, AutoresizingMasksShareTheChange) {
    struct Case {
        unsigned mask;
        ui::Rect expected;
    };
    // A 100x100 parent grows to 200x160; the child starts at (10, 10, 50, 50).
    const std::vector<Case> cases = {
        {ui::AutoresizingNone, ui::Rect(10, 10, 50, 50)},
        {ui::FlexibleWidth, ui::Rect(10, 10, 150, 50)},
        {ui::FlexibleSize, ui::Rect(10, 10, 150, 110)},
        {ui::FlexibleLeftMargin, ui::Rect(110, 10, 50, 50)},
        {ui::FlexibleLeftMargin | ui::FlexibleRightMargin, ui::Rect(60, 10, 50, 50)},
        {ui::FlexibleTopMargin | ui::FlexibleHeight, ui::Rect(10, 40, 50, 80)},
    };
    for (const auto& c : cases) {
        // A new pair for each mask, so that every case starts from the same frames and not from
        // the last case's result.
        auto parent = std::make_shared<ui::View>(ui::Rect(0, 0, 100, 100));
        auto child = std::make_shared<ui::View>(ui::Rect(10, 10, 50, 50));
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrame(ui::Rect(0, 0, 200, 160));
        EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
    }
}

TEST(View, HierarchyKeepsOneSuperviewAndOrder) {
    auto a = std::make_shared<ui::View>(), b = std::make_shared<ui::View>(), child = std::make_shared<ui::View>();
    a->addSubview(child);
    // Adding to a second superview must also take the child out of the first, whose list is
    // checked next.
    b->addSubview(child);
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(child->superview(), b.get());
    a->addSubview(a);  // a view never contains itself
    // This one is allowed and puts a under b, so the next call would close a loop. It has to be
    // refused, leaving b without a superview.
    b->addSubview(a);
    a->addSubview(b);  // nor its own ancestor
    EXPECT_EQ(b->superview(), nullptr);
    child->setTag(7);
    EXPECT_EQ(b->viewWithTag(7), child.get());
    EXPECT_EQ(b->viewWithTag(8), nullptr);
    child->removeFromSuperview();
    EXPECT_EQ(child->superview(), nullptr);
    // The one left is a, added above; the refused calls changed nothing here.
    EXPECT_EQ(b->subviews().size(), 1u);
}

TEST(View, SubviewOutlivingItsSuperviewKeepsItsWidget) {
    auto child = std::make_shared<ui::Label>(ui::Rect(0, 0, 10, 10), "kept");
    {
        // The only reference to the parent ends with this block, so the parent is destroyed while
        // the child is still held outside. A Qt widget deletes its child widgets when it goes, so
        // the child's widget must have been let go before that.
        auto parent = std::make_shared<ui::View>();
        parent->addSubview(child);
    }
    EXPECT_EQ(child->superview(), nullptr);
    EXPECT_EQ(child->text(), "kept");
    auto other = std::make_shared<ui::View>();
    other->addSubview(child);  // the widget is still usable
    EXPECT_EQ(child->superview(), other.get());
}

TEST(View, CoordinatesFollowFramesAndScrollOffsets) {
    auto root = std::make_shared<ui::View>(ui::Rect(0, 0, 400, 400));
    auto scroll = std::make_shared<ui::ScrollView>(ui::Rect(10, 20, 200, 200));
    auto inner = std::make_shared<ui::View>(ui::Rect(5, 300, 50, 50));
    root->addSubview(scroll);
    scroll->addSubview(inner);
    scroll->setContentSize(ui::Size{200, 1000});
    scroll->setContentOffset(ui::Point{0, 250});
    // Across, 1 + 5 + 10 = 16. Down, 1 + 300 puts the point at 301 in the content, the scroll
    // offset takes off 250, and the scroll view's own place adds 20: 71. The next line takes the
    // same path backwards.
    EXPECT_EQ(inner->convertPointToView(ui::Point{1, 1}, root.get()), (ui::Point{16, 71}));
    EXPECT_EQ(root->convertPointToView(ui::Point{16, 71}, inner.get()), (ui::Point{1, 1}));
}

TEST(Image, DecodesPicturesAndRefusesOtherBytes) {
    auto red = ui::Image::filled(ui::Size{4, 3}, ui::Color::redColor());
    auto png = red.pngData();
    // A PNG starts with an eight-byte signature whose second byte is 'P'. Stopping here on a
    // shorter result keeps the index below within range.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    auto back = ui::Image::fromBytes(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), (ui::Size{4, 3}));
    EXPECT_EQ(back->pixelAt(1, 1), ui::Color::redColor());
    EXPECT_FALSE(ui::Image::fromBytes(std::string_view("not a picture")));
    EXPECT_FALSE(ui::Image::fromBytes(std::string_view()));
    // A name that climbs out with ".." and one that matches no picture both give an empty result.
    EXPECT_FALSE(ui::Image::named("../strings/en.json"));
    EXPECT_FALSE(ui::Image::named("no-such-picture.png"));
}

// Fitting takes the smaller of the scales 100/200 and 100/100, so the picture becomes 100x50 and
// is centred at y = 25. Filling takes the larger, 1, so it stays 200x100 and overhangs by 50 on
// each side. Center doesn't scale at all, which for these sizes gives the same rectangle.
TEST(ImageView, ContentModesPlaceThePicture) {
    struct Case {
        ui::ContentMode mode;
        ui::Rect expected;
    };
    // A 200x100 picture in a 100x100 view.
    const std::vector<Case> cases = {
        {ui::ContentMode::ScaleToFill, ui::Rect(0, 0, 100, 100)},
        {ui::ContentMode::ScaleAspectFit, ui::Rect(0, 25, 100, 50)},
        {ui::ContentMode::ScaleAspectFill, ui::Rect(-50, 0, 200, 100)},
        {ui::ContentMode::Center, ui::Rect(-50, 0, 200, 100)},
    };
    auto view = std::make_shared<ui::ImageView>(ui::Rect(0, 0, 100, 100), ui::Image::filled(ui::Size{200, 100}, ui::Color::blueColor()));
    // One view goes through all the modes, so a rectangle kept from the mode before would show up
    // as a failure.
    for (const auto& c : cases) {
        view->setContentMode(c.mode);
        EXPECT_EQ(view->imageRect(), c.expected) << int(c.mode);
    }
}

TEST(ImageView, CircularPictureLeavesTheCornersToWhatIsBehind) {
    ui::TestDriver driver;
    auto screen = std::make_shared<ui::ViewController>();
    driver.showWindow(screen);
    auto picture = std::make_shared<ui::ImageView>(ui::Rect(100, 100, 80, 80), ui::Image::filled(ui::Size{10, 10}, ui::Color::redColor()));
    picture->makeCircular();
    screen->view()->addSubview(picture);
    driver.settle();
    EXPECT_EQ(picture->cornerRadius(), 40);
    ui::Image shot = driver.window()->snapshot();
    EXPECT_EQ(shot.pixelAt(140, 140), ui::Color::redColor());
    // The circle's centre is (140, 140) and its radius 40. This point is about 54 away, inside the
    // square frame but outside the circle.
    EXPECT_EQ(shot.pixelAt(102, 102), ui::Color::whiteColor());  // outside the circle
    // The round picture drawn once is kept: a new picture or a new size is drawn anew.
    picture->setImage(ui::Image::filled(ui::Size{10, 10}, ui::Color::blueColor()));
    driver.settle();
    EXPECT_EQ(driver.window()->snapshot().pixelAt(140, 140), ui::Color::blueColor());
    picture->setFrame(ui::Rect(100, 100, 120, 120));
    // A side of 120 needs a radius of 60 where 40 was set before, so the circle is asked for again
    // after the resize.
    picture->makeCircular();
    driver.settle();
    shot = driver.window()->snapshot();
    // The centre is now (160, 160): this point is about 57 from it, within 60, while (104, 104) is
    // about 79 away and stays white.
    EXPECT_EQ(shot.pixelAt(200, 200), ui::Color::blueColor());  // past the 80-point circle, inside the new one
    EXPECT_EQ(shot.pixelAt(104, 104), ui::Color::whiteColor());
    picture->setHidden(true);
    driver.settle();
    EXPECT_EQ(driver.window()->snapshot().pixelAt(140, 140), ui::Color::whiteColor());
}

TEST(Label, MeasuresOneLineOrWrapsToAWidth) {
    ui::Label label(ui::Rect(0, 0, 100, 20), "a fairly long line of text that needs wrapping");
    // A zero size sets no bound on the width, so this is the natural size of the text on one line.
    ui::Size one = label.sizeThatFits(ui::Size{});
    EXPECT_GT(one.width, 100);
    // Zero lines means as many as the text needs. The wrapped height must exceed two single lines,
    // which is what makes the bound of two lines below it a real cut.
    label.setNumberOfLines(0);
    ui::Size wrapped = label.sizeThatFits(ui::Size{100, 0});
    EXPECT_LE(wrapped.width, 100);
    EXPECT_GT(wrapped.height, one.height * 2);
    label.setNumberOfLines(2);
    EXPECT_LT(label.sizeThatFits(ui::Size{100, 0}).height, wrapped.height);
}

// A label of a few lines lays out only the start of a long text that fills those lines (a member's
// megabyte of text held the main thread for seconds at every measure and paint), measures it as the whole
// text would, and knows whether lines were left out. A word longer than a line wraps instead of running
// past the edge.
TEST(Label, AFewLinesOfALongTextLayOutOnlyTheirStart) {
    // Qt's fonts and metrics need the application object, so it must exist before the first of
    // them is made.
    ui::Application::shared();
    const ui::Font font = ui::Font::system(16);
    const QFont qfont = ui::detail::toQFont(font);
    QFontMetricsF fm(qfont);
    const double width = 280;
    const int lines = 30;
    QString words, breaks, word, marked, shortText = "one\ntwo\nthree";
    for (int i = 0; i < 4000; ++i) words += "tachycardia ";
    for (int i = 0; i < 5000; ++i) breaks += "\n";
    word.fill('x', 200'000);
    // Each letter is five UTF-16 units, so this is 25,000 units with no space to break at.
    for (int i = 0; i < 5000; ++i) marked += QString("e") + QString(4, QChar(0x0301));
    // The whole text laid out, its first `lines` lines kept.
    auto whole = [&](QString text) {
        // QTextLayout lays out a single paragraph and breaks at a line separator, not at '\n'. The
        // text was taken by value, so the case keeps its own line breaks.
        for (QChar& c : text)
            if (c == '\n') c = QChar::LineSeparator;
        QTextLayout layout(text, qfont);
        layout.setTextOption(ui::detail::wrappedOption(Qt::AlignLeft));
        layout.beginLayout();
        double y = 0;
        bool more = false;
        for (int n = 0;; ++n) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            // One line past the limit is created only to learn that the text goes on; its height
            // is not added.
            if (n == lines) {
                more = true;
                break;
            }
            // Leading goes between lines and not above the first: three lines measure three
            // heights and two leadings.
            y += (n > 0 ? fm.leading() : 0) + line.height();
        }
        layout.endLayout();
        return std::make_pair(y, more);
    };
    struct Case {
        const char* name;
        QString text;
        qsizetype mostLaidOut;
        bool cut;
        int linesShown;
    } cases[] = {
        {"48,000 characters of words", words, 8000, true, lines},
        {"5,000 line breaks", "a" + breaks + "b", 4000, true, lines},
        {"one word of 200,000 characters", word, 8000, true, lines},
        {"5,000 letters of four marks each in one word", marked, 40000, true, lines},
        {"a few lines", shortText, shortText.size(), false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto laid = ui::detail::layOutLines(c.text, qfont, width, lines);
        EXPECT_LE(laid.text.size(), c.mostLaidOut);
        EXPECT_EQ(laid.lines, c.linesShown);
        EXPECT_LE(laid.width, width) << "no line runs past the edge";
        EXPECT_EQ(laid.cut, c.cut);
        const auto [height, more] = whole(c.text);
        EXPECT_EQ(more, c.cut);
        const auto measured = ui::detail::measureTextLines(c.text, font, width, lines);
        // Heights are rounded up to whole points and never fall below one line of the font, so the
        // reference is treated the same way before comparing.
        EXPECT_EQ(measured.size.height, std::ceil(std::max(height, fm.height())));
        EXPECT_EQ(measured.cut, c.cut);
    }
    const auto two = ui::detail::layOutLines(shortText, qfont, width, 2);
    EXPECT_EQ(two.lines, 2);
    EXPECT_TRUE(two.cut) << "the third line is left out";
}

// A line too long for its room is cut after the last whole word that fits, never inside a word,
// unless its first word alone is too long.
TEST(Label, CutsAtAWordNotInsideOne) {
    ui::Application::shared();
    QFontMetricsF fm(ui::detail::toQFont(ui::Font::boldSystem(17)));
    // Widths come from the same metrics the cut uses, so the cases hold whichever font the machine
    // has.
    auto widthOf = [&](const char* text) { return fm.horizontalAdvance(QString::fromUtf8(text)); };
    struct Case {
        const char* text;
        double width;
        const char* shown;
    };
    // Each room but the last fits part of a word plus the ellipsis: a cut by letters would give
    // "Drug interaction c…", a cut by words gives "Drug interaction…". The names show that a comma
    // left at the end goes too.
    const Case cases[] = {
        {"Drug interaction checker", widthOf("Drug interaction c\u2026"), "Drug interaction\u2026"},
        {"Leave without saving", widthOf("Leave withou\u2026"), "Leave\u2026"},
        {"Group info", widthOf("Group i\u2026"), "Group\u2026"},
        {"Anna Rossi, Bruno Bianchi", widthOf("Anna Rossi, Bru\u2026"), "Anna Rossi\u2026"},
        {"Fits whole", widthOf("Fits whole") + 1, "Fits whole"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::detail::elidedAtWord(fm, QString::fromUtf8(c.text), c.width).toStdString(), c.shown) << c.text;
    // The ellipsis has to fit in the width of these ten letters as well. How many letters stay
    // depends on the font, so only the start, the ending and the width are checked.
    QString word = ui::detail::elidedAtWord(fm, "Echocardiography", widthOf("Echocardio"));
    EXPECT_TRUE(word.startsWith("Echo") && word.endsWith(QString::fromUtf8("\u2026"))) << "one long word is cut where it must";
    EXPECT_LE(fm.horizontalAdvance(word), widthOf("Echocardio"));
}

// A label that may shrink draws a slightly long text smaller rather than cut it; one that may not keeps its size.
TEST(Label, ShrinksToFitOnlyWhenAllowed) {
    ui::Application::shared();
    const ui::Font font = ui::Font::boldSystem(17);
    const QString text = "Drug interaction checker";
    const double natural = QFontMetricsF(ui::detail::toQFont(font)).horizontalAdvance(text);
    // A minimum scale of 1.0 forbids shrinking, so the size stays although the text is wider than
    // its room.
    QFont kept = ui::detail::fittedFont(text, font, natural * 0.9, 1.0);
    EXPECT_EQ(kept.pixelSize(), 17);
    QFont shrunk = ui::detail::fittedFont(text, font, natural * 0.9, 0.75);
    EXPECT_LT(shrunk.pixelSize(), 17);
    EXPECT_LE(QFontMetricsF(shrunk).horizontalAdvance(text), natural * 0.9);
    // Three tenths of the natural width would need a far smaller font. The floor is 17 × 0.75 =
    // 12.75, which comes out as 13 in whole pixels.
    QFont floor = ui::detail::fittedFont(text, font, natural * 0.3, 0.75);
    EXPECT_EQ(floor.pixelSize(), 13) << "never below the minimum scale; the rest is cut";
}

// The navigation bar's title leaves the centre for all the room between its buttons when the centre is
// too narrow for it.
TEST(NavigationBar, ALongTitleTakesTheRoomBetweenTheButtons) {
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    root->setTitle("Cardiovascular risk calculator");
    root->navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle("Home", [] {}));
    auto nav = std::make_shared<ui::NavigationController>(root);
    driver.showWindow(nav);
    auto* title = dynamic_cast<ui::Label*>(driver.findByText("Cardiovascular risk calculator"));
    ASSERT_TRUE(title);
    auto* home = driver.findByText("Home");
    ASSERT_TRUE(home);
    // The distance from the button's left edge to the bar's right edge. A centred title clear of
    // the button must leave at least as much on its left: with a bar of 390 and a button at 320,
    // it could not start before 70. Starting sooner shows that the title left the centre.
    const double rightGap = nav->navigationBar().frame().width() - home->frame().x();
    EXPECT_LT(title->frame().x(), rightGap) << "the title starts left of where a centred one would";
    EXPECT_TRUE(title->adjustsFontSizeToFitWidth());
}

// A button reached with the keyboard shows it with a ring in the tint colour; a tapped one does not.
TEST(Button, KeyboardFocusShowsARing) {
    ui::TestDriver driver;
    auto screen = std::make_shared<ui::ViewController>();
    driver.showWindow(screen);
    screen->view()->setBackgroundColor(ui::Color::whiteColor());
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(40, 100, 120, 44));
    button->setTitle("Send");
    screen->view()->addSubview(button);
    driver.window()->setTintColor(ui::Color::rgb(0x74BD91));
    driver.settle();
    // One point inside the button's left edge at 40 and halfway down, 100 + 22. Each call takes a
    // new picture of the window, so it must follow a settle.
    auto edge = [&] { return driver.window()->snapshot().pixelAt(41, 122); };
    EXPECT_EQ(edge(), ui::Color::whiteColor());
    ASSERT_TRUE(driver.tap(*button));
    driver.settle();
    EXPECT_EQ(edge(), ui::Color::whiteColor()) << "a tap does not take the keyboard's focus";
    // The Tab reason tells Qt that the focus came from the keyboard, which sets this apart from
    // the tap above.
    button->widget()->setFocus(Qt::TabFocusReason);
    driver.settle();
    ui::Color ring = edge();
    // The tint's green is about 0.74 and its red about 0.45, where white has 1 for both. The
    // bounds leave room for a blended edge and still rule out white.
    EXPECT_NEAR(ring.green, 0xBD / 255.0, 0.1);
    EXPECT_LT(ring.red, 0.7) << "the ring is drawn in the tint colour";
}

}  // namespace
