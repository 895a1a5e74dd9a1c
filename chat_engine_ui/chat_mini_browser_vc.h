#pragma once
// The engine's small browser: one web address (http or https only) with a
// spinner while pages load, the refresh button after a failure, back, close,
// and a sheet to copy the address or open it outside the app. An optional
// Basic authorization header goes with the first request. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/media/web_view.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatMiniBrowserVC : public ui::ViewController, public media::WebViewDelegate {
public:
    std::string urlPage;
    std::optional<std::string> titlePage;
    bool hiddenToolBar = false;
    std::optional<std::string> username, password;

    // The header value for the credentials; nothing unless both are non-empty.
    static std::optional<std::string> basicAuthorization(const std::optional<std::string>& username,
                                                         const std::optional<std::string>& password);

    void loadView() override;
    void viewDidLoad() override;
    void initialize();
    void actionCloseView();
    void forwardLink();
    void reloadPage();
    void backPage();

    void webViewDidStartLoad(media::WebView&) override;
    void webViewDidFinishLoad(media::WebView&) override;
    void webViewDidFailLoad(media::WebView&, const std::string& error) override;
    media::WebView* webView() const { return webView_.get(); }
    // The right bar button now: "spinner", "forward" or "refresh".
    std::string rightButtonKind() const { return rightKind_; }

private:
    void setRight(const std::shared_ptr<ui::BarButtonItem>& item, const char* kind);

    std::shared_ptr<media::WebView> webView_;
    std::shared_ptr<ui::ActivityIndicator> spinner_;
    std::shared_ptr<ui::BarButtonItem> spinnerItem_, refreshItem_, forwardItem_;
    std::string rightKind_;
};

}  // namespace chat
