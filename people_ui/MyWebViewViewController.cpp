/*
 * Shows a web page under a header, with an error label and the web view sharing one body. loadView
 * builds the header and the hidden label; viewDidLoad then relies on both and either shows the
 * error for a refused address or creates the web view and starts loading. The two header buttons
 * leave the screen through the navigation controller.
 */
#include "people_ui/MyWebViewViewController.h"

#include "screen_parts/MyUtils.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

// Gives every subview the full bounds, so the label and the web view overlap instead of sharing
// the space.
class MyWebViewViewController::Body : public ui::View {
public:
    void layoutSubviews() override {
        for (const auto& sub : subviews()) sub->setFrame(bounds());
    }
};

MyWebViewViewController::MyWebViewViewController(std::string url, std::string title)
    : url_(std::move(url)), title_(std::move(title)) {}

bool MyWebViewViewController::isWebAddress(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        std::string prefix(scheme);
        if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0)
            return media::isLoadableAddress(url);
    }
    return false;
}

void MyWebViewViewController::loadView() {
    body_ = std::make_shared<Body>();
    errorLabel_ = std::make_shared<ui::Label>();
    errorLabel_->setAccessibilityIdentifier("errorLabel");
    errorLabel_->setTextAlignment(ui::TextAlignment::Center);
    errorLabel_->setNumberOfLines(0);
    errorLabel_->setHidden(true);
    body_->addSubview(errorLabel_);
    screen_ = std::make_shared<MyHeaderScreenView>(body_);
    screen_->header().setLeftAction(weakAction(*this, &MyWebViewViewController::onClick_back));
    screen_->header().setRightAction("Home", weakAction(*this, &MyWebViewViewController::onClick_Home));
    screen_->header().rightButton().setAccessibilityIdentifier("homeButton");
    setView(screen_);
}

void MyWebViewViewController::viewDidLoad() {
    titlePage().setText(title_);
    if (!isWebAddress(url_)) {
        // Never handed to the web engine: a typo or a file or script address shows the error instead.
        std::string message = ui::Localized("strlocWebPageInvalidAddress");
        errorLabel_->setText(message);
        errorLabel_->setHidden(false);
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), message);
        return;
    }
    webViewNew_ = std::make_shared<media::WebView>();
    webViewNew_->setAccessibilityIdentifier("webViewNew");
    body_->addSubview(webViewNew_);
    // The delegate is set before loading starts, so that a failure reported right away reaches
    // this screen. The cast is needed because shared_from_this yields a pointer to a base type.
    webViewNew_->setDelegate(std::dynamic_pointer_cast<MyWebViewViewController>(shared_from_this()));
    webViewNew_->loadAddress(url_);
}

void MyWebViewViewController::viewWillAppear(bool) {
    // Done on each appearance, since another screen on the same navigation controller may have
    // shown the bar meanwhile.
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void MyWebViewViewController::webViewDidFailLoad(media::WebView&, const std::string& error) {
    errorLabel_->setText(error);
}

void MyWebViewViewController::onClick_back() {
    popScreen(*this);
}

void MyWebViewViewController::onClick_Home() {
    // No caller sets a main-menu screen, so Home goes back to where this navigation started.
    if (auto* nav = navigationController()) nav->popToRootViewControllerAnimated(true);
}
