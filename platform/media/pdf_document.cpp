#include "platform/media/pdf_document.h"

#include <poppler/qt6/poppler-qt6.h>

#include <QFileInfo>
#include <QImage>
#include <QUuid>

#include <cmath>

#include "platform/foundation/dispatch.h"

namespace media {

namespace {

pf::Error pdfError(int code, std::string description) {
    return pf::Error{kPdfErrorDomain, code, std::move(description)};
}

std::string newIdentifier() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

PdfDocument::PdfDocument(std::string path, std::unique_ptr<Poppler::Document> document)
    : path_(std::move(path)), identifier_(newIdentifier()), document_(std::move(document)) {
    document_->setRenderHint(Poppler::Document::Antialiasing);
    document_->setRenderHint(Poppler::Document::TextAntialiasing);
}

PdfDocument::~PdfDocument() = default;

namespace {

// Loads and unlocks the document. One that loaded but cannot be used stays in `loaded` beside the error,
// so the caller chooses the thread it is destroyed on.
pf::OptError load(const std::string& path, const std::optional<std::string>& password,
                  std::unique_ptr<Poppler::Document>& loaded) {
    QString file = QString::fromStdString(path);
    if (!QFileInfo(file).isFile()) return pdfError(kPdfUnreadable, "no PDF file at " + path);
    loaded = Poppler::Document::load(file);
    if (!loaded) return pdfError(kPdfUnreadable, "not a PDF document: " + path);
    if (loaded->isLocked()) {
        if (!password) return pdfError(kPdfNeedsPassword, "the document needs a password");
        QByteArray pw = QByteArray::fromStdString(*password);
        // unlock answers true while the document stays locked; try it as the owner's and as the user's password.
        if (loaded->unlock(pw, pw)) return pdfError(kPdfWrongPassword, "the password does not open the document");
    }
    if (loaded->numPages() <= 0) return pdfError(kPdfUnreadable, "the document has no pages");
    return std::nullopt;
}

}  // namespace

PdfDocument::Opened PdfDocument::openNow(const std::string& path, const std::optional<std::string>& password) {
    std::unique_ptr<Poppler::Document> loaded;
    if (auto error = load(path, password, loaded)) return {nullptr, std::move(error)};
    return {std::make_shared<PdfDocument>(path, std::move(loaded)), std::nullopt};
}

void PdfDocument::open(std::string path, std::optional<std::string> password, OpenDone done) {
    pf::globalQueue().async([path = std::move(path), password = std::move(password), done = std::move(done)]() mutable {
        std::unique_ptr<Poppler::Document> loaded;
        Opened opened{nullptr, load(path, password, loaded)};
        if (!opened.error) opened.document = std::make_shared<PdfDocument>(path, std::move(loaded));
        // Whatever was loaded, used or refused, is released on the main thread with the answer, never on
        // a worker.
        std::shared_ptr<Poppler::Document> refused = std::move(loaded);
        pf::mainQueue().async([opened = std::move(opened), refused = std::move(refused), done = std::move(done)] {
            done(opened.document, opened.error);
        });
    });
}

int PdfDocument::pageCount() const {
    std::lock_guard lock(mutex_);
    return document_->numPages();
}

ui::Size PdfDocument::pageSize(int index) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= document_->numPages()) return {};
    auto page = document_->page(index);
    if (!page) return {};
    QSizeF size = page->pageSizeF();
    return {size.width(), size.height()};
}

PdfDocument::Rendered PdfDocument::renderPageNow(int index, double widthPixels) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= document_->numPages()) return {std::nullopt, pdfError(kPdfNoSuchPage, "no such page")};
    auto page = document_->page(index);
    if (!page) return {std::nullopt, pdfError(kPdfNoSuchPage, "no such page")};
    QSizeF points = page->pageSizeF();
    double dpi = points.width() > 0 ? 72.0 * widthPixels / points.width() : 72.0;
    const double pixels = (points.width() * dpi / 72.0) * (points.height() * dpi / 72.0);
    if (pixels > kMaxPagePixels) dpi *= std::sqrt(kMaxPagePixels / pixels);
    QImage image = page->renderToImage(dpi, dpi);
    if (image.isNull()) return {std::nullopt, pdfError(kPdfRenderFailed, "the page could not be drawn")};
    return {ui::Image(std::move(image)), std::nullopt};
}

void PdfDocument::renderPage(int index, double widthPixels, RenderDone done) const {
    // The task keeps the document alive until it has answered, and hands it back with the answer: its
    // last reference is never dropped on a worker, where destroying it could race the process's exit.
    pf::globalQueue().async([self = shared_from_this(), index, widthPixels, done = std::move(done)]() mutable {
        Rendered rendered = self->renderPageNow(index, widthPixels);
        pf::mainQueue().async([self = std::move(self), rendered = std::move(rendered), done = std::move(done)] {
            done(rendered.image, rendered.error);
        });
    });
}

void PdfDocument::renewIdentifier() {
    identifier_ = newIdentifier();
}

}  // namespace media
