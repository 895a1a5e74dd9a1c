/*
 * Keeps a text editor as tall as its wrapped text, with a placeholder label on top. Changes of
 * text, font or line limits lead to refreshHeight, which counts the lines, clamps them to the
 * limits and resizes this view; the editor follows through its autoresizing mask. The view is the
 * editor's delegate and passes its events on to its own delegate with itself as the sender.
 */
#include "platform/ui/growing_text_view.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <cmath>

#include "platform/ui/animation.h"
#include "platform/ui/qt_p.h"

namespace ui {

namespace {
// The cast is unchecked: it relies on TextView's widget being a QPlainTextEdit.
QPlainTextEdit* edit(const TextView& v) { return static_cast<QPlainTextEdit*>(v.widget()); }
}  // namespace

GrowingTextView::GrowingTextView(Rect frame) : View(frame) {
    inner_ = std::make_shared<TextView>(bounds());
    inner_->setAutoresizingMask(FlexibleSize);
    inner_->setDelegate(this);
    inner_->setFont(font_);
    addSubview(inner_);
    placeholder_ = std::make_shared<Label>(Rect(8, 0, frame.width() - 16, frame.height()));
    placeholder_->setTextColor(Color::lightGrayColor());
    placeholder_->setFont(font_);
    // The label lies over the editor, so it must not take the touches meant for it.
    placeholder_->setUserInteractionEnabled(false);
    placeholder_->setAutoresizingMask(FlexibleWidth);
    addSubview(placeholder_);
    updatePlaceholder();
}

// The editor is shared and may outlive this view, so its pointer back here is cleared.
GrowingTextView::~GrowingTextView() { inner_->setDelegate(nullptr); }

void GrowingTextView::setText(const std::string& text) {
    inner_->setText(text);
    updatePlaceholder();
    refreshHeight();
    if (delegate_) delegate_->growingTextViewDidChange(*this);
}

void GrowingTextView::setPlaceholder(const std::string& placeholder) {
    placeholder_->setText(placeholder);
    updatePlaceholder();
}

void GrowingTextView::setFont(const Font& font) {
    font_ = font;
    inner_->setFont(font);
    placeholder_->setFont(font);
    refreshHeight();
}

void GrowingTextView::setMaxNumberOfLines(int lines) {
    // A negative limit becomes 0, which means no limit.
    maxLines_ = std::max(0, lines);
    refreshHeight();
}

void GrowingTextView::setMinNumberOfLines(int lines) {
    minLines_ = std::max(1, lines);
    refreshHeight();
}

double GrowingTextView::heightForLines(int lines) const {
    auto* e = edit(*inner_);
    QFontMetricsF fm(e->font());
    double margins = e->document()->documentMargin() * 2 + e->contentsMargins().top() + e->contentsMargins().bottom();
    // Rounded up so the last line is not cut: 3 lines of 20.4 with margins of 8 make 69.2, so 70.
    return std::ceil(lines * fm.lineSpacing() + margins);
}

int GrowingTextView::lineCount() const {
    // Wrapped at the current width: a fresh layout of the text, so the count
    // does not wait for the editor's lazy relayout.
    auto* e = edit(*inner_);
    // The width left for text after the margins, at least 1 so that a very narrow frame still
    // gives a usable line width.
    double width = std::max(1.0, frame().width() - e->document()->documentMargin() * 2 - e->contentsMargins().left() -
                                     e->contentsMargins().right());
    QFontMetricsF fm(e->font());
    int lines = 0;
    const QStringList paragraphs = e->toPlainText().split('\n');
    for (const QString& p : paragraphs) {
        QTextLayout layout(p, e->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int n = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides how much text this line takes, so it must be set before the next
            // createLine.
            line.setLineWidth(width);
            ++n;
        }
        layout.endLayout();
        // An empty paragraph still takes a line: "a\n" splits into "a" and "" and counts 2.
        lines += std::max(1, n);
    }
    return std::max(1, lines);
}

double GrowingTextView::measuredHeight() const {
    int lines = std::max(minLines_, lineCount());
    // Applied after the minimum, so the maximum wins when the two conflict: minimum 4 and maximum
    // 3 give 3.
    if (maxLines_ > 0) lines = std::min(lines, maxLines_);
    return heightForLines(lines);
}

void GrowingTextView::updateScrolling() {
    // Below the line limit the whole text shows: no scroll bar; above it the text scrolls.
    bool over = maxLines_ > 0 && lineCount() > maxLines_;
    edit(*inner_)->setVerticalScrollBarPolicy(over ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void GrowingTextView::refreshHeight() {
    updateScrolling();
    double h = measuredHeight();
    // Differences under half a point are ignored, so an edit that keeps the line count neither
    // resizes the view nor calls the delegate's height methods.
    if (std::abs(h - frame().height()) < 0.5) return;
    if (delegate_) delegate_->growingTextViewWillChangeHeight(*this, h);
    // Read after the delegate's call, so a position it has just changed is kept and only the
    // height is replaced.
    Rect f = frame();
    f.size.height = h;
    auto apply = [&] { setFrame(f); };
    if (animateHeightChange_)
        animate(animationDuration_, 0, AnimationBeginFromCurrentState, apply);
    else
        performWithoutAnimation(apply);
    if (delegate_) delegate_->growingTextViewDidChangeHeight(*this, h);
}

TextRange GrowingTextView::selectedRange() const {
    QTextCursor c = edit(*inner_)->textCursor();
    return TextRange{std::size_t(c.selectionStart()), std::size_t(c.selectionEnd() - c.selectionStart())};
}

void GrowingTextView::setSelectedRange(TextRange range) {
    auto* e = edit(*inner_);
    // characterCount includes the final paragraph separator, so an empty document gives length 0.
    int length = int(e->document()->characterCount()) - 1;
    int start = std::clamp(int(range.location), 0, length);
    // Clamped to the text: with 5 characters, location 3 and length 10 select from 3 to 5.
    int end = std::clamp(int(range.location + range.length), start, length);
    QTextCursor c = e->textCursor();
    c.setPosition(start);
    // The first setPosition moved the anchor too; keeping it there now makes the span a selection.
    c.setPosition(end, QTextCursor::KeepAnchor);
    e->setTextCursor(c);
}

// One line high however tall the view grows, so the placeholder stays level with the first line.
void GrowingTextView::layoutSubviews() { placeholder_->setFrame(Rect(8, 0, frame().width() - 16, heightForLines(1))); }

void GrowingTextView::updatePlaceholder() { placeholder_->setHidden(!inner_->text().empty() || placeholder_->text().empty()); }

void GrowingTextView::textViewDidBeginEditing(TextView&) {
    if (delegate_) delegate_->growingTextViewDidBeginEditing(*this);
}

void GrowingTextView::textViewDidEndEditing(TextView&) {
    if (delegate_) delegate_->growingTextViewDidEndEditing(*this);
}

void GrowingTextView::textViewDidChange(TextView&) {
    // The placeholder and height are brought up to date first, so the delegate sees the final
    // layout.
    updatePlaceholder();
    refreshHeight();
    if (delegate_) delegate_->growingTextViewDidChange(*this);
}

bool GrowingTextView::shouldChangeTextInRange(TextView&, TextRange range, const std::string& replacement) {
    // Without a delegate each edit is allowed.
    return !delegate_ || delegate_->growingTextViewShouldChangeTextInRange(*this, range, replacement);
}

}  // namespace ui
