#pragma once
// The bar at the bottom of the conversation in which the member types: an attach button, a text input
// that grows with its lines (5, or 7 on a container taller than 480 points) and a send button shown only
// while there is text. It keeps itself above the keyboard, computes its own height (at least 45 points,
// else the text input's height + 9) and hands the trimmed text, the attach request and its height
// changes to its delegate; it sends nothing itself. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/growing_text_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/view.h"

class MyConversationInput;

class MyConversationInputDelegate {
public:
    virtual ~MyConversationInputDelegate() = default;
    // The text is trimmed and not empty; the screen clears the panel once the message is sent.
    virtual void inputTextPanel_requestSendText(MyConversationInput& panel, const std::string& text) = 0;
    virtual void inputPanel_willChangeHeight(MyConversationInput& panel, double height, double duration,
                                             int animationCurve) = 0;
    virtual void openAttachOption() = 0;
};

class MyConversationInput : public ui::View, private ui::GrowingTextViewDelegate {
public:
    static constexpr double kBaseHeight = 45;

    explicit MyConversationInput(ui::Rect frame);
    ~MyConversationInput() override;

    void setConversationViewController(MyConversationInputDelegate* screen) { conversationViewController_ = screen; }

    // The panel's height for a text input of that height: max(45, height - 8 + 9 + 8).
    double heightForInputFieldHeight(double inputFieldHeight) const;
    // 7 lines on a container taller than 480 points, else 5.
    static int maxNumberOfLinesForSize(ui::Size size);

    // The keyboard moved (height over the container, 0 when none) or the container changed size.
    void adjustForSize_keyboardHeight(ui::Size size, double keyboardHeight, double duration, int animationCurve);
    void changeToSize(ui::Size size, double keyboardHeight, double duration);
    void adjustForSize_inputFieldHeight(ui::Size size, double keyboardHeight, double duration, double inputFieldHeight,
                                        int animationCurve);
    void updateInputFieldLayout();
    void toggleSendButtonEnabled();
    void clearInputField();
    void setText(const std::string& text);
    void endInputting();

    void didTapSendButton();
    void didTapAttachButton();

    ui::GrowingTextView& inputField() { return *inputField_; }
    ui::Button& sendButton() { return *sendButton_; }
    ui::Button& attachButton() { return *attachButton_; }
    ui::Button& micButton() { return *micButton_; }
    double sendButtonWidth() const { return sendButtonWidth_; }
    double keyboardHeight() const { return keyboardHeight_; }
    ui::Size parentSize() const { return parentSize_; }

    void layoutSubviews() override;

private:
    void growingTextViewWillChangeHeight(ui::GrowingTextView& view, double height) override;
    void growingTextViewDidChange(ui::GrowingTextView& view) override;
    void placeAbove(ui::Size size, double keyboardHeight, double panelHeight);

    std::shared_ptr<ui::View> stripe_;
    std::shared_ptr<ui::View> backgroundView_;
    std::shared_ptr<ui::ImageView> fieldBackground_;
    std::shared_ptr<ui::View> inputFieldClippingContainer_;
    std::shared_ptr<ui::GrowingTextView> inputField_;
    std::shared_ptr<ui::Button> sendButton_;
    std::shared_ptr<ui::Button> attachButton_;
    std::shared_ptr<ui::Button> micButton_;
    MyConversationInputDelegate* conversationViewController_ = nullptr;  // not owned: the screen owns the panel
    double sendButtonWidth_ = 0;
    double keyboardHeight_ = 0;
    ui::Size parentSize_{};
    ui::Size messageAreaSize_{};
    // Field area inside the panel, and the text input inside the field area.
    double insetTop_ = 9, insetLeft_ = 41, insetBottom_ = 8, insetRight_ = 0;
    double internalTop_ = -3.5, internalLeft_ = 0;
};
