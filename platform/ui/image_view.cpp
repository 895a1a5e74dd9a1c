/*
 * Shows an optional picture in a view, placed by the content mode. A picture comes at once through
 * setImage, or from a background decode started by showDecoded that ends in setImage too; the
 * counter shows_ tells a late decode that a newer call has replaced it. Drawing then takes one of
 * two paths: a rounded, clipping view paints a shape kept in rounded_, and any other view paints
 * the picture itself, turned about the centre when the transform is a pure rotation.
 */
#include "platform/ui/image_view.h"

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "platform/ui/qt_p.h"
#include "platform/ui/weak_self.h"

namespace ui {

// Like labels, pictures let touches through unless a screen turns them on.
ImageView::ImageView() : View() { setUserInteractionEnabled(false); }

ImageView::ImageView(Rect frame, std::optional<Image> image) : View(frame), image_(std::move(image)) {
    setUserInteractionEnabled(false);
}

struct ImageView::RoundedCanvas {
    qint64 picture = 0;
    QSizeF bounds;
    QRectF target;
    double radius = 0;
    QImage shape;
};

void ImageView::setImage(std::optional<Image> image) {
    // A decode still running holds an older number, so its result is dropped on arrival.
    ++shows_;
    image_ = std::move(image);
    rounded_.reset();
    setNeedsDisplay();
}

void ImageView::showDecoded(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size points,
                            std::function<void(ImageView&)> shown) {
    constexpr double kPixelsPerPoint = 2;
    // Counted before the check for empty bytes: a call without bytes still drops an earlier
    // decode, while the picture now shown stays.
    const std::uint64_t show = ++shows_;
    if (!bytes || bytes->empty()) return;
    Size fitting{std::max(1.0, points.width * kPixelsPerPoint), std::max(1.0, points.height * kPixelsPerPoint)};
    WeakSelf weak(*this);
    // The content mode is read when the decode starts; changing it later does not decode again.
    Image::decodeInBackground(
        std::move(bytes), fitting,
        [weak, show, shown = std::move(shown)](std::optional<Image> image) {
            auto self = weak.lock();
            // Undecodable, gone, or the view has been given another picture since.
            if (!image || !self || self->shows_ != show) return;
            self->setImage(std::move(image));
            if (shown) shown(*self);
        },
        contentMode_ == ContentMode::ScaleAspectFill);
}

void ImageView::setContentMode(ContentMode mode) {
    contentMode_ = mode;
    setNeedsDisplay();
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{}; }

namespace {
// Where a picture goes in a box of width x height for the content mode.
Rect fittedRect(double width, double height, const std::optional<Image>& image, ContentMode mode) {
    Rect b(0, 0, width, height);
    if (!image || image->isNull()) return b;
    Size is = image->size();
    switch (mode) {
        case ContentMode::ScaleToFill: return b;
        case ContentMode::Center:
            return Rect((b.width() - is.width) / 2, (b.height() - is.height) / 2, is.width, is.height);
        case ContentMode::ScaleAspectFit:
        case ContentMode::ScaleAspectFill: {
            // A 200 x 100 picture in a 100 x 100 box has sx 0.5 and sy 1: fit takes 0.5 and gives
            // 100 x 50 at (0, 25), fill takes 1 and gives 200 x 100 at (-50, 0), past both sides.
            double sx = b.width() / is.width, sy = b.height() / is.height;
            double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
            double w = is.width * s, h = is.height * s;
            return Rect((b.width() - w) / 2, (b.height() - h) / 2, w, h);
        }
    }
    return b;
}
}  // namespace

Rect ImageView::imageRect() const {
    return fittedRect(frame().width(), frame().height(), image_, contentMode_);
}

void ImageView::draw(QPainter& painter) {
    if (!image_ || image_->isNull()) return;
    QRectF bounds(0, 0, frame().width(), frame().height());
    QRectF target = detail::toQRect(imageRect());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (cornerRadius() > 0 && clipsToBounds()) {
        // The picture as the brush of a rounded shape (smooth edges), drawn once for its bounds.
        const qint64 picture = image_->qimage().cacheKey();
        // A change in any part of this key makes the shape again; cacheKey changes with the
        // picture's pixels.
        if (!rounded_ || rounded_->picture != picture || rounded_->bounds != bounds.size() || rounded_->target != target ||
            rounded_->radius != cornerRadius()) {
            QImage canvas(bounds.size().toSize(), QImage::Format_ARGB32_Premultiplied);
            canvas.fill(Qt::transparent);
            {
                QPainter p(&canvas);
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(target, image_->qimage());
            }
            QImage shape(canvas.size(), QImage::Format_ARGB32_Premultiplied);
            shape.fill(Qt::transparent);
            {
                QPainter p(&shape);
                p.setRenderHints(painter.renderHints());
                p.setPen(Qt::NoPen);
                // The canvas has the size and origin of the bounds, so the brush lines up with the
                // shape without an offset.
                p.setBrush(QBrush(canvas));
                p.drawRoundedRect(bounds, cornerRadius(), cornerRadius());
            }
            rounded_ = std::make_shared<RoundedCanvas>(RoundedCanvas{picture, bounds.size(), target, cornerRadius(), std::move(shape)});
        }
        painter.drawImage(QPointF(0, 0), rounded_->shape);
        return;
    }
    painter.setClipRect(bounds);
    // A rotation has a = d, b = -c and a² + b² = 1. A flip with a = 1 and d = -1 fails the first
    // test, a scale of 2 the last.
    const AffineTransform& t = transform();
    // Pure rotations only: the flips of inverted lists belong to their containers.
    bool rotated = !t.isIdentity() && std::abs(t.a - t.d) < 1e-9 && std::abs(t.b + t.c) < 1e-9 &&
                   std::abs(t.a * t.a + t.b * t.b - 1) < 1e-6;
    if (rotated) {
        bool quarter = std::abs(t.a) < 1e-9;
        if (quarter) {
            // Laid out in the turned bounds, so the turned picture fits the view.
            Rect r = fittedRect(bounds.height(), bounds.width(), image_, contentMode_);
            // In a 100 x 200 view the turned box is 200 x 100. A picture filling it moves from (0,
            // 0) to (-50, 50), which puts its centre at the view's centre (50, 100), so the turn
            // lands it on the frame.
            target = QRectF(r.x() - (bounds.height() - bounds.width()) / 2,
                            r.y() + (bounds.height() - bounds.width()) / 2, r.width(), r.height());
        }
        // The turn is about the origin, so the centre is moved there first and back after.
        painter.translate(bounds.center());
        painter.setTransform(QTransform(t.a, t.b, t.c, t.d, 0, 0), true);
        painter.translate(-bounds.center());
    }
    painter.drawImage(target, image_->qimage());
}

}  // namespace ui
