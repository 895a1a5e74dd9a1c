#pragma once
// Stretchable pictures: the corners inside the cap insets keep their size,
// the edges stretch along one side and the centre both ways (chat bubbles).
#include "platform/ui/image.h"

namespace ui {

struct ResizableImage {
    Image image;
    EdgeInsets capInsets;

    // The picture drawn at a size; caps larger than the size shrink to fit.
    Image renderedAt(Size size) const;
};

inline ResizableImage resizableImageWithCapInsets(const Image& image, EdgeInsets capInsets) {
    return ResizableImage{image, capInsets};
}

}  // namespace ui
