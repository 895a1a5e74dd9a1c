#pragma once
// Pictures a hostile member could send: tiny files whose headers promise far more than they hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace testing_support
