/*
 * Shows a window of item views around a current index and lays each out by its offset from that
 * index. Changes of type, data, size or index end in place(), which picks the wanted items, asks
 * the data source for their views, sets the frames and restacks them. views_ holds what is shown,
 * natural_ the unscaled size of each shown item, spare_ the views waiting for reuse, and
 * reusedSize_ the first size of each view, so that a scaled frame is not taken for a natural size.
 * Swipes, the wheel and taps on a neighbour go through scrollToItemAtIndex().
 */
#include "platform/ui/carousel_view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/animation.h"
#include "platform/ui/gestures.h"

namespace ui {

CarouselView::CarouselView(Rect frame) : View(frame) {
    setClipsToBounds(true);
    swipe_ = std::make_shared<SwipeGestureRecognizer>(
        [this](SwipeGestureRecognizer& s) {
            // A swipe to the left pulls the next item into the middle, hence the plus one.
            scrollToItemAtIndex(current_ + (s.swipedDirection() == SwipeLeft ? 1 : -1), true);
        },
        SwipeLeft | SwipeRight);
    addGestureRecognizer(swipe_);
}

CarouselView::~CarouselView() = default;

void CarouselView::setType(CarouselType type) {
    type_ = type;
    place(false);
}

void CarouselView::setDataSource(CarouselDataSource* dataSource) {
    dataSource_ = dataSource;
    reloadData();
}

double CarouselView::option(CarouselOption o, double value) {
    return delegate_ ? delegate_->valueForOption(*this, o, value) : value;
}

// Turns any index into a valid one, or 0 for an empty carousel. Of 5 items, -1 becomes 4 and 7
// becomes 2 when wrapping; otherwise they are clamped to 0 and 4. The cast is there because the
// delegate takes a non-const carousel.
int CarouselView::normalized(int index) const {
    if (count_ == 0) return 0;
    if (const_cast<CarouselView*>(this)->option(CarouselOption::Wrap, type_ == CarouselType::Rotary ? 1 : 0) != 0)
        return ((index % count_) + count_) % count_;
    return std::clamp(index, 0, count_ - 1);
}

// Forgets the spare views and known sizes too, so every view is measured anew. The current index
// is kept where the new count allows it, which is why count_ is set before normalized() runs; the
// delegate is not told if it shifts.
void CarouselView::reloadData() {
    for (auto& [i, v] : views_) v->removeFromSuperview();
    views_.clear();
    natural_.clear();
    spare_.clear();
    reusedSize_.clear();
    count_ = dataSource_ ? std::max(0, dataSource_->numberOfItemsInCarousel(*this)) : 0;
    current_ = normalized(current_);
    place(false);
}

double CarouselView::itemWidth() const {
    double w = 0;
    for (auto& [i, s] : natural_) w = std::max(w, s.width);
    return w > 0 ? w : frame().height();
}

View* CarouselView::itemViewAtIndex(int index) const {
    auto it = views_.find(index);
    return it == views_.end() ? nullptr : it->second.get();
}

std::vector<int> CarouselView::indexesForVisibleItems() const {
    std::vector<int> out;
    // The map is sorted by index, not by place: with 10 wrapping items, 5 visible and item 1
    // current, the result is 0, 1, 2, 3, 9.
    for (auto& [i, v] : views_) out.push_back(i);
    return out;
}

void CarouselView::scrollToItemAtIndex(int index, bool animated) {
    int target = normalized(index);
    // Staying on the same item neither lays out again nor tells the delegate. Otherwise the
    // delegate is called last, when the index and the views already agree.
    if (target == current_ || count_ == 0) return;
    current_ = target;
    place(animated);
    if (delegate_) delegate_->carouselCurrentItemIndexDidChange(*this);
}

void CarouselView::layoutSubviews() { place(false); }

void CarouselView::place(bool animated) {
    if (!dataSource_ || count_ == 0) {
        for (auto& [i, v] : views_) v->removeFromSuperview();
        views_.clear();
        natural_.clear();
        return;
    }
    int visible = int(option(CarouselOption::VisibleItems, 5));
    double spacing = option(CarouselOption::Spacing, 1.0);
    bool wrap = option(CarouselOption::Wrap, type_ == CarouselType::Rotary ? 1 : 0) != 0;
    // The same number on both sides of the middle, so 4 and 5 visible items both give 2 a side.
    int half = std::max(0, visible / 2);
    // Which items show: the current one and up to `half` on each side.
    std::map<int, int> wanted;  // item index -> offset from the current one
    for (int o = -half; o <= half; ++o) {
        int i = current_ + o;
        // Without wrapping, the first and last items simply have no neighbours on their outer
        // side.
        if (!wrap && (i < 0 || i >= count_)) continue;
        i = ((i % count_) + count_) % count_;
        if (!wanted.count(i)) wanted[i] = o;
    }
    // Runs before the loop over the wanted items, so that a view dropped here can serve a new item
    // in the same pass.
    for (auto it = views_.begin(); it != views_.end();) {
        if (!wanted.count(it->first)) {
            it->second->removeFromSuperview();
            spare_.push_back(it->second);  // handed back to the data source for another item
            natural_.erase(it->first);
            it = views_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [i, o] : wanted) {
        auto& v = views_[i];
        std::shared_ptr<View> reuse = v;
        if (!reuse && !spare_.empty()) {
            reuse = spare_.back();
            spare_.pop_back();
        }
        // Asked on each pass for shown items as well, with their own view offered first; a data
        // source that returns it unchanged keeps the view in place.
        auto made = dataSource_->viewForItemAtIndex(*this, i, reuse);
        // The sizes are keyed by raw pointer: a new view at a freed one's address would otherwise
        // inherit its size.
        if (reuse && made != reuse) reusedSize_.erase(reuse.get());  // the data source let it go
        if (made != v || !natural_.count(i)) {
            if (v && made != v) v->removeFromSuperview();
            v = made;
            // The size the data source gave (a reused view keeps its first size); the carousel only ever scales it.
            auto known = reusedSize_.find(made.get());
            natural_[i] = known != reusedSize_.end() ? known->second : (v ? v->frame().size : Size{});
            if (v) reusedSize_[v.get()] = natural_[i];
        }
        if (v && v->superview() != this) addSubview(v);
    }
    double base = 0;
    for (auto& [i, s] : natural_) base = std::max(base, s.width);
    if (base <= 0) base = frame().height();
    double cx = frame().width() / 2, cy = frame().height() / 2;
    auto apply = [&] {
        for (auto& [i, o] : wanted) {
            auto& v = views_[i];
            if (!v) continue;
            Size s = natural_[i];
            // An item without a size of its own takes the widest item's width and the full height.
            if (s.width <= 0 || s.height <= 0) s = Size{base, frame().height()};
            double d = std::abs(double(o));
            double scale = 1, x = o * base * spacing;
            switch (type_) {
                case CarouselType::Linear: break;
                case CarouselType::CoverFlow:
                    // Neighbours recede: smaller, and packed closer the further out they are.
                    scale = 1 / (1 + 0.25 * d);
                    // With a base of 200 and spacing 1, the first neighbour lies 145 from the
                    // middle at scale 0.8, the second 235 at scale 0.67: steps of 145, then 90.
                    x = (o == 0 ? 0 : (o > 0 ? 1 : -1) * (base * 0.5 + (d - 0.5) * base * 0.45)) * spacing;
                    break;
                case CarouselType::Rotary: {
                    // Five visible items stand 72 degrees apart, so the first neighbour gets a
                    // scale of about 0.86. At least 3 are assumed, which also rules out a division
                    // by zero.
                    double angle = o * (2 * M_PI / std::max(visible, 3));
                    scale = 0.6 + 0.4 * (1 + std::cos(angle)) / 2;
                    x = std::sin(angle) * base * spacing * 1.2;
                    break;
                }
            }
            Size z{s.width * scale, s.height * scale};
            v->setFrame(Rect(cx + x - z.width / 2, cy - z.height / 2, z.width, z.height));
        }
    };
    if (animated)
        animate(0.3, 0, AnimationBeginFromCurrentState, apply);
    else
        performWithoutAnimation(apply);
    // Nearer items lie on top.
    std::vector<std::pair<int, View*>> order;
    for (auto& [i, o] : wanted)
        if (views_[i]) order.emplace_back(std::abs(o), views_[i].get());
    // Farthest first: each view brought to the front covers the ones before it, so the current
    // item ends on top.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [d, v] : order) bringSubviewToFront(v);
}

bool CarouselView::handleTap(Point location) {
    // The front-most item under the tap.
    const auto& subs = subviews();
    // Walked backwards because the last subview lies on top. scrollToItemAtIndex() restacks the
    // subviews, so the loop must return right after it and not go on with its iterator.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        if (!(*it)->frame().contains(location)) continue;
        for (auto& [i, v] : views_) {
            if (v.get() != it->get()) continue;
            if (i == current_) {
                if (delegate_) delegate_->carouselDidSelectItemAtIndex(*this, i);
            } else {
                scrollToItemAtIndex(i, true);
            }
            return true;
        }
    }
    return false;
}

bool CarouselView::scrollWheel(double dx, double dy) {
    // The stronger axis decides, and each event moves one item at most, whatever its size. The
    // result is false at an end without wrapping, since the index stays.
    double d = std::abs(dx) > std::abs(dy) ? dx : dy;
    if (std::abs(d) < 1) return false;
    int before = current_;
    scrollToItemAtIndex(current_ + (d > 0 ? 1 : -1), true);
    return before != current_;
}

}  // namespace ui
