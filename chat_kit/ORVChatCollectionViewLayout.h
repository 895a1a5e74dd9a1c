#pragma once
// Stacks the chat's items from their layouts' cached heights, one column, one
// section. In an inverted list a new item slides in from beyond its own height
// while fading in, and a deleted one fades out. Main thread only.
#include <cstdint>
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
    // Counts the changes to cellSizes() other than items added at the front. While it holds still, the
    // items stacked last keep their sizes and order at the back, so only the front ones need stacking.
    // Nothing: not counted, every stacking starts over.
    virtual std::optional<std::uint64_t> cellSizesEdits() const { return std::nullopt; }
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
    std::size_t numberOfItems() const { return frames_.count; }

    void prepareLayout() override;
    ui::Size collectionViewContentSize() const override { return contentSize_; }
    std::vector<ui::LayoutAttributes> layoutAttributesForElementsInRect(const ui::Rect& rect) const override;
    void layoutAttributesForElementsInRect(const ui::Rect& rect, std::vector<ui::LayoutAttributes>& into) const override;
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
    // is stacked, but only the few on screen are asked for).
    struct StackedItem {
        double y, width, height;
    };
    // Items kept from the oldest (back) to the newest (front), each with the height of the items behind
    // it: new items at the front are appended and leave every stacked item as it was. An item's y is
    // the top inset plus the height of the items in front of it.
    struct BackStacked {
        double behind, width, height;
    };
    struct Stack {
        int buffer = 0;         // which of buffers_ holds the items
        std::size_t count = 0;  // the first `count` items of that buffer
        double total = 0;       // their heights
    };
    double stackOfLayouts(const ORVChatItemCellLayouts& layouts, double containerWidth,
                          std::vector<StackedItem>& out) const;
    // Stacks the items of `sizes` from the back, starting after the first `kept` of `into`.
    void stackFromBack(const ORVChatItemCellLayouts& layouts, ORVChatItemSizes& sizes, double containerWidth,
                       std::size_t kept, Stack& into);
    void stackLayoutsFromBack(const ORVChatItemCellLayouts& layouts, double containerWidth, Stack& into);
    StackedItem itemAt(const Stack& stack, std::size_t index) const;
    static ui::LayoutAttributes attributesOf(std::size_t index, const StackedItem& item);
    ui::LayoutAttributes attributesOf(const Stack& stack, std::size_t index) const;

    bool inverted_;
    std::vector<BackStacked> buffers_[2];
    Stack frames_;
    Stack previousFrames_;  // before the last prepareLayout (its items are never written over meanwhile)
    // What the last stacking was made from, so the next one may keep it and stack only new front items.
    std::optional<std::uint64_t> stackedEdits_;
    double stackedWidth_ = -1;
    ui::Size contentSize_;
    std::optional<std::vector<ui::IndexPath>> insertIndexPaths_;
    std::optional<std::vector<ui::IndexPath>> deleteIndexPaths_;
};
