#pragma once
// Pictures a hostile member could send: tiny files whose headers promise far more than they hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// glib's headers name a member `signals`, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")

#include "platform/image/image.h"

namespace testing_support {

// A JPEG whose header claims 12000 x 12000, its data cut short at `keep` bytes.
inline std::vector<std::uint8_t> jpegHeaderBomb(std::size_t keep = 804) {
    auto bytes = *pf::image::encodeJPEG(pf::image::solid(64, 64, 30, 30, 30));
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            const std::uint8_t side[2] = {12000 >> 8, 12000 & 0xFF};  // height, then width
            std::copy(side, side + 2, bytes.begin() + std::ptrdiff_t(i) + 5);
            std::copy(side, side + 2, bytes.begin() + std::ptrdiff_t(i) + 7);
            break;
        }
    }
    bytes.resize(std::min(bytes.size(), keep));
    return bytes;
}

// A legal, small file that is costly to decode: a progressive JPEG of one colour in `bands` components
// (4: CMYK, 3: RGB), none subsampled, at a low quality. The decoder holds every component's coefficients
// for the whole picture (bands x pixels x 2 bytes): 6200 x 6400 in CMYK is a 622 KB file and 317 MB.
inline std::vector<std::uint8_t> progressiveJpeg(int width = 6200, int height = 6400, int bands = 4) {
    pf::image::solid(1, 1, 0, 0, 0);  // starts libvips
    VipsImage* black = nullptr;
    if (vips_black(&black, width, height, "bands", bands, nullptr)) return {};
    double add[4] = {64, 128, 192, 32}, mul[4] = {1, 1, 1, 1};
    VipsImage* colour = nullptr;
    int failed = vips_linear(black, &colour, mul, add, bands, "uchar", TRUE, nullptr);
    g_object_unref(black);
    if (failed) return {};
    VipsImage* tagged = nullptr;
    failed = vips_copy(colour, &tagged, "interpretation",
                       bands == 4 ? VIPS_INTERPRETATION_CMYK : VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(colour);
    if (failed) return {};
    void* buffer = nullptr;
    size_t length = 0;
    failed = vips_jpegsave_buffer(tagged, &buffer, &length, "Q", 10, "interlace", TRUE, "subsample_mode",
                                  VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    g_object_unref(tagged);
    if (failed) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return bytes;
}

// A legal, small file that takes long to decode: a progressive greyscale JPEG of one colour whose last
// scan (one band of coefficients, all zero: a few bytes of runs) is sent `repeats` times more; the
// decoder accepts the repeats and walks every block of the picture for each. 6200 x 6400 with 6,000
// repeats is a file of about 500 KB that decodes for minutes.
inline std::vector<std::uint8_t> repeatedScanJpeg(int width, int height, int repeats) {
    pf::image::solid(1, 1, 0, 0, 0);  // starts libvips
    VipsImage* black = nullptr;
    if (vips_black(&black, width, height, nullptr)) return {};
    VipsImage* grey = nullptr;
    int failed = vips_linear1(black, &grey, 1, 96, "uchar", TRUE, nullptr);
    g_object_unref(black);
    if (failed) return {};
    void* buffer = nullptr;
    size_t length = 0;
    failed = vips_jpegsave_buffer(grey, &buffer, &length, "Q", 10, "interlace", TRUE, nullptr);
    g_object_unref(grey);
    if (failed) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    // The last scan runs from its marker to the end-of-image marker that closes the file.
    std::size_t last = 0;
    for (std::size_t i = 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) last = i;
    if (last == 0 || bytes.size() < 2 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) return {};
    const std::vector<std::uint8_t> scan(bytes.begin() + std::ptrdiff_t(last), bytes.end() - 2);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end() - 2);
    out.reserve(out.size() + scan.size() * std::size_t(repeats) + 2);
    for (int r = 0; r < repeats; ++r) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

}  // namespace testing_support
