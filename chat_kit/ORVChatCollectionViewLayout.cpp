#include "chat_kit/ORVChatCollectionViewLayout.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {
// Lays a layout out again only when the list's width is not the one it was laid out at.
void fitToWidth(ORVChatItemCellLayout& layout, double width) {
    if (std::fabs(layout.width() - width) <= FLT_EPSILON) return;
    layout.setWidth(width);
    layout.calculateLayout();
}
}  // namespace

double ORVChatCollectionViewLayout::stackOfLayouts(const ORVChatItemCellLayouts& layouts, double containerWidth,
                                                   std::vector<StackedItem>& out) const {
    out.resize(layouts.size());
    double y = inset.top;
    auto item = out.begin();
    for (const auto& pointer : layouts) {
        auto& layout = *pointer;
        fitToWidth(layout, containerWidth);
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

void ORVChatCollectionViewLayout::stackFromBack(const ORVChatItemCellLayouts& layouts, ORVChatItemSizes& sizes,
                                                double containerWidth, std::size_t kept, Stack& into) {
    auto& items = buffers_[into.buffer];
    const std::size_t n = sizes.size();
    // Room for the next items at the front, so adding them does not move the whole stack.
    if (items.capacity() < n) items.reserve(n + n / 4 + 64);
    items.resize(n);
    double behind = kept ? items[kept - 1].behind + items[kept - 1].height : 0;
    BackStacked* item = items.data() + kept;
    for (auto size = sizes.rbegin() + std::ptrdiff_t(kept); size != sizes.rend(); ++size) {
        if (__builtin_expect(std::fabs(size->width - containerWidth) > FLT_EPSILON, 0))
            remeasureListedLayout(*layouts[n - 1 - std::size_t(item - items.data())], containerWidth, *size);
        *item++ = BackStacked{behind, size->width, size->height};
        behind += size->height;
    }
    into.count = n;
    into.total = behind;
}

void ORVChatCollectionViewLayout::stackLayoutsFromBack(const ORVChatItemCellLayouts& layouts, double containerWidth,
                                                       Stack& into) {
    auto& items = buffers_[into.buffer];
    items.resize(layouts.size());
    double behind = 0;
    auto item = items.begin();
    for (auto pointer = layouts.rbegin(); pointer != layouts.rend(); ++pointer) {
        auto& layout = **pointer;
        fitToWidth(layout, containerWidth);
        *item++ = BackStacked{behind, layout.width(), layout.height()};
        behind += layout.height();
    }
    into.count = layouts.size();
    into.total = behind;
}

ORVChatCollectionViewLayout::StackedItem ORVChatCollectionViewLayout::itemAt(const Stack& stack,
                                                                             std::size_t index) const {
    const auto& item = buffers_[stack.buffer][stack.count - 1 - index];
    // The same sum the stacking made for the item in front of this one, so neighbours meet exactly.
    double front = stack.total - (item.behind + item.height);
    return StackedItem{inset.top + front, item.width, item.height};
}

ui::LayoutAttributes ORVChatCollectionViewLayout::attributesOf(std::size_t index, const StackedItem& item) {
    ui::LayoutAttributes attributes;
    attributes.indexPath = ui::IndexPath{0, int(index)};
    attributes.frame = ui::Rect(0, item.y, item.width, item.height);
    return attributes;
}

ui::LayoutAttributes ORVChatCollectionViewLayout::attributesOf(const Stack& stack, std::size_t index) const {
    return attributesOf(index, itemAt(stack, index));
}

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForLayouts(
    const ORVChatItemCellLayouts& layouts, double containerWidth, double maxHeight, double* contentHeight) const {
    std::vector<StackedItem> stacked;
    double height = stackOfLayouts(layouts, containerWidth, stacked);
    if (contentHeight) *contentHeight = std::min(height, maxHeight);
    std::vector<ui::LayoutAttributes> result;
    result.reserve(stacked.size());
    for (std::size_t i = 0; i < stacked.size(); ++i) result.push_back(attributesOf(i, stacked[i]));
    return result;
}

bool ORVChatCollectionViewLayout::hasLayoutAttributes() const {
    return contentSize_.height > FLT_EPSILON;
}

void ORVChatCollectionViewLayout::prepareLayout() {
    // The last stack stays readable as it was: a restack from scratch writes the other buffer, and
    // new front items are appended past what the last stack reads.
    previousFrames_ = frames_;
    auto* view = collectionView();
    auto* source = view ? dynamic_cast<ORVChatCollectionViewLayoutDelegate*>(view->delegate()) : nullptr;
    if (!source) {
        frames_.count = 0;
        frames_.total = 0;
        stackedEdits_.reset();
        if (view) contentSize_ = ui::Size{view->bounds().width(), 0};
        return;
    }
    double width = view->bounds().width();
    const auto& layouts = source->cellLayouts();
    auto* sizes = source->cellSizes();
    Stack next{1 - frames_.buffer, 0, 0};
    if (sizes && sizes->size() == layouts.size()) {
        auto edits = source->cellSizesEdits();
        // Unchanged since the last stacking but for items added at the front: those are stacked alone.
        bool keep = edits && stackedEdits_ && *edits == *stackedEdits_ && width == stackedWidth_ &&
                    sizes->size() >= frames_.count;
        if (keep) next = frames_;
        stackFromBack(layouts, *sizes, width, keep ? frames_.count : 0, next);
        stackedEdits_ = edits;
        stackedWidth_ = width;
    } else {
        stackLayoutsFromBack(layouts, width, next);
        stackedEdits_.reset();
    }
    frames_ = next;
    double height = std::min(inset.top + frames_.total + inset.bottom, DBL_MAX);
    contentSize_ = ui::Size{width, height};
}

std::vector<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForElementsInRect(
    const ui::Rect& rect) const {
    std::vector<ui::LayoutAttributes> result;
    layoutAttributesForElementsInRect(rect, result);
    return result;
}

void ORVChatCollectionViewLayout::layoutAttributesForElementsInRect(const ui::Rect& rect,
                                                                    std::vector<ui::LayoutAttributes>& into) const {
    into.clear();
    // Items are stacked in order: find the first that reaches the rectangle and the first past it.
    std::size_t first = 0, last = frames_.count;
    while (first < last) {
        std::size_t middle = first + (last - first) / 2;
        auto item = itemAt(frames_, middle);
        if (item.y + item.height <= rect.y()) first = middle + 1;
        else last = middle;
    }
    for (std::size_t index = first; index < frames_.count; ++index) {
        auto attributes = attributesOf(frames_, index);
        if (attributes.frame.y() >= rect.maxY()) break;
        if (attributes.frame.intersects(rect)) into.push_back(attributes);
    }
}

std::optional<ui::LayoutAttributes> ORVChatCollectionViewLayout::layoutAttributesForItemAtIndexPath(
    ui::IndexPath indexPath) const {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= frames_.count) return std::nullopt;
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
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= previousFrames_.count) return std::nullopt;
    auto attributes = attributesOf(previousFrames_, std::size_t(indexPath.row));
    attributes.alpha = 0;
    return attributes;
}
