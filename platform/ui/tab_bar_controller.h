#pragma once
// Tabs: one child controller per item of the tab bar, only the selected one
// on screen. A tab switch makes the old tab disappear and the new one appear.
// The bar hides while the selected navigation controller holds a controller
// that hides the bottom bar.
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/bar_items.h"
#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

namespace ui {

class TabBarController;

class TabBarControllerDelegate {
public:
    virtual ~TabBarControllerDelegate() = default;
    virtual bool shouldSelectViewController(TabBarController& tabs, ViewController& controller) { return true; }
    // After a tap on an item (not after a selection by code).
    virtual void didSelectViewController(TabBarController& tabs, ViewController& controller) {}
};

class TabBar : public View {
public:
    static constexpr double kHeight = 49;
    TabBar();
    std::size_t itemCount() const { return buttons_.size(); }
    TabBarItem* itemAt(std::size_t index) const;
    // The button showing the item (tests tap it).
    Button* buttonAt(std::size_t index) const;
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool translucent);
    void setBarTintColor(Color color);
    // Title colours of the items by state (normal / selected).
    void setTitleColor(Color color, unsigned state);
    Color titleColor(unsigned state) const;
    void layoutSubviews() override;

private:
    friend class TabBarController;
    void setItems(std::vector<TabBarItem*> items, std::function<void(int)> tapped);
    void setSelectedIndex(int index);
    std::vector<TabBarItem*> items_;
    std::vector<std::shared_ptr<Button>> buttons_;
    int selected_ = -1;
    bool translucent_ = true;
    Color normalTitle_ = Color::darkGrayColor();
    std::optional<Color> selectedTitle_;
};

class TabBarController : public ViewController {
public:
    TabBarController();
    ~TabBarController() override;

    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers);
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
    // -1 while there are no tabs.
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int index);
    ViewController* selectedViewController() const;
    void setSelectedViewController(ViewController* controller);

    TabBar& tabBar();
    TabBarControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(TabBarControllerDelegate* delegate) { delegate_ = delegate; }  // not owned

    // A tap on the item at index, as the member makes it: asks the delegate,
    // selects (the selected tab's navigation stack goes back to its root), and
    // tells the delegate.
    void userSelectedIndex(int index);
    // Shows or hides the bar for the selected tab (navigation controllers call it).
    void updateTabBarVisibility();

    void loadView() override;

protected:
    std::vector<ViewController*> appearanceChildren() const override;

private:
    void layoutContent();
    void showSelected(int index);

    std::vector<std::shared_ptr<ViewController>> tabs_;
    int selected_ = -1;
    std::shared_ptr<TabBar> bar_;
    TabBarControllerDelegate* delegate_ = nullptr;
};

}  // namespace ui
