// Table views: only visible rows have cells, off-screen cells are reused and
// reset before they are filled again, heights, headers, selection, scrolling,
// reloads and the refresh control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QWheelEvent>
#include <QWidget>
#include <set>

#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// A cell that records what happened to it, in order.
class TraceCell : public ui::TableViewCell {
public:
    TraceCell() : ui::TableViewCell(ui::TableViewCellStyle::Subtitle) { ++made; }
    void prepareForReuse() override {
        events.push_back("reset");
        filledWith = -1;
        textLabel().setText("");
    }
    void fill(int row) {
        events.push_back("fill " + std::to_string(row));
        EXPECT_EQ(filledWith, -1) << "filled again without a reset";
        filledWith = row;
        textLabel().setText("Row " + std::to_string(row));
    }
    std::vector<std::string> events;
    int filledWith = -1;
    static inline int made = 0;
};

class Rows : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    std::vector<int> sections{100};
    std::vector<std::string> headers;
    double fixedHeight = 44;
    std::vector<ui::IndexPath> selected;
    std::vector<ui::IndexPath> deselected;
    std::map<int, std::string> longTexts;  // row -> text for automatic heights
    int firstItem = 0;                     // the item row 0 shows ("Row <item>")
    bool identified = false;               // rows answer the item they show

    std::string identifierForRowAtIndexPath(ui::TableView&, ui::IndexPath ip) override {
        return identified ? "item " + std::to_string(ip.row + firstItem) : std::string();
    }

    int numberOfSectionsInTableView(ui::TableView&) override { return int(sections.size()); }
    int numberOfRowsInSection(ui::TableView&, int section) override { return sections[std::size_t(section)]; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) override {
        auto cell = std::static_pointer_cast<TraceCell>(table.dequeueReusableCell("trace", ip));
        cell->fill(ip.row + firstItem);
        if (auto it = longTexts.find(ip.row); it != longTexts.end()) {
            cell->textLabel().setNumberOfLines(0);
            cell->textLabel().setText(it->second);
        } else {
            cell->textLabel().setNumberOfLines(1);
        }
        return cell;
    }
    std::string titleForHeaderInSection(ui::TableView&, int section) override {
        return std::size_t(section) < headers.size() ? headers[std::size_t(section)] : std::string();
    }
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) override {
        return longTexts.count(ip.row) || table.rowHeight() < 0 ? ui::TableView::automaticDimension : fixedHeight;
    }
    void didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath ip) override { selected.push_back(ip); }
    void didDeselectRowAtIndexPath(ui::TableView&, ui::IndexPath ip) override { deselected.push_back(ip); }
};

class TableViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        TraceCell::made = 0;
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, 440));
        table->registerClass<TraceCell>("trace");
        table->setDataSource(&rows);
        table->setDelegate(&rows);
        screen->view()->addSubview(table);
        driver.settle();
    }
    std::vector<int> visibleRows() const {
        std::vector<int> out;
        for (auto& ip : table->indexPathsForVisibleRows()) out.push_back(ip.row);
        return out;
    }
    // Row 1 of section 0 holds `words` times "words wrap ", its height measured when shown.
    void wrappedTextInRowOne(int words) {
        std::string text;
        for (int i = 0; i < words; ++i) text += "words wrap ";
        rows.longTexts[1] = text;
        table->setEstimatedRowHeight(44);
        table->reloadData();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::TableView> table;
    Rows rows;
};

TEST_F(TableViewTest, OnlyVisibleRowsHaveCells) {
    // 440 points of 44-point rows: exactly rows 0..9.
    EXPECT_EQ(visibleRows(), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(TraceCell::made, 10);
    EXPECT_EQ(table->contentSize().height, 100 * 44);
    table->setContentOffset(ui::Point{0, 22});  // half rows at both ends
    EXPECT_EQ(visibleRows(), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(TableViewTest, ScrolledOutCellsAreReusedAndResetBeforeTheyAreFilled) {
    for (double y = 0; y < 100 * 44 - 440; y += 17) table->setContentOffset(ui::Point{0, y});
    table->setContentOffset(ui::Point{0, 100 * 44 - 440});
    // Scrolling the whole list never needs more cells than fit on screen at once.
    EXPECT_LE(TraceCell::made, 11);
    EXPECT_EQ(visibleRows().front(), 90);
    std::set<const ui::TableViewCell*> distinct;
    for (auto* cell : table->visibleCells()) {
        distinct.insert(cell);
        auto* trace = static_cast<TraceCell*>(cell);
        // Every fill after the first came right after a reset.
        for (std::size_t i = 1; i < trace->events.size(); ++i)
            if (trace->events[i].rfind("fill", 0) == 0) { EXPECT_EQ(trace->events[i - 1], "reset"); }
        EXPECT_EQ(trace->textLabel().text(), "Row " + std::to_string(trace->filledWith));
        EXPECT_EQ(table->indexPathForCell(*cell)->row, trace->filledWith);
    }
    EXPECT_EQ(distinct.size(), table->visibleCells().size());
}

TEST_F(TableViewTest, ReloadDataReturnsCellsToThePoolAndAsksAgain) {
    rows.sections = {3};
    table->reloadData();
    EXPECT_EQ(visibleRows(), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(TraceCell::made, 10);  // reused, none made
    EXPECT_EQ(table->pooledCells("trace"), 7u);
    for (auto* cell : table->visibleCells()) EXPECT_EQ(static_cast<TraceCell*>(cell)->events.back().rfind("fill", 0), 0u);
}

// Each show of a widget asks the display server where the pointer is: a reload leaves the cells of rows still
// in view shown, and hides only those it no longer needs.
TEST_F(TableViewTest, AReloadHidesOnlyTheCellsItNoLongerShows) {
    struct ShowsAndHides : QObject {
        int shows = 0, hides = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            shows += e->type() == QEvent::Show;
            hides += e->type() == QEvent::Hide;
            return false;
        }
    } counted;
    for (auto* cell : table->visibleCells()) cell->widget()->installEventFilter(&counted);
    table->reloadData();
    table->reloadRowsAtIndexPaths(table->indexPathsForVisibleRows());
    EXPECT_EQ(counted.shows, 0);
    EXPECT_EQ(counted.hides, 0);
    rows.sections = {3};
    table->reloadData();
    EXPECT_EQ(counted.hides, 7);
    EXPECT_EQ(counted.shows, 0);
    for (auto* cell : table->visibleCells()) EXPECT_TRUE(cell->widget()->isVisible());
}

TEST_F(TableViewTest, ReloadRowsRefillsOnlyThoseRows) {
    auto* before = static_cast<TraceCell*>(table->cellForRowAtIndexPath(ui::IndexPath{0, 3}));
    std::size_t untouched = static_cast<TraceCell*>(table->cellForRowAtIndexPath(ui::IndexPath{0, 4}))->events.size();
    table->reloadRowsAtIndexPaths({ui::IndexPath{0, 3}});
    auto* after = static_cast<TraceCell*>(table->cellForRowAtIndexPath(ui::IndexPath{0, 3}));
    EXPECT_EQ(before, after);  // the same cell came back from the pool
    EXPECT_EQ(std::vector<std::string>(after->events.end() - 2, after->events.end()),
              std::vector<std::string>({"reset", "fill 3"}));
    EXPECT_EQ(static_cast<TraceCell*>(table->cellForRowAtIndexPath(ui::IndexPath{0, 4}))->events.size(), untouched);
}

TEST_F(TableViewTest, ScrollToRowPlacesItAtTheAskedEdge) {
    table->scrollToRowAtIndexPath(ui::IndexPath{0, 50}, ui::ScrollPosition::Top, false);
    EXPECT_EQ(table->contentOffset().y, 50 * 44);
    EXPECT_EQ(visibleRows().front(), 50);
    table->scrollToRowAtIndexPath(ui::IndexPath{0, 50}, ui::ScrollPosition::Bottom, false);
    EXPECT_EQ(table->contentOffset().y, 51 * 44 - 440);
    EXPECT_EQ(visibleRows().back(), 50);
    // Never past the end of the content.
    table->scrollToRowAtIndexPath(ui::IndexPath{0, 99}, ui::ScrollPosition::Top, false);
    EXPECT_EQ(table->contentOffset().y, 100 * 44 - 440);
    // A row that does not exist changes nothing.
    table->scrollToRowAtIndexPath(ui::IndexPath{0, 500}, ui::ScrollPosition::Top, false);
    EXPECT_EQ(table->contentOffset().y, 100 * 44 - 440);
}

TEST_F(TableViewTest, WheelScrollsWithinTheContent) {
    driver.scroll(*table, -100);
    EXPECT_EQ(table->contentOffset().y, 0);
    driver.scroll(*table, 88);
    EXPECT_EQ(table->contentOffset().y, 88);
    EXPECT_EQ(visibleRows().front(), 2);
}

TEST_F(TableViewTest, TapSelectsTheRowAndTellsTheDelegate) {
    ASSERT_TRUE(driver.tap("Row 2"));
    ASSERT_TRUE(driver.tap("Row 4"));
    EXPECT_EQ(rows.selected, std::vector<ui::IndexPath>({{0, 2}, {0, 4}}));
    EXPECT_EQ(rows.deselected, std::vector<ui::IndexPath>({{0, 2}}));
    EXPECT_EQ(table->indexPathForSelectedRow(), (ui::IndexPath{0, 4}));
    EXPECT_TRUE(table->cellForRowAtIndexPath({0, 4})->isSelected());
    table->deselectRowAtIndexPath({0, 4}, true);
    EXPECT_FALSE(table->indexPathForSelectedRow());
    table->setAllowsSelection(false);
    driver.tap("Row 5");
    EXPECT_EQ(rows.selected.size(), 2u);
}

// A burst of messages reloads the list between a tap's press and its release, one row coming in above:
// the tap opens the item it went down on (found where it moved when the rows say what they show), never
// the one that moved under the pointer.
TEST_F(TableViewTest, ATapOpensTheRowItWentDownOnThoughTheRowsReloadedMeanwhile) {
    struct Case {
        bool identified;
        std::vector<ui::IndexPath> selected;
    };
    for (const Case& c : {Case{true, {{0, 3}}}, Case{false, {}}}) {
        SCOPED_TRACE(c.identified ? "rows identified" : "rows not identified");
        rows.firstItem = 0;
        rows.identified = c.identified;
        rows.selected.clear();
        table->reloadData();
        driver.settle();
        ui::View* pressed = driver.find("Row 2");
        ASSERT_TRUE(pressed);
        ui::Point at = pressed->convertPointToView(ui::Point{pressed->bounds().midX(), pressed->bounds().midY()}, nullptr);
        QWindow* handle = table->window()->widget()->windowHandle();
        auto send = [&](QEvent::Type type) {
            QPointF p(at.x, at.y);
            Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(type, p, p, handle->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(handle, &event);
        };
        send(QEvent::MouseButtonPress);
        rows.firstItem = -1;  // item 2 moves to row 3; row 2 shows item 1
        table->reloadData();
        send(QEvent::MouseButtonRelease);
        table->window()->deliverPendingGestures();
        EXPECT_EQ(rows.selected, c.selected);
    }
}

// Rows are reachable without a pointer: Tab reaches a row, Up and Down move between rows (scrolling and
// crossing sections), Return and Space select like a tap.
TEST_F(TableViewTest, KeyboardMovesBetweenRowsAndSelects) {
    rows.sections = {2, 30};
    table->reloadData();
    driver.settle();
    auto press = [](int key) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(focused, &down);
    };
    auto focusedRow = [&]() -> std::optional<ui::IndexPath> {
        for (auto* cell : table->visibleCells())
            if (cell->widget()->hasFocus()) return table->indexPathForCell(*cell);
        return std::nullopt;
    };
    auto* first = table->cellForRowAtIndexPath(ui::IndexPath{0, 0});
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->widget()->focusPolicy() & Qt::TabFocus, 0) << "rows are reached with Tab";
    first->widget()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focusedRow(), (ui::IndexPath{0, 0}));

    press(Qt::Key_Up);  // the first row stays focused
    EXPECT_EQ(focusedRow(), (ui::IndexPath{0, 0}));
    press(Qt::Key_Down);
    press(Qt::Key_Down);  // into the second section
    EXPECT_EQ(focusedRow(), (ui::IndexPath{1, 0}));
    for (int i = 0; i < 20; ++i) press(Qt::Key_Down);  // past the bottom edge: the table scrolls
    EXPECT_EQ(focusedRow(), (ui::IndexPath{1, 20}));
    EXPECT_GT(table->contentOffset().y, 0);

    press(Qt::Key_Return);
    press(Qt::Key_Up);
    press(Qt::Key_Space);
    EXPECT_EQ(rows.selected, (std::vector<ui::IndexPath>{{1, 20}, {1, 19}}));
    EXPECT_EQ(rows.deselected, (std::vector<ui::IndexPath>{{1, 20}}));
    EXPECT_EQ(table->indexPathForSelectedRow(), (ui::IndexPath{1, 19}));
}

TEST_F(TableViewTest, HeadersTakeSpaceOnlyWithATitle) {
    rows.sections = {2, 2, 2};
    rows.headers = {"First", "", "Third"};
    table->reloadData();
    EXPECT_EQ(table->rectForHeaderInSection(0).height(), 28);
    EXPECT_EQ(table->rectForHeaderInSection(1).height(), 0);
    EXPECT_EQ(table->rectForRowAtIndexPath({1, 0}).y(), 28 + 2 * 44);
    EXPECT_EQ(table->rectForRowAtIndexPath({2, 0}).y(), 28 + 4 * 44 + 28);
    ASSERT_NE(table->headerViewForSection(2), nullptr);
    EXPECT_NE(driver.findByText("Third"), nullptr);
    EXPECT_EQ(table->headerViewForSection(1), nullptr);
}

TEST_F(TableViewTest, AutomaticHeightsAreMeasuredWhenShown) {
    wrappedTextInRowOne(80);
    double tall = table->rectForRowAtIndexPath({0, 1}).height();
    EXPECT_GT(tall, 44 * 2);
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 2}).y(), 44 + tall);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->frame().height(), tall);
}

// Rows of automatic height whose cells count their measures: each row is `height` tall.
class MeasuredRows : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    class Cell : public ui::TableViewCell {
    public:
        MeasuredRows* rows = nullptr;
        int row = -1;
        ui::Size sizeThatFits(ui::Size size) const override {
            rows->measured.insert(row);
            return ui::Size{size.width, rows->height};
        }
    };
    int count = 100;
    double height = 400;
    std::set<int> measured;
    int numberOfRowsInSection(ui::TableView&, int) override { return count; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) override {
        auto cell = std::static_pointer_cast<Cell>(table.dequeueReusableCell("measured", ip));
        cell->rows = this;
        cell->row = ip.row;
        return cell;
    }
};

// A row is measured when it shows, not because estimates put it in view: rows of 400 points in a table of
// 440 measure the two that show at the top, and after a reload scrolled to the last row (as when messages
// arrive at the bottom), the two that show there, with the last at the bottom edge.
TEST_F(TableViewTest, ARowIsNotMeasuredUntilItShows) {
    MeasuredRows measured;
    auto tall = std::make_shared<ui::TableView>(ui::Rect(0, 0, 390, 440));
    tall->registerClass<MeasuredRows::Cell>("measured");
    tall->setRowHeight(ui::TableView::automaticDimension);
    tall->setEstimatedRowHeight(44);
    tall->setDataSource(&measured);
    tall->setDelegate(&measured);
    screen->view()->addSubview(tall);
    driver.settle();
    EXPECT_EQ(measured.measured, (std::set<int>{0, 1}));
    measured.measured.clear();
    measured.count = 112;
    tall->reloadData();
    measured.measured.clear();  // the reload measures again the rows in view at the top
    tall->scrollToRowAtIndexPath(ui::IndexPath{0, 111}, ui::ScrollPosition::Bottom, false);
    driver.settle();
    EXPECT_EQ(measured.measured, (std::set<int>{110, 111}));
    EXPECT_EQ(tall->rectForRowAtIndexPath({0, 111}).maxY(), tall->contentOffset().y + 440);
    std::set<int> shown;
    for (auto& ip : tall->indexPathsForVisibleRows()) shown.insert(ip.row);
    EXPECT_EQ(shown, (std::set<int>{110, 111}));
}

// A narrower or wider table measures its rows on screen again: a wrapped text takes the lines it needs.
TEST_F(TableViewTest, RowsOnScreenAreMeasuredAgainWhenTheWidthChanges) {
    wrappedTextInRowOne(40);
    const double wide = table->rectForRowAtIndexPath({0, 1}).height();
    const ui::Rect frame = table->frame();
    table->setFrame(ui::Rect{frame.x(), frame.y(), frame.width() / 2, frame.height()});
    const double narrow = table->rectForRowAtIndexPath({0, 1}).height();
    EXPECT_GT(narrow, wide);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->frame().height(), narrow);
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 2}).y(), 44 + narrow);
    table->setFrame(frame);
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 1}).height(), wide);
}

TEST_F(TableViewTest, PullingPastTheTopRefreshesOnce) {
    auto refresh = std::make_shared<ui::RefreshControl>();
    int pulls = 0;
    refresh->addTarget(ui::ValueChanged, [&](ui::Control&) { ++pulls; });
    table->setRefreshControl(refresh);
    driver.pullToRefresh(*table);
    EXPECT_EQ(pulls, 1);
    EXPECT_TRUE(refresh->isRefreshing());
    EXPECT_EQ(table->contentOffset().y, 0);  // springs back
    driver.pullToRefresh(*table);
    EXPECT_EQ(pulls, 1);  // still refreshing
    refresh->endRefreshing();
    // A short pull is not enough.
    table->beginDragging();
    table->dragBy(-20);
    table->endDragging();
    EXPECT_EQ(pulls, 1);
    driver.pullToRefresh(*table);
    EXPECT_EQ(pulls, 2);
}

// With a mouse there is no drag: the wheel turned on upward at the top pulls instead.
TEST_F(TableViewTest, TheWheelAtTheTopRefreshesOnceItHasPulledFarEnough) {
    auto refresh = std::make_shared<ui::RefreshControl>();
    int pulls = 0;
    refresh->addTarget(ui::ValueChanged, [&](ui::Control&) { ++pulls; });
    table->setRefreshControl(refresh);
    auto wheel = [&](int notches) {  // one notch up is +120 eighths of a degree
        QPointF at(50, 100);
        QWheelEvent event(at, table->widget()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(table->widget(), &event);
    };
    table->setContentOffset(ui::Point{0, 200});
    wheel(1);
    EXPECT_EQ(pulls, 0) << "away from the top the wheel scrolls";
    EXPECT_LT(table->contentOffset().y, 200);
    table->setContentOffset(ui::Point{0, 0});
    wheel(1);
    EXPECT_EQ(pulls, 0) << "one notch is a short pull";
    wheel(1);
    EXPECT_EQ(pulls, 1);
    EXPECT_TRUE(refresh->isRefreshing());
    wheel(3);
    EXPECT_EQ(pulls, 1) << "still refreshing";
    refresh->endRefreshing();
    wheel(1);
    driver.runFor(0.7);  // a pause starts the pull again
    wheel(1);
    EXPECT_EQ(pulls, 1);
    wheel(1);
    EXPECT_EQ(pulls, 2);
}

TEST_F(TableViewTest, UnregisteredIdentifierStillGivesACell) {
    EXPECT_EQ(table->dequeueReusableCell("nothing"), nullptr);
    auto cell = table->dequeueReusableCell("nothing", ui::IndexPath{0, 0});
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->reuseIdentifier(), "nothing");
}

}  // namespace
