#pragma once
// One web address shown inside the app under a title. Only http(s) addresses with a host are loaded;
// anything else shows an error and loads nothing. Home pops to the navigation root. Main thread only.
#include <memory>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "platform/media/web_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

class MyWebViewViewController : public ui::ViewController, public media::WebViewDelegate {
public:
    MyWebViewViewController(std::string url, std::string title);

    // http:// or https:// with a host, nothing else (no files, no scripts).
    static bool isWebAddress(const std::string& url);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void onClick_back();
    void onClick_Home();

    ui::Label& titlePage() { return screen_->header().pageTitle(); }
    // Null until a valid address is loaded.
    media::WebView* webViewNew() const { return webViewNew_.get(); }
    ui::Label& errorLabel() { return *errorLabel_; }

    void webViewDidFailLoad(media::WebView& webView, const std::string& error) override;

private:
    class Body;
    std::string url_;
    std::string title_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::View> body_;
    std::shared_ptr<ui::Label> errorLabel_;
    std::shared_ptr<media::WebView> webViewNew_;
};
