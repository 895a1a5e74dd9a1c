#include "platform/ui/image_view.h"

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "platform/ui/qt_p.h"

namespace ui {

ImageView::ImageView() : View() {}

ImageView::ImageView(Rect frame, std::optional<Image> image) : View(frame), image_(std::move(image)) {}

void ImageView::setImage(std::optional<Image> image) {
    image_ = std::move(image);
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
    contentMode_ = mode;
    setNeedsDisplay();
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{}; }

Rect ImageView::imageRect() const {
    Rect b(0, 0, frame().width(), frame().height());
    if (!image_ || image_->isNull()) return b;
    Size is = image_->size();
    switch (contentMode_) {
        case ContentMode::ScaleToFill: return b;
        case ContentMode::Center:
            return Rect((b.width() - is.width) / 2, (b.height() - is.height) / 2, is.width, is.height);
        case ContentMode::ScaleAspectFit:
        case ContentMode::ScaleAspectFill: {
            double sx = b.width() / is.width, sy = b.height() / is.height;
            double s = contentMode_ == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
            double w = is.width * s, h = is.height * s;
            return Rect((b.width() - w) / 2, (b.height() - h) / 2, w, h);
        }
    }
    return b;
}

void ImageView::draw(QPainter& painter) {
    if (!image_ || image_->isNull()) return;
    QRectF bounds(0, 0, frame().width(), frame().height());
    QRectF target = detail::toQRect(imageRect());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (cornerRadius() > 0 && clipsToBounds()) {
        // Paint the picture as the brush of a rounded shape: smooth edges.
        QImage canvas(bounds.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter p(&canvas);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, image_->qimage());
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(QBrush(canvas));
        painter.drawRoundedRect(bounds, cornerRadius(), cornerRadius());
        return;
    }
    painter.setClipRect(bounds);
    painter.drawImage(target, image_->qimage());
}

}  // namespace ui
