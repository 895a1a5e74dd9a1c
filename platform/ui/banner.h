#pragma once
// The banner that slides in over the top of the app for a few seconds (an
// incoming message while another screen is shown). A tap runs its action and
// slides it away; a new banner replaces the one on screen.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/view.h"

namespace ui {

class Label;

class BannerView : public View {
public:
    static constexpr double kHeight = 72;
    static constexpr double kDisplaySeconds = 3;

    // Shows a banner in the key window; answers it (null without a window).
    static std::shared_ptr<BannerView> show(const std::string& title, const std::string& message,
                                            std::function<void()> tapAction = {}, double seconds = kDisplaySeconds);
    static BannerView* current();

    BannerView(const std::string& title, const std::string& message);
    void hide();
    bool isShowing() const { return showing_; }

protected:
    bool handleTap(Point location) override;

private:
    std::shared_ptr<Label> title_, message_;
    std::function<void()> tapAction_;
    bool showing_ = false;
    unsigned generation_ = 0;
};

}  // namespace ui
