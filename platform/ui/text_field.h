#pragma once
// One-line text input. Every change the user makes (typing, deleting,
// pasting, the clear button) is first offered to the delegate as a range of
// UTF-16 code units of the current text and its replacement; a refused change
// leaves the text as it was. Texts set by code are not offered.
#include <cstddef>
#include <string>

#include "platform/ui/control.h"
#include "platform/ui/label.h"

namespace ui {

class TextField;

// A range of UTF-16 code units.
struct TextRange {
    std::size_t location = 0;
    std::size_t length = 0;
    bool operator==(const TextRange&) const = default;
};

class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual void textFieldDidBeginEditing(TextField& field) {}
    virtual void textFieldDidEndEditing(TextField& field) {}
    // Return pressed: true lets the field send EditingDidEndOnExit.
    virtual bool textFieldShouldReturn(TextField& field) { return true; }
    virtual bool shouldChangeCharactersInRange(TextField& field, TextRange range, const std::string& replacement) {
        return true;
    }
};

enum class BorderStyle { None, Line, RoundedRect };
enum class ClearButtonMode { Never, WhileEditing, Always };

class TextField : public Control {
public:
    explicit TextField(Rect frame = {});
    ~TextField() override;

    std::string text() const;
    void setText(const std::string& text);
    std::string placeholder() const;
    void setPlaceholder(const std::string& placeholder);
    bool isSecureTextEntry() const;
    void setSecureTextEntry(bool secure);
    void setFont(const Font& font);
    void setTextColor(Color color);
    void setTextAlignment(TextAlignment alignment);
    void setBorderStyle(BorderStyle style);
    void setClearButtonMode(ClearButtonMode mode);

    TextFieldDelegate* delegate() const { return delegate_; }
    void setDelegate(TextFieldDelegate* delegate) { delegate_ = delegate; }  // not owned

    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    bool isFirstResponder() const override;

    // What shows: the text, or a mark per character when the entry is secure (never the password itself:
    // this is also the accessible name).
    std::string displayedText() const override;

protected:
    // Made first responder before it was shown (an input its screen focuses while loading): it takes the
    // focus once in a window.
    void didMoveToWindow() override;

private:
    friend struct TextFieldAccess;
    class Validator;
    void editingBegan();
    void editingEnded();
    void returnPressed();
    bool offerChange(TextRange range, const std::string& replacement);

    TextFieldDelegate* delegate_ = nullptr;
    std::unique_ptr<Validator> validator_;
    bool editing_ = false;
};

}  // namespace ui
