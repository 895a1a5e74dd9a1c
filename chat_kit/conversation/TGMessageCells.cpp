/*
 * Fills the bubble, picture and system cells of the conversation screen from layouts whose frames
 * and styled texts are already prepared. A cell builds its subviews once, in its constructor; each
 * setLayout then passes the layout to the base class, casts it to the type the cell expects and
 * copies frames, texts and images from it. For bubbles, fillBubble also keeps the message and a
 * weak reference to the screen, which later presses need to reach the screen through actions().
 * The picture cell adds an asynchronous path: look up the thumbnail, decode it in the background,
 * and show it only if the cell still stands for the same message id.
 */
#include "chat_kit/conversation/TGMessageCells.h"

#include "chat_kit/ORVChatViewController.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/json_text.h"
#include "platform/ui/gestures.h"
#include "platform/ui/image.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyPendrake.h"

namespace chat_kit {

namespace {

using pf::textOf;

// An empty image or a frame without area gives nullopt, which the callers pass on as "no picture";
// renderedAt is reached only with a positive width and height.
std::optional<ui::Image> rendered(const ui::ResizableImage& image, ui::Size size) {
    if (image.image.isNull() || size.width <= 0 || size.height <= 0) return std::nullopt;
    return image.renderedAt(size);
}

// The label takes one font and one colour for its whole text, so the base attributes stand for the
// full string and styling of single ranges is not carried over.
void showAttributed(ui::Label& label, const text::AttributedString& text, ui::Rect frame) {
    label.setFrame(frame);
    label.setText(text.string());
    label.setFont(text.baseFont());
    label.setTextColor(text.baseColor());
}

}  // namespace

// MARK: - Small views

TGClockProgressView::TGClockProgressView() : ui::View(ui::Rect(0, 0, 15, 15)) {
    indicator_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, 15, 15), ui::Image::named("TGClockGreenComplete.png"));
    indicator_->setAccessibilityIdentifier("deliveryClock");
    addSubview(indicator_);
}

TGDeliveryStatusView::TGDeliveryStatusView(ui::Rect frame) : ui::View(frame) {
    clockView_ = std::make_shared<TGClockProgressView>();
    checkmark1ImageView_ = std::make_shared<ui::ImageView>(ui::Rect(), ui::Image::named("TGMessageCheckmark1.png"));
    checkmark1ImageView_->setAccessibilityIdentifier("deliveryCheck1");
    checkmark2ImageView_ = std::make_shared<ui::ImageView>(ui::Rect(), ui::Image::named("TGMessageCheckmark2.png"));
    checkmark2ImageView_->setAccessibilityIdentifier("deliveryCheck2");
    addSubview(clockView_);
    addSubview(checkmark1ImageView_);
    addSubview(checkmark2ImageView_);
    // Called directly so that the marks have frames before any layout pass; within a constructor
    // the call runs this class's own version.
    layoutSubviews();
}

void TGDeliveryStatusView::layoutSubviews() {
    clockView_->setFrame(bounds());
    // The clock follows the bounds, but the check marks have fixed frames that overlap: the first
    // spans x 0 to 12, the second 3 to 15.
    checkmark1ImageView_->setFrame(ui::Rect(0, 2, 12, 11));
    checkmark2ImageView_->setFrame(ui::Rect(3, 2, 12, 11));
}

void TGDeliveryStatusView::updateMessage(const MessagePtr& message) {
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->getUserLoggedId() : std::nullopt;
    // own is true only with a message and a known logged user, so the branches below can
    // dereference message without a check of their own. Otherwise all three marks end up hidden.
    bool own = message && logged && textOf(message->details()->senderId()) == *logged;
    // At most one branch below sets flags. An own message with status sent shows one check mark
    // until isReadByAll() holds, then both.
    bool clock = false, check1 = false, check2 = false;
    // Sending and failed first: a picture's row is stored before its recipients, which reads as read by all.
    if (own && message->status() == MyHV_Message::kStatusSending) clock = true;
    else if (own && !message->isStatusFailed() && message->isReadByAll()) check1 = check2 = true;
    else if (own && message->status() == MyHV_Message::kStatusSent) check1 = true;
    // Each mark is set on every call, shown or hidden, because a reused cell still carries the
    // state of its previous message.
    clockView_->setHidden(!clock);
    clock ? clockView_->startAnimating() : clockView_->stopAnimating();
    checkmark1ImageView_->setHidden(!check1);
    checkmark2ImageView_->setHidden(!check2);
}

// MARK: - Bubble cells

TGBaseMessageCell::TGBaseMessageCell() {
    // Only the container is made here. The constructors of the derived bubble cells create the
    // remaining parts and the button.
    bubbleView_ = std::make_shared<ui::View>();
    itemView().addSubview(bubbleView_);
}

void TGBaseMessageCell::setLayout(ORVChatItemCellLayoutPtr layout) {
    ORVChatItemCell::setLayout(layout);
    // A layout of another type leaves the bubble's frame as it was.
    if (auto* base = dynamic_cast<TGBaseMessageCellLayout*>(layout.get())) bubbleView_->setFrame(base->bubbleViewFrame);
}

// Gives null before the first fillBubble, after the screen is gone, or when the screen does not
// implement the actions. The pointer does not keep the screen alive, since the locked reference
// ends with this call, so use it at once and do not store it.
TGMessageCellActions* TGBaseMessageCell::actions() const {
    auto controller = conversationViewController_.lock();
    return dynamic_cast<TGMessageCellActions*>(controller.get());
}

// Link taps go to the cell's delegate(), unlike picture taps and long presses, which go through
// actions(). The handler captures this, so the label must not outlive its cell.
void TGBaseMessageCell::installHighlightTap(text::RichTextLabel& label) {
    label.setDisplaysAsynchronously(false);
    label.setHighlightTapAction(
        [this](text::RichTextLabel&, const text::AttributedString& text, text::Range range, const text::Highlight& h) {
            // A location equal to the length is already past the end: in a text of length 5, 4 is
            // the last position accepted.
            if (range.location >= text.length()) return;
            if (h.userInfo.is_object() && !h.userInfo.empty())
                if (auto* target = dynamic_cast<TGMessageCellActions*>(delegate())) target->cell_didTapLink(*this, h.userInfo);
        });
}

// The shared part of both bubble cells' setLayout. The image view, labels, status view and button
// are dereferenced unchecked, so a derived constructor must have created them all.
void TGBaseMessageCell::fillBubble(const TGTextMessageCellLayout& layout) {
    bubbleImageView_->setFrame(layout.bubbleImageViewFrame);
    bubbleImageView_->setImage(
        rendered(hightlight_ ? layout.highlightBubbleImage : layout.bubbleImage, layout.bubbleImageViewFrame.size));
    showAttributed(*usernameLabel_, layout.attributedUsername, layout.usernameLabelFrame);
    showAttributed(*timeLabel_, layout.attributedTime, layout.timeLabelFrame);
    deliveryStatusView_->setFrame(layout.deliveryStatusViewFrame);
    deliveryStatusView_->updateMessage(layout.myhv_message());
    messageButton_->setFrame(layout.bubbleImageViewFrame);
    // Screen and message are stored together, so a later press sends the message of the same
    // layout to that layout's screen.
    conversationViewController_ = layout.vc();
    msg_ = layout.myhv_message();
}

void TGBaseMessageCell::addBubbleAndText() {
    bubbleImageView_ = std::make_shared<ui::ImageView>();
    bubbleView_->addSubview(bubbleImageView_);
    textLabel_ = std::make_shared<text::RichTextLabel>();
    installHighlightTap(*textLabel_);
    bubbleView_->addSubview(textLabel_);
}

void TGBaseMessageCell::addTimeNameAndMarks() {
    timeLabel_ = std::make_shared<ui::Label>();
    usernameLabel_ = std::make_shared<ui::Label>();
    bubbleView_->addSubview(timeLabel_);
    bubbleView_->addSubview(usernameLabel_);
    deliveryStatusView_ = std::make_shared<TGDeliveryStatusView>();
    bubbleView_->addSubview(deliveryStatusView_);
}

TGTextMessageCell::TGTextMessageCell() {
    // The text shows in the rich-text label: it opens only web, mail and phone links.
    addBubbleAndText();
    textLabel_->setAccessibilityIdentifier("messageText");
    addTimeNameAndMarks();
    // Kept off screen: a long press on a text message does nothing, taps reach the text's links.
    messageButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    messageButton_->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>([this](ui::LongPressGestureRecognizer&) { openOptions(); }));
}

void TGTextMessageCell::setLayout(ORVChatItemCellLayoutPtr layout) {
    TGBaseMessageCell::setLayout(layout);
    auto* text = dynamic_cast<TGTextMessageCellLayout*>(layout.get());
    // With a layout of another type the cell keeps its previous text and message.
    if (!text) return;
    textLabel_->setFrame(text->textLabelFrame);
    textLabel_->setTextLayout(text->textLayout);
    // Without a text layout the accessibility label is emptied, so it does not keep the previous
    // message's words.
    textLabel_->setAccessibilityLabel(text->textLayout ? text->textLayout->text().string() : "");
    fillBubble(*text);
}

void TGTextMessageCell::openOptions() {
    if (auto* target = actions()) target->openOnLongClickOnMessage(msg_);
}

TGMediaImageMessageCell::TGMediaImageMessageCell() {
    addBubbleAndText();
    thumbnailImageView_ = std::make_shared<ui::ImageView>();
    thumbnailImageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    thumbnailImageView_->setAccessibilityIdentifier("messagePicture");
    // Added between the two shared groups so that the time, name and marks are drawn over the
    // picture.
    bubbleView_->addSubview(thumbnailImageView_);
    addTimeNameAndMarks();
    messageButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    messageButton_->setAccessibilityIdentifier("messagePictureButton");
    messageButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { openMedia(); });
    messageButton_->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>([this](ui::LongPressGestureRecognizer& recognizer) {
            // Only the Began state opens the options, so further states reported for the same
            // press do not open them again.
            if (recognizer.state() == ui::GestureRecognizerState::Began) openOptions();
        }));
    // Added last, so it lies above the picture and the labels and receives the touches for the
    // whole bubble.
    bubbleView_->addSubview(messageButton_);
}

void TGMediaImageMessageCell::prepareForReuse() {
    // A reused cell never shows the previous message's picture.
    thumbnailImageView_->setImage(std::nullopt);
    // Forgetting the id also makes applyThumbnail drop a result still on its way for the old
    // message.
    thumbnailFor_.clear();
}

void TGMediaImageMessageCell::setLayout(ORVChatItemCellLayoutPtr layout) {
    TGBaseMessageCell::setLayout(layout);
    auto* picture = dynamic_cast<TGMediaImageMessageCellLayout*>(layout.get());
    if (!picture) return;
    textLabel_->setFrame(picture->textLabelFrame);
    textLabel_->setTextLayout(picture->textLayout);
    thumbnailImageView_->setFrame(picture->thumbnailImageViewFrame);
    fillBubble(*picture);
    const auto& message = picture->myhv_message();
    std::string messageId = textOf(message->details()->messageId());
    // Laying out the same message again keeps its picture while the lookup runs; another message
    // id clears the old picture first.
    if (messageId != thumbnailFor_) thumbnailImageView_->setImage(std::nullopt);
    // Must be set before the lookup starts, because applyThumbnail compares the result's id with
    // it.
    thumbnailFor_ = messageId;
    ui::WeakSelf weak(*this);
    // Decoded on a worker at the size shown (two pixels a point at most); a stored thumbnail answers at once.
    ui::Size frame = picture->thumbnailImageViewFrame.size;
    // A frame of 100 by 75 points asks for a decode fitting 200 by 150 pixels.
    ui::Size fitting{frame.width * 2, frame.height * 2};
    // Named by its sender, so one member's slow pictures never hold every decode slot.
    std::string sender = textOf(message->details()->senderId());
    message->media()->getThumbnailMessageId(
        messageId, [weak, messageId, fitting, sender](std::shared_ptr<const MyHV_Picture> result, pf::OptError) {
            if (!result || !result->data) return;
            ui::Image::decodeInBackground(
                result->data, fitting,
                [weak, messageId](std::optional<ui::Image> image) {
                    // The lock covers a cell that was destroyed meanwhile; the id comparison in
                    // applyThumbnail covers one that was reused.
                    if (auto self = weak.lock()) self->applyThumbnail(messageId, image);
                },
                false, sender);
        });
}

// If the cell moved from message m1 to m2, the picture of m1 arrives with an id that differs from
// thumbnailFor_ and is ignored. A failed decode changes nothing either.
void TGMediaImageMessageCell::applyThumbnail(const std::string& messageId, const std::optional<ui::Image>& image) {
    // A late picture for a message this cell no longer shows is dropped.
    if (!image || thumbnailFor_ != messageId) return;
    thumbnailImageView_->setImage(image);
}

void TGMediaImageMessageCell::openMedia() {
    if (auto* target = actions()) target->openImageOnMessage(msg_);
}

void TGMediaImageMessageCell::openOptions() {
    if (auto* target = actions()) target->openOnLongClickOnMessage(msg_);
}

// MARK: - System and day cells

TGSystemMessageCell::TGSystemMessageCell() {
    backgroundImageView_ = std::make_shared<ui::ImageView>();
    textLabel_ = std::make_shared<ui::Label>();
    textLabel_->setNumberOfLines(0);
    textLabel_->setTextAlignment(ui::TextAlignment::Center);
    textLabel_->setAccessibilityIdentifier("systemMessageText");
    itemView().addSubview(backgroundImageView_);
    itemView().addSubview(textLabel_);
}

void TGSystemMessageCell::setLayout(ORVChatItemCellLayoutPtr layout) {
    ORVChatItemCell::setLayout(layout);
    auto* system = dynamic_cast<TGSystemMessageCellLayout*>(layout.get());
    if (!system) return;
    backgroundImageView_->setFrame(system->backgroundImageViewFrame);
    backgroundImageView_->setImage(rendered(system->backgroundImage, system->backgroundImageViewFrame.size));
    // The alignment set in the constructor is not touched here, so it lasts across reuse. The day
    // cell inherits this method unchanged.
    showAttributed(*textLabel_, system->attributedText, system->textLabelFrame);
}

}  // namespace chat_kit
