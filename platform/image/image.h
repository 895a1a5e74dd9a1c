#pragma once
// Qt-free picture work on libvips: decoding with the orientation applied,
// fitting, square crops, circles, blur, and PNG/JPEG encoding. Safe on any
// thread; images are immutable values.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/image_decode_budget.h"

namespace pf::image {

using Bytes = std::vector<std::uint8_t>;

class Image {
public:
    Image() = default;
    int width() const;
    int height() const;
    int bands() const;
    bool isValid() const { return handle_ != nullptr; }
    // Band values of one pixel (for checks and tests).
    std::vector<double> pixel(int x, int y) const;

    // Internal.
    explicit Image(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
    void* raw() const { return handle_.get(); }

private:
    std::shared_ptr<void> handle_;
};

// Pictures whose header claims more pixels than this are refused before anything is decoded: a few
// hundred bytes can claim gigabytes of pixels.
inline constexpr std::int64_t kMaxPixels = pf::kMaxDecodePixels;

// Decodes PNG/JPEG/... bytes, turning the picture upright from its EXIF orientation. A picture past
// kMaxPixels or whose data is broken or cut short is an error.
std::optional<Image> decode(const Bytes& bytes, OptError* error = nullptr);
// Scaled down (never up) to fit within maxWidth x maxHeight, keeping the aspect ratio.
Image fit(const Image& image, int maxWidth, int maxHeight);
// The centred square of the shorter side.
Image squareCrop(const Image& image);
// The centred square with everything outside the inscribed circle transparent.
Image circle(const Image& image);
// Everything outside the circle inscribed in the picture's shorter side transparent; no crop.
Image circleMask(const Image& image);
// Scaled to exactly width x height (the aspect ratio is not kept).
Image resize(const Image& image, int width, int height);
// Decodes and scales down (never up) to fit within maxWidth x maxHeight in one
// pass, shrinking while loading where the format allows (JPEG); upright. Refuses what decode refuses.
std::optional<Image> thumbnail(const Bytes& bytes, int maxWidth, int maxHeight, OptError* error = nullptr);
Image blur(const Image& image, double sigma);
// Turned clockwise by quarterTurns quarter turns (negative: anticlockwise).
Image rotate(const Image& image, int quarterTurns);
// A canvas of base's size holding top at the origin (source over), then base
// drawn over it in multiply blend mode at the given opacity (0...1).
Image multiplyOver(const Image& base, const Image& top, double opacity);
// Every pixel's colour multiplied by r, g, b (0...1, at the alpha) where the picture is
// drawn, as a fill in multiply mode clipped to the picture's alpha; RGBA.
Image tint(const Image& image, double r, double g, double b, double alpha = 1);
// Eight-bit RGBA bytes, row by row (tests, screens).
Bytes rgbaBytes(const Image& image);
Image fromRGBA(int width, int height, const Bytes& rgba);
// A plain picture of one colour (tests, placeholders).
Image solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

std::optional<Bytes> encodePNG(const Image& image, OptError* error = nullptr);
std::optional<Bytes> encodeJPEG(const Image& image, int quality = 85, OptError* error = nullptr);

}  // namespace pf::image
