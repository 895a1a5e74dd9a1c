/*
 * Breaks an attributed text into rows with a QTextLayout, then measures, hit-tests and draws those
 * rows. The constructor does all the layout work, and the const methods afterwards read its
 * results. lines_, lineShift_ and the lines of the QTextLayout belong together by index. Hit tests
 * go from a point to a character index and from there to the highlights or links of the copied
 * text.
 */
#include "platform/text/text_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

#include "platform/text/text_qt_p.h"

namespace text {

namespace {

// QTextLayout breaks rows only at line separators: a newline becomes one (same length, so ranges hold).
QString withLineBreaks(QString text) {
    text.replace(QChar('\n'), QChar::LineSeparator);
    return text;
}

}  // namespace

std::shared_ptr<const TextLayout> TextLayout::make(const TextContainer& container, const AttributedString& text) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const TextLayout>(new TextLayout(container, text));
}

TextLayout::~TextLayout() = default;

TextLayout::TextLayout(const TextContainer& container, const AttributedString& text)
    : container_(container), text_(text), layout_(std::make_unique<QTextLayout>(withLineBreaks(text.qstring()))) {
    const ui::EdgeInsets& in = container_.insets;
    // Insets wider than the container give a width of 0, not a negative one.
    double width = std::max(0.0, container_.size.width - in.left - in.right);
    double maxHeight = container_.size.height - in.top - in.bottom;
    layout_->setFont(detail::qfont(text_.baseFont()));
    if (auto formats = detail::formatRanges(text_); !formats.isEmpty()) layout_->setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);
    layout_->beginLayout();
    double y = 0;
    for (;;) {
        // Tested before createLine(), so no row is made beyond the limit.
        if (container_.maximumNumberOfRows > 0 && int(lines_.size()) >= container_.maximumNumberOfRows) break;
        QTextLine line = layout_->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The first row is kept however tall it is, so a container that is too low still shows
        // one. The small margin absorbs rounding. A refused row remains in the QTextLayout, which
        // may thus hold one line more than lines_; loops have to count by lines_.
        if (!lines_.empty() && y + line.height() > maxHeight + 0.001) {
            // The row does not fit: the text ends with the previous one.
            line.setLineWidth(width);
            break;
        }
        // The QTextLayout's coordinates begin inside the insets, while the rects in lines_ include
        // them. Hit tests and drawing convert between the two.
        line.setPosition(QPointF(0, y));
        lines_.push_back(Line{Range{line.textStart(), line.textLength()},
                              ui::Rect(in.left, in.top + y, line.naturalTextWidth(), line.height()), line.ascent()});
        y += line.height();
    }
    layout_->endLayout();
    // Runs before the sizes are taken, so they reflect the moved rows. The loop below pairs rows
    // with QTextLines by index, so the modifier must keep their number and order.
    if (container_.linePositionModifier) container_.linePositionModifier(lines_, container_);
    double w = 0, bottom = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        QTextLine ql = layout_->lineAt(int(i));
        // With a top inset of 10, a row laid out at y 20 has its rect at 30; moved to 34 it gets a
        // shift of 34 - 10 - 20 = 4.
        lineShift_.push_back(l.rect.y() - in.top - ql.y());
        w = std::max(w, l.rect.width());
        // Takes the lowest edge instead of adding up heights, as the modifier may leave gaps or
        // change the order from top to bottom.
        bottom = std::max(bottom, l.rect.maxY() - in.top);
    }
    boundingSize_ = ui::Size{std::ceil(w + in.left + in.right), std::ceil(bottom + in.top + in.bottom)};
    visibleRange_ = lines_.empty() ? Range{0, 0} : Range{0, lines_.back().range.end()};
}

std::optional<long> TextLayout::characterIndexAt(ui::Point p) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        // The lower edge is exclusive, so a point on the border of two touching rows belongs to
        // the lower one.
        if (p.y < l.rect.y() || p.y >= l.rect.maxY()) continue;
        // Beside the row's text there is no character, and the search ends there.
        if (p.x < l.rect.x() || p.x > l.rect.maxX()) return std::nullopt;
        QTextLine ql = layout_->lineAt(int(i));
        int pos = ql.xToCursor(p.x - container_.insets.left, QTextLine::CursorOnCharacter);
        // At the right edge the cursor can land on the row's end, which is already the next row's
        // first index: in {0,5} a 5 becomes 4. In an empty first row this gives -1, answered as no
        // character.
        if (pos >= l.range.end()) pos = int(l.range.end()) - 1;
        return pos >= 0 ? std::optional<long>(pos) : std::nullopt;
    }
    return std::nullopt;
}

const Highlight* TextLayout::highlightAt(ui::Point point) const {
    auto index = characterIndexAt(point);
    if (!index) return nullptr;
    const Highlight* found = nullptr;
    for (const Highlight& h : text_.highlights())
        if (h.range.contains(*index)) found = &h;  // the last one added lies on top
    return found;
}

std::optional<std::pair<Range, std::string>> TextLayout::linkAt(ui::Point point) const {
    auto index = characterIndexAt(point);
    if (!index) return std::nullopt;
    for (auto& link : text_.links())
        if (link.first.contains(*index)) return link;
    return std::nullopt;
}

std::vector<ui::Rect> TextLayout::rectsForRange(Range range) const {
    std::vector<ui::Rect> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        // The part of the range within this row: {3,6} over rows {0,5} and {5,5} gives 3 to 5 and
        // then 5 to 9. Rows it does not touch add no rectangle.
        long s = std::max(range.location, l.range.location), e = std::min(range.end(), l.range.end());
        if (s >= e) continue;
        QTextLine ql = layout_->lineAt(int(i));
        // In right-to-left text the end can lie left of the start, hence the minimum and the
        // absolute width below.
        double x0 = ql.cursorToX(int(s)), x1 = ql.cursorToX(int(e));
        out.push_back(ui::Rect(container_.insets.left + std::min(x0, x1), l.rect.y(), std::abs(x1 - x0), l.rect.height()));
    }
    return out;
}

void TextLayout::draw(QPainter& painter, ui::Point origin) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Backgrounds are painted before the rows, or they would cover the glyphs. In list order a
    // later highlight lies on top, matching what highlightAt() answers.
    for (const Highlight& h : text_.highlights()) {
        if (h.fill.isClear()) continue;
        for (ui::Rect r : rectsForRange(h.range)) {
            // Insets enlarge the box outwards here: a row 50 wide with 4 left and right gives 58.
            QRectF box(origin.x + r.x() - h.insets.left, origin.y + r.y() - h.insets.top,
                       r.width() + h.insets.left + h.insets.right, r.height() + h.insets.top + h.insets.bottom);
            QPainterPath path;
            path.addRoundedRect(box, h.cornerRadius, h.cornerRadius);
            painter.fillPath(path, detail::qcolor(h.fill));
        }
    }
    // QTextLine draws with the painter's pen wherever a format sets no colour of its own.
    painter.setPen(detail::qcolor(text_.baseColor()));
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        QTextLine ql = layout_->lineAt(int(i));
        // The line adds its own position when drawn, so only the insets and the modifier's shift
        // are passed.
        ql.draw(&painter, QPointF(origin.x + container_.insets.left, origin.y + container_.insets.top + lineShift_[i]));
    }
    painter.restore();
}

// Builds a complete layout and discards it on each call; a caller that will also draw the text can
// keep one from make() and ask it for boundingSize().
ui::Size sizeThatFits(const AttributedString& text, ui::Size size) {
    return TextLayout::make(TextContainer::withSize(size), text)->boundingSize();
}

}  // namespace text
