#include "chat_ui/MyMessageTextViewController.h"

#include "platform/ui/navigation_controller.h"

MyMessageTextViewController::MyMessageTextViewController(std::string title, std::string text)
    : title_(std::move(title)), text_(std::move(text)) {}

void MyMessageTextViewController::loadView() {
    textView_ = std::make_shared<ui::TextView>();
    textView_->setEditable(false);
    textView_->setFont(ui::Font::system(16));
    textView_->setAccessibilityIdentifier("wholeText");
    screen_ = std::make_shared<MyHeaderScreenView>(textView_);
    screen_->header().setLeftAction(weakAction(*this, &MyMessageTextViewController::onClick_back));
    setView(screen_);
}

void MyMessageTextViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(title_);
    textView_->setText(text_);
}

void MyMessageTextViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void MyMessageTextViewController::onClick_back() {
    popScreen(*this);
}
