#include "chat_engine_ui/chat_notification_alert.h"

#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/window.h"

namespace chat {

NotificationAlertView::NotificationAlertView() : ui::View(ui::Rect(0, 0, 320, 60)) {
    setBackgroundColor(ui::Color::withWhite(0.12, 0.95));
    setAccessibilityIdentifier("notification_view");
    // Lifted off the screen it slides over.
    ChatImageViewUtil::drawViewShadow(*this);
    image_ = std::make_shared<ui::ImageView>(ui::Rect(10, 10, 40, 40));
    ChatImageViewUtil::customIcon(*image_);
    image_->setAccessibilityIdentifier("userImage");
    sender_ = std::make_shared<ui::Label>(ui::Rect(), "");
    sender_->setFont(ui::Font::boldSystem(15));
    sender_->setTextColor(ui::Color::whiteColor());
    sender_->setAccessibilityIdentifier("senderLabel");
    message_ = std::make_shared<ui::Label>(ui::Rect(), "");
    message_->setFont(ui::Font::system(14));
    message_->setTextColor(ui::Color::withWhite(0.9));
    message_->setAccessibilityIdentifier("messageLabel");
    close_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    close_->setTitle("✕");
    close_->setTitleColor(ui::Color::whiteColor());
    close_->setAccessibilityIdentifier("closeButton");
    close_->setAccessibilityLabel("Close");
    addSubview(image_);
    addSubview(sender_);
    addSubview(message_);
    addSubview(close_);
    userImage = image_;
    senderLabel = sender_;
    messageLabel = message_;
    closeButton = close_;
}

void NotificationAlertView::layoutSubviews() {
    double w = bounds().width(), h = bounds().height();
    image_->setFrame(ui::Rect(10, (h - 40) / 2, 40, 40));
    sender_->setFrame(ui::Rect(60, h / 2 - 20, std::max(0.0, w - 110), 20));
    message_->setFrame(ui::Rect(60, h / 2, std::max(0.0, w - 110), 20));
    close_->setFrame(ui::Rect(w - 44, (h - 44) / 2, 44, 44));
}

void NotificationAlertView::initViewWithHeight(float height) {
    pf::logLine("NotificationAlertVC loaded.");
    height_ = height;
    std::weak_ptr<ui::View> weak = weak_from_this();
    addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::TapGestureRecognizer&) {
        if (auto self = std::static_pointer_cast<NotificationAlertView>(weak.lock())) self->handleSingleTap();
    }));
    close_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = std::static_pointer_cast<NotificationAlertView>(weak.lock())) self->closeAction();
    });
    ui::Window* key = ui::Application::shared().keyWindow();
    double w = key ? key->bounds().width() : 320;
    myWindow = std::make_shared<ui::View>(ui::Rect(0, -height_, w, height_));
    myWindow->setAccessibilityIdentifier("notificationWindow");
    myWindow->setAutoresizingMask(ui::FlexibleWidth);
    setFrame(ui::Rect(0, 0, w, height_));
    setAutoresizingMask(ui::FlexibleWidth);
    myWindow->addSubview(shared_from_this());
    myWindow->setHidden(true);  // until the first show
}

void NotificationAlertView::attachToKeyWindow() {
    ui::Window* key = ui::Application::shared().keyWindow();
    if (!key || myWindow->window() == key) return;
    myWindow->removeFromSuperview();
    double w = key->bounds().width();
    ui::performWithoutAnimation([&] { myWindow->setFrame(ui::Rect(0, -height_, w, height_)); });
    key->addPresentedView(myWindow, true, false);
}

void NotificationAlertView::animateShow() {
    if (!myWindow) initViewWithHeight(float(height_));
    attachToKeyWindow();
    animating = true;
    myWindow->setHidden(false);
    unsigned generation = ++generation_;
    closePending_ = false;
    auto self = std::static_pointer_cast<NotificationAlertView>(shared_from_this());
    ui::animate(kShowSeconds, 0, ui::AnimationAllowUserInteraction,
                [&] { myWindow->setFrame(ui::Rect(0, 0, myWindow->frame().width(), height_)); },
                [self, generation](bool) {
                    if (self->generation_ != generation) return;  // closed or shown again meanwhile
                    self->animating = false;
                    self->closePending_ = true;
                    std::weak_ptr<NotificationAlertView> weak = self;
                    pf::after(pf::Millis(long(kDisplaySeconds * 1000)), pf::mainQueue(), [weak, generation] {
                        auto banner = weak.lock();
                        // A later show restarted the display time; its own timer closes the banner.
                        if (banner && banner->generation_ == generation) banner->animateClose();
                    });
                });
}

void NotificationAlertView::animateClose() {
    ++generation_;  // the pending automatic close is void
    closePending_ = false;
    animating = true;
    if (!myWindow) return;
    unsigned generation = generation_;
    auto self = std::static_pointer_cast<NotificationAlertView>(shared_from_this());
    ui::animate(kCloseSeconds, 0, ui::AnimationAllowUserInteraction,
                [&] { myWindow->setFrame(ui::Rect(0, -height_, myWindow->frame().width(), height_)); },
                [self, generation](bool) {
                    if (self->generation_ == generation) self->animating = false;
                });
}

void NotificationAlertView::handleSingleTap() {
    pf::logLine("View tapped!! Moving to conversation tab.");
    animateClose();
    auto index = ChatUIManager::getInstance().tabBarIndex;
    if (index < 0) return;
    ui::Window* key = ui::Application::shared().keyWindow();
    auto* tabs = key ? dynamic_cast<ui::TabBarController*>(key->rootViewController()) : nullptr;
    if (!tabs || index >= std::int64_t(tabs->viewControllers().size())) {
        pf::logLine("No Chat Tab configured");
        return;
    }
    tabs->setSelectedIndex(int(index));
}

void NotificationAlertView::closeAction() {
    pf::logLine("Closing alert");
    animateClose();
}

}  // namespace chat
