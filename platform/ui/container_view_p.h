#pragma once
// The root view of a container controller: it hands its layout to the
// container (implementation only).
#include <functional>

#include "platform/ui/view.h"

namespace ui::detail {

class ContainerView : public View {
public:
    explicit ContainerView(Rect frame, std::function<void()> layout) : View(frame), layout_(std::move(layout)) {}
    void layoutSubviews() override {
        if (layout_) layout_();
    }

private:
    std::function<void()> layout_;
};

}  // namespace ui::detail
