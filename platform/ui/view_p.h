#pragma once
// The widget side of views (implementation only).
#include <QAbstractScrollArea>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWidget>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/ui/view.h"

namespace ui {

// Reaches the parts of a view that its backing widget and the containers need.
struct ViewAccess {
    static void paintBackground(View& v, QPainter& p) { v.paintBackground(p); }
    static void draw(View& v, QPainter& p) { v.draw(p); }
    static bool scrollWheel(View& v, double dx, double dy) { return v.scrollWheel(dx, dy); }
    static bool zoomWheel(View& v, double dy) { return v.zoomWheel(dy); }
    static bool handleTap(View& v, Point p) { return v.handleTap(p); }
    static void pressBegan(View& v) { v.pressBegan(); }
    static void setController(View& v, ViewController* c) { v.controller_ = c; }
};

namespace detail {

inline constexpr const char* kViewProperty = "_ui_view";

// A Qt widget that paints its view's background, border and custom drawing
// around the widget's own painting.
template <class Base, bool PaintBase = true>
class Backing : public Base {
public:
    template <class... Args>
    explicit Backing(Args&&... args) : Base(std::forward<Args>(args)...) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        View* view = owner();
        // A scroll area's paint event is its viewport's: paint there.
        QWidget* device = this;
        if constexpr (std::is_base_of_v<QAbstractScrollArea, Base>) device = this->viewport();
        if (view) {
            QPainter painter(device);
            ViewAccess::paintBackground(*view, painter);
        }
        if constexpr (PaintBase) Base::paintEvent(event);
        if (view) {
            QPainter painter(device);
            painter.setRenderHint(QPainter::Antialiasing);
            ViewAccess::draw(*view, painter);
        }
    }
    void wheelEvent(QWheelEvent* event) override {
        View* view = owner();
        QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) / 8.0 * 2.0 : QPointF(event->pixelDelta());
        bool zoom = event->modifiers() & Qt::ControlModifier;
        if (view && zoom && ViewAccess::zoomWheel(*view, -delta.y())) {
            event->accept();
            return;
        }
        if (view && !zoom && ViewAccess::scrollWheel(*view, -delta.x(), -delta.y())) {
            event->accept();
            return;
        }
        Base::wheelEvent(event);
    }
    View* owner() const { return static_cast<View*>(this->property(kViewProperty).template value<void*>()); }
};

void ensureApplication();

// A backing widget; Qt's application object is made first when needed.
template <class W>
std::unique_ptr<W> makeWidget() {
    ensureApplication();
    return std::make_unique<W>();
}

}  // namespace detail
}  // namespace ui
