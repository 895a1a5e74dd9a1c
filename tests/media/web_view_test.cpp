#include <gtest/gtest.h>
#include "platform/http/cpp_httplib.h"

#include <filesystem>
#include <thread>

#include "http/tls_picture_server.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/http/trust.h"
#include "platform/media/web_view.h"
#include "platform/ui/test_driver.h"
#include "support/test_support.h"

namespace {

// Two pages on a loopback server.
class LoopbackSite {
public:
    LoopbackSite() {
        server_.Get("/first", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<html><head><title>First page</title></head><body><a id=l href=\"/second\">next</a></body></html>",
                "text/html");
        });
        server_.Get("/second", [](const httplib::Request& req, httplib::Response& res) {
            std::string auth = req.has_header("Authorization") ? req.get_header_value("Authorization") : "none";
            res.set_content("<html><head><title>Second page</title></head><body>auth=" + auth + "</body></html>",
                            "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackSite() {
        server_.stop();
        thread_.join();
    }
    std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    bool loaded(media::WebView& web, const std::string& title) {
        return driver.runUntil([&] { return !web.isLoading() && web.title() == title; }, pf::Millis(20000));
    }
    std::string text(media::WebView& web) {
        std::optional<std::string> result;
        web.pageText([&](std::string t) { result = std::move(t); });
        driver.runUntil([&] { return result.has_value(); }, pf::Millis(10000));
        return result.value_or("");
    }
    LoopbackSite site;
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
};

TEST_F(WebViewTest, LoadsALoopbackPageReportsItsTitleAndGoesBackAndForward) {
    auto screen = std::make_shared<media::WebViewController>(site.address("/first"), "");
    root->presentViewController(screen, false);
    media::WebView& web = *screen->webView();
    ASSERT_TRUE(loaded(web, "First page")) << web.title() << " " << web.lastError();
    EXPECT_EQ(driver.findByName("webTitle")->displayedText(), "First page");
    EXPECT_EQ(web.progress(), 100);
    EXPECT_FALSE(web.canGoBack());

    web.loadAddress(site.address("/second"), {{"Authorization", "Basic dXNlcjpwdw=="}});
    ASSERT_TRUE(loaded(web, "Second page"));
    EXPECT_NE(text(web).find("auth=Basic dXNlcjpwdw=="), std::string::npos);
    ASSERT_TRUE(web.canGoBack());
    ASSERT_TRUE(driver.tap("webBack"));
    ASSERT_TRUE(loaded(web, "First page"));
    EXPECT_TRUE(web.canGoForward());
    ASSERT_TRUE(driver.tap("webClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

struct FailureRecorder : media::WebViewDelegate {
    std::vector<std::string> failures;
    void webViewDidFailLoad(media::WebView&, const std::string& error) override { failures.push_back(error); }
};

TEST_F(WebViewTest, LoadErrorsAreShownOnThePage) {
    auto web = std::make_shared<media::WebView>(ui::Rect(0, 0, 390, 700));
    auto recorder = std::make_shared<FailureRecorder>();
    web->setDelegate(recorder);
    root->view()->addSubview(web);
    web->loadAddress("http://127.0.0.1:1/nothing-listens-here");
    ASSERT_TRUE(driver.runUntil([&] { return !recorder->failures.empty() && !web->isLoading(); }, pf::Millis(20000)));
    ASSERT_TRUE(driver.runUntil([&] { return text(*web).find("could not be loaded") != std::string::npos; },
                                pf::Millis(10000)));
}

TEST_F(WebViewTest, OnlyWebAddressesAndOwnDocumentsAreLoaded) {
    std::string own = pf::documentsFolder() + "/note.html";
    ASSERT_TRUE(pf::makeFolders(pf::documentsFolder()));
    ASSERT_FALSE(pf::writeFileAtomically(own, "<html><head><title>Own note</title></head></html>"));
    testing_support::TempDir elsewhere;
    std::string foreign = elsewhere.file("other.html");
    ASSERT_FALSE(pf::writeFileAtomically(foreign, "<html><head><title>Other</title></head></html>"));
    struct Case {
        std::string address;
        bool loads;
    };
    const std::vector<Case> cases = {
        {site.address("/first"), true},
        {"https://example.org/a", true},
        {"file://" + own, true},
        {"file://" + foreign, false},
        {"file://" + pf::documentsFolder() + "/../" + std::filesystem::path(pf::documentsFolder()).filename().string() +
             "/note.html",
         true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/x", false},
        {"http://", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(media::isLoadableAddress(c.address), c.loads) << c.address;

    auto web = std::make_shared<media::WebView>(ui::Rect(0, 0, 390, 700));
    auto recorder = std::make_shared<FailureRecorder>();
    web->setDelegate(recorder);
    root->view()->addSubview(web);
    web->loadAddress("file:///etc/passwd");
    EXPECT_EQ(recorder->failures.size(), 1u);
    web->loadAddress("file://" + own);
    ASSERT_TRUE(loaded(*web, "Own note"));
}

TEST_F(WebViewTest, LinksToAddressesThatAreNotLoadableAreNotFollowed) {
    // An own document linking outside the documents folder, which the engine itself would follow.
    ASSERT_TRUE(pf::makeFolders(pf::documentsFolder()));
    std::string page = pf::documentsFolder() + "/links.html", next = pf::documentsFolder() + "/next.html";
    testing_support::TempDir elsewhere;
    std::string outside = elsewhere.file("outside.html");
    ASSERT_FALSE(pf::writeFileAtomically(outside, "<html><head><title>Outside</title></head></html>"));
    ASSERT_FALSE(pf::writeFileAtomically(next, "<html><head><title>Next</title></head></html>"));
    ASSERT_FALSE(pf::writeFileAtomically(page, "<html><head><title>Links</title></head><body><a id=bad href=\"file://" +
                                                   outside +
                                                   "\">bad</a><a id=good href=\"next.html\">good</a></body></html>"));
    testing_support::LogCapture log;
    auto web = std::make_shared<media::WebView>(ui::Rect(0, 0, 390, 700));
    root->view()->addSubview(web);
    web->loadAddress("file://" + page);
    ASSERT_TRUE(loaded(*web, "Links"));
    web->evaluateJavaScript("document.getElementById('bad').click();");
    ASSERT_TRUE(driver.runUntil([&] { return log.contains("tried to open an address that is not http(s)"); },
                                pf::Millis(10000)));
    EXPECT_EQ(web->title(), "Links");
    web->evaluateJavaScript("document.getElementById('good').click();");
    ASSERT_TRUE(loaded(*web, "Next"));
}

// A page of a server whose certificate a private authority issued: the engine's own trust store does not
// know that authority, so the page loads only while it is registered for that server (as the app does for
// its served back end and the certificate the member gave), and is refused otherwise.
TEST_F(WebViewTest, AServersPrivateAuthorityRegisteredForItLetsItsPagesLoad) {
    struct LoadRecorder : FailureRecorder {
        int finished = 0;
        void webViewDidFinishLoad(media::WebView&) override { ++finished; }
    };
    testing_support::TempDir dir;
    testing_support::TlsPictureServer server(dir.path());
    ASSERT_TRUE(server.ok());
    for (bool registered : {false, true}) {
        auto registration = registered ? pf::http::trustAuthorityForServer(server.base(), server.authority()) : nullptr;
        auto web = std::make_shared<media::WebView>(ui::Rect(0, 0, 390, 700));
        auto recorder = std::make_shared<LoadRecorder>();
        web->setDelegate(recorder);
        root->view()->addSubview(web);
        web->loadAddress(server.pictureAddress());
        ASSERT_TRUE(driver.runUntil(
            [&] { return !web->isLoading() && (recorder->finished > 0 || !recorder->failures.empty()); },
            pf::Millis(30000)));
        EXPECT_EQ(recorder->finished > 0, registered) << web->lastError();
        EXPECT_EQ(recorder->failures.empty(), registered) << web->lastError();
        if (registered) {
            std::optional<std::string> width;
            web->evaluateJavaScript("document.images.length ? String(document.images[0].naturalWidth) : ''",
                                    [&](std::string w) { width = std::move(w); });
            ASSERT_TRUE(driver.runUntil([&] { return width.has_value(); }, pf::Millis(10000)));
            EXPECT_EQ(*width, "4") << "the picture drawn from the server";
        }
        web->removeFromSuperview();
    }
}

}  // namespace
