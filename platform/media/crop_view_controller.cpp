/*
 * Lets the user place a crop frame over a picture and cuts out the chosen part. The controller
 * keeps the frame in pixels of the turned picture, while the overlay draws it in widget points and
 * reports drags, keys and wheel steps through callbacks. Those reach setCropRect, which applies
 * the limits and the ratio, and refreshOverlay then converts the result back to points. The source
 * picture is never changed: turning and cutting work on copies made from it. Image view, overlay
 * and buttons exist only after viewDidLoad, so earlier calls just store state that is applied
 * there.
 */
#include "platform/media/crop_view_controller.h"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/media/media_screen_p.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/image_view.h"
#include "platform/ui/localized.h"

namespace media {

namespace {

struct PresetEntry {
    AspectRatioPreset preset;
    const char* title;
    double ratio;  // 0: the picture's own
};

// Serves both ratioOf and the ratio sheet, whose entries follow the order of these rows.
constexpr PresetEntry kPresets[] = {
    {AspectRatioPreset::Original, "Original", 0}, {AspectRatioPreset::Square, "Square", 1.0},
    {AspectRatioPreset::R3x2, "3:2", 3.0 / 2.0},  {AspectRatioPreset::R5x3, "5:3", 5.0 / 3.0},
    {AspectRatioPreset::R4x3, "4:3", 4.0 / 3.0},  {AspectRatioPreset::R5x4, "5:4", 5.0 / 4.0},
    {AspectRatioPreset::R7x5, "7:5", 7.0 / 5.0},  {AspectRatioPreset::R16x9, "16:9", 16.0 / 9.0},
};

// Darkens what lies outside the crop frame and outlines it (a circle in the
// circular style). Dragging, the arrow keys and the wheel move and size the frame.
class CropOverlayWidget : public QWidget {
public:
    // The widget does not move its own frame. It reports the wish, and the controller answers with
    // a corrected frame through setCropFrame. While a callback is unset, the input does nothing.
    std::function<void(double dx, double dy)> moved;  // in widget points
    std::function<void(double factor)> scaled;
    ui::Rect cropFrame;
    bool circular = false;

    CropOverlayWidget() {
        // Lets both Tab and a click give the widget focus, without which the arrow and zoom keys
        // would not arrive.
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName("cropFrame");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QRectF crop(cropFrame.x(), cropFrame.y(), cropFrame.width(), cropFrame.height());
        QPainterPath outside;
        outside.addRect(QRectF(rect()));
        QPainterPath hole;
        if (circular)
            hole.addEllipse(crop);
        else
            hole.addRect(crop);
        // The shade is the whole widget minus the frame shape, so the picture inside the frame
        // keeps its brightness.
        painter.fillPath(outside.subtracted(hole), QColor(0, 0, 0, 150));
        painter.setPen(QPen(hasFocus() ? QColor(120, 190, 255) : QColor(Qt::white), hasFocus() ? 2 : 1));
        painter.drawPath(hole);
    }
    void mousePressEvent(QMouseEvent* event) override {
        last_ = event->position();
        setFocus();
    }
    // Mouse tracking is off by default, so moves arrive only while a button is held, after the
    // press has set `last_`. Each event reports just the step since the previous one.
    void mouseMoveEvent(QMouseEvent* event) override {
        QPointF delta = event->position() - last_;
        last_ = event->position();
        if (moved) moved(delta.x(), delta.y());
    }
    void wheelEvent(QWheelEvent* event) override {
        if (scaled) scaled(event->angleDelta().y() > 0 ? 1.1 : 1 / 1.1);
    }
    // Handled keys stop here even when no callback is set; other keys go on to the base class. The
    // equals key counts as plus, so that zooming in needs no Shift on keyboards where the two
    // share a key.
    void keyPressEvent(QKeyEvent* event) override {
        const double step = 10;
        switch (event->key()) {
            case Qt::Key_Left:
                return moved ? moved(-step, 0) : void();
            case Qt::Key_Right:
                return moved ? moved(step, 0) : void();
            case Qt::Key_Up:
                return moved ? moved(0, -step) : void();
            case Qt::Key_Down:
                return moved ? moved(0, step) : void();
            case Qt::Key_Plus:
            case Qt::Key_Equal:
                return scaled ? scaled(1.1) : void();
            case Qt::Key_Minus:
                return scaled ? scaled(1 / 1.1) : void();
            default:
                QWidget::keyPressEvent(event);
        }
    }

private:
    QPointF last_;
};

class CropOverlay : public ui::View {
public:
    explicit CropOverlay(ui::Rect frame) : ui::View(makeWidget(), frame) {}
    // The cast holds because the constructor can only be given the widget from makeWidget.
    CropOverlayWidget& overlay() const { return *static_cast<CropOverlayWidget*>(widget()); }
    void setCropFrame(ui::Rect rect, bool circular) {
        overlay().cropFrame = rect;
        overlay().circular = circular;
        overlay().update();
    }
    bool handlesOwnTouches() const override { return true; }

private:
    // Static because it runs while the base class is still being constructed. The application
    // object is asked for first, since a QWidget cannot be created without one.
    static std::unique_ptr<QWidget> makeWidget() {
        ui::Application::shared();
        return std::make_unique<CropOverlayWidget>();
    }
};

}  // namespace

void CropViewControllerDelegate::cropViewControllerDidFinishCancelled(CropViewController& controller, bool) {
    controller.dismissViewControllerAnimated(true);
}

CropViewController::CropViewController(CropStyle style, ui::Image image) : style_(style), image_(std::move(image)) {
    if (style_ == CropStyle::Circular) {
        preset_ = AspectRatioPreset::Square;
        aspectLocked_ = true;
    }
    // Comes after the style is settled. A 400x300 picture starts with the frame (50, 0, 300, 300)
    // in the circular style and with the whole picture otherwise.
    cropRect_ = largestCentredRect(lockedRatio());
}

CropViewController::~CropViewController() = default;

std::optional<double> CropViewController::ratioOf(AspectRatioPreset preset) {
    for (const auto& e : kPresets)
        if (e.preset == preset) return e.ratio > 0 ? std::optional<double>(e.ratio) : std::nullopt;
    return std::nullopt;
}

// The angle is a multiple of 90, so only 90 and 270 swap the sides.
ui::Size CropViewController::rotatedImageSize() const {
    ui::Size s = image_.size();
    return angle_ % 180 == 0 ? s : ui::Size{s.height, s.width};
}

// An empty result means a free frame, which happens for Original without the lock. With the lock,
// Original follows the turned picture: 400x300 gives 1.33 upright and 0.75 after a quarter turn.
// The other presets give their ratio whatever the lock flag says.
std::optional<double> CropViewController::lockedRatio() const {
    if (style_ == CropStyle::Circular) return 1.0;
    if (preset_ == AspectRatioPreset::Original) {
        if (!aspectLocked_) return std::nullopt;
        ui::Size s = rotatedImageSize();
        return s.height > 0 ? std::optional<double>(s.width / s.height) : std::nullopt;
    }
    return ratioOf(preset_);
}

ui::Rect CropViewController::largestCentredRect(std::optional<double> ratio) const {
    ui::Size s = rotatedImageSize();
    double w = s.width, h = s.height;
    if (ratio && w > 0 && h > 0) {
        // A picture wider than the ratio keeps its height, otherwise it keeps its width. For
        // 4000x3000, ratio 1 gives 3000x3000 at x = 500, and 16:9 gives 4000x2250 at y = 375.
        if (w / h > *ratio)
            w = std::round(h * *ratio);
        else
            h = std::round(w / *ratio);
    }
    return ui::Rect(std::floor((s.width - w) / 2), std::floor((s.height - h) / 2), w, h);
}

void CropViewController::setAspectRatioPreset(AspectRatioPreset preset, bool) {
    if (style_ == CropStyle::Circular) return;
    preset_ = preset;
    // Choosing Original leaves the lock as it was. After a named preset it therefore means the
    // picture's own ratio, not a free frame.
    aspectLocked_ = preset != AspectRatioPreset::Original || aspectLocked_;
    setCropRect(cropRect_);
}

void CropViewController::setResetAspectRatioEnabled(bool enabled) {
    resetAspectEnabled_ = enabled;
    // There is no button before the view loads; viewDidLoad calls this setter again with the
    // stored value. The same holds for the ratio button below.
    if (resetButton_) resetButton_->setHidden(!enabled);
}

void CropViewController::setAspectRatioPickerButtonHidden(bool hidden) {
    aspectPickerHidden_ = hidden;
    if (aspectButton_) aspectButton_->setHidden(hidden || style_ == CropStyle::Circular);
}

// Size is settled before position, because the limits for x and y depend on the final size. In a
// 400x300 picture with ratio 1, the rectangle (300, 0, 200, 100) shrinks to 100x100 around its
// centre at x = 350, and is then pushed back to x = 300.
void CropViewController::setCropRect(ui::Rect rect) {
    ui::Size s = rotatedImageSize();
    double w = std::clamp(rect.width(), 1.0, s.width), h = std::clamp(rect.height(), 1.0, s.height);
    if (auto ratio = lockedRatio()) {
        // Keep the centre; shrink the longer side to the ratio, then fit inside the picture.
        double cx = rect.midX(), cy = rect.midY();
        if (w / h > *ratio)
            w = h * *ratio;
        else
            h = w / *ratio;
        double scale = std::min({1.0, s.width / w, s.height / h});
        w = std::max(1.0, std::round(w * scale));
        h = std::max(1.0, std::round(h * scale));
        rect = ui::Rect(cx - w / 2, cy - h / 2, w, h);
    }
    double x = std::clamp(std::round(rect.x()), 0.0, s.width - w),
           y = std::clamp(std::round(rect.y()), 0.0, s.height - h);
    cropRect_ = ui::Rect(x, y, w, h);
    refreshOverlay();
}

// Falls back to 1 when there is no view or nothing is shown, so that callers can divide by it.
double CropViewController::screenScale() const {
    if (!imageView_) return 1;
    ui::Size s = rotatedImageSize();
    return s.width > 0 && imageView_->imageRect().width() > 0 ? imageView_->imageRect().width() / s.width : 1;
}

void CropViewController::moveCropByScreenPoints(double dx, double dy) {
    // A 4000 pixel wide picture shown 800 points wide has scale 0.2, so a drag of 10 points moves
    // the frame by 50 pixels.
    double scale = screenScale();
    setCropRect(
        ui::Rect(cropRect_.x() + dx / scale, cropRect_.y() + dy / scale, cropRect_.width(), cropRect_.height()));
}

// Grows or shrinks around the centre and leaves the limits to setCropRect. A 300x300 square in a
// 400x300 picture asks for 330x330 at factor 1.1 and stays at 300x300.
void CropViewController::scaleCrop(double factor) {
    double w = cropRect_.width() * factor, h = cropRect_.height() * factor;
    setCropRect(ui::Rect(cropRect_.midX() - w / 2, cropRect_.midY() - h / 2, w, h));
}

void CropViewController::rotateClockwise() {
    // The angle changes first, since the size and the ratio used below depend on it. The frame
    // starts afresh because its old coordinates belong to the previous orientation.
    angle_ = (angle_ + 90) % 360;
    cropRect_ = largestCentredRect(lockedRatio());
    // The displayed picture is turned from the source by the full angle, so repeated turns do not
    // build on each other. The default style keeps the circular screen from showing a picture
    // already cut to a circle.
    if (imageView_)
        imageView_->setImage(crop(image_, ui::Rect({0, 0}, rotatedImageSize()), angle_, CropStyle::Default));
    refreshOverlay();
}

// The preset and the lock are kept, so the frame returns to the largest one of the current ratio,
// not necessarily to the whole picture.
void CropViewController::reset() {
    angle_ = 0;
    if (imageView_) imageView_->setImage(image_);
    cropRect_ = largestCentredRect(lockedRatio());
    refreshOverlay();
}

ui::Image CropViewController::crop(const ui::Image& image, ui::Rect cropRect, int angle, CropStyle style) {
    if (image.isNull()) return image;
    // Turning comes before cutting because the rectangle is given in the turned picture's pixels.
    QImage turned = angle % 360 == 0 ? image.qimage() : image.qimage().transformed(QTransform().rotate(angle % 360));
    // Fractions are cut off, and the intersection matters because QImage::copy would fill any area
    // beyond the picture with blank pixels.
    QRect area = QRect(int(cropRect.x()), int(cropRect.y()), int(cropRect.width()), int(cropRect.height()))
                     .intersected(turned.rect());
    QImage cut = turned.copy(area);
    if (style != CropStyle::Circular) return ui::Image(std::move(cut));
    // The circle comes from the centred square of the shorter side: a 500x300 cut uses the 300
    // pixels that start at x = 100.
    int side = std::min(cut.width(), cut.height());
    // The corners need an alpha channel, which the source may not have. A new QImage holds
    // uninitialised pixels, so it must be filled before painting.
    QImage circle(side, side, QImage::Format_ARGB32_Premultiplied);
    circle.fill(Qt::transparent);
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addEllipse(QRectF(0, 0, side, side));
    painter.setClipPath(path);
    painter.drawImage(QRect(0, 0, side, side), cut,
                      QRect((cut.width() - side) / 2, (cut.height() - side) / 2, side, side));
    painter.end();
    return ui::Image(std::move(circle));
}

void CropViewController::loadView() {
    setView(detail::makeScreenView());
}

void CropViewController::viewDidLoad() {
    auto root = view();
    ui::Rect b = root->bounds();
    imageView_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, b.width(), b.height() - detail::kBarHeight), image_);
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    imageView_->setAutoresizingMask(ui::FlexibleSize);
    imageView_->setAccessibilityIdentifier("cropImage");
    root->addSubview(imageView_);
    // Shares the image view's frame and resizing mask, so a position inside one is the same
    // position inside the other. refreshOverlay relies on that.
    auto overlay = std::make_shared<CropOverlay>(imageView_->frame());
    overlay->setAutoresizingMask(ui::FlexibleSize);
    overlay->setAccessibilityIdentifier("cropFrame");
    // The controller owns the overlay, so a strong pointer in its callbacks would form a cycle.
    // shared_from_this also requires that the controller is already held by a shared_ptr.
    std::weak_ptr<CropViewController> weakSelf = std::static_pointer_cast<CropViewController>(shared_from_this());
    overlay->overlay().moved = [weakSelf](double dx, double dy) {
        if (auto self = weakSelf.lock()) self->moveCropByScreenPoints(dx, dy);
    };
    overlay->overlay().scaled = [weakSelf](double factor) {
        if (auto self = weakSelf.lock()) self->scaleCrop(factor);
    };
    overlay_ = overlay;
    root->addSubview(overlay_);

    auto self = std::static_pointer_cast<CropViewController>(shared_from_this());
    auto cancelButton =
        detail::makeBarButton(ui::LocalizedWithDefault("strlocAlertButtonCancel", "Cancel"), "cropCancel",
                              detail::weakAction<CropViewController>(self, [](auto& c) { c.cancel(); }));
    auto rotateButton =
        detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Rotate", "Rotate"), "cropRotate",
                              detail::weakAction<CropViewController>(self, [](auto& c) { c.rotateClockwise(); }));
    auto resetButton = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Reset", "Reset"), "cropReset",
                                             detail::weakAction<CropViewController>(self, [](auto& c) { c.reset(); }));
    auto aspectButton =
        detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_AspectRatio", "Ratio"), "cropAspectRatio",
                              detail::weakAction<CropViewController>(self, [](auto& c) { c.showAspectRatioPicker(); }));
    auto doneButton = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Done", "Done"), "cropDone",
                                            detail::weakAction<CropViewController>(self, [](auto& c) { c.done(); }));
    detail::makeButtonBar(*root, {cancelButton, rotateButton, resetButton, aspectButton, doneButton});
    resetButton_ = resetButton;
    aspectButton_ = aspectButton;
    // The buttons must be stored before these calls, which apply visibility chosen before the view
    // was loaded.
    setResetAspectRatioEnabled(resetAspectEnabled_);
    setAspectRatioPickerButtonHidden(aspectPickerHidden_);
    refreshOverlay();
}

// A new layout changes where and how large the picture is shown. The frame in pixels stays as it
// is; only its place on screen is worked out again.
void CropViewController::viewDidLayoutSubviews() {
    refreshOverlay();
}

void CropViewController::refreshOverlay() {
    auto* overlay = static_cast<CropOverlay*>(overlay_.get());
    if (!overlay || !imageView_) return;
    ui::Rect shown = imageView_->imageRect();
    ui::Size s = rotatedImageSize();
    double scale = s.width > 0 ? shown.width() / s.width : 1;
    // One scale serves both axes because aspect fit keeps the proportions. With 4000 pixels shown
    // 800 points wide from (0, 50), the frame (1000, 500, 2000, 1000) is drawn at (200, 150, 400,
    // 200).
    overlay->setCropFrame(ui::Rect(shown.x() + cropRect_.x() * scale, shown.y() + cropRect_.y() * scale,
                                   cropRect_.width() * scale, cropRect_.height() * scale),
                          style_ == CropStyle::Circular);
}

// The cut is made from the source picture, not from the scaled view. The screen is not dismissed
// here, and if the delegate is gone the result is dropped.
void CropViewController::done() {
    ui::Image result = crop(image_, cropRect_, angle_, style_);
    auto delegate = delegate_.lock();
    if (!delegate) return;
    if (style_ == CropStyle::Circular)
        delegate->cropViewControllerDidCropToCircularImage(*this, result, cropRect_, angle_);
    else
        delegate->cropViewControllerDidCropToImage(*this, result, cropRect_, angle_);
}

void CropViewController::cancel() {
    // A living delegate decides what happens, and its default implementation dismisses the screen.
    // Without one the controller dismisses itself, so Cancel still closes it.
    if (auto delegate = delegate_.lock())
        delegate->cropViewControllerDidFinishCancelled(*this, true);
    else
        dismissViewControllerAnimated(true);
}

void CropViewController::showAspectRatioPicker() {
    if (style_ == CropStyle::Circular) return;
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::LocalizedWithDefault("strlocAlertButtonCancel", "Cancel"),
                                                      ui::AlertActionStyle::Cancel));
    std::weak_ptr<CropViewController> weak = std::static_pointer_cast<CropViewController>(shared_from_this());
    for (const auto& e : kPresets) {
        AspectRatioPreset preset = e.preset;
        sheet->addAction(
            ui::AlertAction::actionWithTitle(e.title, ui::AlertActionStyle::Default, [weak, preset](ui::AlertAction&) {
                if (auto self = weak.lock()) {
                    self->setAspectRatioPreset(preset);
                    // A pick from the sheet starts over with the largest centred frame, whereas
                    // setAspectRatioPreset alone reshapes the current one. The direct assignment
                    // bypasses setCropRect, so the overlay has to be refreshed by hand.
                    self->cropRect_ = self->largestCentredRect(self->lockedRatio());
                    self->refreshOverlay();
                }
            }));
    }
    presentViewController(sheet, true);
}

}  // namespace media
