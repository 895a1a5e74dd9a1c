/*
 * Value types for layout and hit testing, with y growing downwards. They hold no shared state and
 * do no validation: a Rect may carry a zero or negative size, which isEmpty reports. Equality
 * compares the doubles exactly, without tolerance.
 */
#pragma once
// Points, sizes, rectangles and insets in points (1 point = 1 pixel here), and
// the index path of a table row.
#include <algorithm>
#include <compare>

namespace ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Half-open: the left and top edges belong to the rectangle, the right and bottom ones do not,
    // so a point on the border of two adjacent rectangles hits just one.
    bool contains(Point p) const { return p.x >= x() && p.x < maxX() && p.y >= y() && p.y < maxY(); }
    bool intersects(const Rect& o) const {
        return !isEmpty() && !o.isEmpty() && x() < o.maxX() && o.x() < maxX() && y() < o.maxY() && o.y() < maxY();
    }
    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

// The size stops at 0 but the origin still moves by the full inset: width 10 with left 8 and right
// 6 gives width 0 at x + 8.
inline Rect insetRect(const Rect& r, const EdgeInsets& in) {
    return Rect(r.x() + in.left, r.y() + in.top, std::max(0.0, r.width() - in.left - in.right),
                std::max(0.0, r.height() - in.top - in.bottom));
}

struct IndexPath {
    int section = 0;
    int row = 0;
    // Takes the row first, while the members start with section, so that the defaulted comparison
    // sorts by section and then row.
    static IndexPath forRow(int row, int section) { return IndexPath{section, row}; }
    auto operator<=>(const IndexPath&) const = default;
};

}  // namespace ui
