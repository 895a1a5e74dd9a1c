#pragma once
// Pictures of views as they are drawn now (cells that animate out, page turns).
#include <memory>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"

namespace ui {

Image snapshotImage(const View& view);
// An image view of the view's bounds showing that picture.
std::shared_ptr<ImageView> snapshotView(const View& view);

}  // namespace ui
