#include "chat_kit/ORVChatCollectionViewLayout.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

double ORVChatCollectionViewLayout::stack(const ORVChatItemCellLayouts& layouts, double containerWidth,
                                          Stack& out) const {
    out.resize(layouts.size());
    double y = inset.top;
    auto item = out.begin();
    for (const auto& pointer : layouts) {
        auto& layout = *pointer;
        if (std::fabs(layout.width() - containerWidth) > FLT_EPSILON) {
            layout.setWidth(containerWidth);
            layout.calculateLayout();
        }
        double height = layout.height();
        *item++ = StackedItem{y, layout.width(), height};
        y += height;
    }
    return y + inset.bottom;
}

namespace {
// Measures a listed layout again at the list's width and writes its new size back; the layout need not
// tell the list. Kept out of line so the stacking loop calls nothing on its usual path.
[[gnu::noinline]] void remeasureListedLayout(ORVChatItemCellLayout& layout, double width, ORVChatItemSize& size) {
    auto watch = layout.sizesWatch();
    layout.setSizesWatch(nullptr);
    layout.setWidth(width);
    layout.calculateLayout();
    layout.setSizesWatch(std::move(watch));
    size = ORVChatItemSize{layout.width(), layout.height()};
}
}  // namespace

double ORVChatCollectionViewLayout::stack(const ORVChatItemCellLayouts& layouts, ORVChatItemSizes& sizes,
                                          double containerWidth, Stack& out) const {
    out.resize(sizes.size());
    double y = inset.top;
    StackedItem* item = out.data();
    for (auto size = sizes.begin(); size != sizes.end(); ++size) {
        if (__builtin_expect(std::fabs(size->width - containerWidth) > FLT_EPSILON, 0))
            remeasureListedLayout(*layouts[std::size_t(size - sizes.begin())], containerWidth, *size);
        *item++ = StackedItem{y, size->width, size->height};
        y += size->height;
    }
    return y + inset.bottom;
}

ui::LayoutAttributes ORVChatCollectionViewLayout::attributesOf(const Stack& stack, std::size_t index) {
    ui::LayoutAttributes attributes;
    attributes.indexPath = ui::IndexPath{0, int(index)};
    const auto& item = stack[index];
    attributes.frame = ui::Rect(0, item.y, item.width, item.height);
    return attributes;
}

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForLayouts(
    const ORVChatItemCellLayouts& layouts, double containerWidth, double maxHeight, double* contentHeight) const {
    Stack stacked;
    double height = stack(layouts, containerWidth, stacked);
    if (contentHeight) *contentHeight = std::min(height, maxHeight);
    std::vector<ui::LayoutAttributes> result;
    result.reserve(stacked.size());
    for (std::size_t i = 0; i < stacked.size(); ++i) result.push_back(attributesOf(stacked, i));
    return result;
}

bool ORVChatCollectionViewLayout::hasLayoutAttributes() const {
    return contentSize_.height > FLT_EPSILON;
}

void ORVChatCollectionViewLayout::prepareLayout() {
    // The two stacks trade places, so a restack allocates nothing once the list has its size.
    std::swap(previousFrames_, frames_);
    auto* view = collectionView();
    auto* source = view ? dynamic_cast<ORVChatCollectionViewLayoutDelegate*>(view->delegate()) : nullptr;
    if (!source) {
        frames_.clear();
        if (view) contentSize_ = ui::Size{view->bounds().width(), 0};
        return;
    }
    double width = view->bounds().width();
    const auto& layouts = source->cellLayouts();
    auto* sizes = source->cellSizes();
    double stacked = sizes && sizes->size() == layouts.size() ? stack(layouts, *sizes, width, frames_)
                                                               : stack(layouts, width, frames_);
    double height = std::min(stacked, DBL_MAX);
    contentSize_ = ui::Size{width, height};
}

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForElementsInRect(
    const ui::Rect& rect) const {
    std::vector<ui::LayoutAttributes> result;
    // Items are stacked in order: find the first that reaches the rectangle and the first past it.
    auto first = std::lower_bound(frames_.begin(), frames_.end(), rect.y(),
                                  [](const StackedItem& item, double y) { return item.y + item.height <= y; });
    auto end = first;
    while (end != frames_.end() && end->y < rect.maxY()) ++end;
    result.reserve(std::size_t(end - first));
    for (auto it = first; it != end; ++it) {
        auto index = std::size_t(it - frames_.begin());
        auto attributes = attributesOf(frames_, index);
        if (attributes.frame.intersects(rect)) result.push_back(attributes);
    }
    return result;
}

std::optional<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForItemAtIndexPath(
    ui::IndexPath indexPath) const {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= frames_.size()) return std::nullopt;
    return attributesOf(frames_, std::size_t(indexPath.row));
}

void ORVChatCollectionViewLayout::prepareForCollectionViewUpdates(
    const std::vector<ui::CollectionViewUpdateItem>& updateItems) {
    if (!inverted_) return;
    insertIndexPaths_.emplace();
    deleteIndexPaths_.emplace();
    for (const auto& item : updateItems) {
        if (item.action == ui::CollectionUpdateAction::Delete && item.indexPathBeforeUpdate)
            deleteIndexPaths_->push_back(*item.indexPathBeforeUpdate);
        else if (item.action == ui::CollectionUpdateAction::Insert && item.indexPathAfterUpdate)
            insertIndexPaths_->push_back(*item.indexPathAfterUpdate);
    }
}

void ORVChatCollectionViewLayout::finalizeCollectionViewUpdates() {
    insertIndexPaths_.reset();
    deleteIndexPaths_.reset();
}

std::optional<ui::LayoutAttributes> ORVChatCollectionViewLayout::initialLayoutAttributesForAppearingItemAtIndexPath(
    ui::IndexPath indexPath) const {
    if (!inverted_ || !insertIndexPaths_) return std::nullopt;
    if (std::find(insertIndexPaths_->begin(), insertIndexPaths_->end(), indexPath) == insertIndexPaths_->end())
        return std::nullopt;
    auto attributes = layoutAttributesForItemAtIndexPath(indexPath);
    if (!attributes) return std::nullopt;
    attributes->transform = ui::AffineTransform::translation(0, -std::floor(1.125 * attributes->frame.height()));
    attributes->alpha = 0;
    return attributes;
}

std::optional<ui::LayoutAttributes> ORVChatCollectionViewLayout::finalLayoutAttributesForDisappearingItemAtIndexPath(
    ui::IndexPath indexPath) const {
    if (!inverted_ || !deleteIndexPaths_) return std::nullopt;
    if (std::find(deleteIndexPaths_->begin(), deleteIndexPaths_->end(), indexPath) == deleteIndexPaths_->end())
        return std::nullopt;
    // The stack no longer holds the item: its frame is the one before the update.
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= previousFrames_.size()) return std::nullopt;
    auto attributes = attributesOf(previousFrames_, std::size_t(indexPath.row));
    attributes.alpha = 0;
    return attributes;
}
