/*
 * Converts pictures between the screens' ui::Image and the engine's pixel type, and styles and
 * turns views. The pixel effects share one path: fromUiImage, a ChatImageUtil call, then
 * toUiImage, with an unusable source giving nothing. Turning a view changes only its transform;
 * the rotate button leaves the pixels to its callback.
 */
#include "chat_engine_ui/chat_image_view_util.h"

#include "chat_engine/chat_records.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPauseAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <QWidget>
#include <cmath>
#include <numbers>

namespace chat {

std::optional<ui::Image> ChatImageViewUtil::toUiImage(const std::optional<pf::image::Image>& image) {
    if (!image || !image->isValid()) return std::nullopt;
    auto rgba = pf::image::rgbaBytes(*image);
    if (rgba.empty()) return std::nullopt;
    QImage q(rgba.data(), image->width(), image->height(), image->width() * 4, QImage::Format_RGBA8888);
    // q only borrows the bytes of rgba, which is destroyed on return, so the deep copy is what
    // keeps the picture valid.
    return ui::Image(q.copy());
}

std::optional<pf::image::Image> ChatImageViewUtil::fromUiImage(const ui::Image& image) {
    if (image.isNull()) return std::nullopt;
    QImage q = image.qimage().convertToFormat(QImage::Format_RGBA8888);
    // The cast comes first so that the product is computed in size_t and cannot overflow int on a
    // large picture.
    pf::image::Bytes rgba(std::size_t(q.width()) * q.height() * 4);
    // Copying row by row packs the pixels tightly whatever stride the QImage has. In a picture 10
    // pixels wide, row 2 starts at byte 2 * 10 * 4 = 80.
    for (int y = 0; y < q.height(); ++y) {
        const uchar* line = q.constScanLine(y);
        std::copy(line, line + std::size_t(q.width()) * 4, rgba.begin() + std::ptrdiff_t(y) * q.width() * 4);
    }
    auto out = pf::image::fromRGBA(q.width(), q.height(), rgba);
    if (!out.isValid()) return std::nullopt;
    return out;
}

ChatColor ChatImageViewUtil::chatColor(const ui::Color& color) {
    return ChatColor{color.red, color.green, color.blue, color.alpha};
}

std::optional<ui::Image> ChatImageViewUtil::previewThumbOnImage(const ui::Image& a, const ui::Image& b) {
    auto base = fromUiImage(a);
    if (!base) return std::nullopt;
    auto top = fromUiImage(b);
    // Only an unusable base ends the call early; an unusable overlay is passed on as an empty
    // picture.
    return toUiImage(ChatImageUtil::previewThumbOnImage(*base, top.value_or(pf::image::Image())));
}

std::optional<ui::Image> ChatImageViewUtil::tintImage(const ui::Image& image, const ui::Color& color) {
    auto source = fromUiImage(image);
    if (!source) return std::nullopt;
    return toUiImage(ChatImageUtil::tintImage(*source, chatColor(color)));
}

std::optional<ui::Image> ChatImageViewUtil::rotateImage(const ui::Image& image, double degrees) {
    auto source = fromUiImage(image);
    if (!source) return std::nullopt;
    return toUiImage(ChatImageUtil::rotateImage(*source, degrees));
}

std::optional<ui::Image> ChatImageViewUtil::pictureForStatus(const std::optional<ui::Image>& picture,
                                                             std::int32_t status) {
    if (!picture || picture->isNull()) return picture;
    std::optional<ui::Image> shown;
    switch (status) {
        case status::kSending:
        case status::kUploading:
        case status::kQueued:
            // The grey sheet is the base and the picture the overlay, so the arguments must not be
            // swapped.
            shown = previewThumbOnImage(ui::Image::filled(picture->size(), ui::Color::withWhite(0.55)), *picture);
            break;
        case status::kFailed:
            shown = tintImage(*picture, ui::Color::rgba(1, 0.55, 0.55));
            break;
        default:
            break;
    }
    // shown is empty both for a status without an effect and when the effect could not be made;
    // either way the untouched picture is returned.
    return shown ? shown : picture;
}

void ChatImageViewUtil::drawViewShadow(ui::View& view) {
    // The shadow falls outside the view's bounds, and clipping would cut it off.
    view.setClipsToBounds(false);
    QWidget* widget = view.widget();
    if (!widget) return;
    // Qt's blur radius spans the whole fade, about twice a layer's shadow radius.
    auto* shadow = new QGraphicsDropShadowEffect();
    shadow->setOffset(0, 1);
    shadow->setBlurRadius(2);
    shadow->setColor(QColor(0, 0, 0, 128));
    // Qt deletes an effect already installed on the widget, so repeated calls do not pile up
    // shadows.
    widget->setGraphicsEffect(shadow);  // the widget owns it
}

void ChatImageViewUtil::arroundImage(double cornerRadius, double borderWidth, ui::View& layer) {
    layer.setClipsToBounds(true);
    layer.setBorder(borderWidth, ui::Color::lightGrayColor());
    layer.setCornerRadius(cornerRadius);
}

void ChatImageViewUtil::customIcon(ui::View& view) {
    // Half the height makes a square view a circle: 40 high gives a radius of 20. The radius is
    // computed once, so a later change of size needs another call.
    view.setCornerRadius(view.frame().height() / 2);
    view.setClipsToBounds(true);
    view.setBorder(0.1, view.borderColor());
}

ui::AffineTransform ChatImageViewUtil::rotation(double degrees) {
    double radians = degrees * std::numbers::pi / 180.0;
    double c = std::cos(radians), s = std::sin(radians);
    // Exact quarter turns, so a turned view compares equal to its turn.
    auto snap = [](double v) { return std::abs(v) < 1e-12 ? 0.0 : v; };
    // At 90 degrees std::cos gives about 6e-17 instead of 0; snapping yields exactly {0, 1, -1, 0,
    // 0, 0}. It also turns the negative zero of -s at 0 degrees into a plain zero.
    return ui::AffineTransform{snap(c), snap(s), snap(-s), snap(c), 0, 0};
}

double ChatImageViewUtil::rotationDegrees(const ui::AffineTransform& transform) {
    // atan2 answers within -180 to 180, so a view turned by 270 degrees reads back as -90.
    return std::atan2(transform.b, transform.a) * 180.0 / std::numbers::pi;
}

void ChatImageViewUtil::rotateImageView(ui::View& view, double angle) {
    view.setTransform(rotation(angle));
}

void ChatImageViewUtil::rotateImageViewWithAnimation(const std::shared_ptr<ui::View>& view, double duration,
                                                     double angle) {
    QWidget* widget = view ? view->widget() : nullptr;
    if (!widget) return;
    // The start is read from the view, and the remainder below keeps the turn within half a
    // circle. From 0 to 270 the remainder is -90, so the view goes a quarter back instead of three
    // quarters forward.
    double from = rotationDegrees(view->transform());
    // The shorter way round to the same final angle, as a layer animates it.
    double to = from + std::remainder(angle - from, 360.0);
    // The view already stands at this angle, give or take full circles, so it is set at once
    // without pause or animation.
    if (to == from) return rotateImageView(*view, angle);
    // The widget is the parent, so an unfinished animation is destroyed along with it.
    auto* group = new QSequentialAnimationGroup(widget);
    // The turn starts half a second after the call, on top of the given duration.
    group->addAnimation(new QPauseAnimation(500));
    auto* turn = new QVariantAnimation();
    turn->setStartValue(from);
    turn->setEndValue(to);
    // Seconds become whole milliseconds, 0.3 giving 300, and a negative duration counts as 0.
    turn->setDuration(std::max(0, int(std::lround(duration * 1000))));
    turn->setEasingCurve(QEasingCurve::Linear);
    std::weak_ptr<ui::View> weak = view;
    QObject::connect(turn, &QVariantAnimation::valueChanged, [weak](const QVariant& value) {
        if (auto v = weak.lock()) rotateImageView(*v, value.toDouble());
    });
    // The animated end value may differ from angle by a full circle, such as -90 for 270, so the
    // requested angle itself is set last.
    QObject::connect(group, &QAbstractAnimation::finished, [weak, angle] {
        if (auto v = weak.lock()) rotateImageView(*v, angle);
    });
    group->addAnimation(turn);
    // The group owns both animations, so deleting it when it stops frees them too.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

std::shared_ptr<ui::Button> ChatImageViewUtil::rotateButton(const ui::Rect& bounds,
                                                            const std::shared_ptr<ui::View>& target,
                                                            std::function<void()> turned) {
    // With bounds of 400 x 800 the button starts at 340, 740 and ends at 384, 784, leaving 16 to
    // the right and bottom edges.
    auto button = std::make_shared<ui::Button>(ui::ButtonType::Custom,
                                               ui::Rect(bounds.width() - 60, bounds.height() - 60, 44, 44));
    button->setTitle("\u21bb");
    button->setTitleColor(ui::Color::whiteColor());
    button->setTitleFont(ui::Font::system(26));
    button->setAutoresizingMask(ui::FlexibleLeftMargin | ui::FlexibleTopMargin);
    button->setAccessibilityIdentifier("rotateImage");
    button->setAccessibilityLabel("Rotate");
    std::weak_ptr<ui::View> weak = target;
    // The count is shared because copies of the handler must advance the same number. Presses give
    // 90, 180, 270 and then 0 degrees, independent of how far a running animation has come.
    auto turns = std::make_shared<int>(0);
    button->addTarget(ui::TouchUpInside, [weak, turns, turned = std::move(turned)](ui::Control&) {
        auto view = weak.lock();
        if (!view) return;
        *turns = (*turns + 1) % 4;
        rotateImageViewWithAnimation(view, 0.3, *turns * 90.0);
        // This runs as soon as the animation has been started, not when the view has finished
        // turning.
        if (turned) turned();
    });
    return button;
}

}  // namespace chat
