#pragma once
// Text containers and laid-out text over QTextLayout. A layout is an immutable
// value once made: build it on any thread (chat bubbles are measured off the
// main thread) and draw it on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/text/attributed_string.h"
#include "platform/ui/geometry.h"

class QPainter;
class QTextLayout;

namespace text {

// One laid-out row, in the layout's coordinates (container insets included).
struct Line {
    Range range;
    ui::Rect rect;     // where the row's glyphs sit
    double ascent = 0;  // baseline = rect.y() + ascent
};

struct TextContainer {
    ui::Size size{1e6, 1e6};  // rows wrap at the width less the insets
    ui::EdgeInsets insets;
    int maximumNumberOfRows = 0;  // 0: no limit
    // Moves rows after they are laid out (a fixed line height, say); gets the
    // rows in order and may change their rects.
    std::function<void(std::vector<Line>& lines, const TextContainer& container)> linePositionModifier;

    static TextContainer withSize(ui::Size size) {
        TextContainer c;
        c.size = size;
        return c;
    }
};

class TextLayout {
public:
    static std::shared_ptr<const TextLayout> make(const TextContainer& container, const AttributedString& text);
    ~TextLayout();

    const TextContainer& container() const { return container_; }
    const AttributedString& text() const { return text_; }
    // Width of the widest row and height of all rows, insets included, rounded up.
    ui::Size boundingSize() const { return boundingSize_; }
    int rowCount() const { return int(lines_.size()); }
    const std::vector<Line>& lines() const { return lines_; }
    // The range actually shown (shorter than the text when rows were cut off).
    Range visibleRange() const { return visibleRange_; }

    // The character under a point (layout coordinates), if any.
    std::optional<long> characterIndexAt(ui::Point point) const;
    // The highlight or link under a point: its index among text().highlights(),
    // or the link's address.
    const Highlight* highlightAt(ui::Point point) const;
    std::optional<std::pair<Range, std::string>> linkAt(ui::Point point) const;
    // Row rectangles covering a range.
    std::vector<ui::Rect> rectsForRange(Range range) const;

    // Draws at origin: highlight backgrounds, then the text. Main thread only.
    void draw(QPainter& painter, ui::Point origin) const;

private:
    TextLayout(const TextContainer& container, const AttributedString& text);
    TextContainer container_;
    AttributedString text_;
    std::unique_ptr<QTextLayout> layout_;
    std::vector<Line> lines_;
    std::vector<double> lineShift_;  // how far the modifier moved each row
    ui::Size boundingSize_;
    Range visibleRange_;
};

// The size of the text laid out within a width (the kit's sizeThatFits on strings).
ui::Size sizeThatFits(const AttributedString& text, ui::Size size);

}  // namespace text
