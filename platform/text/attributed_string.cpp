/*
 * Keeps a text as a QString with a base font and colour, plus a list of spans that each override
 * some attributes over a range. Setters with a range append a clipped span, and attributesAt()
 * replays the list in order, so a later span wins. runs() cuts the text at the span edges, and
 * links() is built from those runs. Spans and highlights hold UTF-16 offsets into the current
 * text, so an edit of the text has to adjust them in the same call.
 */
#include "platform/text/attributed_string.h"

#include <QString>
#include <algorithm>
#include <set>

namespace text {

namespace {

// The size is passed along, so a zero byte inside the string does not end the text.
QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Where a position lands after a range was replaced by newLength units. A
// position inside the replaced range moves past the replacement, so a span
// over the range's start covers the new text.
long mapPosition(long pos, Range replaced, long newLength) {
    // With {3,4} replaced by 2 units, 3 stays 3, 5 becomes 5, 7 becomes 5 and 10 becomes 8. For an
    // empty range (an insertion) the first test decides at the insertion point: a span starting
    // there takes in the new text, one ending there does not grow.
    if (pos <= replaced.location) return pos;
    if (pos >= replaced.end()) return pos + newLength - replaced.length;
    return replaced.location + newLength;
}

}  // namespace

// Counts units, not bytes or characters: an é of two bytes counts 1, an emoji of four bytes counts
// 2.
long utf16Length(const std::string& text) { return long(fromUtf8(text).size()); }

AttributedString::AttributedString() : AttributedString(std::string()) {}

AttributedString::AttributedString(const std::string& text, ui::Font font, ui::Color color)
    : text_(std::make_unique<QString>(fromUtf8(text))), baseFont_(std::move(font)), baseColor_(color) {}

AttributedString::AttributedString(const AttributedString& o)
    : text_(std::make_unique<QString>(*o.text_)),
      baseFont_(o.baseFont_),
      baseColor_(o.baseColor_),
      spans_(o.spans_),
      highlights_(o.highlights_) {}

AttributedString& AttributedString::operator=(const AttributedString& o) {
    if (this != &o) {
        *text_ = *o.text_;
        baseFont_ = o.baseFont_;
        baseColor_ = o.baseColor_;
        spans_ = o.spans_;
        highlights_ = o.highlights_;
    }
    return *this;
}

// Delegating first gives text_ a QString, which the move assignment dereferences.
AttributedString::AttributedString(AttributedString&& o) noexcept : AttributedString() { *this = std::move(o); }

AttributedString& AttributedString::operator=(AttributedString&& o) noexcept {
    if (this != &o) {
        // Swaps the contents and not the pointers, so text_ stays non-null in the source too;
        // nearly every method dereferences it without a check.
        text_->swap(*o.text_);
        o.text_->clear();
        baseFont_ = std::move(o.baseFont_);
        baseColor_ = o.baseColor_;
        spans_ = std::move(o.spans_);
        highlights_ = std::move(o.highlights_);
    }
    return *this;
}

// Defined here because the header only declares QString, and unique_ptr needs the full type to
// delete it.
AttributedString::~AttributedString() = default;

std::string AttributedString::string() const { return text_->toStdString(); }
const QString& AttributedString::qstring() const { return *text_; }
long AttributedString::length() const { return long(text_->size()); }

Range AttributedString::clip(std::optional<Range> range) const {
    Range r = range.value_or(fullRange());
    // In a text of 10 units {8,5} becomes {8,2}, {-2,5} becomes {0,3} and {12,3} becomes {10,0}.
    // Using start as the lower bound for the end keeps the length from going negative.
    long start = std::clamp(r.location, 0L, length());
    long end = std::clamp(r.location + std::max(0L, r.length), start, length());
    return Range{start, end - start};
}

void AttributedString::addSpan(Span span) {
    span.range = clip(span.range);
    if (span.range.length > 0) spans_.push_back(std::move(span));
}

void AttributedString::setFont(const ui::Font& font, std::optional<Range> range) {
    if (!range) {
        baseFont_ = font;
        // Spans override the base, so an earlier ranged font would still show. Only the font is
        // reset: the span may also carry a colour or a link.
        for (auto& s : spans_) s.font.reset();
        return;
    }
    addSpan(Span{*range, font, {}, {}, {}});
}

void AttributedString::setColor(const ui::Color& color, std::optional<Range> range) {
    if (!range) {
        baseColor_ = color;
        for (auto& s : spans_) s.color.reset();
        return;
    }
    addSpan(Span{*range, {}, color, {}, {}});
}

void AttributedString::setBackground(const ui::Color& color, std::optional<Range> range) {
    // There is no base background, so the whole text gets a span over its present length.
    addSpan(Span{range.value_or(fullRange()), {}, {}, color, {}});
}

void AttributedString::setLink(const std::string& url, Range range) { addSpan(Span{range, {}, {}, {}, url}); }

void AttributedString::addHighlight(Highlight highlight) {
    highlight.range = clip(highlight.range);
    if (highlight.range.length > 0) highlights_.push_back(std::move(highlight));
}

void AttributedString::append(const std::string& more) {
    // The old length must be read before the text grows. A span that reached the old end is
    // stretched: in a text of 5, {2,3} becomes {2,7} after 4 more units. Highlights keep their
    // range.
    long old = length();
    text_->append(fromUtf8(more));
    for (auto& s : spans_)
        if (s.range.end() == old && old > 0) s.range.length += length() - old;
}

void AttributedString::append(const AttributedString& other) {
    long old = length();
    text_->append(*other.text_);
    // The other text's base attributes become spans over its part.
    Range part{old, other.length()};
    // Goes in ahead of the other text's own spans, as later entries win; after them it would hide
    // their fonts and colours.
    if (part.length > 0) spans_.push_back(Span{part, other.baseFont_, other.baseColor_, {}, {}});
    for (Span s : other.spans_) {
        s.range.location += old;
        spans_.push_back(std::move(s));
    }
    for (Highlight h : other.highlights_) {
        h.range.location += old;
        highlights_.push_back(std::move(h));
    }
}

void AttributedString::replace(Range range, const std::string& replacement) {
    range = clip(range);
    QString with = fromUtf8(replacement);
    long newLength = long(with.size());
    text_->replace(qsizetype(range.location), qsizetype(range.length), with);
    // Maps both ends separately. With {3,4} replaced by 2 units, {0,10} becomes {0,8}, {3,2} still
    // covers the new text, and {5,1} shrinks to nothing and is dropped below.
    auto remap = [&](Range r) {
        long s = mapPosition(r.location, range, newLength);
        long e = mapPosition(r.end(), range, newLength);
        return Range{s, std::max(0L, e - s)};
    };
    for (auto& s : spans_) s.range = remap(s.range);
    for (auto& h : highlights_) h.range = remap(h.range);
    std::erase_if(spans_, [](const Span& s) { return s.range.length <= 0; });
    std::erase_if(highlights_, [](const Highlight& h) { return h.range.length <= 0; });
}

Attributes AttributedString::attributesAt(long index) const {
    // An index outside the text lies in no span and so gets the base attributes.
    Attributes a{baseFont_, baseColor_, std::nullopt, {}};
    for (const auto& s : spans_) {
        if (!s.range.contains(index)) continue;
        if (s.font) a.font = *s.font;
        if (s.color) a.color = *s.color;
        if (s.background) a.background = s.background;
        if (s.link) a.link = *s.link;
    }
    return a;
}

std::vector<std::pair<Range, std::string>> AttributedString::links() const {
    std::vector<std::pair<Range, std::string>> out;
    for (const Run& run : runs()) {
        if (run.attributes.link.empty()) continue;
        // A font change inside a link splits it into several runs. A link {0,10} with bold at
        // {4,2} comes as three runs and is joined to {0,10} again; touching links with the same
        // address are joined as well.
        if (!out.empty() && out.back().second == run.attributes.link && out.back().first.end() == run.range.location)
            out.back().first.length += run.range.length;
        else
            out.emplace_back(run.range, run.attributes.link);
    }
    return out;
}

std::vector<AttributedString::Run> AttributedString::runs() const {
    // Attributes can change only where a span starts or ends, and the set sorts these places and
    // drops duplicates. Length 10 with a span {2,3} gives the cuts 0, 2, 5, 10 and the runs {0,2},
    // {2,3}, {5,5}. An empty text has the single cut 0 and so no runs.
    std::set<long> cuts{0, length()};
    for (const auto& s : spans_) {
        cuts.insert(s.range.location);
        cuts.insert(s.range.end());
    }
    std::vector<Run> out;
    long prev = -1;
    for (long c : cuts) {
        // No span edge lies between two cuts, so the attributes at prev hold for the whole run.
        if (prev >= 0 && c > prev) out.push_back(Run{Range{prev, c - prev}, attributesAt(prev)});
        prev = c;
    }
    return out;
}

}  // namespace text
