#include "chat_ui/MyConversationInput.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ui/animation.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/foundation/unicode.h"

namespace {

constexpr double kInputFloatEpsilon = std::numeric_limits<float>::epsilon();
constexpr double kInputDoubleEpsilon = std::numeric_limits<double>::epsilon();

void runAnimated(double duration, int curve, const std::function<void()>& step) {
    if (duration > kInputDoubleEpsilon)
        ui::animate(duration, 0, ui::animationOptionsForCurve(curve), step);
    else
        step();
}

}  // namespace

MyConversationInput::MyConversationInput(ui::Rect frame) : ui::View() {
    setAccessibilityIdentifier("inputPanel");
    const double width = frame.width();
    ui::Label measure;
    measure.setFont(ui::Font::mediumSystem(17));
    measure.setText(ui::Localized("strlocChat_SendButton"));
    sendButtonWidth_ = std::min(150.0, std::ceil(measure.sizeThatFits(ui::Size{}).width) + 8);

    backgroundView_ = std::make_shared<ui::View>();
    backgroundView_->setBackgroundColor(ui::Color::rgba(250 / 255.0, 250 / 255.0, 250 / 255.0, 0.98));
    addSubview(backgroundView_);
    stripe_ = std::make_shared<ui::View>();
    stripe_->setBackgroundColor(ui::Color::rgba(179 / 255.0, 170 / 255.0, 178 / 255.0, 0.4));
    addSubview(stripe_);

    const ui::Rect field(insetLeft_, insetTop_, std::max(0.0, width - insetLeft_ - sendButtonWidth_ - 1), 28);
    fieldBackground_ = std::make_shared<ui::ImageView>(field, ui::Image::named("chat_input_field.png"));
    fieldBackground_->setContentMode(ui::ContentMode::ScaleToFill);
    fieldBackground_->setBackgroundColor(ui::Color::whiteColor());
    fieldBackground_->setCornerRadius(14);
    addSubview(fieldBackground_);
    inputFieldClippingContainer_ = std::make_shared<ui::View>();
    inputFieldClippingContainer_->setFrame(field);
    inputFieldClippingContainer_->setClipsToBounds(true);
    addSubview(inputFieldClippingContainer_);

    inputField_ = std::make_shared<ui::GrowingTextView>(
        ui::Rect(internalLeft_ + 8, internalTop_, field.width() - internalLeft_ - 16, field.height()));
    inputField_->setAccessibilityIdentifier("inputField");
    inputField_->setPlaceholder(ui::Localized("strlocChat_Message"));
    inputField_->setAnimateHeightChange(false);
    inputField_->setAnimationDuration(0);
    inputField_->setFont(ui::Font::system(16));
    inputField_->setBackgroundColor(ui::Color::clearColor());
    inputField_->setClipsToBounds(true);
    inputField_->setMaxNumberOfLines(maxNumberOfLinesForSize(parentSize_));
    inputField_->setDelegate(this);
    inputFieldClippingContainer_->addSubview(inputField_);

    sendButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    sendButton_->setImage(ui::Image::named("btn_send_green.png"));
    sendButton_->setAccessibilityIdentifier("sendButton");
    sendButton_->setAccessibilityLabel(ui::Localized("strlocChat_SendButton"));
    sendButton_->setEnabled(false);
    sendButton_->setHidden(true);
    sendButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { didTapSendButton(); });
    addSubview(sendButton_);

    attachButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    attachButton_->setImage(ui::Image::named("chat_attach.png"));
    attachButton_->setAccessibilityIdentifier("attachButton");
    attachButton_->setAccessibilityLabel(ui::LocalizedWithDefault("strlocChat_Attach", "Attach"));
    attachButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { didTapAttachButton(); });
    addSubview(attachButton_);

    micButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    micButton_->setImage(ui::Image::named("chat_mic.png"));
    micButton_->setAccessibilityIdentifier("micButton");
    micButton_->setHidden(true);
    addSubview(micButton_);
    setFrame(frame);  // lays the parts out, so only once they exist
}

MyConversationInput::~MyConversationInput() {
    inputField_->setDelegate(nullptr);
}

double MyConversationInput::heightForInputFieldHeight(double inputFieldHeight) const {
    return std::max(kBaseHeight, inputFieldHeight - 8 + insetTop_ + insetBottom_);
}

int MyConversationInput::maxNumberOfLinesForSize(ui::Size size) {
    return size.height > 480 ? 7 : 5;
}

void MyConversationInput::layoutSubviews() {
    const double w = bounds().size.width, h = bounds().size.height;
    backgroundView_->setFrame(ui::Rect(0, 0, w, h));
    stripe_->setFrame(ui::Rect(0, 0, w, 0.5));
    const ui::Rect field(insetLeft_, insetTop_, std::max(0.0, w - insetLeft_ - insetRight_ - sendButtonWidth_ - 1),
                         std::max(0.0, h - insetTop_ - insetBottom_));
    fieldBackground_->setFrame(field);
    inputFieldClippingContainer_->setFrame(field);
    sendButton_->setFrame(ui::Rect(w - sendButtonWidth_, h - kBaseHeight, sendButtonWidth_, kBaseHeight));
    micButton_->setFrame(sendButton_->frame());
    attachButton_->setFrame(ui::Rect(0, h - kBaseHeight, 40, kBaseHeight));
}

void MyConversationInput::updateInputFieldLayout() {
    auto selection = inputField_->selectedRange();
    inputField_->setDelegate(nullptr);  // no height callback during the relayout
    const double width =
        std::max(0.0, parentSize_.width - insetLeft_ - insetRight_ - sendButtonWidth_ - 1 - internalLeft_ - 16);
    inputField_->setFrame(ui::Rect(internalLeft_ + 8, internalTop_, width, inputField_->frame().height()));
    inputField_->setMaxNumberOfLines(maxNumberOfLinesForSize(parentSize_));
    inputField_->refreshHeight();
    inputField_->setSelectedRange(selection);
    inputField_->setDelegate(this);
}

void MyConversationInput::adjustForSize_keyboardHeight(ui::Size size, double keyboardHeight, double duration,
                                                       int animationCurve) {
    const double oldWidth = parentSize_.width;
    parentSize_ = size;
    if (std::abs(oldWidth - size.width) > kInputFloatEpsilon)
        changeToSize(size, keyboardHeight, 0);
    else
        inputField_->setMaxNumberOfLines(maxNumberOfLinesForSize(size));  // a taller or shorter container
    adjustForSize_inputFieldHeight(size, keyboardHeight, duration, inputField_->frame().height(), animationCurve);
}

void MyConversationInput::changeToSize(ui::Size size, double keyboardHeight, double) {
    parentSize_ = size;
    messageAreaSize_ = size;
    keyboardHeight_ = keyboardHeight;
    ui::performWithoutAnimation([this] { updateInputFieldLayout(); });
    placeAbove(size, keyboardHeight, heightForInputFieldHeight(inputField_->frame().height()));
}

void MyConversationInput::adjustForSize_inputFieldHeight(ui::Size size, double keyboardHeight, double duration,
                                                         double inputFieldHeight, int animationCurve) {
    messageAreaSize_ = size;
    keyboardHeight_ = keyboardHeight;
    const double panel = heightForInputFieldHeight(inputFieldHeight);
    runAnimated(duration, animationCurve, [this, size, keyboardHeight, panel] {
        placeAbove(size, keyboardHeight, panel);
        layoutSubviews();
    });
}

void MyConversationInput::placeAbove(ui::Size size, double keyboardHeight, double panelHeight) {
    setFrame(ui::Rect(0, size.height - keyboardHeight - panelHeight, size.width, panelHeight));
}

void MyConversationInput::growingTextViewWillChangeHeight(ui::GrowingTextView&, double height) {
    const double panel = heightForInputFieldHeight(height);
    // Before the keyboard's first report the panel keeps the place the screen gave it.
    const ui::Size area =
        messageAreaSize_.height > 0 ? messageAreaSize_ : ui::Size{frame().width(), frame().maxY() + keyboardHeight_};
    runAnimated(0.3, 0, [this, area, panel] {
        placeAbove(area, keyboardHeight_, panel);
        layoutSubviews();
    });
    if (conversationViewController_) conversationViewController_->inputPanel_willChangeHeight(*this, panel, 0.3, 0);
}

void MyConversationInput::growingTextViewDidChange(ui::GrowingTextView&) {
    toggleSendButtonEnabled();
}

void MyConversationInput::toggleSendButtonEnabled() {
    const bool hasText = !inputField_->text().empty();
    sendButton_->setEnabled(hasText);
    sendButton_->setHidden(!hasText);
    micButton_->setHidden(true);
}

void MyConversationInput::clearInputField() {
    inputField_->setText("");
    inputField_->refreshHeight();
    toggleSendButtonEnabled();
}

void MyConversationInput::setText(const std::string& text) {
    inputField_->setText(text);
    inputField_->refreshHeight();
}

void MyConversationInput::endInputting() {
    if (inputField_->isFirstResponder()) inputField_->resignFirstResponder();
}

void MyConversationInput::didTapSendButton() {
    const std::string text = pf::unicode::trimWhitespaceAndNewlines(inputField_->text());
    if (!text.empty() && conversationViewController_)
        conversationViewController_->inputTextPanel_requestSendText(*this, text);
}

void MyConversationInput::didTapAttachButton() {
    if (conversationViewController_) conversationViewController_->openAttachOption();
}
