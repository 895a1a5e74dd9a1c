#pragma once
// A web view on Qt WebEngine, and a small browser screen around it. Only http
// and https addresses, and file addresses inside folders the app allows (its
// own documents), are loaded; anything else shows an error page. A page that
// fails to load shows the error in the page and tells the delegate. Main
// thread only. Qt WebEngine's headers stay in web_view.cpp.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace ui {
class Button;
class Label;
class Window;
}  // namespace ui

namespace media {

// Must run before Qt's application object is made (program and test mains):
// shared GL contexts, and when running as root or without a display, the
// sandbox and GPU switches Chromium needs to run headless.
void prepareWebEngine();

// Whether the address may be loaded: http(s) with a host, or a file inside one
// of the allowed folders (the documents folder by default).
bool isLoadableAddress(const std::string& address);
void setAllowedFileFolders(std::vector<std::string> folders);

class WebView;

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual void webViewDidStartLoad(WebView& webView) {}
    virtual void webViewDidFinishLoad(WebView& webView) {}
    virtual void webViewDidFailLoad(WebView& webView, const std::string& error) {}
    virtual void webViewTitleChanged(WebView& webView, const std::string& title) {}
};

class WebView : public ui::View {
public:
    explicit WebView(ui::Rect frame = {});
    ~WebView() override;

    void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
    // extraHeaders: name and value pairs sent with this request only.
    void loadAddress(const std::string& address,
                     const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
    void loadHTMLString(const std::string& html, const std::string& baseAddress = {});
    void reload();
    void stopLoading();
    bool canGoBack() const;
    bool canGoForward() const;
    void goBack();
    void goForward();

    std::string currentAddress() const;
    std::string title() const;
    bool isLoading() const { return loading_; }
    int progress() const { return progress_; }  // 0..100
    const std::string& lastError() const { return lastError_; }
    // The page's text (tests): answers on the main queue.
    void pageText(std::function<void(std::string)> done) const;
    // Runs a script in the page; done gets its result as text, on the main queue.
    void evaluateJavaScript(const std::string& script, std::function<void(std::string)> done = {});

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    std::weak_ptr<WebViewDelegate> delegate_;
    bool loading_ = false;
    int progress_ = 0;
    std::string lastError_;
};

// A screen with a title, the web view, and back / forward / reload / done.
class WebViewController : public ui::ViewController, public WebViewDelegate {
public:
    WebViewController(std::string address, std::string title);
    ~WebViewController() override;

    WebView* webView() const { return webView_.get(); }
    const std::shared_ptr<WebView>& webViewPtr() const { return webView_; }
    void close();

    void loadView() override;
    void viewDidLoad() override;

    void webViewDidStartLoad(WebView& webView) override;
    void webViewDidFinishLoad(WebView& webView) override;
    void webViewDidFailLoad(WebView& webView, const std::string& error) override;
    void webViewTitleChanged(WebView& webView, const std::string& title) override;

private:
    void updateButtons();
    std::string address_;
    std::string title_;
    std::shared_ptr<WebView> webView_;
    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Button> backButton_;
    std::shared_ptr<ui::Button> forwardButton_;
};

}  // namespace media
