#pragma once
// What views tell the animator (implementation only).
#include "platform/ui/geometry.h"

namespace ui {
class View;
namespace detail {

// After the model's frame or alpha changed: inside an animations block the
// widget is put back where it was shown and moved over the duration; outside
// one, a running animation of that property stops.
void viewFrameChanged(View& view, const Rect& oldFrame);
void viewAlphaChanged(View& view, double oldAlpha);

}  // namespace detail
}  // namespace ui
