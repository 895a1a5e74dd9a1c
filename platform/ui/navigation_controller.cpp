#include "platform/ui/navigation_controller.h"

#include <algorithm>

#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/container_view_p.h"
#include "platform/ui/gestures.h"
#include "platform/ui/tab_bar_controller.h"

namespace ui {

// ---- bar ------------------------------------------------------------------------------

NavigationBar::NavigationBar() : View(Rect(0, 0, Screen::mainBounds().width(), kHeight)) {
    setBackgroundColor(barTint_);
    title_ = std::make_shared<Label>();
    title_->setFont(Font::boldSystem(17));
    title_->setTextAlignment(TextAlignment::Center);
    title_->setAdjustsFontSizeToFitWidth(true);
    addSubview(title_);
}

void NavigationBar::setBarTintColor(Color color) {
    barTint_ = color;
    setBackgroundColor(color);
}

void NavigationBar::setTitleTextColor(Color color) { title_->setTextColor(color); }

void NavigationBar::showItem(NavigationItem* item, std::optional<std::string> backTitle, std::function<void()> back) {
    if (item_ && item_ != item) item_->setChangeHandler({});
    item_ = item;
    backTitle_ = std::move(backTitle);
    back_ = std::move(back);
    if (item_) {
        std::weak_ptr<View> weak = weak_from_this();
        item_->setChangeHandler([weak] {
            if (auto self = std::static_pointer_cast<NavigationBar>(weak.lock())) self->rebuild();
        });
    }
    rebuild();
}

void NavigationBar::rebuild() {
    for (auto& v : left_) v->removeFromSuperview();
    for (auto& v : right_) v->removeFromSuperview();
    left_.clear();
    right_.clear();
    if (titleView_) titleView_->removeFromSuperview();
    titleView_.reset();
    title_->setText(item_ ? item_->title() : "");

    auto makeButton = [this](const std::shared_ptr<BarButtonItem>& item) -> std::shared_ptr<View> {
        if (item->customView()) return item->customView();
        auto button = std::make_shared<Button>(ButtonType::System);
        if (item->image()) button->setImage(*item->image());
        button->setTitle(item->title());
        button->setEnabled(item->isEnabled());
        button->setAccessibilityIdentifier(item->accessibilityIdentifier().empty() ? item->title()
                                                                                   : item->accessibilityIdentifier());
        std::weak_ptr<BarButtonItem> weak = item;
        button->addTarget(TouchUpInside, [weak](Control&) {
            if (auto i = weak.lock()) i->trigger();
        });
        return button;
    };
    if (item_) {
        for (auto& i : item_->leftBarButtonItems()) left_.push_back(makeButton(i));
        for (auto& i : item_->rightBarButtonItems()) right_.push_back(makeButton(i));
        titleView_ = item_->titleView();
    }
    if (left_.empty() && backTitle_ && !(item_ && item_->hidesBackButton())) {
        auto button = std::make_shared<Button>(ButtonType::System);
        button->setTitle("‹ " + *backTitle_);
        button->setAccessibilityIdentifier("Back");
        button->addTarget(TouchUpInside, [this](Control&) {
            if (auto back = back_) back();
        });
        left_.push_back(button);
    }
    for (auto& v : left_) addSubview(v);
    for (auto& v : right_) addSubview(v);
    if (titleView_) addSubview(titleView_);
    title_->setHidden(titleView_ != nullptr);
    layoutSubviews();
}

void NavigationBar::layoutSubviews() {
    double w = frame().width(), h = frame().height();
    double x = 8;
    auto place = [&](const std::shared_ptr<View>& v, double& at, bool fromRight) {
        Size s = v->frame().size;
        if (s.width <= 0 || s.height <= 0 || dynamic_cast<Button*>(v.get())) s = v->sizeThatFits(Size{});
        s.width = std::min(s.width, w / 3);
        s.height = std::min(s.height, h);
        double left = fromRight ? at - s.width : at;
        v->setFrame(Rect(left, (h - s.height) / 2, s.width, s.height));
        at = fromRight ? left - 8 : left + s.width + 8;
    };
    for (auto& v : left_) place(v, x, false);
    double right = w - 8;
    for (auto& v : right_) place(v, right, true);
    // The title is centred on the bar; when that leaves it too little room, it moves off centre into all
    // the room between the buttons.
    double side = std::max(x, w - right);
    Rect titleRect(side, 0, std::max(0.0, w - 2 * side), h);
    if (!title_->text().empty() && title_->sizeThatFits(Size{}).width > titleRect.width())
        titleRect = Rect(x, 0, std::max(0.0, right - x), h);
    title_->setFrame(titleRect);
    if (titleView_) {
        Rect f = titleView_->frame();
        if (f.isEmpty()) f = titleRect;
        titleView_->setFrame(Rect(titleRect.x(), std::max(0.0, (h - std::min(f.height(), h)) / 2), titleRect.width(),
                                  std::min(f.height(), h)));
    }
}

// ---- controller ----------------------------------------------------------------------------

NavigationController::NavigationController() = default;

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) setViewControllers({std::move(root)}, false);
}

NavigationController::~NavigationController() {
    detail::detachContainerView(*this);
    if (bar_) bar_->showItem(nullptr, std::nullopt, {});
}

void NavigationController::loadView() {
    auto view = std::make_shared<detail::ContainerView>(Rect(Point{}, Screen::mainBounds().size), [this] { layoutContent(); });
    view->setBackgroundColor(Color::whiteColor());
    view->setAutoresizingMask(FlexibleSize);
    setView(view);
    navigationBar();
    view->addSubview(bar_);
    view->addGestureRecognizer(std::static_pointer_cast<GestureRecognizer>(popGestureShared()));
    if (auto* top = topViewController()) view->insertSubview(top->view(), 0);
    updateBar();
    layoutContent();
}

std::shared_ptr<SwipeGestureRecognizer> NavigationController::popGestureShared() {
    if (!popGesture_) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        popGesture_ = std::make_shared<SwipeGestureRecognizer>(
            [weak](SwipeGestureRecognizer&) {
                if (auto self = std::static_pointer_cast<NavigationController>(weak.lock()))
                    self->popViewControllerAnimated(true);
            },
            SwipeRight);
        popGesture_->setEdgeWidth(kPopEdgeWidth);
        popGesture_->setEnabled(stack_.size() >= 2);
    }
    return popGesture_;
}

GestureRecognizer& NavigationController::interactivePopGestureRecognizer() { return *popGestureShared(); }

NavigationBar& NavigationController::navigationBar() {
    if (!bar_) bar_ = std::make_shared<NavigationBar>();
    return *bar_;
}

ViewController* NavigationController::visibleViewController() const {
    ViewController* top = topViewController();
    if (top && top->presentedViewController()) return top->presentedViewController();
    return top;
}

bool NavigationController::accessibilityPerformEscape() {
    ViewController* top = topViewController();
    if (stack_.size() < 2 || top->navigationItem().hidesBackButton()) return false;
    popViewControllerAnimated(true);
    return true;
}

TabBarItem& NavigationController::tabBarItem() {
    if (!hasOwnTabBarItem() && !stack_.empty()) return stack_.front()->tabBarItem();
    return ViewController::tabBarItem();
}

bool NavigationController::hidesBottomBar() const {
    return std::any_of(stack_.begin(), stack_.end(), [](auto& c) { return c->hidesBottomBarWhenPushed(); });
}

std::vector<ViewController*> NavigationController::appearanceChildren() const {
    if (auto* top = topViewController()) return {top};
    return {};
}

void NavigationController::setNavigationBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    if (isViewLoaded()) layoutContent();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    if (!controller) return;
    if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) return;  // already in the stack
    auto stack = stack_;
    stack.push_back(std::move(controller));
    transition(std::move(stack), animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
    if (stack_.size() < 2) return nullptr;
    auto popped = stack_.back();
    auto stack = stack_;
    stack.pop_back();
    transition(std::move(stack), animated);
    return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(ViewController* controller,
                                                                                       bool animated) {
    auto it = std::find_if(stack_.begin(), stack_.end(), [&](auto& c) { return c.get() == controller; });
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    std::vector<std::shared_ptr<ViewController>> popped(it + 1, stack_.end());
    transition(std::vector<std::shared_ptr<ViewController>>(stack_.begin(), it + 1), animated);
    return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.empty()) return {};
    return popToViewController(stack_.front().get(), animated);
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated) {
    std::erase(controllers, nullptr);
    transition(std::move(controllers), animated);
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popScreen(ViewController& screen, bool animated) {
    // The stack entry that holds the screen (itself, or the container it sits in).
    ViewController* entry = &screen;
    while (entry && entry->parentViewController() != this) entry = entry->parentViewController();
    auto it = std::find_if(stack_.begin(), stack_.end(), [&](const auto& c) { return c.get() == entry; });
    if (it == stack_.end() || it == stack_.begin()) return {};
    return popToViewController(std::prev(it)->get(), animated);
}

void NavigationController::transition(std::vector<std::shared_ptr<ViewController>> stack, bool animated) {
    auto oldTop = stack_.empty() ? nullptr : stack_.back();
    auto newTop = stack.empty() ? nullptr : stack.back();
    std::vector<std::shared_ptr<ViewController>> removed;
    for (auto& c : stack_)
        if (std::find(stack.begin(), stack.end(), c) == stack.end()) removed.push_back(c);
    for (auto& c : stack)
        if (c->parentViewController() != this) addChildViewController(c);
    stack_ = std::move(stack);

    auto unparent = [this](const std::vector<std::shared_ptr<ViewController>>& gone) {
        for (auto& c : gone)
            if (c->parentViewController() == this && std::find(stack_.begin(), stack_.end(), c) == stack_.end())
                c->removeFromParentViewController();
    };
    if (oldTop == newTop) {
        unparent(removed);
        updateBar();
        return;
    }
    bool onScreen = appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    if (onScreen) Application::shared().screensChanged();
    // The new top's view loads when it is shown: now if this view is loaded, else with it.
    if (newTop && isViewLoaded()) newTop->loadViewIfNeeded();
    if (onScreen && oldTop) oldTop->beginAppearanceTransition(false, animated);
    if (onScreen && newTop) newTop->beginAppearanceTransition(true, animated);
    if (isViewLoaded() && newTop) {
        auto v = newTop->view();
        auto& subs = viewIfLoaded()->subviews();
        auto barIt = std::find(subs.begin(), subs.end(), std::static_pointer_cast<View>(bar_));
        viewIfLoaded()->insertSubview(v, std::size_t(barIt - subs.begin()));
        layoutContent();
    }
    updateBar();
    if (auto* tabs = tabBarController()) tabs->updateTabBarVisibility();

    runTransition(animated, [this, animated, self = weak_from_this(), oldTop, newTop, removed, onScreen, unparent] {
        auto keep = self.lock();
        if (!keep && animated) return;  // gone before the transition ended
        if (oldTop && oldTop.get() != topViewController() && oldTop->viewIfLoaded() &&
            oldTop->viewIfLoaded()->superview() == viewIfLoaded())
            oldTop->viewIfLoaded()->removeFromSuperview();
        unparent(removed);
        if (onScreen && oldTop) oldTop->endAppearanceTransition();
        if (onScreen && newTop) newTop->endAppearanceTransition();
    });
}

void NavigationController::layoutContent() {
    View* root = viewIfLoaded();
    if (!root) return;
    double w = root->frame().width(), h = root->frame().height();
    double top = 0;
    if (bar_) {
        bar_->setHidden(barHidden_);
        bar_->setFrame(Rect(0, 0, w, NavigationBar::kHeight));
        root->bringSubviewToFront(bar_.get());
        if (!barHidden_) top = NavigationBar::kHeight;
    }
    if (auto* c = topViewController())
        if (c->viewIfLoaded()) c->viewIfLoaded()->setFrame(Rect(0, top, w, std::max(0.0, h - top)));
}

void NavigationController::updateBar() {
    if (popGesture_) popGesture_->setEnabled(stack_.size() >= 2);
    if (!bar_) return;
    ViewController* top = topViewController();
    std::optional<std::string> backTitle;
    if (stack_.size() >= 2) {
        ViewController* below = stack_[stack_.size() - 2].get();
        backTitle = below->navigationItem().backButtonTitle().value_or(
            below->navigationItem().title().empty() ? "Back" : below->navigationItem().title());
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    bar_->showItem(top ? &top->navigationItem() : nullptr, backTitle, [weak] {
        if (auto self = std::static_pointer_cast<NavigationController>(weak.lock())) self->popViewControllerAnimated(true);
    });
}

}  // namespace ui
