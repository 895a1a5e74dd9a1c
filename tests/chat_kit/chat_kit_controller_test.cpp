// The kit's controller on a headless window: list editing by index sets, insert and delete animations
// of an inverted list, the keyboard and input-panel tracking of the list's insets, and size changes that
// keep the anchored item in place.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>

#include "chat_kit/ORVChatViewController.h"
#include "chat_kit/TGChatInputTextPanel.h"
#include "platform/ui/animation.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"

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
