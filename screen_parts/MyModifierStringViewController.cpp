#include "screen_parts/MyModifierStringViewController.h"

#include "platform/foundation/unicode.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

bool acceptsTextChange(const std::string& current, ui::TextRange range, const std::string& replacement,
                       std::size_t limit) {
    std::size_t length = pf::unicode::utf16Length(current);
    if (range.location > length || range.length > length - range.location) return false;
    std::size_t newLength = length - range.length + pf::unicode::utf16Length(replacement);
    return newLength < length || newLength <= limit;
}

namespace {

// Label above the input, the input, laid out from the top of the body.
class EditorBody : public ui::View {
public:
    EditorBody(std::shared_ptr<ui::Label> label, std::shared_ptr<ui::View> input, double inputHeight)
        : label_(std::move(label)), input_(std::move(input)), inputHeight_(inputHeight) {
        addSubview(label_);
        addSubview(input_);
    }
    void layoutSubviews() override {
        double w = std::max(0.0, bounds().size.width - 32);
        label_->setFrame(ui::Rect(16, 16, w, 24));
        input_->setFrame(ui::Rect(16, 48, w, inputHeight_));
    }

private:
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::View> input_;
    double inputHeight_;
};

}  // namespace

MyModifierStringViewControllerBase::MyModifierStringViewControllerBase(std::optional<std::string> text,
                                                                       std::optional<std::string> title,
                                                                       std::optional<std::string> pageTitle)
    : textToVisualize_(std::move(text)),
      titleToVisualize_(std::move(title)),
      pageTitleToVisualize_(pageTitle.value_or("")) {}

void MyModifierStringViewControllerBase::loadView() {
    labelTitle_ = std::make_shared<ui::Label>();
    labelTitle_->setAccessibilityIdentifier("labelTitle");
    auto input = makeInput();
    bool multiLine = dynamic_cast<ui::TextView*>(input.get()) != nullptr;
    input->setAccessibilityIdentifier("inputField");
    screen_ = std::make_shared<MyHeaderScreenView>(std::make_shared<EditorBody>(labelTitle_, input, multiLine ? 220 : 44));
    saveButton_ = makeMainButton("saveButton", "");
    screen_->setBottomStrip(saveButton_, 48);
    screen_->header().setLeftAction(weakAction(*this, &MyModifierStringViewControllerBase::onClick_back));
    saveButton_->addTarget(ui::TouchUpInside, [action = weakAction(*this, &MyModifierStringViewControllerBase::savePressed)](
                                                  ui::Control&) { action(); });
    setView(screen_);
}

void MyModifierStringViewControllerBase::viewDidLoad() {
    saveButton_->setCornerRadius(10.0);
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>(
        [action = weakAction(*this, &MyModifierStringViewControllerBase::viewTapped)](ui::TapGestureRecognizer&) {
            action();
        });
    tapRecognizer_->setCancelsTouchesInView(false);
    view()->addGestureRecognizer(tapRecognizer_);
    showStoredTexts(true);
    inputField().becomeFirstResponder();
    std::string save = ui::Localized("strlocSave");
    navigationItem().setRightBarButtonItem(
        ui::BarButtonItem::withTitle(save, weakAction(*this, &MyModifierStringViewControllerBase::savePressed)));
    saveButton_->setTitle(save);
    saveButton_->setAccessibilityLabel(save);
}

void MyModifierStringViewControllerBase::showStoredTexts(bool withInput) {
    if (withInput && textToVisualize_) setInputText(*textToVisualize_);
    if (titleToVisualize_) labelTitle_->setText(*titleToVisualize_);
    screen_->header().pageTitle().setText(pageTitleToVisualize_);
    inputField().setAccessibilityLabel(titleToVisualize_.value_or(pageTitleToVisualize_));
}

void MyModifierStringViewControllerBase::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    showStoredTexts(!typed_);
}

void MyModifierStringViewControllerBase::viewDidAppear(bool) {
    if (textToVisualize_ && !typed_) setInputText(*textToVisualize_);
}

bool MyModifierStringViewControllerBase::takesTyping(const std::string& current, ui::TextRange range,
                                                     const std::string& replacement, std::size_t limit) {
    bool taken = acceptsTextChange(current, range, replacement, limit);
    typed_ = typed_ || taken;
    return taken;
}

void MyModifierStringViewControllerBase::savePressed() {
    std::string text = inputText();
    if (savedPressed_) savedPressed_(text);
    popScreen(*this);
}

void MyModifierStringViewControllerBase::onClick_back() {
    popScreen(*this);
}

void MyModifierStringViewControllerBase::viewTapped() {
    view()->endEditing(true);
}

// Multi-line

std::shared_ptr<ui::View> MyModifierStringViewController::makeInput() {
    input_ = std::make_shared<ui::TextView>();
    input_->setDelegate(this);
    input_->setBorder(1, ui::Color::lightGrayColor());
    return input_;
}

std::string MyModifierStringViewController::inputText() const {
    return input_->text();
}

void MyModifierStringViewController::setInputText(const std::string& text) {
    input_->setText(text);
}

bool MyModifierStringViewController::shouldChangeTextInRange(ui::TextView& view, ui::TextRange range,
                                                             const std::string& replacement) {
    return takesTyping(view.text(), range, replacement, kMaxLength);
}

// One line

std::shared_ptr<ui::View> MyModifierStringOneLineViewController::makeInput() {
    input_ = std::make_shared<ui::TextField>();
    input_->setDelegate(this);
    input_->setBorderStyle(ui::BorderStyle::RoundedRect);
    input_->setClearButtonMode(ui::ClearButtonMode::WhileEditing);
    return input_;
}

std::string MyModifierStringOneLineViewController::inputText() const {
    return input_->text();
}

void MyModifierStringOneLineViewController::setInputText(const std::string& text) {
    input_->setText(text);
}

bool MyModifierStringOneLineViewController::shouldChangeCharactersInRange(ui::TextField& field, ui::TextRange range,
                                                                          const std::string& replacement) {
    return takesTyping(field.text(), range, replacement, kMaxLength);
}

bool MyModifierStringOneLineViewController::textFieldShouldReturn(ui::TextField& field) {
    field.resignFirstResponder();
    return false;
}
