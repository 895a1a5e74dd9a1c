#pragma once
// Stacks the chat's items from their layouts' cached heights, one column, one
// section. In an inverted list a new item slides in from beyond its own height
// while fading in, and a deleted one fades out. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "chat_kit/ORVChatItemCellLayout.h"
#include "platform/ui/collection_view.h"

// The collection view's delegate answers the layouts to stack.
class ORVChatCollectionViewLayoutDelegate {
public:
    virtual ~ORVChatCollectionViewLayoutDelegate() = default;
    virtual const ORVChatItemCellLayouts& cellLayouts() const = 0;
    // The same layouts' widths and heights, kept current by the delegate (stacking writes back what it
    // measures again); nullptr when it keeps none.
    virtual ORVChatItemSizes* cellSizes() const { return nullptr; }
};

class ORVChatCollectionViewLayout : public ui::CollectionViewLayout {
public:
    ORVChatCollectionViewLayout() : ORVChatCollectionViewLayout(true) {}
    explicit ORVChatCollectionViewLayout(bool inverted) : inverted_(inverted) {}

    bool isInverted() const { return inverted_; }
    ui::EdgeInsets inset{8, 0, 8, 0};

    // Frames of the layouts stacked from the top inset; a layout laid out at another width
    // (beyond float precision) is measured again at this one. contentHeight receives
    // min(stack height, maxHeight) when given.
    std::vector<ui::LayoutAttributes> layoutAttributesForLayouts(const ORVChatItemCellLayouts& layouts,
                                                                 double containerWidth, double maxHeight,
                                                                 double* contentHeight) const;
    bool hasLayoutAttributes() const;
    std::size_t numberOfItems() const { return frames_.size(); }

    void prepareLayout() override;
    ui::Size collectionViewContentSize() const override { return contentSize_; }
    std::vector<ui::LayoutAttributes> layoutAttributesForElementsInRect(const ui::Rect& rect) const override;
    std::optional<ui::LayoutAttributes> layoutAttributesForItemAtIndexPath(ui::IndexPath indexPath) const override;
    // Size changes go through the controller's size tracking.
    bool shouldInvalidateLayoutForBoundsChange(const ui::Rect&) const override { return false; }

    void prepareForCollectionViewUpdates(const std::vector<ui::CollectionViewUpdateItem>& updateItems) override;
    void finalizeCollectionViewUpdates() override;
    std::optional<ui::LayoutAttributes> initialLayoutAttributesForAppearingItemAtIndexPath(
        ui::IndexPath indexPath) const override;
    std::optional<ui::LayoutAttributes> finalLayoutAttributesForDisappearingItemAtIndexPath(
        ui::IndexPath indexPath) const override;

private:
    // Where an item was stacked; its attributes are made when asked for (a list of 10,000 items
    // is restacked on every change, but only the few on screen are asked for).
    struct StackedItem {
        double y, width, height;
    };
    using Stack = std::vector<StackedItem>;
    // Stacks the layouts into `out` (reusing its storage) and answers the stack's height.
    double stack(const ORVChatItemCellLayouts& layouts, double containerWidth, Stack& out) const;
    // The same from the layouts' sizes, reading a layout only to measure it again.
    double stack(const ORVChatItemCellLayouts& layouts, ORVChatItemSizes& sizes, double containerWidth,
                 Stack& out) const;
    static ui::LayoutAttributes attributesOf(const Stack& stack, std::size_t index);

    bool inverted_;
    Stack frames_;
    Stack previousFrames_;  // before the last prepareLayout
    ui::Size contentSize_;
    std::optional<std::vector<ui::IndexPath>> insertIndexPaths_;
    std::optional<std::vector<ui::IndexPath>> deleteIndexPaths_;
};
