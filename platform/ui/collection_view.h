#pragma once
// Collection views: a layout object places the items; only items inside the
// visible area have cells, and a cell that leaves it goes back to the pool of
// its reuse identifier. Batch updates (insert, delete, reload, move) keep the
// cells of items that stay and animate appearing and disappearing items from
// the layout's initial and final attributes.
//
// Under a vertical-flip transform the list is inverted: the layout's
// coordinates stay as they are (item 0 at y 0, content offset 0 shows it) but
// everything is shown upside down in place, so item 0 sits at the bottom.
// Widgets cannot be drawn mirrored, so the cells themselves stay upright (an
// item view's own flip, which the kit sets to undo the list's, is only kept).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/scroll_view.h"

namespace ui {

class CollectionView;

struct CollectionViewLayoutAttributes {
    IndexPath indexPath;
    Rect frame;
    double alpha = 1;
    AffineTransform transform;  // its translation is shown
    bool hidden = false;
    int zIndex = 0;
};
using LayoutAttributes = CollectionViewLayoutAttributes;

enum class CollectionUpdateAction { Insert, Delete, Reload, Move, None };

struct CollectionViewUpdateItem {
    CollectionUpdateAction action = CollectionUpdateAction::None;
    std::optional<IndexPath> indexPathBeforeUpdate;  // delete, reload, move
    std::optional<IndexPath> indexPathAfterUpdate;   // insert, reload, move
};

class CollectionViewLayout {
public:
    virtual ~CollectionViewLayout() = default;
    CollectionView* collectionView() const { return collectionView_; }

    // Computes the geometry; called before the collection view reads it after a
    // reload, a batch update or an invalidation.
    virtual void prepareLayout() {}
    virtual Size collectionViewContentSize() const = 0;
    // Attributes of every item whose frame intersects the rectangle, in item order.
    virtual std::vector<LayoutAttributes> layoutAttributesForElementsInRect(const Rect& rect) const = 0;
    // The same into a buffer the caller keeps: the collection view asks on every tiling, and a fresh
    // vector of a screenful of attributes costs more than the lookup itself.
    virtual void layoutAttributesForElementsInRect(const Rect& rect, std::vector<LayoutAttributes>& into) const {
        into = layoutAttributesForElementsInRect(rect);
    }
    virtual std::optional<LayoutAttributes> layoutAttributesForItemAtIndexPath(IndexPath indexPath) const = 0;
    // A change of the visible bounds lays out again when this answers true
    // (by default when the width changed).
    virtual bool shouldInvalidateLayoutForBoundsChange(const Rect& newBounds) const;
    void invalidateLayout();

    // Around a batch update.
    virtual void prepareForCollectionViewUpdates(const std::vector<CollectionViewUpdateItem>& updateItems) {}
    virtual void finalizeCollectionViewUpdates() {}
    // Where an appearing item starts and where a disappearing one ends. Nothing
    // means: an inserted item fades in at its place, a deleted one fades out at
    // its place, others move from where they were.
    virtual std::optional<LayoutAttributes> initialLayoutAttributesForAppearingItemAtIndexPath(IndexPath indexPath) const {
        return std::nullopt;
    }
    virtual std::optional<LayoutAttributes> finalLayoutAttributesForDisappearingItemAtIndexPath(IndexPath indexPath) const {
        return std::nullopt;
    }

private:
    friend class CollectionView;
    CollectionView* collectionView_ = nullptr;
};

// Items in rows, left to right, of a fixed size or the delegate's.
class CollectionViewFlowLayout : public CollectionViewLayout {
public:
    Size itemSize{50, 50};
    double minimumLineSpacing = 10;
    double minimumInteritemSpacing = 10;
    EdgeInsets sectionInset;
    // Overrides itemSize per item when set.
    std::function<Size(IndexPath)> sizeForItem;

    void prepareLayout() override;
    Size collectionViewContentSize() const override { return contentSize_; }
    std::vector<LayoutAttributes> layoutAttributesForElementsInRect(const Rect& rect) const override;
    std::optional<LayoutAttributes> layoutAttributesForItemAtIndexPath(IndexPath indexPath) const override;

private:
    std::vector<std::vector<LayoutAttributes>> sections_;
    Size contentSize_;
};

class CollectionViewCell : public View {
public:
    CollectionViewCell();
    explicit CollectionViewCell(Rect frame);
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    View& contentView() { return *contentView_; }
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected) { selected_ = selected; }
    // Before a pooled cell is handed out again.
    virtual void prepareForReuse() {}
    virtual void applyLayoutAttributes(const LayoutAttributes& attributes) {}
    CollectionView* collectionView() const { return collectionView_; }

protected:
    bool handleTap(Point location) override;

private:
    friend class CollectionView;
    std::string reuseIdentifier_;
    std::shared_ptr<View> contentView_;
    CollectionView* collectionView_ = nullptr;
    bool selected_ = false;
};

class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource() = default;
    virtual int numberOfSectionsInCollectionView(CollectionView& collectionView) { return 1; }
    virtual int numberOfItemsInSection(CollectionView& collectionView, int section) = 0;
    virtual std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView& collectionView, IndexPath indexPath) = 0;
};

class CollectionViewDelegate : public ScrollViewDelegate {
public:
    virtual void didSelectItemAtIndexPath(CollectionView& collectionView, IndexPath indexPath) {}
    virtual void willDisplayCell(CollectionView& collectionView, CollectionViewCell& cell, IndexPath indexPath) {}
    virtual void didEndDisplayingCell(CollectionView& collectionView, CollectionViewCell& cell, IndexPath indexPath) {}
};

enum class CollectionViewScrollPosition { None, Top, CenteredVertically, Bottom };

class CollectionView : public ScrollView {
public:
    using CellFactory = std::function<std::shared_ptr<CollectionViewCell>()>;
    static constexpr double kBatchUpdateDuration = 0.3;

    CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout> layout);
    ~CollectionView() override;

    CollectionViewLayout& collectionViewLayout() const { return *layout_; }
    void setCollectionViewLayout(std::shared_ptr<CollectionViewLayout> layout);
    CollectionViewDataSource* dataSource() const { return dataSource_; }
    void setDataSource(CollectionViewDataSource* dataSource);  // not owned
    CollectionViewDelegate* delegate() const { return delegate_; }
    void setDelegate(CollectionViewDelegate* delegate);  // not owned; also the scroll delegate
    // A tap anywhere on the list, after the cell's own handling (chat lists close the keyboard).
    void setTapAction(std::function<void()> action) { tapAction_ = std::move(action); }

    void registerCell(const std::string& reuseIdentifier, CellFactory factory);
    template <class Cell>
    void registerClass(const std::string& reuseIdentifier) {
        registerCell(reuseIdentifier, [] { return std::make_shared<Cell>(); });
    }
    // A pooled cell (after prepareForReuse) or a new one from the factory;
    // an unregistered identifier gives a plain cell (logged).
    std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath);
    // The same, taking `preferred` when it is in the pool: a data source that remembers which cell
    // last showed an item gets that cell back after a reload, already sized and filled for it.
    std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath,
                                                            const CollectionViewCell* preferred);

    bool isInverted() const { return transform().isVerticalFlip(); }

    void reloadData();
    // Items added after every item on screen (an older page at the end of a list), without animation:
    // the counts and the layout are read again and the cells on screen keep their items, as nothing
    // before the new items moves. Answers false, changing nothing, when an item on screen would move
    // or the counts do not add up (the caller reloads instead).
    bool insertItemsAfterVisibleItems(const std::vector<IndexPath>& indexPaths);
    // Changes made in updates() (the data source must already answer the new
    // counts) are applied together; completion(finished) runs when their
    // animations end. Counts that do not add up reload everything (logged).
    void performBatchUpdates(const std::function<void()>& updates, std::function<void(bool)> completion = {});
    void insertItemsAtIndexPaths(const std::vector<IndexPath>& indexPaths);
    void deleteItemsAtIndexPaths(const std::vector<IndexPath>& indexPaths);
    void reloadItemsAtIndexPaths(const std::vector<IndexPath>& indexPaths);
    void moveItemAtIndexPath(IndexPath from, IndexPath to);

    int numberOfSections() const { return int(counts_.size()); }
    int numberOfItemsInSection(int section) const;
    CollectionViewCell* cellForItemAtIndexPath(IndexPath indexPath) const;  // visible items only
    std::vector<CollectionViewCell*> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleItems() const;  // in order
    std::optional<IndexPath> indexPathForCell(const CollectionViewCell& cell) const;
    // The item at a point of the layout's coordinates (before any flip).
    std::optional<IndexPath> indexPathForItemAtPoint(Point point) const;
    std::optional<LayoutAttributes> layoutAttributesForItemAtIndexPath(IndexPath indexPath) const;
    void scrollToItemAtIndexPath(IndexPath indexPath, CollectionViewScrollPosition position, bool animated);
    void selectItemAtIndexPath(std::optional<IndexPath> indexPath);
    std::vector<IndexPath> indexPathsForSelectedItems() const;
    bool bouncesOnVerticalDrag() const override { return true; }

    // Reuse bookkeeping, for tests and benchmarks.
    std::size_t cellsCreated() const { return cellsCreated_; }
    std::size_t pooledCells(const std::string& reuseIdentifier) const;

    void layoutSubviews() override;

protected:
    void didScroll() override;
    void transformDidChange() override;
    bool scrollWheel(double dx, double dy) override;
    bool handleTap(Point location) override;

private:
    friend class CollectionViewCell;
    struct Pending {
        std::vector<IndexPath> inserts, deletes, reloads;
        std::vector<std::pair<IndexPath, IndexPath>> moves;
    };
    void cellTapped(CollectionViewCell& cell);
    void loadCounts();
    void prepare();
    void tile();
    Rect visibleRect() const;
    void place(CollectionViewCell& cell, const LayoutAttributes& attributes);
    void recycle(std::shared_ptr<CollectionViewCell> cell, IndexPath indexPath, bool hide = true);
    std::shared_ptr<CollectionViewCell> makeCell(IndexPath indexPath);
    std::vector<std::shared_ptr<CollectionViewCell>>& poolFor(const std::string& reuseIdentifier);
    void applyBatch(Pending pending, std::function<void(bool)> completion);

    std::shared_ptr<CollectionViewLayout> layout_;
    CollectionViewDataSource* dataSource_ = nullptr;
    CollectionViewDelegate* delegate_ = nullptr;
    std::function<void()> tapAction_;
    std::vector<int> counts_;
    bool loaded_ = false;
    bool tiling_ = false;
    // Reused by every tiling (never re-entered: see tiling_).
    std::vector<LayoutAttributes> wanted_;
    std::vector<IndexPath> keep_;
    std::optional<Pending> pending_;
    const std::set<IndexPath>* appearing_ = nullptr;  // during a batch update: inserted and moved-to items
    std::map<IndexPath, std::shared_ptr<CollectionViewCell>> visible_;
    std::vector<std::shared_ptr<CollectionViewCell>> disappearing_;  // animating out
    std::unordered_map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> pool_;
    std::vector<std::shared_ptr<CollectionViewCell>>* lastPool_ = nullptr;
    std::string lastPoolId_;
    std::unordered_map<std::string, CellFactory> factories_;
    std::vector<IndexPath> selected_;
    std::size_t cellsCreated_ = 0;
    Size lastSize_{-1, -1};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
