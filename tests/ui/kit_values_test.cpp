// Small kit pieces: the text-size setting and its notification, size classes,
// stretchable pictures, font weights and removing every target of a control.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>

#include "platform/ui/button.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/resizable_image.h"
#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_size.h"
#include "platform/ui/trait_collection.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

TEST(TextSize, PreferredFontsFollowTheSettingAndObserversGoWithTheirOwner) {
    ui::TestDriver driver;  // the application and its settings
    // Starts from a known category, so the sizes below do not depend on what was set before.
    ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::Large);
    EXPECT_EQ(ui::preferredFont(ui::TextStyle::Body).pointSize, 17);
    std::vector<ui::ContentSizeCategory> heard;
    {
        // The observer lives only to the end of this block, so the change to Small made after it
        // must not reach the handler.
        ui::ContentSizeObserver observer([&](ui::ContentSizeCategory c) { heard.push_back(c); });
        ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::ExtraExtraLarge);
        ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::ExtraExtraLarge);  // unchanged: no notification
        EXPECT_EQ(ui::preferredFont(ui::TextStyle::Body).pointSize, 21);
        EXPECT_EQ(ui::preferredFont(ui::TextStyle::Headline).weight, ui::FontWeight::Semibold);
    }
    ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::Small);
    // Three changes were requested while or after the observer lived, yet one was heard: the
    // repeated category is no change, and Small came too late.
    EXPECT_EQ(heard, std::vector<ui::ContentSizeCategory>{ui::ContentSizeCategory::ExtraExtraLarge});
    EXPECT_EQ(ui::preferredFont(ui::TextStyle::Caption1).pointSize, 10);
    // Puts the category back for other tests in the same process.
    ui::setPreferredContentSizeCategory(ui::ContentSizeCategory::Large);
}

TEST(TraitCollection, VerticalSizeClassComesFromTheWindowHeight) {
    struct Case {
        ui::Size size;
        ui::UserInterfaceSizeClass horizontal, vertical;
    };
    using SC = ui::UserInterfaceSizeClass;
    // The first two cases are the same size turned round: 390 is compact and 844 regular on either
    // axis. The third shows that both axes can be regular at once.
    const std::vector<Case> cases = {
        {{390, 844}, SC::Compact, SC::Regular},
        {{844, 390}, SC::Regular, SC::Compact},
        {{1024, 768}, SC::Regular, SC::Regular},
    };
    for (const auto& c : cases) {
        auto t = ui::TraitCollection::forSize(c.size);
        EXPECT_EQ(t.horizontalSizeClass, c.horizontal) << c.size.width;
        EXPECT_EQ(t.verticalSizeClass, c.vertical) << c.size.width;
    }
    ui::TestDriver driver;
    auto screen = std::make_shared<ui::ViewController>();
    driver.showWindow(screen);
    EXPECT_EQ(ui::TraitCollection::of(*screen->view()), ui::TraitCollection::forSize(driver.window()->frame().size));
    // A view that is in no window has no size to go by, so its class stays unspecified.
    EXPECT_EQ(ui::TraitCollection::of(ui::View()).verticalSizeClass, SC::Unspecified);
}

TEST(ResizableImage, CornersKeepTheirSizeAndTheCentreStretches) {
    ui::TestDriver driver;
    // 30x30: a 10-point red frame around a blue centre.
    QImage src(30, 30, QImage::Format_ARGB32);
    src.fill(Qt::red);
    // Colours pixels 10 to 19 on both axes, which leaves a red border 10 pixels wide on each side.
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) src.setPixelColor(x, y, Qt::blue);
    // With caps of 10 in a 200x60 result, the stretched centre runs from x 10 to 190 and from y 10
    // to 50. The points below are picked on both sides of those edges.
    auto stretched = ui::resizableImageWithCapInsets(ui::Image(src), ui::EdgeInsets{10, 10, 10, 10}).renderedAt({200, 60});
    ASSERT_EQ(stretched.size(), (ui::Size{200, 60}));
    EXPECT_EQ(stretched.pixelAt(5, 5), ui::Color::redColor());
    EXPECT_EQ(stretched.pixelAt(100, 5), ui::Color::redColor());    // the top edge stretched, not scaled into the centre
    EXPECT_EQ(stretched.pixelAt(100, 30), ui::Color::blueColor());  // the centre fills the middle
    EXPECT_EQ(stretched.pixelAt(195, 55), ui::Color::redColor());
    EXPECT_EQ(stretched.pixelAt(8, 30), ui::Color::redColor()) << "the left cap keeps its 10 points";
    // Scaling the whole picture would take x 12 from source column 12 * 30 / 200 = 1.8, which is
    // red; blue here proves that the cap was not scaled.
    EXPECT_EQ(stretched.pixelAt(12, 30), ui::Color::blueColor());
    // A null picture gives a null result for whatever size is asked.
    EXPECT_TRUE(ui::resizableImageWithCapInsets(ui::Image(), {}).renderedAt({10, 10}).isNull());
    // The caps need 10 + 10 = 20 points on each axis but only 8 are available; the result must
    // still have the requested size.
    EXPECT_EQ(ui::resizableImageWithCapInsets(ui::Image(src), {10, 10, 10, 10}).renderedAt({8, 8}).size(), (ui::Size{8, 8}));
}

TEST(KitValues, MediumWeightAndRemovingEveryTarget) {
    ui::TestDriver driver;
    QFont medium = ui::detail::toQFont(ui::Font::mediumSystem(17));
    EXPECT_EQ(medium.weight(), QFont::Medium);
    // The font size is set in pixels; QFont::pixelSize() returns -1 for a font whose size was set
    // in points.
    EXPECT_EQ(medium.pixelSize(), 17);
    EXPECT_EQ(ui::detail::toQFont(ui::Font::boldSystem(17)).weight(), QFont::Bold);

    ui::Button button(ui::ButtonType::System, ui::Rect(0, 0, 80, 30));
    int calls = 0;
    button.addTarget(ui::TouchUpInside, [&](ui::Control&) { ++calls; });
    // This target is registered for a mask of two events and must be called when either is sent,
    // so one TouchUpInside reaches both targets and the count becomes 2.
    button.addTarget(ui::TouchUpInside | ui::ValueChanged, [&](ui::Control&) { ++calls; });
    button.sendActionsForControlEvents(ui::TouchUpInside);
    EXPECT_EQ(calls, 2);
    button.removeAllTargets();
    // Sends both events at once, so a target left behind for either of them would raise the count
    // above 2.
    button.sendActionsForControlEvents(ui::TouchUpInside | ui::ValueChanged);
    EXPECT_EQ(calls, 2);
}

TEST(KitValues, TableSeparatorInsetAndMarginsReachEveryShownCell) {
    struct Rows : ui::TableViewDataSource, ui::TableViewDelegate {
        // Enough rows to scroll well past the first screenful, so that cells get reused.
        int numberOfRowsInSection(ui::TableView&, int) override { return 50; }
        std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& t, ui::IndexPath ip) override {
            return t.dequeueReusableCell("row", ip);
        }
        void willDisplayCell(ui::TableView&, ui::TableViewCell& cell, ui::IndexPath ip) override {
            // The inset is set for row 3 and not undone for other rows, so the test relies on the
            // table handing out its own inset again when that cell is reused.
            if (ip.row == 3) cell.setSeparatorInset(ui::EdgeInsets{0, 60, 0, 0});  // one row differs
        }
    } rows;
    ui::TestDriver driver;
    auto screen = std::make_shared<ui::ViewController>();
    driver.showWindow(screen);
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, 400));
    table->registerClass<ui::TableViewCell>("row");
    table->setSeparatorInset(ui::EdgeInsets{0, 0, 0, 0});
    table->setLayoutMargins(ui::EdgeInsets{4, 20, 4, 20});
    // The table is given plain pointers to rows, which is declared before the driver, the screen
    // and the table and so is destroyed after them.
    table->setDataSource(&rows);
    table->setDelegate(&rows);
    screen->view()->addSubview(table);
    driver.settle();
    for (auto* cell : table->visibleCells()) {
        auto ip = table->indexPathForCell(*cell);
        // Row 3 keeps its own 60 because the delegate is asked after the table has applied its
        // inset; in the opposite order the table's 0 would win.
        EXPECT_EQ(cell->separatorInset(), (ui::EdgeInsets{0, ip->row == 3 ? 60.0 : 0.0, 0, 0})) << ip->row;
        EXPECT_EQ(cell->layoutMargins(), (ui::EdgeInsets{4, 20, 4, 20}));
    }
    // Row 3 has scrolled away by now, so no visible cell may have a left inset other than 0.
    driver.scroll(*table, 1000);  // reused cells get the table's inset again, not row 3's
    for (auto* cell : table->visibleCells()) EXPECT_EQ(cell->separatorInset().left, 0);
}

}  // namespace
