#pragma once
// The root view of a container controller: it hands its layout to the
// container (implementation only).
#include <functional>

#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace ui::detail {

class ContainerView : public View {
public:
    explicit ContainerView(Rect frame, std::function<void()> layout) : View(frame), layout_(std::move(layout)) {}
    void layoutSubviews() override {
        if (layout_) layout_();
    }
    // The container is going away; its view may live on in other hands.
    void detach() { layout_ = nullptr; }

private:
    std::function<void()> layout_;
};

inline void detachContainerView(ViewController& controller) {
    if (auto* view = dynamic_cast<ContainerView*>(controller.viewIfLoaded())) view->detach();
}

}  // namespace ui::detail
