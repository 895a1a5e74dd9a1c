/*
 * Scrolls, pages and zooms content by moving the view's bounds origin. Wheel, drag, glide, paging
 * and zoom all end in setContentOffset, which moves the origin and tells the delegate but does not
 * clamp; its callers keep the limits, and dragBy leaves them open on purpose. A drag runs through
 * beginDragging, dragBy and endDragging, which may start a timer that calls glideStep until
 * stopScrolling ends it. A second timer, springBack_, returns content that the wheel pulled past
 * an end.
 */
#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/gestures.h"

namespace ui {

ScrollView::ScrollView(Rect frame) : View(frame) { setClipsToBounds(true); }

ScrollView::~ScrollView() {
    // Both timers' callbacks capture a bare this, so neither may outlive the view.
    if (glide_) glide_->invalidate();
    if (springBack_) springBack_->invalidate();
}

// Content narrower than the view would give a negative range; the outer max collapses it to the
// start. Without insets, content 640 in a width of 320 gives 320, while content 200 gives 0
// instead of -120.
double ScrollView::maxOffsetX() const { return std::max(-contentInset_.left, contentSize_.width + contentInset_.right - frame().width()); }

double ScrollView::maxOffsetY() const {
    return std::max(minOffsetY(), contentSize_.height + contentInset_.bottom - frame().height());
}

void ScrollView::setContentOffset(Point offset, bool) {
    // An unchanged offset sends no notification, so the delegate hears only of real moves.
    if (offset == contentOffset()) return;
    setBoundsOrigin(offset);
    didScroll();
    if (scrollDelegate_) scrollDelegate_->scrollViewDidScroll(*this);
}

void ScrollView::setContentSize(Size size) { contentSize_ = size; }

void ScrollView::setContentInset(EdgeInsets insets) { contentInset_ = insets; }

// Moves vertically by the least amount needed: with offset 0 and height 480, a rect from 500 to
// 540 gives offset 540 - 480 = 60.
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

bool ScrollView::scrollWheel(double dx, double dy) {
    if (!scrollEnabled_ || (dy == 0 && dx == 0)) return false;
    if (pagingEnabled_ && std::abs(dx) > std::abs(dy)) {
        int before = currentPage();
        scrollToPage(before + (dx > 0 ? 1 : -1), true);
        // False on the first or last page, which leaves the event to an outer view.
        return currentPage() != before;
    }
    Point o = contentOffset();
    // Where the view always bounces, the wheel pulls on past an end, as a finger would, so what watches
    // the offset sees the pull.
    double pull = alwaysBounceVertical_ && std::abs(dy) >= std::abs(dx) ? kMaxWheelPull : 0;
    double y = std::clamp(o.y + dy, minOffsetY() - pull, maxOffsetY() + pull);
    // Armed before the early return below, so turning the wheel at the pull limit still restarts
    // the delay.
    if (y < minOffsetY() || y > maxOffsetY()) springBackLater();
    // Sideways only where the content is wider than the view (a zoomed picture).
    double x = contentSize_.width > frame().width() ? std::clamp(o.x + dx, -contentInset_.left, maxOffsetX()) : o.x;
    if (y == o.y && x == o.x) return false;  // at an end: let an outer scroll view have it
    setContentOffset(Point{x, y});
    return true;
}

void ScrollView::springBackLater() {
    if (springBack_) springBack_->invalidate();
    springBack_ = pf::Timer::scheduledTimer(pf::Millis(kWheelSpringBackMs), false, [this](pf::Timer&) {
        springBack_.reset();
        if (dragging_) return;  // the drag's end brings it back
        Point o = contentOffset();
        // The limits are read when the timer fires, since content size or insets may have changed
        // during the delay.
        double y = std::clamp(o.y, minOffsetY(), maxOffsetY());
        if (y != o.y) setContentOffset(Point{o.x, y});
    });
}

void ScrollView::setPagingEnabled(bool enabled) {
    if (enabled == pagingEnabled_) return;
    pagingEnabled_ = enabled;
    if (!enabled) {
        removeGestureRecognizer(pageSwipe_.get());
        pageSwipe_.reset();
        return;
    }
    pageSwipe_ = std::make_shared<SwipeGestureRecognizer>(
        [this](SwipeGestureRecognizer& s) { scrollToPage(currentPage() + (s.swipedDirection() == SwipeLeft ? 1 : -1), true); },
        SwipeLeft | SwipeRight);
    addGestureRecognizer(pageSwipe_);
}

int ScrollView::numberOfPages() const {
    double w = frame().width();
    // The small subtraction absorbs rounding noise: a ratio of 3.0000000002 counts as 3 pages, not
    // 4.
    return w > 0 ? std::max(1, int(std::ceil(contentSize_.width / w - 1e-9))) : 1;
}

int ScrollView::currentPage() const {
    double w = frame().width();
    // Takes the nearest page: at width 320, offset 470 is page 1 and offset 500 is page 2.
    return w > 0 ? int(std::lround(contentOffset().x / w)) : 0;
}

void ScrollView::scrollToPage(int page, bool animated) {
    page = std::clamp(page, 0, numberOfPages() - 1);
    if (page == currentPage()) return;
    setContentOffset(Point{page * frame().width(), contentOffset().y}, animated);
    // The offset has already jumped and no glide follows, so the end of the movement is reported
    // here.
    if (scrollDelegate_) scrollDelegate_->scrollViewDidEndDecelerating(*this);
}

bool ScrollView::zoomWheel(double dy) {
    if (!scrollDelegate_ || !scrollDelegate_->viewForZoomingInScrollView(*this) || maximumZoomScale_ <= minimumZoomScale_)
        return false;
    // One wheel notch (30 points) zooms by a quarter.
    setZoomScale(zoomScale_ * std::pow(1.25, -dy / 30));
    return true;
}

void ScrollView::setZoomScale(double scale, bool) {
    View* zoomed = scrollDelegate_ ? scrollDelegate_->viewForZoomingInScrollView(*this) : nullptr;
    // std::clamp needs its lower bound not above the upper one, hence the inner max.
    scale = std::clamp(scale, minimumZoomScale_, std::max(minimumZoomScale_, maximumZoomScale_));
    if (!zoomed || scale == zoomScale_) return;
    // The unscaled size is taken once, such as 640 / 2 = 320 at scale 2. Later sizes are computed
    // from it, so rounding doesn't build up over many zooms.
    if (zoomBaseSize_.width <= 0 || zoomBaseSize_.height <= 0)
        zoomBaseSize_ = Size{zoomed->frame().width() / zoomScale_, zoomed->frame().height() / zoomScale_};
    // The point at the middle of the view stays where it is.
    Point o = contentOffset();
    // In content units: from scale 1 to 2 at offset 0 and width 320, cx is 160 and the new offset
    // is 160 * 2 - 160 = 160.
    double cx = (o.x + frame().width() / 2) / zoomScale_, cy = (o.y + frame().height() / 2) / zoomScale_;
    zoomScale_ = scale;
    Size z{zoomBaseSize_.width * scale, zoomBaseSize_.height * scale};
    zoomed->setFrame(Rect(0, 0, z.width, z.height));
    // Must precede the clamps below, because maxOffsetX and maxOffsetY read the content size.
    setContentSize(z);
    double x = std::clamp(cx * scale - frame().width() / 2, -contentInset_.left, maxOffsetX());
    double y = std::clamp(cy * scale - frame().height() / 2, minOffsetY(), maxOffsetY());
    setContentOffset(Point{x, y});
    if (scrollDelegate_) scrollDelegate_->scrollViewDidZoom(*this);
}

void ScrollView::stopScrolling() {
    if (glide_) {
        glide_->invalidate();
        glide_.reset();
    }
    // State is cleared before the delegate is called, so a nested stopScrolling from there finds
    // nothing left to end.
    bool wasDecelerating = decelerating_;
    decelerating_ = false;
    velocity_ = 0;
    if (dragging_) {
        dragging_ = false;
        if (scrollDelegate_) scrollDelegate_->scrollViewDidEndDragging(*this, false);
    }
    if (wasDecelerating && scrollDelegate_) scrollDelegate_->scrollViewDidEndDecelerating(*this);
}

void ScrollView::glideStep() {
    constexpr double dt = 0.016;
    Point o = contentOffset();
    double y = std::clamp(o.y + velocity_ * dt, minOffsetY(), maxOffsetY());
    // From 1000 points a second the first step moves 16 points and leaves 920; away from the ends,
    // the speed falls below 20 after 47 steps.
    velocity_ *= 0.92;  // friction per step
    if (y != o.y) setContentOffset(Point{o.x, y});
    if (std::abs(velocity_) < 20 || y == minOffsetY() || y == maxOffsetY()) stopScrolling();
}

void ScrollView::beginDragging() {
    if (dragging_ || !scrollEnabled_) return;
    // Catches a running glide, so the delegate hears its end before the new drag's beginning.
    stopScrolling();
    dragging_ = true;
    velocity_ = 0;
    lastDrag_ = std::chrono::steady_clock::now();
    if (scrollDelegate_) scrollDelegate_->scrollViewWillBeginDragging(*this);
}

void ScrollView::dragBy(double dy) {
    if (!dragging_) return;
    auto now = std::chrono::steady_clock::now();
    // The 1 ms floor prevents division by zero when two moves come together. Moving 8 points in 16
    // ms gives 500 points a second.
    double dt = std::max(0.001, std::chrono::duration<double>(now - lastDrag_).count());
    velocity_ = std::clamp(dy / dt, -5000.0, 5000.0);
    lastDrag_ = now;
    Point o = contentOffset();
    // Not clamped: a drag may pull past either end, and endDragging brings the content back.
    setContentOffset(Point{o.x, o.y + dy});
}

void ScrollView::endDragging() {
    if (!dragging_) return;
    // Runs while dragging_ is set and the offset is not yet clamped, so it can see how far the
    // content was pulled.
    willEndDragging();
    dragging_ = false;
    // Held still before letting go: the content stays where it is.
    if (std::chrono::steady_clock::now() - lastDrag_ > std::chrono::milliseconds(100)) velocity_ = 0;
    Point o = contentOffset();
    double y = std::clamp(o.y, minOffsetY(), maxOffsetY());
    // Let go inside the content and with speed: it glides on.
    bool glide = y == o.y && std::abs(velocity_) > 100 && maxOffsetY() > minOffsetY();
    if (scrollDelegate_) scrollDelegate_->scrollViewDidEndDragging(*this, glide);
    if (y != o.y) setContentOffset(Point{o.x, y});
    // A delegate call above may have begun a new drag, and a glide must not run against it.
    if (glide && dragging_ == false) {
        decelerating_ = true;
        // The period matches the 0.016 s that glideStep assumes for each step.
        glide_ = pf::Timer::scheduledTimer(pf::Millis(16), true, [this](pf::Timer&) { glideStep(); });
    }
}

}  // namespace ui
