// The waiting-indicator convention: shown at once, asked to show itself
// animated only when the operation outlasts 0.3 s, hidden with a fade; a stale
// show timer never brings a hidden overlay back. Timers run on the main run
// loop, so the tests drive the loop instead of timing anything.
#include <gtest/gtest.h>

#include "platform/ui/progress_hud.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

using ui::HUDPresenter;

class ProgressHUDTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
    }
    // Drives the loop for longer than the show delay and the fade together.
    void runPastTimers() {
        bool never = false;
        driver.runUntil([&] { return never; }, HUDPresenter::kShowDelay + ui::ProgressHUD::kFadeDuration + pf::Millis(150));
    }
    int overlaysOnScreen() {
        int n = 0;
        for (auto& sub : screen->view()->subviews())
            if (dynamic_cast<ui::ProgressHUD*>(sub.get())) ++n;
        return n;
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
};

TEST_F(ProgressHUDTest, ShownAtOnceAndAskedAgainAnimatedAfterTheDelay) {
    HUDPresenter presenter;
    presenter.showHUD(*screen->view(), "Saving");
    ASSERT_NE(presenter.hud(), nullptr);
    EXPECT_TRUE(presenter.hud()->isShown());
    EXPECT_EQ(presenter.hud()->labelText(), "Saving");
    EXPECT_EQ(presenter.hud()->animatedShowCount(), 0);
    ASSERT_TRUE(driver.runUntil([&] { return presenter.hud()->animatedShowCount() == 1; }));
    EXPECT_FALSE(presenter.isTimerPending());
}

TEST_F(ProgressHUDTest, ShortOperationNeverReachesTheDelayedStep) {
    HUDPresenter presenter;
    presenter.showHUD(*screen->view());
    presenter.hideHUD();  // finished before the loop ran again
    EXPECT_TRUE(presenter.hud()->isFading());
    ASSERT_TRUE(driver.runUntil([&] { return !presenter.hud()->isShown(); }));
    runPastTimers();
    EXPECT_EQ(presenter.hud()->animatedShowCount(), 0);
    EXPECT_FALSE(presenter.hud()->isShown());
}

TEST_F(ProgressHUDTest, StaleTimerOfAnEarlierShowNeverShowsTheHiddenOverlay) {
    HUDPresenter presenter;
    presenter.showHUD(*screen->view(), "first");
    presenter.showHUD(*screen->view(), "second");
    EXPECT_EQ(overlaysOnScreen(), 1);
    presenter.hideHUDWithDuration(0);
    EXPECT_FALSE(presenter.hud()->isShown());
    runPastTimers();
    EXPECT_FALSE(presenter.hud()->isShown());
    EXPECT_EQ(presenter.hud()->animatedShowCount(), 0);
}

TEST_F(ProgressHUDTest, HideWithZeroIsImmediateAndNonZeroFades) {
    HUDPresenter presenter;
    presenter.showHUD(*screen->view());
    presenter.hideHUDWithDuration(0);
    EXPECT_FALSE(presenter.hud()->isShown());
    EXPECT_FALSE(presenter.hud()->isFading());

    presenter.showHUD(*screen->view());
    presenter.hideHUDWithDuration(5.0f);  // only switches the fade on; its length is the overlay's
    EXPECT_TRUE(presenter.hud()->isShown());
    EXPECT_TRUE(presenter.hud()->isFading());
    ASSERT_TRUE(driver.runUntil([&] { return !presenter.hud()->isShown(); }, pf::Millis(2000)));
    EXPECT_FALSE(presenter.hud()->isFading());
    EXPECT_EQ(overlaysOnScreen(), 1);  // kept after hiding, removed by the next showHUD
}

TEST_F(ProgressHUDTest, ShowDuringTheFadeCancelsIt) {
    HUDPresenter presenter;
    presenter.showHUD(*screen->view());
    ui::ProgressHUD* first = presenter.hud();
    presenter.hideHUD();
    presenter.showHUD(*screen->view());
    EXPECT_NE(presenter.hud(), first);
    runPastTimers();
    EXPECT_TRUE(presenter.hud()->isShown());
    EXPECT_EQ(overlaysOnScreen(), 1);
}

TEST_F(ProgressHUDTest, DeferredVariantBecomesVisibleOnlyAfterTheDelay) {
    HUDPresenter presenter(HUDPresenter::Variant::ShownAfterDelay);
    presenter.showHUD(*screen->view(), "page 1");
    ui::ProgressHUD* hud = presenter.hud();
    EXPECT_FALSE(hud->isShown());
    presenter.showHUD(*screen->view(), "page 2");
    EXPECT_EQ(presenter.hud(), hud);  // one overlay for all calls
    EXPECT_EQ(hud->labelText(), "page 2");
    ASSERT_TRUE(driver.runUntil([&] { return hud->isShown(); }));
    EXPECT_EQ(hud->animatedShowCount(), 1);
}

TEST_F(ProgressHUDTest, PresenterGoneBeforeItsTimerIsHarmless) {
    {
        HUDPresenter presenter;
        presenter.showHUD(*screen->view());
    }
    runPastTimers();
    SUCCEED();
}

}  // namespace
