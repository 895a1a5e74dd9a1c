/*
 * Runs the life of a screen: it builds the view on first use, passes appearance calls down to
 * child controllers and manages modal presentation. Parents own their children and presenters own
 * what they present, while the links back are raw pointers cleared on separation. Presentations
 * hang on the topmost ancestor, so a call from a nested controller acts for the whole stack. Each
 * appearance change is a begin followed by an end, which comes at once or, when animated, in a
 * later turn of the main queue.
 */
#include "platform/ui/view_controller.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/view_p.h"
#include "platform/ui/window.h"

namespace ui {

ViewController::ViewController() = default;

ViewController::~ViewController() {
    // Children, the presented controller and the view may have other owners and live on, so their
    // raw pointers to this controller are cleared.
    for (auto& child : children_) child->parent_ = nullptr;
    if (presented_) presented_->presenting_ = nullptr;
    if (view_) ViewAccess::setController(*view_, nullptr);
}

// ---- view -----------------------------------------------------------------------

std::shared_ptr<View> ViewController::view() {
    if (view_) return view_;
    // Reached when loadView asks for the view before setting one; without this check the two would
    // call each other endlessly.
    if (loadingView_) {
        pf::logLine("ui: view requested while it is being loaded");
        return nullptr;
    }
    loadingView_ = true;
    loadView();
    // An override of loadView that sets no view gets the plain default one.
    if (!view_) ViewController::loadView();
    loadingView_ = false;
    // The flag is down and the view is set by now, so viewDidLoad can call view() freely. A view
    // given to setView beforehand is returned at the top, without loadView or viewDidLoad.
    viewDidLoad();
    return view_;
}

void ViewController::loadView() {
    auto view = std::make_shared<View>(Rect(Point{}, Screen::mainBounds().size));
    view->setBackgroundColor(Color::whiteColor());
    view->setAutoresizingMask(FlexibleSize);
    setView(std::move(view));
}

void ViewController::setView(std::shared_ptr<View> view) {
    // The old view must forget this controller, or its layout would go on calling the layout hooks
    // here.
    if (view_) ViewAccess::setController(*view_, nullptr);
    view_ = std::move(view);
    if (view_) ViewAccess::setController(*view_, this);
}

// ---- life cycle -------------------------------------------------------------------

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    if (appearing) {
        // A repeated begin in the same direction is dropped for the children as well, so
        // viewWillAppear is not sent twice. A begin in the other direction is accepted midway.
        if (appearance_ == AppearanceState::Appearing || appearance_ == AppearanceState::Appeared) return;
        // The view is loaded first, so viewDidLoad comes before viewWillAppear.
        loadViewIfNeeded();
        appearance_ = AppearanceState::Appearing;
        transitionAnimated_ = animated;
        viewWillAppear(animated);
    } else {
        if (appearance_ == AppearanceState::Disappearing || appearance_ == AppearanceState::Disappeared) return;
        appearance_ = AppearanceState::Disappearing;
        transitionAnimated_ = animated;
        viewWillDisappear(animated);
    }
    for (ViewController* child : appearanceChildren()) child->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
    if (appearance_ == AppearanceState::Appearing) {
        // The state changes before the hook, so the hook can already begin the next transition.
        // The animated flag is the one remembered from the begin.
        appearance_ = AppearanceState::Appeared;
        viewDidAppear(transitionAnimated_);
    } else if (appearance_ == AppearanceState::Disappearing) {
        appearance_ = AppearanceState::Disappeared;
        viewDidDisappear(transitionAnimated_);
    } else {
        // An end without a begin does nothing, and the children are not told either.
        return;
    }
    for (ViewController* child : appearanceChildren()) child->endAppearanceTransition();
}

std::vector<ViewController*> ViewController::appearanceChildren() const {
    std::vector<ViewController*> out;
    for (auto& c : children_) out.push_back(c.get());
    return out;
}

void ViewController::runTransition(bool animated, std::function<void()> finish) {
    // No animation is run here: the flag only decides whether finish runs later on the main queue
    // or before this method returns. Callers must keep what finish uses alive for the first case.
    if (animated)
        pf::mainQueue().async(std::move(finish));
    else
        finish();
}

// ---- titles -------------------------------------------------------------------------

void ViewController::setTitle(std::string title) {
    title_ = std::move(title);
    // Creates both items if they do not exist yet and replaces titles set on them directly.
    navigationItem().setTitle(title_);
    tabBarItem().setTitle(title_);
}

NavigationItem& ViewController::navigationItem() {
    if (!navigationItem_) navigationItem_ = std::make_unique<NavigationItem>();
    return *navigationItem_;
}

TabBarItem& ViewController::tabBarItem() {
    if (!tabBarItem_) tabBarItem_ = std::make_unique<TabBarItem>();
    return *tabBarItem_;
}

// ---- containment ----------------------------------------------------------------------

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
    if (!child || child->parent_ == this) return;
    // A controller has one parent, so it leaves the old one first; the parameter keeps it alive in
    // between. No appearance calls are made here.
    child->removeFromParentViewController();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
    if (!parent_) return;
    auto& siblings = parent_->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(), [&](auto& c) { return c.get() == this; });
    ViewController* parent = parent_;
    // Cleared before the erase, which may release the last reference. The view stays where it is;
    // only the link between the controllers is cut.
    parent_ = nullptr;
    if (it != siblings.end()) {
        auto keep = *it;  // this may be the last owner
        parent->children_.erase(it);
    }
}

// The search starts at the parent, so a navigation controller asking for its own gets an outer one
// or null. Subclasses of T match too.
template <class T>
static T* nearestAncestor(const ViewController* vc) {
    for (ViewController* p = vc->parentViewController(); p; p = p->parentViewController())
        if (auto* t = dynamic_cast<T*>(p)) return t;
    return nullptr;
}

NavigationController* ViewController::navigationController() const { return nearestAncestor<NavigationController>(this); }
TabBarController* ViewController::tabBarController() const { return nearestAncestor<TabBarController>(this); }
RevealViewController* ViewController::revealViewController() const { return nearestAncestor<RevealViewController>(this); }

ViewController* ViewController::rootAncestor() {
    ViewController* v = this;
    while (v->parent_) v = v->parent_;
    return v;
}

std::string ViewController::className() const {
    // The object is polymorphic, so this names its actual class, not the base.
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    // The demangler allocates its result with malloc. It is freed after the copy into name, and
    // freeing null after a failure does nothing.
    std::free(demangled);
    return name;
}

// ---- presentation -----------------------------------------------------------------------

ViewController* ViewController::presentedViewController() const {
    // Asked of the topmost ancestor, where presentViewController stores the link.
    const ViewController* v = this;
    while (v->parent_) v = v->parent_;
    return v->presented_.get();
}

ViewController* ViewController::presentingViewController() const {
    for (const ViewController* v = this; v; v = v->parent_)
        if (v->presenting_) return v->presenting_;
    return nullptr;
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller) return;
    ViewController* presenter = rootAncestor();
    // Each root presents one controller at a time. If A presents B, another call on A is refused,
    // while a call on B or a child of B puts the new controller above B. Refused calls are logged,
    // and their completion does not run.
    if (presenter->presented_) {
        pf::logLine("ui: " + presenter->className() + " is already presenting " + presenter->presented_->className() +
                    "; " + controller->className() + " not presented");
        return;
    }
    if (controller->presenting_ || controller->parent_) {
        pf::logLine("ui: " + controller->className() + " is already shown elsewhere; not presented");
        return;
    }
    // viewIfLoaded is used so that the check does not itself load a view.
    Window* window = presenter->viewIfLoaded() ? presenter->viewIfLoaded()->window() : nullptr;
    if (!window) {
        pf::logLine("ui: " + presenter->className() + " is not in a window; " + controller->className() +
                    " not presented");
        return;
    }
    // Linked before view() below, so viewDidLoad can already see the presenting controller.
    presenter->presented_ = controller;
    controller->presenting_ = presenter;
    Application::shared().screensChanged();
    auto view = controller->view();
    view->setAutoresizingMask(FlexibleSize);
    view->setFrame(window->bounds());
    bool alert = controller->isAlertPresentation();
    window->addPresentedView(view, alert);
    // An alert or another modal style leaves the presenter showing, so it gets no disappearance
    // calls.
    bool covers = !alert && controller->modalStyle_ == ModalPresentationStyle::FullScreen;
    if (covers) presenter->beginAppearanceTransition(false, animated);
    controller->beginAppearanceTransition(true, animated);
    // The finish step may run later and uses the raw presenter pointer, so a reference travels
    // with it.
    auto keepPresenter = presenter->weak_from_this().lock();
    runTransition(animated, [presenter, keepPresenter, controller, covers, completion = std::move(completion)] {
        if (covers) presenter->endAppearanceTransition();
        controller->endAppearanceTransition();
        if (completion) completion();
    });
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
    ViewController* root = rootAncestor();
    // With A presenting B and B presenting C, a call on A dismisses B and C, a call on B dismisses
    // C, and a call on C dismisses C itself. With nothing to dismiss, the completion runs at once.
    ViewController* target = root->presented_ ? root->presented_.get() : (root->presenting_ ? root : nullptr);
    if (!target) {
        if (completion) completion();
        return;
    }
    ViewController* presenter = target->presenting_;
    auto keepPresenter = presenter->weak_from_this().lock();
    std::vector<std::shared_ptr<ViewController>> chain;
    // The chain takes strong references to the target and what is stacked on it, because cutting
    // the presented_ links below drops their owners.
    chain.push_back(presenter->presented_);
    for (ViewController* v = target; v->presented_; v = v->presented_.get()) chain.push_back(v->presented_);
    // Mirrors the test made when presenting, so a presenter that was told to disappear is the one
    // told to appear again. It is decided by the target alone, not by screens above it.
    bool uncovers = !target->isAlertPresentation() && target->modalStyle_ == ModalPresentationStyle::FullScreen;

    // Unlinked before the appearance calls, so the presenter can dismiss or present again from
    // its viewWillAppear as well as from the completion.
    presenter->presented_.reset();
    Application::shared().screensChanged();
    for (auto& c : chain) {
        c->presenting_ = nullptr;
        c->presented_.reset();
    }
    // The top screen is told first, and the presenter after the whole chain.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->beginAppearanceTransition(false, animated);
    if (uncovers) presenter->beginAppearanceTransition(true, animated);
    runTransition(animated, [chain, presenter, keepPresenter, uncovers, completion = std::move(completion)] {
        // A controller presented again before this runs has a new presenter, and its view must
        // stay in the window.
        for (auto& c : chain)
            if (!c->presenting_ && c->view_) c->view_->removeFromSuperview();
        for (auto& c : chain) c->endAppearanceTransition();
        if (uncovers) presenter->endAppearanceTransition();
        if (completion) completion();
    });
}

void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) {
    // Reaches the children but not a presented controller. An override has to call this one to
    // pass the change on.
    for (auto& child : children_) child->viewWillTransitionToSize(size, coordinator);
}

}  // namespace ui
