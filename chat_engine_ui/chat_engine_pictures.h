#pragma once
// Pictures between the screens (Qt) and the engine (libvips), by way of PNG.
#include <optional>

#include "platform/image/image.h"
#include "platform/ui/image.h"

namespace chat {

std::optional<pf::image::Image> toEngineImage(const ui::Image& image);
std::optional<ui::Image> toScreenImage(const std::optional<pf::image::Image>& image);

}  // namespace chat
