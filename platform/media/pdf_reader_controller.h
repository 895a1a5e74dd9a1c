#pragma once
// The PDF reader screen: opens a PDF file (asking for the password when it is
// locked), shows one page at a time with paging and zoom, and tells its
// delegate when the member closes it. Pages are drawn off the main thread. A
// file that does not open is alerted and the screen dismisses itself. Main
// thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/media/pdf_document.h"
#include "platform/ui/view_controller.h"

namespace ui {
class ImageView;
class Label;
class ScrollView;
}  // namespace ui

namespace media {

class PdfReaderViewController;

class PdfReaderDelegate {
public:
    virtual ~PdfReaderDelegate() = default;
    // The member closed the reader; the default dismisses it.
    virtual void dismissReaderViewController(PdfReaderViewController& reader);
};

class PdfReaderViewController : public ui::ViewController {
public:
    // The file is opened when the view loads; with a document already open, it is shown.
    // removeFileOnClose: the file was written for this viewing and goes with the reader.
    explicit PdfReaderViewController(std::string path, std::optional<std::string> password = std::nullopt,
                                     bool removeFileOnClose = false);
    explicit PdfReaderViewController(std::shared_ptr<PdfDocument> document);
    ~PdfReaderViewController() override;

    void setDelegate(std::weak_ptr<PdfReaderDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<PdfDocument>& document() const { return document_; }
    const std::string& path() const { return path_; }

    int currentPage() const { return page_; }  // from 0
    int pageCount() const;
    double zoom() const { return zoom_; }
    void showPage(int index);
    void nextPage() { showPage(page_ + 1); }
    void previousPage() { showPage(page_ - 1); }
    void setZoom(double zoom);  // 1 (page width) to 4
    void zoomIn() { setZoom(zoom_ * 1.5); }
    void zoomOut() { setZoom(zoom_ / 1.5); }
    void close();
    // Escape closes the viewer, as its close button does.
    bool accessibilityPerformEscape() override {
        close();
        return true;
    }
    // Tries the password typed into the password prompt.
    void unlockWithPassword(const std::string& password);

    // What the page view shows (tests).
    int renderedPages() const { return renderedPages_; }
    bool isRendering() const { return rendersInFlight_ > 0; }
    const std::optional<ui::Image>& shownPage() const { return shownPage_; }
    const pf::OptError& lastError() const { return lastError_; }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void openDocument(std::optional<std::string> password);
    void opened(std::shared_ptr<PdfDocument> document, pf::OptError error);
    void askPassword(bool again);
    void render();
    // Lays the shown page out `width` points wide, its shape kept.
    void showAtWidth(double width);
    void updateLabels();

    std::string path_;
    std::optional<std::string> password_;
    bool removeFileOnClose_ = false;
    std::shared_ptr<PdfDocument> document_;
    std::weak_ptr<PdfReaderDelegate> delegate_;
    int page_ = 0;
    double zoom_ = 1;
    int renderGeneration_ = 0;
    int renderedPages_ = 0;
    int rendersInFlight_ = 0;
    std::optional<ui::Image> shownPage_;
    int shownIndex_ = -1;         // the page shownPage_ is
    bool shownAtBudget_ = false;  // drawn narrower than asked: at the pixel budget
    pf::OptError lastError_;
    std::shared_ptr<ui::ScrollView> scrollView_;
    std::shared_ptr<ui::ImageView> pageView_;
    std::shared_ptr<ui::Label> pageLabel_;
};

}  // namespace media
