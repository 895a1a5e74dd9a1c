// Collection views: only visible items have cells, cells are reused, batch
// updates keep the right cells on screen with the layout's appearing and
// disappearing attributes, and the inverted mode shows item 0 at the bottom.
#include "platform/ui/collection_view.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <map>

#include "platform/ui/animation.h"
#include "platform/ui/label.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// A list 440 points high shows rows of 40 points, so eleven rows fill it exactly and positions can
// be worked out by hand. Tests change the id vector and also tell the collection view what
// changed; the two must agree, because the view compares its counts with the data source. The
// cells then show text built from the ids, and shownIds() reads it back and checks it against the
// model row by row. The cell and the layout also count the calls they get, which reveals reuse,
// painting and update steps that the text cannot show.
class ItemCell : public ui::CollectionViewCell {
public:
    ItemCell() {
        label = std::make_shared<ui::Label>(ui::Rect(0, 0, 100, 20));
        contentView().addSubview(label);
    }
    // Counting the resets lets a test tell a recycled cell from a newly made one.
    void prepareForReuse() override {
        ++resets;
        label->setText("");
    }
    std::shared_ptr<ui::Label> label;
    int resets = 0;
    int paints = 0;

protected:
    // Draws nothing itself; the count shows whether a paint really reached this cell.
    void draw(QPainter&) override { ++paints; }
};

// Full-width rows of 40 points; inserted items drop in from above, faded.
class RowsLayout : public ui::CollectionViewFlowLayout {
public:
    // Items as wide as the list give one item per line, and without spacing row r starts at
    // exactly 40 * r. The offsets and heights expected in the tests rest on this.
    RowsLayout() {
        itemSize = {390, 40};
        minimumLineSpacing = 0;
    }
    // Inserted paths are rows of the list after the update, deleted paths rows of the list before
    // it. Moves go into neither vector. Both are cleared at the start rather than in
    // finalizeCollectionViewUpdates(), so tests can still read them when the update is over.
    void prepareForCollectionViewUpdates(const std::vector<ui::CollectionViewUpdateItem>& items) override {
        inserted.clear();
        deleted.clear();
        for (auto& i : items) {
            if (i.action == ui::CollectionUpdateAction::Insert) inserted.push_back(*i.indexPathAfterUpdate);
            if (i.action == ui::CollectionUpdateAction::Delete) deleted.push_back(*i.indexPathBeforeUpdate);
        }
        ++prepared;
    }
    void finalizeCollectionViewUpdates() override { ++finalized; }
    std::optional<ui::LayoutAttributes> initialLayoutAttributesForAppearingItemAtIndexPath(ui::IndexPath ip) const override {
        auto a = layoutAttributesForItemAtIndexPath(ip);
        // Only items inserted by the latest update get a special start. Others keep their normal
        // attributes, so a row that merely scrolls or shifts into view does not fade in.
        if (!a || std::find(inserted.begin(), inserted.end(), ip) == inserted.end()) return a;
        // For a 40 point row this is floor(45.0), a start 45 points above its place. The frame
        // keeps the final position; only the transform and alpha differ.
        a->transform = ui::AffineTransform::translation(0, -std::floor(1.125 * a->frame.height()));
        a->alpha = 0;
        return a;
    }
    std::vector<ui::IndexPath> inserted, deleted;
    int prepared = 0, finalized = 0;
};

// The model behind the list: a row is an index into ids, and the id found there is what the cell
// shows. Rows and ids are equal at first and drift apart with updates.
class Items : public ui::CollectionViewDataSource, public ui::CollectionViewDelegate {
public:
    std::vector<int> ids;
    std::vector<ui::IndexPath> selected;
    int numberOfItemsInSection(ui::CollectionView&, int) override { return int(ids.size()); }
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView& cv, ui::IndexPath ip) override {
        // The unchecked cast relies on SetUp() having registered ItemCell under "item".
        auto cell = std::static_pointer_cast<ItemCell>(cv.dequeueReusableCell("item", ip));
        // shownIds() cuts off the five characters of "Item " to get the number back, so the two
        // must change together.
        cell->label->setText("Item " + std::to_string(ids[std::size_t(ip.row)]));
        // Named after the id, not the row, so a tap by identifier finds the item wherever it has
        // moved.
        cell->setAccessibilityIdentifier("item-" + std::to_string(ids[std::size_t(ip.row)]));
        return cell;
    }
    void didSelectItemAtIndexPath(ui::CollectionView&, ui::IndexPath ip) override { selected.push_back(ip); }
};

class CollectionViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        layout = std::make_shared<RowsLayout>();
        cv = std::make_shared<ui::CollectionView>(ui::Rect(0, 0, 390, 440), layout);
        // Registered before the data source is set and the first layout runs, as filling the cells
        // dequeues by this name.
        cv->registerClass<ItemCell>("item");
        for (int i = 0; i < 100; ++i) items.ids.push_back(i);
        cv->setDataSource(&items);
        cv->setDelegate(&items);
        screen->view()->addSubview(cv);
        driver.settle();
    }
    // The ids the visible cells show, by index path, and whether they match the model.
    std::vector<int> shownIds() const {
        std::vector<int> out;
        for (auto ip : driver.visibleItems(*cv)) {
            auto* cell = static_cast<ItemCell*>(cv->cellForItemAtIndexPath(ip));
            int shown = std::stoi(cell->label->text().substr(5));
            EXPECT_EQ(shown, items.ids[std::size_t(ip.row)]) << "cell at " << ip.row << " shows another item";
            out.push_back(shown);
        }
        return out;
    }
    // Stops at the end of the model, so a short list gives fewer than count ids.
    std::vector<int> expectedIds(int firstRow, int count) const {
        std::vector<int> out;
        for (int r = firstRow; r < firstRow + count && r < int(items.ids.size()); ++r) out.push_back(items.ids[std::size_t(r)]);
        return out;
    }
    bool settleAnimations() {
        return driver.runUntil([] { return ui::runningAnimationCount() == 0; });
    }

    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<RowsLayout> layout;
    std::shared_ptr<ui::CollectionView> cv;
    Items items;
};

TEST_F(CollectionViewTest, OnlyVisibleItemsHaveCellsAndScrollingReusesThem) {
    EXPECT_EQ(shownIds(), expectedIds(0, 11));
    EXPECT_EQ(cv->contentSize().height, 4000);
    std::size_t made = cv->cellsCreated();
    // Eleven cells fill the screen; one spare is allowed.
    EXPECT_LE(made, 12u);
    // Steps of 37 do not line up with rows of 40, so rows are often cut at the edges. After 50
    // steps the offset is 1850: the top edge lies in row 46 (1840 to 1880) and the bottom edge,
    // 2290, in row 57 (2280 to 2320), which makes twelve visible rows.
    for (int step = 0; step < 50; ++step) driver.scroll(*cv, 37);
    EXPECT_EQ(cv->contentOffset().y, 1850);
    EXPECT_EQ(shownIds(), expectedIds(46, 12));
    EXPECT_LE(cv->cellsCreated(), made + 2) << "scrolling made new cells instead of reusing";
    int resets = 0;
    for (auto* c : cv->visibleCells()) resets += static_cast<ItemCell*>(c)->resets;
    EXPECT_GT(resets, 0);
}

TEST_F(CollectionViewTest, BatchUpdatesKeepTheRightCellsVisible) {
    // Kept to check identity later: an item that only shifts must keep the very same cell.
    ui::CollectionViewCell* cellOf5 = cv->cellForItemAtIndexPath({0, 5});
    std::size_t made = cv->cellsCreated();
    // Delete items 1 and 2, insert two new ones at the top, move item 8 to row 3, reload row 6 (after).
    items.ids.erase(items.ids.begin() + 1, items.ids.begin() + 3);
    items.ids.insert(items.ids.begin(), {1000, 1001});
    // Two deletions and two insertions above it cancel out, so item 8 is at index 8 again. Its row
    // before the update and its index here agree for that reason.
    int eight = items.ids[8];
    items.ids.erase(items.ids.begin() + 8);
    items.ids.insert(items.ids.begin() + 3, eight);
    bool finished = false;
    cv->performBatchUpdates(
        [&] {
            // Deletions and the source of the move use rows from before the update; insertions and
            // the target of the move use rows from after it. The order of the calls therefore does
            // not shift the numbers.
            cv->deleteItemsAtIndexPaths({{0, 1}, {0, 2}});
            cv->insertItemsAtIndexPaths({{0, 0}, {0, 1}});
            cv->moveItemAtIndexPath({0, 8}, {0, 3});
        },
        [&](bool f) { finished = f; });
    // Checked without a wait: both layout hooks have run by the time performBatchUpdates()
    // returns, though the animation goes on.
    EXPECT_EQ(layout->prepared, 1);
    EXPECT_EQ(layout->finalized, 1);
    EXPECT_EQ(layout->inserted, (std::vector<ui::IndexPath>{{0, 0}, {0, 1}}));
    EXPECT_EQ(shownIds(), expectedIds(0, 11));
    // [1000, 1001, 0, 8, 3, 4, 5, ...]: item 5 moved down to row 6 and kept its cell.
    EXPECT_EQ(cv->cellForItemAtIndexPath({0, 6}), cellOf5);
    ASSERT_TRUE(driver.runUntil([&] { return finished; }));
    EXPECT_EQ(shownIds(), expectedIds(0, 11));
    // With eleven cells on screen, all the others ever made must be back in the pool. This is
    // checked after completion, since cells of deleted items may stay in use while they disappear.
    EXPECT_EQ(cv->pooledCells("item"), 0u + (cv->cellsCreated() - 11));
    EXPECT_LE(cv->cellsCreated(), made + 2);
    // No cell may be left partly faded, as the pool would pass that on to another item.
    for (auto* c : cv->visibleCells()) EXPECT_EQ(c->alpha(), 1);

    // Reload keeps the position and refills the cell.
    items.ids[4] = 4444;
    cv->reloadItemsAtIndexPaths({{0, 4}});
    EXPECT_EQ(shownIds(), expectedIds(0, 11));
}

TEST_F(CollectionViewTest, AppearingItemsStartFromTheLayoutsInitialAttributes) {
    items.ids.insert(items.ids.begin(), 500);
    bool done = false;
    cv->performBatchUpdates([&] { cv->insertItemsAtIndexPaths({{0, 0}}); }, [&](bool) { done = true; });
    auto* fresh = cv->cellForItemAtIndexPath({0, 0});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->frame(), ui::Rect(0, 0, 390, 40));  // the model is at its place at once
    // Read before any wait: the widget is still at its start while the cell's frame already gives
    // the final place.
    QRect shown = fresh->widget()->geometry();
    EXPECT_EQ(shown.y(), -45) << "drawn from 1.125 x its height above";
    ASSERT_TRUE(driver.runUntil([&] { return done; }));
    EXPECT_EQ(fresh->widget()->geometry().y(), 0);
    EXPECT_EQ(fresh->alpha(), 1);
}

TEST_F(CollectionViewTest, CountsThatDoNotAddUpReloadEverything) {
    items.ids.erase(items.ids.begin());
    bool done = false;
    // Claims an insert, but the data source lost an item: everything reloads.
    cv->performBatchUpdates([&] { cv->insertItemsAtIndexPaths({{0, 0}}); }, [&](bool) { done = true; });
    // One insertion into 100 items would give 101, but the data source reports 99. The view takes
    // the data source's number.
    EXPECT_EQ(cv->numberOfItemsInSection(0), 99);
    EXPECT_EQ(shownIds(), expectedIds(0, 11));
    EXPECT_TRUE(driver.runUntil([&] { return done; }));
}

TEST_F(CollectionViewTest, AReloadRepaintsTheCellsOnScreenAndLeavesTheListsUpdatesAsItFoundThem) {
    // The reload pauses the list's updates while it moves the cells; an owner may have paused them first.
    for (bool pausedByOwner : {false, true}) {
        SCOPED_TRACE(pausedByOwner ? "paused by the owner" : "updates on");
        cv->widget()->setUpdatesEnabled(!pausedByOwner);
        driver.settle();
        // Reset after settling, so that only paints caused by the reload are counted.
        for (auto* c : cv->visibleCells()) static_cast<ItemCell*>(c)->paints = 0;
        // Gives each visible row another item: the first pass turns 0 to 10 into 99 to 89, the
        // second turns them back. A cell that was not repainted would thus show a wrong picture.
        std::reverse(items.ids.begin(), items.ids.end());
        cv->reloadData();
        EXPECT_EQ(cv->widget()->updatesEnabled(), !pausedByOwner);
        for (auto* c : cv->visibleCells()) {
            // In Qt a disabled parent disables its children too, so cells and labels are checked
            // as well: one left disabled on its own would stay blank after the list is enabled
            // again.
            EXPECT_EQ(c->widget()->updatesEnabled(), !pausedByOwner);
            EXPECT_EQ(static_cast<ItemCell*>(c)->label->widget()->updatesEnabled(), !pausedByOwner);
        }
        // In the paused pass this is the owner lifting its own pause. The cells cannot paint
        // before it, so the paint counts are read only afterwards.
        cv->widget()->setUpdatesEnabled(true);
        driver.settle();
        EXPECT_EQ(shownIds(), expectedIds(0, 11));
        for (auto* c : cv->visibleCells()) EXPECT_GT(static_cast<ItemCell*>(c)->paints, 0) << "a cell kept its old picture";
    }
}

TEST_F(CollectionViewTest, ItemsAddedAfterTheVisibleOnesKeepTheCellsOnScreen) {
    // kept is the result expected from insertItemsAfterVisibleItems(): true if the insertion was
    // taken in with the cells untouched, false if it was refused.
    struct Case {
        const char* what;
        int at, added, claimed;  // where the data source gains `added` ids; `claimed` index paths told
        bool kept;
    };
    // Rows 0 to 10 are on screen. Row 11 starts at 440, exactly the lower edge, so inserting there
    // still counts as after them, while row 5 would push visible rows down. In the last case the
    // model grows to 103 but the paths told account for 102.
    const Case cases[] = {
        {"past every item on screen", 20, 3, 3, true},
        {"right after the last item on screen", 11, 2, 2, true},
        {"before an item on screen", 5, 2, 2, false},
        {"counts that do not add up", 20, 3, 2, false},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, because the ids added by the case before are still in the model.
        items.ids.clear();
        for (int i = 0; i < 100; ++i) items.ids.push_back(i);
        cv->reloadData();
        std::map<ui::IndexPath, ui::CollectionViewCell*> before;
        for (auto ip : cv->indexPathsForVisibleItems()) before[ip] = cv->cellForItemAtIndexPath(ip);
        std::vector<ui::IndexPath> paths;
        for (int k = 0; k < c.added; ++k) items.ids.insert(items.ids.begin() + c.at + k, 1000 + k);
        for (int k = 0; k < c.claimed; ++k) paths.push_back({0, c.at + k});
        EXPECT_EQ(cv->insertItemsAfterVisibleItems(paths), c.kept) << c.what;
        // After a refusal the view still works with 100 items although the model has grown. The
        // caller has to reload to bring them together again.
        if (!c.kept) {
            EXPECT_EQ(cv->numberOfItemsInSection(0), 100) << c.what << ": nothing changed";
            cv->reloadData();
        }
        EXPECT_EQ(cv->numberOfItemsInSection(0), 100 + c.added) << c.what;
        EXPECT_EQ(cv->contentSize().height, 40.0 * (100 + c.added)) << c.what;
        EXPECT_EQ(shownIds(), expectedIds(0, 11)) << c.what;
        // Only an accepted insertion promises the same cell objects; a reload may hand them to
        // other rows.
        if (c.kept) {
            for (auto& [ip, cell] : before) EXPECT_EQ(cv->cellForItemAtIndexPath(ip), cell) << c.what << " " << ip.row;
        }
    }
}

TEST_F(CollectionViewTest, InvertedModePutsItemZeroAtTheBottom) {
    items.ids = {0, 1, 2, 3, 4};
    cv->reloadData();
    cv->setTransform(ui::AffineTransform::verticalFlip());
    driver.settle();
    ASSERT_TRUE(cv->isInverted());
    // Both this and the list's rectangle are converted to the same null target, so they share one
    // coordinate space with the flip applied and can be compared directly.
    auto windowRect = [&](int row) { return cv->cellForItemAtIndexPath({0, row})->convertRectToView(
                                         cv->cellForItemAtIndexPath({0, row})->bounds(), nullptr); };
    ui::Rect list = cv->convertRectToView(cv->bounds(), nullptr);
    EXPECT_EQ(windowRect(0).maxY(), list.maxY());
    // Rows stack upwards: the bottom of row 1 touches the top of row 0. Five rows of 40 put the
    // top of row 4 200 points above the list's lower edge.
    EXPECT_EQ(windowRect(1).maxY(), windowRect(0).y());
    EXPECT_EQ(windowRect(4).y(), list.maxY() - 200);
    // Layout coordinates are not flipped.
    EXPECT_EQ(cv->indexPathForItemAtPoint({10, 5}), (ui::IndexPath{0, 0}));

    // Many items: the wheel towards the member scrolls to older items (up the list, visually).
    items.ids.clear();
    for (int i = 0; i < 100; ++i) items.ids.push_back(i);
    cv->reloadData();
    // The driver's distance is as seen on screen, so the flip reverses its sign: -200 moves the
    // offset to +200, whereas without the flip +37 added 37. An offset of 200 skips five rows,
    // which puts row 5 at the bottom.
    driver.scroll(*cv, -200);
    EXPECT_EQ(cv->contentOffset().y, 200);
    EXPECT_EQ(shownIds(), expectedIds(5, 11));
    EXPECT_EQ(windowRect(5).maxY(), list.maxY());
    // A tap finds the cell shown at the bottom.
    ASSERT_TRUE(driver.tap("item-5"));
    EXPECT_EQ(items.selected, (std::vector<ui::IndexPath>{{0, 5}}));
}

TEST_F(CollectionViewTest, ScrollToItemPlacesItWhereAsked) {
    // Row 50 covers 2000 to 2040 in a view 440 high. Centred, its middle at 2020 goes to half the
    // height, giving 1800; at the bottom, its end meets the lower edge, giving 1600. Top comes
    // twice, so it is reached once from above and once from below.
    struct Case {
        ui::CollectionViewScrollPosition position;
        double offset;
    };
    const std::vector<Case> cases = {
        {ui::CollectionViewScrollPosition::Top, 2000},
        {ui::CollectionViewScrollPosition::CenteredVertically, 2000 + 20 - 220},
        {ui::CollectionViewScrollPosition::Bottom, 2040 - 440},
        {ui::CollectionViewScrollPosition::Top, 2000},
    };
    for (const auto& c : cases) {
        cv->scrollToItemAtIndexPath({0, 50}, c.position, false);
        EXPECT_EQ(cv->contentOffset().y, c.offset) << int(c.position);
        // Without animation the target's cell must exist as soon as the call returns.
        EXPECT_NE(cv->cellForItemAtIndexPath({0, 50}), nullptr);
    }
    // Row 99 starts at 3960, but the offset cannot pass 3560, where the end of the content meets
    // the lower edge.
    cv->scrollToItemAtIndexPath({0, 99}, ui::CollectionViewScrollPosition::Top, false);
    EXPECT_EQ(cv->contentOffset().y, 4000 - 440) << "clamped to the end";
}

}  // namespace
