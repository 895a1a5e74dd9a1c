// Scroll views: a drag let go with speed glides and can be stopped; the wheel
// pulls past an end only where the view always bounces; zooming resizes the
// delegate's view within the scale limits, also by Ctrl+wheel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>

#include "platform/ui/gestures.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

class Zooming : public ui::ScrollViewDelegate {
public:
    ui::View* zoomed = nullptr;
    int zooms = 0;
    std::vector<std::string> events;
    ui::View* viewForZoomingInScrollView(ui::ScrollView&) override { return zoomed; }
    void scrollViewDidZoom(ui::ScrollView&) override { ++zooms; }
    void scrollViewDidEndDragging(ui::ScrollView&, bool decelerate) override {
        events.push_back(decelerate ? "endDrag+glide" : "endDrag");
    }
    void scrollViewDidEndDecelerating(ui::ScrollView&) override { events.push_back("endGlide"); }
};

class ScrollZoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        scroll = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 300, 400));
        picture = std::make_shared<ui::View>(ui::Rect(0, 0, 300, 400));
        scroll->addSubview(picture);
        scroll->setContentSize({300, 4000});
        delegate.zoomed = picture.get();
        scroll->setScrollDelegate(&delegate);
        screen->view()->addSubview(scroll);
        driver.settle();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::ScrollView> scroll;
    std::shared_ptr<ui::View> picture;
    Zooming delegate;
};

TEST_F(ScrollZoomTest, AFastDragGlidesOnUntilStopped) {
    scroll->beginDragging();
    for (int i = 0; i < 3; ++i) scroll->dragBy(40);
    scroll->endDragging();
    EXPECT_TRUE(scroll->isDecelerating());
    ASSERT_TRUE(driver.runUntil([&] { return scroll->contentOffset().y > 150; }));
    scroll->stopScrolling();
    double stoppedAt = scroll->contentOffset().y;
    EXPECT_FALSE(scroll->isDecelerating());
    driver.runFor(0.1);
    EXPECT_EQ(scroll->contentOffset().y, stoppedAt);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"endDrag+glide", "endGlide"}));
}

// A list that loads more when pulled past an end must see the pull from the wheel too.
TEST_F(ScrollZoomTest, TheWheelPullsPastAnEndOnlyWhereTheViewAlwaysBounces) {
    struct Case {
        bool bounce;
        double from, wheel, pulledTo, restsAt;
    };
    const double end = 4000 - 400, pull = ui::ScrollView::kMaxWheelPull;
    const Case cases[] = {
        {false, end, 100, end, end},                  // stops at the end
        {false, 0, -100, 0, 0},
        {true, end, 100, end + 100, end},             // pulled on, springs back
        {true, end - 100, 1000, end + pull, end},     // by a limited length
        {true, 0, -100, -100, 0},                     // at the other end too
        {true, 1000, 100, 1100, 1100},                // inside the content: scrolls
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bounce " << c.bounce << ", from " << c.from << ", wheel " << c.wheel);
        scroll->setAlwaysBounceVertical(c.bounce);
        scroll->setContentOffset({0, c.from});
        driver.scroll(*scroll, c.wheel);
        EXPECT_EQ(scroll->contentOffset().y, c.pulledTo);
        driver.runFor(ui::ScrollView::kWheelSpringBackMs / 1000.0 + 0.2);
        EXPECT_EQ(scroll->contentOffset().y, c.restsAt);
    }
}

TEST_F(ScrollZoomTest, ZoomScalesTheDelegatesViewWithinItsLimits) {
    scroll->setContentSize({300, 400});
    scroll->setZoomScale(2);
    EXPECT_EQ(scroll->zoomScale(), 1) << "limits 1..1 by default";
    scroll->setMaximumZoomScale(3);
    scroll->setMinimumZoomScale(0.5);
    scroll->setZoomScale(2);
    EXPECT_EQ(picture->frame().size, (ui::Size{600, 800}));
    EXPECT_EQ(scroll->contentSize(), (ui::Size{600, 800}));
    EXPECT_EQ(scroll->contentOffset(), (ui::Point{150, 200})) << "the middle stays in the middle";
    scroll->setZoomScale(10);
    EXPECT_EQ(scroll->zoomScale(), 3);
    driver.scroll(*scroll, 50);
    EXPECT_EQ(delegate.zooms, 2);

    // Ctrl+wheel towards the member zooms out.
    QWidget* w = scroll->widget();
    QPointF p(150, 200);
    QWheelEvent wheel(p, w->mapToGlobal(p), QPoint(0, 0), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &wheel);
    EXPECT_NEAR(scroll->zoomScale(), 3 / 1.25, 1e-9);
    EXPECT_EQ(picture->frame().width(), 300 * scroll->zoomScale());
}

TEST_F(ScrollZoomTest, PagingTurnsWholePagesOnSwipesAndReportsThePage) {
    scroll->setContentSize({900, 400});
    scroll->setPagingEnabled(true);
    EXPECT_EQ(scroll->numberOfPages(), 3);
    ASSERT_TRUE(driver.swipe(*scroll, ui::SwipeLeft));
    EXPECT_EQ(scroll->currentPage(), 1);
    EXPECT_EQ(scroll->contentOffset().x, 300);
    EXPECT_TRUE(driver.swipe(*scroll, ui::SwipeLeft));
    EXPECT_TRUE(driver.swipe(*scroll, ui::SwipeLeft));  // no fourth page
    EXPECT_EQ(scroll->currentPage(), 2);
    driver.swipe(*scroll, ui::SwipeRight);
    EXPECT_EQ(scroll->currentPage(), 1);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"endGlide", "endGlide", "endGlide"}));
    scroll->setPagingEnabled(false);
    driver.swipe(*scroll, ui::SwipeLeft);
    EXPECT_EQ(scroll->currentPage(), 1);
}

}  // namespace
