/*
 * Saves the bytes of a PDF record to disk and shows that file in a web view. The constructor does
 * the writing and leaves its outcome in one of two fields: targetPath_ on success, failed_
 * otherwise. viewDidLoad loads the file when there is a path, viewDidAppear turns a failure into
 * an alert and closes the screen, and the destructor deletes the file.
 */
#include "content_ui/MyPdfViewController.h"

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <filesystem>
#include <random>

#include "screen_parts/MyUtils.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"
#include "store/MyHV_Pdf.h"

namespace {

// Sixteen random hex digits give 64 bits of variation, so two viewers open at once will in
// practice not share, or delete, one another's file.
std::string viewingFileName() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = "pendrake-pdf-test-";
    for (int i = 0; i < 16; ++i) name += "0123456789abcdef"[digit(random)];
    return name + ".pdf";
}

}  // namespace

MyPdfViewController::MyPdfViewController(const MyHV_Pdf& pdf) {
    const auto& bytes = pdf.getData();
    std::string folder = pf::documentsFolder();
    std::string path = folder + "/" + viewingFileName();
    // Starts as an error: missing or empty bytes and a folder that cannot be made both skip the
    // write and so count as failures. Only the write's own result can clear it.
    pf::OptError error = pf::Error{"pdf", 1, "no bytes"};
    if (bytes && !bytes->empty() && pf::makeFolders(folder))
        error = pf::writeFileAtomically(path, std::string(bytes->begin(), bytes->end()), 0600);
    if (error) {
        pf::logLine("Pdf was not successfully saved.");
        failed_ = true;
    } else {
        targetPath_ = path;
    }
}

MyPdfViewController::~MyPdfViewController() {
    if (!targetPath_) return;
    // The overload taking an error code does not throw on a file system error, which must not
    // leave a destructor.
    std::error_code ignored;
    std::filesystem::remove(*targetPath_, ignored);
}

std::string MyPdfViewController::targetURL() const {
    return targetPath_ ? "file://" + *targetPath_ : std::string();
}

void MyPdfViewController::viewDidLoad() {
    navigationItem().setLeftBarButtonItem(
        ui::BarButtonItem::withTitle(ui::Localized("strlocBack"), [weak = ui::WeakSelf(*this)] {
            if (auto self = weak.lock()) self->backButtonPressed();
        }));
    webView_ = std::make_shared<media::WebView>(view()->bounds());
    webView_->setAccessibilityIdentifier("pdfWebView");
    webView_->setAutoresizingMask(ui::FlexibleSize);
    view()->addSubview(webView_);
    // Nothing written: nothing loaded, so no older file can show.
    if (targetPath_) {
        requestedAddress_ = targetURL();
        webView_->loadAddress(requestedAddress_);
    }
}

void MyPdfViewController::viewDidAppear(bool) {
    if (!failed_) return;
    // Cleared first, so appearing again does not close and report twice.
    failed_ = false;
    // Once the presentation has settled; told once the viewer has gone, so the alert does not go with it.
    ui::WeakSelf(*this).onMain([](MyPdfViewController& self) {
        self.dismissViewControllerAnimated(true, [] {
            alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                           ui::LocalizedWithDefault("strlocMedia_PdfError", "The document could not be opened."));
        });
    });
}

void MyPdfViewController::backButtonPressed() {
    dismissViewControllerAnimated(true);
}

std::vector<std::uint8_t> MyPdfViewController::samplePdf() {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The painter is destroyed before the writer, and both before the buffer is read: the PDF
        // is complete only once painting has ended.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A5));
        QPainter painter(&writer);
        painter.setFont(QFont("Sans", 24));
        painter.drawText(QRect(0, 0, writer.width(), writer.height() / 3), Qt::AlignCenter, "Pendrake PDF test");
    }
    const QByteArray& data = buffer.data();
    return std::vector<std::uint8_t>(data.begin(), data.end());
}
