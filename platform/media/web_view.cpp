/*
 * Wraps a QWebEngineView in a ui::View and puts a small browser screen around it.
 * isLoadableAddress judges an address both in loadAddress, before a request is made, and in
 * GuardedPage, when a page navigates. The engine's load signals update the progress and error
 * state and go on to the delegate, through which WebViewController keeps its title and its back
 * and forward buttons current. A refused navigation and a failed load both end in
 * loadFinished(false), and Impl::ignoreFailure tells them apart. The engine's environment and the
 * allowed folders are process-wide settings.
 */
#include "platform/media/web_view.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/http/trust.h"
#include "platform/media/media_screen_p.h"
#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"

namespace media {

namespace {

std::mutex g_foldersMutex;
std::vector<std::string> g_allowedFolders;  // empty: the documents folder

QString escapeHtml(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped();
}

// The texts go in escaped, so markup in an address shows as text. The three-argument arg() fills
// the markers in one pass; with chained calls a "%2F" in a text already filled in could be taken
// for a marker.
QString errorPage(const std::string& address, const std::string& reason) {
    return QString(
               "<!doctype html><html><head><title>%1</title></head><body style=\"font-family:sans-serif\">"
               "<h2>%1</h2><p>%2</p><p><code>%3</code></p></body></html>")
        .arg(escapeHtml(ui::LocalizedWithDefault("strlocMedia_WebError", "This page could not be loaded")),
             escapeHtml(reason), escapeHtml(address));
}

}  // namespace

void prepareWebEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Either no display server is named in the environment, or Qt is told to draw offscreen; the
    // second holds even when DISPLAY is set.
    bool headless = !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform) == "offscreen") headless = true;
    // Chromium refuses to run its sandbox as root.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // The last argument 0 keeps a value the environment already has, so flags set by the caller
    // win.
    if (headless) setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
}

void setAllowedFileFolders(std::vector<std::string> folders) {
    std::lock_guard lock(g_foldersMutex);
    g_allowedFolders = std::move(folders);
}

// For files the answer depends on the disk at the time of the call: canonicalFilePath is empty for
// a file that does not exist, and such a file is refused.
bool isLoadableAddress(const std::string& address) {
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid()) return false;
    QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
    if (scheme != "file") return false;
    // Resolve links and "..", then require the file to sit inside an allowed folder.
    QString file = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (file.isEmpty()) return false;
    std::vector<std::string> folders;
    {
        std::lock_guard lock(g_foldersMutex);
        // Copied so that the file system lookups below run without the lock.
        folders = g_allowedFolders;
    }
    if (folders.empty()) folders.push_back(pf::documentsFolder());
    for (const auto& folder : folders) {
        QString root = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
        // The added slash keeps out neighbours with the same beginning: with /data/docs allowed,
        // /data/docs/a.pdf passes and /data/docs2/a.pdf does not. An allowed folder that does not
        // exist matches nothing.
        if (!root.isEmpty() && file.startsWith(root + '/')) return true;
    }
    return false;
}

struct WebView::Impl {
    QWebEngineView* view = nullptr;  // owned by the ui::View
    // Set when a main-frame navigation is refused and cleared by the next loadFinished, whatever
    // its result.
    bool ignoreFailure = false;
};

namespace {

// Follows links and redirects only to addresses the view may load; pages the
// app sets itself (the error page) arrive as data: addresses.
class GuardedPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    std::function<void()> refused;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        // A data: address passes here only when it does not come from a clicked link, so the app's
        // setHtml works while a page's own data: links go on to the check below and are refused
        // there.
        if (url.scheme() == "data" && type != NavigationTypeLinkClicked) return true;
        if (isLoadableAddress(url.toString().toStdString())) return true;
        pf::logLine("media: a page tried to open an address that is not http(s) or an own document");
        // A refused frame inside a page is only logged; marking it could hide a later real failure
        // of the main page.
        if (refused && isMainFrame) refused();
        return false;
    }
};

// The engine keeps a trust store of its own: a server whose authority the app was given (platform/http/
// trust.h) is judged here by that authority, as every other connection to it is.
void judgeCertificate(QWebEngineCertificateError error) {
    std::vector<std::string> chain;
    for (const auto& certificate : error.certificateChain()) {
        QByteArray der = certificate.toDer();
        // Built with its length because DER can hold zero bytes, at which a plain C string would
        // end.
        chain.emplace_back(der.constData(), static_cast<std::size_t>(der.size()));
    }
    std::string address = error.url().toString().toStdString();
    // Both must hold: an error the engine marks as not overridable is rejected whatever the chain.
    if (error.isOverridable() && pf::http::isChainTrustedFor(address, chain)) {
        error.acceptCertificate();
        return;
    }
    pf::logLine("media: the certificate of " + error.url().host().toStdString() +
                " is not trusted: " + error.description().toStdString());
    error.rejectCertificate();
}

std::unique_ptr<QWidget> makeEngineView() {
    ui::Application::shared();
    auto view = std::make_unique<QWebEngineView>();
    auto* page = new GuardedPage(view.get());  // owned by the view
    QObject::connect(page, &QWebEnginePage::certificateError, page, &judgeCertificate);
    view->setPage(page);
    return view;
}

}  // namespace

// The engine view is handed to the base class as its widget, and Impl only points to it. The
// static_cast is valid because makeEngineView always makes a QWebEngineView.
WebView::WebView(ui::Rect frame) : ui::View(makeEngineView(), frame), impl_(std::make_unique<Impl>()) {
    impl_->view = static_cast<QWebEngineView*>(widget());
    impl_->view->show();
    QWebEngineView* view = impl_->view;
    // A refused link ends its load as failed; the page it came from stays as it is.
    static_cast<GuardedPage*>(view->page())->refused = [this] { impl_->ignoreFailure = true; };
    QObject::connect(view, &QWebEngineView::loadStarted, view, [this] {
        loading_ = true;
        progress_ = 0;
        lastError_.clear();
        if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
    });
    QObject::connect(view, &QWebEngineView::loadProgress, view, [this](int progress) { progress_ = progress; });
    QObject::connect(view, &QWebEngineView::titleChanged, view, [this](const QString& title) {
        if (auto d = delegate_.lock()) d->webViewTitleChanged(*this, title.toStdString());
    });
    QObject::connect(view, &QWebEngineView::loadFinished, view, [this](bool ok) {
        loading_ = false;
        progress_ = 100;
        // Clicking a link to a refused address runs refused, then loadFinished(false) arrives
        // here: no error page is shown and no failure is reported to the delegate.
        if (!ok && impl_->ignoreFailure) {
            impl_->ignoreFailure = false;
            return;
        }
        // Also cleared on success, so an unused mark cannot swallow the next failure.
        impl_->ignoreFailure = false;
        if (ok) {
            if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
            return;
        }
        std::string address = currentAddress();
        lastError_ = "the page at " + address + " could not be loaded";
        pf::logLine("media: " + lastError_);
        // Shown in the page itself; the failed address stays in the history.
        impl_->view->page()->setHtml(errorPage(address, lastError_), QUrl());
        if (auto d = delegate_.lock()) d->webViewDidFailLoad(*this, lastError_);
    });
}

// Defined here because Impl is incomplete in the header and unique_ptr needs the whole type to
// delete it.
WebView::~WebView() = default;

// An address that may not be loaded is turned down before any request is made, and the delegate
// hears of it before this call returns.
void WebView::loadAddress(const std::string& address,
                          const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    if (!isLoadableAddress(address)) {
        lastError_ = "this address is not opened here";
        pf::logLine("media: refused to load an address that is not http(s) or an own document");
        impl_->view->setHtml(errorPage(address, lastError_));
        if (auto d = delegate_.lock()) d->webViewDidFailLoad(*this, lastError_);
        return;
    }
    // Parsed in the same mode as in isLoadableAddress, so the address loaded is the one that was
    // judged.
    QWebEngineHttpRequest request(QUrl(QString::fromStdString(address), QUrl::StrictMode));
    for (const auto& [name, value] : extraHeaders)
        request.setHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    impl_->view->load(request);
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseAddress) {
    impl_->view->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(baseAddress)));
}

void WebView::reload() {
    impl_->view->reload();
}
void WebView::stopLoading() {
    impl_->view->stop();
}
bool WebView::canGoBack() const {
    return impl_->view->history()->canGoBack();
}
bool WebView::canGoForward() const {
    return impl_->view->history()->canGoForward();
}
void WebView::goBack() {
    impl_->view->back();
}
void WebView::goForward() {
    impl_->view->forward();
}
std::string WebView::currentAddress() const {
    return impl_->view->url().toString().toStdString();
}
std::string WebView::title() const {
    return impl_->view->title().toStdString();
}

// The engine answers later through a callback, and the text is then posted to the main queue.
// Unlike in evaluateJavaScript, done is called without a test, so it must hold a function.
void WebView::pageText(std::function<void(std::string)> done) const {
    impl_->view->page()->toPlainText([done = std::move(done)](const QString& text) {
        std::string result = text.toStdString();
        pf::mainQueue().async([done, result] { done(result); });
    });
}

void WebView::evaluateJavaScript(const std::string& script, std::function<void(std::string)> done) {
    impl_->view->page()->runJavaScript(QString::fromStdString(script),
                                       [done = std::move(done)](const QVariant& result) {
                                           if (!done) return;
                                           // Strings, numbers and booleans become text; an object
                                           // or an undefined result gives an empty string.
                                           std::string text = result.toString().toStdString();
                                           pf::mainQueue().async([done, text] { done(text); });
                                       });
}

WebViewController::WebViewController(std::string address, std::string title)
    : address_(std::move(address)), title_(std::move(title)) {}

WebViewController::~WebViewController() = default;

void WebViewController::loadView() {
    auto view = detail::makeScreenView();
    view->setBackgroundColor(ui::Color::whiteColor());
    setView(view);
}

void WebViewController::viewDidLoad() {
    auto root = view();
    ui::Rect b = root->bounds();
    titleLabel_ = std::make_shared<ui::Label>(ui::Rect(0, 0, b.width(), 44), title_);
    titleLabel_->setTextAlignment(ui::TextAlignment::Center);
    titleLabel_->setFont(ui::Font::boldSystem(17));
    titleLabel_->setAccessibilityIdentifier("webTitle");
    titleLabel_->setAutoresizingMask(ui::FlexibleWidth);
    root->addSubview(titleLabel_);
    webView_ = std::make_shared<WebView>(ui::Rect(0, 44, b.width(), b.height() - 44 - detail::kBarHeight));
    webView_->setAutoresizingMask(ui::FlexibleSize);
    webView_->setAccessibilityIdentifier("webView");
    webView_->setDelegate(std::static_pointer_cast<WebViewController>(shared_from_this()));
    root->addSubview(webView_);
    auto self = std::static_pointer_cast<WebViewController>(shared_from_this());
    using C = WebViewController;
    auto done = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Done", "Done"), "webClose",
                                      detail::weakAction<C>(self, [](C& c) { c.close(); }));
    backButton_ =
        detail::makeBarButton("<", "webBack", detail::weakAction<C>(self, [](C& c) { c.webView()->goBack(); }));
    forwardButton_ =
        detail::makeBarButton(">", "webForward", detail::weakAction<C>(self, [](C& c) { c.webView()->goForward(); }));
    auto reload = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Reload", "Reload"), "webReload",
                                        detail::weakAction<C>(self, [](C& c) { c.webView()->reload(); }));
    detail::makeButtonBar(*root, {done, backButton_, forwardButton_, reload});
    updateButtons();
    // Comes last because a refused address calls webViewDidFailLoad at once, and from there
    // updateButtons, which needs the delegate set and both buttons made.
    webView_->loadAddress(address_);
}

void WebViewController::close() {
    // Pushed: back to the screen below; presented: dismissed.
    auto* nav = navigationController();
    // With [list, this] on the stack this pops back to list; with [this] alone there is nothing
    // below, so the screen is dismissed.
    if (nav && !nav->viewControllers().empty() && nav->viewControllers().front().get() != this)
        nav->popViewControllerAnimated(true);
    else
        dismissViewControllerAnimated(true);
}

void WebViewController::webViewDidStartLoad(WebView&) {
    updateButtons();
}
void WebViewController::webViewDidFinishLoad(WebView&) {
    updateButtons();
}
void WebViewController::webViewDidFailLoad(WebView&, const std::string&) {
    updateButtons();
}
void WebViewController::webViewTitleChanged(WebView&, const std::string& title) {
    // A title given to the constructor stays; the page's own title is shown only when that one was
    // empty.
    if (title_.empty() && titleLabel_) titleLabel_->setText(title);
}

void WebViewController::updateButtons() {
    if (!webView_) return;
    backButton_->setEnabled(webView_->canGoBack());
    forwardButton_->setEnabled(webView_->canGoForward());
}

}  // namespace media
