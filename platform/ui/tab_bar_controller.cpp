/*
 * Shows one of several controllers above a bar of tabs. A tap goes from its button through the
 * handler given to setItems to userSelectedIndex, which consults the delegate before showSelected
 * swaps the views; selection by code reaches showSelected without the delegate. The controller's
 * selected index decides which view is in the root view, while the bar keeps its own copy for the
 * highlight, so the two must be set together. Changing tabs also redoes the layout, since the
 * bar's visibility depends on the selected controller.
 */
#include "platform/ui/tab_bar_controller.h"

#include <QPainter>
#include <algorithm>

#include "platform/ui/application.h"
#include "platform/ui/container_view_p.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_p.h"

namespace ui {

namespace {

// One item of the bar: picture above, title below, badge at the top right.
// Pictures keep their own colours.
class TabBarButton : public Button {
public:
    // Title, pictures and badge are read from the item at each drawing and colours from the bar,
    // so a change to either needs only a redraw.
    TabBarButton(TabBar* bar, TabBarItem* item) : Button(ButtonType::Custom), bar_(bar), item_(item) {}
    std::string displayedText() const override { return item_->title(); }

protected:
    void draw(QPainter& painter) override {
        QRectF r(0, 0, frame().width(), frame().height());
        bool selected = isSelected();
        // A selected tab without a selected picture falls back to the normal one.
        const auto& img = selected && item_->selectedImage() ? item_->selectedImage() : item_->image();
        bool hasTitle = !item_->title().empty();
        EdgeInsets in = item_->imageInsets();
        // Insets with opposite signs move the picture without resizing its area: top 6 and bottom
        // -6 shift it down by 6. Without a title the area is 36 high instead of 26, which centres
        // the picture lower.
        QRectF imageArea(r.x() + in.left, r.y() + 4 + in.top, r.width() - in.left - in.right,
                         (hasTitle ? 26 : 36) - in.top - in.bottom + (hasTitle ? 0 : 0));
        if (img && !img->isNull()) {
            Size is = img->size();
            // Pictures shrink to fit but are never enlarged. A 52 by 52 picture in an area 75 wide
            // gets the smallest of 1, 1.44 and 0.5, so it is drawn 26 by 26.
            double s = std::min({1.0, imageArea.width() / is.width, 26.0 / is.height});
            QRectF target(imageArea.center().x() - is.width * s / 2, imageArea.center().y() - is.height * s / 2,
                          is.width * s, is.height * s);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, img->qimage());
        }
        if (hasTitle) {
            Color color = bar_->titleColor(selected ? StateSelected : StateNormal);
            detail::drawText(painter, QRectF(0, r.height() - 18, r.width(), 14), detail::qs(item_->title()),
                             Font::system(10), color, TextAlignment::Center, 1);
        }
        if (const auto& badge = item_->badgeValue()) {
            Font f = Font::system(12);
            Size ts = detail::measureText(detail::qs(*badge), f, 0, 1);
            // The badge is never narrower than it is high, so short text gives a circle: text 7
            // wide stays at 18, text 14 wide gives 24.
            double h = 18, w = std::max(h, ts.width + 10);
            QRectF b(r.center().x() + 6, 2, w, h);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(255, 59, 48));
            painter.drawRoundedRect(b, h / 2, h / 2);
            detail::drawText(painter, b, detail::qs(*badge), f, Color::whiteColor(), TextAlignment::Center, 1);
        }
    }

private:
    TabBar* bar_;
    TabBarItem* item_;
};

}  // namespace

// ---- bar ------------------------------------------------------------------------------

TabBar::TabBar() : View(Rect(0, 0, Screen::mainBounds().width(), kHeight)) {
    setBackgroundColor(Color::withWhite(0.97, 0.95));
}

TabBarItem* TabBar::itemAt(std::size_t index) const { return index < items_.size() ? items_[index] : nullptr; }

Button* TabBar::buttonAt(std::size_t index) const { return index < buttons_.size() ? buttons_[index].get() : nullptr; }

void TabBar::setTranslucent(bool translucent) {
    translucent_ = translucent;
    // Only the alpha is replaced; the colour set earlier stays.
    Color c = backgroundColor();
    setBackgroundColor(c.withAlpha(translucent ? 0.95 : 1.0));
}

void TabBar::setBarTintColor(Color color) { setBackgroundColor(color.withAlpha(translucent_ ? 0.95 : 1.0)); }

void TabBar::setTitleColor(Color color, unsigned state) {
    if (state & StateSelected)
        selectedTitle_ = color;
    else
        normalTitle_ = color;
    for (auto& b : buttons_) b->setNeedsDisplay();
}

Color TabBar::titleColor(unsigned state) const {
    // Until a selected colour is set, the bar's tint is looked up at each call, so a later tint
    // shows at the next drawing.
    if (state & StateSelected) return selectedTitle_.value_or(tintColor());
    return normalTitle_;
}

// Replaces all buttons, one per item in the same order, so a button's index is also its item's
// index. The handler must be callable whenever there are items, as taps call it unchecked.
void TabBar::setItems(std::vector<TabBarItem*> items, std::function<void(int)> tapped) {
    for (auto* item : items_) item->setChangeHandler({});
    for (auto& b : buttons_) b->removeFromSuperview();
    buttons_.clear();
    items_ = std::move(items);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        auto button = std::make_shared<TabBarButton>(this, items_[i]);
        button->setAccessibilityIdentifier("tab" + std::to_string(i));
        // A tap only reports its index. The highlight moves when setSelectedIndex is called, so a
        // refused tap leaves it where it was.
        button->addTarget(TouchUpInside, [tapped, i](Control&) { tapped(int(i)); });
        // The item keeps this handler and may outlive the button; a weak pointer avoids keeping a
        // removed button alive or calling a destroyed one.
        std::weak_ptr<View> weak = button;
        items_[i]->setChangeHandler([weak] {
            if (auto b = weak.lock()) b->setNeedsDisplay();
        });
        addSubview(button);
        button->updateAccessibleName();
        buttons_.push_back(std::move(button));
    }
    // The new buttons know nothing of the selection, so the index kept from before is applied
    // again.
    setSelectedIndex(selected_);
    layoutSubviews();
}

// An index that matches no button, such as -1, leaves every tab unselected.
void TabBar::setSelectedIndex(int index) {
    selected_ = index;
    for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(int(i) == index);
}

void TabBar::layoutSubviews() {
    if (buttons_.empty()) return;
    // Tabs share the width equally: four tabs in 320 get 80 each, and the third starts at 160.
    double w = frame().width() / double(buttons_.size());
    for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setFrame(Rect(i * w, 0, w, frame().height()));
}

// ---- controller ----------------------------------------------------------------------------

TabBarController::TabBarController() = default;

TabBarController::~TabBarController() {
    detail::detachContainerView(*this);
    // The members still exist here, so the items can drop their change handlers before the
    // controllers that own them are released.
    if (bar_) bar_->setItems({}, {});
}

// Made on first use, so tabs and colours can be set before the controller's view is loaded.
TabBar& TabBarController::tabBar() {
    if (!bar_) bar_ = std::make_shared<TabBar>();
    return *bar_;
}

void TabBarController::loadView() {
    auto view = std::make_shared<detail::ContainerView>(Rect(Point{}, Screen::mainBounds().size), [this] { layoutContent(); });
    view->setBackgroundColor(Color::whiteColor());
    view->setAutoresizingMask(FlexibleSize);
    setView(view);
    tabBar();
    view->addSubview(bar_);
    // Tabs set before loading have had no root view to go into, so the selected one is inserted
    // now, at the back, beneath the bar.
    if (auto* selected = selectedViewController()) view->insertSubview(selected->view(), 0);
    layoutContent();
}

// The previously selected controller stays selected if it is in the new list. On screen it still
// disappears and appears again, because its view is taken out and put back.
void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers) {
    // Nulls are dropped first, since the loops below dereference every entry.
    std::erase(controllers, nullptr);
    ViewController* previous = selectedViewController();
    bool onScreen = appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    if (previous && onScreen) previous->beginAppearanceTransition(false, false);
    if (previous && previous->viewIfLoaded()) previous->viewIfLoaded()->removeFromSuperview();
    for (auto& c : tabs_) c->removeFromParentViewController();
    // Replacing the list may release the last other reference to the previous controller, which is
    // still needed to end its transition.
    auto keepPrevious = previous ? previous->weak_from_this().lock() : nullptr;
    tabs_ = std::move(controllers);
    for (auto& c : tabs_) addChildViewController(c);
    std::vector<TabBarItem*> items;
    for (auto& c : tabs_) items.push_back(&c->tabBarItem());
    // Call this only once a shared_ptr owns the controller: before that the weak pointer is empty
    // and taps would do nothing.
    std::weak_ptr<ViewController> weak = weak_from_this();
    tabBar().setItems(items, [weak](int index) {
        if (auto self = std::static_pointer_cast<TabBarController>(weak.lock())) self->userSelectedIndex(index);
    });
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](auto& c) { return c.get() == previous; });
    // With B selected, a new list C, B, D gives index 1, a list C, D gives 0, and an empty list
    // gives -1.
    selected_ = tabs_.empty() ? -1 : (it != tabs_.end() ? int(it - tabs_.begin()) : 0);
    // setItems has just highlighted the bar's old index, which may now belong to another tab.
    tabBar().setSelectedIndex(selected_);
    if (previous && onScreen) previous->endAppearanceTransition();
    if (auto* now = selectedViewController()) {
        if (isViewLoaded()) viewIfLoaded()->insertSubview(now->view(), 0);
        if (onScreen) {
            now->beginAppearanceTransition(true, false);
            now->endAppearanceTransition();
        }
    }
    updateTabBarVisibility();
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ >= 0 && selected_ < int(tabs_.size()) ? tabs_[std::size_t(selected_)].get() : nullptr;
}

void TabBarController::setSelectedViewController(ViewController* controller) {
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](auto& c) { return c.get() == controller; });
    if (it != tabs_.end()) setSelectedIndex(int(it - tabs_.begin()));
}

// Selecting the current tab or an index out of range does nothing, and the delegate is not told.
void TabBarController::setSelectedIndex(int index) {
    if (index < 0 || index >= int(tabs_.size()) || index == selected_) return;
    showSelected(index);
}

// The index must be in range; both callers check it. The two transitions begin before the swap and
// end after the new view is inserted and laid out, so the end calls come with the final frame in
// place. Off screen, neither controller gets appearance calls.
void TabBarController::showSelected(int index) {
    auto old = selectedViewController() ? tabs_[std::size_t(selected_)] : nullptr;
    auto now = tabs_[std::size_t(index)];
    bool onScreen = appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    now->loadViewIfNeeded();
    if (onScreen && old) old->beginAppearanceTransition(false, false);
    if (onScreen) now->beginAppearanceTransition(true, false);
    selected_ = index;
    tabBar().setSelectedIndex(index);
    // Without a root view only the index changes; loadView inserts the selected view later.
    if (View* root = viewIfLoaded()) {
        if (old && old->viewIfLoaded()) old->viewIfLoaded()->removeFromSuperview();
        root->insertSubview(now->view(), 0);
    }
    updateTabBarVisibility();
    if (onScreen && old) old->endAppearanceTransition();
    if (onScreen) now->endAppearanceTransition();
}

void TabBarController::userSelectedIndex(int index) {
    if (index < 0 || index >= int(tabs_.size())) return;
    auto controller = tabs_[std::size_t(index)];
    // The delegate can refuse a tap on the selected tab as well, which then does not pop its
    // stack. An accepted repeat tap is still reported as a selection below.
    if (delegate_ && !delegate_->shouldSelectViewController(*this, *controller)) return;
    if (index == selected_) {
        // A tap on the selected tab goes back to the root of its stack.
        if (auto* nav = dynamic_cast<NavigationController*>(controller.get())) nav->popToRootViewControllerAnimated(true);
    } else {
        showSelected(index);
    }
    if (delegate_) delegate_->didSelectViewController(*this, *controller);
}

std::vector<ViewController*> TabBarController::appearanceChildren() const {
    if (auto* c = selectedViewController()) return {c};
    return {};
}

void TabBarController::updateTabBarVisibility() {
    // Like the kit: the bar follows the selected stack, whatever was set before.
    auto* nav = dynamic_cast<NavigationController*>(selectedViewController());
    // A selected controller that is not a navigation controller always gets a visible bar.
    tabBar().setHidden(nav && nav->hidesBottomBar());
    layoutContent();
}

void TabBarController::layoutContent() {
    View* root = viewIfLoaded();
    // Changes made before the view is loaded end here; loadView calls this again when the root
    // view and bar are both there.
    if (!root || !bar_) return;
    double w = root->frame().width(), h = root->frame().height();
    bar_->setFrame(Rect(0, h - TabBar::kHeight, w, TabBar::kHeight));
    root->bringSubviewToFront(bar_.get());
    // The content stops at the bar's top edge, even when the bar is translucent, and takes the
    // full height only while the bar is hidden.
    double contentHeight = bar_->isHidden() ? h : h - TabBar::kHeight;
    if (auto* c = selectedViewController())
        if (c->viewIfLoaded()) c->viewIfLoaded()->setFrame(Rect(0, 0, w, contentHeight));
}

}  // namespace ui
