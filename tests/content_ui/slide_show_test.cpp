// The slide shows: the paged one's counter and ends, and the carousel's spacing and item sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "app/app_fixture.h"
#include "content_ui/MySectionsViewController.h"
#include "content_ui/MySlideShowViewController.h"
#include "platform/ui/gestures.h"
#include "platform/ui/navigation_controller.h"

namespace {

// Each picture is three times as wide as it is high and has its own colour, a multiple of the
// first: the third is 0x306090.
std::vector<ui::Image> pictures(int n) {
    std::vector<ui::Image> out;
    for (int i = 0; i < n; ++i) out.push_back(ui::Image::filled(ui::Size{300, 100}, ui::Color::rgb(0x102030u * (i + 1))));
    return out;
}

class SlideShowTest : public ::testing::Test {
protected:
    void SetUp() override { ui::Application::shared(); }
    // Wraps the screen in a navigation controller, shows it in the window and lets the driver
    // settle before handing it back. The concrete type is kept, so a test can call the screen's
    // own accessors; the controller stays in the fixture for the length of the test.
    template <class Screen>
    std::shared_ptr<Screen> show(std::shared_ptr<Screen> screen) {
        nav = std::make_shared<ui::NavigationController>(screen);
        driver.showWindow(nav);
        driver.settle();
        return screen;
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::NavigationController> nav;
};

TEST_F(SlideShowTest, CounterFollowsThePagesAndPagingStopsAtBothEnds) {
    auto slides = show(std::make_shared<MySlideShowViewController>("Seven", pictures(7)));
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "1/7"; }));
    auto& first = *slides->pageController().viewControllers().front();
    // Nothing comes before the first page: paging does not wrap round to the last one.
    EXPECT_EQ(slides->viewControllerBeforeViewController(slides->pageController(), first), nullptr);
    ASSERT_TRUE(driver.swipe(*slides->view(), ui::SwipeLeft));
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "2/7"; }));
    // Five of these swipes go from 2/7 to 7/7; the sixth is one too many and must leave the
    // counter where it is. The results are not asserted, since that last swipe has no page to turn
    // to.
    for (int i = 0; i < 6; ++i) driver.swipe(*slides->view(), ui::SwipeLeft);
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "7/7"; }));
    auto* last = dynamic_cast<MySlideShowPageViewController*>(slides->pageController().viewControllers().front().get());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 6);
    // Despite its name this holds the last index, not the number of pages: with seven pictures it
    // is 6 while the counter reads 7/7.
    EXPECT_EQ(last->totalPages, 6);
    EXPECT_EQ(slides->viewControllerAfterViewController(slides->pageController(), *last), nullptr);
}

TEST_F(SlideShowTest, OnePictureReadsOneOfOneAndIsCentredWithOneExtraPoint) {
    auto slides = show(std::make_shared<MySlideShowViewController>("One", pictures(1)));
    ASSERT_TRUE(driver.runUntil([&] { return slides->counterText() == "1/1"; }));
    auto* page = dynamic_cast<MySlideShowPageViewController*>(slides->pageController().viewControllers().front().get());
    ASSERT_TRUE(page);
    EXPECT_EQ(slides->viewControllerAfterViewController(slides->pageController(), *page), nullptr);
    auto inset = page->scrollView().contentInset();
    double s = page->scrollView().bounds().size.height, i = page->imageView().bounds().size.height;
    // The picture has to be lower than the scroll view, or there would be no space left to share
    // out above and below it.
    EXPECT_LT(i, s);
    // Half the free height goes above the picture and half below, plus one point at the bottom. A
    // picture 200 high in a view 600 high gets 200 above and 201 below, so picture and insets
    // together come to one point more than the view's height.
    EXPECT_DOUBLE_EQ(inset.top, s / 2 - i / 2);
    EXPECT_DOUBLE_EQ(inset.bottom, s / 2 - i / 2 + 1);
}

TEST_F(SlideShowTest, CarouselSpacingAndItemSize) {
    auto carousel = show(std::make_shared<MySlideShowCarouselViewController>("Carousel", pictures(3)));
    auto& view = carousel->myCarousel();
    // The last argument is the value the carousel would use by itself: Spacing replaces it with
    // 0.4, while Wrap hands it back unchanged.
    EXPECT_EQ(carousel->valueForOption(view, ui::CarouselOption::Spacing, 1.0), 0.4);
    EXPECT_EQ(carousel->valueForOption(view, ui::CarouselOption::Wrap, 1.0), 1.0);
    // The picture inside an item: three quarters of the carousel's width, eight tenths of its height, in whole
    // points (the carousel itself scales the item around it).
    auto item = carousel->viewForItemAtIndex(view, 1, nullptr);
    ASSERT_EQ(item->subviews().size(), 1u);
    auto picture = item->subviews().front()->frame().size;
    // Rounded down, not to the nearest: a carousel 375 wide gives 281.25 and so 281.
    EXPECT_DOUBLE_EQ(picture.width, std::floor(0.75 * view.frame().size.width));
    EXPECT_DOUBLE_EQ(picture.height, std::floor(0.8 * view.frame().size.height));
    // Asking again for index 1 must give the very same object, so an item is kept after it is
    // first made and not built anew for each request.
    EXPECT_EQ(carousel->viewForItemAtIndex(view, 1, nullptr), item);
    EXPECT_EQ(carousel->numberOfItemsInCarousel(view), 3);
}

TEST(SectionBadge, CountsBelowOneAreHidden) {
    ui::Application::shared();
    MySectionBadgeTableViewCell cell;
    // Each pair is a count and the text expected for it, null meaning a hidden label. One cell
    // takes them all in turn, so -2 after 1234 also checks that a label already showing is hidden
    // again.
    for (auto [count, shown] : {std::pair<std::int64_t, const char*>{0, nullptr}, {7, "7"}, {1234, "1234"}, {-2, nullptr}}) {
        cell.setUnreadNum(count);
        EXPECT_EQ(cell.unreadLabel().isHidden(), shown == nullptr) << count;
        if (shown) { EXPECT_EQ(cell.unreadLabel().text(), shown); }
    }
}

}  // namespace
