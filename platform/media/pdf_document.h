#pragma once
// A PDF document on Poppler: opening (with a password when it is locked),
// page sizes and page rendering. Poppler's document is not safe for use from
// two threads at once, so every call on one document is serialised by its
// lock. The *Now calls block their thread; the others run on a background
// queue and answer on the main queue.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/image.h"

namespace Poppler {
class Document;
}

namespace media {

inline constexpr char kPdfErrorDomain[] = "media.pdf";

enum PdfErrorCode : int {
    kPdfUnreadable = 1,     // no such file, or not a PDF
    kPdfNeedsPassword = 2,  // locked, no password given
    kPdfWrongPassword = 3,  // locked, the password does not open it
    kPdfNoSuchPage = 4,
    kPdfRenderFailed = 5,
};

class PdfDocument : public std::enable_shared_from_this<PdfDocument> {
public:
    using OpenDone = std::function<void(std::shared_ptr<PdfDocument> document, pf::OptError error)>;
    using RenderDone = std::function<void(std::optional<ui::Image> page, pf::OptError error)>;

    struct Opened {
        std::shared_ptr<PdfDocument> document;
        pf::OptError error;
    };
    static Opened openNow(const std::string& path, const std::optional<std::string>& password = std::nullopt);
    static void open(std::string path, std::optional<std::string> password, OpenDone done);

    ~PdfDocument();
    const std::string& path() const { return path_; }
    int pageCount() const;
    // In points (1/72 inch); zero for a page that does not exist.
    ui::Size pageSize(int index) const;
    // Renders the page so its width is `widthPixels` (the height follows the page's shape), at a lower
    // resolution when that would take more than kMaxPagePixels: a page's shape is the sender's to choose.
    static constexpr double kMaxPagePixels = 12'000'000;
    struct Rendered {
        std::optional<ui::Image> image;
        pf::OptError error;
    };
    Rendered renderPageNow(int index, double widthPixels) const;
    void renderPage(int index, double widthPixels, RenderDone done) const;

    // A fresh identifier each time the document is handed to a new reader.
    const std::string& identifier() const { return identifier_; }
    void renewIdentifier();

    explicit PdfDocument(std::string path, std::unique_ptr<Poppler::Document> document);

private:
    std::string path_;
    std::string identifier_;
    mutable std::mutex mutex_;  // guards document_
    std::unique_ptr<Poppler::Document> document_;
};

}  // namespace media
