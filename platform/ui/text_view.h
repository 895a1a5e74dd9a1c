#pragma once
// Multi-line text input that reports its content height, so a panel can grow
// with it. Changes are offered to the delegate like a text field's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view.h"

class QString;

namespace ui {

class TextView;

class TextViewDelegate {
public:
    virtual ~TextViewDelegate() = default;
    virtual void textViewDidBeginEditing(TextView& view) {}
    virtual void textViewDidEndEditing(TextView& view) {}
    virtual void textViewDidChange(TextView& view) {}
    virtual bool shouldChangeTextInRange(TextView& view, TextRange range, const std::string& replacement) {
        return true;
    }
};

class TextView : public View {
public:
    explicit TextView(Rect frame = {});
    ~TextView() override;

    // Not editable, the text as it was given, whole (what is shown has runs of marks cut).
    std::string text() const;
    // Not editable, a text longer than kShownAtOnceBytes shows its start at once and the rest once it is
    // made ready off the main thread.
    void setText(const std::string& text);
    static constexpr std::size_t kShownAtOnceBytes = 64 * 1024;
    void setFont(const Font& font);
    void setTextColor(Color color);
    bool isEditable() const;
    void setEditable(bool editable);
    TextViewDelegate* delegate() const { return delegate_; }
    void setDelegate(TextViewDelegate* delegate) { delegate_ = delegate; }  // not owned

    // Height of the text laid out at the current width, margins included.
    double contentHeight() const;
    // Width as given (or current), height of the text at that width.
    Size sizeThatFits(Size size) const override;

    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    bool isFirstResponder() const override;
    bool handlesOwnTouches() const override { return true; }
    std::string displayedText() const override { return text(); }

protected:
    // Made first responder before it was shown (an input its screen focuses while loading): it takes the
    // focus once in a window.
    void didMoveToWindow() override;

private:
    friend struct TextViewAccess;
    void editingBegan();
    void editingEnded();
    void textChanged();
    void takeInWhole(const std::string& text);

    TextViewDelegate* delegate_ = nullptr;
    std::unique_ptr<QString> accepted_;  // the text last accepted
    bool editing_ = false;
    bool restoring_ = false;
    bool offering_ = false;
    std::optional<std::string> shown_;  // not editable: the text given, whole
    std::uint64_t textsSet_ = 0;       // a text made ready off the main thread is taken only if still the last set
    std::shared_ptr<std::uint64_t> alive_ = std::make_shared<std::uint64_t>(0);  // gone with the view
};

}  // namespace ui
