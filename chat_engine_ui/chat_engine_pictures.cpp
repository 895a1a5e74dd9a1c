/*
 * Encodes a picture to PNG bytes on one side and decodes them on the other; empty PNG data or a
 * failed encode gives nullopt.
 */
#include "chat_engine_ui/chat_engine_pictures.h"

namespace chat {

std::optional<pf::image::Image> toEngineImage(const ui::Image& image) {
    auto png = image.pngData();
    if (png.empty()) return std::nullopt;
    return pf::image::decode(pf::image::Bytes(png.begin(), png.end()));
}

std::optional<ui::Image> toScreenImage(const std::optional<pf::image::Image>& image) {
    if (!image) return std::nullopt;
    auto png = pf::image::encodePNG(*image);
    return png ? ui::Image::fromBytes(*png) : std::nullopt;
}

}  // namespace chat
