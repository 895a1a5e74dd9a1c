// Lists follow a mouse or finger drag: the content moves with the pointer, a drag let go with speed
// glides on and stops at the end, inverted lists move the way the finger goes, and what is not a drag
// (a short press, a sideways stroke, a drag over text) still does what it did.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QWindow>

#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// A mouse on the window, sending what the window system sends.
class Pointer {
public:
    explicit Pointer(ui::TestDriver& driver) : driver_(driver) {}
    void press(QPointF p) { send(QEvent::MouseButtonPress, p); }
    void moveTo(QPointF p) { send(QEvent::MouseMove, p); }
    void release(QPointF p) {
        send(QEvent::MouseButtonRelease, p);
        driver_.window()->deliverPendingGestures();
    }
    // Down at `from`, through `steps` even steps to `to`, resting there before letting go when asked.
    void drag(QPointF from, QPointF to, int steps, bool restBeforeRelease) {
        press(from);
        for (int i = 1; i <= steps; ++i) moveTo(from + (to - from) * i / steps);
        if (restBeforeRelease) driver_.runFor(0.2);
        release(to);
    }

private:
    void send(QEvent::Type type, QPointF p) {
        QWindow* handle = driver_.window()->widget()->windowHandle();
        ASSERT_NE(handle, nullptr);
        Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, p, p, handle->mapToGlobal(p), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    }
    ui::TestDriver& driver_;
};

// Records the scroll delegate's calls and the rows selected.
class Rows : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    std::vector<std::string> calls;
    std::vector<int> selected;
    std::vector<double> offsets;
    int count = 100;
    int numberOfRowsInSection(ui::TableView&, int) override { return count; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) override {
        auto cell = table.dequeueReusableCell("row", ip);
        cell->textLabel().setText("Row " + std::to_string(ip.row));
        return cell;
    }
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 44; }
    void didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath ip) override { selected.push_back(ip.row); }
    void scrollViewWillBeginDragging(ui::ScrollView&) override { calls.push_back("begin"); }
    void scrollViewDidScroll(ui::ScrollView& s) override {
        if (calls.empty() || calls.back() != "scroll") calls.push_back("scroll");
        offsets.push_back(s.contentOffset().y);
    }
    void scrollViewDidEndDragging(ui::ScrollView&, bool decelerate) override {
        calls.push_back(decelerate ? "end, decelerating" : "end");
    }
    void scrollViewDidEndDecelerating(ui::ScrollView&) override { calls.push_back("stopped"); }
};

class DragScrollTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, 440));
        table->registerClass<ui::TableViewCell>("row");
        table->setDataSource(&rows);
        table->setDelegate(&rows);
        screen->view()->addSubview(table);
        driver.settle();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::TableView> table;
    Rows rows;
    Pointer pointer{driver};
};

TEST_F(DragScrollTest, DragMovesTheContentWithThePointerAndSelectsNoRow) {
    pointer.press({195, 300});
    pointer.moveTo({196, 280});
    pointer.moveTo({197, 200});
    EXPECT_EQ(table->contentOffset().y, 100) << "the content follows the pointer from where it went down";
    EXPECT_TRUE(table->isDragging());
    pointer.moveTo({197, 130});
    driver.runFor(0.6);  // held past the long-press delay: still a drag
    pointer.release({197, 130});
    driver.settle();
    EXPECT_EQ(table->contentOffset().y, 170);
    EXPECT_FALSE(table->isDragging());
    EXPECT_FALSE(table->isDecelerating()) << "held still before letting go: no glide";
    EXPECT_EQ(rows.calls, (std::vector<std::string>{"begin", "scroll", "end"}));
    EXPECT_TRUE(rows.selected.empty()) << "the row under the pointer was tapped";

    // Pulled past the top, the content follows at half pace and springs back when let go.
    table->setContentOffset({0, 0});
    pointer.press({195, 100});
    pointer.moveTo({195, 300});
    EXPECT_EQ(table->contentOffset().y, -100);
    pointer.release({195, 300});
    EXPECT_EQ(table->contentOffset().y, 0);

    // A drag whose release never came (the window lost the mouse) ends at the next press, which still taps.
    pointer.press({195, 300});
    pointer.moveTo({195, 250});
    ASSERT_TRUE(table->isDragging());
    pointer.press({100, 200});
    EXPECT_FALSE(table->isDragging());
    pointer.release({100, 200});
    EXPECT_EQ(rows.selected, std::vector<int>{(200 + 50) / 44});
}

TEST_F(DragScrollTest, FlingGlidesOnSlowsDownAndStopsAtTheEnd) {
    const double end = table->maxOffsetY();
    struct Case {
        const char* what;
        double startOffset;
        bool stopsAtEnd;
    };
    const Case cases[] = {{"in the middle", 0, false}, {"near the end", end - 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table->setContentOffset({0, c.startOffset});
        rows.calls.clear();
        pointer.drag({195, 400}, {195, 280}, 3, false);
        ASSERT_TRUE(table->isDecelerating());
        EXPECT_EQ(table->contentOffset().y, c.startOffset + 120);
        rows.offsets = {table->contentOffset().y};
        for (int i = 0; i < 50 && table->isDecelerating(); ++i) driver.runFor(0.1);
        EXPECT_FALSE(table->isDecelerating());
        EXPECT_EQ(rows.calls, (std::vector<std::string>{"begin", "scroll", "end, decelerating", "scroll", "stopped"}));
        ASSERT_GE(rows.offsets.size(), 3u);
        for (std::size_t i = 2; i < rows.offsets.size(); ++i) {
            EXPECT_GT(rows.offsets[i], rows.offsets[i - 1]) << "step " << i;
            EXPECT_LE(rows.offsets[i] - rows.offsets[i - 1], rows.offsets[i - 1] - rows.offsets[i - 2] + 1e-9)
                << "the glide sped up at step " << i;
        }
        EXPECT_LE(rows.offsets.back(), end) << "glided past the end";
        if (c.stopsAtEnd) {
            EXPECT_EQ(table->contentOffset().y, end);
        }
    }
    // A touch on a gliding list stops it and selects nothing.
    table->setContentOffset({0, 0});
    pointer.drag({195, 400}, {195, 280}, 3, false);
    ASSERT_TRUE(table->isDecelerating());
    pointer.press({195, 200});
    pointer.release({195, 200});
    EXPECT_FALSE(table->isDecelerating());
    EXPECT_TRUE(rows.selected.empty());
}

// A short press is a tap, on a row and on a button lying on the list; a drag that starts on the button
// scrolls the list and lets the button go without a click.
TEST_F(DragScrollTest, ShortPressTapsAndDragFromAButtonDoesNotClickIt) {
    int clicks = 0;
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System);
    button->setTitle("Like");
    button->setFrame(ui::Rect(250, 50, 100, 40));
    button->addTarget(ui::TouchUpInside, [&](ui::Control&) { ++clicks; });
    table->addSubview(button);
    driver.settle();

    pointer.press({100, 200});
    pointer.moveTo({103, 204});
    pointer.release({103, 204});
    EXPECT_EQ(rows.selected, std::vector<int>{4});
    EXPECT_EQ(table->contentOffset().y, 0);

    pointer.press({300, 70});
    pointer.moveTo({302, 73});
    pointer.release({302, 73});
    EXPECT_EQ(clicks, 1);

    pointer.press({300, 70});
    EXPECT_TRUE(button->isHighlighted());
    pointer.moveTo({300, 50});
    EXPECT_FALSE(button->isHighlighted()) << "the drag left the button pressed";
    pointer.moveTo({300, 30});
    pointer.release({300, 30});
    EXPECT_EQ(table->contentOffset().y, 40);
    EXPECT_EQ(clicks, 1) << "the button under the pointer (it moved along) was clicked";
    pointer.press({300, 30});
    pointer.release({300, 30});
    EXPECT_EQ(clicks, 2);
}

class Items : public ui::CollectionViewDataSource {
public:
    int count = 100;
    int numberOfItemsInSection(ui::CollectionView&, int) override { return count; }
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView& cv, ui::IndexPath ip) override {
        return cv.dequeueReusableCell("item", ip);
    }
};

TEST_F(DragScrollTest, InvertedListMovesTheWayTheFingerGoes) {
    auto layout = std::make_shared<ui::CollectionViewFlowLayout>();
    layout->itemSize = {390, 40};
    layout->minimumLineSpacing = 0;
    auto list = std::make_shared<ui::CollectionView>(ui::Rect(0, 0, 390, 440), layout);
    list->registerClass<ui::CollectionViewCell>("item");
    Items items;
    list->setDataSource(&items);
    list->setTransform(ui::AffineTransform::verticalFlip());
    table->removeFromSuperview();
    screen->view()->addSubview(list);
    driver.settle();
    auto windowY = [&](int item) {
        auto* cell = list->cellForItemAtIndexPath({0, item});
        return cell ? cell->convertRectToView(cell->bounds(), nullptr).y() : -1.0;
    };
    double before = windowY(3);
    pointer.drag({195, 200}, {195, 350}, 5, true);
    EXPECT_EQ(list->contentOffset().y, 150) << "finger down shows the older items above";
    EXPECT_EQ(windowY(3), before + 150);
    // Finger up at the newest item pulls past the end, and the list springs back.
    pointer.drag({195, 350}, {195, 150}, 5, true);
    EXPECT_EQ(list->contentOffset().y, 0);
    EXPECT_EQ(windowY(3), before);
}

// However short, a list follows a vertical drag past its ends at half pace and springs back when let go,
// so a pull far enough down starts its refresh control as on a long list; a plain scroll view whose
// content fits and that does not bounce stays still, as does a list that does not scroll.
TEST_F(DragScrollTest, ShortListsStretchAndRefreshOnADragAndPlainScrollViewsDoNot) {
    enum Kind { Table, Collection, Plain, Bouncing };
    struct Case {
        const char* what;
        Kind kind;
        int rows;
        bool refreshControl;
        bool scrollEnabled;
        double pull;       // how far the pointer goes down, then as far up
        double stretched;  // how far the content goes past an end
        bool refreshed;
    };
    const Case cases[] = {
        {"one post, pulled far enough", Table, 1, true, true, 200, 100, true},
        {"no post, pulled far enough", Table, 0, true, true, 200, 100, true},
        {"one post, pulled too little", Table, 1, true, true, 100, 50, false},
        {"a long list at its top", Table, 100, true, true, 200, 100, true},
        {"three rows, no refresh control", Table, 3, false, true, 200, 100, false},
        {"three rows that do not scroll", Table, 3, true, false, 200, 0, false},
        {"a short collection view", Collection, 2, false, true, 200, 100, false},
        {"a short plain scroll view", Plain, 0, false, true, 200, 0, false},
        {"a short scroll view that always bounces", Bouncing, 0, false, true, 200, 100, false},
    };
    table->removeFromSuperview();
    Items items;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<ui::ScrollView> list;
        std::shared_ptr<ui::TableView> rowsTable;
        int refreshes = 0;
        if (c.kind == Table) {
            rowsTable = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, 440));
            rowsTable->registerClass<ui::TableViewCell>("row");
            rows.count = c.rows;
            rowsTable->setDataSource(&rows);
            rowsTable->setDelegate(&rows);
            if (c.refreshControl) {
                auto refresh = std::make_shared<ui::RefreshControl>();
                refresh->addTarget(ui::ValueChanged, [&](ui::Control&) { ++refreshes; });
                rowsTable->setRefreshControl(refresh);
            }
            list = rowsTable;
        } else if (c.kind == Collection) {
            auto layout = std::make_shared<ui::CollectionViewFlowLayout>();
            auto collection = std::make_shared<ui::CollectionView>(ui::Rect(0, 0, 390, 440), layout);
            collection->registerClass<ui::CollectionViewCell>("item");
            items.count = c.rows;
            collection->setDataSource(&items);
            list = collection;
        } else {
            list = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 390, 440));
            list->setContentSize({390, 200});
            list->setAlwaysBounceVertical(c.kind == Bouncing);
        }
        list->setScrollEnabled(c.scrollEnabled);
        screen->view()->addSubview(list);
        driver.settle();
        if (c.kind == Table && c.rows > 10) {
            ASSERT_GT(list->maxOffsetY(), 0);
        } else {
            ASSERT_EQ(list->maxOffsetY(), list->minOffsetY()) << "the content does not fit";
        }
        rows.calls.clear();

        pointer.press({195, 100});
        for (int i = 1; i <= 10; ++i) pointer.moveTo({195, 100 + c.pull * i / 10});
        EXPECT_EQ(list->contentOffset().y, -c.stretched) << "pulled down past the top";
        if (rowsTable && rowsTable->refreshControl() && c.stretched > 0) {
            const auto& spinner = rowsTable->refreshControl()->subviews().front();
            EXPECT_EQ(spinner->convertRectToView(spinner->bounds(), nullptr).midX(), 195) << "the pulled spinner is off centre";
        }
        driver.runFor(0.2);
        pointer.release({195, 100 + c.pull});
        driver.settle();
        EXPECT_EQ(list->contentOffset().y, 0) << "did not spring back";
        EXPECT_EQ(refreshes, c.refreshed ? 1 : 0);
        if (rowsTable && rowsTable->refreshControl()) {
            EXPECT_EQ(rowsTable->refreshControl()->isRefreshing(), c.refreshed);
        }
        if (c.kind == Table && c.stretched > 0) {
            EXPECT_EQ(rows.calls, (std::vector<std::string>{"begin", "scroll", "end", "scroll"}));
        }

        if (c.rows <= 10) {  // and up past the bottom end
            pointer.press({195, 100 + c.pull});
            for (int i = 1; i <= 10; ++i) pointer.moveTo({195, 100 + c.pull - c.pull * i / 10});
            EXPECT_EQ(list->contentOffset().y, c.stretched) << "pulled up past the bottom";
            driver.runFor(0.2);
            pointer.release({195, 100});
            driver.settle();
            EXPECT_EQ(list->contentOffset().y, 0) << "did not spring back";
            EXPECT_EQ(refreshes, c.refreshed ? 1 : 0) << "a pull at the bottom refreshed";
        }
        list->removeFromSuperview();
    }
    EXPECT_TRUE(rows.selected.empty()) << "a drag selected a row";
}

// Sideways strokes are no drags: going back still works over a list, and a drag over text selects it.
TEST(DragScrollOthersTest, SidewaysStrokesAndTextKeepTheirGestures) {
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    auto nav = std::make_shared<ui::NavigationController>(root);
    driver.showWindow(nav);
    auto detail = std::make_shared<ui::ViewController>();
    nav->pushViewController(detail, false);
    driver.settle();
    auto scroll = std::make_shared<ui::ScrollView>(detail->view()->bounds());
    scroll->setContentSize({detail->view()->bounds().width(), 3000});
    detail->view()->addSubview(scroll);
    auto text = std::make_shared<ui::TextView>(ui::Rect(20, 100, 300, 300));
    text->setText(std::string(40, 'x') + "\n" + std::string(40, 'y') + "\n" + std::string(40, 'z'));
    scroll->addSubview(text);
    driver.settle();
    Pointer pointer(driver);

    ui::Point at = text->convertPointToView({10, 10}, nullptr);
    pointer.drag({at.x, at.y}, {at.x, at.y + 50}, 5, true);
    EXPECT_EQ(scroll->contentOffset().y, 0) << "a drag over text scrolled the list";
    auto* edit = qobject_cast<QPlainTextEdit*>(text->widget());
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->textCursor().hasSelection());

    ui::Point edge = scroll->convertPointToView({2, 500}, nullptr);
    pointer.drag({edge.x, edge.y}, {edge.x + 150, edge.y + 5}, 3, false);
    driver.settle();
    EXPECT_EQ(nav->topViewController(), root.get());
}

}  // namespace
