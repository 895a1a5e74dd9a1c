#pragma once
// The message layouts of the kit-based conversation screen: each prepares its
// texts and bubble picture once and computes, for a cell width, every frame its
// cell copies. Built on the screen's layout queue, read on the main thread.
//
// The frame arithmetic is kept in plain functions of measured values, so the
// rules can be checked without fonts.
#include <memory>
#include <optional>
#include <string>

#include "chat_kit/ORVChatItemCellLayout.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text_layout.h"
#include "platform/ui/resizable_image.h"

class MyHV_Message;

namespace chat_kit {

using MessagePtr = std::shared_ptr<MyHV_Message>;

// Line spacing of message texts and captions (one rule for both).
struct TGTextLinePositionModifier {
    double pointSize = 17;
    double paddingTop = 2;
    double paddingBottom = 2;
    double lineHeightMultiple = 1.34;

    double baselineOfRow(int row) const { return paddingTop + 0.86 * pointSize + row * pointSize * lineHeightMultiple; }
    double heightForLineCount(unsigned count) const;
    // The text kit's hook: every row's baseline placed by the rule.
    void modifyLines(std::vector<text::Line>& lines) const;
    text::TextContainer container(ui::Size size) const;
};
using TGMediaImageTextLinePositionModifier = TGTextLinePositionModifier;

struct TGBubbleGeometry {
    ui::Rect bubbleViewFrame, bubbleImageViewFrame, textLabelFrame, timeLabelFrame, usernameLabelFrame,
        deliveryStatusViewFrame, thumbnailImageViewFrame;
    double height = 0;
};

// What measuring found for one bubble message.
struct TGBubbleMeasure {
    double width = 0;  // cell width
    bool outgoing = false;
    bool failed = false;
    bool showsUsername = false;  // incoming and not one-to-one
    double usernameWidth = 0;
    double timeWidth = 0;
    double textWidth = 0;  // bounding width of the laid-out text (caption)
    int rowCount = 0;
    double pointSize = 17;
    ui::EdgeInsets margin{4, 2, 4, 2};
};

// L and R insets: the tail side gets 15.
double bubbleLeftInset(bool outgoing);
double bubbleRightInset(bool outgoing);
// ceil(0.75 W) - L - R.
double maxTextWidth(double width, bool outgoing);
TGBubbleGeometry textMessageGeometry(const TGBubbleMeasure& m);
// The picture's size in the bubble: a missing or non-positive side, or both sides below 200, give the
// 200 x 200 box; a box wider than maxWidth is scaled down, one narrower than the sender name widened.
ui::Size pictureSize(double thumbnailWidth, double thumbnailHeight, double maxWidth, double usernameWidth);
// thumbnail: the picture's stored size; captionWidth/Height: the laid-out caption (0 without one).
TGBubbleGeometry pictureMessageGeometry(const TGBubbleMeasure& m, ui::Size thumbnail, double captionWidth,
                                        double captionHeight);

// State shared by the bubble messages.
class TGBaseMessageCellLayout : public ORVChatItemCellLayout {
public:
    TGBaseMessageCellLayout(MessagePtr message, double cellWidth, std::weak_ptr<ORVChatViewController> controller);
    void calculateLayout() override {}

    // Main thread once shown: the screen swaps in newer copies of the message.
    const MessagePtr& myhv_message() const { return message_; }
    void setMyhv_message(MessagePtr message) { message_ = std::move(message); }
    bool isOutgoing() const;
    ui::EdgeInsets bubbleViewMargin{4, 2, 4, 2};
    ui::Rect bubbleViewFrame;

protected:
    MessagePtr message_;
};

class TGTextMessageCellLayout : public TGBaseMessageCellLayout {
public:
    TGTextMessageCellLayout(MessagePtr message, double cellWidth, std::weak_ptr<ORVChatViewController> controller);
    void calculateLayout() override;

    text::AttributedString attributedUsername;
    text::AttributedString attributedTime;
    bool hasTail = true;
    ui::ResizableImage bubbleImage;
    ui::ResizableImage highlightBubbleImage;
    ui::Rect bubbleImageViewFrame;
    ui::Rect textLabelFrame;
    std::shared_ptr<const text::TextLayout> textLayout;
    ui::Rect timeLabelFrame;
    ui::Rect usernameLabelFrame;
    ui::Rect deliveryStatusViewFrame;
    const text::AttributedString& attributedText() const { return attributedText_; }

    // Class-level values.
    static ui::Font textFont();
    static ui::Color textColor() { return ui::Color::blackColor(); }
    static ui::Color linkColor() { return ui::Color::rgba(0, 75 / 255.0, 173 / 255.0, 1); }
    static ui::Color linkBackgroundColor() { return ui::Color::rgba(191 / 255.0, 223 / 255.0, 254 / 255.0, 1); }
    static ui::Font timeFont();
    static ui::Color outgoingTimeColor() { return ui::Color::rgba(59 / 255.0, 171 / 255.0, 61 / 255.0, 1); }
    static ui::Color incomingTimeColor() { return ui::Color::lightGrayColor(); }
    static ui::Font usernameFont() { return ui::Font::boldSystem(16); }
    static ui::Color usernameColor();

protected:
    void setupAttributedText();
    void setupAttributedTime();
    void setupAttributedUsername();
    void setupBubbleImage();
    TGBubbleMeasure measure() const;
    void applyGeometry(const TGBubbleGeometry& geometry);
    text::AttributedString attributedText_;
};

class TGMediaImageMessageCellLayout : public TGTextMessageCellLayout {
public:
    TGMediaImageMessageCellLayout(MessagePtr message, double cellWidth,
                                  std::weak_ptr<ORVChatViewController> controller);
    void calculateLayout() override;
    ui::Rect thumbnailImageViewFrame;

private:
    void setupCaption();
};

class TGSystemMessageCellLayout : public ORVChatItemCellLayout {
public:
    TGSystemMessageCellLayout(MessagePtr message, double cellWidth, std::weak_ptr<ORVChatViewController> controller);
    void calculateLayout() override;
    const MessagePtr& myhv_message() const { return message_; }
    void setMyhv_message(MessagePtr message) { message_ = std::move(message); }

    ui::Rect backgroundImageViewFrame;
    ui::ResizableImage backgroundImage;
    ui::Rect textLabelFrame;
    text::AttributedString attributedText;

    static ui::Font textFont() { return ui::Font::system(13); }
    static ui::Color textColor() { return ui::Color::whiteColor(); }
    static ui::Color textBackgroundColor() { return ui::Color::withWhite(0.2, 0.25); }
    // The shared rounded background, drawn once per process.
    static const ui::ResizableImage& systemMessageBackground();
    static ui::ResizableImage generateSystemMessageBackground();
    // The text frame centred at the top, and the background grown around it by the insets.
    static void placeCentred(double width, ui::Size textSize, ui::EdgeInsets insets, ui::Rect& textFrame,
                             ui::Rect& backgroundFrame, double& height);

protected:
    TGSystemMessageCellLayout(MessagePtr message, double cellWidth, std::weak_ptr<ORVChatViewController> controller,
                              const char* reuseIdentifier, ui::EdgeInsets insets);
    MessagePtr message_;
    ui::EdgeInsets textLabelInsets_{2, 7, 2, 5};
};

// A centred day marker ("March 05"); nothing in the screen creates it.
class TGDateMessageCellLayout : public TGSystemMessageCellLayout {
public:
    TGDateMessageCellLayout(MessagePtr message, double cellWidth, std::weak_ptr<ORVChatViewController> controller);
    static std::string formatDate(std::int64_t millis);
};

}  // namespace chat_kit
