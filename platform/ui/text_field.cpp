#include "platform/ui/text_field.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QValidator>

#include "platform/ui/qt_p.h"
#include "platform/ui/text_diff_p.h"
#include "platform/ui/text_p.h"
#include "platform/ui/view_p.h"

namespace ui {

struct TextFieldAccess {
    static void began(TextField& f) { f.editingBegan(); }
    static void ended(TextField& f) { f.editingEnded(); }
    static bool offer(TextField& f, TextRange r, const std::string& s) { return f.offerChange(r, s); }
};

namespace {

class LineEdit : public detail::Backing<QLineEdit> {
protected:
    TextField* field() const { return dynamic_cast<TextField*>(owner()); }
    void focusInEvent(QFocusEvent* e) override {
        Backing::focusInEvent(e);
        if (auto* f = field()) TextFieldAccess::began(*f);
    }
    void focusOutEvent(QFocusEvent* e) override {
        Backing::focusOutEvent(e);
        if (auto* f = field()) TextFieldAccess::ended(*f);
    }
};

}  // namespace

// Qt asks the validator about every edit before it is applied: the place to
// offer the change to the delegate. `current` is the text last accepted.
class TextField::Validator : public QValidator {
public:
    explicit Validator(TextField* field) : field_(field) {}
    State validate(QString& input, int& pos) const override {
        if (programmatic_ || input == current_) return Acceptable;
        detail::TextEdit edit = detail::diffTexts(current_, input, pos);
        // The delegate reads the text as it was before the change, as the kit shows it.
        offering_ = true;
        bool accepted = TextFieldAccess::offer(*field_, edit.range, detail::str(edit.replacement));
        offering_ = false;
        return accepted ? Acceptable : Invalid;
    }
    QString current_;
    bool programmatic_ = false;
    mutable bool offering_ = false;

private:
    TextField* field_;
};

TextField::TextField(Rect frame) : Control(detail::makeWidget<LineEdit>(), frame) {
    auto* edit = static_cast<QLineEdit*>(widget());
    validator_ = std::make_unique<Validator>(this);
    edit->setValidator(validator_.get());
    edit->setFrame(false);
    edit->setFocusPolicy(Qt::StrongFocus);
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Qt::black);
    edit->setPalette(pal);
    edit->setFont(detail::toQFont(Font::system(17)));
    QObject::connect(edit, &QLineEdit::textChanged, edit, [this](const QString& t) { validator_->current_ = t; });
    QObject::connect(edit, &QLineEdit::textEdited, edit, [this](const QString&) { sendActionsForControlEvents(EditingChanged); });
    QObject::connect(edit, &QLineEdit::returnPressed, edit, [this] { returnPressed(); });
}

TextField::~TextField() {
    auto* edit = static_cast<QLineEdit*>(widget());
    QObject::disconnect(edit, nullptr, edit, nullptr);
    edit->setValidator(nullptr);
}

std::string TextField::text() const {
    if (validator_->offering_) return detail::str(validator_->current_);
    return detail::str(static_cast<QLineEdit*>(widget())->text());
}

void TextField::setText(const std::string& text) {
    auto* edit = static_cast<QLineEdit*>(widget());
    validator_->programmatic_ = true;
    edit->setText(detail::qs(text));
    validator_->programmatic_ = false;
    validator_->current_ = edit->text();
    updateAccessibleName();
}

std::string TextField::placeholder() const { return detail::str(static_cast<QLineEdit*>(widget())->placeholderText()); }

void TextField::setPlaceholder(const std::string& placeholder) {
    static_cast<QLineEdit*>(widget())->setPlaceholderText(detail::qs(placeholder));
}

std::string TextField::displayedText() const {
    if (!isSecureTextEntry()) return text();
    std::string marks;
    for (qsizetype i = 0, n = static_cast<QLineEdit*>(widget())->text().size(); i < n; ++i) marks += "\u2022";
    return marks;
}

bool TextField::isSecureTextEntry() const { return static_cast<QLineEdit*>(widget())->echoMode() == QLineEdit::Password; }

void TextField::setSecureTextEntry(bool secure) {
    static_cast<QLineEdit*>(widget())->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    updateAccessibleName();
}

void TextField::setFont(const Font& font) { widget()->setFont(detail::toQFont(font)); }

void TextField::setTextColor(Color color) {
    QPalette pal = widget()->palette();
    pal.setColor(QPalette::Text, detail::toQColor(color));
    widget()->setPalette(pal);
}

void TextField::setTextAlignment(TextAlignment alignment) {
    static_cast<QLineEdit*>(widget())->setAlignment(detail::horizontalAlignment(alignment) | Qt::AlignVCenter);
}

void TextField::setBorderStyle(BorderStyle style) {
    switch (style) {
        case BorderStyle::None: setBorder(0, Color::clearColor()); break;
        case BorderStyle::Line: setBorder(1, Color::blackColor()); break;
        case BorderStyle::RoundedRect:
            setBorder(1, Color::withWhite(0.8));
            setCornerRadius(5);
            if (backgroundColor().isClear()) setBackgroundColor(Color::whiteColor());
            break;
    }
    static_cast<QLineEdit*>(widget())->setTextMargins(style == BorderStyle::None ? 0 : 6, 0, 6, 0);
}

void TextField::setClearButtonMode(ClearButtonMode mode) {
    static_cast<QLineEdit*>(widget())->setClearButtonEnabled(mode != ClearButtonMode::Never);
}

bool TextField::becomeFirstResponder() {
    widget()->setFocus(Qt::OtherFocusReason);
    if (!widget()->hasFocus()) editingBegan();  // an inactive window sends no focus-in
    return true;
}

bool TextField::resignFirstResponder() {
    widget()->clearFocus();
    if (editing_) editingEnded();  // a window without focus sends no focus-out
    return true;
}

bool TextField::isFirstResponder() const { return editing_ || widget()->hasFocus(); }

void TextField::didMoveToWindow() {
    if (editing_ && window() && !widget()->hasFocus()) widget()->setFocus(Qt::OtherFocusReason);
}

void TextField::editingBegan() {
    if (editing_) return;
    editing_ = true;
    if (delegate_) delegate_->textFieldDidBeginEditing(*this);
    sendActionsForControlEvents(EditingDidBegin);
}

void TextField::editingEnded() {
    if (!editing_) return;
    editing_ = false;
    if (delegate_) delegate_->textFieldDidEndEditing(*this);
    sendActionsForControlEvents(EditingDidEnd);
}

void TextField::returnPressed() {
    if (!delegate_ || delegate_->textFieldShouldReturn(*this)) sendActionsForControlEvents(EditingDidEndOnExit);
}

bool TextField::offerChange(TextRange range, const std::string& replacement) {
    return !delegate_ || delegate_->shouldChangeCharactersInRange(*this, range, replacement);
}

}  // namespace ui
