#include "platform/ui/activity_indicator.h"

#include <QTimer>
#include <cmath>

#include "platform/ui/qt_p.h"
#include "platform/ui/view_p.h"

namespace ui {

// The spin is only drawing: a Qt timer, so it never keeps the main queue busy.
struct ActivityIndicator::Spin {
    QTimer timer;
};

ActivityIndicator::ActivityIndicator(Rect frame) : View(frame), spin_(std::make_unique<Spin>()) {
    setHidden(true);
    spin_->timer.setInterval(80);
    QObject::connect(&spin_->timer, &QTimer::timeout, widget(), [this] {
        phase_ = (phase_ + 1) % 12;
        setNeedsDisplay();
    });
}

ActivityIndicator::~ActivityIndicator() { spin_->timer.stop(); }

void ActivityIndicator::startAnimating() {
    animating_ = true;
    setHidden(false);
    spin_->timer.start();
}

void ActivityIndicator::stopAnimating() {
    animating_ = false;
    spin_->timer.stop();
    if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicator::setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    if (!animating_) setHidden(hides);
}

void ActivityIndicator::setColor(Color color) {
    color_ = color;
    setNeedsDisplay();
}

void ActivityIndicator::draw(QPainter& painter) {
    double size = std::min(frame().width(), frame().height());
    QPointF c(frame().width() / 2, frame().height() / 2);
    QPen pen(detail::toQColor(color_));
    pen.setWidthF(std::max(1.5, size / 10));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < 12; ++i) {
        double angle = (i * 30.0) * M_PI / 180.0;
        int age = (phase_ - i + 12) % 12;
        QColor col = detail::toQColor(color_);
        col.setAlphaF(float(std::max(0.15, 1.0 - age / 12.0)));
        pen.setColor(col);
        painter.setPen(pen);
        QPointF dir(std::sin(angle), -std::cos(angle));
        painter.drawLine(c + dir * size * 0.25, c + dir * size * 0.45);
    }
}

}  // namespace ui
