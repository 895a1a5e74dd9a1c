#pragma once
// A stack of controllers under a navigation bar. Only the top controller's
// view is shown; the bar shows its navigation item, with a back button below
// the root. Push and pop drive the life cycle of the old and new top while the
// navigation controller is on screen.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/bar_items.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

namespace ui {

class GestureRecognizer;
class SwipeGestureRecognizer;

class NavigationBar : public View {
public:
    static constexpr double kHeight = 44;
    NavigationBar();
    // Shows the item; a back button with backTitle when given.
    void showItem(NavigationItem* item, std::optional<std::string> backTitle, std::function<void()> back);
    Color barTintColor() const { return barTint_; }
    void setBarTintColor(Color color);
    void setTitleTextColor(Color color);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool translucent) { translucent_ = translucent; }
    Label& titleLabel() { return *title_; }
    void layoutSubviews() override;

private:
    void rebuild();
    NavigationItem* item_ = nullptr;
    std::optional<std::string> backTitle_;
    std::function<void()> back_;
    std::shared_ptr<Label> title_;
    std::vector<std::shared_ptr<View>> left_, right_;
    std::shared_ptr<View> titleView_;
    Color barTint_ = Color::withWhite(0.97);
    bool translucent_ = true;
};

class NavigationController : public ViewController {
public:
    NavigationController();
    explicit NavigationController(std::shared_ptr<ViewController> root);
    ~NavigationController() override;

    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    // The popped controller; nothing at the root.
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToViewController(ViewController* controller, bool animated);
    // Pops screen (a controller of the stack or one inside such a controller) with whatever was pushed
    // above it. Nothing when it has left the stack already (a second Back, a late completion) or is the
    // root: a screen pops itself, never another one that happens to be on top.
    std::vector<std::shared_ptr<ViewController>> popScreen(ViewController& screen, bool animated);
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    ViewController* topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }
    // The top controller, or what it presents.
    ViewController* visibleViewController() const;

    // A stroke to the right from the left edge pops the top controller (below the root only). Its
    // should-begin hook is the delegate a screen sets to keep the stroke from leaving it.
    GestureRecognizer& interactivePopGestureRecognizer();
    static constexpr double kPopEdgeWidth = 20;

    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    NavigationBar& navigationBar();
    // True when a controller in the stack asks for the bottom bar to be hidden.
    bool hidesBottomBar() const;

    void loadView() override;
    TabBarItem& tabBarItem() override;
    // Escape that the top controller left: goes back as the bar's back button would (below the root, unless
    // the top hides its back button).
    bool accessibilityPerformEscape() override;

protected:
    std::vector<ViewController*> appearanceChildren() const override;

private:
    void transition(std::vector<std::shared_ptr<ViewController>> stack, bool animated);
    void layoutContent();
    void updateBar();
    std::shared_ptr<SwipeGestureRecognizer> popGestureShared();

    std::vector<std::shared_ptr<ViewController>> stack_;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<SwipeGestureRecognizer> popGesture_;
    bool barHidden_ = false;
};

}  // namespace ui
