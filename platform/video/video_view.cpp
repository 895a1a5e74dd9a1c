#include "platform/video/video_view.h"

#include <QImage>
#include <QPainter>

#include "platform/ui/application.h"

namespace pf::video {

VideoFrameView::VideoFrameView(ui::Rect frame) : ui::View(frame) {
    ui::Application::shared();
    setBackgroundColor(ui::Color::blackColor());
}

void VideoFrameView::showFrame(ui::Image image) {
    ++frameCount_;
    lastFrame_ = std::move(image);
    setNeedsDisplay();
}

void VideoFrameView::clear() {
    lastFrame_.reset();
    setNeedsDisplay();
}

void VideoFrameView::setMirrored(bool mirrored) {
    if (mirrored_ == mirrored) return;
    mirrored_ = mirrored;
    setNeedsDisplay();
}

void VideoFrameView::draw(QPainter& painter) {
    if (!lastFrame_ || lastFrame_->isNull()) return;
    const QImage& image = lastFrame_->qimage();
    QSizeF box(frame().width(), frame().height());
    QSizeF fitted = QSizeF(image.size()).scaled(box, Qt::KeepAspectRatio);
    QRectF target((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2, fitted.width(),
                  fitted.height());
    painter.save();
    if (mirrored_) {
        painter.translate(box.width(), 0);
        painter.scale(-1, 1);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

}  // namespace pf::video
