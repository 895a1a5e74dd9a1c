#pragma once
// A view whose subviews scroll: the content offset is the bounds origin.
// The wheel scrolls within the content (or, where the view always bounces,
// pulls it a little past an end and lets it spring back); a drag (the test
// driver's, or the member's) may pull past the top, which is how refresh
// controls are pulled.
#include <chrono>
#include <memory>

#include "platform/foundation/timer.h"
#include "platform/ui/view.h"

namespace ui {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView& scrollView) {}
    virtual void scrollViewWillBeginDragging(ScrollView& scrollView) {}
    virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {}
    virtual void scrollViewDidEndDecelerating(ScrollView& scrollView) {}
    // The view that zooming scales (none: the scroll view does not zoom).
    virtual View* viewForZoomingInScrollView(ScrollView& scrollView) { return nullptr; }
    virtual void scrollViewDidZoom(ScrollView& scrollView) {}
};

class ScrollView : public View {
public:
    explicit ScrollView(Rect frame = {});
    ~ScrollView() override;

    Point contentOffset() const { return bounds().origin; }
    // Not limited to the content, as in the kit.
    void setContentOffset(Point offset, bool animated = false);
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    EdgeInsets contentInset() const { return contentInset_; }
    void setContentInset(EdgeInsets insets);
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool enabled) { scrollEnabled_ = enabled; }
    // The wheel turned on at a vertical end pulls the content past it, by up to
    // kMaxWheelPull points, as a finger would; it springs back once the wheel rests.
    // Lists that act on such a pull (loading what lies beyond) turn it on.
    bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
    void setAlwaysBounceVertical(bool bounce) { alwaysBounceVertical_ = bounce; }
    // Whether a vertical drag moves content that fits the view (past its ends, springing back): where it
    // always bounces, and in lists, which do so however short, as on the phone (a refresh control is
    // pulled that way on a list of one row).
    virtual bool bouncesOnVerticalDrag() const { return alwaysBounceVertical_; }
    // A vertical drag over the view moves its content.
    bool pansVertically() const { return scrollEnabled_ && (maxOffsetY() > minOffsetY() || bouncesOnVerticalDrag()); }
    static constexpr double kMaxWheelPull = 150;
    static constexpr int kWheelSpringBackMs = 250;
    // The offsets the content can rest at.
    double minOffsetY() const { return -contentInset_.top; }
    double maxOffsetY() const;
    void scrollRectToVisible(const Rect& rect, bool animated);

    bool isTracking() const { return dragging_; }
    bool isDragging() const { return dragging_; }
    // After a drag let go with speed, the content glides on and slows down.
    bool isDecelerating() const { return decelerating_; }
    // Ends a drag or a glide where the content is now.
    void stopScrolling();

    // ---- zoom: the delegate's zooming view is resized by the scale (Ctrl+wheel zooms)
    double zoomScale() const { return zoomScale_; }
    void setZoomScale(double scale, bool animated = false);
    double minimumZoomScale() const { return minimumZoomScale_; }
    void setMinimumZoomScale(double scale) { minimumZoomScale_ = scale; }
    double maximumZoomScale() const { return maximumZoomScale_; }
    void setMaximumZoomScale(double scale) { maximumZoomScale_ = scale; }
    bool isZooming() const { return false; }

    // ---- paging: sideways pages of the view's width, turned by a swipe or the wheel
    bool isPagingEnabled() const { return pagingEnabled_; }
    void setPagingEnabled(bool enabled);
    int currentPage() const;
    int numberOfPages() const;
    // Moves to a page (clamped); the delegate hears did-end-decelerating, as after a flick.
    void scrollToPage(int page, bool animated = false);
    double maxOffsetX() const;
    // A drag as the member makes it: begin, move the content by dy (negative
    // pulls down past the top), end (the content springs back inside its limits).
    void beginDragging();
    void dragBy(double dy);
    void endDragging();

    ScrollViewDelegate* scrollDelegate() const { return scrollDelegate_; }
    void setScrollDelegate(ScrollViewDelegate* delegate) { scrollDelegate_ = delegate; }  // not owned

protected:
    bool scrollWheel(double dx, double dy) override;
    bool zoomWheel(double dy) override;
    // After every change of the offset (tables lay out their rows here).
    virtual void didScroll() {}
    virtual void willEndDragging() {}

private:
    Size contentSize_;
    EdgeInsets contentInset_;
    bool scrollEnabled_ = true;
    bool alwaysBounceVertical_ = false;
    std::shared_ptr<pf::Timer> springBack_;  // pending after a wheel pull past an end
    bool dragging_ = false;
    bool decelerating_ = false;
    bool pagingEnabled_ = false;
    std::shared_ptr<GestureRecognizer> pageSwipe_;
    double velocity_ = 0;  // points per second, from the last drag steps
    std::chrono::steady_clock::time_point lastDrag_;
    std::shared_ptr<pf::Timer> glide_;
    double zoomScale_ = 1, minimumZoomScale_ = 1, maximumZoomScale_ = 1;
    Size zoomBaseSize_;  // the zooming view's size at scale 1
    ScrollViewDelegate* scrollDelegate_ = nullptr;
    void glideStep();
    void springBackLater();
};

}  // namespace ui
