// Popup menus answer once (a choice or a cancel) and keep touches from the
// screen below; banners slide in, take a tap, and leave by themselves.
#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/animation.h"
#include "platform/ui/banner.h"
#include "platform/ui/button.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

class PopupBannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        under = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(0, 600, 390, 44));
        under->setTitle("Below");
        under->addTarget(ui::TouchUpInside, [this](ui::Control&) { ++belowTaps; });
        screen->view()->addSubview(under);
        driver.settle();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::Button> under;
    int belowTaps = 0;
};

TEST_F(PopupBannerTest, PopupMenuAnswersOnceAndIsModal) {
    std::vector<std::optional<int>> answers;
    auto menu = std::make_shared<ui::PopupMenu>(std::vector<std::string>{"Copy", "Reply", "Delete"});
    menu->showInWindow(*driver.window(), ui::Point{300, 800}, [&](std::optional<int> i) { answers.push_back(i); });
    driver.settle();
    ui::View* panel = driver.findByName("popupMenu");
    ASSERT_NE(panel, nullptr);
    EXPECT_LE(panel->frame().maxX(), driver.window()->frame().width()) << "kept inside the window";
    EXPECT_LE(panel->frame().maxY(), driver.window()->frame().height());
    EXPECT_FALSE(driver.tap("Below")) << "the menu's overlay lies over the screen";
    EXPECT_FALSE(driver.answerPopupMenu("Forward"));
    ASSERT_TRUE(driver.answerPopupMenu("Reply"));
    EXPECT_FALSE(menu->isShown());
    EXPECT_FALSE(driver.answerPopupMenu("Reply")) << "answered once";

    menu->showInWindow(*driver.window(), ui::Point{10, 10}, [&](std::optional<int> i) { answers.push_back(i); });
    driver.settle();
    ASSERT_TRUE(driver.tap("popupMenuOverlay"));  // outside the panel: cancel
    EXPECT_EQ(answers, (std::vector<std::optional<int>>{1, std::nullopt}));
    EXPECT_EQ(ui::PopupMenu::shownMenu(), nullptr);
    EXPECT_TRUE(driver.tap("Below"));
    EXPECT_EQ(belowTaps, 1);
}

TEST_F(PopupBannerTest, BannerSlidesInTakesATapAndLeavesByItself) {
    int opened = 0;
    auto banner = ui::BannerView::show("Ann", "See you at eight", [&] { ++opened; }, 0.5);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->frame(), ui::Rect(0, 0, 390, ui::BannerView::kHeight));
    EXPECT_LT(banner->widget()->geometry().y(), 0) << "slides in from above";
    ASSERT_TRUE(driver.runUntil([] { return ui::runningAnimationCount() == 0; }));
    ASSERT_TRUE(driver.tap("banner"));
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(driver.runUntil([&] { return banner->superview() == nullptr; }));

    auto second = ui::BannerView::show("Bob", "Hello", {}, 0.3);
    auto third = ui::BannerView::show("Cid", "Replaces Bob", {}, 0.3);
    EXPECT_EQ(second->superview(), nullptr);
    EXPECT_EQ(ui::BannerView::current(), third.get());
    ASSERT_TRUE(driver.runUntil([&] { return third->superview() == nullptr; }));
    EXPECT_EQ(ui::BannerView::current(), nullptr);
    EXPECT_EQ(opened, 1);
}

}  // namespace
