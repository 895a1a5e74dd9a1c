#pragma once
// The cells of the kit-based conversation screen and their small views. A cell
// measures nothing: on every setLayout it copies what its layout prepared.
// Main thread only.
#include <memory>
#include <string>

#include "chat_kit/ORVChatItemCell.h"
#include "chat_kit/conversation/TGMessageCellLayouts.h"
#include "platform/foundation/json.h"
#include "platform/text/rich_text_label.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

struct MyHV_Picture;

namespace chat_kit {

// What cells ask of the conversation screen.
class TGMessageCellActions {
public:
    virtual ~TGMessageCellActions() = default;
    virtual void openImageOnMessage(const MessagePtr& message) = 0;
    virtual void openOnLongClickOnMessage(const MessagePtr& message) = 0;
    // A tapped highlight of a cell's text, with its user info.
    virtual void cell_didTapLink(ORVChatItemCell& cell, const pf::Json& link) = 0;
};

class TGClockProgressView : public ui::View {
public:
    TGClockProgressView();
    void startAnimating() { indicator_->setHidden(false); }
    void stopAnimating() { indicator_->setHidden(true); }
    bool isAnimating() const { return !indicator_->isHidden(); }

private:
    std::shared_ptr<ui::ImageView> indicator_;
};

// The clock and check marks of an own message.
class TGDeliveryStatusView : public ui::View {
public:
    explicit TGDeliveryStatusView(ui::Rect frame = {});
    void layoutSubviews() override;
    void updateMessage(const MessagePtr& message);
    TGClockProgressView& clockView() { return *clockView_; }
    ui::ImageView& checkmark1ImageView() { return *checkmark1ImageView_; }
    ui::ImageView& checkmark2ImageView() { return *checkmark2ImageView_; }

private:
    std::shared_ptr<TGClockProgressView> clockView_;
    std::shared_ptr<ui::ImageView> checkmark1ImageView_;
    std::shared_ptr<ui::ImageView> checkmark2ImageView_;
};

class TGBaseMessageCell : public ORVChatItemCell {
public:
    static constexpr const char* kReuseIdentifier = "TGBaseMessageCell";
    TGBaseMessageCell();
    void setLayout(ORVChatItemCellLayoutPtr layout) override;
    ui::View& bubbleView() { return *bubbleView_; }
    bool isHighlight() const { return hightlight_; }
    TGDeliveryStatusView& deliveryStatusView() { return *deliveryStatusView_; }
    const MessagePtr& msg() const { return msg_; }

protected:
    // The screen of the last layout, when it takes the cells' actions.
    TGMessageCellActions* actions() const;
    void fillBubble(const TGTextMessageCellLayout& layout);
    void installHighlightTap(text::RichTextLabel& label);
    // The subviews both bubble cells share, back to front: the bubble picture and the text, then
    // (after the picture cell's thumbnail) the time, the sender name and the delivery marks.
    void addBubbleAndText();
    void addTimeNameAndMarks();

    std::shared_ptr<ui::View> bubbleView_;
    bool hightlight_ = false;
    std::shared_ptr<ui::ImageView> bubbleImageView_;
    std::shared_ptr<text::RichTextLabel> textLabel_;
    std::shared_ptr<ui::Label> timeLabel_;
    std::shared_ptr<ui::Label> usernameLabel_;
    std::shared_ptr<TGDeliveryStatusView> deliveryStatusView_;
    std::shared_ptr<ui::Button> messageButton_;
    std::weak_ptr<ORVChatViewController> conversationViewController_;
    MessagePtr msg_;
};

class TGTextMessageCell : public TGBaseMessageCell {
public:
    static constexpr const char* kReuseIdentifier = "TGTextMessageCell";
    TGTextMessageCell();
    void setLayout(ORVChatItemCellLayoutPtr layout) override;
    text::RichTextLabel& textLabel() { return *textLabel_; }
    void openOptions();
};

class TGMediaImageMessageCell : public TGBaseMessageCell {
public:
    static constexpr const char* kReuseIdentifier = "TGMediaImageMessageCell";
    TGMediaImageMessageCell();
    void setLayout(ORVChatItemCellLayoutPtr layout) override;
    void prepareForReuse() override;
    ui::ImageView& thumbnailImageView() { return *thumbnailImageView_; }
    ui::Button& messageButton() { return *messageButton_; }
    void openMedia();
    void openOptions();
    // A thumbnail lookup's result: shown only while the cell still shows that message.
    void applyThumbnail(const std::string& messageId, const std::optional<ui::Image>& image);

private:
    std::shared_ptr<ui::ImageView> thumbnailImageView_;
    std::string thumbnailFor_;  // the message whose picture may still arrive
};

class TGSystemMessageCell : public ORVChatItemCell {
public:
    static constexpr const char* kReuseIdentifier = "TGSystemMessageCell";
    TGSystemMessageCell();
    void setLayout(ORVChatItemCellLayoutPtr layout) override;
    ui::Label& textLabel() { return *textLabel_; }

protected:
    std::shared_ptr<ui::ImageView> backgroundImageView_;
    std::shared_ptr<ui::Label> textLabel_;
};

class TGDateMessageCell : public TGSystemMessageCell {
public:
    static constexpr const char* kReuseIdentifier = "TGDateMessageCell";
    ui::Label& dateLabel() { return *textLabel_; }
};

}  // namespace chat_kit
