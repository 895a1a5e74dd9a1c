#pragma once
// A text label: one line (cut with an ellipsis) or several, centred vertically.
// It lets touches through to the view below unless user interaction is turned on.
#include <memory>
#include <string>

#include "platform/ui/view.h"

namespace ui {

enum class TextAlignment { Natural, Left, Center, Right };

class Label : public View {
public:
    Label();
    explicit Label(Rect frame, std::string text = {});

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return font_; }
    void setFont(Font font);
    Color textColor() const { return textColor_; }
    void setTextColor(Color color);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment alignment);
    // 1 by default; 0 means as many as the text needs, up to kMostLines (a longer text is cut there: it is
    // shown whole on a screen of its own).
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int lines);
    // One-line labels: a text too long for the width is drawn smaller, down to minimumScaleFactor of the
    // font's size, before it is cut.
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
    void setAdjustsFontSizeToFitWidth(bool adjusts);
    double minimumScaleFactor() const { return minimumScale_; }
    void setMinimumScaleFactor(double scale);

    std::string displayedText() const override { return text_; }
    // The text's size; with a width given, wrapped to it (several lines allowed).
    Size sizeThatFits(Size size) const override;
    static constexpr int kMostLines = 60;
    // Whether the text wrapped to `width` takes more lines than the label shows (labels of several lines).
    bool cutsTextAt(double width) const;

protected:
    void draw(QPainter& painter) override;

private:
    struct Shaped;
    // The text as shaped for this label's lines (marks and length cut), made once per text.
    Shaped& shaped() const;
    void reshape();
    // Forgets the text as laid out for drawing, and draws again.
    void redraw();

    mutable std::shared_ptr<Shaped> shaped_;
    std::string text_;
    Font font_ = Font::system(17);
    Color textColor_ = Color::blackColor();
    TextAlignment alignment_ = TextAlignment::Natural;
    int numberOfLines_ = 1;
    bool adjustsFontSize_ = false;
    double minimumScale_ = 0.75;
};

// A text as views shape it for display: each run of combining marks after a character cut to a few (no
// script stacks more; thousands cost the main thread seconds). The same text when nothing is cut.
std::string shownText(const std::string& text);
// The same, as a label of `lines` lines (0: Label::kMostLines) lays it out: only the start such a label can
// show, each character cut to a few dozen units (a bubble given a megabyte shapes a few thousand characters).
std::string shownText(const std::string& text, int lines);

}  // namespace ui
