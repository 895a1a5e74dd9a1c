// View animations: the model changes at once, the widget follows over the
// duration, completions report whether the animation ran to its end.
#include "platform/ui/animation.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/image.h"
#include "platform/ui/snapshot.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Each test starts with a shown window holding one red 50 by 50 view at the origin. It changes
// that view's frame, alpha or transform and then compares two readings: the view's own properties,
// which are the model, and the geometry of its widget, which is what the screen shows. Waits go
// through the driver, whose runUntil() returns whether the condition came true, so a result that
// never arrives fails the test.
class AnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        box = std::make_shared<ui::View>(ui::Rect(0, 0, 50, 50));
        box->setBackgroundColor(ui::Color::redColor());
        screen->view()->addSubview(box);
        driver.settle();
    }
    // Reads the widget, because box->frame() already holds the end value while an animation is
    // still running.
    int shownY() const { return box->widget()->geometry().y(); }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::View> box;
};

TEST_F(AnimationTest, ModelChangesAtOnceAndTheWidgetFollows) {
    std::vector<bool> completions;
    ui::animate(0.2, [&] {
        box->setFrame(ui::Rect(0, 200, 50, 50));
        box->setAlpha(0.5);
    }, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(box->frame().y(), 200);
    EXPECT_EQ(box->alpha(), 0.5);
    // Read before any wait, so the widget still stands at its starting place.
    EXPECT_EQ(shownY(), 0);
    // The band from 20 to 180 leaves out both ends of the path from 0 to 200, so a widget that
    // jumped straight to the end would never meet it.
    ASSERT_TRUE(driver.runUntil([&] { return shownY() > 20 && shownY() < 180; }, pf::Millis(1000)))
        << "no frame between start and end was shown";
    // Completions are collected in a vector rather than a flag, so a second call made by then
    // would show up in the comparison.
    ASSERT_TRUE(driver.runUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_EQ(shownY(), 200);
}

TEST_F(AnimationTest, ChangesWithoutAnimationApplyAtOnceAndCutRunningOnesShort) {
    std::vector<bool> completions;
    ui::animate(0.3, [&] {
        box->setFrame(ui::Rect(0, 100, 50, 50));
        // The inner block opts out of the animation around it: alpha is set directly and only the
        // frame change counts as running.
        ui::performWithoutAnimation([&] { box->setAlpha(0.25); });
    }, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(ui::runningAnimationCount(), 1) << "only the frame animates";
    box->setFrame(ui::Rect(0, 300, 50, 50));  // no animation: jumps, the animation ends unfinished
    EXPECT_EQ(shownY(), 300);
    EXPECT_EQ(ui::runningAnimationCount(), 0);
    // The running count has already dropped to 0, but the completion may come later, so it is
    // waited for.
    ASSERT_TRUE(driver.runUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions, std::vector<bool>{false});

    bool plain = false;
    // plain takes the value of finished, so the wait ends only if the empty animation reports
    // true.
    ui::animate(0.3, [] {}, [&](bool finished) { plain = finished; });
    EXPECT_TRUE(driver.runUntil([&] { return plain; })) << "a block that changes nothing still completes";
}

TEST_F(AnimationTest, BeginFromCurrentStateStartsWhereTheViewIsShown) {
    ui::animate(0.4, 0, ui::AnimationCurveLinear, [&] { box->setFrame(ui::Rect(0, 400, 50, 50)); });
    ASSERT_TRUE(driver.runUntil([&] { return shownY() > 100; }));
    // The model already holds 400 here while the widget is still on its way. The flag makes the
    // way back to 0 begin at the shown place.
    ui::animate(0.4, 0, ui::AnimationBeginFromCurrentState | ui::AnimationCurveLinear,
                [&] { box->setFrame(ui::Rect(0, 0, 50, 50)); });
    EXPECT_GT(shownY(), 100) << "jumped back to the old model value";
    ASSERT_TRUE(driver.runUntil([&] { return ui::runningAnimationCount() == 0; }));
    EXPECT_EQ(shownY(), 0);
}

TEST_F(AnimationTest, TranslationsMoveTheShownViewAndSnapshotsCaptureIt) {
    // A translation leaves the frame alone and shifts only the widget, from (0, 0) to (10, 20).
    box->setTransform(ui::AffineTransform::translation(10, 20));
    EXPECT_EQ(box->frame().origin, (ui::Point{0, 0}));
    EXPECT_EQ(box->widget()->geometry().topLeft(), QPoint(10, 20));
    ui::Image shot = ui::snapshotImage(*box);
    ASSERT_FALSE(shot.isNull());
    // The picture is in the view's own coordinates: the offset adds nothing to its size, and (25,
    // 25) is its middle.
    EXPECT_EQ(shot.size(), (ui::Size{50, 50}));
    EXPECT_EQ(shot.pixelAt(25, 25), ui::Color::redColor());
    auto still = ui::snapshotView(*box);
    EXPECT_EQ(still->frame(), box->bounds());
    EXPECT_EQ(ui::AffineTransform::verticalFlip().concat(ui::AffineTransform::verticalFlip()), ui::AffineTransform::identity());
}

}  // namespace
