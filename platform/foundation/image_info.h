#pragma once
// Pixel size of a picture read from its header, without decoding it (the data
// layer holds picture bytes but never links an image library).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pf {

enum class ImageFormat { PNG, JPEG, GIF, BMP, WebP };

struct ImageInfo {
    ImageFormat format;
    int width;  // as displayed: a JPEG's EXIF orientation that turns it by 90 degrees swaps the sides
    int height;
};

// Nothing when the bytes are not a PNG, JPEG, GIF, BMP or WebP picture with a
// readable, non-empty size.
std::optional<ImageInfo> readImageInfo(const std::uint8_t* data, std::size_t size);
std::optional<ImageInfo> readImageInfo(const std::vector<std::uint8_t>& bytes);

}  // namespace pf
