/*
 * Keeps one item view inside the content view and fits it to the layout the cell is given; a null
 * layout leaves its frame unchanged.
 */
#include "chat_kit/ORVChatItemCell.h"

ORVChatItemCell::ORVChatItemCell() : ORVChatItemCell(ui::Rect{}) {}

ORVChatItemCell::ORVChatItemCell(ui::Rect frame) : ui::CollectionViewCell(frame) {
    itemView_ = std::make_shared<ui::View>(bounds());
    contentView().addSubview(itemView_);
}

void ORVChatItemCell::setLayout(ORVChatItemCellLayoutPtr layout) {
    layout_ = std::move(layout);
    if (layout_) itemView_->setFrame(ui::Rect(0, 0, layout_->width(), layout_->height()));
}
