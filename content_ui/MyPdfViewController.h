#pragma once
// The PDF test viewer, a developer test bed opened from the debug settings page: writes the bytes of a
// PDF record to a file of its own for this viewing (in the documents folder, owner only) and shows that
// file in a web view; the file goes when the viewer does. Bytes that are missing (a failed download) or
// cannot be written show an error and close the viewer, so it never shows an older file. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/web_view.h"
#include "platform/ui/view_controller.h"

class MyHV_Pdf;

class MyPdfViewController : public ui::ViewController {
public:
    explicit MyPdfViewController(const MyHV_Pdf& pdf);
    ~MyPdfViewController() override;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void backButtonPressed();

    // Nothing when the bytes were not written.
    const std::optional<std::string>& targetPath() const { return targetPath_; }
    std::string targetURL() const;
    media::WebView* webView() const { return webView_.get(); }
    // What the web view was asked to load ("" when nothing was).
    const std::string& requestedAddress() const { return requestedAddress_; }

    // A one-page document to try the viewer with.
    static std::vector<std::uint8_t> samplePdf();

private:
    std::optional<std::string> targetPath_;
    std::shared_ptr<media::WebView> webView_;
    std::string requestedAddress_;
    bool failed_ = false;
};
