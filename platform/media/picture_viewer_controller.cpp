#include "platform/media/picture_viewer_controller.h"

#include <algorithm>

#include "platform/media/image_tools.h"
#include "platform/media/media_screen_p.h"
#include "platform/ui/image_view.h"
#include "platform/ui/localized.h"
#include "platform/ui/scroll_view.h"

namespace media {

PictureViewerController::PictureViewerController(ui::Image image) : image_(std::move(image)) {}

PictureViewerController::~PictureViewerController() = default;

void PictureViewerController::loadView() {
    setView(detail::makeScreenView());
}

void PictureViewerController::viewDidLoad() {
    auto root = view();
    ui::Rect b = root->bounds();
    scrollView_ = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, b.width(), b.height() - detail::kBarHeight));
    scrollView_->setAutoresizingMask(ui::FlexibleSize);
    scrollView_->setAccessibilityIdentifier("pictureScroll");
    imageView_ = std::make_shared<ui::ImageView>(ui::Rect(), image_);
    imageView_->setContentMode(ui::ContentMode::ScaleToFill);
    imageView_->setAccessibilityIdentifier("picture");
    scrollView_->addSubview(imageView_);
    root->addSubview(scrollView_);
    auto self = std::static_pointer_cast<PictureViewerController>(shared_from_this());
    using C = PictureViewerController;
    detail::makeButtonBar(
        *root, {detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Done", "Done"), "pictureClose",
                                      detail::weakAction<C>(self, [](C& c) { c.close(); })),
                detail::makeBarButton("-", "pictureZoomOut", detail::weakAction<C>(self, [](C& c) { c.zoomOut(); })),
                detail::makeBarButton("+", "pictureZoomIn", detail::weakAction<C>(self, [](C& c) { c.zoomIn(); }))});
    layoutPicture();
}

void PictureViewerController::viewDidLayoutSubviews() {
    layoutPicture();
}

void PictureViewerController::setZoom(double zoom) {
    zoom = std::clamp(zoom, 1.0, 4.0);
    if (!scrollView_ || !imageView_ || image_.isNull()) {
        zoom_ = zoom;
        return;
    }
    // The point of the picture in the middle of the screen stays there.
    ui::Size box = scrollView_->frame().size;
    ui::Point offset = scrollView_->contentOffset();
    ui::Rect before = imageView_->frame();
    double fx = before.width() > 0 ? (offset.x + box.width / 2 - before.x()) / before.width() : 0.5;
    double fy = before.height() > 0 ? (offset.y + box.height / 2 - before.y()) / before.height() : 0.5;
    zoom_ = zoom;
    layoutPicture();
    ui::Rect after = imageView_->frame();
    ui::Size content{std::max(box.width, after.width()), std::max(box.height, after.height())};
    double x = after.x() + std::clamp(fx, 0.0, 1.0) * after.width() - box.width / 2;
    double y = after.y() + std::clamp(fy, 0.0, 1.0) * after.height() - box.height / 2;
    scrollView_->setContentOffset(ui::Point{std::clamp(x, 0.0, content.width - box.width),
                                            std::clamp(y, 0.0, content.height - box.height)});
}

void PictureViewerController::close() {
    dismissViewControllerAnimated(true);
}

ui::Rect PictureViewerController::pictureFrame() const {
    return imageView_ ? imageView_->frame() : ui::Rect();
}

void PictureViewerController::layoutPicture() {
    if (!scrollView_ || image_.isNull()) return;
    ui::Size box = scrollView_->frame().size;
    ui::Size fitted = sizeFittedInto(image_.size(), box);
    // A small picture is shown at its own size; a large one fitted, then zoomed.
    ui::Size shown{fitted.width * zoom_, fitted.height * zoom_};
    double x = std::max(0.0, (box.width - shown.width) / 2), y = std::max(0.0, (box.height - shown.height) / 2);
    imageView_->setFrame(ui::Rect(x, y, shown.width, shown.height));
    scrollView_->setContentSize(ui::Size{std::max(box.width, shown.width), std::max(box.height, shown.height)});
}

}  // namespace media
