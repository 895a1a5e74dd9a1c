// The keyboard frame source: notifications when an input takes the focus or
// the driver raises a keyboard, an observer's panel following it, observers
// gone with their owner, and window resizes reaching the screens.
#include "platform/ui/keyboard.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/animation.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Keeps a panel docked on top of the keyboard, as chat screens do.
class DockedPanelScreen : public ui::ViewController {
public:
    // The log is shared with the fixture, so it can still be read after the controller is
    // destroyed.
    explicit DockedPanelScreen(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
    void viewDidLoad() override {
        panel = std::make_shared<ui::View>(ui::Rect(0, view()->frame().height() - 50, view()->frame().width(), 50));
        view()->addSubview(panel);
        input = std::make_shared<ui::TextField>(ui::Rect(10, 100, 200, 30));
        input->setAccessibilityIdentifier("input");
        view()->addSubview(input);
        // The handler captures this, so the observer must not outlive the controller; holding it
        // in a member ties the two together.
        keyboard_ = ui::KeyboardObserver([this](const ui::KeyboardTransition& t) {
            log_->push_back(t.name);
            // Every notification is logged, but only the change-frame one moves the panel. It
            // comes with showing, hiding and a change of height alike, so one branch covers all
            // three.
            if (t.name != ui::KeyboardWillChangeFrameNotification) return;
            // A missing duration becomes -1, which a test can tell from a real one.
            lastDuration = t.duration.value_or(-1);
            lastCurve = t.curve;
            ui::Rect k = t.endFrame;  // window coordinates; this view fills the window
            // In a view 844 high, a keyboard 300 high starts at y 544 and overlaps 844 - 544 =
            // 300, which puts the panel at 844 - 300 - 50 = 494 with its bottom edge at 544. An
            // empty frame counts as no overlap, and max keeps a keyboard below the view from
            // giving a negative one.
            double overlap = k.height() > 0 ? std::max(0.0, view()->frame().height() - k.y()) : 0;
            // The block reads overlap by reference, so it has to run before this handler returns.
            // Beginning from the current state lets a new transition take over from wherever a
            // running one has brought the panel.
            ui::animate(t.duration.value_or(0), 0, ui::animationOptionsForCurve(t.curve) | ui::AnimationBeginFromCurrentState, [&] {
                panel->setFrame(ui::Rect(0, view()->frame().height() - overlap - 50, view()->frame().width(), 50));
            });
        });
    }
    // Nothing is animated alongside; only the completion is passed, so the counter shows that the
    // transition was carried through to its end and not just announced.
    void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) override {
        sizes.push_back(size);
        coordinator.animateAlongsideTransition({}, [this] { ++transitionsCompleted; });
    }
    std::shared_ptr<ui::View> panel;
    std::shared_ptr<ui::TextField> input;
    double lastDuration = 0;
    int lastCurve = 0;
    std::vector<ui::Size> sizes;
    int transitionsCompleted = 0;

private:
    std::shared_ptr<std::vector<std::string>> log_;
    // Declared last and so destroyed first, which means the observer is gone before the log and
    // the views its handler uses.
    ui::KeyboardObserver keyboard_;
};

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The frame source is one shared object, so a height set by another test would carry over.
        // It is reset before the window is shown, because showing the window gives the input the
        // focus.
        ui::KeyboardFrameSource::shared().setKeyboardHeight(0);
        screen = std::make_shared<DockedPanelScreen>(log);
        driver.showWindow(screen);
    }
    // Leaves the shared source hidden and without a height for whichever test runs next.
    void TearDown() override {
        driver.lowerKeyboard();
        ui::KeyboardFrameSource::shared().setKeyboardHeight(0);
    }
    double windowHeight() const { return driver.window()->frame().height(); }
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    ui::TestDriver driver;
    std::shared_ptr<DockedPanelScreen> screen;
};

TEST_F(KeyboardTest, RaisedKeyboardMovesTheObserversPanelAndBack) {
    driver.raiseKeyboard(300);
    EXPECT_EQ(*log, (std::vector<std::string>{ui::KeyboardWillShowNotification, ui::KeyboardWillChangeFrameNotification,
                                              ui::KeyboardDidShowNotification, ui::KeyboardDidChangeFrameNotification}));
    EXPECT_EQ(screen->lastDuration, ui::KeyboardFrameSource::kDuration);
    EXPECT_EQ(screen->lastCurve, 7);
    // The panel's frame holds the target as soon as the animation starts, while the widget gets
    // there gradually, so the widget's geometry is compared only once no animation is running.
    ASSERT_TRUE(driver.runUntil([] { return ui::runningAnimationCount() == 0; }));
    EXPECT_EQ(screen->panel->frame().maxY(), windowHeight() - 300);
    // QRect::bottom() is y + height - 1, hence the 1 added to get the real edge.
    EXPECT_EQ(screen->panel->widget()->geometry().bottom() + 1, int(windowHeight() - 300));

    log->clear();
    driver.raiseKeyboard(200);  // a taller or shorter keyboard: change-frame only
    EXPECT_EQ(screen->panel->frame().maxY(), windowHeight() - 200);
    driver.lowerKeyboard();
    // Entries 0 and 1 are the will and did change-frame of the 200-point keyboard, so entry 2 is
    // the first one caused by lowering it.
    EXPECT_EQ((*log)[2], ui::KeyboardWillHideNotification);
    EXPECT_EQ(screen->panel->frame().maxY(), windowHeight());
    EXPECT_FALSE(ui::KeyboardFrameSource::shared().isShown());
}

TEST_F(KeyboardTest, AnInputTakingTheFocusBringsTheKeyboardOfTheSetHeight) {
    screen->input->resignFirstResponder();  // the window's first input took the focus when it was shown
    driver.settle();
    // Set while the input has no focus, so that typing takes the focus anew and brings up a
    // keyboard of this height.
    ui::KeyboardFrameSource::shared().setKeyboardHeight(250);
    ASSERT_TRUE(driver.type("input", "hi"));
    ASSERT_TRUE(driver.runUntil([&] { return ui::KeyboardFrameSource::shared().isShown(); }));
    // The source counts as shown from the start of the transition; running for its duration lets
    // the rest of it happen before the frames are compared.
    driver.runFor(ui::KeyboardFrameSource::kDuration);
    EXPECT_EQ(ui::KeyboardFrameSource::shared().currentFrame(), ui::Rect(0, windowHeight() - 250, 390, 250));
    EXPECT_EQ(screen->panel->frame().maxY(), windowHeight() - 250);
    screen->input->resignFirstResponder();
    ASSERT_TRUE(driver.runUntil([&] { return !ui::KeyboardFrameSource::shared().isShown(); }));
    driver.runFor(ui::KeyboardFrameSource::kDuration);
    EXPECT_EQ(screen->panel->frame().maxY(), windowHeight());
    EXPECT_EQ(log->back(), ui::KeyboardDidChangeFrameNotification);
}

TEST_F(KeyboardTest, ObserversGoWithTheirOwner) {
    driver.raiseKeyboard(100);
    std::size_t heard = log->size();
    // The window and the fixture each hold the controller, so both must let go before it and its
    // observer are destroyed.
    driver.window()->setRootViewController(std::make_shared<ui::ViewController>());
    screen.reset();  // the controller and its observer are gone
    // Raising and lowering would each add entries to the log if the observer were still
    // registered.
    driver.raiseKeyboard(250);
    driver.lowerKeyboard();
    EXPECT_EQ(log->size(), heard);
}

TEST_F(KeyboardTest, ResizingTheWindowTellsTheScreensAndMovesTheKeyboard) {
    driver.raiseKeyboard(200);
    driver.resizeWindow(ui::Size{600, 400});
    ASSERT_EQ(screen->sizes, (std::vector<ui::Size>{{600, 400}}));
    EXPECT_EQ(screen->transitionsCompleted, 1);
    EXPECT_EQ(screen->view()->frame().size, (ui::Size{600, 400}));
    // In a window 400 high, a keyboard 200 high moves to y = 400 - 200 = 200 and takes the new
    // width of 600; the panel's bottom edge ends up at the same 200.
    EXPECT_EQ(ui::KeyboardFrameSource::shared().currentFrame(), ui::Rect(0, 200, 600, 200));
    ASSERT_TRUE(driver.runUntil([] { return ui::runningAnimationCount() == 0; }));
    EXPECT_EQ(screen->panel->frame().maxY(), 200);
}

// A window the member moved stays where she put it when she resizes it.
TEST_F(KeyboardTest, ResizingTheWindowKeepsItWhereItWas) {
    QWidget* window = driver.window()->widget();
    window->move(120, 80);
    driver.settle();
    // Makes sure the move itself took effect; otherwise the comparison after the resize would
    // prove nothing.
    ASSERT_EQ(window->pos(), QPoint(120, 80));
    driver.resizeWindow(ui::Size{600, 400});
    EXPECT_EQ(screen->view()->frame().size, (ui::Size{600, 400}));
    EXPECT_EQ(window->pos(), QPoint(120, 80));
}

}  // namespace
