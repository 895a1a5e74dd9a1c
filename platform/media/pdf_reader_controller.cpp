#include "platform/media/pdf_reader_controller.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/media/media_screen_p.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/ui/scroll_view.h"

namespace media {

void PdfReaderDelegate::dismissReaderViewController(PdfReaderViewController& reader) {
    reader.dismissViewControllerAnimated(true);
}

PdfReaderViewController::PdfReaderViewController(std::string path, std::optional<std::string> password,
                                                 bool removeFileOnClose)
    : path_(std::move(path)), password_(std::move(password)), removeFileOnClose_(removeFileOnClose) {}

PdfReaderViewController::PdfReaderViewController(std::shared_ptr<PdfDocument> document)
    : path_(document ? document->path() : std::string()), document_(std::move(document)) {}

PdfReaderViewController::~PdfReaderViewController() {
    if (!removeFileOnClose_) return;
    // Drawing tasks may still hold the document; the open file stays readable until they end.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

int PdfReaderViewController::pageCount() const {
    return document_ ? document_->pageCount() : 0;
}

void PdfReaderViewController::loadView() {
    setView(detail::makeScreenView());
}

void PdfReaderViewController::viewDidLoad() {
    auto root = view();
    root->setBackgroundColor(ui::Color{0.3, 0.3, 0.3, 1});
    ui::Rect b = root->bounds();
    scrollView_ = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, b.width(), b.height() - detail::kBarHeight));
    scrollView_->setAutoresizingMask(ui::FlexibleSize);
    scrollView_->setAccessibilityIdentifier("pdfPages");
    pageView_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, b.width(), b.height() - detail::kBarHeight));
    pageView_->setContentMode(ui::ContentMode::ScaleToFill);
    pageView_->setAccessibilityIdentifier("pdfPage");
    scrollView_->addSubview(pageView_);
    root->addSubview(scrollView_);

    auto self = std::static_pointer_cast<PdfReaderViewController>(shared_from_this());
    using C = PdfReaderViewController;
    auto closeButton = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Done", "Done"), "pdfClose",
                                             detail::weakAction<C>(self, [](C& c) { c.close(); }));
    auto previous =
        detail::makeBarButton("<", "pdfPreviousPage", detail::weakAction<C>(self, [](C& c) { c.previousPage(); }));
    auto next = detail::makeBarButton(">", "pdfNextPage", detail::weakAction<C>(self, [](C& c) { c.nextPage(); }));
    auto zoomOut = detail::makeBarButton("-", "pdfZoomOut", detail::weakAction<C>(self, [](C& c) { c.zoomOut(); }));
    auto zoomIn = detail::makeBarButton("+", "pdfZoomIn", detail::weakAction<C>(self, [](C& c) { c.zoomIn(); }));
    auto bar = detail::makeButtonBar(*root, {closeButton, previous, next, zoomOut, zoomIn});
    pageLabel_ = std::make_shared<ui::Label>(ui::Rect(0, bar->frame().y() - 24, b.width(), 24));
    pageLabel_->setTextAlignment(ui::TextAlignment::Center);
    pageLabel_->setTextColor(ui::Color::whiteColor());
    pageLabel_->setAccessibilityIdentifier("pdfPageNumber");
    pageLabel_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleTopMargin);
    root->addSubview(pageLabel_);

    if (document_)
        render();
    else
        openDocument(password_);
}

void PdfReaderViewController::viewDidLayoutSubviews() {
    if (document_) render();
}

void PdfReaderViewController::openDocument(std::optional<std::string> password) {
    auto self = std::static_pointer_cast<PdfReaderViewController>(shared_from_this());
    std::weak_ptr<PdfReaderViewController> weak = self;
    PdfDocument::open(path_, std::move(password), [weak](std::shared_ptr<PdfDocument> document, pf::OptError error) {
        if (auto strong = weak.lock()) strong->opened(std::move(document), std::move(error));
    });
}

void PdfReaderViewController::opened(std::shared_ptr<PdfDocument> document, pf::OptError error) {
    lastError_ = error;
    if (error) {
        if (error->code == kPdfNeedsPassword || error->code == kPdfWrongPassword)
            return askPassword(error->code == kPdfWrongPassword);
        return detail::alertAndDismiss(
            *this, ui::LocalizedWithDefault("strlocAlertErrorTitle", "Error"),
            ui::LocalizedWithDefault("strlocMedia_PdfError", "The document could not be opened."));
    }
    document_ = std::move(document);
    page_ = 0;
    render();
}

void PdfReaderViewController::askPassword(bool again) {
    std::string message =
        again ? ui::LocalizedWithDefault("strlocMedia_PdfWrongPassword", "The password is not right. Try again.")
              : ui::LocalizedWithDefault("strlocMedia_PdfPassword", "This document is protected by a password.");
    auto alert = ui::AlertController::alertControllerWithTitle(
        ui::LocalizedWithDefault("strlocMedia_PdfPasswordTitle", "Password"), message, ui::AlertControllerStyle::Alert);
    alert->addTextFieldWithConfigurationHandler([](ui::TextField& field) {
        field.setSecureTextEntry(true);
        field.setAccessibilityIdentifier("pdfPassword");
    });
    std::weak_ptr<PdfReaderViewController> weak = std::static_pointer_cast<PdfReaderViewController>(shared_from_this());
    std::weak_ptr<ui::AlertController> weakAlert = alert;
    alert->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("strlocAlertButtonCancel", "Cancel"),
                                                      ui::AlertActionStyle::Cancel, [weak](ui::AlertAction&) {
                                                          if (auto self = weak.lock()) self->close();
                                                      }));
    alert->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("strlocMedia_Open", "Open"),
                                                      ui::AlertActionStyle::Default,
                                                      [weak, weakAlert](ui::AlertAction&) {
                                                          auto self = weak.lock();
                                                          auto shown = weakAlert.lock();
                                                          if (self && shown && !shown->textFields().empty())
                                                              self->unlockWithPassword(shown->textFields()[0]->text());
                                                      }));
    ui::AlertController::showAlert(alert);
}

void PdfReaderViewController::unlockWithPassword(const std::string& password) {
    openDocument(password);
}

void PdfReaderViewController::showPage(int index) {
    if (!document_) return;
    int clamped = std::clamp(index, 0, std::max(0, pageCount() - 1));
    if (clamped == page_ && shownPage_) return;
    page_ = clamped;
    render();
}

void PdfReaderViewController::setZoom(double zoom) {
    double clamped = std::clamp(zoom, 1.0, 4.0);
    if (clamped == zoom_) return;
    zoom_ = clamped;
    render();
}

void PdfReaderViewController::close() {
    if (auto delegate = delegate_.lock())
        delegate->dismissReaderViewController(*this);
    else
        dismissViewControllerAnimated(true);
}

void PdfReaderViewController::render() {
    updateLabels();
    if (!document_ || !scrollView_) return;
    double width = std::max(1.0, scrollView_->frame().width() * zoom_);
    // The page shown is not drawn again at its own width (a layout pass), nor when drawn at its pixel
    // budget (a thin, tall page), as it would come out the same at any wider width: it is stretched to
    // the width instead, each drawing being tens of megabytes.
    const bool same =
        shownPage_ && shownIndex_ == page_ &&
        (shownAtBudget_ ? width >= shownPage_->size().width - 1 : std::abs(width - shownPage_->size().width) < 1);
    if (same) {
        ++renderGeneration_;  // a drawing still running for another width is not wanted either
        showAtWidth(width);
        return;
    }
    int generation = ++renderGeneration_;
    ++rendersInFlight_;
    std::weak_ptr<PdfReaderViewController> weak = std::static_pointer_cast<PdfReaderViewController>(shared_from_this());
    const int index = page_;
    auto drawn = [weak, generation, index, width](std::optional<ui::Image> image, pf::OptError error) {
        auto self = weak.lock();
        if (!self) return;
        --self->rendersInFlight_;
        // A later page or zoom replaced this drawing while it ran.
        if (generation != self->renderGeneration_) return;
        self->lastError_ = error;
        if (!image) return;
        self->renderedPages_++;
        self->shownPage_ = image;
        self->shownIndex_ = index;
        self->shownAtBudget_ = image->size().width < width - 1;
        self->pageView_->setImage(image);
        self->showAtWidth(width);
    };
    document_->renderPage(index, width, std::move(drawn));
}

void PdfReaderViewController::showAtWidth(double width) {
    ui::Size image = shownPage_->size();
    ui::Size size{width, image.width > 0 ? std::round(width * image.height / image.width) : image.height};
    pageView_->setFrame(ui::Rect(0, 0, size.width, size.height));
    scrollView_->setContentSize(size);
}

void PdfReaderViewController::updateLabels() {
    if (pageLabel_)
        pageLabel_->setText(document_ ? std::to_string(page_ + 1) + " / " + std::to_string(pageCount()) : "");
}

}  // namespace media
