#pragma once
// The kit's base cell: hosts an item view sized by the item's layout.
#include <memory>

#include "chat_kit/ORVChatItemCellLayout.h"
#include "platform/ui/collection_view.h"

// Cells probe their delegate (the chat controller) for operations of their own.
class ORVChatItemCellDelegate {
public:
    virtual ~ORVChatItemCellDelegate() = default;
};

class ORVChatItemCell : public ui::CollectionViewCell {
public:
    static constexpr const char* kReuseIdentifier = "ORVChatItemCell";

    ORVChatItemCell();
    explicit ORVChatItemCell(ui::Rect frame);

    ORVChatItemCellDelegate* delegate() const { return delegate_; }
    void setDelegate(ORVChatItemCellDelegate* delegate) { delegate_ = delegate; }  // not owned
    const ORVChatItemCellLayoutPtr& layout() const { return layout_; }
    // Keeps the layout and sizes the item view; subclasses copy its frames after this.
    virtual void setLayout(ORVChatItemCellLayoutPtr layout);
    ui::View& itemView() { return *itemView_; }

private:
    ORVChatItemCellDelegate* delegate_ = nullptr;
    ORVChatItemCellLayoutPtr layout_;
    std::shared_ptr<ui::View> itemView_;
};
