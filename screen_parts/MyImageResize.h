#pragma once
// Picture sizing of the screens: the kit's resize with an interpolation quality (profile and
// conversation pictures, 800 x 800 then 200 x 200) and the utilities' stretch to a size (message-cell
// thumbnails and placeholders). Pictures here are already upright (decoding applies the orientation).
// Any thread.
#include "platform/ui/geometry.h"
#include "platform/ui/image.h"

class MyImageResize {
public:
    enum class InterpolationQuality { Default, None, Low, Medium, High };

    MyImageResize() = delete;

    // Exactly the size's integral rectangle in pixels (fractions round outwards: 799.5 gives 800), the
    // picture stretched into it (aspect not kept). The null picture stays null.
    static ui::Image resizedImage(const ui::Image& image, ui::Size size, InterpolationQuality quality);
    // width x height pixels at scale 1, stretched, default quality.
    static ui::Image resizeImage(const ui::Image& image, float width, float height);
};
