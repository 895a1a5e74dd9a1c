#pragma once
// A carousel: item views side by side around the current one, the others
// drawn smaller and closer together the further they are, as if seen in
// perspective (widgets cannot be tilted, so depth shows as scale). Swipes and
// the arrow keys move the current item; a tap on the current item selects it,
// on another one brings it to the middle.
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/view.h"

namespace ui {

class CarouselView;
class SwipeGestureRecognizer;

enum class CarouselType { Linear, CoverFlow, Rotary };
enum class CarouselOption { Spacing, Wrap, VisibleItems };

class CarouselDataSource {
public:
    virtual ~CarouselDataSource() = default;
    virtual int numberOfItemsInCarousel(CarouselView& carousel) = 0;
    // A view for the item; the view shown for it before, if any, may be reused.
    virtual std::shared_ptr<View> viewForItemAtIndex(CarouselView& carousel, int index, std::shared_ptr<View> reusingView) = 0;
};

class CarouselDelegate {
public:
    virtual ~CarouselDelegate() = default;
    virtual double valueForOption(CarouselView& carousel, CarouselOption option, double value) { return value; }
    virtual void carouselDidSelectItemAtIndex(CarouselView& carousel, int index) {}
    virtual void carouselCurrentItemIndexDidChange(CarouselView& carousel) {}
};

class CarouselView : public View {
public:
    explicit CarouselView(Rect frame = {});
    ~CarouselView() override;

    CarouselType type() const { return type_; }
    void setType(CarouselType type);
    void setDataSource(CarouselDataSource* dataSource);  // not owned
    void setDelegate(CarouselDelegate* delegate) { delegate_ = delegate; }  // not owned
    void reloadData();

    int numberOfItems() const { return count_; }
    int currentItemIndex() const { return current_; }
    void setCurrentItemIndex(int index) { scrollToItemAtIndex(index, false); }
    void scrollToItemAtIndex(int index, bool animated);
    // The width of one item (the widest item view; the carousel's height by default).
    double itemWidth() const;
    View* itemViewAtIndex(int index) const;
    // Indexes with a view on screen, in order.
    std::vector<int> indexesForVisibleItems() const;

    void layoutSubviews() override;
    bool handlesOwnTouches() const override { return false; }

protected:
    bool handleTap(Point location) override;
    bool scrollWheel(double dx, double dy) override;

private:
    double option(CarouselOption o, double value);
    int normalized(int index) const;
    void place(bool animated);

    CarouselDataSource* dataSource_ = nullptr;
    CarouselDelegate* delegate_ = nullptr;
    CarouselType type_ = CarouselType::CoverFlow;
    int count_ = 0;
    int current_ = 0;
    std::map<int, std::shared_ptr<View>> views_;
    std::map<int, Size> natural_;
    std::vector<std::shared_ptr<View>> spare_;
    std::map<const View*, Size> reusedSize_;
    std::shared_ptr<SwipeGestureRecognizer> swipe_;
};

}  // namespace ui
