/*
 * Lays out a long list of rows and gives cells to the ones in view, taking them back as rows
 * scroll out. computeGeometry() reads counts and heights from the data source and the delegate,
 * restack() turns the heights into positions and a content size, and tile(), run by layout and by
 * scrolling, recycles cells, shows new ones and measures automatic heights. These steps share
 * sections_ (geometry), visible_ (cells in use, by row) and pool_ (spare cells, by reuse
 * identifier). After a height changes, restack() must run before tile(), or cells are placed from
 * stale positions. Cells move between rows, so taps and swipes look their row up in visible_ when
 * they happen.
 */
#include "platform/ui/table_view.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/ui/button.h"
#include "platform/ui/gestures.h"
#include "platform/ui/label.h"

namespace ui {

namespace {

constexpr double kAutomaticSupplementaryHeight = 28;
// Tiling passes at most: each measures one row more when the one before changed a height.
constexpr int kTilePasses = 64;

// Stands in when the table has no delegate, so heights come from the same virtual calls either
// way. It is made once and never destroyed. Its methods run with tableView.delegate() null, which
// is why they test it.
TableViewDelegate& defaults() {
    static TableViewDelegate* d = new TableViewDelegate();
    return *d;
}

}  // namespace

// ---- delegate defaults --------------------------------------------------------------

double TableViewDelegate::heightForRowAtIndexPath(TableView& tableView, IndexPath) { return tableView.rowHeight(); }

// A height of 0 or more set on the table wins; a negative one means automatic. The delegate's view
// is asked for only when the title is empty, and is used here just to learn whether there is one:
// makeSupplementary() asks again when the header comes into view.
double TableViewDelegate::heightForHeaderInSection(TableView& tableView, int section) {
    if (tableView.sectionHeaderHeight() >= 0) return tableView.sectionHeaderHeight();
    bool has = (tableView.dataSource() && !tableView.dataSource()->titleForHeaderInSection(tableView, section).empty()) ||
               (tableView.delegate() && tableView.delegate()->viewForHeaderInSection(tableView, section));
    return has ? kAutomaticSupplementaryHeight : 0;
}

// Works as the header's height does, from the footer's own property, title and view.
double TableViewDelegate::heightForFooterInSection(TableView& tableView, int section) {
    if (tableView.sectionFooterHeight() >= 0) return tableView.sectionFooterHeight();
    bool has = (tableView.dataSource() && !tableView.dataSource()->titleForFooterInSection(tableView, section).empty()) ||
               (tableView.delegate() && tableView.delegate()->viewForFooterInSection(tableView, section));
    return has ? kAutomaticSupplementaryHeight : 0;
}

// ---- table ------------------------------------------------------------------------------

TableView::TableView(Rect frame, TableViewStyle style) : ScrollView(frame), style_(style) {
    setBackgroundColor(style == TableViewStyle::Grouped ? Color::rgb(0xEFEFF4) : Color::whiteColor());
}

TableView::~TableView() {
    // Cells are shared and may outlive the table, so their raw pointers back to it are cleared;
    // the swipe handler set in showCell() does nothing once the pointer is null.
    for (auto& [ip, cell] : visible_) cell->table_ = nullptr;
    for (auto& [id, cells] : pool_)
        for (auto& cell : cells) cell->table_ = nullptr;
}

// Only asks for a layout: tile() reads the counts while loaded_ is false. Once it is true, a new
// source's counts and heights are read by reloadData().
void TableView::setDataSource(TableViewDataSource* dataSource) {
    dataSource_ = dataSource;
    setNeedsLayout();
}

void TableView::setDelegate(TableViewDelegate* delegate) {
    delegate_ = delegate;
    setScrollDelegate(delegate);
}

void TableView::setTableHeaderView(std::shared_ptr<View> view) {
    if (headerView_) headerView_->removeFromSuperview();
    headerView_ = std::move(view);
    if (headerView_) addSubview(headerView_);
    // Before the first load there is nothing to move, and computeGeometry() will stack the view
    // with the rest. Afterwards every section shifts by the view's height, so positions and then
    // cells are worked out again. The height comes from the view's own frame; restack() replaces
    // its width.
    if (loaded_) {
        restack();
        tile();
    }
}

void TableView::setTableFooterView(std::shared_ptr<View> view) {
    if (footerView_) footerView_->removeFromSuperview();
    footerView_ = std::move(view);
    if (footerView_) addSubview(footerView_);
    // The footer view lies after the last section, so only its own place and the content size
    // depend on it.
    if (loaded_) {
        restack();
        tile();
    }
}

void TableView::registerCell(const std::string& reuseIdentifier, CellFactory factory) {
    factories_[reuseIdentifier] = std::move(factory);
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& reuseIdentifier) {
    auto& pool = pool_[reuseIdentifier];
    if (!pool.empty()) {
        // The cell may still be on screen, waiting in recycledShown_; if showCell() takes it in
        // this pass, hideRecycled() finds it in visible_ and leaves it shown. Selection is cleared
        // before prepareForReuse(), and showCell() sets it again for the new row.
        auto cell = std::move(pool.back());
        pool.pop_back();
        cell->setSelected(false);
        cell->prepareForReuse();
        return cell;
    }
    auto it = factories_.find(reuseIdentifier);
    if (it == factories_.end() || !it->second) return nullptr;
    auto cell = it->second();
    if (!cell) return nullptr;
    // The identifier is stamped on the cell because recycle() picks the pool by it. A fresh cell
    // does not get prepareForReuse().
    cell->reuseIdentifier_ = reuseIdentifier;
    ++cellsCreated_;
    return cell;
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& reuseIdentifier, IndexPath) {
    if (auto cell = dequeueReusableCell(reuseIdentifier)) return cell;
    pf::logLine("ui: no cell registered under \"" + reuseIdentifier + "\"; a plain cell is used");
    ++cellsCreated_;
    // The plain cell carries the identifier, so once recycled it is pooled under it and the next
    // dequeue finds it without another log line.
    return std::make_shared<TableViewCell>(TableViewCellStyle::Default, reuseIdentifier);
}

int TableView::numberOfRowsInSection(int section) const {
    // Answers from the loaded geometry, not from the data source. An unknown section gives 0, so a
    // row check against this count also fails for it.
    if (section < 0 || section >= int(sections_.size())) return 0;
    return int(sections_[std::size_t(section)].heights.size());
}

// ---- geometry ------------------------------------------------------------------------------

void TableView::computeGeometry() {
    sections_.clear();
    if (!dataSource_) return;
    TableViewDelegate& d = delegate_ ? *delegate_ : defaults();
    // Negative counts from the data source are taken as 0, since they become vector sizes.
    int count = std::max(0, dataSource_->numberOfSectionsInTableView(*this));
    // All sections exist before the delegate is asked for heights, so a callback that queries the
    // table sees the new section count; sections after the current one still report no rows.
    sections_.resize(std::size_t(count));
    for (int s = 0; s < count; ++s) {
        auto& sec = sections_[std::size_t(s)];
        int rows = std::max(0, dataSource_->numberOfRowsInSection(*this, s));
        sec.heights.assign(std::size_t(rows), 0);
        sec.automatic.assign(std::size_t(rows), false);
        sec.measured.assign(std::size_t(rows), false);
        sec.headerHeight = std::max(0.0, d.heightForHeaderInSection(*this, s));
        sec.footerHeight = std::max(0.0, d.heightForFooterInSection(*this, s));
        computeRowHeights(s);
    }
    restack();
}

// A negative height marks the row automatic and stores the estimate in its place. With a row
// height of -1 and an estimate of 60, the row counts as 60 points until measure() replaces that.
// An estimate of 0 or less falls back to 44.
void TableView::computeRowHeights(int section) {
    TableViewDelegate& d = delegate_ ? *delegate_ : defaults();
    auto& sec = sections_[std::size_t(section)];
    double estimate = estimatedRowHeight_ > 0 ? estimatedRowHeight_ : 44;
    for (std::size_t r = 0; r < sec.heights.size(); ++r) {
        double h = d.heightForRowAtIndexPath(*this, IndexPath{section, int(r)});
        sec.automatic[r] = h < 0;
        sec.measured[r] = false;
        sec.heights[r] = h < 0 ? estimate : h;
    }
}

// Places everything from the heights alone, top to bottom. With a 50 point header view, a 28 point
// section header, rows of 44 and 60 and no footer, the section's top is 50, its row tops are 0 and
// 44, its rowsHeight is 104, and the next section starts at 182. Cells are not moved here; tile()
// does that.
void TableView::restack() {
    double y = headerView_ ? headerView_->frame().height() : 0;
    double width = frame().width();
    if (headerView_) headerView_->setFrame(Rect(0, 0, width, headerView_->frame().height()));
    for (auto& sec : sections_) {
        sec.top = y;
        sec.tops.resize(sec.heights.size());
        double rowY = 0;
        for (std::size_t r = 0; r < sec.heights.size(); ++r) {
            sec.tops[r] = rowY;
            rowY += sec.heights[r];
        }
        sec.rowsHeight = rowY;
        y += sec.headerHeight + rowY + sec.footerHeight;
    }
    if (footerView_) {
        footerView_->setFrame(Rect(0, y, width, footerView_->frame().height()));
        y += footerView_->frame().height();
    }
    setContentSize(Size{width, y});
}

// Does not check its argument: the path must name a loaded row. In the example at restack(), row 1
// gives 50 + 28 + 44 = 122.
double TableView::rowTop(IndexPath ip) const {
    const auto& sec = sections_[std::size_t(ip.section)];
    return sec.top + sec.headerHeight + sec.tops[std::size_t(ip.row)];
}

// An unknown path gives an empty rectangle. For an automatic row not measured yet, the place and
// height rest on estimates and may change once rows are shown.
Rect TableView::rectForRowAtIndexPath(IndexPath ip) const {
    if (ip.section < 0 || ip.section >= int(sections_.size()) || ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section))
        return Rect();
    return Rect(0, rowTop(ip), frame().width(), sections_[std::size_t(ip.section)].heights[std::size_t(ip.row)]);
}

Rect TableView::rectForHeaderInSection(int section) const {
    if (section < 0 || section >= int(sections_.size())) return Rect();
    const auto& sec = sections_[std::size_t(section)];
    return Rect(0, sec.top, frame().width(), sec.headerHeight);
}

// ---- tiling --------------------------------------------------------------------------------

void TableView::layoutSubviews() {
    // Text wraps differently at another width, so all measures are forgotten; the old heights stay
    // as estimates until the rows are in view. lastWidth_ starts at -1, so the first layout comes
    // through here as well. The refresh control is placed here because restack() does not handle
    // it; its bottom edge touches the top of the content.
    if (frame().width() != lastWidth_) {
        lastWidth_ = frame().width();
        for (auto& sec : sections_) std::fill(sec.measured.begin(), sec.measured.end(), false);
        if (refreshControl_) refreshControl_->setFrame(Rect(0, -RefreshControl::kHeight, lastWidth_, RefreshControl::kHeight));
        restack();
    }
    tile();
}

void TableView::tile() {
    // The data source and the delegate are called during the passes. If one of them scrolls the
    // table, didScroll() comes back here, and a nested run would change visible_ while the outer
    // one works on it.
    if (tiling_) return;
    if (!dataSource_) return hideRecycled();
    tiling_ = true;
    if (!loaded_) {
        loaded_ = true;
        computeGeometry();
    }
    // A measure that changes a row's height moves the rows after it: the rows in view are worked out again
    // before another is measured, so a row pushed out by a taller one above it is never measured (a row of a
    // long text costs milliseconds, and estimates put many rows where one shows).
    for (int pass = 0; pass < kTilePasses; ++pass) {
        double top = contentOffset().y, bottom = top + frame().height();
        std::vector<IndexPath> needed;
        for (int s = 0; s < int(sections_.size()); ++s) {
            const auto& sec = sections_[std::size_t(s)];
            double rowsTop = sec.top + sec.headerHeight;
            // The visible band is half open: rows that end exactly at its top or start exactly at
            // its bottom are out.
            if (rowsTop >= bottom || rowsTop + sec.rowsHeight <= top || sec.heights.empty()) continue;
            // First row whose bottom edge lies below the visible top.
            auto first = std::upper_bound(sec.tops.begin(), sec.tops.end(), top - rowsTop) - sec.tops.begin();
            // upper_bound gives the first row that starts below the visible top, so the row before
            // it is the one the top cuts. With row tops 0, 44 and 104 and a visible top 50 points
            // into the rows, it gives 2 and the walk starts at row 1. When the top lies above the
            // first row it gives 0, and the max keeps the index from going negative.
            std::size_t r = std::size_t(std::max<std::ptrdiff_t>(0, first - 1));
            for (; r < sec.heights.size() && rowsTop + sec.tops[r] < bottom; ++r)
                if (rowsTop + sec.tops[r] + sec.heights[r] > top) needed.push_back(IndexPath{s, int(r)});
        }
        // The search relies on needed being sorted, which holds because it is filled by section
        // and then by row. Rows to drop are gathered first because recycle() erases from visible_,
        // which must not happen while it is walked.
        std::vector<IndexPath> gone;
        for (auto& [ip, cell] : visible_)
            if (!std::binary_search(needed.begin(), needed.end(), ip)) gone.push_back(ip);
        // Recycling comes before showing, so the cells just given back can serve the rows coming
        // in.
        for (auto& ip : gone) recycle(ip);
        bool changed = false;
        for (auto& ip : needed) {
            // A row on screen is measured again too once the width changed (layoutSubviews forgets the
            // measures): its text wraps otherwise.
            if (!visible_.count(ip)) showCell(ip);
            if (measure(ip)) {
                changed = true;
                break;
            }
        }
        if (!changed) break;
        // For example, at offset 0 with a 400 point view and 44 point estimates, ten rows are
        // needed. If row 0 measures 120, the next pass needs only rows 0 to 7, and rows 8 and 9
        // never get a cell.
        restack();
    }
    // Every shown cell is placed again, not only the new ones, since a height change above moves
    // cells that were already there.
    for (auto& [ip, cell] : visible_)
        cell->setFrame(Rect(0, rowTop(ip), frame().width(), sections_[std::size_t(ip.section)].heights[std::size_t(ip.row)]));
    tileSupplementary(contentOffset().y, contentOffset().y + frame().height());
    hideRecycled();
    tiling_ = false;
}

bool TableView::measure(const IndexPath& ip) {
    auto& sec = sections_[std::size_t(ip.section)];
    if (!sec.automatic[std::size_t(ip.row)] || sec.measured[std::size_t(ip.row)]) return false;
    // Rows reached through measureFrom() may have no cell yet, and one is needed to measure with.
    if (!visible_.count(ip)) showCell(ip);
    auto& cell = visible_[ip];
    // The cell gets the table's width before it is asked for its size, so that its text wraps as
    // it will on screen.
    cell->setFrame(Rect(0, rowTop(ip), frame().width(), sec.heights[std::size_t(ip.row)]));
    // At least 1 point, so each measured row takes up room and measureFrom() gets nearer its goal
    // with each one.
    const double h = std::max(1.0, cell->sizeThatFits(Size{frame().width(), 0}).height);
    sec.measured[std::size_t(ip.row)] = true;
    if (h == sec.heights[std::size_t(ip.row)]) return false;
    // Only the height is stored; the tops of later rows are stale until the caller, told by the
    // true result, calls restack().
    sec.heights[std::size_t(ip.row)] = h;
    return true;
}

// Fixed rows count towards the height with no measuring. To fill 400 points from a row with
// heights 120, 150 and 200 ahead, three rows are visited and the loop stops at 470. Only heights
// matter on the way, so one restack() at the end is enough. Cells made here stay in visible_ even
// out of view, until tile() recycles them.
void TableView::measureFrom(IndexPath ip, int step, double height) {
    const auto& sec = sections_[std::size_t(ip.section)];
    bool changed = false;
    for (double filled = 0; ip.row >= 0 && ip.row < int(sec.heights.size()) && filled < height; ip.row += step) {
        changed = measure(ip) || changed;
        filled += sec.heights[std::size_t(ip.row)];
    }
    if (changed) restack();
}

void TableView::showCell(const IndexPath& ip) {
    auto cell = dataSource_->cellForRowAtIndexPath(*this, ip);
    if (!cell) {
        pf::logLine("ui: the data source gave no cell; a plain cell is used");
        cell = std::make_shared<TableViewCell>();
    }
    cell->table_ = this;
    // A cell passes through here each time it is shown, so the flag keeps it to one recognizer for
    // its whole life.
    if (!cell->rowSwipeInstalled_) {
        cell->rowSwipeInstalled_ = true;
        // The cell owns the recognizer, so a strong pointer in its handler would keep the cell
        // alive for good. The row is looked up at the time of the swipe, as the cell may serve
        // another one by then.
        std::weak_ptr<View> weakCell = cell;
        cell->addGestureRecognizer(std::make_shared<SwipeGestureRecognizer>(
            [weakCell](SwipeGestureRecognizer&) {
                auto c = std::dynamic_pointer_cast<TableViewCell>(weakCell.lock());
                if (!c || !c->table_) return;
                if (auto ip = c->table_->indexPathForCell(*c)) c->table_->showRowActions(*ip);
            },
            SwipeLeft));
    }
    // A pooled cell is still a subview of the table and is not added again. Index 0 puts new cells
    // behind the section headers and footers.
    if (cell->superview() != this) insertSubview(cell, 0);
    cell->setHidden(false);
    // selected_ is what counts, not the cell's own state: a selected row that scrolls out and back
    // is shown selected again, whichever cell it gets.
    cell->setSelected(selected_ && *selected_ == ip);
    if (separatorInset_) cell->setSeparatorInset(*separatorInset_);
    if (layoutMargins_) cell->setLayoutMargins(*layoutMargins_);
    // Entered before the delegate is told, so willDisplayCell() can already find the cell by its
    // row.
    visible_[ip] = cell;
    if (delegate_) delegate_->willDisplayCell(*this, *cell, ip);
}

// The path must not be a reference to the key inside visible_, because it is still used after that
// entry is erased. The callers pass copies.
void TableView::recycle(const IndexPath& ip) {
    auto it = visible_.find(ip);
    if (it == visible_.end()) return;
    // Holds the cell through the erase and the delegate call that follows.
    auto cell = it->second;
    // The buttons are a subview of the cell and would otherwise turn up on the next row that uses
    // it.
    if (rowActionsRow_ && *rowActionsRow_ == ip) hideRowActions();
    visible_.erase(it);
    if (delegate_) delegate_->didEndDisplayingCell(*this, *cell, ip);
    // The data source may have handed out the same cell for another row.
    for (auto& [other, c] : visible_)
        if (c == cell) return;
    // Without an identifier the cell could not be dequeued again, so it leaves the table instead
    // of being pooled.
    if (cell->reuseIdentifier().empty()) {
        cell->table_ = nullptr;
        cell->removeFromSuperview();
        return;
    }
    // The weak entry is made first, as the next line moves the pointer away.
    recycledShown_.push_back(cell);
    pool_[cell->reuseIdentifier()].push_back(std::move(cell));
}

void TableView::hideRecycled() {
    // The list is emptied as it is taken, so each cell is looked at once. One that was dequeued
    // again since its recycling is found in visible_ and stays as it is.
    for (auto& weak : std::exchange(recycledShown_, {})) {
        auto cell = weak.lock();
        if (!cell) continue;
        bool shown = false;
        for (auto& [ip, c] : visible_) shown = shown || c == cell;
        if (!shown) cell->setHidden(true);
    }
}

// The delegate's view goes before the title. The data source must be set, which tile() makes sure
// of. In the built view the label keeps 15 points free on each side: a 320 point table gives it
// 290.
std::shared_ptr<View> TableView::makeSupplementary(int section, bool header, double height) {
    std::shared_ptr<View> view;
    if (delegate_) view = header ? delegate_->viewForHeaderInSection(*this, section) : delegate_->viewForFooterInSection(*this, section);
    if (!view) {
        std::string title = header ? dataSource_->titleForHeaderInSection(*this, section)
                                   : dataSource_->titleForFooterInSection(*this, section);
        view = std::make_shared<View>(Rect(0, 0, frame().width(), height));
        view->setBackgroundColor(style_ == TableViewStyle::Plain ? Color::rgb(0xF7F7F7) : Color::clearColor());
        auto label = std::make_shared<Label>(Rect(15, 0, std::max(0.0, frame().width() - 30), height), title);
        label->setFont(header ? Font::boldSystem(15) : Font::system(13));
        label->setTextColor(header ? Color::darkGrayColor() : Color::grayColor());
        // tileSupplementary() sets the outer view's frame on every pass; the mask lets the label
        // follow a new width.
        label->setAutoresizingMask(FlexibleSize);
        view->addSubview(label);
    }
    addSubview(view);
    return view;
}

void TableView::tileSupplementary(double top, double bottom) {
    for (int s = 0; s < int(sections_.size()); ++s) {
        const auto& sec = sections_[std::size_t(s)];
        for (bool header : {true, false}) {
            // The header sits at its section's top and scrolls away with it; it is not held at the
            // edge of the view.
            double y = header ? sec.top : sec.top + sec.headerHeight + sec.rowsHeight;
            double h = header ? sec.headerHeight : sec.footerHeight;
            auto key = std::make_pair(s, header);
            auto it = supplementary_.find(key);
            bool shown = h > 0 && y < bottom && y + h > top;
            if (!shown) {
                if (it != supplementary_.end()) {
                    // Headers and footers are not pooled: one that leaves the view is dropped and
                    // made anew when it returns.
                    it->second->removeFromSuperview();
                    supplementary_.erase(it);
                }
                continue;
            }
            if (it == supplementary_.end()) it = supplementary_.emplace(key, makeSupplementary(s, header, h)).first;
            it->second->setFrame(Rect(0, y, frame().width(), h));
        }
    }
    // Drop views of sections that no longer exist.
    for (auto it = supplementary_.begin(); it != supplementary_.end();) {
        if (it->first.first >= int(sections_.size())) {
            it->second->removeFromSuperview();
            it = supplementary_.erase(it);
        } else {
            ++it;
        }
    }
}

View* TableView::headerViewForSection(int section) const {
    auto it = supplementary_.find(std::make_pair(section, true));
    return it == supplementary_.end() ? nullptr : it->second.get();
}

// ---- reloading -------------------------------------------------------------------------------

void TableView::reloadData() {
    // Lets cellTapped() tell that the rows were loaded again after the press it remembers.
    ++reloads_;
    // Set here so that tile() does not read the whole geometry a second time.
    loaded_ = true;
    hideRowActions();
    std::vector<IndexPath> all;
    for (auto& [ip, cell] : visible_) all.push_back(ip);
    for (auto& ip : all) recycle(ip);
    for (auto& [key, view] : supplementary_) view->removeFromSuperview();
    supplementary_.clear();
    // The selection is dropped because its path may name another row now. The delegate is not
    // told.
    selected_.reset();
    computeGeometry();
    tile();
}

// For rows whose content changed, not their number: the counts are not asked again, and unknown
// paths are skipped. A recycled row in view is missing from visible_, so tile() asks the data
// source for its cell anew. The selection stays. Before the first load there is nothing to do, as
// that will read everything.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths) {
    if (!loaded_ || !dataSource_) return;
    TableViewDelegate& d = delegate_ ? *delegate_ : defaults();
    for (auto& ip : indexPaths) {
        if (ip.section < 0 || ip.section >= int(sections_.size()) || ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section))
            continue;
        recycle(ip);
        auto& sec = sections_[std::size_t(ip.section)];
        double h = d.heightForRowAtIndexPath(*this, ip);
        sec.automatic[std::size_t(ip.row)] = h < 0;
        sec.measured[std::size_t(ip.row)] = false;
        if (h >= 0) sec.heights[std::size_t(ip.row)] = h;  // automatic rows keep their height as the estimate
    }
    restack();
    tile();
}

// ---- queries -----------------------------------------------------------------------------------

TableViewCell* TableView::cellForRowAtIndexPath(IndexPath indexPath) const {
    auto it = visible_.find(indexPath);
    return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() const {
    std::vector<TableViewCell*> out;
    for (auto& [ip, cell] : visible_) out.push_back(cell.get());
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
    std::vector<IndexPath> out;
    for (auto& [ip, cell] : visible_) out.push_back(ip);
    return out;
}

// Looks only through the rows that have cells, so a pooled cell has no path.
std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
    for (auto& [ip, c] : visible_)
        if (c.get() == &cell) return ip;
    return std::nullopt;
}

std::size_t TableView::pooledCells(const std::string& reuseIdentifier) const {
    auto it = pool_.find(reuseIdentifier);
    return it == pool_.end() ? 0 : it->second.size();
}

void TableView::scrollToRowAtIndexPath(IndexPath ip, ScrollPosition position, bool animated) {
    // Before the first layout no rows are loaded and every path would look unknown.
    if (!loaded_) tile();
    if (ip.section < 0 || ip.section >= int(sections_.size()) || ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section))
        return;
    // The rows that will show beside the target are measured first, from it towards the far edge, so the
    // offset is worked out from their heights, not from estimates that put many rows in view.
    const double h = frame().height();
    switch (position) {
        case ScrollPosition::Top: measureFrom(ip, 1, h); break;
        case ScrollPosition::Bottom: measureFrom(ip, -1, h); break;
        case ScrollPosition::Middle:
            measureFrom(ip, 1, h / 2);
            measureFrom(ip, -1, h / 2);
            break;
        // A height of 0 ends the loop before its first row, so nothing is measured ahead.
        case ScrollPosition::None: measureFrom(ip, 1, 0); break;
    }
    // Measuring rows on the way may move the target: settle in a few passes.
    for (int pass = 0; pass < 3; ++pass) {
        Rect r = rectForRowAtIndexPath(ip);
        EdgeInsets in = contentInset();
        double y = contentOffset().y;
        switch (position) {
            // The insets are kept clear. With a top inset of 64, a row at 1000 gives an offset of
            // 936. For the bottom, a row ending at 1044 in a 400 point view with an inset of 49
            // gives 693, so the view ends at 1093, 49 points below the row.
            case ScrollPosition::Top: y = r.y() - in.top; break;
            case ScrollPosition::Middle: y = r.midY() - h / 2; break;
            case ScrollPosition::Bottom: y = r.maxY() - h + in.bottom; break;
            case ScrollPosition::None:
                // Moves only when the row is cut off, and then just far enough to show the edge
                // that was hidden.
                if (r.y() < y + in.top)
                    y = r.y() - in.top;
                else if (r.maxY() > y + h - in.bottom)
                    y = r.maxY() - h + in.bottom;
                break;
        }
        y = std::clamp(y, minOffsetY(), maxOffsetY());
        setContentOffset(Point{contentOffset().x, y}, animated);
        // Scrolling can show and measure rows above the target. If its place is unchanged
        // afterwards, the offset is final.
        if (rectForRowAtIndexPath(ip) == r) break;
    }
    tile();  // rows measured out of view go back to the pool; those in view take their places
}

// ---- selection ---------------------------------------------------------------------------------

void TableView::selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, ScrollPosition position) {
    if (selected_)
        if (auto* old = cellForRowAtIndexPath(*selected_)) old->setSelected(false, animated);
    // Stored before scrolling, so a cell that comes into view on the way is already shown
    // selected; the last line covers a cell that was there before.
    selected_ = indexPath;
    if (!indexPath) return;
    if (position != ScrollPosition::None) scrollToRowAtIndexPath(*indexPath, position, animated);
    if (auto* cell = cellForRowAtIndexPath(*indexPath)) cell->setSelected(true, animated);
}

void TableView::deselectRowAtIndexPath(IndexPath indexPath, bool animated) {
    if (auto* cell = cellForRowAtIndexPath(indexPath)) cell->setSelected(false, animated);
    if (selected_ && *selected_ == indexPath) selected_.reset();
}

void TableView::cellPressed(const TableViewCell& cell) {
    pressed_.reset();
    auto ip = indexPathForCell(cell);
    if (!ip || !dataSource_) return;
    // The identifier is read at the press, while the row is still the one touched; after a reload
    // the path may lead to a different item.
    pressed_ = PressedRow{*ip, dataSource_->identifierForRowAtIndexPath(*this, *ip), reloads_};
}

// Asks the data source row by row and takes the first match, so a long list costs a call for each
// row before it.
std::optional<IndexPath> TableView::rowWithIdentifier(const std::string& identifier) {
    if (identifier.empty() || !dataSource_) return std::nullopt;
    for (int s = 0; s < int(sections_.size()); ++s)
        for (int r = 0; r < numberOfRowsInSection(s); ++r)
            if (dataSource_->identifierForRowAtIndexPath(*this, IndexPath{s, r}) == identifier) return IndexPath{s, r};
    return std::nullopt;
}

// True means the tap was used up, even if nothing got selected; false means the cell is not on any
// row.
bool TableView::cellTapped(TableViewCell& cell) {
    auto ip = indexPathForCell(cell);
    if (!ip) return false;
    // The tap acts on the row it went down on: rows loaded again meanwhile (a burst of messages moving the
    // list) put another one under the finger, or the pressed row's cell in another row's place.
    if (auto press = std::exchange(pressed_, std::nullopt)) {
        // Say row 3 showing "a" is pressed, and a reload before the release puts a new row above
        // it: the counts differ, "a" is found at row 4, and row 4 is selected. Without a reload
        // the pressed path is taken as it is, and without a recorded press the cell's own row is
        // used.
        ip = press->reloads == reloads_ ? std::optional(press->indexPath) : rowWithIdentifier(press->identifier);
        if (!ip) return true;
    }
    if (rowActionsRow_) {
        hideRowActions();
        return true;
    }
    if (!allowsSelection_) return true;
    // The delegate may reload or drop the table during the calls below; these hold the cell and
    // the table until the method returns.
    auto keepCell = cell.weak_from_this().lock();
    auto keepTable = weak_from_this().lock();
    // The old row is cleared and reported before the new one is set, so the delegate sees no
    // selection in between. Tapping the selected row again skips this but still reports the
    // selection.
    if (selected_ && *selected_ != *ip) {
        IndexPath old = *selected_;
        selected_.reset();
        if (auto* c = cellForRowAtIndexPath(old)) c->setSelected(false);
        if (delegate_) delegate_->didDeselectRowAtIndexPath(*this, old);
    }
    selected_ = *ip;
    // The cell is looked up again because the row selected may not be the one the tapped cell
    // shows.
    if (auto* shown = cellForRowAtIndexPath(*ip)) shown->setSelected(true);
    if (delegate_) delegate_->didSelectRowAtIndexPath(*this, *ip);
    return true;
}

// ---- swipe buttons -----------------------------------------------------------------------------

bool TableView::showRowActions(IndexPath indexPath) {
    // Only one row has its buttons out at a time.
    hideRowActions();
    auto it = visible_.find(indexPath);
    if (!delegate_ || it == visible_.end()) return false;
    auto actions = delegate_->editActionsForRowAtIndexPath(*this, indexPath);
    if (actions.empty()) return false;
    auto& cell = it->second;
    constexpr double kButtonWidth = 88;
    double height = cell->bounds().height();
    double width = kButtonWidth * double(actions.size());
    auto strip = std::make_shared<View>(Rect(cell->bounds().width() - width, 0, width, height));
    strip->setAccessibilityIdentifier("rowActions");
    // Outermost first: the first action sits at the right edge.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto action = actions[i];
        // With two actions on a 320 point wide cell the strip is 176 wide and starts at 144; the
        // first action sits at 88 inside it and the second at 0.
        double x = width - kButtonWidth * double(i + 1);
        auto button = std::make_shared<Button>(ButtonType::Custom, Rect(x, 0, kButtonWidth, height));
        button->setTitle(action.title);
        button->setTitleColor(Color::whiteColor());
        button->setTitleFont(Font::system(15));
        button->setBackgroundColor(action.backgroundColor);
        button->setAccessibilityIdentifier(action.title);
        // The table holds the strip and so its buttons; a strong pointer here would make a cycle
        // that keeps them all alive.
        std::weak_ptr<View> weakTable = weak_from_this();
        button->addTarget(TouchUpInside, [weakTable, action, indexPath](Control&) {
            auto table = std::static_pointer_cast<TableView>(weakTable.lock());
            if (!table) return;
            table->hideRowActions();
            if (action.handler) action.handler(indexPath);
        });
        strip->addSubview(button);
    }
    cell->addSubview(strip);
    rowActionsView_ = strip;
    rowActionsRow_ = indexPath;
    return true;
}

void TableView::hideRowActions() {
    if (rowActionsView_) rowActionsView_->removeFromSuperview();
    rowActionsView_.reset();
    rowActionsRow_.reset();
}

// ---- refresh ------------------------------------------------------------------------------------

void TableView::setRefreshControl(std::shared_ptr<RefreshControl> control) {
    if (refreshControl_) refreshControl_->removeFromSuperview();
    refreshControl_ = std::move(control);
    if (refreshControl_) {
        refreshControl_->setFrame(Rect(0, -RefreshControl::kHeight, frame().width(), RefreshControl::kHeight));
        insertSubview(refreshControl_, 0);
    }
}

bool TableView::scrollWheel(double dx, double dy) {
    // Takes only mostly vertical turns upward with the table already at its top; all others reset
    // the pull and scroll as usual.
    if (refreshControl_ && dy < 0 && std::abs(dy) >= std::abs(dx) && contentOffset().y <= minOffsetY()) {
        auto now = std::chrono::steady_clock::now();
        // A pause of more than 600 ms starts the pull afresh. Three turns of -30, each soon after
        // the last, add up to 90, and once the sum reaches the control's height it is handed over
        // as a drag of just that length.
        if (now - lastWheelPull_ > std::chrono::milliseconds(600)) wheelPull_ = 0;
        lastWheelPull_ = now;
        wheelPull_ -= dy;
        if (wheelPull_ >= RefreshControl::kHeight) {
            wheelPull_ = 0;
            refreshControl_->dragEnded(RefreshControl::kHeight);
        }
        return true;
    }
    wheelPull_ = 0;
    return ScrollView::scrollWheel(dx, dy);
}

void TableView::willEndDragging() {
    // The distance pulled past the top: with a lowest offset of -64 and the content at -130 it is
    // 66. It is negative when the table is scrolled down.
    if (refreshControl_) refreshControl_->dragEnded(minOffsetY() - contentOffset().y);
}

}  // namespace ui
