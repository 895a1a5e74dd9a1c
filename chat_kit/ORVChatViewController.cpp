/*
 * Runs a chat list from a row of measured layouts and keeps it fitted to the container, the input
 * panel and the keyboard. Item calls change layouts_ along with sizes_, a parallel copy of widths
 * and heights for stacking, and then tell the collection view; sizesEdits_ counts the changes that
 * reach beyond the front. Keyboard and panel changes move the list's inset and offset, while a new
 * container size goes through performSizeChangesWithDuration, which measures items again and
 * slides their cells. loadChatStuff builds the views, and items inserted before it are just
 * stored.
 */
#include "chat_kit/ORVChatViewController.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>

#include "platform/foundation/dispatch.h"
#include "platform/ui/animation.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/transition_coordinator.h"
#include "platform/ui/weak_self.h"

ORVChatViewController::ORVChatViewController() {
    setHidesBottomBarWhenPushed(true);
    registerKeyboardNotifications();
}

ORVChatViewController::~ORVChatViewController() = default;

void ORVChatViewController::registerKeyboardNotifications() {
    // The callback holds a bare this, so the subscription must not outlive the controller; keeping
    // it as a member ties the two together.
    keyboardObserver_ = ui::KeyboardObserver(
        [this](const ui::KeyboardTransition& transition) {
            if (transition.name == ui::KeyboardWillChangeFrameNotification) keyboardWillChangeFrame(transition);
            else keyboardDidChangeFrame(transition);
        },
        {ui::KeyboardWillChangeFrameNotification, ui::KeyboardDidChangeFrameNotification});
}

void ORVChatViewController::unregisterKeyboardNotifications() {
    keyboardObserver_.reset();
}

void ORVChatViewController::viewDidLoad() {
    // No collection view yet: subclasses register their cells again after loadChatStuff.
    registerChatItemCells();
}

void ORVChatViewController::viewWillLayoutSubviews() {
    adjustColletionViewInsets();
}

// MARK: - Set-up

void ORVChatViewController::loadChatStuff() {
    // The container comes first because the other views take their size from its bounds and are
    // added to it. The order of the calls is also the stacking order: background, list, strip,
    // panel.
    setupContainerView();
    setupBackgroundView();
    setupCollectionView();
    setupCollectionViewScrollToTopProxy();  // above the list, so the strip takes its taps
    setupInputPanel();
}

void ORVChatViewController::setupContainerView() {
    ui::Rect frame = containerViewXib_ ? containerViewXib_->bounds() : view()->bounds();
    // Layouts made by createLayoutWithItem are measured at this width, so it has to be known
    // before the first item is built.
    cellWidth_ = frame.width();
    containerView_ = std::make_shared<ORVChatContainerView>(frame);
    containerView_->setAutoresizingMask(ui::FlexibleSize);
    containerView_->setClipsToBounds(true);
    // The container is owned by the controller and stores this callback; a strong reference in it
    // would keep both alive for good.
    ui::WeakSelf weak(*this);
    containerView_->layoutForSize = [weak](double width, double height) {
        auto self = weak.lock();
        if (!self || !self->collectionView_) return;
        // With a keyboard applied, the list is moved by keyboardWillChangeFrame instead. Otherwise
        // it follows the container at once, or over 0.3 seconds during a rotation.
        if (self->keyboardHeight_ < FLT_EPSILON)
            self->performSizeChangesWithDuration(self->isRotating_ ? 0.3 : 0, ui::Size{width, height});
    };
    (containerViewXib_ ? containerViewXib_ : view().get())->addSubview(containerView_);
}

void ORVChatViewController::setupBackgroundView() {
    backgroundView_ = std::make_shared<ui::ImageView>(containerView_->bounds());
    backgroundView_->setAutoresizingMask(ui::FlexibleSize);
    backgroundView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    backgroundView_->setClipsToBounds(true);
    containerView_->addSubview(backgroundView_);
}

void ORVChatViewController::setupCollectionViewScrollToTopProxy() {
    // Takes the status-bar tap where the platform has one; it never scrolls itself.
    collectionViewScrollToTopProxy_ =
        std::make_shared<ui::ScrollView>(ui::Rect(0, 0, containerView_->bounds().width(), 8));
    collectionViewScrollToTopProxy_->setAutoresizingMask(ui::FlexibleWidth);
    // Content 16 high in a strip 8 high, resting at offset 8, leaves the strip at the lower end of
    // its range, so there is still something above to scroll to.
    collectionViewScrollToTopProxy_->setContentSize(ui::Size{1, 16});
    collectionViewScrollToTopProxy_->setContentOffset(ui::Point{0, 8});
    collectionViewScrollToTopProxy_->setAccessibilityIdentifier("scrollToTopStrip");
    // A desktop window has no status bar: a tap on the strip along the top edge stands in for it.
    ui::WeakSelf weak(*this);
    collectionViewScrollToTopProxy_->addGestureRecognizer(
        std::make_shared<ui::TapGestureRecognizer>([weak](ui::TapGestureRecognizer&) {
            if (auto self = weak.lock()) self->didTapStatusBar();
        }));
    containerView_->addSubview(collectionViewScrollToTopProxy_);
}

void ORVChatViewController::setupCollectionView() {
    collectionLayout_ = std::make_shared<ORVChatCollectionViewLayout>(inverted_);
    ui::Size size = containerView_->bounds().size;
    collectionView_ = std::make_shared<ORVChatCollectionView>(ui::Rect(0, 0, size.width, size.height), collectionLayout_);
    collectionView_->setAccessibilityIdentifier("chatCollectionView");
    collectionView_->setDataSource(this);
    collectionView_->setDelegate(this);
    // The flip below puts the collection view's top at the bottom of the screen, so an inverted
    // list makes room for the input panel with its top inset.
    ui::EdgeInsets insets;
    (inverted_ ? insets.top : insets.bottom) = chatInputContainerViewDefaultHeight_;
    collectionView_->setContentInset(insets);
    // Turns the whole list upside down; configureCell gives each item view the same flip, and the
    // two cancel out so the content reads upright.
    if (inverted_) collectionView_->setTransform(ui::AffineTransform::verticalFlip());
    ui::WeakSelf weak(*this);
    collectionView_->setTapAction([weak] {
        auto self = weak.lock();
        if (self && self->inputPanel_) self->inputPanel_->endInputting(true);
    });
    containerView_->addSubview(collectionView_);
}

void ORVChatViewController::setupInputPanel() {
    ui::Size size = containerView_->bounds().size;
    double h = chatInputContainerViewDefaultHeight_;
    inputPanel_ = makeInputPanel(ui::Rect(0, size.height - h, size.width, h));
    // A subclass may do without a panel by returning null, which is why the keyboard and size code
    // tests inputPanel_ and counts its height as 0.
    if (!inputPanel_) return;
    inputPanel_->setDelegate(this);
    containerView_->addSubview(inputPanel_);
    // A desktop keyboard may never report a height: the panel learns its container now.
    inputPanel_->adjustForSize(size, 0, 0, 0);
}

// MARK: - Items

ORVChatItemCellLayoutPtr ORVChatViewController::createLayoutWithItem(const Item& item) {
    LayoutClass layoutClass = cellLayoutClassForItemType(item);
    // Null means that no layout class handles the item. Drop it before insertLayouts, since
    // reading the sizes dereferences each listed layout.
    if (!layoutClass) return nullptr;
    // shared_from_this needs the controller to be held by a shared_ptr already, so layouts can't
    // be made from its constructor.
    auto self = std::dynamic_pointer_cast<ORVChatViewController>(shared_from_this());
    return layoutClass(item, cellWidth(), self);
}

void ORVChatViewController::reloadAll() {
    if (!collectionView_) return;
    // Reloading prepares the layout (one restacking of the cached heights).
    collectionView_->reloadData();
    // Lays out right away, so that cells and content size match layouts_ when the caller goes on
    // to read or scroll.
    collectionView_->layoutIfNeeded();
}

namespace {
// Consecutive runs of an ascending index set, as (first index, length).
std::vector<std::pair<std::size_t, std::size_t>> indexRuns(const ORVChatViewController::IndexSet& indexes) {
    // For example {0, 1, 2, 6} gives (0, 3) and (6, 1): 1 and 2 each equal first + length of the
    // open run, while 6 does not and starts a new one. An empty set gives no runs.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t index : indexes) {
        if (!runs.empty() && runs.back().first + runs.back().second == index) ++runs.back().second;
        else runs.emplace_back(index, 1);
    }
    return runs;
}
}  // namespace

ORVChatItemSize ORVChatViewController::watchedSize(ORVChatItemCellLayout& layout) const {
    // Hooks the layout to this list's watch as its size is read, so a later setWidth or setHeight
    // marks the copy in sizes_ as out of date.
    if (layout.sizesWatch() != sizesWatch_) layout.setSizesWatch(sizesWatch_);
    return ORVChatItemSize{layout.width(), layout.height()};
}

ORVChatItemSizes* ORVChatViewController::cellSizes() const {
    // The copy is rebuilt when a watched layout has changed or the counts differ, as after
    // insertLayouts cleared it. The flag is lowered after the reading, and the edit count goes up
    // so that the stacking doesn't keep items placed with the old sizes.
    if (sizesWatch_->changed || sizes_.size() != layouts_.size()) {
        sizes_.clear();
        for (const auto& layout : layouts_) sizes_.push_back(watchedSize(*layout));
        sizesWatch_->changed = false;
        ++sizesEdits_;
    }
    return &sizes_;
}

void ORVChatViewController::insertLayouts(Layouts layouts, const IndexSet& indexes, bool animated) {
    // The k-th layout belongs to the k-th ascending index, and the indexes count positions in the
    // list after the insertion. Unequal counts can't be paired, so the whole call is ignored.
    if (layouts.size() != indexes.size()) return;
    std::vector<ui::IndexPath> paths;
    paths.reserve(indexes.size());
    for (std::size_t index : indexes) paths.push_back(ui::IndexPath{0, int(index)});
    auto runs = indexRuns(indexes);
    if (runs.size() == 1 && runs.front().first <= layouts_.size()) {
        // One block (newer items at the front, older ones at the back): only the block moves in.
        auto at = std::ptrdiff_t(runs.front().first);
        // At index 0 the count holds still, which lets the stacking keep everything behind the new
        // items and place just those. At another index, items in front of the block get a new
        // height behind them.
        if (at != 0) ++sizesEdits_;  // items before them move
        // The copy is extended only while it matches layouts_ one for one, as the same position
        // must mean the same item in both. This has to happen before the insertion below, which
        // moves the pointers out of `layouts`.
        if (sizes_.size() == layouts_.size()) {
            std::vector<ORVChatItemSize> added;
            added.reserve(layouts.size());
            for (const auto& layout : layouts) added.push_back(watchedSize(*layout));
            sizes_.insert(sizes_.begin() + at, added.begin(), added.end());
        }
        layouts_.insert(layouts_.begin() + at, std::make_move_iterator(layouts.begin()),
                        std::make_move_iterator(layouts.end()));
    } else {
        // One merge pass: the k-th ascending index takes the k-th layout, the old ones fill the gaps in order.
        ORVChatItemCellLayouts merged;
        // With A B C listed and X Y going to {1, 3}: A is taken while the merged size is 0, X at
        // size 1, B at 2, Y at 3, then C, giving A X B Y C. Once the old items run out, the
        // remaining new ones are appended even if their index lies further on.
        auto next = indexes.begin();
        std::size_t k = 0, old = 0;
        while (old < layouts_.size() || k < layouts.size()) {
            if (k < layouts.size() && (old == layouts_.size() || *next <= merged.size())) {
                merged.push_back(std::move(layouts[k++]));
                ++next;
            } else {
                merged.push_back(std::move(layouts_[old++]));
            }
        }
        layouts_ = std::move(merged);
        sizes_.clear();  // read again at the next stacking
        ++sizesEdits_;
    }
    // Without a view the items are just kept; the collection view reads them from layouts_ once it
    // exists.
    if (!collectionView_) return;
    // layouts_ is already complete at this point, as cellForItemAtIndexPath reads it by the new
    // indexes when the update asks for cells.
    if (animated) collectionView_->performBatchUpdates([&] { collectionView_->insertItemsAtIndexPaths(paths); });
    // An older page past every item on screen moves nothing shown: the cells keep their items.
    else if (!collectionView_->insertItemsAfterVisibleItems(paths)) reloadAll();
    else collectionView_->layoutIfNeeded();
}

void ORVChatViewController::deleteLayoutsAtIndexes(const IndexSet& indexes, bool animated) {
    std::vector<ui::IndexPath> paths;
    auto runs = indexRuns(indexes);
    // A deletion counts as an edit even at the front, since the stacking can only carry on from
    // its last result when items were added there.
    ++sizesEdits_;
    // From the back, so the indexes of the runs still to go keep counting from before the call.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        auto [first, length] = *it;
        // Runs beyond the end are skipped and a run reaching past it is cut short, so with 5 items
        // {3, 4, 5} erases 3 and 4. Only those two get index paths, which keeps the view's
        // deletions equal to the list's.
        if (first >= layouts_.size()) continue;
        length = std::min(length, layouts_.size() - first);
        if (sizes_.size() == layouts_.size())
            sizes_.erase(sizes_.begin() + std::ptrdiff_t(first), sizes_.begin() + std::ptrdiff_t(first + length));
        layouts_.erase(layouts_.begin() + std::ptrdiff_t(first), layouts_.begin() + std::ptrdiff_t(first + length));
        // i-- > first tests before it steps down, so the loop ends properly for a run starting at
        // 0 although the index is unsigned.
        for (std::size_t i = first + length; i-- > first;) paths.push_back(ui::IndexPath{0, int(i)});
    }
    if (!collectionView_) return;
    if (animated) collectionView_->performBatchUpdates([&] { collectionView_->deleteItemsAtIndexPaths(paths); });
    else reloadAll();
}

void ORVChatViewController::updateLayoutAtIndex(std::size_t index, ORVChatItemCellLayoutPtr layout, bool animated) {
    if (index >= layouts_.size()) return;
    // Reads the size before the pointer is moved into the list below. The layout must not be null.
    if (sizes_.size() == layouts_.size()) sizes_[index] = watchedSize(*layout);
    ++sizesEdits_;
    layouts_[index] = std::move(layout);
    if (!collectionView_) return;
    ui::IndexPath path{0, int(index)};
    if (animated) collectionView_->performBatchUpdates([&] { collectionView_->reloadItemsAtIndexPaths({path}); });
    else reloadAll();
}

// Hands the visible cells their layouts again without a reload. It is needed after layouts were
// measured in place, because a cell copies the frames when setLayout is called.
void ORVChatViewController::updateCellLayouts() {
    if (layouts_.empty() || !collectionView_) return;
    // Only items on screen have cells.
    for (const auto& path : collectionView_->indexPathsForVisibleItems()) {
        if (path.section != 0 || std::size_t(path.row) >= layouts_.size()) continue;
        if (auto* cell = dynamic_cast<ORVChatItemCell*>(collectionView_->cellForItemAtIndexPath(path)))
            cell->setLayout(layouts_[std::size_t(path.row)]);
    }
}

void ORVChatViewController::adjustLayoutForCell(ORVChatItemCell& cell) {
    auto layout = cell.layout();
    if (!layout) return;
    // The layout object is shared with layouts_, so this measures the listed item itself. setWidth
    // also raises the watch, and the next cellSizes() reads all sizes again.
    layout->setWidth(cell.frame().width());
    layout->calculateLayout();
    cell.setLayout(layout);
}

std::shared_ptr<ui::CollectionViewCell> ORVChatViewController::cellForItemAtIndexPath(ui::CollectionView& collectionView,
                                                                                      ui::IndexPath indexPath) {
    // at() throws for a row beyond the list, so the view's item count has to stay in step with
    // layouts_.
    const auto& layout = layouts_.at(std::size_t(indexPath.row));
    // cellShowing_ remembers which cell last received a layout. Passing that cell along lets an
    // item come back in the cell that already shows it.
    auto shown = cellShowing_.find(layout.get());
    auto cell = collectionView.dequeueReusableCell(layout->reuseIdentifier(), indexPath,
                                                   shown == cellShowing_.end() ? nullptr : shown->second);
    if (auto* chat = dynamic_cast<ORVChatItemCell*>(cell.get())) configureCell(*chat, layout);
    return cell;
}

// MARK: - Insets and scroll positions

void ORVChatViewController::adjustColletionViewInsets() {
    // Resets just the inset on the chat's top side, which is the collection view's bottom when
    // inverted. The opposite inset belongs to the keyboard and the input panel and is left alone.
    if (!collectionView_) return;
    // Nothing covers the top edge here (no translucent bars): the guide's length is 0.
    const double topGuide = 0;
    ui::EdgeInsets insets = collectionView_->contentInset();
    (inverted_ ? insets.bottom : insets.top) = topGuide;
    collectionView_->setContentInset(insets);
}

ui::Rect ORVChatViewController::collectionViewVisibleRect() const {
    if (!collectionView_) return {};
    ui::EdgeInsets insets = collectionView_->contentInset();
    double contentHeight = collectionLayout_->collectionViewContentSize().height;
    ui::Rect bounds = collectionView_->bounds();
    // The part of the content between the insets, in content coordinates. With bounds 600 high, a
    // top inset of 50 and offset -50, it starts at 0 and is 550 high, or as high as the content if
    // that is shorter.
    return ui::Rect(0, insets.top + collectionView_->contentOffset().y, bounds.width(),
                    std::min(contentHeight, bounds.height() - insets.top - insets.bottom));
}

bool ORVChatViewController::isIndexPathOfCollectionViewVisible(ui::IndexPath indexPath, unsigned edge) const {
    auto attributes = collectionLayout_ ? collectionLayout_->layoutAttributesForItemAtIndexPath(indexPath) : std::nullopt;
    if (!attributes) return false;
    ui::Rect visible = collectionViewVisibleRect();
    ui::Rect frame = attributes->frame;
    // The item is cut to the visible area, and an edge counts as visible when the cut left it in
    // place. With 0 to 550 visible, an item from 500 to 620 keeps its top at 500 but has its
    // bottom cut to 550, so edge 0 gives true and edge 1 false.
    double top = std::max(visible.y(), frame.y());
    double bottom = std::min(visible.maxY(), frame.maxY());
    if (bottom < top) return false;  // no intersection
    if (edge == 1) return std::fabs(bottom - frame.maxY()) < FLT_EPSILON;
    return std::fabs(top - frame.y()) < FLT_EPSILON;
}

bool ORVChatViewController::isCloseToCollectionViewTop() const {
    double h = collectionLayout_ ? collectionLayout_->collectionViewContentSize().height : 0;
    // Empty content counts as close to both ends, which also avoids dividing by zero.
    if (h <= 0) return true;
    // The threshold is a share of the content height, so the zone grows with the list: a threshold
    // of 0.1 means 200 for content 2000 high and 1000 for 10,000.
    return collectionViewVisibleRect().y() / h < scrollFractionalThreshold_;
}

bool ORVChatViewController::isCloseToCollectionViewBottom() const {
    double h = collectionLayout_ ? collectionLayout_->collectionViewContentSize().height : 0;
    if (h <= 0) return true;
    return collectionViewVisibleRect().maxY() / h > 1 - scrollFractionalThreshold_;
}

bool ORVChatViewController::isScrolledAtCollectionViewTop() const {
    if (!collectionView_ || collectionView_->numberOfSections() == 0 || collectionView_->numberOfItemsInSection(0) == 0)
        return true;
    // Asks for the first item's top edge rather than comparing offsets, so an item whose top is
    // cut off by the inset means not at the top.
    return isIndexPathOfCollectionViewVisible(ui::IndexPath{0, 0}, 0);
}

bool ORVChatViewController::isScrolledAtCollectionViewBottom() const {
    if (!collectionView_ || collectionView_->numberOfSections() == 0 || collectionView_->numberOfItemsInSection(0) == 0)
        return true;
    int section = collectionView_->numberOfSections() - 1;
    int last = collectionView_->numberOfItemsInSection(section) - 1;
    if (last < 0) return true;
    return isIndexPathOfCollectionViewVisible(ui::IndexPath{section, last}, 1);
}

void ORVChatViewController::scrollToCollectionViewTop(bool animated) {
    if (!collectionView_) return;
    // An offset of minus the top inset puts the first item just below that inset; offset 0 would
    // leave it underneath.
    collectionView_->setContentOffset(ui::Point{collectionView_->contentOffset().x, -collectionView_->contentInset().top},
                                      animated);
}

void ORVChatViewController::scrollToCollectionViewBottom(bool animated) {
    if (!collectionView_) return;
    double h = collectionLayout_->collectionViewContentSize().height;
    double b = collectionView_->bounds().height();
    // The first test also turns away NaN, as both of its comparisons are then false.
    if (!(h >= 0 && h < DBL_MAX) || b < 0) return;
    ui::EdgeInsets insets = collectionView_->contentInset();
    // Content 2000 high in bounds of 600 with a bottom inset of 50 scrolls to 1450. Content 300
    // high would give -250, above the start, so the offset stays at minus the top inset.
    collectionView_->setContentOffset(
        ui::Point{collectionView_->contentOffset().x, std::max(h - b + insets.bottom, -insets.top)}, animated);
}

// Inverted, the chat's oldest items lie at the collection view's far end.
bool ORVChatViewController::isCloseToTop() const {
    return inverted_ ? isCloseToCollectionViewBottom() : isCloseToCollectionViewTop();
}
bool ORVChatViewController::isScrolledAtTop() const {
    return inverted_ ? isScrolledAtCollectionViewBottom() : isScrolledAtCollectionViewTop();
}
void ORVChatViewController::scrollToTopAnimated(bool animated) {
    inverted_ ? scrollToCollectionViewBottom(animated) : scrollToCollectionViewTop(animated);
}
bool ORVChatViewController::isCloseToBottom() const {
    return inverted_ ? isCloseToCollectionViewTop() : isCloseToCollectionViewBottom();
}
bool ORVChatViewController::isScrolledAtBottom() const {
    return inverted_ ? isScrolledAtCollectionViewTop() : isScrolledAtCollectionViewBottom();
}
void ORVChatViewController::scrollToBottomAnimated(bool animated) {
    inverted_ ? scrollToCollectionViewTop(animated) : scrollToCollectionViewBottom(animated);
}

void ORVChatViewController::stopScrollIfNeeded() {
    // Called before the offset is set elsewhere, because a scroll still running would go on moving
    // the list away from the new position.
    if (collectionView_ && (collectionView_->isTracking() || collectionView_->isDragging() ||
                            collectionView_->isDecelerating()))
        collectionView_->stopScrolling();
}

void ORVChatViewController::didTapStatusBar() {
    if (!isScrolledAtTop()) scrollToTopAnimated(true);
}

// MARK: - Keyboard

double ORVChatViewController::keyboardHeightFor(const ui::KeyboardTransition& notification, bool allowNegative,
                                                double* rawOut) const {
    double height = containerView_->frame().height();
    // Brings the keyboard's end frame into the container's coordinates. A container 700 high that
    // starts at 100 and a keyboard from 500 to 800 give k.y() 400, so the keyboard covers 700 -
    // 400 = 300.
    ui::Point origin = containerView_->convertPointToView(ui::Point{0, 0}, nullptr);
    ui::Rect k = notification.endFrame;
    k.origin.x -= origin.x;
    k.origin.y -= origin.y;
    double raw = (k.width() > FLT_EPSILON && k.height() > FLT_EPSILON) ? height - k.y() : 0;
    if (rawOut) *rawOut = raw;
    double kb = raw;
    // A keyboard wholly below the container gives a negative height, which becomes 0 unless the
    // caller allows it. One that ends above the container's bottom edge also counts as 0, since it
    // isn't docked there; rawOut still receives the uncorrected value in both cases.
    if ((!allowNegative && raw < 0) || k.maxY() < height - FLT_EPSILON) kb = 0;
    return kb;
}

void ORVChatViewController::keyboardWillChangeFrame(const ui::KeyboardTransition& notification) {
    if (!collectionView_ || isInControllerTransition_) return;
    double width = containerView_->frame().width();
    double duration = notification.duration.value_or(0.3);
    int curve = notification.curve;
    double raw = 0;
    double kb = keyboardHeightFor(notification, false, &raw);
    // Kept before the returns below, so it records the raw height even for a notification that
    // leaves the list as it is.
    halfTransitionKeyboardHeight_ = raw;
    // While a keyboard is applied the list does not follow its container. A phone's keyboard changes
    // height when the screen turns, but a desktop one keeps it when the window is resized: the
    // notification that follows the window then brings the list along.
    ui::Size listSize = collectionView_->frame().size;
    bool containerMoved = keyboardHeight_ >= FLT_EPSILON &&
                          (std::fabs(width - listSize.width) > FLT_EPSILON ||
                           std::fabs(containerView_->frame().height() - listSize.height) > FLT_EPSILON);
    if (std::fabs(keyboardHeight_ - kb) <= FLT_EPSILON && !containerMoved) return;
    // A keyboard hiding during a rotation is ignored.
    if (kb < FLT_EPSILON && isRotating_) return;
    // Stored before either path runs, since performSizeChangesWithDuration works out the list's
    // inset from it.
    keyboardHeight_ = kb;
    // A different container size can change the item widths, so the list takes the full size
    // change. Otherwise the items keep their measurements, and moving the inset and offset is
    // enough.
    if (containerMoved || std::fabs(width - collectionView_->frame().width()) > FLT_EPSILON) {
        ui::WeakSelf weak(*this);
        auto change = [weak] {
            if (auto self = weak.lock()) self->performSizeChangesWithDuration(0.3, self->containerView_->bounds().size);
        };
        if (pf::isMainThread()) change();
        else pf::mainQueue().async(change);
        return;
    }
    ui::Size size = containerView_->bounds().size;
    // The panel moves first, because the next line reads its height for the list's inset.
    if (inputPanel_) inputPanel_->adjustForSize(size, kb, duration, curve);
    adjustCollectionViewForSize(size, kb, inputPanel_ ? inputPanel_->frame().height() : 0, false, duration, curve);
}

void ORVChatViewController::keyboardDidChangeFrame(const ui::KeyboardTransition&) {
    // Only a tablet's keyboard docks or splits without animation; this platform has none.
}

void ORVChatViewController::adjustCollectionViewForSize(ui::Size, double keyboardHeight, double inputContainerHeight,
                                                        bool scrollToBottom, double duration, int animationCurve) {
    if (!collectionView_) return;
    stopScrollIfNeeded();
    double contentHeight = collectionView_->contentSize().height;
    ui::EdgeInsets insets = collectionView_->contentInset();
    ui::Point offset = collectionView_->contentOffset();
    double boundsHeight = collectionView_->bounds().height();
    double e = keyboardHeight + inputContainerHeight;
    ui::EdgeInsets newInsets = insets;
    (inverted_ ? newInsets.top : newInsets.bottom) = e;
    ui::Point target;
    if (scrollToBottom) {
        target.y = inverted_ ? -newInsets.top : newInsets.bottom + contentHeight - boundsHeight;
    } else {
        target.x = offset.x;
        // Moves the content by as much as the inset grows, so the items keep their distance to the
        // panel. A keyboard of 300 over a panel of 50 takes the inset from 50 to 350: the offset
        // goes up by 300, or down by 300 in an inverted list.
        target.y = offset.y + (inverted_ ? insets.top - newInsets.top : newInsets.bottom - insets.bottom);
        target.y = std::min(target.y, newInsets.bottom + contentHeight - boundsHeight);
        // The lower limit is applied last and wins when the content is too short to fill the list.
        // Inverted, with content 200, bounds 600 and a top inset of 350, the upper limit is -400,
        // and the offset ends at -350.
        target.y = std::max(target.y, -newInsets.top);
    }
    auto apply = [this, newInsets, target, offset] {
        collectionView_->setContentInset(newInsets);
        if (!(target == offset)) collectionView_->setContentOffset(target);
    };
    if (duration > DBL_EPSILON)
        ui::animate(duration, 0, ui::animationOptionsForCurve(animationCurve) | ui::AnimationBeginFromCurrentState, apply);
    else apply();
}

void ORVChatViewController::inputPanel_willChangeHeight(ORVChatInputPanel&, double height, double duration, int) {
    // The new height comes from the argument, as the panel announces the change ahead of time and
    // its frame may still have the old one. The keyboard's height is passed too, or the inset
    // would lose it.
    adjustCollectionViewForSize(containerView_ ? containerView_->bounds().size : ui::Size{}, keyboardHeight_, height,
                                false, duration, 0);
}

// MARK: - Size changes

ui::Rect ORVChatViewController::shownFrame(const ui::Rect& contentFrame, double offsetY, double listHeight) const {
    // With offset 100 and a list 600 high, an item at y 100 and 40 high is shown at 200 + 600 -
    // 100 - 40 = 660, the last 40 of the visible 100 to 700.
    if (!inverted_) return contentFrame;
    // The list mirrors its items within the visible area (see ui::CollectionView).
    return ui::Rect(contentFrame.x(), 2 * offsetY + listHeight - contentFrame.y() - contentFrame.height(),
                    contentFrame.width(), contentFrame.height());
}

void ORVChatViewController::performSizeChangesWithDuration(double duration, ui::Size size) {
    if (!collectionView_) return;
    stopScrollIfNeeded();
    // The panel takes the new size first, because its height goes into the list's inset further
    // down.
    if (inputPanel_) inputPanel_->changeToSize(size, keyboardHeight_, duration);
    cellWidth_ = containerViewXib_ ? containerViewXib_->bounds().width() : size.width;

    ui::EdgeInsets insets = collectionView_->contentInset();
    ui::Point oldOffset = collectionView_->contentOffset();
    ui::Size oldSize = collectionView_->frame().size;
    // The line in the content that lies against the input panel. The item crossing it is held in
    // place there, so the reader's position at the chat's bottom survives the change.
    double anchorLine = inverted_ ? oldOffset.y + insets.top : oldOffset.y + oldSize.height - insets.bottom;

    // The old frames must be taken now: layouts hold one measurement at a time, and the same call
    // at the new width below measures them again.
    auto oldFrames = collectionLayout_->layoutAttributesForLayouts(layouts_, oldSize.width, DBL_MAX, nullptr);
    const ui::Rect oldVisible(oldOffset.x, oldOffset.y, oldSize.width, oldSize.height);
    std::optional<std::size_t> anchor;
    double anchorY = 0, anchorHeight = 0;
    std::vector<std::size_t> previouslyVisible;
    for (std::size_t i = 0; i < oldFrames.size(); ++i) {
        const ui::Rect& frame = oldFrames[i].frame;
        // Frames run downwards, so the last item to pass this test is the one nearest the line
        // whose top lies before it.
        if (frame.y() < anchorLine) {
            anchor = i;
            anchorY = frame.y();
            anchorHeight = frame.height();
        }
        if (frame.intersects(oldVisible)) previouslyVisible.push_back(i);
    }
    // How far the line reaches into the anchor, as a negative share of its height. An anchor at
    // 300, 100 high, with the line at 340 gives -0.4; if it is 60 high afterwards, the line goes
    // 24 below its new top. Heights up to 1 use 0, to avoid dividing by almost nothing.
    double r = (anchor && anchorHeight > 1) ? (anchorY - anchorLine) / anchorHeight : 0;
    // The list lays itself out as soon as its frame changes, dropping the cells that the new size no
    // longer shows: note which items have cells on screen before that.
    std::set<int> hadCells;
    for (const auto& path : collectionView_->indexPathsForVisibleItems()) hadCells.insert(path.row);

    collectionView_->setFrame(ui::Rect(0, 0, size.width, size.height));
    collectionLayout_->invalidateLayout();
    (inverted_ ? insets.top : insets.bottom) = keyboardHeight_ + (inputPanel_ ? inputPanel_->frame().height() : 0);
    collectionView_->setContentInset(insets);

    double contentHeight = 0;
    auto newFrames = collectionLayout_->layoutAttributesForLayouts(layouts_, size.width, DBL_MAX, &contentHeight);
    double y = -insets.top;
    if (anchor && *anchor < newFrames.size()) {
        const ui::Rect& f = newFrames[*anchor].frame;
        double keep = std::floor(r * f.height());
        y = inverted_ ? f.y() - keep - insets.top : f.y() - keep - (size.height - insets.bottom);
    }
    // As in adjustCollectionViewForSize, the lower limit comes last, so short content rests
    // against the top inset.
    y = std::min(y, contentHeight + insets.bottom - size.height);
    y = std::max(y, -insets.top);

    // Items that were on screen and that the new size leaves out slide out through temporary cells.
    const ui::Rect newVisible(0, y, size.width, size.height);
    std::map<std::size_t, std::shared_ptr<ORVChatItemCell>> temporary;
    bool animated = duration > DBL_EPSILON;
    if (animated && !collectionView_->isDecelerating() && !collectionView_->isDragging() &&
        !collectionView_->isTracking()) {
        for (std::size_t i : previouslyVisible) {
            if (i >= newFrames.size() || newFrames[i].frame.intersects(newVisible)) continue;
            // An item without a cell before the change wasn't drawn, so there is nothing to slide
            // out for it.
            if (!hadCells.count(int(i))) continue;
            auto cell = makeTemporaryCell(i);
            ui::performWithoutAnimation([&] { cell->setFrame(shownFrame(newFrames[i].frame, y, size.height)); });
            temporary[i] = std::move(cell);
        }
    }

    collectionView_->setContentOffset(ui::Point{0, y});
    // The layouts were measured again at the new width, and cells still on screen hold frames
    // copied from the old measurement.
    updateCellLayouts();
    collectionView_->setNeedsLayout();
    collectionView_->layoutIfNeeded();  // also takes the invalidation's pending pass, which would stop the slide
    if (!animated) return;

    // Every cell starts where its item showed before (its old frame moved by the change) and slides to
    // its new frame.
    collectionView_->setClipsToBounds(false);
    // Moving an old frame by dx and dy keeps its distance to the right and bottom edges of the
    // visible area. Offset 100 and height 600 show an item at 500 with 200 left below its top;
    // with offset 250 and height 400, dy is 150 - 200 = -50, and at 450 it again has 200 left.
    double dx = size.width - oldSize.width;
    double dy = (y - oldOffset.y) + (size.height - oldSize.height);
    std::vector<std::pair<std::size_t, ui::Rect>> moving;
    auto startFor = [&](std::size_t i, ORVChatItemCell& cell) {
        // The cell's present frame is its destination, so it must be noted before the cell is put
        // back to its start.
        moving.emplace_back(i, cell.frame());
        ui::Rect from = oldFrames[i].frame;
        from.origin.x += dx;
        from.origin.y += dy;
        ui::performWithoutAnimation([&] {
            cell.setFrame(shownFrame(from, y, size.height));
            // Measures the item at its old width for the start of the slide; the animation block
            // measures it again at the final width, which is what the layout is left with.
            adjustLayoutForCell(cell);
        });
    };
    for (const auto& path : collectionView_->indexPathsForVisibleItems()) {
        auto i = std::size_t(path.row);
        temporary.erase(i);  // the real cell moves instead
        // An item without an old frame has no place to start from, so its cell stays where it is.
        if (i >= oldFrames.size()) continue;
        if (auto* cell = dynamic_cast<ORVChatItemCell*>(collectionView_->cellForItemAtIndexPath(path))) startFor(i, *cell);
    }
    for (auto& [i, cell] : temporary) {
        collectionView_->addSubview(cell);
        startFor(i, *cell);
    }
    ui::WeakSelf weak(*this);
    ui::animate(
        duration,
        [&] {
            for (auto& [i, final] : moving) {
                // Cells are looked up again by index, the list's own first and a temporary one if
                // the list has none; an item with neither is passed over.
                auto* cell = dynamic_cast<ORVChatItemCell*>(collectionView_->cellForItemAtIndexPath(ui::IndexPath{0, int(i)}));
                if (!cell) {
                    auto it = temporary.find(i);
                    if (it == temporary.end()) continue;
                    cell = it->second.get();
                }
                cell->setFrame(final);
                adjustLayoutForCell(*cell);
            }
        },
        [weak, temporary](bool finished) {
            auto self = weak.lock();
            // Clipping returns only after a slide that ran to its end, while the temporary cells
            // are removed either way. The callback's copy of the map keeps those cells alive until
            // then.
            if (finished && self && self->collectionView_) self->collectionView_->setClipsToBounds(true);
            for (auto& [i, cell] : temporary) cell->removeFromSuperview();
        });
}

// The index must be a valid position in layouts_. The cell isn't added to the list here; the
// caller does that once it knows that no real cell shows the item.
std::shared_ptr<ORVChatItemCell> ORVChatViewController::makeTemporaryCell(std::size_t index) {
    const auto& layout = layouts_[index];
    // Of the item's own class where the list has one, so the item is seen as it slides out.
    auto cell = std::dynamic_pointer_cast<ORVChatItemCell>(
        collectionView_->dequeueReusableCell(layout->reuseIdentifier(), ui::IndexPath{0, int(index)}));
    if (!cell) cell = std::make_shared<ORVChatItemCell>();
    ui::performWithoutAnimation([&] {
        // A reused cell can still carry the hidden state or alpha of its earlier use.
        cell->setHidden(false);
        cell->setAlpha(1);
    });
    configureCell(*cell, layout);
    return cell;
}

void ORVChatViewController::configureCell(ORVChatItemCell& cell, const ORVChatItemCellLayoutPtr& layout) {
    cell.setDelegate(this);
    if (const auto& before = cell.layout(); before && before != layout) {
        auto it = cellShowing_.find(before.get());
        // The old entry goes only if it still names this cell, as another cell may have taken over
        // that layout in the meantime.
        if (it != cellShowing_.end() && it->second == &cell) cellShowing_.erase(it);
    }
    if (layout) cellShowing_[layout.get()] = &cell;
    ui::performWithoutAnimation([&] {
        cell.setLayout(layout);
        // The same flip as the list's, applied a second time, turns the content upright; a cell
        // that already has it is left alone.
        if (!(cell.itemView().transform() == collectionView_->transform()))
            cell.itemView().setTransform(collectionView_->transform());
    });
}

void ORVChatViewController::viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) {
    ui::ViewController::viewWillTransitionToSize(size, coordinator);
    if (containerViewXib_) {
        ui::Rect frame = containerViewXib_->frame();
        // A rotation swaps the sides: going from 400 by 800 to 800 by 400 makes both differences
        // 0. While the flag is set, a hiding keyboard is ignored and the container's size change
        // is animated.
        if (size.width - frame.height() < FLT_EPSILON && size.height - frame.width() < FLT_EPSILON) isRotating_ = true;
    }
    ui::WeakSelf weak(*this);
    // The flag is lowered in the completion block, so it covers the layout passes that come during
    // the transition.
    coordinator.animateAlongsideTransition({}, [weak] {
        if (auto self = weak.lock()) self->isRotating_ = false;
    });
}
