#pragma once
// Affine transforms of views (a b c d tx ty, as the kit writes them).
#include "platform/ui/geometry.h"

namespace ui {

struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    // The upside-down flip of inverted chat lists; its own inverse.
    static AffineTransform verticalFlip() { return {1, 0, 0, -1, 0, 0}; }

    bool isIdentity() const { return *this == AffineTransform{}; }
    bool isVerticalFlip() const { return a == 1 && b == 0 && c == 0 && d == -1; }
    AffineTransform concat(const AffineTransform& t) const {
        return {a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c, c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx,
                tx * t.b + ty * t.d + t.ty};
    }
    Point apply(Point p) const { return Point{a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

}  // namespace ui
