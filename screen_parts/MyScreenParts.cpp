#include "screen_parts/MyScreenParts.h"

#include <algorithm>
#include <iterator>

#include "screen_parts/MySystem.h"
#include "screen_parts/MyUtils.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/application.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"

MyHeaderView::MyHeaderView()
    : pageTitle_(std::make_shared<ui::Label>()),
      leftButton_(std::make_shared<ui::Button>(ui::ButtonType::System)),
      rightButton_(std::make_shared<ui::Button>(ui::ButtonType::System)) {
    setBackgroundColor(MyUtils::colorFromHexString("#74BD91"));
    pageTitle_->setAccessibilityIdentifier("pageTitle");
    pageTitle_->setTextAlignment(ui::TextAlignment::Center);
    pageTitle_->setFont(ui::Font::boldSystem(18));
    pageTitle_->setTextColor(ui::Color::whiteColor());
    pageTitle_->setAdjustsFontSizeToFitWidth(true);
    leftButton_->setAccessibilityIdentifier("backButton");
    leftButton_->setAccessibilityLabel("Back");
    leftButton_->setTitle("\u2039 Back");
    leftButton_->setTitleColor(ui::Color::whiteColor());
    leftButton_->setHidden(true);
    rightButton_->setAccessibilityIdentifier("rightButton");
    rightButton_->setTitleColor(ui::Color::whiteColor());
    rightButton_->setHidden(true);
    addSubview(pageTitle_);
    addSubview(leftButton_);
    addSubview(rightButton_);
}

void MyHeaderView::setLeftAction(std::function<void()> action) {
    leftButton_->setHidden(!action);
    leftButton_->addTarget(ui::TouchUpInside, [action](ui::Control&) {
        if (action) action();
    });
}

void MyHeaderView::setRightAction(const std::string& title, std::function<void()> action) {
    rightButton_->setTitle(title);
    rightButton_->setAccessibilityLabel(title);
    rightButton_->setHidden(!action);
    rightButton_->addTarget(ui::TouchUpInside, [action](ui::Control&) {
        if (action) action();
    });
}

void MyHeaderView::layoutSubviews() {
    double w = bounds().size.width, top = 20, h = kHeight - top;
    leftButton_->setFrame(ui::Rect(4, top, 80, h));
    rightButton_->setFrame(ui::Rect(std::max(0.0, w - 84), top, 80, h));
    pageTitle_->setFrame(ui::Rect(88, top, std::max(0.0, w - 176), h));
}

MyHeaderScreenView::MyHeaderScreenView(std::shared_ptr<ui::View> body)
    : ui::View(ui::Screen::mainBounds()), header_(std::make_shared<MyHeaderView>()), body_(std::move(body)) {
    setBackgroundColor(ui::Color::whiteColor());
    addSubview(body_);
    addSubview(header_);
}

void MyHeaderScreenView::setTopStrip(std::shared_ptr<ui::View> strip, double height) {
    top_ = std::move(strip);
    topHeight_ = top_ ? height : 0;
    if (top_) addSubview(top_);
}

void MyHeaderScreenView::setBottomStrip(std::shared_ptr<ui::View> strip, double height) {
    if (bottom_ && bottom_ != strip) bottom_->removeFromSuperview();
    bottom_ = std::move(strip);
    bottomHeight_ = bottom_ ? height : 0;
    if (bottom_ && bottom_->superview() != this) addSubview(bottom_);
    setNeedsLayout();
}

void MyHeaderScreenView::setEmptyNote(const std::string& text) {
    if (!emptyNote_) {
        if (text.empty()) return;
        emptyNote_ = std::make_shared<ui::Label>();
        emptyNote_->setAccessibilityIdentifier("emptyNote");
        emptyNote_->setNumberOfLines(0);
        emptyNote_->setTextAlignment(ui::TextAlignment::Center);
        emptyNote_->setTextColor(ui::Color::darkGrayColor());
        emptyNote_->setFont(ui::Font::system(15));
        emptyNote_->setUserInteractionEnabled(false);
        addSubview(emptyNote_);
        setNeedsLayout();
    }
    emptyNote_->setText(text);
    emptyNote_->setAccessibilityLabel(text);
    emptyNote_->setHidden(text.empty());
}

std::string MyHeaderScreenView::emptyNote() const {
    return emptyNote_ && !emptyNote_->isHidden() ? emptyNote_->text() : "";
}

void MyHeaderScreenView::layoutSubviews() {
    auto b = bounds();
    double w = b.size.width, h = b.size.height;
    header_->setFrame(ui::Rect(0, 0, w, MyHeaderView::kHeight));
    double y = MyHeaderView::kHeight;
    if (top_) {
        top_->setFrame(ui::Rect(0, y, w, topHeight_));
        y += topHeight_;
    }
    if (bottom_) bottom_->setFrame(ui::Rect(16, std::max(y, h - bottomHeight_ - 12), std::max(0.0, w - 32), bottomHeight_));
    double bottomSpace = bottom_ ? bottomHeight_ + 24 : 0;
    body_->setFrame(ui::Rect(0, y, w, std::max(0.0, h - y - bottomSpace)));
    if (emptyNote_) {
        double noteWidth = std::max(0.0, w - 48);
        double noteHeight = emptyNote_->sizeThatFits(ui::Size(noteWidth, 400)).height;
        emptyNote_->setFrame(ui::Rect(24, y + 40, noteWidth, noteHeight));
    }
}

std::shared_ptr<ui::Button> makeMainButton(const std::string& name, const std::string& title) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    button->setAccessibilityIdentifier(name);
    button->setTitle(title);
    button->setTitleColor(ui::Color::whiteColor());
    button->setBackgroundColor(MyUtils::colorFromHexString("#74BD91"));
    button->setCornerRadius(10);
    return button;
}

bool pushScreen(ui::ViewController& from, std::shared_ptr<ui::ViewController> screen) {
    auto* nav = from.navigationController();
    if (!nav) return false;
    screen->setHidesBottomBarWhenPushed(true);
    nav->pushViewController(std::move(screen), true);
    return true;
}

void popScreen(ui::ViewController& screen) {
    if (auto* nav = screen.navigationController()) nav->popScreen(screen, true);
}

std::shared_ptr<ui::ImageView> makeLateralMenuBadge() {
    const ui::Rect frame(40, 26, 10, 10);
    auto picture = ui::Image::named("badge_dot.png");
    auto badge = std::make_shared<ui::ImageView>(
        frame, picture ? *picture : ui::Image::filled(frame.size, ui::Color::redColor()));
    badge->setAccessibilityIdentifier("badgeLateralMenu");
    badge->makeCircular();
    return badge;
}

void refreshLateralMenuButton(ui::Button& button, ui::ImageView& badge) {
    if (!MySystem::withLateralMenu()) {
        button.setHidden(true);
        badge.setHidden(true);
        return;
    }
    button.setHidden(false);
    auto data = MyPendrake::dataManager();
    auto unread =
        data ? std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager()) : nullptr;
    badge.setHidden(!unread || unread->getTotalBadge() < 1);
}
