#pragma once
// A picture as the data layer hands it to screens: the encoded bytes and their size in pixels, read from
// the picture's header. The screens decode the bytes into their own image type.
#include <cstdint>
#include <memory>
#include <vector>

struct MyHV_Picture {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    int width = 0;
    int height = 0;

    // Nothing when the bytes are absent or are not a readable picture.
    static std::shared_ptr<const MyHV_Picture> fromData(std::shared_ptr<const std::vector<std::uint8_t>> data);
};

using MyHV_PicturePtr = std::shared_ptr<const MyHV_Picture>;
