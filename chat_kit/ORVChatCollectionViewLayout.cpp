#include "chat_kit/ORVChatCollectionViewLayout.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForLayouts(
    const std::vector<ORVChatItemCellLayoutPtr>& layouts, double containerWidth, double maxHeight,
    double* contentHeight) const {
    std::vector<ui::LayoutAttributes> result;
    result.reserve(layouts.size());
    double y = inset.top;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        auto& layout = *layouts[i];
        if (std::fabs(layout.width() - containerWidth) > FLT_EPSILON) {
            layout.setWidth(containerWidth);
            layout.calculateLayout();
        }
        ui::LayoutAttributes attributes;
        attributes.indexPath = ui::IndexPath{0, int(i)};
        attributes.frame = ui::Rect(0, y, layout.width(), layout.height());
        result.push_back(attributes);
        y += layout.height();
    }
    y += inset.bottom;
    if (contentHeight) *contentHeight = std::min(y, maxHeight);
    return result;
}

bool ORVChatCollectionViewLayout::hasLayoutAttributes() const {
    return contentSize_.height > FLT_EPSILON;
}

void ORVChatCollectionViewLayout::prepareLayout() {
    previousAttributes_ = std::move(layoutAttributes_);
    layoutAttributes_.clear();
    auto* view = collectionView();
    if (!view) return;
    auto* source = dynamic_cast<ORVChatCollectionViewLayoutDelegate*>(view->delegate());
    double width = view->bounds().width();
    double height = 0;
    if (source) layoutAttributes_ = layoutAttributesForLayouts(source->cellLayouts(), width, DBL_MAX, &height);
    contentSize_ = ui::Size{width, height};
}

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForElementsInRect(
    const ui::Rect& rect) const {
    std::vector<ui::LayoutAttributes> result;
    // Frames are stacked in order: find the first that reaches the rectangle.
    auto first = std::lower_bound(layoutAttributes_.begin(), layoutAttributes_.end(), rect.y(),
                                  [](const ui::LayoutAttributes& a, double y) { return a.frame.maxY() <= y; });
    for (auto it = first; it != layoutAttributes_.end() && it->frame.y() < rect.maxY(); ++it)
        if (it->frame.intersects(rect)) result.push_back(*it);
    return result;
}

std::optional<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForItemAtIndexPath(
    ui::IndexPath indexPath) const {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= layoutAttributes_.size()) return std::nullopt;
    return layoutAttributes_[std::size_t(indexPath.row)];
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
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= previousAttributes_.size()) return std::nullopt;
    auto attributes = previousAttributes_[std::size_t(indexPath.row)];
    attributes.alpha = 0;
    return attributes;
}
