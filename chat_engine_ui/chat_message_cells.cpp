/*
 * Builds, fills, measures and places the rows of the message table. The three constructor flags
 * choose which subviews are attached, and configure, sizeThatFits and layoutSubviews branch on the
 * same flags. configure has to run before measuring, since it sets the texts and the picture size
 * that bubbleSize works from. Measuring and placing both go through bubbleSize and the same
 * constants, so a change to one must be matched in the other or the content no longer fits the row
 * height.
 */
#include "chat_engine_ui/chat_message_cells.h"

#include <algorithm>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "platform/foundation/date.h"
#include "platform/ui/label.h"

namespace chat {

namespace {

constexpr double kMargin = 8, kPadding = 8, kHeaderHeight = 22, kTimeHeight = 16, kNameHeight = 16;

// Strips spaces and tabs but not line breaks; a blank string gives an empty one. For "  Ann "
// first is 2 and the last kept index is 4, so three characters are taken.
std::string trimmed(const std::string& s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// configure reads these styles on each call, so a changed style reaches a row the next time it is
// configured.
ChatStyles& ChatStyles::sharedInstance() {
    static ChatStyles styles;
    return styles;
}

// All subviews are created whatever the kind, because the accessors dereference them without a
// check; a kind merely leaves out of the view tree those it does not show.
ChatMessageCell::ChatMessageCell(const std::string& reuseIdentifier, bool outgoing, bool picture, bool info)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier),
      outgoing_(outgoing),
      picture_kind_(picture),
      info_(info) {
    setSelectionStyle(ui::CellSelectionStyle::None);
    auto& content = contentView();
    date_ = std::make_shared<ui::Label>(ui::Rect(), "");
    date_->setFont(ui::Font::system(12));
    date_->setTextColor(ui::Color::grayColor());
    date_->setTextAlignment(ui::TextAlignment::Center);
    date_->setAccessibilityIdentifier("dayHeader");
    bubble_ = std::make_shared<ui::View>();
    bubble_->setTag(kBubbleTag);
    bubble_->setCornerRadius(8);
    // The picture is scaled to fill its frame and can overflow it; clipping keeps it inside the
    // rounded bubble.
    bubble_->setClipsToBounds(true);
    messageLabel_ = std::make_shared<text::RichTextLabel>();
    messageLabel_->setNumberOfLines(kTextLines);
    messageLabel_->setTag(kMessageLabelTag);
    messageLabel_->setAccessibilityIdentifier("messageLabel");
    picture_ = std::make_shared<ui::ImageView>(ui::Rect());
    picture_->setContentMode(ui::ContentMode::ScaleAspectFill);
    picture_->setAccessibilityIdentifier("messageImage");
    status_ = std::make_shared<ui::ImageView>(ui::Rect());
    status_->setAccessibilityIdentifier("statusImage");
    time_ = std::make_shared<ui::Label>(ui::Rect(), "");
    time_->setFont(ui::Font::system(11));
    time_->setTextColor(ui::Color::grayColor());
    time_->setAccessibilityIdentifier("timeLabel");
    username_ = std::make_shared<ui::Label>(ui::Rect(), "");
    username_->setFont(ui::Font::boldSystem(12));
    username_->setTextColor(ui::Color::darkGrayColor());
    username_->setAccessibilityIdentifier("usernameLabel");
    content.addSubview(date_);
    content.addSubview(bubble_);
    if (picture) bubble_->addSubview(picture_);
    else bubble_->addSubview(messageLabel_);
    if (!info) {
        content.addSubview(time_);
        if (outgoing) content.addSubview(status_);
        else content.addSubview(username_);
    }
    if (info) bubble_->setBackgroundColor(ui::Color::withWhite(0.9));
}

// days is the distance from the previous row, so zero means the same day and no header, except on
// row 0. The wording depends instead on the distance from now: 0 and 1 have their own words, 2 to
// 7 give the weekday, and 8 or more the day and month.
std::optional<std::string> ChatMessageCell::formatDateMessage(std::int64_t days, const ChatMessage& message, double row) {
    if (days <= 0 && row != 0) return std::nullopt;
    auto fromNow = ChatStringUtil::daysBetweenDates(message.date, pf::now().secondsSince1970());
    if (fromNow == 0) return ChatLocal::translate("today");
    if (fromNow == 1) return ChatLocal::translate("yesterday");
    auto date = pf::Date::fromSeconds(message.date);
    if (fromNow <= 7) return pf::formatDate(date, "EEEE");
    return pf::formatDate(date, "dd MMM");
}

// Row 0 has no predecessor and is measured against now; other rows read messages[row - 1], which
// must exist. A message of today after one of yesterday has days 1 and gets "today". The final
// test holds for row 0 too, so a first message from today has no header.
std::string ChatMessageCell::dayHeader(const ChatMessage& message, const std::vector<ChatMessage>& messages, int row) {
    std::int64_t days = row < 1 ? ChatStringUtil::daysBetweenDates(message.date, pf::now().secondsSince1970())
                                : ChatStringUtil::daysBetweenDates(messages[std::size_t(row - 1)].date, message.date);
    auto text = formatDateMessage(days, message, row);
    return days < 1 || !text ? std::string() : *text;
}

// A blank name and the literal text "(null)" both count as no name, and the sender id is shown
// instead.
std::string ChatMessageCell::displayUserOfMessage(const ChatMessage& message) {
    std::string name = message.senderFullname ? trimmed(*message.senderFullname) : std::string();
    if (name.empty() || name == "(null)") return message.sender.value_or("");
    return name;
}

text::AttributedString ChatMessageCell::attributedText(const ChatMessage& message, const RowComponents& components,
                                                       const ui::Font& font, ui::Color color) {
    const std::string whole = message.text.value_or("");
    const std::string shown = ui::shownText(whole, kTextLines);
    text::AttributedString out(shown, font, color);
    auto it = message.messageId ? components.find(*message.messageId) : components.end();
    // Links were found in the whole text: those of a start shown as it is keep their places (the ones past it
    // are left out below); with marks cut their places moved, so none is marked.
    if (it == components.end() || whole.compare(0, shown.size(), shown) != 0) return out;
    // A link that runs past the shown text is left out whole rather than shortened: with 100 units
    // shown, one covering 95 to 110 stays unmarked.
    for (const auto& m : it->second.urlsMatches) {
        if (m.range.end() > out.length()) continue;  // the text changed since it was parsed
        out.setColor(ui::Color::blueColor(), m.range);
        out.addHighlight(text::Highlight::over(m.range, pf::Json{{"kind", "URL"}, {"link", m.link}}));
    }
    // Runs after the web links so that brown replaces blue where both expressions matched the same
    // text. It adds no highlight of its own.
    for (const auto& m : it->second.chatLinkMatches) {
        if (m.range.end() > out.length()) continue;
        out.setColor(ui::Color::rgba(0.6, 0.4, 0.2), m.range);
    }
    return out;
}

std::optional<std::string> ChatMessageCell::statusImageName(std::int32_t code) {
    switch (code) {
    case status::kSending:
    case status::kUploading:
    case status::kQueued: return "chat_watch.png";
    case status::kSent:
    case status::kServerReceived: return "chat_check.png";
    case status::kRecipientReceived:
    case status::kRecipientSeen: return "chat_double_check.png";
    case status::kFailed: return "chat_failed.png";
    default: return std::nullopt;
    }
}

void ChatMessageCell::setStatusImage(const ChatMessage& message, ui::ImageView& statusImage) {
    // A reused row never keeps another message's mark.
    auto name = statusImageName(message.status);
    statusImage.setImage(name ? ui::Image::named(*name) : std::nullopt);
    // Drops the four characters of ".png", so "chat_watch.png" is announced as "chat_watch"; the
    // icon names must keep an extension of that length.
    statusImage.setAccessibilityLabel(name ? name->substr(0, name->size() - 4) : "");
}

ui::Size ChatMessageCell::computeImageSize(const ChatMessage& message) {
    const auto& meta = message.metadata;
    // The width test also guards the division below. A 400 by 300 picture becomes 200 by 150,
    // while 300 by 900 would be 600 high and is capped at 200, the overflow being cropped by the
    // fill mode.
    if (!meta || meta->width <= 0 || meta->height <= 0) return ui::Size{kPictureBox, kPictureBox};
    double height = kPictureBox * double(meta->height) / double(meta->width);
    return ui::Size{kPictureBox, std::min(height, kPictureBox)};
}

void ChatMessageCell::configure(const ChatMessage& message, const std::vector<ChatMessage>& messages, int row,
                                const RowComponents& components, const std::optional<ui::Image>& cachedPicture) {
    auto& styles = ChatStyles::sharedInstance();
    messageId_ = message.messageId.value_or("");
    // Information rows have no time, name or status in the view tree, so they stop here; the
    // emptied date keeps header height out of the measurement.
    if (info_) {
        messageLabel_->setAttributedText(attributedText(message, components, ui::Font::system(13), ui::Color::darkGrayColor()));
        date_->setText("");
        setNeedsLayout();
        return;
    }
    date_->setText(dayHeader(message, messages, row));
    time_->setText(message.dateFormattedForListView());
    if (!outgoing_) username_->setText(displayUserOfMessage(message));
    if (outgoing_) setStatusImage(message, *status_);
    if (picture_kind_) {
        pictureSize_ = computeImageSize(message);
        // The tint starts from the cached picture on each call, so repeated status changes do not
        // pile up veils.
        picture_->setImage(ChatImageViewUtil::pictureForStatus(cachedPicture, message.status));
        bubble_->setBackgroundColor(ui::Color::withWhite(0.85));
    } else {
        bubble_->setBackgroundColor(outgoing_ ? styles.ballonRightBackgroundColor : styles.ballonLeftBackgroundColor);
        messageLabel_->setAttributedText(attributedText(message, components, styles.ballonFont,
                                                        outgoing_ ? styles.ballonRightTextColor : styles.ballonLeftTextColor));
    }
    // Carries the whole text, even when the bubble shows just its first lines.
    setAccessibilityLabel(std::string(outgoing_ ? "mine: " : "theirs: ") + message.text.value_or(""));
    setNeedsLayout();
}

// Texts may stay because configure overwrites them; the id is emptied so that messageId() does not
// answer for the former message.
void ChatMessageCell::prepareForReuse() {
    picture_->setImage(std::nullopt);
    messageId_.clear();
}

// At width 400 the text may take 400 * 0.72 - 16 = 272. A measured 120.3 by 46.2 is rounded up to
// 121 by 47, so no line loses a fraction of a point, and padding makes the bubble 137 by 63.
// Pictures ignore the width.
ui::Size ChatMessageCell::bubbleSize(double width) const {
    double maxText = std::max(40.0, width * 0.72 - 2 * kPadding);
    if (picture_kind_) return pictureSize_;
    ui::Size text = messageLabel_->sizeThatFits(ui::Size{maxText, 100000});
    return ui::Size{std::min(maxText, std::ceil(text.width)) + 2 * kPadding, std::ceil(text.height) + 2 * kPadding};
}

ui::Size ChatMessageCell::sizeThatFits(ui::Size size) const {
    double header = date_->text().empty() ? 0 : kHeaderHeight;
    double name = (!outgoing_ && !info_ && !username_->text().empty()) ? kNameHeight : 0;
    double footer = info_ ? 0 : kTimeHeight;
    // The constants at the end come to 12: layoutSubviews starts 4 down, which leaves 8 below the
    // footer. An incoming row with header, name and a bubble 63 high needs 22 + 16 + 63 + 16 + 12
    // = 129.
    return ui::Size{size.width, header + name + bubbleSize(size.width).height + footer + 2 * kMargin / 2 + 4};
}

void ChatMessageCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    double w = contentView().bounds().width();
    double y = kMargin / 2;
    if (!date_->text().empty()) {
        date_->setFrame(ui::Rect(0, y, w, kHeaderHeight));
        y += kHeaderHeight;
    } else {
        // Collapsed to no height so that a recycled row does not keep the frame of an earlier
        // header.
        date_->setFrame(ui::Rect(0, y, w, 0));
    }
    ui::Size bubble = bubbleSize(w);
    // With w 400 and a bubble 137 wide, x is 131.5 for information, 255 for outgoing and 8 for
    // incoming rows.
    double x = info_ ? (w - bubble.width) / 2 : outgoing_ ? w - bubble.width - kMargin : kMargin;
    if (!outgoing_ && !info_ && !username_->text().empty()) {
        username_->setFrame(ui::Rect(x + 4, y, w * 0.7, kNameHeight));
        y += kNameHeight;
    }
    bubble_->setFrame(ui::Rect(x, y, bubble.width, bubble.height));
    if (picture_kind_) picture_->setFrame(ui::Rect(0, 0, bubble.width, bubble.height));
    else messageLabel_->setFrame(ui::Rect(kPadding, kPadding, bubble.width - 2 * kPadding, bubble.height - 2 * kPadding));
    y += bubble.height;
    if (info_) return;
    if (outgoing_) {
        time_->setTextAlignment(ui::TextAlignment::Right);
        // The time ends 18 before the bubble's right edge and the icon starts 14 before it,
        // leaving a gap of 4 between them.
        time_->setFrame(ui::Rect(x, y + 1, bubble.width - 18, kTimeHeight - 2));
        status_->setFrame(ui::Rect(x + bubble.width - 14, y + 2, 12, 12));
    } else {
        time_->setTextAlignment(ui::TextAlignment::Left);
        time_->setFrame(ui::Rect(x + 4, y + 1, bubble.width, kTimeHeight - 2));
    }
}

}  // namespace chat
