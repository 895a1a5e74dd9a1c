// The kit's controller on a headless window: list editing by index sets, insert and delete animations
// of an inverted list, the keyboard and input-panel tracking of the list's insets, and size changes that
// keep the anchored item in place.
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <cfloat>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "chat_kit/ORVChatViewController.h"
#include "chat_kit/TGChatInputTextPanel.h"
#include "platform/ui/animation.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"

namespace {

struct FixedLayout : ORVChatItemCellLayout {
    explicit FixedLayout(double h, std::string name = {}) : fixed(h), name(std::move(name)) {
        setReuseIdentifier(ORVChatItemCell::kReuseIdentifier);
        setHeight(h);
    }
    void calculateLayout() override { setHeight(fixed); }
    double fixed;
    std::string name;
};

class TestChat : public ORVChatViewController {
public:
    std::shared_ptr<ORVChatInputPanel> makeInputPanel(ui::Rect frame) override {
        return std::make_shared<TGChatInputTextPanel>(frame);
    }
    LayoutClass cellLayoutClassForItemType(const Item& item) const override {
        if (!std::any_cast<double>(&item)) return {};
        return [](const Item& item, double width, std::weak_ptr<ORVChatViewController> vc) -> ORVChatItemCellLayoutPtr {
            auto layout = std::make_shared<FixedLayout>(std::any_cast<double>(item));
            layout->setWidth(width);
            layout->setVc(std::move(vc));
            return layout;
        };
    }
    void viewWillAppear(bool) override {
        if (collectionView()) return;
        setContainerViewXib(view().get());
        loadChatStuff();
        collectionView()->registerClass<ORVChatItemCell>(ORVChatItemCell::kReuseIdentifier);
    }
    std::string names() {
        std::string out;
        for (auto& l : layouts()) out += static_cast<FixedLayout&>(*l).name;
        return out;
    }
};

std::vector<ORVChatItemCellLayoutPtr> named(const std::string& names, double h = 40) {
    std::vector<ORVChatItemCellLayoutPtr> out;
    for (char c : names) out.push_back(std::make_shared<FixedLayout>(h, std::string(1, c)));
    return out;
}

class KitControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        chat = std::make_shared<TestChat>();
        driver.showWindow(chat);
        driver.settle();
        ASSERT_NE(chat->collectionView(), nullptr);
    }
    // Items "a" to "z", 60 points each, shown at the newest end.
    void showAlphabet() {
        ORVChatViewController::IndexSet all;
        for (std::size_t i = 0; i < 26; ++i) all.insert(i);
        chat->insertLayouts(named("abcdefghijklmnopqrstuvwxyz", 60), all, false);
        chat->scrollToBottomAnimated(false);
    }
    ui::TestDriver driver;
    std::shared_ptr<TestChat> chat;
};

TEST_F(KitControllerTest, ListEditingFollowsIndexSets) {
    EXPECT_TRUE(chat->isScrolledAtCollectionViewTop());
    EXPECT_TRUE(chat->isScrolledAtCollectionViewBottom());
    chat->updateCellLayouts();  // empty: nothing happens

    chat->insertLayouts(named("abc"), {0, 1, 2}, false);
    chat->insertLayouts(named("xy"), {0, 1, 2}, false);
    EXPECT_EQ(chat->names(), "abc") << "two layouts for three indexes change nothing";
    chat->insertLayouts(named("xy"), {0, 2}, false);
    EXPECT_EQ(chat->names(), "xaybc");
    chat->deleteLayoutsAtIndexes({1, 2}, false);
    EXPECT_EQ(chat->names(), "xbc");
    chat->updateLayoutAtIndex(3, named("z").front(), false);
    EXPECT_EQ(chat->names(), "xbc") << "an index at the count changes nothing";
    chat->updateLayoutAtIndex(1, named("z").front(), false);
    EXPECT_EQ(chat->names(), "xzc");
    EXPECT_EQ(chat->collectionView()->numberOfItemsInSection(0), 3);
    EXPECT_EQ(chat->createLayoutWithItem(std::string("not shown")), nullptr);
    auto made = chat->createLayoutWithItem(12.0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->height(), 12);
    EXPECT_EQ(made->vc().get(), chat.get());
}

TEST_F(KitControllerTest, InsertsAndDeletesInBlocksOrScattered) {
    struct Case {
        const char* start;
        const char* inserted;
        ORVChatViewController::IndexSet insertAt;
        ORVChatViewController::IndexSet deleteAt;
        const char* expected;
    };
    const Case cases[] = {
        {"abcde", "xy", {0, 1}, {}, "xyabcde"},      // newer items at the front
        {"abcde", "xy", {5, 6}, {}, "abcdexy"},      // older items at the back
        {"abcde", "xy", {2, 3}, {}, "abxycde"},      // one block inside
        {"abcde", "xyz", {0, 3, 7}, {}, "xabycdez"}, // scattered
        {"abcde", "", {}, {0, 1}, "cde"},
        {"abcde", "", {}, {3, 4, 5, 9}, "abc"},      // indexes past the end are skipped
        {"abcde", "", {}, {0, 2, 3}, "be"},
    };
    for (const auto& c : cases) {
        chat->deleteLayoutsAtIndexes([&] {
            ORVChatViewController::IndexSet all;
            for (std::size_t i = 0; i < chat->layouts().size(); ++i) all.insert(i);
            return all;
        }(), false);
        ORVChatViewController::IndexSet all;
        for (std::size_t i = 0; i < std::string(c.start).size(); ++i) all.insert(i);
        chat->insertLayouts(named(c.start), all, false);
        if (!c.insertAt.empty()) chat->insertLayouts(named(c.inserted), c.insertAt, false);
        if (!c.deleteAt.empty()) chat->deleteLayoutsAtIndexes(c.deleteAt, false);
        EXPECT_EQ(chat->names(), c.expected) << c.start << " " << c.inserted;
        EXPECT_EQ(chat->collectionView()->numberOfItemsInSection(0), int(chat->layouts().size()));
        EXPECT_EQ(chat->collectionLayout()->numberOfItems(), chat->layouts().size());
    }
}

// The list stacks from its own copy of the sizes, and new front items alone where nothing else changed:
// every edit, and every size a listed layout takes afterwards, must show in the frames as if each
// layout were read afresh.
TEST_F(KitControllerTest, StackFollowsEditsAndLaterSizeChangesOfListedLayouts) {
    auto& stack = *chat->collectionLayout();
    double width = chat->collectionView()->bounds().width();
    auto layoutAt = [&](std::size_t i) { return chat->layouts()[i]; };
    struct Step {
        const char* what;
        std::function<void()> edit;
    };
    const Step steps[] = {
        {"block at the front", [&] { chat->insertLayouts(named("abcde", 40), {0, 1, 2, 3, 4}, false); }},
        {"block at the front again", [&] { chat->insertLayouts(named("xy", 64), {0, 1}, false); }},
        {"block at the back", [&] { chat->insertLayouts(named("pq", 30), {7, 8}, false); }},
        {"scattered", [&] { chat->insertLayouts(named("mn", 50), {1, 5}, false); }},
        {"delete", [&] { chat->deleteLayoutsAtIndexes({0, 4}, false); }},
        {"update", [&] { chat->updateLayoutAtIndex(2, named("u", 90).front(), false); }},
        {"a listed layout grows", [&] { layoutAt(3)->setHeight(120); }},
        // New front items are stacked alone only while nothing behind them changed.
        {"block at the front after a size change", [&] { chat->insertLayouts(named("f", 44), {0}, false); }},
        {"a listed layout laid out at another width", [&] {
             layoutAt(1)->setWidth(width / 2);
             static_cast<FixedLayout&>(*layoutAt(1)).fixed = 77;
         }},
        {"a deleted layout changes", [&] {
             auto gone = layoutAt(0);
             chat->deleteLayoutsAtIndexes({0}, false);
             gone->setHeight(500);
         }},
        {"block at the front, last", [&] { chat->insertLayouts(named("gh", 33), {0, 1}, false); }},
    };
    for (const auto& step : steps) {
        step.edit();
        stack.prepareLayout();
        double expectedHeight = 0;
        auto expected = stack.layoutAttributesForLayouts(chat->layouts(), width, DBL_MAX, &expectedHeight);
        ASSERT_EQ(stack.numberOfItems(), expected.size()) << step.what;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto got = stack.layoutAttributesForItemAtIndexPath(ui::IndexPath{0, int(i)});
            ASSERT_TRUE(got) << step.what;
            EXPECT_EQ(got->frame, expected[i].frame) << step.what << ", item " << i;
        }
        EXPECT_EQ(stack.collectionViewContentSize().height, expectedHeight) << step.what;
    }
    EXPECT_EQ(layoutAt(2)->height(), 77) << "the layout laid out at another width was measured again";
}

// An older page added past every item on screen moves nothing shown: the cells keep their items (no
// reload hands them out again) and the scroll position stays; scrolling on shows the new items.
TEST_F(KitControllerTest, AnOlderPageAtTheFarEndKeepsTheCellsOnScreen) {
    for (bool atOldest : {false, true}) {
        chat->deleteLayoutsAtIndexes([&] {
            ORVChatViewController::IndexSet all;
            for (std::size_t i = 0; i < chat->layouts().size(); ++i) all.insert(i);
            return all;
        }(), false);
        showAlphabet();
        auto* list = chat->collectionView();
        if (atOldest) chat->scrollToTopAnimated(false);
        driver.settle();
        std::map<int, std::pair<ui::CollectionViewCell*, ORVChatItemCellLayoutPtr>> shown;
        for (auto* cell : list->visibleCells())
            shown[list->indexPathForCell(*cell)->row] = {cell, static_cast<ORVChatItemCell*>(cell)->layout()};
        ASSERT_FALSE(shown.empty());
        auto offset = list->contentOffset();
        double height = list->contentSize().height;

        chat->insertLayouts(named("XYZ", 40), {26, 27, 28}, false);
        EXPECT_EQ(chat->names(), "abcdefghijklmnopqrstuvwxyzXYZ");
        EXPECT_EQ(list->numberOfItemsInSection(0), 29);
        EXPECT_EQ(list->contentSize().height, height + 120);
        EXPECT_EQ(list->contentOffset(), offset) << "at oldest: " << atOldest;
        for (const auto& [row, before] : shown) {
            auto* cell = list->cellForItemAtIndexPath(ui::IndexPath{0, row});
            EXPECT_EQ(cell, before.first) << "row " << row << ", at oldest: " << atOldest;
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(static_cast<ORVChatItemCell*>(cell)->layout(), before.second);
        }
        if (atOldest) {
            chat->scrollToTopAnimated(false);
            auto* added = list->cellForItemAtIndexPath(ui::IndexPath{0, 28});
            ASSERT_NE(added, nullptr) << "scrolling on shows the new oldest item";
            EXPECT_EQ(static_cast<ORVChatItemCell*>(added)->layout(), chat->layouts()[28]);
        }
    }
}

// A reload after a newer item lands (or the newest goes) hands every item still on screen the cell
// that showed it, so those cells only move; the cell freed or needed is the only one refilled.
TEST_F(KitControllerTest, AReloadKeepsEachItemOnScreenInTheCellThatShowedIt) {
    struct Case {
        const char* what;
        std::function<void(TestChat&)> edit;
    };
    const Case cases[] = {
        {"a newer item", [](TestChat& c) { c.insertLayouts(named("N", 60), {0}, false); }},
        {"the newest item gone", [](TestChat& c) { c.deleteLayoutsAtIndexes({0}, false); }},
        {"a taller newer item", [](TestChat& c) { c.insertLayouts(named("T", 150), {0}, false); }},
    };
    for (const auto& test : cases) {
        showAlphabet();
        driver.settle();
        auto* list = chat->collectionView();
        std::map<const ORVChatItemCellLayout*, ui::CollectionViewCell*> before;
        for (auto* cell : list->visibleCells()) before[static_cast<ORVChatItemCell*>(cell)->layout().get()] = cell;
        ASSERT_GT(before.size(), 3u);

        test.edit(*chat);
        int kept = 0;
        for (auto* cell : list->visibleCells()) {
            auto* item = static_cast<ORVChatItemCell*>(cell);
            auto row = list->indexPathForCell(*cell)->row;
            EXPECT_EQ(item->layout(), chat->layouts()[std::size_t(row)]) << test.what << ", row " << row;
            auto it = before.find(item->layout().get());
            if (it == before.end()) continue;
            EXPECT_EQ(cell, it->second) << test.what << ": the cell that showed row " << row << "'s item";
            ++kept;
        }
        EXPECT_GE(kept, int(before.size()) - 3) << test.what;
        chat->deleteLayoutsAtIndexes([&] {
            ORVChatViewController::IndexSet all;
            for (std::size_t i = 0; i < chat->layouts().size(); ++i) all.insert(i);
            return all;
        }(), false);
    }
}

TEST_F(KitControllerTest, InvertedInsertsSlideInAndDeletesFadeOut) {
    chat->insertLayouts(named("abc", 40), {0, 1, 2}, false);
    auto& layout = *chat->collectionLayout();
    layout.prepareLayout();  // the stack after the update; the deleted item's frame is the one before
    layout.prepareForCollectionViewUpdates({{ui::CollectionUpdateAction::Insert, std::nullopt, ui::IndexPath{0, 1}},
                                            {ui::CollectionUpdateAction::Delete, ui::IndexPath{0, 2}, std::nullopt}});
    auto appearing = layout.initialLayoutAttributesForAppearingItemAtIndexPath(ui::IndexPath{0, 1});
    ASSERT_TRUE(appearing);
    EXPECT_EQ(appearing->alpha, 0);
    EXPECT_EQ(appearing->transform, ui::AffineTransform::translation(0, -45));
    EXPECT_FALSE(layout.initialLayoutAttributesForAppearingItemAtIndexPath(ui::IndexPath{0, 0}));
    auto disappearing = layout.finalLayoutAttributesForDisappearingItemAtIndexPath(ui::IndexPath{0, 2});
    ASSERT_TRUE(disappearing);
    EXPECT_EQ(disappearing->alpha, 0);
    EXPECT_EQ(disappearing->frame, ui::Rect(0, 8 + 80, chat->cellWidth(), 40));
    layout.finalizeCollectionViewUpdates();
    EXPECT_FALSE(layout.initialLayoutAttributesForAppearingItemAtIndexPath(ui::IndexPath{0, 1}));

    ORVChatCollectionViewLayout plain(false);
    plain.prepareForCollectionViewUpdates({{ui::CollectionUpdateAction::Insert, std::nullopt, ui::IndexPath{0, 0}}});
    EXPECT_FALSE(plain.initialLayoutAttributesForAppearingItemAtIndexPath(ui::IndexPath{0, 0}));
}

TEST_F(KitControllerTest, KeyboardAndPanelHeightMoveTheNewestEdgeInset) {
    auto& list = *chat->collectionView();
    EXPECT_EQ(list.contentInset().top, 45);
    showAlphabet();
    EXPECT_EQ(list.contentOffset().y, -45);

    driver.raiseKeyboard(260);
    driver.runFor(0.5);
    EXPECT_EQ(chat->keyboardHeight(), 260);
    EXPECT_EQ(list.contentInset().top, 260 + 45);
    EXPECT_EQ(list.contentOffset().y, -(260 + 45)) << "the newest item stays above the panel";
    double windowHeight = chat->containerView()->bounds().height();
    EXPECT_EQ(chat->inputPanel()->frame().maxY(), windowHeight - 260) << "the panel sits on the keyboard";

    chat->inputPanel_willChangeHeight(*chat->inputPanel(), 60, 0, 0);
    EXPECT_EQ(list.contentInset().top, 260 + 60);
    EXPECT_EQ(list.contentOffset().y, -(260 + 60)) << "moved by the 15-point difference";

    driver.lowerKeyboard();
    driver.runFor(0.5);
    EXPECT_EQ(chat->keyboardHeight(), 0);
    EXPECT_EQ(list.contentInset().top, chat->inputPanel()->frame().height());
}

TEST_F(KitControllerTest, ATapOnTheTopStripScrollsToTheTopOnlyWhenNotThere) {
    showAlphabet();
    ASSERT_FALSE(chat->isScrolledAtTop());
    ASSERT_TRUE(driver.tap("scrollToTopStrip"));
    ASSERT_TRUE(driver.runUntil([&] { return chat->isScrolledAtTop(); }));
    const double offset = chat->collectionView()->contentOffset().y;
    ASSERT_TRUE(driver.tap("scrollToTopStrip"));
    driver.runFor(0.3);
    EXPECT_EQ(chat->collectionView()->contentOffset().y, offset) << "already at the top: nothing moves";
}

TEST_F(KitControllerTest, ASizeChangeKeepsTheAnchoredItemAtItsPlace) {
    ORVChatViewController::IndexSet all;
    for (std::size_t i = 0; i < 40; ++i) all.insert(i);
    chat->insertLayouts(named(std::string(40, 'm'), 100), all, false);
    auto& list = *chat->collectionView();
    // Scrolled into the history: the anchor line lies 20 points into item 10.
    double itemTop = 8 + 10 * 100;
    list.setContentOffset(ui::Point{0, itemTop + 20 - list.contentInset().top});
    ui::Size old = chat->containerView()->bounds().size;
    chat->performSizeChangesWithDuration(0, ui::Size{old.width + 100, old.height - 50});
    EXPECT_EQ(list.frame().size, (ui::Size{old.width + 100, old.height - 50}));
    EXPECT_EQ(list.contentOffset().y + list.contentInset().top, itemTop + 20) << "same fraction of the same item";

    // Animated, the cells on screen slide to their new frames and end laid out at the new width.
    chat->performSizeChangesWithDuration(0.3, old);
    EXPECT_GT(ui::runningAnimationCount(), 0);
    driver.runFor(0.5);
    EXPECT_EQ(ui::runningAnimationCount(), 0);
    for (auto* cell : list.visibleCells()) {
        auto* chatCell = dynamic_cast<ORVChatItemCell*>(cell);
        ASSERT_TRUE(chatCell);
        EXPECT_EQ(chatCell->layout()->width(), old.width);
        EXPECT_EQ(chatCell->frame().width(), old.width);
    }

    // An empty list only goes back to its start.
    chat->deleteLayoutsAtIndexes(all, false);
    chat->performSizeChangesWithDuration(0, old);
    EXPECT_EQ(list.contentOffset().y, -list.contentInset().top);
}

// Cells in the list that it does not track as visible: the temporary ones of a size change.
std::vector<ORVChatItemCell*> temporaryCells(ORVChatCollectionView& list) {
    auto visible = list.visibleCells();
    std::vector<ORVChatItemCell*> out;
    for (auto& sub : list.subviews()) {
        auto* cell = dynamic_cast<ORVChatItemCell*>(sub.get());
        if (cell && !cell->isHidden() && std::find(visible.begin(), visible.end(), cell) == visible.end())
            out.push_back(cell);
    }
    return out;
}

ORVChatItemCell* temporaryCellOf(ORVChatCollectionView& list, const ORVChatItemCellLayoutPtr& layout) {
    for (auto* cell : temporaryCells(list))
        if (cell->layout() == layout) return cell;
    return nullptr;
}

ui::Rect shownRect(const ui::View& view) {
    QRect g = view.widget()->geometry();
    return ui::Rect(g.x(), g.y(), g.width(), g.height());
}

TEST_F(KitControllerTest, ItemsLeavingOnASizeChangeSlideOutThroughTemporaryCells) {
    showAlphabet();  // 26 items of 60 points from y 8, the newest at the bottom edge
    auto& list = *chat->collectionView();
    ui::Size old = chat->containerView()->bounds().size;
    const double shrink = 300;
    // The list keeps the newest edge: items whose frames lie in the top 300 points of the old screen leave.
    const double top = list.contentOffset().y;
    std::vector<std::size_t> leaving, staying;
    for (std::size_t i = 0; i < 26; ++i) {
        double minY = 8 + 60.0 * double(i), maxY = minY + 60;
        if (maxY > top && minY < top + old.height - shrink) staying.push_back(i);
        else if (maxY > top && minY < top + old.height) leaving.push_back(i);
    }
    ASSERT_GE(leaving.size(), 3u);
    std::map<std::size_t, ui::Rect> shownBefore;
    for (std::size_t i : leaving) {
        auto* cell = list.cellForItemAtIndexPath(ui::IndexPath{0, int(i)});
        ASSERT_TRUE(cell) << i;
        shownBefore[i] = shownRect(*cell);
    }
    const std::size_t farAway = 25;  // never on screen

    chat->performSizeChangesWithDuration(0.3, ui::Size{old.width - 40, old.height - shrink});
    EXPECT_EQ(temporaryCells(list).size(), leaving.size());
    for (std::size_t i : leaving) {
        auto* cell = temporaryCellOf(list, chat->layouts()[i]);
        ASSERT_TRUE(cell) << "item " << i << " left the screen without a temporary cell";
        // It starts where it showed (moved by the width change) at the old width...
        ui::Rect from = shownBefore[i];
        EXPECT_EQ(shownRect(*cell), ui::Rect(from.x() - 40, from.y(), from.width(), from.height())) << i;
        // ...and slides to the item's new place, beyond the list's new top edge.
        auto target = chat->collectionLayout()->layoutAttributesForItemAtIndexPath(ui::IndexPath{0, int(i)});
        ASSERT_TRUE(target);
        ui::Rect final = cell->frame();
        EXPECT_EQ(final.height(), target->frame.height());
        EXPECT_EQ(final.width(), old.width - 40);
        EXPECT_EQ(final.y(), 2 * list.contentOffset().y + list.frame().height() - target->frame.maxY()) << i;
        EXPECT_LE(final.maxY() - list.contentOffset().y, 0) << "the slide ends above the visible area";
    }
    EXPECT_FALSE(temporaryCellOf(list, chat->layouts()[farAway])) << "an item that was not on screen needs none";
    for (std::size_t i : staying) EXPECT_TRUE(list.cellForItemAtIndexPath(ui::IndexPath{0, int(i)})) << i;
    EXPECT_FALSE(list.clipsToBounds()) << "the list shows its cells beyond its edge during the slide";

    driver.runFor(0.15);
    auto* midway = temporaryCellOf(list, chat->layouts()[leaving.front()]);
    ASSERT_TRUE(midway) << "still sliding";
    double midY = shownRect(*midway).y();
    EXPECT_LT(midY, shownBefore[leaving.front()].y());
    EXPECT_GT(midY, midway->frame().y() - list.contentOffset().y);

    driver.runFor(0.5);
    EXPECT_EQ(ui::runningAnimationCount(), 0);
    EXPECT_TRUE(temporaryCells(list).empty()) << "the temporary cells go with the end of the slide";
    EXPECT_TRUE(list.clipsToBounds());

    // Without animation nothing slides, so no temporary cell is made.
    chat->performSizeChangesWithDuration(0, old);
    chat->performSizeChangesWithDuration(0, ui::Size{old.width, old.height - shrink});
    EXPECT_TRUE(temporaryCells(list).empty());
    EXPECT_TRUE(list.clipsToBounds());
}

TEST_F(KitControllerTest, ASwappedWindowSizeSlidesTheListWithTemporaryCells) {
    showAlphabet();
    auto& list = *chat->collectionView();
    ui::Size window = driver.window()->frame().size;
    auto* xib = chat->containerViewXib();
    ASSERT_TRUE(xib);
    // A turn to landscape: the new size is at most the container's swapped size.
    driver.resizeWindow(ui::Size{std::min(window.height, xib->frame().height()), std::min(window.width, xib->frame().width())});
    EXPECT_FALSE(temporaryCells(list).empty()) << "the items above the new top edge slide out";
    EXPECT_GT(ui::runningAnimationCount(), 0);
    EXPECT_FALSE(list.clipsToBounds());
    EXPECT_EQ(list.frame(), chat->containerView()->bounds()) << "the container's edge clips, as before the change";
    driver.runFor(0.6);
    EXPECT_FALSE(chat->isRotating());
    EXPECT_TRUE(temporaryCells(list).empty());
    EXPECT_EQ(ui::runningAnimationCount(), 0);
    for (auto* cell : list.visibleCells()) {
        auto* chatCell = dynamic_cast<ORVChatItemCell*>(cell);
        ASSERT_TRUE(chatCell);
        EXPECT_EQ(shownRect(*chatCell).width(), list.frame().width()) << "ends at the new width";
    }
}

TEST_F(KitControllerTest, AResizeWithTheKeyboardUpReachesTheList) {
    showAlphabet();
    auto& list = *chat->collectionView();
    driver.raiseKeyboard(260);
    driver.runFor(0.5);
    ASSERT_EQ(chat->keyboardHeight(), 260);
    ui::Size window = driver.window()->frame().size;
    // A desktop keyboard keeps its height when the window changes size: the list must still follow.
    driver.resizeWindow(ui::Size{window.width - 80, window.height - 40});
    driver.runFor(0.6);
    EXPECT_EQ(list.frame().size, chat->containerView()->bounds().size);
    EXPECT_EQ(chat->keyboardHeight(), 260);
    EXPECT_EQ(list.contentInset().top, 260 + chat->inputPanel()->frame().height());
    EXPECT_EQ(chat->inputPanel()->frame().maxY(), chat->containerView()->bounds().height() - 260);
    for (auto* cell : list.visibleCells()) EXPECT_EQ(cell->frame().width(), window.width - 80);
    driver.lowerKeyboard();
}

TEST(KitControllerLife, NoKeyboardNotificationReachesAGoneController) {
    ui::Application::shared();
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    driver.showWindow(root);
    {
        auto chat = std::make_shared<TestChat>();
        chat->loadViewIfNeeded();
        chat->viewWillAppear(false);
        std::weak_ptr<TestChat> weak = chat;
        chat.reset();
        EXPECT_TRUE(weak.expired()) << "no reference cycle through the panel or the views' blocks";
    }
    driver.raiseKeyboard(200);  // would reach a dangling controller if its observer stayed
    driver.lowerKeyboard();
    SUCCEED();
}

}  // namespace
