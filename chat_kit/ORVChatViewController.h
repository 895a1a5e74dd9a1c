#pragma once
// The chat-view kit's controller: an inverted collection view of items, each
// measured by a layout object its subclass chooses, with an input panel docked
// above the keyboard. It keeps the list's insets and scroll position right
// while the keyboard, the panel's height or the container's size change.
//
// Main thread only, except createLayoutWithItem, which layout queues call.
// The keyboard observers go with the controller.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "chat_kit/ORVChatCollectionViewLayout.h"
#include "chat_kit/ORVChatInputPanel.h"
#include "chat_kit/ORVChatItemCell.h"
#include "chat_kit/ORVChatViews.h"
#include "platform/ui/image_view.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/view_controller.h"

class ORVChatViewController : public ui::ViewController,
                              public ui::CollectionViewDataSource,
                              public ui::CollectionViewDelegate,
                              public ORVChatCollectionViewLayoutDelegate,
                              public ORVChatInputPanelDelegate,
                              public ORVChatItemCellDelegate {
public:
    using Item = std::any;
    using Layouts = std::vector<ORVChatItemCellLayoutPtr>;  // a batch to insert
    using IndexSet = std::set<std::size_t>;
    // A "layout class": makes the layout of an item at a cell width for a controller.
    using LayoutClass = std::function<ORVChatItemCellLayoutPtr(const Item& item, double cellWidth,
                                                               std::weak_ptr<ORVChatViewController> controller)>;

    ORVChatViewController();
    ~ORVChatViewController() override;

    // ---- hooks for subclasses
    // The layout class for an item, or nothing when the item is not shown.
    virtual LayoutClass cellLayoutClassForItemType(const Item& item) const { return {}; }
    // The docked panel (the subclass's input panel class).
    virtual std::shared_ptr<ORVChatInputPanel> makeInputPanel(ui::Rect frame) = 0;
    virtual void registerChatItemCells() {}
    // Builds the views inside containerViewXib; once, before the first appearance.
    void loadChatStuff();
    ui::View* containerViewXib() const { return containerViewXib_; }
    void setContainerViewXib(ui::View* view) { containerViewXib_ = view; }  // not owned

    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) override;

    // ---- items (any thread for createLayoutWithItem; main thread for the rest)
    ORVChatItemCellLayoutPtr createLayoutWithItem(const Item& item);
    // The k-th index (ascending) receives the k-th layout; nothing when the counts differ.
    void insertLayouts(Layouts layouts, const IndexSet& indexes, bool animated);
    void deleteLayoutsAtIndexes(const IndexSet& indexes, bool animated);
    void updateLayoutAtIndex(std::size_t index, ORVChatItemCellLayoutPtr layout, bool animated);
    void updateCellLayouts();
    void adjustLayoutForCell(ORVChatItemCell& cell);
    // Changed only through the operations above, which keep the copy of the sizes in step.
    const ORVChatItemCellLayouts& layouts() const { return layouts_; }
    const ORVChatItemCellLayouts& cellLayouts() const override { return layouts_; }
    ORVChatItemSizes* cellSizes() const override;
    std::optional<std::uint64_t> cellSizesEdits() const override { return sizesEdits_; }

    // ---- scroll positions: the chat's top is the oldest item, its bottom the newest
    bool isCloseToTop() const;
    bool isScrolledAtTop() const;
    void scrollToTopAnimated(bool animated);
    bool isCloseToBottom() const;
    bool isScrolledAtBottom() const;
    void scrollToBottomAnimated(bool animated);
    bool isCloseToCollectionViewTop() const;
    bool isScrolledAtCollectionViewTop() const;
    void scrollToCollectionViewTop(bool animated);
    bool isCloseToCollectionViewBottom() const;
    bool isScrolledAtCollectionViewBottom() const;
    void scrollToCollectionViewBottom(bool animated);
    // edge 0: the item's top is inside the visible rectangle; 1: its bottom.
    bool isIndexPathOfCollectionViewVisible(ui::IndexPath indexPath, unsigned edge) const;
    ui::Rect collectionViewVisibleRect() const;
    void stopScrollIfNeeded();
    void adjustColletionViewInsets();
    void didTapStatusBar();

    // ---- keyboard, panel height and size tracking
    void keyboardWillChangeFrame(const ui::KeyboardTransition& notification);
    void keyboardDidChangeFrame(const ui::KeyboardTransition& notification);
    void adjustCollectionViewForSize(ui::Size size, double keyboardHeight, double inputContainerHeight,
                                     bool scrollToBottom, double duration, int animationCurve);
    void inputPanel_willChangeHeight(ORVChatInputPanel& panel, double height, double duration,
                                     int animationCurve) override;
    void performSizeChangesWithDuration(double duration, ui::Size size);
    void registerKeyboardNotifications();
    void unregisterKeyboardNotifications();

    // ---- collection view
    int numberOfItemsInSection(ui::CollectionView&, int) override { return int(layouts_.size()); }
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView& collectionView,
                                                                   ui::IndexPath indexPath) override;

    // ---- properties
    ORVChatContainerView* containerView() const { return containerView_.get(); }
    ui::ImageView* backgroundView() const { return backgroundView_.get(); }
    ORVChatCollectionView* collectionView() const { return collectionView_.get(); }
    ORVChatCollectionViewLayout* collectionLayout() const { return collectionLayout_.get(); }
    ORVChatInputPanel* inputPanel() const { return inputPanel_.get(); }
    double halfTransitionKeyboardHeight() const { return halfTransitionKeyboardHeight_; }
    double keyboardHeight() const { return keyboardHeight_; }
    bool isRotating() const { return isRotating_; }
    bool isInControllerTransition() const { return isInControllerTransition_; }
    void setIsInControllerTransition(bool value) { isInControllerTransition_ = value; }
    bool isInverted() const { return inverted_; }
    void setInverted(bool inverted) { inverted_ = inverted; }
    double chatInputContainerViewDefaultHeight() const { return chatInputContainerViewDefaultHeight_; }
    double scrollFractionalThreshold() const { return scrollFractionalThreshold_; }
    // The width items are laid out at; readable from layout queues.
    double cellWidth() const { return cellWidth_.load(); }

private:
    void setupContainerView();
    void setupBackgroundView();
    void setupCollectionViewScrollToTopProxy();
    void setupCollectionView();
    void setupInputPanel();
    void reloadAll();
    // Gives a cell its item's layout, upright in an inverted list.
    void configureCell(ORVChatItemCell& cell, const ORVChatItemCellLayoutPtr& layout);
    // A cell outside the list's bookkeeping that shows the item while it slides out of view.
    std::shared_ptr<ORVChatItemCell> makeTemporaryCell(std::size_t index);
    // Where the list shows a frame of its content at that offset and height.
    ui::Rect shownFrame(const ui::Rect& contentFrame, double offsetY, double listHeight) const;
    double keyboardHeightFor(const ui::KeyboardTransition& notification, bool allowNegative, double* raw) const;

    std::shared_ptr<ORVChatContainerView> containerView_;
    std::shared_ptr<ui::ImageView> backgroundView_;
    ui::View* containerViewXib_ = nullptr;
    std::shared_ptr<ORVChatCollectionView> collectionView_;
    std::shared_ptr<ORVChatCollectionViewLayout> collectionLayout_;
    std::shared_ptr<ui::ScrollView> collectionViewScrollToTopProxy_;
    std::shared_ptr<ORVChatInputPanel> inputPanel_;
    double halfTransitionKeyboardHeight_ = 0;
    double keyboardHeight_ = 0;
    bool isRotating_ = false;
    bool isInControllerTransition_ = false;
    ORVChatItemCellLayouts layouts_;
    // layouts_' widths and heights; read again from the layouts when one of them changed.
    mutable ORVChatItemSizes sizes_;
    // Changes to sizes_ other than items added at the front (see cellSizesEdits()).
    mutable std::uint64_t sizesEdits_ = 0;
    std::shared_ptr<ORVChatItemSizesWatch> sizesWatch_ = std::make_shared<ORVChatItemSizesWatch>();
    // Makes the layouts report their size changes to this list and answers their sizes.
    ORVChatItemSize watchedSize(ORVChatItemCellLayout& layout) const;
    bool inverted_ = true;
    double chatInputContainerViewDefaultHeight_ = 45;
    double scrollFractionalThreshold_ = 0.05;
    std::atomic<double> cellWidth_{0};
    ui::KeyboardObserver keyboardObserver_;
    // Which cell last showed each layout: a reload hands the cells back to the items they showed
    // (only compared, never followed: a cell gone from the list leaves a stale entry behind).
    std::unordered_map<const ORVChatItemCellLayout*, const ui::CollectionViewCell*> cellShowing_;
};
