#pragma once
// The progress overlay and the screens' waiting-indicator convention.
//
// ProgressHUD covers a view with a dimmed box, a spinner and a label. hide
// with animation fades it out over kFadeDuration on the main run loop.
//
// HUDPresenter is the convention every screen with a waiting indicator
// follows: showHUD puts a fresh overlay on the screen's view (the previous one
// is hidden and removed at once) and starts a one-shot 0.3 s timer that asks
// the overlay to show itself, animated (showHudNow); hideHUD stops that timer
// and hides the overlay with its fade. An operation that ends within 0.3 s
// never reaches showHudNow. A newer showHUD stops a timer still pending from
// an earlier one, so a stale timer can never show an overlay again after it
// was hidden.
#include <memory>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/timer.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace ui {

class ProgressHUD : public View {
public:
    static constexpr pf::Millis kFadeDuration{300};

    explicit ProgressHUD(Rect frame);
    ~ProgressHUD() override;
    // A new overlay covering the view, shown at once.
    static std::shared_ptr<ProgressHUD> showHUDAddedTo(View& view, bool animated);

    void show(bool animated);
    void hide(bool animated);
    // Visible (also while fading out).
    bool isShown() const { return !isHidden(); }
    bool isFading() const { return fadeTimer_ != nullptr; }
    // How many times show(true) was asked (the convention's delayed step).
    int animatedShowCount() const { return animatedShows_; }
    const std::string& labelText() const { return label_->text(); }
    void setLabelText(std::string text);
    void setRemoveFromSuperviewOnHide(bool remove) { removeOnHide_ = remove; }

    void layoutSubviews() override;

private:
    void stopFade();
    void finishHide();

    std::shared_ptr<View> box_;
    std::shared_ptr<ActivityIndicator> spinner_;
    std::shared_ptr<Label> label_;
    std::shared_ptr<pf::Timer> fadeTimer_;
    bool removeOnHide_ = false;
    int animatedShows_ = 0;
};

class HUDPresenter {
public:
    static constexpr pf::Millis kShowDelay{300};

    enum class Variant {
        ShownAtOnce,       // the overlay is visible from showHUD on (most screens)
        ShownAfterDelay,   // one overlay, visible only once showHudNow runs (slide shows, document reader)
    };

    explicit HUDPresenter(Variant variant = Variant::ShownAtOnce) : variant_(variant) {}
    ~HUDPresenter();
    HUDPresenter(const HUDPresenter&) = delete;
    HUDPresenter& operator=(const HUDPresenter&) = delete;

    // On the screen's view.
    void showHUD(View& view, const std::string& label = {});
    void showHudNow();
    void hideHUD() { hideHUDWithDuration(0.3f); }
    // The duration only switches the fade on (not 0) or off (0).
    void hideHUDWithDuration(float duration);

    // The overlay added last, kept after hiding.
    ProgressHUD* hud() const { return hud_.get(); }
    bool isTimerPending() const { return timer_ != nullptr; }

private:
    Variant variant_;
    std::shared_ptr<ProgressHUD> hud_;
    std::shared_ptr<pf::Timer> timer_;
};

}  // namespace ui
