#pragma once
// Attributed strings: a text with fonts, colours, links and highlight ranges.
// Plain values, safe to build and read on any thread. Ranges count UTF-16
// code units, as the text kits do.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

class QString;

namespace text {

struct Range {
    long location = 0;
    long length = 0;
    long end() const { return location + length; }
    bool contains(long index) const { return index >= location && index < end(); }
    bool operator==(const Range&) const = default;
};

// A range drawn with a rounded background and reported when tapped.
struct Highlight {
    Range range;
    pf::Json userInfo;  // handed back with the tap
    ui::Color fill = ui::Color::clearColor();
    ui::EdgeInsets insets;
    double cornerRadius = 0;
    std::optional<ui::Color> textColor;

    static Highlight over(Range range, pf::Json userInfo = nullptr, ui::Color fill = ui::Color::clearColor()) {
        Highlight h;
        h.range = range;
        h.userInfo = std::move(userInfo);
        h.fill = fill;
        return h;
    }
};

// What applies at one character, after every setter has been applied.
struct Attributes {
    ui::Font font;
    ui::Color color;
    std::optional<ui::Color> background;
    std::string link;  // empty: none
};

class AttributedString {
public:
    AttributedString();
    explicit AttributedString(const std::string& text, ui::Font font = ui::Font::system(17),
                              ui::Color color = ui::Color::blackColor());
    AttributedString(const AttributedString&);
    AttributedString& operator=(const AttributedString&);
    AttributedString(AttributedString&&) noexcept;
    AttributedString& operator=(AttributedString&&) noexcept;
    ~AttributedString();

    std::string string() const;
    const QString& qstring() const;
    long length() const;
    Range fullRange() const { return Range{0, length()}; }

    // Setters over a range (clipped to the text) or the whole text. Later
    // setters win over earlier ones where they overlap.
    void setFont(const ui::Font& font, std::optional<Range> range = std::nullopt);
    void setColor(const ui::Color& color, std::optional<Range> range = std::nullopt);
    void setBackground(const ui::Color& color, std::optional<Range> range = std::nullopt);
    void setLink(const std::string& url, Range range);
    void addHighlight(Highlight highlight);

    // Appends text with the attributes of the end of this one (or the given ones).
    void append(const std::string& text);
    void append(const AttributedString& other);
    // Replaces a range by plain text that takes the attributes found at its start;
    // attribute ranges after it shift.
    void replace(Range range, const std::string& replacement);

    Attributes attributesAt(long index) const;
    const ui::Font& baseFont() const { return baseFont_; }
    const ui::Color& baseColor() const { return baseColor_; }
    const std::vector<Highlight>& highlights() const { return highlights_; }
    // Only the base font and colour apply throughout.
    bool isPlain() const { return spans_.empty() && highlights_.empty(); }
    // The link ranges in text order, each with its address.
    std::vector<std::pair<Range, std::string>> links() const;

    // Runs of equal attributes covering the text, in order.
    struct Run {
        Range range;
        Attributes attributes;
    };
    std::vector<Run> runs() const;

private:
    struct Span {
        Range range;
        std::optional<ui::Font> font;
        std::optional<ui::Color> color;
        std::optional<ui::Color> background;
        std::optional<std::string> link;
    };
    Range clip(std::optional<Range> range) const;
    void addSpan(Span span);

    std::unique_ptr<QString> text_;
    ui::Font baseFont_;
    ui::Color baseColor_;
    std::vector<Span> spans_;
    std::vector<Highlight> highlights_;
};

// UTF-16 length of a UTF-8 text.
long utf16Length(const std::string& text);

}  // namespace text
