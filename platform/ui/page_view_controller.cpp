#include "platform/ui/page_view_controller.h"

#include "platform/foundation/dispatch.h"
#include "platform/ui/animation.h"
#include "platform/ui/gestures.h"

namespace ui {

PageViewController::PageViewController(PageViewTransitionStyle style) : style_(style) {}

void PageViewController::viewDidLoad() {
    view()->setClipsToBounds(true);
    swipe_ = std::make_shared<SwipeGestureRecognizer>(
        [this](SwipeGestureRecognizer& s) {
            turnPage(s.swipedDirection() == SwipeLeft ? PageViewNavigationDirection::Forward : PageViewNavigationDirection::Reverse);
        },
        SwipeLeft | SwipeRight);
    view()->addGestureRecognizer(swipe_);
}

void PageViewController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                            PageViewNavigationDirection direction, bool animated,
                                            std::function<void(bool)> completion) {
    if (!controllers.empty()) show(controllers.front(), direction, animated);
    pages_ = std::move(controllers);
    if (completion) pf::mainQueue().async([completion] { completion(true); });
}

bool PageViewController::turnPage(PageViewNavigationDirection direction) {
    if (!dataSource_ || pages_.empty()) return false;
    auto next = direction == PageViewNavigationDirection::Forward
                    ? dataSource_->viewControllerAfterViewController(*this, *pages_.front())
                    : dataSource_->viewControllerBeforeViewController(*this, *pages_.front());
    if (!next) return false;
    auto previous = pages_;
    show(next, direction, true);
    if (delegate_) delegate_->didFinishAnimating(*this, true, previous, true);
    return true;
}

void PageViewController::show(std::shared_ptr<ViewController> page, PageViewNavigationDirection direction, bool animated) {
    std::shared_ptr<ViewController> old = pages_.empty() ? nullptr : pages_.front();
    if (page == old) return;
    bool onScreen = isAppeared();
    Rect bounds = view()->bounds();
    auto pageView = page->view();
    pageView->setAutoresizingMask(FlexibleSize);
    addChildViewController(page);
    if (onScreen) {
        page->beginAppearanceTransition(true, animated);
        if (old) old->beginAppearanceTransition(false, animated);
    }
    double sign = direction == PageViewNavigationDirection::Forward ? 1 : -1;
    std::shared_ptr<View> oldView = old && old->viewIfLoaded() ? old->view() : nullptr;
    pages_ = {page};
    performWithoutAnimation([&] { pageView->setFrame(Rect(animated ? sign * bounds.width() : 0, 0, bounds.width(), bounds.height())); });
    view()->addSubview(pageView);
    auto finish = [this, old, oldView, page, onScreen](bool) {
        // Unless a later turn brought the old page back.
        bool back = !pages_.empty() && pages_.front() == old;
        if (oldView && !back) oldView->removeFromSuperview();
        if (old && !back) old->removeFromParentViewController();
        if (onScreen) {
            if (old) old->endAppearanceTransition();
            page->endAppearanceTransition();
        }
    };
    if (!animated) {
        finish(true);
        return;
    }
    animate(0.3, [&] {
        pageView->setFrame(Rect(0, 0, bounds.width(), bounds.height()));
        if (oldView) oldView->setFrame(Rect(-sign * bounds.width(), 0, bounds.width(), bounds.height()));
    }, finish);
}

}  // namespace ui
