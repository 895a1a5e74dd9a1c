/*
 * Renders a picture at a given size by cutting it into a 3 x 3 grid at the cap insets and drawing
 * each non-empty cell into the matching target cell. A null picture or a size below one pixel
 * gives an empty Image.
 */
#include "platform/ui/resizable_image.h"

#include <QImage>
#include <QPainter>
#include <algorithm>

namespace ui {

Image ResizableImage::renderedAt(Size size) const {
    int w = std::max(0, int(size.width)), h = std::max(0, int(size.height));
    if (image.isNull() || w == 0 || h == 0) return Image();
    const QImage& src = image.qimage();
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    double sw = src.width(), sh = src.height();
    // Source caps are clipped to the picture; target caps shrink when the size is smaller than both caps.
    double l = std::min(capInsets.left, sw), r = std::min(capInsets.right, sw - l);
    double t = std::min(capInsets.top, sh), b = std::min(capInsets.bottom, sh - t);
    // Caps of 20 and 20 in a width of 30 give fx = 30 / 40 = 0.75: each is drawn 15 wide and the
    // middle column, now 0 wide, is skipped.
    double fx = (l + r) > w ? w / (l + r) : 1, fy = (t + b) > h ? h / (t + b) : 1;
    double xs[4] = {0, l, sw - r, sw}, ys[4] = {0, t, sh - b, sh};
    double xd[4] = {0, l * fx, w - r * fx, double(w)}, yd[4] = {0, t * fy, h - b * fy, double(h)};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            QRectF from(xs[j], ys[i], xs[j + 1] - xs[j], ys[i + 1] - ys[i]);
            QRectF to(xd[j], yd[i], xd[j + 1] - xd[j], yd[i + 1] - yd[i]);
            if (from.width() > 0 && from.height() > 0 && to.width() > 0 && to.height() > 0) p.drawImage(to, src, from);
        }
    // The painter has to let go of the image before it is moved out.
    p.end();
    return Image(std::move(out));
}

}  // namespace ui
