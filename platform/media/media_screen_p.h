#pragma once
// What the media screens share (implementation only): a dark full-screen view
// with a bar of buttons along the bottom.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace media::detail {

inline constexpr double kBarHeight = 50;

// A button titled `title`, named `name` for accessibility, running `action` on a tap.
std::shared_ptr<ui::Button> makeBarButton(const std::string& title, const std::string& name,
                                          std::function<void()> action);

// Lays the buttons out evenly in a bar at the bottom of `view`; answers the bar.
std::shared_ptr<ui::View> makeButtonBar(ui::View& view, const std::vector<std::shared_ptr<ui::Button>>& buttons);

// A black view of the screen's size that follows its superview's size.
std::shared_ptr<ui::View> makeScreenView();

// Calls `action` with the controller when it still exists (for Qt and queue callbacks).
template <class T>
std::function<void()> weakAction(const std::shared_ptr<T>& self, std::function<void(T&)> action) {
    std::weak_ptr<T> weak = self;
    return [weak, action = std::move(action)] {
        if (auto strong = weak.lock()) action(*strong);
    };
}

// Shows the plain error alert over the front-most screen and then dismisses
// `controller` (so nobody is left on an empty screen).
void alertAndDismiss(ui::ViewController& controller, const std::string& title, const std::string& message);

}  // namespace media::detail
