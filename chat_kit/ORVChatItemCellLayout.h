#pragma once
// What the chat kit asks of an item's layout: measured once for a cell width,
// it names the cell class and gives the item's height. Layouts are built off
// the main thread and read on it once inserted.
#include <deque>
#include <memory>
#include <string>

class ORVChatViewController;

// Raised when a listed layout's width or height changes, so the list's own copy of the sizes is read again.
struct ORVChatItemSizesWatch {
    bool changed = false;
};

class ORVChatItemCellLayout {
public:
    virtual ~ORVChatItemCellLayout() = default;

    // Measures the item at width() and sets height() and whatever frames the cell needs.
    virtual void calculateLayout() = 0;

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    void setReuseIdentifier(std::string identifier) { reuseIdentifier_ = std::move(identifier); }
    double width() const { return width_; }
    void setWidth(double width) {
        width_ = width;
        if (watch_) watch_->changed = true;
    }
    double height() const { return height_; }
    void setHeight(double height) {
        height_ = height;
        if (watch_) watch_->changed = true;
    }
    // Set by the list that holds the layout (main thread).
    const std::shared_ptr<ORVChatItemSizesWatch>& sizesWatch() const { return watch_; }
    void setSizesWatch(std::shared_ptr<ORVChatItemSizesWatch> watch) { watch_ = std::move(watch); }
    // The controller that made the layout; weak, as the controller holds its layouts.
    std::shared_ptr<ORVChatViewController> vc() const { return vc_.lock(); }
    void setVc(std::weak_ptr<ORVChatViewController> vc) { vc_ = std::move(vc); }

private:
    std::string reuseIdentifier_;
    std::weak_ptr<ORVChatViewController> vc_;
    std::shared_ptr<ORVChatItemSizesWatch> watch_;
    double width_ = 0;
    double height_ = 0;
};

using ORVChatItemCellLayoutPtr = std::shared_ptr<ORVChatItemCellLayout>;
// The chat's items in order. New items arrive at either end, so both ends insert in constant time.
using ORVChatItemCellLayouts = std::deque<ORVChatItemCellLayoutPtr>;
// Their widths and heights in the same order, so stacking reads one run of numbers instead of every layout.
struct ORVChatItemSize {
    double width, height;
};
using ORVChatItemSizes = std::deque<ORVChatItemSize>;
