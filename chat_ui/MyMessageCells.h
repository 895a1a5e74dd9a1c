#pragma once
// The conversation's message rows: system, text, picture, video and document cells, each outgoing,
// incoming with the sender's name (groups) and incoming without it (one-to-one). A row shows its message
// in a bubble; outgoing rows carry the delivery marks, media rows a thumbnail with the download and size
// marks. Cells observe nothing: the conversation screen configures them again when a message changes.
// Main thread only.
#include <memory>
#include <string>

#include "chat_ui/MyMessageCellRules.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"

class MyHV_Message;
class MyHV_Media_Manager;

// What the media cells call back: the screen opens the attachment of a tapped thumbnail.
class MyMessageCellHost {
public:
    virtual ~MyMessageCellHost() = default;
    virtual void openMediaOnMessage(const std::shared_ptr<MyHV_Message>& message) = 0;
    // The stored media rows, for the download marks; null gives "not on the device".
    virtual std::shared_ptr<MyHV_Media_Manager> cellMediaManager() = 0;
    // A text cut short in its row ("more" tapped): the screen shows it whole.
    virtual void openWholeTextOfMessage(const std::shared_ptr<MyHV_Message>& message) = 0;
};

// Every message row: the message and its bubble, time and (with a sender line) the sender's name.
class MyMessageCell : public ui::TableViewCell {
public:
    enum class Direction { Out, In, InNoSender };
    // A row shows at most this many lines of its text; the rest is behind "more", so one long text cannot
    // bury the messages after it.
    static constexpr int kMaxTextLines = 30;
    MyMessageCell(std::string reuseIdentifier, Direction direction);

    const std::shared_ptr<MyHV_Message>& getMessage() const { return _message; }
    Direction direction() const { return direction_; }
    ui::Label& textView() { return *textView_; }
    ui::Label& timeLabel() { return *timeLabel_; }
    ui::Label& sender() { return *sender_; }
    ui::View& bubble() { return *bubble_; }
    // Shown under a text cut short; a tap asks the host to show it whole.
    ui::Label& moreLabel() { return *more_; }
    // Outgoing rows only (hidden elsewhere).
    ui::ActivityIndicator& sentActivityIndicator() { return *sentActivityIndicator_; }
    ui::ImageView& sentFlag1() { return *sentFlag1_; }
    ui::ImageView& sentFlag2() { return *sentFlag2_; }
    ui::ImageView& sentFlagError() { return *sentFlagError_; }
    MyMessageCellRules::DeliveryMarks shownMarks() const;

    void updateFlags(const MyHV_Message& message);
    void prepareForReuse() override;
    void layoutSubviews() override;
    ui::Size sizeThatFits(ui::Size size) const override;

protected:
    // The message, its time and the sender line; the marks of an outgoing row.
    void fillCommon(std::shared_ptr<MyHV_Message> message, const std::string& text);
    // Size of what the bubble holds above the text (a thumbnail), 0 x 0 for none.
    virtual ui::Size attachmentSize() const { return {}; }
    virtual void layoutAttachment(ui::Rect) {}
    double bubbleWidth(double width) const;
    void showMarks(const MyMessageCellRules::DeliveryMarks& marks);

    std::shared_ptr<MyHV_Message> _message;
    // Not owned: the screen owns the table that owns this cell.
    MyMessageCellHost* _chatController = nullptr;

private:
    struct Geometry {
        ui::Rect bubble, sender, attachment, text, more, time;
    };
    Geometry geometry(double width) const;

    Direction direction_;
    std::shared_ptr<ui::View> bubble_;
    std::shared_ptr<ui::Label> textView_;
    std::shared_ptr<ui::Label> more_;
    std::shared_ptr<ui::Label> timeLabel_;
    std::shared_ptr<ui::Label> sender_;
    std::shared_ptr<ui::ActivityIndicator> sentActivityIndicator_;
    std::shared_ptr<ui::ImageView> sentFlag1_, sentFlag2_, sentFlagError_;
};

class MyMessage_System_TableViewCell : public ui::TableViewCell {
public:
    explicit MyMessage_System_TableViewCell(std::string reuseIdentifier = MyMessageCellRules::kSystem);
    // Relative time on the first line, the text on the second.
    void setMessage(std::shared_ptr<MyHV_Message> message);
    ui::Label& textView() { return *textView_; }
    void layoutSubviews() override;
    ui::Size sizeThatFits(ui::Size size) const override;

private:
    std::shared_ptr<MyHV_Message> _message;
    std::shared_ptr<ui::Label> textView_;
};

class MyMessageTextCell : public MyMessageCell {
public:
    using MyMessageCell::MyMessageCell;
    // The host hears a tap on "more" (none: the text stays cut).
    void setMessage(std::shared_ptr<MyHV_Message> message, MyMessageCellHost* chat = nullptr);
};

// A picture, video or document row: the thumbnail in the bubble above the caption.
class MyMessageMediaCell : public MyMessageCell {
public:
    MyMessageMediaCell(std::string reuseIdentifier, Direction direction, MyMessageCellRules::Kind kind);

    // Caption, sender and time, marks, thumbnail, download marks. The host receives thumbnail taps.
    void setMessage_withChat(std::shared_ptr<MyHV_Message> message, MyMessageCellHost* chat);
    void loadThumbnail();
    void updateVideoIcons();
    void onClick_Thumbnail();

    MyMessageCellRules::Kind kind() const { return kind_; }
    ui::ImageView& thumbnail() { return *thumbnail_; }
    ui::ActivityIndicator& thumbnailLoading() { return *thumbnailLoading_; }
    ui::ImageView& downloadIcon() { return *downloadIcon_; }
    ui::Label& downloadInfo() { return *downloadInfo_; }
    ui::ImageView& playIcon() { return *playIcon_; }
    void prepareForReuse() override;

protected:
    ui::Size attachmentSize() const override { return thumbSize_; }
    void layoutAttachment(ui::Rect area) override;

private:
    void showThumbnail(const std::optional<ui::Image>& picture);

    MyMessageCellRules::Kind kind_;
    ui::Size thumbSize_{};
    std::shared_ptr<ui::ImageView> thumbnail_;
    std::shared_ptr<ui::ActivityIndicator> thumbnailLoading_;
    std::shared_ptr<ui::ImageView> downloadIcon_;
    std::shared_ptr<ui::Label> downloadInfo_;
    std::shared_ptr<ui::ImageView> playIcon_;
};

// The thirteen members by name, for registration and for the screen's refresh of a visible row.
#define MY_MESSAGE_TEXT_CELL(Name, Id, Dir)                                    \
    class Name final : public MyMessageTextCell {                              \
    public:                                                                    \
        explicit Name(std::string reuseIdentifier = Id)                        \
            : MyMessageTextCell(std::move(reuseIdentifier), Direction::Dir) {} \
    };
#define MY_MESSAGE_MEDIA_CELL(Name, Id, Dir, K)                                                              \
    class Name final : public MyMessageMediaCell {                                                           \
    public:                                                                                                  \
        explicit Name(std::string reuseIdentifier = Id)                                                      \
            : MyMessageMediaCell(std::move(reuseIdentifier), Direction::Dir, MyMessageCellRules::Kind::K) {} \
    };
MY_MESSAGE_TEXT_CELL(MyMessage_Text_Out_TableViewCell, MyMessageCellRules::kTextOut, Out)
MY_MESSAGE_TEXT_CELL(MyMessage_Text_In_TableViewCell, MyMessageCellRules::kTextIn, In)
MY_MESSAGE_TEXT_CELL(MyMessage_Text_In_NoSender_TableViewCell, MyMessageCellRules::kTextInNoSender, InNoSender)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaImage_Out_TableViewCell, MyMessageCellRules::kImageOut, Out, Image)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaImage_In_TableViewCell, MyMessageCellRules::kImageIn, In, Image)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaImage_In_NoSender_TableViewCell, MyMessageCellRules::kImageInNoSender, InNoSender,
                      Image)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaVideo_Out_TableViewCell, MyMessageCellRules::kVideoOut, Out, Video)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaVideo_In_TableViewCell, MyMessageCellRules::kVideoIn, In, Video)
MY_MESSAGE_MEDIA_CELL(MyMessageMediaVideo_In_NoSender_TableViewCell, MyMessageCellRules::kVideoInNoSender, InNoSender,
                      Video)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaDoc_Out_TableViewCell, MyMessageCellRules::kDocOut, Out, Document)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaDoc_In_TableViewCell, MyMessageCellRules::kDocIn, In, Document)
MY_MESSAGE_MEDIA_CELL(MyMessage_MediaDoc_In_NoSender_TableViewCell, MyMessageCellRules::kDocInNoSender, InNoSender,
                      Document)
#undef MY_MESSAGE_TEXT_CELL
#undef MY_MESSAGE_MEDIA_CELL

// Registers the thirteen cells and the thin row for messages no cell shows.
void registerMessageCells(ui::TableView& table);
