/*
 * Lays out and runs the bar in which a member types a message. Two things move it: the container,
 * through adjustForSize and changeToSize, and the text field, which reports a new height as its
 * text grows or shrinks. Both paths turn the field's height into the panel's with
 * heightForInputFieldHeight and set the panel's bottom edge on the keyboard. The size and keyboard
 * height last given are remembered, because the field's own reports carry neither. Taps on send
 * and attach go on to the delegate and to the weakly held screen.
 */
#include "chat_kit/TGChatInputTextPanel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "chat_kit/ORVOrvane.h"
#include "platform/ui/animation.h"
#include "platform/ui/image.h"
#include "platform/ui/localized.h"
#include "platform/foundation/unicode.h"

namespace {

double measuredSendTitleWidth() {
    // Measured without bounds, so a long translation is not wrapped and its full width counts.
    return orv_sizeThatFits(text::AttributedString(ui::Localized("strlocChat_SendButton"), orv_mediumSystemFontOfSize(17)),
                            ui::Size{DBL_MAX, DBL_MAX})
        .width;
}

}  // namespace

double TGChatInputTextPanel::sendButtonWidthForTitleWidth(double titleWidth) {
    // A 40-point title gives a 48-point button; from 142 points on the width stays at 150.
    return std::min(150.0, titleWidth + 8);
}

int TGChatInputTextPanel::maxNumberOfLinesForSize(ui::Size size) {
    // The comparisons are strict: a height of exactly 480 gives 5 lines, exactly 320 gives 3.
    if (size.height > 480) return 7;
    if (size.height > 320) return 5;
    return 3;
}

std::string TGChatInputTextPanel::trimmedText(const std::string& text) {
    return pf::unicode::trimWhitespaceAndNewlines(text);
}

TGChatInputTextPanel::TGChatInputTextPanel(ui::Rect frame)
    : ORVChatInputPanel(frame), sendButtonWidth_(sendButtonWidthForTitleWidth(measuredSendTitleWidth())) {
    setAccessibilityIdentifier("chatInputPanel");
    backgroundView_ = std::make_shared<ui::View>(bounds());
    backgroundView_->setBackgroundColor(ui::Color::rgba(250 / 255.0, 250 / 255.0, 250 / 255.0, 0.98));
    addSubview(backgroundView_);
    // The hairline along the top edge (a layer in the kit; a thin view here).
    stripeView_ = std::make_shared<ui::View>(ui::Rect(0, 0, frame.width(), 0.5));
    stripeView_->setBackgroundColor(ui::Color::rgba(179 / 255.0, 170 / 255.0, 178 / 255.0, 0.4));
    addSubview(stripeView_);

    ui::Rect fieldFrame(inputFieldInsets_.left, inputFieldInsets_.top,
                        frame.width() - inputFieldInsets_.left - sendButtonWidth_ - 1, 28);
    fieldBackground_ = std::make_shared<ui::ImageView>(fieldFrame, ui::Image::named("TGInputFieldBackground.png"));
    addSubview(fieldBackground_);
    inputFieldClippingContainer_ = std::make_shared<ui::View>(fieldFrame);
    inputFieldClippingContainer_->setClipsToBounds(true);
    addSubview(inputFieldClippingContainer_);

    inputField_ = std::make_shared<ui::GrowingTextView>(
        ui::Rect(inputFieldInternalEdgeInsets_.left, inputFieldInternalEdgeInsets_.top,
                 fieldFrame.width() - inputFieldInternalEdgeInsets_.left, fieldFrame.height()));
    inputField_->internalTextView().setAccessibilityIdentifier("chatInputField");
    inputField_->setPlaceholder(ui::Localized("strlocChat_Message"));
    inputField_->setAnimateHeightChange(false);
    inputField_->setAnimationDuration(0);
    inputField_->setFont(ui::Font::system(16));
    inputField_->setClipsToBounds(true);
    // No container size has been given yet; updateInputFieldLayout sets the limit again once
    // changeToSize brings one.
    inputField_->setMaxNumberOfLines(maxNumberOfLinesForSize(parentSize_));
    inputField_->setDelegate(this);
    inputFieldClippingContainer_->addSubview(inputField_);

    sendButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    sendButton_->setAccessibilityIdentifier("chatSendButton");
    sendButton_->setTitle(ui::Localized("strlocChat_SendButton"));
    sendButton_->setTitleColor(ui::Color::rgba(0, 126 / 255.0, 229 / 255.0, 1));
    sendButton_->setTitleColor(ui::Color::rgba(142 / 255.0, 142 / 255.0, 147 / 255.0, 1), ui::StateDisabled);
    sendButton_->setTitleFont(orv_mediumSystemFontOfSize(17));
    sendButton_->setEnabled(false);
    sendButton_->setHidden(true);
    sendButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { didTapSendButton(); });
    addSubview(sendButton_);

    attachButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    attachButton_->setAccessibilityIdentifier("chatAttachButton");
    attachButton_->setAccessibilityLabel(ui::Localized("strlocChat_Input_Image"));
    attachButton_->setImage(ui::Image::named("TGAttachButton.png"));
    attachButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { didTapAttachButton(); });
    addSubview(attachButton_);

    micButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    micButton_->setAccessibilityIdentifier("chatMicButton");
    micButton_->setImage(ui::Image::named("TGMicButton.png"));
    addSubview(micButton_);
    // The buttons were made without frames; this call gives them their first ones.
    layoutSubviews();
}

double TGChatInputTextPanel::heightForInputFieldHeight(double inputFieldHeight) const {
    // The panel never gets lower than its base height. If the top and bottom insets total 17, a
    // field of up to 36 points leaves the panel at 45, and a 60-point field makes it 60 - 8 + 17 =
    // 69.
    return std::max(baseHeight_, inputFieldHeight - 8 + inputFieldInsets_.top + inputFieldInsets_.bottom);
}

void TGChatInputTextPanel::layoutSubviews() {
    double w = bounds().width(), h = bounds().height();
    double s = sendButtonWidth_, b = baseHeight_;
    const auto& in = inputFieldInsets_;
    backgroundView_->setFrame(bounds());
    stripeView_->setFrame(ui::Rect(0, 0, w, 0.5));
    ui::Rect field(in.left, in.top, std::max(0.0, w - in.left - in.right - s - 1), std::max(0.0, h - in.top - in.bottom));
    fieldBackground_->setFrame(field);
    inputFieldClippingContainer_->setFrame(field);
    // Send and microphone share one frame, since toggleSendButtonEnabled shows one and hides the
    // other. Measured from the bottom, the buttons stay beside the last line of text when the
    // panel grows upwards.
    sendButton_->setFrame(ui::Rect(w - s, h - b, s, b));
    micButton_->setFrame(ui::Rect(w - s, h - b, s, b));
    attachButton_->setFrame(ui::Rect(0, h - b, 40, b));
}

void TGChatInputTextPanel::endInputting(bool) {
    if (inputField_->isFirstResponder()) inputField_->resignFirstResponder();
}

void TGChatInputTextPanel::adjustForSize(ui::Size size, double keyboardHeight, double duration, int animationCurve) {
    // Kept before parentSize_ is overwritten. A changed width goes through changeToSize first, so
    // the field's height read below is that of the re-wrapped text.
    double oldWidth = parentSize_.width;
    parentSize_ = size;
    if (std::fabs(size.width - oldWidth) > FLT_EPSILON) changeToSize(size, keyboardHeight, 0);
    adjustForSize(size, keyboardHeight, duration, inputField_->frame().height(), animationCurve);
}

void TGChatInputTextPanel::adjustForSize(ui::Size size, double keyboardHeight, double duration,
                                         double inputFieldHeight, int animationCurve) {
    auto block = [this, size, keyboardHeight, inputFieldHeight] {
        messageAreaSize_ = size;
        keyboardHeight_ = keyboardHeight;
        double p = heightForInputFieldHeight(inputFieldHeight);
        // In a container 600 points high with a 250-point keyboard, a 45-point panel starts at
        // 305.
        setFrame(ui::Rect(0, size.height - keyboardHeight - p, size.width, p));
        layoutSubviews();
    };
    if (duration > DBL_EPSILON) ui::animate(duration, 0, ui::animationOptionsForCurve(animationCurve), block);
    else block();
}

void TGChatInputTextPanel::changeToSize(ui::Size size, double keyboardHeight, double duration) {
    parentSize_ = size;
    messageAreaSize_ = size;
    keyboardHeight_ = keyboardHeight;
    // The text re-wraps at the new width at once; the panel's frame follows, animated when asked.
    ui::performWithoutAnimation([this] { updateInputFieldLayout(); });
    // Read only after the re-wrap above, which may have changed the field's height.
    double p = heightForInputFieldHeight(inputField_->frame().height());
    auto block = [this, size, keyboardHeight, p] {
        setFrame(ui::Rect(0, size.height - keyboardHeight - p, size.width, p));
        layoutSubviews();
    };
    if (duration > DBL_EPSILON) ui::animate(duration, block);
    else block();
}

void TGChatInputTextPanel::updateInputFieldLayout() {
    auto selected = inputField_->selectedRange();
    // With the delegate detached, refreshHeight does not end up in
    // growingTextViewWillChangeHeight, which would start its own animation and report to the
    // controller; changeToSize places the panel itself. The selection is saved first and put back
    // last because the new layout may move it.
    inputField_->setDelegate(nullptr);
    double w = parentSize_.width - inputFieldInsets_.left - inputFieldInsets_.right - sendButtonWidth_ - 1 -
               inputFieldInternalEdgeInsets_.left;
    w = std::max(0.0, w);
    inputField_->setFrame(ui::Rect(inputFieldInternalEdgeInsets_.left, inputFieldInternalEdgeInsets_.top, w,
                                   inputField_->frame().height()));
    inputField_->setMaxNumberOfLines(maxNumberOfLinesForSize(parentSize_));
    inputField_->refreshHeight();
    inputField_->setSelectedRange(selected);
    inputField_->setDelegate(this);
}

void TGChatInputTextPanel::clearInputField() {
    inputField_->setText("");
    inputField_->refreshHeight();
    // Called directly so that the microphone is back even if the field reports no change.
    toggleSendButtonEnabled();
}

void TGChatInputTextPanel::setText(const std::string& text) {
    // The buttons keep their state; the field's height report still reaches the panel.
    settingText_ = true;
    inputField_->setText(text);
    settingText_ = false;
}

void TGChatInputTextPanel::toggleSendButtonEnabled() {
    // Spaces count as text here, so the send button may show for a text that didTapSendButton then
    // refuses.
    bool hasText = !inputField_->text().empty();
    sendButton_->setEnabled(hasText);
    sendButton_->setHidden(!hasText);
    micButton_->setHidden(hasText);
}

void TGChatInputTextPanel::growingTextViewDidChange(ui::GrowingTextView&) {
    if (!settingText_) toggleSendButtonEnabled();
}

void TGChatInputTextPanel::growingTextViewWillChangeHeight(ui::GrowingTextView&, double height) {
    double p = heightForInputFieldHeight(height);
    ui::animate(kHeightAnimationDuration, [this, p] {
        // Uses the size and keyboard height stored by the last adjustForSize or changeToSize.
        setFrame(ui::Rect(0, messageAreaSize_.height - keyboardHeight_ - p, messageAreaSize_.width, p));
        layoutSubviews();
    });
    // The delegate gets the panel's height, not the field's, and the same duration, so that it can
    // move its content in step.
    if (auto* d = delegate()) d->inputPanel_willChangeHeight(*this, p, kHeightAnimationDuration, 0);
}

void TGChatInputTextPanel::didTapSendButton() {
    std::string text = inputField_->text();
    if (text.empty()) return;
    std::string trimmed = trimmedText(text);
    // A text of spaces and newlines alone is not sent, and it stays in the field.
    if (trimmed.empty()) return;
    // The panel's delegate need not take texts; the cast gives null for one that does not. The
    // field is not cleared here: that is left to the receiver, which knows whether the sending
    // worked.
    if (auto* d = dynamic_cast<TGChatInputTextPanelDelegate*>(delegate())) d->inputTextPanel_requestSendText(*this, trimmed);
}

void TGChatInputTextPanel::didTapAttachButton() {
    // Does nothing once the screen is gone.
    if (auto target = conversationViewController_.lock()) target->openAttachOption();
}
