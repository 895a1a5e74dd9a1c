#pragma once
// The chat's collection view (a tap anywhere closes the keyboard) and the
// container that reports its size changes. Main thread only.
#include <functional>
#include <memory>

#include "platform/ui/collection_view.h"

class ORVChatCollectionView : public ui::CollectionView {
public:
    ORVChatCollectionView(ui::Rect frame, std::shared_ptr<ui::CollectionViewLayout> layout);
};

class ORVChatContainerView : public ui::View {
public:
    explicit ORVChatContainerView(ui::Rect frame) : ui::View(frame), validSize_(frame.size) {}

    ui::Size validSize() const { return validSize_; }
    // Called with the new width and height whenever the size changes.
    std::function<void(double width, double height)> layoutForSize;

    void layoutSubviews() override;

private:
    ui::Size validSize_;
};
