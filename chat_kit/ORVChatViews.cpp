#include "chat_kit/ORVChatViews.h"

ORVChatCollectionView::ORVChatCollectionView(ui::Rect frame, std::shared_ptr<ui::CollectionViewLayout> layout)
    : ui::CollectionView(frame, std::move(layout)) {
    setBackgroundColor(ui::Color::clearColor());
    // The list is pulled past its ends to ask for more (older pages past the far end): the wheel must pull too.
    setAlwaysBounceVertical(true);
}

void ORVChatContainerView::layoutSubviews() {
    ui::Size size = bounds().size;
    if (size.width == validSize_.width && size.height == validSize_.height) return;
    validSize_ = size;
    if (layoutForSize) layoutForSize(size.width, size.height);
}
