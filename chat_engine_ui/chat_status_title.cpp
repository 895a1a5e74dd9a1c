#include "chat_engine_ui/chat_status_title.h"

#include <algorithm>

#include "chat_engine/chat_local.h"
#include "platform/foundation/log.h"

namespace chat {

ChatStatusTitle::ChatStatusTitle() : ui::View(ui::Rect(0, 0, 200, 44)) {
    setAccessibilityIdentifier("status_title");
    button_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    button_->setTitleFont(ui::Font::boldSystem(17));
    button_->setTitleColor(ui::Color::blackColor());
    button_->setAccessibilityIdentifier("usernameButton");
    label_ = std::make_shared<ui::Label>(ui::Rect(), "");
    label_->setFont(ui::Font::system(12));
    label_->setTextColor(ui::Color::darkGrayColor());
    label_->setTextAlignment(ui::TextAlignment::Center);
    label_->setAccessibilityIdentifier("statusLabel");
    indicator_ = std::make_shared<ui::ActivityIndicator>();
    indicator_->setAccessibilityIdentifier("activityIndicator");
    addSubview(button_);
    addSubview(label_);
    addSubview(indicator_);
    usernameButton = button_;
    statusLabel = label_;
    activityIndicator = indicator_;
}

std::shared_ptr<ChatStatusTitle> ChatStatusTitle::load() { return std::make_shared<ChatStatusTitle>(); }

void ChatStatusTitle::layoutSubviews() {
    double w = bounds().width(), h = bounds().height();
    button_->setFrame(ui::Rect(0, 2, w, h * 0.55));
    label_->setFrame(ui::Rect(0, h * 0.55, w, h * 0.4));
    // The indicator turns only beside the not-connected text: it sits just left of that text, centred,
    // whatever the line says when the bar lays the title out (a screen going offline sets it later).
    ui::Label shown(ui::Rect(), ChatLocal::translate("ChatDisconnected"));
    shown.setFont(label_->font());
    double side = h * 0.4, text = std::min(w, shown.sizeThatFits(ui::Size{w, side}).width);
    indicator_->setFrame(ui::Rect(std::max(0.0, (w - text) / 2 - 4 - side), h * 0.55, side, side));
}

ChatTitleVC::~ChatTitleVC() { pf::logLine("DEALLOCATING CHAT_TITLE_VC"); }

void ChatTitleVC::viewDidLoad() {
    auto title = ChatStatusTitle::load();
    title->setFrame(view()->bounds());
    title->setAutoresizingMask(ui::FlexibleSize);
    view()->addSubview(title);
    usernameButton = title->usernameButton;
    statusLabel = title->statusLabel;
    activityIndicator = title->activityIndicator;
    pf::logLine("ChatTitleVC loaded.");
}

}  // namespace chat
