#pragma once
// Table views with real cell reuse: only rows inside the visible area have
// cells. A row that scrolls out gives its cell back to the pool of its reuse
// identifier; dequeueing takes a pooled cell (calling prepareForReuse) before
// making a new one from the registered factory. Heights are fixed, from the
// delegate, or automatic (measured with the cell's sizeThatFits when the row
// is first shown; estimatedRowHeight stands in until then).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/refresh_control.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view_cell.h"

namespace ui {

class TableView;

// What a cell's keys reach in its table.
struct TableViewAccess {
    // As a tap on the cell.
    static bool press(TableView& table, TableViewCell& cell);
    // Moves the keyboard focus to the next (+1) or previous (-1) row, scrolling it into view.
    static bool focusNeighbour(TableView& table, TableViewCell& cell, int step);
};

// A button shown beside a row after a swipe to the left; its handler runs after the buttons hide.
struct TableViewRowAction {
    enum class Style { Normal, Destructive };
    std::string title;
    Style style = Style::Normal;
    Color backgroundColor = Color::rgb(0xFF3B30);
    std::function<void(IndexPath indexPath)> handler;
};

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView& tableView) { return 1; }
    virtual int numberOfRowsInSection(TableView& tableView, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& tableView, IndexPath indexPath) = 0;
    virtual std::string titleForHeaderInSection(TableView& tableView, int section) { return {}; }
    virtual std::string titleForFooterInSection(TableView& tableView, int section) { return {}; }
    // What the row shows (an item's id), for a tap whose rows were reloaded between its press and its
    // release: it selects the row showing the same, wherever it went. Empty: such a tap selects nothing.
    virtual std::string identifierForRowAtIndexPath(TableView& tableView, IndexPath indexPath) { return {}; }
};

class TableViewDelegate : public ScrollViewDelegate {
public:
    // The table's rowHeight by default (which may be TableView::automaticDimension).
    virtual double heightForRowAtIndexPath(TableView& tableView, IndexPath indexPath);
    // Automatic by default: 28 points with a title or a view, else 0.
    virtual double heightForHeaderInSection(TableView& tableView, int section);
    virtual double heightForFooterInSection(TableView& tableView, int section);
    virtual std::shared_ptr<View> viewForHeaderInSection(TableView& tableView, int section) { return nullptr; }
    virtual std::shared_ptr<View> viewForFooterInSection(TableView& tableView, int section) { return nullptr; }
    virtual void willDisplayCell(TableView& tableView, TableViewCell& cell, IndexPath indexPath) {}
    virtual void didEndDisplayingCell(TableView& tableView, TableViewCell& cell, IndexPath indexPath) {}
    virtual void didSelectRowAtIndexPath(TableView& tableView, IndexPath indexPath) {}
    virtual void didDeselectRowAtIndexPath(TableView& tableView, IndexPath indexPath) {}
    // The row's swipe buttons, outermost first; none by default (the row cannot be swiped).
    virtual std::vector<TableViewRowAction> editActionsForRowAtIndexPath(TableView& tableView, IndexPath indexPath) {
        return {};
    }
};

enum class TableViewStyle { Plain, Grouped };
enum class ScrollPosition { None, Top, Middle, Bottom };

class TableView : public ScrollView {
public:
    static constexpr double automaticDimension = -1;
    using CellFactory = std::function<std::shared_ptr<TableViewCell>()>;

    explicit TableView(Rect frame = {}, TableViewStyle style = TableViewStyle::Plain);
    ~TableView() override;

    TableViewDataSource* dataSource() const { return dataSource_; }
    // Not owned. The table loads its rows at its next layout.
    void setDataSource(TableViewDataSource* dataSource);
    TableViewDelegate* delegate() const { return delegate_; }
    void setDelegate(TableViewDelegate* delegate);  // not owned; also the scroll delegate

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height) { rowHeight_ = height; }
    double estimatedRowHeight() const { return estimatedRowHeight_; }
    void setEstimatedRowHeight(double height) { estimatedRowHeight_ = height; }
    double sectionHeaderHeight() const { return sectionHeaderHeight_; }
    void setSectionHeaderHeight(double height) { sectionHeaderHeight_ = height; }
    double sectionFooterHeight() const { return sectionFooterHeight_; }
    void setSectionFooterHeight(double height) { sectionFooterHeight_ = height; }
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool allows) { allowsSelection_ = allows; }
    // Given to every cell as it is shown (before willDisplayCell, which may change it per row).
    std::optional<EdgeInsets> separatorInset() const { return separatorInset_; }
    void setSeparatorInset(EdgeInsets insets) { separatorInset_ = insets; }
    std::optional<EdgeInsets> layoutMargins() const { return layoutMargins_; }
    void setLayoutMargins(EdgeInsets margins) { layoutMargins_ = margins; }
    void setTableHeaderView(std::shared_ptr<View> view);
    void setTableFooterView(std::shared_ptr<View> view);

    // Cells made by the factory get the identifier as their reuse identifier.
    void registerCell(const std::string& reuseIdentifier, CellFactory factory);
    template <class Cell>
    void registerClass(const std::string& reuseIdentifier) {
        registerCell(reuseIdentifier, [] { return std::make_shared<Cell>(); });
    }
    // A pooled cell (after prepareForReuse) or a new one; null when nothing is
    // pooled or registered under the identifier.
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& reuseIdentifier);
    // As above, but never null: an unregistered identifier gives a plain cell (logged).
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath);

    // Asks the data source again for everything; visible cells go back to the pool.
    void reloadData();
    void reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths);

    int numberOfSections() const { return int(sections_.size()); }
    int numberOfRowsInSection(int section) const;
    TableViewCell* cellForRowAtIndexPath(IndexPath indexPath) const;  // visible rows only
    std::vector<TableViewCell*> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
    Rect rectForRowAtIndexPath(IndexPath indexPath) const;
    Rect rectForHeaderInSection(int section) const;
    View* headerViewForSection(int section) const;
    void scrollToRowAtIndexPath(IndexPath indexPath, ScrollPosition position, bool animated);

    // Selection by code does not call the delegate.
    void selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, ScrollPosition position);
    void deselectRowAtIndexPath(IndexPath indexPath, bool animated);
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }

    // ---- swipe buttons: a swipe to the left on a row shows the delegate's actions over its right end;
    // a tap on one hides them and runs its handler, a tap elsewhere on the table only hides them.
    bool showRowActions(IndexPath indexPath);
    void hideRowActions();
    std::optional<IndexPath> rowActionsIndexPath() const { return rowActionsRow_; }

    RefreshControl* refreshControl() const { return refreshControl_.get(); }
    void setRefreshControl(std::shared_ptr<RefreshControl> control);
    // With a refresh control, turning the wheel on upward at the top pulls it as a drag would: enough
    // of it within a moment starts refreshing.
    bool scrollWheel(double dx, double dy) override;
    bool bouncesOnVerticalDrag() const override { return true; }

    // Reuse bookkeeping, for tests and benchmarks.
    std::size_t cellsCreated() const { return cellsCreated_; }
    std::size_t pooledCells(const std::string& reuseIdentifier) const;

    void layoutSubviews() override;

protected:
    void didScroll() override { tile(); }
    void willEndDragging() override;

private:
    friend class TableViewCell;
    friend struct TableViewAccess;
    struct Section {
        double top = 0;
        double headerHeight = 0;
        double footerHeight = 0;
        std::vector<double> heights;
        std::vector<bool> automatic;  // measured when shown
        std::vector<bool> measured;
        std::vector<double> tops;  // relative to the section's first row
        double rowsHeight = 0;
    };
    bool cellTapped(TableViewCell& cell);
    void cellPressed(const TableViewCell& cell);
    void pressBegan() override { pressed_.reset(); }
    // The row a touch went down on, as the rows were loaded then.
    struct PressedRow {
        IndexPath indexPath;
        std::string identifier;
        unsigned reloads = 0;
    };
    std::optional<IndexPath> rowWithIdentifier(const std::string& identifier);
    void computeGeometry();
    double wheelPull_ = 0;
    std::chrono::steady_clock::time_point lastWheelPull_;
    void computeRowHeights(int section);
    void restack();
    void tile();
    double rowTop(IndexPath ip) const;
    // The row's cell back into its pool; it stays shown until hideRecycled() (a cell shown again in the same
    // pass is never hidden and shown: each show asks the display server where the pointer is).
    void recycle(const IndexPath& ip);
    void hideRecycled();
    void showCell(const IndexPath& ip);
    // Measures an automatic row not measured yet (giving it a cell); whether its height changed.
    bool measure(const IndexPath& ip);
    // Measures rows from ip on, a step at a time, until they fill `height` (within ip's section).
    void measureFrom(IndexPath ip, int step, double height);
    void tileSupplementary(double top, double bottom);
    std::shared_ptr<View> makeSupplementary(int section, bool header, double height);

    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    TableViewStyle style_;
    double rowHeight_ = 44;
    double estimatedRowHeight_ = 44;
    double sectionHeaderHeight_ = automaticDimension;
    double sectionFooterHeight_ = automaticDimension;
    bool allowsSelection_ = true;
    bool loaded_ = false;
    bool tiling_ = false;
    std::vector<Section> sections_;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::pair<int, bool>, std::shared_ptr<View>> supplementary_;  // (section, header?)
    std::unordered_map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
    std::vector<std::weak_ptr<TableViewCell>> recycledShown_;  // pooled, not hidden yet
    std::unordered_map<std::string, CellFactory> factories_;
    std::optional<IndexPath> selected_;
    std::shared_ptr<RefreshControl> refreshControl_;
    std::shared_ptr<View> headerView_, footerView_;
    std::size_t cellsCreated_ = 0;
    double lastWidth_ = -1;
    std::optional<EdgeInsets> separatorInset_;
    std::optional<EdgeInsets> layoutMargins_;
    std::shared_ptr<View> rowActionsView_;
    std::optional<IndexPath> rowActionsRow_;
    std::optional<PressedRow> pressed_;
    unsigned reloads_ = 0;
};

}  // namespace ui
