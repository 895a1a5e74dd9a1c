/*
 * Builds a spinner box that sits over a view and runs its showing, fading and removal. In
 * ProgressHUD, show and hide both cancel a running fade before they change anything, so at most
 * one fade timer lives, and an instant and a faded hide both end in finishHide. HUDPresenter holds
 * the current overlay and one delay timer: showHUD prepares the overlay and arms the timer, its
 * firing leads through showHudNow to show(true), and hiding cancels the timer first.
 */
#include "platform/ui/progress_hud.h"

#include <chrono>

namespace ui {

namespace {
constexpr pf::Millis kFadeStep{30};
}

ProgressHUD::ProgressHUD(Rect frame) : View(frame) {
    setAutoresizingMask(FlexibleSize);
    setAccessibilityIdentifier("progressHUD");
    box_ = std::make_shared<View>(Rect(0, 0, 120, 100));
    box_->setBackgroundColor(Color::rgba(0, 0, 0, 0.75));
    box_->setCornerRadius(10);
    addSubview(box_);
    spinner_ = std::make_shared<ActivityIndicator>(Rect(42, 18, 36, 36));
    spinner_->setColor(Color::whiteColor());
    box_->addSubview(spinner_);
    label_ = std::make_shared<Label>(Rect(8, 62, 104, 24));
    label_->setTextColor(Color::whiteColor());
    label_->setFont(Font::boldSystem(14));
    label_->setTextAlignment(TextAlignment::Center);
    box_->addSubview(label_);
    // Centres the box at construction, without waiting for a layout pass: in a 320 x 480 frame its
    // centre is (160, 240).
    layoutSubviews();
}

ProgressHUD::~ProgressHUD() { stopFade(); }

std::shared_ptr<ProgressHUD> ProgressHUD::showHUDAddedTo(View& view, bool animated) {
    auto hud = std::make_shared<ProgressHUD>(Rect(Point{}, view.frame().size));
    view.addSubview(hud);
    hud->show(animated);
    return hud;
}

void ProgressHUD::show(bool animated) {
    stopFade();
    if (animated) ++animatedShows_;
    setAlpha(1.0);
    setHidden(false);
    spinner_->startAnimating();
}

void ProgressHUD::hide(bool animated) {
    // A fading overlay is not hidden yet, so hide(false) can still cut a fade short; one already
    // hidden is left alone.
    if (isHidden() && !isFading()) return;
    stopFade();
    if (!animated) {
        finishHide();
        return;
    }
    // The fade runs on the main run loop, so tests drive it like any timer.
    auto start = std::chrono::steady_clock::now();
    std::weak_ptr<View> weak = weak_from_this();
    fadeTimer_ = pf::Timer::scheduledTimer(kFadeStep, true, [weak, start](pf::Timer& timer) {
        // The weak pointer keeps the timer from owning the overlay. Once locked, self holds it
        // through this tick, even if finishHide takes it out of its superview.
        auto self = std::static_pointer_cast<ProgressHUD>(weak.lock());
        if (!self) {
            timer.invalidate();
            return;
        }
        auto elapsed = std::chrono::duration_cast<pf::Millis>(std::chrono::steady_clock::now() - start);
        if (elapsed >= kFadeDuration) {
            self->stopFade();
            self->finishHide();
        } else {
            // Alpha follows the clock, not a count of ticks, so late ticks don't lengthen the
            // fade: 150 ms of 300 gives 0.5.
            self->setAlpha(1.0 - double(elapsed.count()) / double(kFadeDuration.count()));
        }
    });
}

void ProgressHUD::stopFade() {
    if (fadeTimer_) fadeTimer_->invalidate();
    fadeTimer_.reset();
}

void ProgressHUD::finishHide() {
    setHidden(true);
    setAlpha(1.0);
    spinner_->stopAnimating();
    if (removeOnHide_) removeFromSuperview();
}

void ProgressHUD::setLabelText(std::string text) { label_->setText(std::move(text)); }

void ProgressHUD::layoutSubviews() {
    box_->setCenter(Point{frame().width() / 2, frame().height() / 2});
}

// ---- the convention ------------------------------------------------------------------

HUDPresenter::~HUDPresenter() {
    // The timer's callback captures a bare this, so it must not fire after the presenter is gone.
    if (timer_) timer_->invalidate();
}

void HUDPresenter::showHUD(View& view, const std::string& label) {
    if (variant_ == Variant::ShownAfterDelay) {
        if (!hud_) {
            hud_ = std::make_shared<ProgressHUD>(Rect(Point{}, view.frame().size));
            view.addSubview(hud_);
            hud_->hide(false);
        }
    } else {
        if (hud_) {
            hud_->hide(false);
            hud_->removeFromSuperview();
        }
        hud_ = ProgressHUD::showHUDAddedTo(view, false);
    }
    hud_->setLabelText(label);
    // A timer from an earlier call must not fire after this one is hidden.
    if (timer_) timer_->invalidate();
    timer_ = pf::Timer::scheduledTimer(kShowDelay, false, [this](pf::Timer&) {
        // Cleared before the overlay shows, so isTimerPending is already false by then.
        timer_.reset();
        showHudNow();
    });
}

void HUDPresenter::showHudNow() {
    if (hud_) hud_->show(true);
}

void HUDPresenter::hideHUDWithDuration(float duration) {
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (hud_) hud_->hide(duration != 0.0f);
}

}  // namespace ui
