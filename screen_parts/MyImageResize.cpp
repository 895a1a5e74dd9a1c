#include "screen_parts/MyImageResize.h"

#include <QImage>
#include <algorithm>
#include <cmath>

ui::Image MyImageResize::resizedImage(const ui::Image& image, ui::Size size, InterpolationQuality quality) {
    if (image.isNull()) return image;
    int width = std::max(1, int(std::ceil(size.width)));
    int height = std::max(1, int(std::ceil(size.height)));
    Qt::TransformationMode mode =
        quality == InterpolationQuality::None ? Qt::FastTransformation : Qt::SmoothTransformation;
    return ui::Image(image.qimage().scaled(width, height, Qt::IgnoreAspectRatio, mode));
}

ui::Image MyImageResize::resizeImage(const ui::Image& image, float width, float height) {
    return resizedImage(image, ui::Size{double(width), double(height)}, InterpolationQuality::Default);
}
