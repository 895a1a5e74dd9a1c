/*
 * Builds, fills, measures and lays out the conversation's message rows. A setMessage call stores
 * the message, writes the labels through fillCommon and asks for layout; a media row then also
 * starts its thumbnail and sets its download marks. Height and layout both come from
 * MyMessageCell::geometry, which reads the labels' current texts, so a row has to be filled before
 * it is measured. Thumbnails arrive later on the main queue and are matched to the row by message
 * id, because rows are reused. registerMessageCells ties each reuse identifier to its class.
 */
#include "chat_ui/MyMessageCells.h"

#include <algorithm>
#include <cmath>

#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json_text.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Media_Manager.h"

namespace {

using MyMessageCellRules::Kind;

using pf::textOf;

// Anything but a JSON number becomes 0, which the thumbnail rules treat as a missing side, so
// absent or text-valued dimensions need no check of their own.
double numberOf(const pf::Json& value) {
    return value.is_number() ? value.get<double>() : 0;
}

std::optional<ui::Image> picture(const char* name) {
    return ui::Image::named(name);
}

// A message without details has no creation time and gives an empty string, so the time label
// stays blank.
std::string relativeTime(const MyHV_Message& message) {
    return message.details() ? MyHV_Utils::timeFromNowToString(message.details()->timestamp_creation_AsDate()) : "";
}

// Bubble colours: own messages in the app's green, others' in a light grey.
const ui::Color kOutBubble = ui::Color::rgb(0xDCF3E4);
const ui::Color kInBubble = ui::Color::rgb(0xF0F0F2);
constexpr double kPad = 8;      // inside the bubble
constexpr double kMargin = 10;  // between the bubble and the row's edges
constexpr double kTimeHeight = 16;
// Thumbnails are decoded for screens of up to two pixels a point.
constexpr double kThumbnailPixelsPerPoint = 2;
constexpr double kSenderHeight = 18;
// Used both to reserve room beside the time in geometry() and to place the marks in
// layoutSubviews(). The reserve is two marks plus 4 points, 2 * 14 + 4 = 32, and the two methods
// have to agree on it or the time runs under the marks.
constexpr double kMarkSide = 14;
// Height of the "more" line. geometry() gives that line a height only when the text is cut, and
// layoutSubviews() takes a zero height as the sign to hide it.
constexpr double kMoreHeight = 20;

}  // namespace

// MARK: - Common row

MyMessageCell::MyMessageCell(std::string reuseIdentifier, Direction direction)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      direction_(direction),
      bubble_(std::make_shared<ui::View>()),
      textView_(std::make_shared<ui::Label>()),
      more_(std::make_shared<ui::Label>()),
      timeLabel_(std::make_shared<ui::Label>()),
      sender_(std::make_shared<ui::Label>()),
      sentActivityIndicator_(std::make_shared<ui::ActivityIndicator>()),
      sentFlag1_(std::make_shared<ui::ImageView>(ui::Rect{}, picture("msg_check.png"))),
      sentFlag2_(std::make_shared<ui::ImageView>(ui::Rect{}, picture("msg_check.png"))),
      sentFlagError_(std::make_shared<ui::ImageView>(ui::Rect{}, picture("msg_error.png"))) {
    setSelectionStyle(ui::CellSelectionStyle::None);
    bubble_->setBackgroundColor(direction == Direction::Out ? kOutBubble : kInBubble);
    bubble_->setCornerRadius(12);
    // The line limit is what makes a long text count as cut: geometry() asks this label whether it
    // cuts its text and adds the "more" line if so.
    textView_->setNumberOfLines(kMaxTextLines);
    textView_->setFont(ui::Font::system(16));
    textView_->setAccessibilityIdentifier("textView");
    more_->setFont(ui::Font::semiboldSystem(14));
    more_->setTextColor(ui::Color::rgb(0x3C8D5E));
    more_->setText(ui::Localized("strlocChat_Message_More"));
    more_->setAccessibilityIdentifier("moreLabel");
    more_->setHidden(true);
    more_->setUserInteractionEnabled(true);
    // The handler reads the host and the message at the time of the tap, not when it is built,
    // because one cell shows many messages during its life. With no host or no message the tap
    // does nothing.
    more_->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([this](ui::TapGestureRecognizer&) {
        if (_chatController && _message) _chatController->openWholeTextOfMessage(_message);
    }));
    timeLabel_->setFont(ui::Font::system(11));
    timeLabel_->setTextColor(ui::Color::darkGrayColor());
    timeLabel_->setAccessibilityIdentifier("timeLabel");
    sender_->setFont(ui::Font::semiboldSystem(13));
    sender_->setTextColor(ui::Color::rgb(0x3C8D5E));
    sender_->setAccessibilityIdentifier("sender");
    sentActivityIndicator_->setAccessibilityIdentifier("sentActivityIndicator");
    sentFlag1_->setAccessibilityIdentifier("sentFlag1");
    sentFlag2_->setAccessibilityIdentifier("sentFlag2");
    sentFlagError_->setAccessibilityIdentifier("sentFlagError");
    // The bubble goes in first so that the labels and marks added after it are drawn on top. They
    // are its siblings, not its children, which is why layoutSubviews() has to shift their frames
    // by the bubble's origin.
    contentView().addSubview(bubble_);
    for (const auto& v :
         {std::static_pointer_cast<ui::View>(sender_), std::static_pointer_cast<ui::View>(textView_),
          std::static_pointer_cast<ui::View>(more_), std::static_pointer_cast<ui::View>(timeLabel_),
          std::static_pointer_cast<ui::View>(sentActivityIndicator_), std::static_pointer_cast<ui::View>(sentFlag1_),
          std::static_pointer_cast<ui::View>(sentFlag2_), std::static_pointer_cast<ui::View>(sentFlagError_)})
        contentView().addSubview(v);
    // The direction is fixed at construction, so the sender line is shown or hidden once here and
    // not touched again on reuse. Outgoing and InNoSender rows both hide it.
    sender_->setHidden(direction != Direction::In);
    // Starts with all four marks hidden. Incoming rows stay that way, since updateFlags() gives
    // them empty marks.
    showMarks({});
}

// The message must not be null: it is dereferenced right after being stored, and the callers
// return early on null. The texts set here decide the row's size, so the method ends by asking for
// a new layout. An empty text hides its label and takes no room in geometry().
void MyMessageCell::fillCommon(std::shared_ptr<MyHV_Message> message, const std::string& text) {
    _message = std::move(message);
    textView_->setText(text);
    textView_->setHidden(text.empty());
    if (direction_ == Direction::In)
        sender_->setText(_message->details() ? textOf(_message->details()->sender_fullname()) : "");
    timeLabel_->setText(relativeTime(*_message));
    if (direction_ == Direction::Out) updateFlags(*_message);
    // An incoming row with a sender line is read out with the name in front, so sender "S" and
    // text "Hi" give "S: Hi". The sender label must therefore be filled before this line. Other
    // rows give the text alone.
    setAccessibilityLabel((direction_ == Direction::In ? sender_->text() + ": " : "") + text);
    setNeedsLayout();
}

// Refreshes only the marks, from the message passed in, and leaves the stored message as it is.
// The direction is checked again because this method is public and may be called on an incoming
// row, which then gets no marks.
void MyMessageCell::updateFlags(const MyHV_Message& message) {
    showMarks(direction_ == Direction::Out ? MyMessageCellRules::deliveryMarks(message)
                                           : MyMessageCellRules::DeliveryMarks{});
}

// The spinner is stopped as well as hidden, so it does not keep animating out of sight. The four
// marks are set independently; which of them may appear together is decided by deliveryMarks().
void MyMessageCell::showMarks(const MyMessageCellRules::DeliveryMarks& marks) {
    if (marks.spinner)
        sentActivityIndicator_->startAnimating();
    else
        sentActivityIndicator_->stopAnimating();
    sentActivityIndicator_->setHidden(!marks.spinner);
    sentFlag1_->setHidden(!marks.check1);
    sentFlag2_->setHidden(!marks.check2);
    sentFlagError_->setHidden(!marks.error);
}

// Reads the marks back from the views, which are the only place they are kept. The values are
// listed in the field order of DeliveryMarks: spinner, check1, check2, error. Reordering either
// list would swap marks without a compile error, as all four are bool.
MyMessageCellRules::DeliveryMarks MyMessageCell::shownMarks() const {
    return {!sentActivityIndicator_->isHidden(), !sentFlag1_->isHidden(), !sentFlag2_->isHidden(),
            !sentFlagError_->isHidden()};
}

// Dropping the message does more than free it: a thumbnail still on its way finds no matching id
// and is discarded, and a tap before the next fill does nothing. The host pointer is not owned, so
// it is cleared and not kept across uses.
void MyMessageCell::prepareForReuse() {
    _message.reset();
    _chatController = nullptr;
    textView_->setText("");
    sender_->setText("");
    timeLabel_->setText("");
}

// Three quarters of the row, rounded down to whole points, but at least 80. A 375 point row gives
// floor(281.25) = 281; a 100 point row would give 75 and gets 80.
double MyMessageCell::bubbleWidth(double width) const {
    return std::max(80.0, std::floor(width * 0.75));
}

// Works out every frame for a given row width without touching a view, so sizeThatFits() and
// layoutSubviews() cannot disagree. Inner frames are relative to the bubble; the bubble's own is
// relative to the row. Example: a 400 point InNoSender row has a bubble limit of 300 and maxInner
// 284. A text of 100.2 x 20 with a time 50 wide gives inner 101, the text at y 8, the time at y 30
// and a bubble of 117 x 50 at (10, 4).
MyMessageCell::Geometry MyMessageCell::geometry(double width) const {
    Geometry g;
    const double maxInner = bubbleWidth(width) - 2 * kPad;
    const ui::Size attachment = attachmentSize();
    const bool hasText = !textView_->text().empty();
    const ui::Size text = hasText ? textView_->sizeThatFits(ui::Size{maxInner, 0}) : ui::Size{};
    const bool cut = hasText && textView_->cutsTextAt(maxInner);
    const double moreW = cut ? more_->sizeThatFits(ui::Size{maxInner, 0}).width : 0;
    const double senderW = direction_ == Direction::In ? sender_->sizeThatFits(ui::Size{maxInner, 0}).width : 0;
    // An outgoing row reserves room for two marks whether or not they are showing, so its bubble
    // keeps its width when the delivery state changes.
    const double timeW =
        timeLabel_->sizeThatFits(ui::Size{maxInner, 0}).width + (direction_ == Direction::Out ? 2 * kMarkSide + 4 : 0);
    // The widest part sets the inner width, from 40 points up to maxInner. The text was measured
    // at maxInner, and its width is rounded up so that a lost fraction cannot make it wrap onto a
    // line its height does not allow for.
    double inner =
        std::min(maxInner, std::max({std::ceil(text.width), attachment.width, senderW, timeW, std::ceil(moreW), 40.0}));
    double y = kPad;
    if (direction_ == Direction::In) {
        g.sender = ui::Rect(kPad, y, inner, kSenderHeight);
        y += kSenderHeight;
    }
    // Only media rows report an attachment size. The 4 point gap below it is added only when a
    // caption follows.
    if (attachment.width > 0) {
        g.attachment = ui::Rect(kPad, y, attachment.width, attachment.height);
        y += attachment.height + (hasText ? 4 : 0);
    }
    if (hasText) {
        g.text = ui::Rect(kPad, y, inner, std::ceil(text.height));
        y += std::ceil(text.height);
    }
    if (cut) {
        g.more = ui::Rect(kPad, y + 2, inner, kMoreHeight);
        y += 2 + kMoreHeight;
    }
    g.time = ui::Rect(kPad, y + 2, inner, kTimeHeight);
    y += 2 + kTimeHeight + kPad / 2;
    const double bubbleW = inner + 2 * kPad;
    // Outgoing bubbles sit against the right margin and others against the left. A 117 point
    // bubble in a 400 point row starts at 400 - 10 - 117 = 273 when outgoing and at 10 otherwise.
    const double x = direction_ == Direction::Out ? width - kMargin - bubbleW : kMargin;
    g.bubble = ui::Rect(x, 4, bubbleW, y);
    return g;
}

void MyMessageCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    const double width = contentView().bounds().size.width;
    const Geometry g = geometry(width);
    // Moves a frame from bubble coordinates to those of the content view, where the labels and
    // marks live.
    auto at = [&](ui::Rect r) { return ui::Rect(g.bubble.x() + r.x(), g.bubble.y() + r.y(), r.width(), r.height()); };
    bubble_->setFrame(g.bubble);
    sender_->setFrame(at(g.sender));
    textView_->setFrame(at(g.text));
    more_->setHidden(g.more.height() <= 0);
    more_->setFrame(at(g.more));
    if (g.attachment.width() > 0) layoutAttachment(at(g.attachment));
    ui::Rect time = at(g.time);
    timeLabel_->setTextAlignment(ui::TextAlignment::Right);
    if (direction_ == Direction::Out) {
        // Marks at the bubble's bottom right, the time to their left.
        const double right = time.x() + time.width();
        const double y = time.y() + (kTimeHeight - kMarkSide) / 2;
        sentFlag2_->setFrame(ui::Rect(right - kMarkSide, y, kMarkSide, kMarkSide));
        // With both checks showing, the first moves 6 points left of the second, so the 14 point
        // marks overlap by 8 and read as a double check. A single check takes the rightmost place
        // itself.
        sentFlag1_->setFrame(ui::Rect(right - kMarkSide - (sentFlag2_->isHidden() ? 0 : 6), y, kMarkSide, kMarkSide));
        sentFlagError_->setFrame(ui::Rect(right - kMarkSide, y, kMarkSide, kMarkSide));
        sentActivityIndicator_->setFrame(ui::Rect(right - kMarkSide, y, kMarkSide, kMarkSide));
        // Takes back the 32 points geometry() reserved, so the right-aligned time ends 4 points
        // before the marks' area. The lower limit of 0 keeps the width from going negative.
        time = ui::Rect(time.x(), time.y(), std::max(0.0, time.width() - 2 * kMarkSide - 4), time.height());
    }
    timeLabel_->setFrame(time);
}

// A width of zero or less means none was proposed, and the cell's current width is used. The extra
// 8 points are the 4 above the bubble, where geometry() places it, and 4 below. The 50 point
// bubble from the example there makes a 58 point row.
ui::Size MyMessageCell::sizeThatFits(ui::Size size) const {
    const double w = size.width > 0 ? size.width : frame().width();
    const Geometry g = geometry(w);
    return ui::Size{w, g.bubble.height() + 8};
}

// MARK: - System row

MyMessage_System_TableViewCell::MyMessage_System_TableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      textView_(std::make_shared<ui::Label>()) {
    setSelectionStyle(ui::CellSelectionStyle::None);
    textView_->setNumberOfLines(0);
    textView_->setFont(ui::Font::system(12));
    textView_->setTextColor(ui::Color::darkGrayColor());
    textView_->setTextAlignment(ui::TextAlignment::Center);
    textView_->setBackgroundColor(ui::Color::rgb(0xEFF5F1));
    textView_->setCornerRadius(14);
    textView_->setAccessibilityIdentifier("textView");
    contentView().addSubview(textView_);
}

void MyMessage_System_TableViewCell::setMessage(std::shared_ptr<MyHV_Message> message) {
    _message = std::move(message);
    // The notice made from its kind and its sender, never a member's words shown as one.
    const auto* details = _message ? _message->details().get() : nullptr;
    const std::string text =
        details ? systemNoticeText(details->services(), textOf(details->text()), textOf(details->sender_fullname()))
                : "";
    textView_->setText(relativeTime(*_message) + "\n" + text);
    setNeedsLayout();
}

// The notice is centred, at most 320 points wide, with at least 20 points free on each side and 6
// above and below. In a 375 point row it is 320 wide and starts at x 27.5.
void MyMessage_System_TableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    const auto b = contentView().bounds();
    const double w = std::min(b.size.width - 40, 320.0);
    textView_->setFrame(ui::Rect((b.size.width - w) / 2, 6, w, std::max(0.0, b.size.height - 12)));
}

// Measures the text 16 points narrower than the label is drawn, which leaves some air at its
// sides. The first 12 is the margin layoutSubviews() takes off above and below; the second is
// spare height inside the label. A text 45.2 high gives 46 + 24 = 70, of which the label gets 58.
ui::Size MyMessage_System_TableViewCell::sizeThatFits(ui::Size size) const {
    const double w = size.width > 0 ? size.width : frame().width();
    const double text = textView_->sizeThatFits(ui::Size{std::min(w - 40, 320.0) - 16, 0}).height;
    return ui::Size{w, std::ceil(text) + 12 + 12};
}

// MARK: - Text rows

void MyMessageTextCell::setMessage(std::shared_ptr<MyHV_Message> message, MyMessageCellHost* chat) {
    // A null message leaves the row exactly as it was. The text is copied out below before the
    // message is moved into fillCommon(), since the pointer is empty afterwards.
    if (!message) return;
    _chatController = chat;
    const std::string text = message->details() ? textOf(message->details()->text()) : "";
    fillCommon(std::move(message), text);
}

// MARK: - Media rows

MyMessageMediaCell::MyMessageMediaCell(std::string reuseIdentifier, Direction direction, Kind kind)
    : MyMessageCell(std::move(reuseIdentifier), direction),
      kind_(kind),
      thumbnail_(std::make_shared<ui::ImageView>()),
      thumbnailLoading_(std::make_shared<ui::ActivityIndicator>()),
      downloadIcon_(std::make_shared<ui::ImageView>(ui::Rect{}, picture("msg_download.png"))),
      downloadInfo_(std::make_shared<ui::Label>()),
      playIcon_(std::make_shared<ui::ImageView>(ui::Rect{}, picture("msg_play.png"))) {
    thumbnail_->setContentMode(ui::ContentMode::Center);
    thumbnail_->setAccessibilityIdentifier("thumbnail");
    thumbnail_->setUserInteractionEnabled(true);
    thumbnail_->addGestureRecognizer(
        std::make_shared<ui::TapGestureRecognizer>([this](ui::TapGestureRecognizer&) { onClick_Thumbnail(); }));
    thumbnailLoading_->setAccessibilityIdentifier("thumbnailLoading");
    downloadIcon_->setAccessibilityIdentifier("downloadIcon");
    downloadInfo_->setAccessibilityIdentifier("downloadInfo");
    downloadInfo_->setFont(ui::Font::system(11));
    downloadInfo_->setTextColor(ui::Color::whiteColor());
    downloadInfo_->setBackgroundColor(ui::Color::rgba(0, 0, 0, 0.55));
    downloadInfo_->setClipsToBounds(true);
    playIcon_->setAccessibilityIdentifier("playIcon");
    // updateVideoIcons() changes the play icon only on video rows, so this is what keeps it hidden
    // on pictures and documents.
    playIcon_->setHidden(kind != Kind::Video);
    // The thumbnail comes first so that the spinner, the icons and the size label are drawn over
    // it. The base constructor has already added the bubble, which stays beneath them all.
    for (const auto& v :
         {std::static_pointer_cast<ui::View>(thumbnail_), std::static_pointer_cast<ui::View>(thumbnailLoading_),
          std::static_pointer_cast<ui::View>(playIcon_), std::static_pointer_cast<ui::View>(downloadIcon_),
          std::static_pointer_cast<ui::View>(downloadInfo_)})
        contentView().addSubview(v);
}

// The order matters: the host and the message must be stored before loadThumbnail() and
// updateVideoIcons() run, as both work from those fields and not from arguments. The caption is
// read before the message is moved away.
void MyMessageMediaCell::setMessage_withChat(std::shared_ptr<MyHV_Message> message, MyMessageCellHost* chat) {
    if (!message) return;
    _chatController = chat;
    const std::string caption = message->media() ? textOf(message->media()->caption()) : "";
    fillCommon(std::move(message), caption);
    loadThumbnail();
    updateVideoIcons();
}

// Shows the spinner and settles the thumbnail's size from the stored dimensions before any picture
// is there, so the row has its final height at once and does not jump when the image arrives.
void MyMessageMediaCell::loadThumbnail() {
    thumbnailLoading_->setHidden(false);
    thumbnailLoading_->startAnimating();
    thumbnail_->setHidden(true);
    const auto& media = _message ? _message->media() : nullptr;
    thumbSize_ = MyMessageCellRules::thumbnailSize(
        media ? numberOf(media->thumbnail_width()) : 0, media ? numberOf(media->thumbnail_height()) : 0,
        kind_ == Kind::Document ? MyMessageCellRules::kDocumentBounds : MyMessageCellRules::kPictureBounds);
    thumbnail_->setImage(std::nullopt);
    thumbnail_->setImage(picture("empty_image.png"));
    thumbnail_->setContentMode(ui::ContentMode::ScaleAspectFill);
    setNeedsLayout();
    // Without media there is nothing to fetch, and without details there is no id to match a late
    // answer against. The spinner is stopped and the empty picture set above is shown.
    if (!media || !_message->details()) {
        showThumbnail(std::nullopt);
        return;
    }
    const std::string messageId = textOf(_message->details()->messageId());
    // The answer may come after the cell is gone or has been given another message. So the
    // callback holds the cell weakly and carries its own copy of the message id to compare with
    // the row's current one.
    ui::WeakSelf weak(*this);
    // Decoded on a worker at the size the cell shows (a stored thumbnail answers at once, on this thread);
    // the views change on the main queue, and only for the same message.
    const ui::Size fitting{thumbSize_.width * kThumbnailPixelsPerPoint, thumbSize_.height * kThumbnailPixelsPerPoint};
    auto shown = [weak, messageId](std::optional<ui::Image> image) {
        weak.onMain([messageId, image](MyMessageMediaCell& self) {
            if (!self._message || !self._message->details() ||
                textOf(self._message->details()->messageId()) != messageId)
                return;
            // A failed download stops the spinner and keeps the empty picture.
            self.showThumbnail(image);
        });
    };
    // Named by its sender, so one member's slow pictures never hold every decode slot.
    const std::string sender = textOf(_message->details()->senderId());
    // This callback captures no cell, only the values it needs. Success is judged by the picture
    // data and not by the error. A missing picture is still reported to shown, because otherwise
    // the spinner would run on. A 200 x 100 point thumbnail is decoded to fit 400 x 200 pixels.
    media->getThumbnailMessageId(messageId, [shown, fitting, sender](std::shared_ptr<const MyHV_Picture> pic,
                                                                     pf::OptError) {
        if (!pic || !pic->data) return shown(std::nullopt);
        ui::Image::decodeInBackground(pic->data, fitting, shown, false, sender);
    });
}

// The common end of loading, with or without an image. Without one, the picture already in the
// view is kept.
void MyMessageMediaCell::showThumbnail(const std::optional<ui::Image>& image) {
    if (image) thumbnail_->setImage(image);
    thumbnail_->setHidden(false);
    thumbnailLoading_->stopAnimating();
    thumbnailLoading_->setHidden(true);
    setNeedsLayout();
}

// Without a message, its details, a host or a media manager, the attachment counts as not on the
// device. A missing picture or document then shows the download icon and its size. A missing video
// shows the play icon and its size, as videos never show the download icon. Once the data is
// present, only a video's play icon remains.
void MyMessageMediaCell::updateVideoIcons() {
    bool present = false;
    if (_message && _message->details() && _chatController) {
        if (auto manager = _chatController->cellMediaManager())
            present =
                manager->isDataValid(MyHV_Media_Manager::getMessage_MediaId(textOf(_message->details()->messageId())));
    }
    if (kind_ == Kind::Video) {
        playIcon_->setHidden(false);
        downloadIcon_->setHidden(true);
    } else {
        downloadIcon_->setHidden(present);
    }
    downloadInfo_->setHidden(present);
    if (!present) {
        downloadInfo_->setText(MyMessageCellRules::sizeLabelText(
            _message && _message->media() ? textOf(_message->media()->file_size()) : ""));
    }
    setNeedsLayout();
}

void MyMessageMediaCell::onClick_Thumbnail() {
    if (_chatController && _message) _chatController->openMediaOnMessage(_message);
}

// Clears the old picture so that it cannot appear under the next message. The base call drops the
// message, which also turns away a thumbnail still loading for it.
void MyMessageMediaCell::prepareForReuse() {
    MyMessageCell::prepareForReuse();
    thumbnail_->setImage(std::nullopt);
}

// The area is already in content view coordinates. The spinner and both icons share its centre;
// the two icons never show together, since a video row hides the download icon and other rows hide
// the play icon. The size label sits 6 points in from the lower left corner and is kept 12 points
// narrower than the thumbnail, so at most 188 on one 200 wide. A radius of half its height gives
// it round ends.
void MyMessageMediaCell::layoutAttachment(ui::Rect area) {
    thumbnail_->setFrame(area);
    thumbnail_->setClipsToBounds(true);
    thumbnail_->setCornerRadius(8);
    thumbnailLoading_->setFrame(ui::Rect(area.x() + area.width() / 2 - 10, area.y() + area.height() / 2 - 10, 20, 20));
    playIcon_->setFrame(ui::Rect(area.x() + area.width() / 2 - 18, area.y() + area.height() / 2 - 18, 36, 36));
    downloadIcon_->setFrame(ui::Rect(area.x() + area.width() / 2 - 16, area.y() + area.height() / 2 - 16, 32, 32));
    const double labelW = downloadInfo_->sizeThatFits(ui::Size{area.width(), 0}).width;
    const double labelH = 18;
    downloadInfo_->setFrame(
        ui::Rect(area.x() + 6, area.y() + area.height() - labelH - 6, std::min(labelW, area.width() - 12), labelH));
    downloadInfo_->setCornerRadius(labelH / 2);
}

// MARK: - Registration

namespace {

// A message no cell shows still gets a row: a thin empty one.
class MyMessage_Unsupported_TableViewCell final : public ui::TableViewCell {
public:
    explicit MyMessage_Unsupported_TableViewCell(std::string reuseIdentifier = MyMessageCellRules::kUnsupported)
        : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)) {
        setSelectionStyle(ui::CellSelectionStyle::None);
    }
    // The height is fixed and the proposed width is handed back unchanged, as there is no content
    // to measure.
    ui::Size sizeThatFits(ui::Size size) const override { return ui::Size{size.width, 4}; }
};

}  // namespace

// The identifier is the only link between the rules' choice of cell and the class that gets built,
// so each constant must be paired here with the class of the same kind and direction. A new sort
// of row needs its constant, its class and a line here.
void registerMessageCells(ui::TableView& table) {
    table.registerClass<MyMessage_System_TableViewCell>(MyMessageCellRules::kSystem);
    table.registerClass<MyMessage_Text_Out_TableViewCell>(MyMessageCellRules::kTextOut);
    table.registerClass<MyMessage_Text_In_TableViewCell>(MyMessageCellRules::kTextIn);
    table.registerClass<MyMessage_Text_In_NoSender_TableViewCell>(MyMessageCellRules::kTextInNoSender);
    table.registerClass<MyMessage_MediaImage_Out_TableViewCell>(MyMessageCellRules::kImageOut);
    table.registerClass<MyMessage_MediaImage_In_TableViewCell>(MyMessageCellRules::kImageIn);
    table.registerClass<MyMessage_MediaImage_In_NoSender_TableViewCell>(MyMessageCellRules::kImageInNoSender);
    table.registerClass<MyMessage_MediaVideo_Out_TableViewCell>(MyMessageCellRules::kVideoOut);
    table.registerClass<MyMessage_MediaVideo_In_TableViewCell>(MyMessageCellRules::kVideoIn);
    table.registerClass<MyMessageMediaVideo_In_NoSender_TableViewCell>(MyMessageCellRules::kVideoInNoSender);
    table.registerClass<MyMessage_MediaDoc_Out_TableViewCell>(MyMessageCellRules::kDocOut);
    table.registerClass<MyMessage_MediaDoc_In_TableViewCell>(MyMessageCellRules::kDocIn);
    table.registerClass<MyMessage_MediaDoc_In_NoSender_TableViewCell>(MyMessageCellRules::kDocInNoSender);
    // This class is local to the file, so it can be registered only from here.
    table.registerClass<MyMessage_Unsupported_TableViewCell>(MyMessageCellRules::kUnsupported);
}
