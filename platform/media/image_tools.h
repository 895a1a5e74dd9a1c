#pragma once
// Picture work for the screens: high-quality resizing, PNG/JPEG encoding and
// thumbnails decoded at a reduced size. The synchronous functions are
// reentrant and may run on any thread; the *Async ones decode on a background
// queue and answer on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ui/image.h"

namespace media {

inline constexpr char kImageErrorDomain[] = "media.image";

using Bytes = std::vector<std::uint8_t>;

// Exactly size (pixels), the picture stretched with smooth (area-averaging) filtering.
ui::Image resizedImage(const ui::Image& image, ui::Size size);
// The size whose longer side is `side`, keeping the aspect ratio (a smaller picture is enlarged).
ui::Size sizeWithLongerSide(ui::Size size, double side);
// Fitted into bounds without enlarging.
ui::Size sizeFittedInto(ui::Size size, ui::Size bounds);

std::vector<std::uint8_t> encodePng(const ui::Image& image);
// quality 0..100.
std::vector<std::uint8_t> encodeJpeg(const ui::Image& image, int quality = 90);

struct DecodedImage {
    std::optional<ui::Image> image;
    pf::OptError error;  // set whenever image is not
};
// Decodes the bytes, upright (the EXIF orientation applied).
DecodedImage decodeImage(const Bytes& bytes);
// Decodes only as many pixels as a picture fitted into maxSize needs (JPEG
// decodes scaled), then smooths it to exactly that size.
DecodedImage thumbnailFromFile(const std::string& path, ui::Size maxSize);
DecodedImage thumbnailFromBytes(const Bytes& bytes, ui::Size maxSize);

// On a background queue; done runs on the main queue exactly once.
void decodeImageAsync(std::shared_ptr<const Bytes> bytes, std::function<void(DecodedImage)> done);
void thumbnailAsync(std::string path, ui::Size maxSize, std::function<void(DecodedImage)> done);

}  // namespace media
