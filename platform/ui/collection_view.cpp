/*
 * Shows a data source's items in a scrolling list, with cells only for what is visible and pools
 * of cells for reuse. loadCounts() reads the item counts, prepare() has the layout turn them into
 * frames, and tile() matches the cells in visible_ to those frames on layout and on scrolling.
 * Nothing is tiled until reloadData() has set loaded_, which the first layout pass with a data
 * source sees to. Batch updates gather edits in pending_, map old positions to new ones and tile
 * inside an animation; edits that do not add up end in a reload.
 */
#include "platform/ui/collection_view.h"

#include <QWidget>
#include <algorithm>
#include <set>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/animation.h"

namespace ui {

namespace {
// While every cell on screen changes place or size, Qt would mark each old and new rectangle dirty, walking up
// to the window each time: the list is repainted once instead.
class PausedUpdates {
public:
    // A widget whose updates are already off is left alone, so an inner pause does not end an
    // outer one.
    explicit PausedUpdates(QWidget* widget) : widget_(widget->updatesEnabled() ? widget : nullptr) {
        if (widget_) widget_->setUpdatesEnabled(false);
    }
    ~PausedUpdates() {
        if (!widget_) return;
        // As setUpdatesEnabled(true), without an update of every descendant: the list's own covers them.
        widget_->setAttribute(Qt::WA_ForceUpdatesDisabled, false);
        resume(widget_);
        widget_->update();
    }
    PausedUpdates(const PausedUpdates&) = delete;
    PausedUpdates& operator=(const PausedUpdates&) = delete;

private:
    // Lifts the inherited pause down the tree. A child with WA_ForceUpdatesDisabled was switched
    // off by itself and stays off with all below it; a child window has a state of its own.
    static void resume(QWidget* widget) {
        widget->setAttribute(Qt::WA_UpdatesDisabled, false);
        for (QObject* child : widget->children()) {
            auto* sub = qobject_cast<QWidget*>(child);
            if (sub && !sub->isWindow() && !sub->testAttribute(Qt::WA_ForceUpdatesDisabled) &&
                sub->testAttribute(Qt::WA_UpdatesDisabled))
                resume(sub);
        }
    }
    QWidget* widget_;
};
}  // namespace

// ---- layout ---------------------------------------------------------------------------------

bool CollectionViewLayout::shouldInvalidateLayoutForBoundsChange(const Rect& newBounds) const {
    // Scrolling or a new height keeps the frames; only another width asks for a new layout.
    // Without a list there is nothing to compare with, so the answer is yes.
    return !collectionView_ || newBounds.width() != collectionView_->bounds().width();
}

void CollectionViewLayout::invalidateLayout() {
    if (collectionView_) collectionView_->setNeedsLayout();
}

// Fills rows from left to right and starts a new one when the next item would cross the right
// inset. At width 320 with insets and gaps of 10, items 100 wide start at 10 and 120; a third at
// 230 would end at 330, past 310, so it wraps.
void CollectionViewFlowLayout::prepareLayout() {
    sections_.clear();
    CollectionView* cv = collectionView();
    if (!cv) return;
    double width = cv->bounds().width();
    double y = 0;
    for (int s = 0; s < cv->numberOfSections(); ++s) {
        std::vector<LayoutAttributes> items;
        y += sectionInset.top;
        double x = sectionInset.left, rowHeight = 0;
        for (int i = 0; i < cv->numberOfItemsInSection(s); ++i) {
            IndexPath ip{s, i};
            Size size = sizeForItem ? sizeForItem(ip) : itemSize;
            // The second test keeps an item wider than the row in place when it is the first
            // there; wrapping it would only leave an empty row behind.
            if (x + size.width > width - sectionInset.right && x > sectionInset.left) {
                x = sectionInset.left;
                y += rowHeight + minimumLineSpacing;
                rowHeight = 0;
            }
            LayoutAttributes a;
            a.indexPath = ip;
            a.frame = Rect(x, y, size.width, size.height);
            items.push_back(a);
            x += size.width + minimumInteritemSpacing;
            // The tallest item sets the row's height; the others hang from the row's top.
            rowHeight = std::max(rowHeight, size.height);
        }
        // An empty section adds no row but still takes its top and bottom insets.
        y += rowHeight + sectionInset.bottom;
        sections_.push_back(std::move(items));
    }
    contentSize_ = Size{width, y};
}

std::vector<LayoutAttributes> CollectionViewFlowLayout::layoutAttributesForElementsInRect(const Rect& rect) const {
    std::vector<LayoutAttributes> out;
    for (const auto& section : sections_)
        for (const auto& a : section)
            if (a.frame.intersects(rect)) out.push_back(a);
    return out;
}

std::optional<LayoutAttributes> CollectionViewFlowLayout::layoutAttributesForItemAtIndexPath(IndexPath ip) const {
    // A position from before a change may no longer exist, so both parts are checked and the
    // caller gets nothing instead of a read past the end.
    if (ip.section < 0 || ip.section >= int(sections_.size())) return std::nullopt;
    const auto& items = sections_[std::size_t(ip.section)];
    if (ip.row < 0 || ip.row >= int(items.size())) return std::nullopt;
    return items[std::size_t(ip.row)];
}

// ---- cell -------------------------------------------------------------------------------------

CollectionViewCell::CollectionViewCell() : CollectionViewCell(Rect()) {}

CollectionViewCell::CollectionViewCell(Rect frame) : View(frame), contentView_(std::make_shared<View>(bounds())) {
    contentView_->setAutoresizingMask(FlexibleSize);
    addSubview(contentView_);
}

bool CollectionViewCell::handleTap(Point) {
    // A cell outside a list leaves the tap unhandled.
    if (!collectionView_) return false;
    collectionView_->cellTapped(*this);
    return true;
}

// ---- collection view ----------------------------------------------------------------------

CollectionView::CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout> layout) : ScrollView(frame) {
    setCollectionViewLayout(std::move(layout));
}

// The layout and the cells are shared and may outlive the list. Clearing their back pointers keeps
// a later invalidateLayout() or tap from reaching a destroyed list.
CollectionView::~CollectionView() {
    if (layout_) layout_->collectionView_ = nullptr;
    for (auto& [ip, cell] : visible_) cell->collectionView_ = nullptr;
    for (auto& cell : disappearing_) cell->collectionView_ = nullptr;
    for (auto& [id, cells] : pool_)
        for (auto& cell : cells) cell->collectionView_ = nullptr;
}

// Null gives a flow layout, so layout_ is set from the constructor on and the other methods use it
// unchecked. The old layout is detached first, so its later invalidations no longer reach this
// list. Before the first load there are no counts to lay out, so nothing more is done.
void CollectionView::setCollectionViewLayout(std::shared_ptr<CollectionViewLayout> layout) {
    if (layout_) layout_->collectionView_ = nullptr;
    layout_ = layout ? std::move(layout) : std::make_shared<CollectionViewFlowLayout>();
    layout_->collectionView_ = this;
    if (loaded_) {
        prepare();
        tile();
    }
}

void CollectionView::setDataSource(CollectionViewDataSource* dataSource) {
    dataSource_ = dataSource;
    // Stops tile() until the next layout pass reloads, so the old frames are not matched with the
    // new source. The old cells stay on screen until then.
    loaded_ = false;
    setNeedsLayout();
}

void CollectionView::setDelegate(CollectionViewDelegate* delegate) {
    delegate_ = delegate;
    setScrollDelegate(delegate);
}

void CollectionView::registerCell(const std::string& reuseIdentifier, CellFactory factory) {
    // Registering again replaces the factory; cells already pooled under the name are still handed
    // out.
    factories_[reuseIdentifier] = std::move(factory);
}

// Makes an empty pool on first use. lastPool_ points into pool_, so code that removes pools would
// have to reset it.
std::vector<std::shared_ptr<CollectionViewCell>>& CollectionView::poolFor(const std::string& reuseIdentifier) {
    // Lists mostly use one or two kinds of cell: the last pool asked for is remembered (the map's
    // entries stay where they are).
    if (!lastPool_ || lastPoolId_ != reuseIdentifier) {
        lastPool_ = &pool_[reuseIdentifier];
        lastPoolId_ = reuseIdentifier;
    }
    return *lastPool_;
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath) {
    return dequeueReusableCell(reuseIdentifier, indexPath, nullptr);
}

// Tries the preferred cell, then any pooled cell, then the factory, and at last a plain cell, so
// the result is not null. Only pooled cells go through prepareForReuse(); new ones come as the
// factory made them.
std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& reuseIdentifier, IndexPath,
                                                                        const CollectionViewCell* preferred) {
    auto& pool = poolFor(reuseIdentifier);
    if (preferred) {
        // The preferred cell is compared by address alone, so a pointer to a cell that is gone
        // just finds no match.
        auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& cell) { return cell.get() == preferred; });
        if (it != pool.end()) {
            auto cell = std::move(*it);
            pool.erase(it);
            cell->prepareForReuse();
            return cell;
        }
    }
    if (!pool.empty()) {
        auto cell = std::move(pool.back());
        pool.pop_back();
        cell->prepareForReuse();
        return cell;
    }
    std::shared_ptr<CollectionViewCell> cell;
    if (auto it = factories_.find(reuseIdentifier); it != factories_.end()) cell = it->second();
    if (!cell) {
        pf::logLine("ui: no collection cell registered for " + reuseIdentifier + "; a plain cell stands in");
        cell = std::make_shared<CollectionViewCell>();
    }
    // Decides which pool recycle() returns the cell to later, whatever the factory put there.
    cell->reuseIdentifier_ = reuseIdentifier;
    cell->collectionView_ = this;
    ++cellsCreated_;
    return cell;
}

std::size_t CollectionView::pooledCells(const std::string& reuseIdentifier) const {
    auto it = pool_.find(reuseIdentifier);
    return it == pool_.end() ? 0 : it->second.size();
}

int CollectionView::numberOfItemsInSection(int section) const {
    // An unknown section counts as empty.
    return section >= 0 && section < int(counts_.size()) ? counts_[std::size_t(section)] : 0;
}

// Keeps a copy of the source's counts, negative ones as 0. The layout and the batch checks work
// from this copy, so a change in the source has no effect here until the next call.
void CollectionView::loadCounts() {
    counts_.clear();
    if (!dataSource_) return;
    int sections = std::max(0, dataSource_->numberOfSectionsInCollectionView(*this));
    for (int s = 0; s < sections; ++s) counts_.push_back(std::max(0, dataSource_->numberOfItemsInSection(*this, s)));
}

void CollectionView::prepare() {
    layout_->prepareLayout();
    // Only after prepareLayout(), which works the size out.
    setContentSize(layout_->collectionViewContentSize());
}

Rect CollectionView::visibleRect() const { return Rect(contentOffset(), frame().size); }

// Gives a cell its frame, alpha and visibility. Of the transform only the shift is used, added to
// the frame.
void CollectionView::place(CollectionViewCell& cell, const LayoutAttributes& attributes) {
    Rect f = attributes.frame;
    f.origin.x += attributes.transform.tx;
    f.origin.y += attributes.transform.ty;
    if (isInverted()) {
        // Mirrored within the visible area: y counted from the bottom.
        double o = contentOffset().y;
        // With an offset of 100 and a height of 400, an item at 120 that is 50 high goes to 200 +
        // 400 - 120 - 50 = 430: from 20 below the top edge to 20 above the bottom one. The result
        // depends on the offset, so each scroll has to place the cells again.
        f.origin.y = 2 * o + frame().height() - f.y() - f.height();
    }
    cell.setFrame(f);
    if (cell.alpha() != attributes.alpha) cell.setAlpha(attributes.alpha);
    cell.setHidden(attributes.hidden);
    // Comes last, so the cell's own override finds its frame and visibility set.
    cell.applyLayoutAttributes(attributes);
}

void CollectionView::recycle(std::shared_ptr<CollectionViewCell> cell, IndexPath indexPath, bool hide) {
    // The delegate hears first, while the cell still has its selection and content.
    if (delegate_) delegate_->didEndDisplayingCell(*this, *cell, indexPath);
    // A pooled cell stays a subview and is merely hidden; place() shows it again when it is
    // reused.
    if (hide) cell->setHidden(true);
    // Otherwise the cell would carry this item's selection over to its next one.
    cell->setSelected(false);
    auto& pool = poolFor(cell->reuseIdentifier_);
    pool.push_back(std::move(cell));
}

std::shared_ptr<CollectionViewCell> CollectionView::makeCell(IndexPath ip) {
    std::shared_ptr<CollectionViewCell> cell = dataSource_ ? dataSource_->cellForItemAtIndexPath(*this, ip) : nullptr;
    if (!cell) {
        pf::logLine("ui: the data source gave no cell; a plain cell stands in");
        cell = dequeueReusableCell("", ip);
    }
    // A data source may return a cell it made itself; without this pointer its taps would go
    // nowhere.
    cell->collectionView_ = this;
    if (cell->superview() != this) addSubview(cell);
    // The selection is kept by position, not in the cell, so it comes back when the item scrolls
    // into view again.
    cell->setSelected(std::find(selected_.begin(), selected_.end(), ip) != selected_.end());
    return cell;
}

void CollectionView::reloadData() {
    // Cells on screen go back to the pool still shown: most are handed out
    // again by the tiling below, and hiding and showing a widget costs far more
    // than the reload itself. Those left in the pool are hidden after it.
    PausedUpdates paused(widget());
    for (auto& [ip, cell] : visible_) recycle(cell, ip, false);
    visible_.clear();
    for (auto& cell : disappearing_) recycle(cell, IndexPath{});
    disappearing_.clear();
    // The order matters from here on: the layout reads the counts, and tile() needs both loaded_
    // and the prepared frames. Storing the size keeps the next layout pass from preparing all over
    // again.
    loadCounts();
    selected_.clear();
    loaded_ = true;
    lastSize_ = frame().size;
    prepare();
    tile();
    for (auto& [id, cells] : pool_)
        for (auto& cell : cells) cell->setHidden(true);
}

// Adds items below the visible ones without animation or a reload. It returns false, with the
// counts as they were, when a batch is open, cells are still animating out, an item would land at
// or before the last one shown, or the numbers do not match. With row 9 shown last, inserting row
// 10 passes and row 5 is refused.
bool CollectionView::insertItemsAfterVisibleItems(const std::vector<IndexPath>& ips) {
    if (!loaded_ || pending_ || !disappearing_.empty() || !dataSource_) return false;
    if (!visible_.empty()) {
        IndexPath lastShown = visible_.rbegin()->first;
        for (const auto& ip : ips)
            if (ip <= lastShown) return false;
    }
    std::vector<int> before = counts_;
    loadCounts();
    bool addsUp = counts_.size() == before.size();
    for (std::size_t s = 0; addsUp && s < counts_.size(); ++s) {
        auto added = std::count_if(ips.begin(), ips.end(), [&](const IndexPath& ip) { return ip.section == int(s); });
        // Each section must have grown by exactly its inserted items: 10 rows and 2 inserts must
        // now read 12.
        addsUp = counts_[s] == before[s] + int(added) &&
                 std::all_of(ips.begin(), ips.end(), [&](const IndexPath& ip) {
                     return ip.section != int(s) || (ip.row >= 0 && ip.row < counts_[s]);
                 });
    }
    if (!addsUp) {
        // The frames still belong to the old counts, so these go back before the caller chooses
        // another way.
        counts_ = std::move(before);
        return false;
    }
    selectItemAtIndexPath(std::nullopt);  // as a reload does
    prepare();
    // The new items may already be in view when the content was shorter than the list.
    tile();
    return true;
}

void CollectionView::tile() {
    // Data source and delegate calls below can set off another layout or scroll; a nested run
    // would overwrite wanted_ and keep_ while they are being walked.
    if (!loaded_ || tiling_) return;
    tiling_ = true;
    auto& wanted = wanted_;
    auto& keep = keep_;
    layout_->layoutAttributesForElementsInRect(visibleRect(), wanted);
    keep.clear();
    for (const auto& a : wanted) keep.push_back(a.indexPath);
    // The binary search below needs sorted positions, and a layout may give its attributes in
    // another order.
    std::sort(keep.begin(), keep.end());
    // Cells that left the area are recycled first, so that the new items below can be served from
    // the pool instead of the factory.
    for (auto it = visible_.begin(); it != visible_.end();) {
        if (!std::binary_search(keep.begin(), keep.end(), it->first)) {
            recycle(it->second, it->first);
            it = visible_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& a : wanted) {
        auto it = visible_.find(a.indexPath);
        if (it != visible_.end()) {
            // Kept cells are placed again too: their attributes may have changed, and in an
            // inverted list the frame moves with the offset.
            place(*it->second, a);
            continue;
        }
        auto cell = makeCell(a.indexPath);
        // Entered before the delegate is told, so that cellForItemAtIndexPath() finds the cell
        // from inside that call.
        visible_[a.indexPath] = cell;
        if (delegate_) delegate_->willDisplayCell(*this, *cell, a.indexPath);
        // A new cell starts in place (or where the layout says an appearing item
        // starts) without animation, whatever animation block is open.
        LayoutAttributes from = a;
        if (appearing_) {
            if (auto initial = layout_->initialLayoutAttributesForAppearingItemAtIndexPath(a.indexPath))
                from = *initial;
            else if (appearing_->count(a.indexPath))
                from.alpha = 0;
        }
        performWithoutAnimation([&] { place(*cell, from); });
        // The second placing happens inside the batch's animation block, so the cell travels from
        // its start to its final attributes.
        if (appearing_) place(*cell, a);
    }
    tiling_ = false;
}

void CollectionView::layoutSubviews() {
    if (!loaded_) {
        // The first pass with a data source loads everything; setting a new source leads back
        // here.
        if (dataSource_) reloadData();
        return;
    }
    if (frame().size != lastSize_) {
        // The list already has its new frame at this point, so a layout comparing with the list's
        // own width can find no difference. The second test compares with the width of the last
        // pass instead.
        bool invalidate = layout_->shouldInvalidateLayoutForBoundsChange(Rect(contentOffset(), frame().size)) ||
                          frame().width() != lastSize_.width;
        lastSize_ = frame().size;
        if (invalidate) prepare();
    }
    tile();
}

void CollectionView::didScroll() {
    if (!loaded_) return;
    tile();
}

// tile() places every kept cell again, so a flip also reaches those already on screen.
void CollectionView::transformDidChange() { tile(); }

bool CollectionView::scrollWheel(double dx, double dy) {
    // Under the flip, turning the wheel towards the member shows what lies visually below.
    return ScrollView::scrollWheel(dx, isInverted() ? -dy : dy);
}

bool CollectionView::handleTap(Point) {
    if (!tapAction_) return false;
    // Runs a copy, because the action may replace or clear tapAction_ while it is running.
    auto action = tapAction_;
    action();
    return true;
}

void CollectionView::cellTapped(CollectionViewCell& cell) {
    // The delegate may destroy the list while handling the selection; the expired pointer then
    // keeps the code below from touching its members.
    std::weak_ptr<bool> alive = alive_;
    // A cell that is animating out has no position any more: it selects nothing, but the tap
    // action still runs.
    if (auto ip = indexPathForCell(cell)) {
        selectItemAtIndexPath(*ip);
        if (delegate_) delegate_->didSelectItemAtIndexPath(*this, *ip);
    }
    if (!alive.expired() && tapAction_) {
        auto action = tapAction_;
        action();
    }
}

CollectionViewCell* CollectionView::cellForItemAtIndexPath(IndexPath ip) const {
    auto it = visible_.find(ip);
    return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<CollectionViewCell*> CollectionView::visibleCells() const {
    std::vector<CollectionViewCell*> out;
    for (auto& [ip, cell] : visible_) out.push_back(cell.get());
    return out;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const {
    std::vector<IndexPath> out;
    for (auto& [ip, cell] : visible_) out.push_back(ip);
    return out;
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell& cell) const {
    for (auto& [ip, c] : visible_)
        if (c.get() == &cell) return ip;
    return std::nullopt;
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point p) const {
    // Asks the layout for a small square around the point, then tests each frame exactly, since
    // the square can also touch neighbours.
    for (const auto& a : layout_->layoutAttributesForElementsInRect(Rect(p.x - 1, p.y - 1, 2, 2)))
        if (a.frame.contains(p)) return a.indexPath;
    return std::nullopt;
}

std::optional<LayoutAttributes> CollectionView::layoutAttributesForItemAtIndexPath(IndexPath ip) const {
    return layout_->layoutAttributesForItemAtIndexPath(ip);
}

void CollectionView::scrollToItemAtIndexPath(IndexPath ip, CollectionViewScrollPosition position, bool animated) {
    auto a = layout_->layoutAttributesForItemAtIndexPath(ip);
    if (!a) return;
    double h = frame().height();
    Point o = contentOffset();
    switch (position) {
        case CollectionViewScrollPosition::Top: o.y = a->frame.y() - contentInset().top; break;
        case CollectionViewScrollPosition::CenteredVertically: o.y = a->frame.midY() - h / 2; break;
        case CollectionViewScrollPosition::Bottom: o.y = a->frame.maxY() - h + contentInset().bottom; break;
        case CollectionViewScrollPosition::None:
            // Scrolls just as far as needed, and not at all for an item in full view. With an
            // offset of 100 and a height of 400, an item from 480 to 530 moves the offset to 130.
            if (a->frame.y() < o.y) o.y = a->frame.y();
            else if (a->frame.maxY() > o.y + h) o.y = a->frame.maxY() - h;
            break;
    }
    // Items near either end cannot reach the place asked for; the offset stops at the limit.
    o.y = std::clamp(o.y, minOffsetY(), maxOffsetY());
    setContentOffset(o, animated);
}

// Selects one item at most, and nothing when given no position. The delegate is not told;
// cellTapped() does that. An item out of view gets its look from makeCell() later.
void CollectionView::selectItemAtIndexPath(std::optional<IndexPath> ip) {
    for (auto& old : selected_)
        if (auto* c = cellForItemAtIndexPath(old)) c->setSelected(false);
    selected_.clear();
    if (!ip) return;
    selected_.push_back(*ip);
    if (auto* c = cellForItemAtIndexPath(*ip)) c->setSelected(true);
}

std::vector<IndexPath> CollectionView::indexPathsForSelectedItems() const { return selected_; }

// ---- batch updates ------------------------------------------------------------------------

void CollectionView::insertItemsAtIndexPaths(const std::vector<IndexPath>& ips) {
    // Outside a batch the call wraps itself in one: performBatchUpdates() opens pending_ and then
    // runs this method again, which now records the edit. The three methods below do the same.
    if (!pending_) return performBatchUpdates([&] { insertItemsAtIndexPaths(ips); });
    // Inserts are positions after the batch; deletes and reloads are positions before it. A move
    // goes from an old position to a new one.
    pending_->inserts.insert(pending_->inserts.end(), ips.begin(), ips.end());
}

void CollectionView::deleteItemsAtIndexPaths(const std::vector<IndexPath>& ips) {
    if (!pending_) return performBatchUpdates([&] { deleteItemsAtIndexPaths(ips); });
    pending_->deletes.insert(pending_->deletes.end(), ips.begin(), ips.end());
}

void CollectionView::reloadItemsAtIndexPaths(const std::vector<IndexPath>& ips) {
    if (!pending_) return performBatchUpdates([&] { reloadItemsAtIndexPaths(ips); });
    pending_->reloads.insert(pending_->reloads.end(), ips.begin(), ips.end());
}

void CollectionView::moveItemAtIndexPath(IndexPath from, IndexPath to) {
    if (!pending_) return performBatchUpdates([&] { moveItemAtIndexPath(from, to); });
    pending_->moves.emplace_back(from, to);
}

// The data source must hold its new contents by the time the updates return, because applyBatch()
// reads the counts right after.
void CollectionView::performBatchUpdates(const std::function<void()>& updates, std::function<void(bool)> completion) {
    if (pending_) {  // nested: part of the outer batch
        if (updates) updates();
        // Does not wait for the outer batch's animation.
        if (completion) pf::mainQueue().async([completion] { completion(true); });
        return;
    }
    pending_.emplace();
    if (updates) updates();
    Pending pending = std::move(*pending_);
    // Closed before the batch is applied, so an edit made from a callback meanwhile opens a batch
    // of its own.
    pending_.reset();
    applyBatch(std::move(pending), std::move(completion));
}

void CollectionView::applyBatch(Pending p, std::function<void(bool)> completion) {
    auto done = [completion](bool finished) {
        // Posted to the main queue, so the completion does not run inside the call that started
        // the batch.
        if (completion) pf::mainQueue().async([completion, finished] { completion(finished); });
    };
    if (!loaded_) {  // nothing shown yet: the next layout loads everything
        loadCounts();
        done(true);
        return;
    }
    std::vector<int> before = counts_;
    loadCounts();
    std::vector<int> after = counts_;

    // Old position -> new position of every item that stays.
    auto inSection = [](const std::vector<IndexPath>& ips, int s) {
        std::set<int> rows;
        for (auto& ip : ips)
            if (ip.section == s) rows.insert(ip.row);
        return rows;
    };
    std::map<IndexPath, IndexPath> moved;
    std::set<IndexPath> movedTo;
    for (auto& [from, to] : p.moves) {
        moved[from] = to;
        movedTo.insert(to);
    }
    // A batch cannot add or remove sections; another section count leads to the reload below.
    bool valid = before.size() == after.size();
    std::map<IndexPath, IndexPath> oldToNew;
    for (std::size_t s = 0; valid && s < after.size(); ++s) {
        int sec = int(s);
        std::set<int> deleted = inSection(p.deletes, sec), inserted = inSection(p.inserts, sec);
        // The staying rows keep their order and fill the new rows not reserved by an insert or a
        // move. With 5 rows, deleting row 1 and inserting row 0 leaves 0, 2, 3, 4, which become
        // rows 1 to 4.
        std::vector<int> staying;
        for (int r = 0; r < before[s]; ++r)
            if (!deleted.count(r) && !moved.count(IndexPath{sec, r})) staying.push_back(r);
        std::set<int> reserved = inserted;
        for (auto& to : movedTo)
            if (to.section == sec) reserved.insert(to.row);
        bool rangesOk = std::all_of(deleted.begin(), deleted.end(), [&](int r) { return r >= 0 && r < before[s]; }) &&
                        std::all_of(reserved.begin(), reserved.end(), [&](int r) { return r >= 0 && r < after[s]; });
        // This match also keeps staying[next++] within bounds: the unreserved rows are then
        // exactly as many as the staying ones.
        if (!rangesOk || int(staying.size() + reserved.size()) != after[s]) {
            valid = false;
            break;
        }
        std::size_t next = 0;
        for (int r = 0; r < after[s]; ++r)
            if (!reserved.count(r)) oldToNew[IndexPath{sec, staying[next++]}] = IndexPath{sec, r};
    }
    for (auto& [from, to] : moved) oldToNew[from] = to;
    if (!valid) {
        pf::logLine("ui: a collection batch update does not match the data source's counts; reloading everything");
        reloadData();
        done(true);
        return;
    }

    std::vector<CollectionViewUpdateItem> items;
    for (auto& ip : p.deletes) items.push_back({CollectionUpdateAction::Delete, ip, std::nullopt});
    for (auto& ip : p.inserts) items.push_back({CollectionUpdateAction::Insert, std::nullopt, ip});
    for (auto& ip : p.reloads) items.push_back({CollectionUpdateAction::Reload, ip, oldToNew.count(ip) ? oldToNew[ip] : ip});
    for (auto& [from, to] : p.moves) items.push_back({CollectionUpdateAction::Move, from, to});
    // Told before prepare(), while the layout still has its old frames and can note where items
    // came from.
    layout_->prepareForCollectionViewUpdates(items);
    prepare();

    // Cells of staying items follow them; deleted ones animate out; reloaded ones are made again.
    std::set<IndexPath> deletedSet(p.deletes.begin(), p.deletes.end()), reloadSet(p.reloads.begin(), p.reloads.end());
    std::map<IndexPath, std::shared_ptr<CollectionViewCell>> rekeyed;
    std::vector<std::pair<std::shared_ptr<CollectionViewCell>, LayoutAttributes>> leaving;
    for (auto& [ip, cell] : visible_) {
        if (deletedSet.count(ip)) {
            LayoutAttributes end;
            if (auto f = layout_->finalLayoutAttributesForDisappearingItemAtIndexPath(ip)) {
                end = *f;
                end.indexPath = ip;
            } else {
                end.indexPath = ip;
                end.frame = cell->frame();
                // The cell's frame is already mirrored and place() will mirror it again. Applying
                // the formula twice gives the start value back, so the cell fades out where it
                // stands.
                if (isInverted()) end.frame.origin.y = 2 * contentOffset().y + frame().height() - end.frame.y() - end.frame.height();
                end.alpha = 0;
            }
            leaving.emplace_back(cell, end);
        } else if (reloadSet.count(ip) || !oldToNew.count(ip)) {
            // tile() finds no cell at the new position and asks the data source for one, often
            // getting this same cell from the pool.
            recycle(cell, ip);
        } else {
            rekeyed[oldToNew[ip]] = cell;
        }
    }
    // Done before tiling, so that tile() finds the staying cells under their new positions and
    // moves them instead of making new ones.
    visible_ = std::move(rekeyed);
    std::set<IndexPath> appearing(p.inserts.begin(), p.inserts.end());
    // This matters only for moved items that had no cell before; the others are found in visible_.
    appearing.insert(movedTo.begin(), movedTo.end());
    std::vector<std::pair<std::shared_ptr<CollectionViewCell>, IndexPath>> gone;
    for (auto& [cell, end] : leaving) {
        // Out of visible_, so tile() leaves these cells alone, but still within reach of a reload
        // or the destructor.
        disappearing_.push_back(cell);
        gone.emplace_back(cell, end.indexPath);
    }
    std::weak_ptr<bool> alive = alive_;
    // Points to a local set, so it has to be cleared again before this method returns.
    appearing_ = &appearing;
    animate(kBatchUpdateDuration, 0, AnimationCurveEaseInOut,
            [&] {
                for (auto& [cell, end] : leaving) place(*cell, end);
                tile();
            },
            [this, alive, gone, done](bool finished) {
                // The list may be gone when the animation ends; the cells are then left alone, but
                // the completion is still called.
                if (!alive.expired()) {
                    for (auto& [cell, ip] : gone) {
                        auto it = std::find(disappearing_.begin(), disappearing_.end(), cell);
                        if (it == disappearing_.end()) continue;  // a reload took it already
                        disappearing_.erase(it);
                        recycle(cell, ip);
                    }
                }
                done(finished);
            });
    appearing_ = nullptr;
    layout_->finalizeCollectionViewUpdates();
}

}  // namespace ui
