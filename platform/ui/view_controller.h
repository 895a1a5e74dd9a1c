#pragma once
// View controllers and their life cycle. Main thread only.
//
// - The view is made on first access: loadView (a plain white view of the
//   screen's size unless overridden), then viewDidLoad.
// - viewWillAppear / viewDidAppear / viewWillDisappear / viewDidDisappear come
//   from the containers and presentations: push and pop, tab switches, the
//   reveal container, full-screen present and dismiss. Presenting an alert
//   does not make its presenter disappear. A controller that is already
//   appearing or appeared gets no second viewWillAppear.
// - Animated transitions call the "will" step at once and the "did" step (and
//   the completion) as the next work of the main queue; unanimated ones finish
//   at once.
// - A controller is presented from the root of its tree (the outermost
//   container or the presented controller it belongs to); a root that is
//   already presenting refuses another presentation (logged, completion
//   skipped), as the kit does.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/transition_coordinator.h"
#include "platform/ui/view.h"

namespace ui {

class NavigationController;
class NavigationItem;
class RevealViewController;
class TabBarController;
class TabBarItem;

enum class ModalPresentationStyle {
    FullScreen,      // covers the presenter, which disappears
    OverFullScreen,  // drawn over the presenter, which stays appeared
};

enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // ---- view
    std::shared_ptr<View> view();
    View* viewIfLoaded() const { return view_.get(); }
    bool isViewLoaded() const { return view_ != nullptr; }
    void loadViewIfNeeded() { view(); }
    // For loadView: the view this controller manages.
    void setView(std::shared_ptr<View> view);

    // ---- life cycle (override; call the base when overriding in containers)
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) {}
    virtual void viewDidAppear(bool animated) {}
    virtual void viewWillDisappear(bool animated) {}
    virtual void viewDidDisappear(bool animated) {}
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    // The window is about to take this size; forwarded to the children by default.
    virtual void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator);

    AppearanceState appearanceState() const { return appearance_; }
    bool isAppeared() const { return appearance_ == AppearanceState::Appeared; }
    // Drives the life cycle: "will" steps now, "did" steps in endAppearanceTransition.
    // Forwarded to the children on screen (appearanceChildren).
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();

    // ---- titles and bar items
    const std::string& title() const { return title_; }
    // Also the navigation item's and the tab bar item's title.
    void setTitle(std::string title);
    NavigationItem& navigationItem();
    // A navigation controller without an item of its own shows its root's.
    virtual TabBarItem& tabBarItem();
    bool hidesBottomBarWhenPushed() const { return hidesBottomBarWhenPushed_; }
    void setHidesBottomBarWhenPushed(bool hides) { hidesBottomBarWhenPushed_ = hides; }

    // ---- containment
    ViewController* parentViewController() const { return parent_; }
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
    void addChildViewController(std::shared_ptr<ViewController> child);
    void removeFromParentViewController();
    NavigationController* navigationController() const;
    TabBarController* tabBarController() const;
    RevealViewController* revealViewController() const;

    // ---- presentation
    void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                               std::function<void()> completion = {});
    // Dismisses the controller this one (or its tree's root) presents, else the
    // presented controller this one belongs to, with every controller presented
    // above it. The completion runs once, also when there is nothing to dismiss.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
    ViewController* presentedViewController() const;
    ViewController* presentingViewController() const;
    ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
    void setModalPresentationStyle(ModalPresentationStyle style) { modalStyle_ = style; }
    // Alerts: no life-cycle calls to the presenter, shown above every screen.
    virtual bool isAlertPresentation() const { return false; }
    // Escape reached the window while this screen (or a container of it) is shown in the front-most tree:
    // a screen that closes itself or goes back on Escape does so and answers true. Nothing by default.
    virtual bool accessibilityPerformEscape() { return false; }

    // The root of this controller's tree: the outermost parent.
    ViewController* rootAncestor();
    // Readable class name (for the test driver's screen stack).
    std::string className() const;

protected:
    // The children whose views are on screen while this controller's view is:
    // they get the life-cycle calls forwarded. All children by default.
    virtual std::vector<ViewController*> appearanceChildren() const;
    // The parent link without the child list (containers keep their own lists).
    static void setParent(ViewController& child, ViewController* parent) { child.parent_ = parent; }
    static void runTransition(bool animated, std::function<void()> finish);
    bool hasOwnTabBarItem() const { return tabBarItem_ != nullptr; }

private:
    std::shared_ptr<View> view_;
    bool loadingView_ = false;
    std::string title_;
    std::unique_ptr<NavigationItem> navigationItem_;
    std::unique_ptr<TabBarItem> tabBarItem_;
    bool hidesBottomBarWhenPushed_ = false;
    ViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> children_;
    std::shared_ptr<ViewController> presented_;
    ViewController* presenting_ = nullptr;
    ModalPresentationStyle modalStyle_ = ModalPresentationStyle::FullScreen;
    AppearanceState appearance_ = AppearanceState::Disappeared;
    bool transitionAnimated_ = false;
};

}  // namespace ui
