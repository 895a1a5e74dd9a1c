#pragma once
// A label that draws a prepared text layout. Taps on a highlight go to the
// highlight tap action; taps on a link open it when it is an http(s), mailto
// or tel address. With displaysAsynchronously the layout of a new text is made
// on a background queue and shown when ready. Main thread only.
#include <functional>
#include <memory>

#include "platform/text/text_layout.h"
#include "platform/ui/view.h"

namespace text {

class RichTextLabel : public ui::View {
public:
    using HighlightTapAction =
        std::function<void(RichTextLabel& label, const AttributedString& text, Range range, const Highlight& highlight)>;

    explicit RichTextLabel(ui::Rect frame = {});
    ~RichTextLabel() override;

    // Shows a layout made elsewhere (often off the main thread).
    void setTextLayout(std::shared_ptr<const TextLayout> layout);
    const std::shared_ptr<const TextLayout>& textLayout() const { return layout_; }
    // Lays the text out at the label's width (and number of lines) and shows it.
    void setAttributedText(const AttributedString& text);
    const AttributedString& attributedText() const { return text_; }
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int lines) { numberOfLines_ = lines; }
    bool displaysAsynchronously() const { return async_; }
    void setDisplaysAsynchronously(bool async) { async_ = async; }
    void setHighlightTapAction(HighlightTapAction action) { highlightTapAction_ = std::move(action); }

    std::string displayedText() const override { return text_.string(); }
    ui::Size sizeThatFits(ui::Size size) const override;
    void layoutSubviews() override;

    // What a tap at a point (label coordinates) does; true when something took it.
    bool tapAt(ui::Point point);

protected:
    void draw(QPainter& painter) override;
    bool handleTap(ui::Point location) override { return tapAt(location); }

private:
    TextContainer containerFor(ui::Size size) const;
    void relayout();

    AttributedString text_;
    std::shared_ptr<const TextLayout> layout_;
    int numberOfLines_ = 0;
    bool async_ = false;
    unsigned long generation_ = 0;  // a newer text wins over a late background layout
    // The last size measured, for its container: a row is measured more than once per width.
    unsigned long textVersion_ = 0;  // one per text set
    struct Measured {
        unsigned long textVersion = 0;
        double width = -1, height = -1;
        int lines = 0;
        ui::Size size;
    };
    mutable Measured measured_;
    HighlightTapAction highlightTapAction_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace text
