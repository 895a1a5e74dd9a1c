#pragma once
// A view whose subviews scroll: the content offset is the bounds origin.
// The wheel scrolls within the content; a drag (the test driver's, or the
// member's) may pull past the top, which is how refresh controls are pulled.
#include "platform/ui/view.h"

namespace ui {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView& scrollView) {}
    virtual void scrollViewWillBeginDragging(ScrollView& scrollView) {}
    virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {}
};

class ScrollView : public View {
public:
    explicit ScrollView(Rect frame = {});

    Point contentOffset() const { return bounds().origin; }
    // Not limited to the content, as in the kit.
    void setContentOffset(Point offset, bool animated = false);
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    EdgeInsets contentInset() const { return contentInset_; }
    void setContentInset(EdgeInsets insets);
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool enabled) { scrollEnabled_ = enabled; }
    // The offsets the content can rest at.
    double minOffsetY() const { return -contentInset_.top; }
    double maxOffsetY() const;
    void scrollRectToVisible(const Rect& rect, bool animated);

    bool isTracking() const { return dragging_; }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return false; }
    // A drag as the member makes it: begin, move the content by dy (negative
    // pulls down past the top), end (the content springs back inside its limits).
    void beginDragging();
    void dragBy(double dy);
    void endDragging();

    ScrollViewDelegate* scrollDelegate() const { return scrollDelegate_; }
    void setScrollDelegate(ScrollViewDelegate* delegate) { scrollDelegate_ = delegate; }  // not owned

protected:
    bool scrollWheel(double dx, double dy) override;
    // After every change of the offset (tables lay out their rows here).
    virtual void didScroll() {}
    virtual void willEndDragging() {}

private:
    Size contentSize_;
    EdgeInsets contentInset_;
    bool scrollEnabled_ = true;
    bool dragging_ = false;
    ScrollViewDelegate* scrollDelegate_ = nullptr;
};

}  // namespace ui
