// Long presses and swipes recognized from real touches; the carousel and the
// page view controller follow swipes and report where they are.
#include "platform/ui/gestures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "platform/ui/animation.h"
#include "platform/ui/button.h"
#include "platform/ui/carousel_view.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/page_view_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Fixture for the recognizer, carousel and page tests: a shown window whose screen holds a plain
// 300 by 300 view, the pad. SetUp settles the driver before a test sends its first touch.
class GesturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        pad = std::make_shared<ui::View>(ui::Rect(20, 100, 300, 300));
        screen->view()->addSubview(pad);
        driver.settle();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::View> pad;
};

TEST_F(GesturesTest, LongPressBeginsAndEndsAndIsNoTap) {
    std::vector<std::string> seen;
    // The callback runs once for the start and once for the end of the press, and the location is
    // checked both times. It is given in the pad's own coordinates, so the middle of a 300 by 300
    // view is (150, 150) wherever the pad lies on the screen.
    pad->addGestureRecognizer(std::make_shared<ui::LongPressGestureRecognizer>([&](ui::LongPressGestureRecognizer& r) {
        seen.push_back(r.state() == ui::GestureRecognizerState::Began ? "began" : "ended");
        EXPECT_EQ(r.locationInView(pad.get()), (ui::Point{150, 150}));
    }));
    // Both recognizers write to the same list, so a long press that also counted as a tap would
    // leave a third entry and fail the comparison.
    pad->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([&](auto&) { seen.push_back("tap"); }));
    ASSERT_TRUE(driver.longPress(*pad));
    EXPECT_EQ(seen, (std::vector<std::string>{"began", "ended"}));
    seen.clear();
    ASSERT_TRUE(driver.tap(*pad));
    EXPECT_EQ(seen, std::vector<std::string>{"tap"}) << "a short press is a tap, not a long press";
}

// Records the mouse releases its object receives.
class ReleaseRecorder : public QObject {
public:
    // Passing the target as QObject parent ties this filter's life to the widget it watches, which
    // is why the test can create it with a bare new.
    ReleaseRecorder(std::vector<std::string>& seen, QObject* target) : QObject(target), seen_(seen) {
        target->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) seen_.push_back("release");
        // False lets the event go on to the widget; true would swallow it and change the very
        // delivery that is being recorded.
        return false;
    }

private:
    std::vector<std::string>& seen_;
};

// A tap's action may replace the window's native window (the first web page does) or close the screen
// under the finger; Qt still uses the receiving window once the event filters are done, so the action runs
// only after the event has been delivered.
TEST_F(GesturesTest, TapActionsRunAfterTheTouchWasDelivered) {
    std::vector<std::string> seen;
    new ReleaseRecorder(seen, pad->widget());  // owned by the widget
    pad->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([&](auto&) { seen.push_back("tap"); }));
    ASSERT_TRUE(driver.tap(*pad));
    // The order in the shared list is the proof: an action run while the release was still on its
    // way to the pad's widget would put "tap" first.
    EXPECT_EQ(seen, (std::vector<std::string>{"release", "tap"}));
}

// Qt makes the native window anew when its kind changes (OpenGL for web pages); touches must still be
// recognized afterwards.
TEST_F(GesturesTest, TapsStillArriveAfterTheNativeWindowIsMadeAnew) {
    int taps = 0;
    pad->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([&](auto&) { ++taps; }));
    ASSERT_TRUE(driver.tap(*pad));
    QWidget* top = driver.window()->widget();
    // A QPointer turns null when its object is destroyed, so the check below can tell that the old
    // window is really gone. A raw pointer would dangle, and a new window could even get the same
    // address.
    QPointer<QWindow> old = top->windowHandle();
    {
        // As a child for a moment, the top-level loses its native window; back on top, it gets a new one.
        QWidget holder;
        top->setParent(&holder);
        // The top-level must leave the holder before the block ends, because a QWidget deletes its
        // remaining children when it is destroyed. The Qt::Window flag makes it a top-level again.
        top->setParent(nullptr, Qt::Window);
    }
    // Changing a widget's parent hides it, so it has to be shown again before it can be touched.
    top->show();
    driver.settle();
    ASSERT_TRUE(old.isNull()) << "the native window was not made anew";
    ASSERT_TRUE(driver.tap(*pad));
    EXPECT_EQ(taps, 2);
}

TEST_F(GesturesTest, SwipesReachOnlyRecognizersOfTheirDirection) {
    std::vector<std::string> seen;
    pad->addGestureRecognizer(std::make_shared<ui::SwipeGestureRecognizer>([&](auto&) { seen.push_back("left"); }, ui::SwipeLeft));
    // One recognizer can take several directions as a mask; swipedDirection() then tells which of
    // them was made. The right stroke below fits neither this mask nor the left one, so it adds
    // nothing to the list.
    pad->addGestureRecognizer(std::make_shared<ui::SwipeGestureRecognizer>(
        [&](ui::SwipeGestureRecognizer& r) { seen.push_back(r.swipedDirection() == ui::SwipeUp ? "up" : "down"); },
        ui::SwipeUp | ui::SwipeDown));
    driver.swipe(*pad, ui::SwipeLeft);
    driver.swipe(*pad, ui::SwipeRight);  // nobody listens
    driver.swipe(*pad, ui::SwipeDown);
    EXPECT_EQ(seen, (std::vector<std::string>{"left", "down"}));
}

// A stroke to the right from the left edge pops a navigation stack; from further in, at the root or when
// the recognizer's delegate says no, it does nothing.
TEST(NavigationEdgeSwipeTest, PopsFromTheEdgeUnlessRefused) {
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    auto nav = std::make_shared<ui::NavigationController>(root);
    driver.showWindow(nav);
    // The driver swipes on a view, not from a point, so a narrow strip decides where the stroke is
    // made: x = 0 puts it at the left edge, x = 150 well inside the screen.
    auto strip = [](ui::ViewController& screen, double x) {
        auto v = std::make_shared<ui::View>(ui::Rect(x, 200, 10, 40));
        screen.view()->addSubview(v);
        return v;
    };
    // The same recognizer is watched through the whole test. Its enabled state follows the stack:
    // off at the root, on after the push, off again after the pop.
    auto& pop = nav->interactivePopGestureRecognizer();
    EXPECT_FALSE(pop.isEnabled());  // nothing to pop at the root
    auto detail = std::make_shared<ui::ViewController>();
    nav->pushViewController(detail, false);
    driver.settle();
    EXPECT_TRUE(pop.isEnabled());
    driver.swipe(*strip(*detail, 150), ui::SwipeRight);
    EXPECT_EQ(nav->topViewController(), detail.get());
    // This stroke is the same as the one that pops after the callback is cleared, so the refusal
    // alone accounts for the difference.
    pop.setShouldBegin([](ui::GestureRecognizer&) { return false; });
    driver.swipe(*strip(*detail, 0), ui::SwipeRight);
    EXPECT_EQ(nav->topViewController(), detail.get());
    pop.setShouldBegin(nullptr);
    driver.swipe(*strip(*detail, 0), ui::SwipeRight);
    EXPECT_EQ(nav->topViewController(), root.get());
    EXPECT_FALSE(pop.isEnabled());
}

// Clicks as the window system sends them, with their times: a press 100 ms after the last one, at the
// same place, is the second click of a double click.
void clickAt(QWindow* handle, QPointF p, bool secondOfDouble) {
    // The clock is static so that time keeps rising from call to call. It counts milliseconds: the
    // first click comes at 1005000, and a second click of a double at 1005100. A single click
    // comes 5000 after the one before, too late to pair with it.
    static ulong clock = 1000000;
    clock += secondOfDouble ? 100 : 5000;
    auto send = [&](QEvent::Type type) {
        // Qt's buttons value is the state after the event, so a release reports none held,
        // although the button that caused it is still named as the left one.
        Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, p, p, handle->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
        event.setTimestamp(clock);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
}

QPointF centreOf(ui::View& view) {
    // A null target view converts to window coordinates, which is what the mouse events sent to
    // the window's handle need.
    ui::Point c = view.convertPointToView(ui::Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
    return {c.x, c.y};
}

// A double click on Back leaves one screen: its second click would land on the Back button of the screen
// below. A double click that brings up no screen still reaches the view twice.
TEST(DoubleClickTest, SecondClickNeverReachesTheScreenTheFirstBroughtUp) {
    ui::TestDriver driver;
    auto root = std::make_shared<ui::ViewController>();
    root->setTitle("Root");
    auto nav = std::make_shared<ui::NavigationController>(root);
    driver.showWindow(nav);
    auto middle = std::make_shared<ui::ViewController>();
    middle->setTitle("Middle");
    auto top = std::make_shared<ui::ViewController>();
    top->setTitle("Top");
    nav->pushViewController(middle, false);
    nav->pushViewController(top, false);
    driver.settle();
    QWindow* handle = driver.window()->widget()->windowHandle();
    ASSERT_NE(handle, nullptr);
    ui::View* back = driver.find("‹ Middle");
    ASSERT_NE(back, nullptr);
    // The point is taken before the first click, as that click removes the screen this Back button
    // belongs to. The second click goes to the same spot.
    QPointF at = centreOf(*back);
    clickAt(handle, at, false);
    driver.settle();
    ASSERT_EQ(nav->topViewController(), middle.get());
    // Without a Back button there, the second click would have nothing to hit and the check after
    // it would prove nothing.
    ASSERT_NE(driver.find("‹ Root"), nullptr) << "the screen below has its own Back at the same place";
    clickAt(handle, at, true);
    driver.settle();
    EXPECT_EQ(nav->topViewController(), middle.get()) << "the second click popped the next screen too";

    // A later single click is a click again.
    clickAt(handle, centreOf(*driver.find("‹ Root")), false);
    driver.settle();
    EXPECT_EQ(nav->topViewController(), root.get());

    // The other half of the rule: no screen changes between these two clicks, so both must count.
    // Dropping the second click of every double click would pass the first half and fail here.
    int clicks = 0;
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System);
    button->setTitle("Count");
    button->setFrame(ui::Rect(40, 200, 120, 44));
    button->addTarget(ui::TouchUpInside, [&](ui::Control&) { ++clicks; });
    root->view()->addSubview(button);
    driver.settle();
    clickAt(handle, centreOf(*button), false);
    clickAt(handle, centreOf(*button), true);
    driver.settle();
    EXPECT_EQ(clicks, 2);
}

class Pictures : public ui::CarouselDataSource, public ui::CarouselDelegate {
public:
    int count = 6;
    int made = 0;
    std::vector<int> selected;
    int changes = 0;
    int numberOfItemsInCarousel(ui::CarouselView&) override { return count; }
    std::shared_ptr<ui::View> viewForItemAtIndex(ui::CarouselView&, int index, std::shared_ptr<ui::View> reusing) override {
        // The cast gives null both when there is no view to reuse and when the view is not a
        // label; either way a new one is built and counted in made.
        auto label = std::dynamic_pointer_cast<ui::Label>(reusing);
        if (!label) {
            label = std::make_shared<ui::Label>(ui::Rect(0, 0, 120, 160));
            label->setBackgroundColor(ui::Color::lightGrayColor());
            ++made;
        }
        // The text is set on new and reused labels alike, since a reused one still shows the index
        // it had before.
        label->setText("Slide " + std::to_string(index));
        return label;
    }
    void carouselDidSelectItemAtIndex(ui::CarouselView&, int index) override { selected.push_back(index); }
    void carouselCurrentItemIndexDidChange(ui::CarouselView&) override { ++changes; }
};

TEST_F(GesturesTest, CarouselReportsTheCurrentIndexAfterASwipe) {
    Pictures pictures;
    auto carousel = std::make_shared<ui::CarouselView>(ui::Rect(0, 200, 390, 200));
    carousel->setDelegate(&pictures);
    carousel->setDataSource(&pictures);
    screen->view()->addSubview(carousel);
    driver.settle();
    EXPECT_EQ(carousel->currentItemIndex(), 0);
    EXPECT_EQ(carousel->indexesForVisibleItems(), (std::vector<int>{0, 1, 2}));
    ui::View* first = carousel->itemViewAtIndex(0);
    ui::View* second = carousel->itemViewAtIndex(1);
    EXPECT_EQ(first->frame().size, (ui::Size{120, 160}));
    EXPECT_LT(second->frame().width(), 120) << "neighbours are drawn smaller";
    EXPECT_GT(second->frame().midX(), first->frame().midX());

    ASSERT_TRUE(driver.swipe(*carousel, ui::SwipeLeft));
    EXPECT_EQ(carousel->currentItemIndex(), 1);
    driver.swipe(*carousel, ui::SwipeLeft);
    driver.swipe(*carousel, ui::SwipeRight);
    EXPECT_EQ(carousel->currentItemIndex(), 1);
    // The swipes go from 0 to 1, to 2 and back to 1, one report each. The first load at index 0
    // adds none.
    EXPECT_EQ(pictures.changes, 3);
    // The index is already new while the item views are still moving, so their frames are measured
    // only once no animation runs. The middle of the 390 wide carousel is 195.
    ASSERT_TRUE(driver.runUntil([] { return ui::runningAnimationCount() == 0; }));
    EXPECT_EQ(carousel->itemViewAtIndex(1)->frame().size, (ui::Size{120, 160})) << "the current item at full size";
    EXPECT_EQ(carousel->itemViewAtIndex(1)->frame().midX(), 195);

    ASSERT_TRUE(driver.tap("Slide 1"));
    EXPECT_EQ(pictures.selected, std::vector<int>{1});
    carousel->scrollToItemAtIndex(99, false);  // clamped without wrapping
    EXPECT_EQ(carousel->currentItemIndex(), 5);
    // At most one label per item was built, although the carousel was swiped back and forth and
    // then sent to its last item.
    EXPECT_LE(pictures.made, 6);
}

class Pages : public ui::PageViewControllerDataSource, public ui::PageViewControllerDelegate {
public:
    std::vector<std::shared_ptr<ui::ViewController>> pages;
    int finished = 0;
    Pages() {
        for (int i = 0; i < 3; ++i) {
            auto vc = std::make_shared<ui::ViewController>();
            vc->setTitle("page " + std::to_string(i));
            pages.push_back(vc);
        }
    }
    int indexOf(ui::ViewController& vc) const {
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (pages[i].get() == &vc) return int(i);
        return -1;
    }
    std::shared_ptr<ui::ViewController> viewControllerBeforeViewController(ui::PageViewController&, ui::ViewController& vc) override {
        int i = indexOf(vc);
        // Null tells the pager that there is no page on that side: here before index 0, and in the
        // method below after index 2, where 2 + 1 < 3 is false.
        return i > 0 ? pages[std::size_t(i - 1)] : nullptr;
    }
    std::shared_ptr<ui::ViewController> viewControllerAfterViewController(ui::PageViewController&, ui::ViewController& vc) override {
        int i = indexOf(vc);
        return i + 1 < int(pages.size()) ? pages[std::size_t(i + 1)] : nullptr;
    }
    void didFinishAnimating(ui::PageViewController&, bool, const std::vector<std::shared_ptr<ui::ViewController>>&, bool completed) override {
        // The bool adds 1 for a completed turn and 0 for one that was not.
        finished += completed;
    }
};

TEST_F(GesturesTest, PageViewControllerTurnsPagesOnSwipes) {
    Pages data;
    auto pager = std::make_shared<ui::PageViewController>();
    pager->setDataSource(&data);
    pager->setDelegate(&data);
    pager->setViewControllers({data.pages[0]}, ui::PageViewNavigationDirection::Forward, false);
    screen->addChildViewController(pager);
    pager->view()->setFrame(screen->view()->bounds());
    screen->view()->addSubview(pager->view());
    // The pager joined a screen that was already showing. Taking the root off the window and
    // putting it back makes the screen appear afresh with the pager as its child, and the first
    // page is then expected to have appeared. The fixture's own pointer keeps the screen alive in
    // between.
    driver.window()->setRootViewController(nullptr);
    driver.window()->setRootViewController(screen);
    driver.settle();
    auto current = [&] { return data.indexOf(*pager->viewControllers().front()); };
    EXPECT_TRUE(data.pages[0]->isAppeared());

    ASSERT_TRUE(driver.swipe(*pager->view(), ui::SwipeLeft));
    EXPECT_EQ(current(), 1);
    // The pager names the new page at once, but the two pages' appearance is waited for, until the
    // new one has appeared and the old one has gone.
    ASSERT_TRUE(driver.runUntil([&] { return data.pages[1]->isAppeared() && !data.pages[0]->isAppeared(); }));
    EXPECT_EQ(data.pages[0]->viewIfLoaded()->superview(), nullptr);
    driver.swipe(*pager->view(), ui::SwipeLeft);
    driver.swipe(*pager->view(), ui::SwipeLeft);  // no page after the last
    EXPECT_EQ(current(), 2);
    driver.swipe(*pager->view(), ui::SwipeRight);
    EXPECT_EQ(current(), 1);
    // Four more or less alike strokes, three turns: 0 to 1, 1 to 2 and 2 to 1. The stroke past the
    // last page is not reported as completed.
    EXPECT_EQ(data.finished, 3);
    ASSERT_TRUE(driver.runUntil([] { return ui::runningAnimationCount() == 0; }));
    driver.settle();
    // Checked only after the animations have ended: the pages that were left must no longer be
    // children of the pager, and the one that stays must fill it.
    EXPECT_EQ(pager->childViewControllers().size(), 1u);
    EXPECT_EQ(data.pages[1]->view()->frame(), pager->view()->bounds());
}

}  // namespace
