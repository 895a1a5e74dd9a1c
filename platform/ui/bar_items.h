/*
 * Holds the data that bars draw for a screen or a tab: button items, a navigation item and a tab
 * item, which keep texts, images and views but lay nothing out. NavigationItem and TabBarItem each
 * have room for one change handler, run through the private changed(), by which the bar showing
 * them can learn that it has to rebuild. BarButtonItem has no such handler, so its setters only
 * store. Button items and views are held by shared pointers, so a bar and a controller can hold
 * the same one.
 */
#pragma once
// What the navigation bar and the tab bar show for a controller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/image.h"

namespace ui {

class View;

class BarButtonItem {
public:
    using Action = std::function<void()>;
    static std::shared_ptr<BarButtonItem> withTitle(std::string title, Action action);
    static std::shared_ptr<BarButtonItem> withImage(Image image, Action action);
    static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> view);

    const std::string& title() const { return title_; }
    const std::optional<Image>& image() const { return image_; }
    const std::shared_ptr<View>& customView() const { return customView_; }
    bool isEnabled() const { return enabled_; }
    // Only stores the flag: a bar that already shows the item sees the new value when it next
    // reads isEnabled().
    void setEnabled(bool enabled) { enabled_ = enabled; }
    const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
    void setAccessibilityIdentifier(std::string name) { accessibilityIdentifier_ = std::move(name); }
    // Runs the action (the bar's button does this when tapped).
    void trigger();

private:
    std::string title_;
    std::optional<Image> image_;
    std::shared_ptr<View> customView_;
    // Whatever the action captures lives as long as the item; an action that captures a shared
    // pointer to its own item would keep both alive for good.
    Action action_;
    bool enabled_ = true;
    std::string accessibilityIdentifier_;
};

class NavigationItem {
public:
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::shared_ptr<View>& titleView() const { return titleView_; }
    void setTitleView(std::shared_ptr<View> view);
    const std::vector<std::shared_ptr<BarButtonItem>>& leftBarButtonItems() const { return left_; }
    const std::vector<std::shared_ptr<BarButtonItem>>& rightBarButtonItems() const { return right_; }
    // The first item, or null for an empty list. The pointer does not own the item, so it must not
    // be kept beyond the next change of the list.
    BarButtonItem* leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front().get(); }
    BarButtonItem* rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front().get(); }
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);  // null clears
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);
    void setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items);
    void setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items);
    bool hidesBackButton() const { return hidesBackButton_; }
    void setHidesBackButton(bool hides);
    // The back button's title on the next screen; the title when absent.
    const std::optional<std::string>& backButtonTitle() const { return backButtonTitle_; }
    void setBackButtonTitle(std::optional<std::string> title);

    // The bar that shows this item rebuilds itself through this.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    // Does nothing without a handler, so an item can be filled in before a bar takes it.
    void changed() {
        if (changed_) changed_();
    }
    std::string title_;
    std::shared_ptr<View> titleView_;
    std::vector<std::shared_ptr<BarButtonItem>> left_, right_;
    bool hidesBackButton_ = false;
    std::optional<std::string> backButtonTitle_;
    // A handler that captures its bar by raw pointer has to be replaced or emptied before that bar
    // goes.
    std::function<void()> changed_;
};

class TabBarItem {
public:
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::optional<Image>& image() const { return image_; }
    void setImage(std::optional<Image> image);
    const std::optional<Image>& selectedImage() const { return selectedImage_; }
    void setSelectedImage(std::optional<Image> image);
    // The badge text; absent: no badge.
    const std::optional<std::string>& badgeValue() const { return badgeValue_; }
    void setBadgeValue(std::optional<std::string> value);
    EdgeInsets imageInsets() const { return imageInsets_; }
    void setImageInsets(EdgeInsets insets);
    int tag() const { return tag_; }
    // Stored without running the change handler.
    void setTag(int tag) { tag_ = tag; }

    // Replaces the earlier handler, so one listener at a time is told; an empty function ends the
    // notices.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
    void changed() {
        if (changed_) changed_();
    }
    std::string title_;
    std::optional<Image> image_, selectedImage_;
    std::optional<std::string> badgeValue_;
    EdgeInsets imageInsets_;
    int tag_ = 0;
    std::function<void()> changed_;
};

}  // namespace ui
