/*
 * Turns each valid frame from the sink into an image kept in lastFrame_ and asks for a redraw;
 * draw then paints that image, so a stopped player leaves its last picture up until clear() is
 * called.
 */
#include "platform/media/video_view.h"

#include <QImage>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

#include "platform/ui/application.h"

namespace media {

VideoView::VideoView(ui::Rect frame) : ui::View(frame) {
    ui::Application::shared();
    setBackgroundColor(ui::Color::blackColor());
    sink_ = std::make_unique<QVideoSink>();
    // The sink lives on the main thread: frames from the player's threads arrive queued.
    QObject::connect(sink_.get(), &QVideoSink::videoFrameChanged, sink_.get(), [this](const QVideoFrame& frame) {
        if (!frame.isValid()) return;
        QImage image = frame.toImage();
        if (image.isNull()) return;
        ++frameCount_;
        lastFrame_ = ui::Image(std::move(image));
        setNeedsDisplay();
    });
}

// Defined here, where QVideoSink is a complete type, as unique_ptr needs to delete it.
VideoView::~VideoView() = default;

void VideoView::clear() {
    frameCount_ = 0;
    lastFrame_.reset();
    setNeedsDisplay();
}

void VideoView::draw(QPainter& painter) {
    if (!lastFrame_) return;
    const QImage& image = lastFrame_->qimage();
    QSizeF box(frame().width(), frame().height());
    // A 1920x1080 frame in a 400x400 view scales to 400x225 and is drawn at y 87.5.
    QSizeF fitted = QSizeF(image.size()).scaled(box, Qt::KeepAspectRatio);
    QRectF target((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2, fitted.width(),
                  fitted.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
}

}  // namespace media
