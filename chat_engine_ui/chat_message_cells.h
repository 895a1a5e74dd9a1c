#pragma once
// The rows of the message table: text bubbles on the left (incoming) and on
// the right (outgoing), picture bubbles on both sides and information rows,
// with the day header, the sender's name, link colouring, the status icon and
// the picture size they share; and the bubble styles. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_message_components.h"
#include "platform/text/rich_text_label.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view_cell.h"

namespace chat {

struct ChatStyles {
    ui::Color ballonLeftTextColor = ui::Color::rgba(0, 0, 0, 1);
    ui::Color ballonLeftBackgroundColor = ui::Color::rgba(0.945, 0.945, 0.945, 1);
    ui::Color ballonRightBackgroundColor = ui::Color::rgba(0.207, 0.525, 0.968, 1);
    ui::Color ballonRightTextColor = ui::Color::rgba(1, 1, 1, 1);
    ui::Font ballonFont = ui::Font::named("Arial", 20);
    static ChatStyles& sharedInstance();
};

inline constexpr int kMessageLabelTag = 10;
inline constexpr int kBubbleTag = 50;

inline constexpr const char* kCellMessageInfo = "CellMessageInfo";
inline constexpr const char* kCellImageRight = "CellImageRight";
inline constexpr const char* kCellImageLeft = "CellImageLeft";
inline constexpr const char* kCellMessageRight = "CellMessageRight";
inline constexpr const char* kCellMessageLeft = "CellMessageLeft";
inline constexpr const char* kNoMessagesCell = "noMessagesCell";

using RowComponents = std::map<std::string, ChatMessageComponents>;

class ChatMessageCell : public ui::TableViewCell {
public:
    static constexpr double kPictureBox = 200;
    // Lines a bubble shows at most: a member's megabyte is laid out as far as they go (the whole is copied).
    static constexpr int kTextLines = 30;

    ChatMessageCell(const std::string& reuseIdentifier, bool outgoing, bool picture, bool info);

    // The day header for a row ("" when none).
    static std::optional<std::string> formatDateMessage(std::int64_t days, const ChatMessage& message, double row);
    static std::string dayHeader(const ChatMessage& message, const std::vector<ChatMessage>& messages, int row);
    static std::string displayUserOfMessage(const ChatMessage& message);
    // The bubble text, its start that kTextLines show, with its web links (blue, tappable) and chat links
    // (brown).
    static text::AttributedString attributedText(const ChatMessage& message, const RowComponents& components,
                                                 const ui::Font& font, ui::Color color);
    // The status icon of a code; every code sets its icon or clears the view.
    static std::optional<std::string> statusImageName(std::int32_t status);
    static void setStatusImage(const ChatMessage& message, ui::ImageView& statusImage);
    // 200 points wide, the height in proportion up to 200; a picture without a size fills the 200 box.
    static ui::Size computeImageSize(const ChatMessage& message);

    // Fills the row. The picture cells get the cached picture or, when there is none, ask loadPicture.
    void configure(const ChatMessage& message, const std::vector<ChatMessage>& messages, int row,
                   const RowComponents& components, const std::optional<ui::Image>& cachedPicture);

    text::RichTextLabel& messageLabel() { return *messageLabel_; }
    ui::View& messageBackgroundView() { return *bubble_; }
    ui::ImageView& messageImageView() { return *picture_; }
    ui::ImageView& statusImageView() { return *status_; }
    ui::Label& dateLabel() { return *date_; }
    ui::Label& timeLabel() { return *time_; }
    ui::Label& usernameLabel() { return *username_; }
    const std::string& messageId() const { return messageId_; }
    bool gesturesWired = false;  // the table attaches its recognizers once per cell

    void layoutSubviews() override;
    ui::Size sizeThatFits(ui::Size size) const override;
    void prepareForReuse() override;

private:
    ui::Size bubbleSize(double width) const;

    bool outgoing_, picture_kind_, info_;
    std::string messageId_;
    ui::Size pictureSize_;
    std::shared_ptr<ui::View> bubble_;
    std::shared_ptr<text::RichTextLabel> messageLabel_;
    std::shared_ptr<ui::ImageView> picture_;
    std::shared_ptr<ui::ImageView> status_;
    std::shared_ptr<ui::Label> date_, time_, username_;
};

// The five kinds of row, each under its reuse identifier.
class ChatInfoMessageCell : public ChatMessageCell {
public:
    ChatInfoMessageCell() : ChatMessageCell(kCellMessageInfo, false, false, true) {}
};
class ChatTextMessageLeftCell : public ChatMessageCell {
public:
    ChatTextMessageLeftCell() : ChatMessageCell(kCellMessageLeft, false, false, false) {}
};
class ChatTextMessageRightCell : public ChatMessageCell {
public:
    ChatTextMessageRightCell() : ChatMessageCell(kCellMessageRight, true, false, false) {}
};
// A picture bubble: the picture sized by computeImageSize, loaded when the cache has none.
class ChatImageMessageCell : public ChatMessageCell {
protected:
    ChatImageMessageCell(const std::string& reuseIdentifier, bool outgoing)
        : ChatMessageCell(reuseIdentifier, outgoing, true, false) {}
};
class ChatImageMessageLeftCell : public ChatImageMessageCell {
public:
    ChatImageMessageLeftCell() : ChatImageMessageCell(kCellImageLeft, false) {}
};
class ChatImageMessageRightCell : public ChatImageMessageCell {
public:
    ChatImageMessageRightCell() : ChatImageMessageCell(kCellImageRight, true) {}
};

}  // namespace chat
