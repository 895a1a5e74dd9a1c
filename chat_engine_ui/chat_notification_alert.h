#pragma once
// The in-app banner for a conversation that became unread while the member is
// elsewhere: sender's picture, name and message, sliding down over the top of
// the window (0.5 s), closing by itself 4 s later (0.3 s), on its close button,
// or on a tap, which also brings the engine's conversations tab to the front.
// One instance for the process, reused for every show. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace chat {

class NotificationAlertView : public ui::View {
public:
    static constexpr double kShowSeconds = 0.5;
    static constexpr double kDisplaySeconds = 4.0;
    static constexpr double kCloseSeconds = 0.3;

    NotificationAlertView();
    // Builds the banner's own layer ("window") as wide as the key window, resting above the top edge.
    void initViewWithHeight(float height);
    void animateShow();
    void animateClose();
    void handleSingleTap();
    void closeAction();

    std::weak_ptr<ui::ImageView> userImage;
    std::weak_ptr<ui::Label> senderLabel;
    std::weak_ptr<ui::Label> messageLabel;
    std::weak_ptr<ui::Button> closeButton;
    // The layer that moves: above everything in the key window, never modal.
    std::shared_ptr<ui::View> myWindow;
    bool animating = false;
    std::string sender;
    // True while a pending automatic close belongs to the latest show.
    bool hasPendingClose() const { return closePending_; }

    void layoutSubviews() override;

private:
    void attachToKeyWindow();

    std::shared_ptr<ui::ImageView> image_;
    std::shared_ptr<ui::Label> sender_, message_;
    std::shared_ptr<ui::Button> close_;
    double height_ = 60;
    // Each show or close draws a new number: an older automatic close finds a newer one and does nothing.
    unsigned generation_ = 0;
    bool closePending_ = false;
};

}  // namespace chat
