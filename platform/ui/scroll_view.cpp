#include "platform/ui/scroll_view.h"

#include <algorithm>

namespace ui {

ScrollView::ScrollView(Rect frame) : View(frame) { setClipsToBounds(true); }

double ScrollView::maxOffsetY() const {
    return std::max(minOffsetY(), contentSize_.height + contentInset_.bottom - frame().height());
}

void ScrollView::setContentOffset(Point offset, bool) {
    if (offset == contentOffset()) return;
    setBoundsOrigin(offset);
    didScroll();
    if (scrollDelegate_) scrollDelegate_->scrollViewDidScroll(*this);
}

void ScrollView::setContentSize(Size size) { contentSize_ = size; }

void ScrollView::setContentInset(EdgeInsets insets) { contentInset_ = insets; }

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    Point o = contentOffset();
    double h = frame().height();
    if (rect.y() < o.y)
        o.y = rect.y();
    else if (rect.maxY() > o.y + h)
        o.y = rect.maxY() - h;
    o.y = std::clamp(o.y, minOffsetY(), maxOffsetY());
    setContentOffset(o, animated);
}

bool ScrollView::scrollWheel(double, double dy) {
    if (!scrollEnabled_ || dy == 0) return false;
    Point o = contentOffset();
    double y = std::clamp(o.y + dy, minOffsetY(), maxOffsetY());
    if (y == o.y) return false;  // at an end: let an outer scroll view have it
    setContentOffset(Point{o.x, y});
    return true;
}

void ScrollView::beginDragging() {
    if (dragging_ || !scrollEnabled_) return;
    dragging_ = true;
    if (scrollDelegate_) scrollDelegate_->scrollViewWillBeginDragging(*this);
}

void ScrollView::dragBy(double dy) {
    if (!dragging_) return;
    Point o = contentOffset();
    setContentOffset(Point{o.x, o.y + dy});
}

void ScrollView::endDragging() {
    if (!dragging_) return;
    willEndDragging();
    dragging_ = false;
    if (scrollDelegate_) scrollDelegate_->scrollViewDidEndDragging(*this, false);
    Point o = contentOffset();
    double y = std::clamp(o.y, minOffsetY(), maxOffsetY());
    if (y != o.y) setContentOffset(Point{o.x, y});
}

}  // namespace ui
