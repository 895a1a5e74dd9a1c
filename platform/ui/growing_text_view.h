#pragma once
// A multi-line input that grows with its text up to a number of lines, then
// scrolls. Before its height changes the delegate hears the new height (chat
// panels move with it); every change of the text is reported after that.
#include <memory>
#include <string>

#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"

namespace ui {

class GrowingTextView;

class GrowingTextViewDelegate {
public:
    virtual ~GrowingTextViewDelegate() = default;
    virtual void growingTextViewWillChangeHeight(GrowingTextView& view, double height) {}
    virtual void growingTextViewDidChangeHeight(GrowingTextView& view, double height) {}
    virtual void growingTextViewDidChange(GrowingTextView& view) {}
    virtual void growingTextViewDidBeginEditing(GrowingTextView& view) {}
    virtual void growingTextViewDidEndEditing(GrowingTextView& view) {}
    virtual bool growingTextViewShouldChangeTextInRange(GrowingTextView& view, TextRange range, const std::string& text) {
        return true;
    }
};

class GrowingTextView : public View, private TextViewDelegate {
public:
    explicit GrowingTextView(Rect frame = {});
    ~GrowingTextView() override;

    std::string text() const { return inner_->text(); }
    // Sets the text and refreshes the height (the delegate hears of both).
    void setText(const std::string& text);
    const std::string& placeholder() const { return placeholder_->text(); }
    void setPlaceholder(const std::string& placeholder);
    void setPlaceholderColor(Color color) { placeholder_->setTextColor(color); }
    void setFont(const Font& font);
    const Font& font() const { return font_; }
    void setTextColor(Color color) { inner_->setTextColor(color); }
    TextView& internalTextView() { return *inner_; }

    int maxNumberOfLines() const { return maxLines_; }
    void setMaxNumberOfLines(int lines);  // 0: no limit
    int minNumberOfLines() const { return minLines_; }
    void setMinNumberOfLines(int lines);
    // The kit animates the height by default; chat panels ask for no animation.
    bool animateHeightChange() const { return animateHeightChange_; }
    void setAnimateHeightChange(bool animate) { animateHeightChange_ = animate; }
    double animationDuration() const { return animationDuration_; }
    void setAnimationDuration(double seconds) { animationDuration_ = seconds; }
    // Measures the text and changes the height when it must.
    void refreshHeight();
    // The height the current text wants, within the line limits.
    double measuredHeight() const;

    // UTF-16 units, as text ranges are everywhere in the layer.
    TextRange selectedRange() const;
    void setSelectedRange(TextRange range);

    GrowingTextViewDelegate* delegate() const { return delegate_; }
    void setDelegate(GrowingTextViewDelegate* delegate) { delegate_ = delegate; }  // not owned

    bool becomeFirstResponder() override { return inner_->becomeFirstResponder(); }
    bool resignFirstResponder() override { return inner_->resignFirstResponder(); }
    bool isFirstResponder() const override { return inner_->isFirstResponder(); }
    std::string displayedText() const override { return text(); }
    void layoutSubviews() override;

private:
    void textViewDidBeginEditing(TextView&) override;
    void textViewDidEndEditing(TextView&) override;
    void textViewDidChange(TextView&) override;
    bool shouldChangeTextInRange(TextView&, TextRange range, const std::string& replacement) override;
    double heightForLines(int lines) const;
    int lineCount() const;
    void updatePlaceholder();
    void updateScrolling();

    std::shared_ptr<TextView> inner_;
    std::shared_ptr<Label> placeholder_;
    GrowingTextViewDelegate* delegate_ = nullptr;
    Font font_ = Font::system(17);
    int maxLines_ = 3;
    int minLines_ = 1;
    bool animateHeightChange_ = true;
    double animationDuration_ = 0.1;
};

}  // namespace ui
