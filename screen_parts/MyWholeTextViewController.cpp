#include "screen_parts/MyWholeTextViewController.h"

#include "platform/ui/navigation_controller.h"

MyWholeTextViewController::MyWholeTextViewController(std::string title, std::string text)
    : title_(std::move(title)), text_(std::move(text)) {}

void MyWholeTextViewController::loadView() {
    textView_ = std::make_shared<ui::TextView>();
    textView_->setEditable(false);
    textView_->setFont(ui::Font::system(16));
    textView_->setAccessibilityIdentifier("wholeText");
    screen_ = std::make_shared<MyHeaderScreenView>(textView_);
    screen_->header().setLeftAction(weakAction(*this, &MyWholeTextViewController::onClick_back));
    setView(screen_);
}

void MyWholeTextViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(title_);
    textView_->setText(text_);
}

void MyWholeTextViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void MyWholeTextViewController::onClick_back() {
    popScreen(*this);
}
