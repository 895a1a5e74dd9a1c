#pragma once
// The chat's text input panel: attach button, a text field that grows with its
// text, and a send button while there is text (a microphone button while there
// is none). It sits on the keyboard, follows the container's size and reports
// every change of its height to the controller. Main thread only.
#include <memory>
#include <string>

#include "chat_kit/ORVChatInputPanel.h"
#include "platform/ui/button.h"
#include "platform/ui/growing_text_view.h"
#include "platform/ui/image_view.h"

class TGChatInputTextPanel;

// The panel's delegate (the chat controller) may also take the texts to send.
class TGChatInputTextPanelDelegate {
public:
    virtual ~TGChatInputTextPanelDelegate() = default;
    virtual void inputTextPanel_requestSendText(TGChatInputTextPanel& panel, const std::string& text) = 0;
};

// Whoever opens the attachment options (the conversation screen).
class TGChatInputTextPanelAttachTarget {
public:
    virtual ~TGChatInputTextPanelAttachTarget() = default;
    virtual void openAttachOption() = 0;
};

class TGChatInputTextPanel : public ORVChatInputPanel, private ui::GrowingTextViewDelegate {
public:
    static constexpr double kBaseHeight = 45;
    static constexpr double kHeightAnimationDuration = 0.3;

    explicit TGChatInputTextPanel(ui::Rect frame);

    void endInputting(bool animated) override;
    void adjustForSize(ui::Size size, double keyboardHeight, double duration, int animationCurve) override;
    void changeToSize(ui::Size size, double keyboardHeight, double duration) override;
    void layoutSubviews() override;

    void clearInputField();
    void setText(const std::string& text);
    // Weak: the screen owns the panel through its views.
    void setConversationViewController(std::weak_ptr<TGChatInputTextPanelAttachTarget> controller) {
        conversationViewController_ = std::move(controller);
    }

    double heightForInputFieldHeight(double inputFieldHeight) const;
    static int maxNumberOfLinesForSize(ui::Size size);
    // min(150, title width + 8).
    static double sendButtonWidthForTitleWidth(double titleWidth);
    // The text a tap on send hands on: trimmed of spaces and newlines at both ends.
    static std::string trimmedText(const std::string& text);

    double sendButtonWidth() const { return sendButtonWidth_; }
    ui::EdgeInsets inputFieldInsets() const { return inputFieldInsets_; }
    ui::Size parentSize() const { return parentSize_; }
    ui::Size messageAreaSize() const { return messageAreaSize_; }
    double keyboardHeight() const { return keyboardHeight_; }
    ui::GrowingTextView& inputField() { return *inputField_; }
    ui::Button& sendButton() { return *sendButton_; }
    ui::Button& attachButton() { return *attachButton_; }
    ui::Button& micButton() { return *micButton_; }

    void didTapSendButton();
    void didTapAttachButton();
    void toggleSendButtonEnabled();
    void updateInputFieldLayout();

private:
    void adjustForSize(ui::Size size, double keyboardHeight, double duration, double inputFieldHeight,
                       int animationCurve);
    void growingTextViewWillChangeHeight(ui::GrowingTextView& view, double height) override;
    void growingTextViewDidChange(ui::GrowingTextView& view) override;

    double sendButtonWidth_;
    ui::EdgeInsets inputFieldInsets_{9, 41, 8, 0};
    ui::EdgeInsets inputFieldInternalEdgeInsets_{-3.5, 0, 0, 0};
    double baseHeight_ = kBaseHeight;
    ui::Size parentSize_;
    ui::Size messageAreaSize_;
    double keyboardHeight_ = 0;
    std::shared_ptr<ui::View> stripeView_;
    std::shared_ptr<ui::View> backgroundView_;
    std::shared_ptr<ui::ImageView> fieldBackground_;
    std::shared_ptr<ui::View> inputFieldClippingContainer_;
    std::shared_ptr<ui::GrowingTextView> inputField_;
    std::shared_ptr<ui::Button> sendButton_;
    std::shared_ptr<ui::Button> attachButton_;
    std::shared_ptr<ui::Button> micButton_;
    std::weak_ptr<TGChatInputTextPanelAttachTarget> conversationViewController_;
    bool settingText_ = false;  // setText: the buttons keep their state
};
