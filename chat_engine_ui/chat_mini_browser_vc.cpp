#include "chat_engine_ui/chat_mini_browser_vc.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>

#include "chat_engine_ui/chat_message_components.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"

namespace chat {

std::optional<std::string> ChatMiniBrowserVC::basicAuthorization(const std::optional<std::string>& username,
                                                                 const std::optional<std::string>& password) {
    if (!username || !password || username->empty() || password->empty()) return std::nullopt;
    QByteArray joined = QByteArray::fromStdString(*username + ":" + *password);
    return "Basic " + joined.toBase64().toStdString();
}

void ChatMiniBrowserVC::loadView() {
    ui::ViewController::loadView();
    webView_ = std::make_shared<media::WebView>(view()->bounds());
    webView_->setAutoresizingMask(ui::FlexibleSize);
    webView_->setAccessibilityIdentifier("webView");
    view()->addSubview(webView_);
}

void ChatMiniBrowserVC::viewDidLoad() {
    pf::logLine("URL: " + urlPage);
    webView_->setDelegate(std::dynamic_pointer_cast<media::WebViewDelegate>(shared_from_this()));
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    refreshItem_ = ui::BarButtonItem::withTitle("↻", [self] {
        if (auto s = self()) s->reloadPage();
    });
    refreshItem_->setAccessibilityIdentifier("refresh");
    forwardItem_ = ui::BarButtonItem::withTitle("⋯", [self] {
        if (auto s = self()) s->forwardLink();
    });
    forwardItem_->setAccessibilityIdentifier("forward");
    spinner_ = std::make_shared<ui::ActivityIndicator>(ui::Rect(0, 0, 20, 20));
    spinnerItem_ = ui::BarButtonItem::withCustomView(spinner_);
    auto close = ui::BarButtonItem::withTitle(ui::LocalizedWithDefault("Close", "Close"), [self] {
        if (auto s = self()) s->actionCloseView();
    });
    close->setAccessibilityIdentifier("close");
    auto back = ui::BarButtonItem::withTitle("‹", [self] {
        if (auto s = self()) s->backPage();
    });
    back->setAccessibilityIdentifier("backPage");
    navigationItem().setLeftBarButtonItems({close, back});
    setRight(spinnerItem_, "spinner");
    initialize();
}

void ChatMiniBrowserVC::setRight(const std::shared_ptr<ui::BarButtonItem>& item, const char* kind) {
    navigationItem().setRightBarButtonItem(item);
    rightKind_ = kind;
}

void ChatMiniBrowserVC::initialize() {
    pf::logLine("initialize " + urlPage);
    auto first = urlPage.find_first_not_of(" \t\r\n");
    urlPage = first == std::string::npos ? std::string() : urlPage.substr(first, urlPage.find_last_not_of(" \t\r\n") - first + 1);
    if (titlePage) navigationItem().setTitle(*titlePage);
    // Web pages only: another scheme (files, scripts, app links) is never loaded here.
    auto address = browsableAddress(urlPage);
    if (!address) {
        pf::logLine("Not a web address: " + urlPage);
        webViewDidFailLoad(*webView_, "not a web address");
        return;
    }
    urlPage = *address;
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto value = basicAuthorization(username, password)) headers.emplace_back("Authorization", *value);
    webView_->loadAddress(urlPage, headers);
}

void ChatMiniBrowserVC::webViewDidStartLoad(media::WebView&) {
    pf::logLine("webViewDidStartLoad");
    setRight(spinnerItem_, "spinner");
    spinner_->startAnimating();
}

void ChatMiniBrowserVC::webViewDidFinishLoad(media::WebView&) {
    pf::logLine("webViewDidFinishLoad");
    spinner_->stopAnimating();
    setRight(forwardItem_, "forward");
}

void ChatMiniBrowserVC::webViewDidFailLoad(media::WebView&, const std::string& error) {
    pf::logLine("error: " + error);
    spinner_->stopAnimating();
    setRight(refreshItem_, "refresh");
    if (!view()->window()) return;
    auto alert = ui::AlertController::alertControllerWithTitle(ui::LocalizedWithDefault("Network Error Title", ""),
                                                               ui::LocalizedWithDefault("Network Error Message", ""),
                                                               ui::AlertControllerStyle::Alert);
    alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default));
    presentViewController(alert, true);
}

void ChatMiniBrowserVC::actionCloseView() { dismissViewControllerAnimated(true); }

void ChatMiniBrowserVC::reloadPage() { webView_->reload(); }

void ChatMiniBrowserVC::backPage() { webView_->goBack(); }

void ChatMiniBrowserVC::forwardLink() {
    std::string current = webView_->currentAddress();
    auto sheet = ui::AlertController::alertControllerWithTitle(current, "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("Copia URL", "Copy URL"),
                                                      ui::AlertActionStyle::Default, [current](ui::AlertAction&) {
                                                          QGuiApplication::clipboard()->setText(QString::fromStdString(current));
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("Open in Safari", "Open in browser"),
                                                      ui::AlertActionStyle::Default, [current](ui::AlertAction&) {
                                                          if (browsableAddress(current))
                                                              ui::Application::shared().openURL(current);
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("Cancel", "Cancel"),
                                                      ui::AlertActionStyle::Cancel));
    presentViewController(sheet, true);
}

}  // namespace chat
