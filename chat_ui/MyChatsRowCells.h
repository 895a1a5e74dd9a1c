#pragma once
// The chats tab's two rows: a conversation (name, picture, last message with its sender in groups, time
// coloured by the unread count, unread badge) and a pending invitation (the group's name and picture,
// the time, who invited). Every configuration sets every part of the row, so nothing of a previous record
// survives reuse, and a name or picture answering late for a record the row no longer shows is dropped.
// Main thread; answers of other threads are applied on the main queue.
#include <memory>
#include <string>

#include "chat_ui/MyChatManagers.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view_cell.h"

class MyHV_Conversation;
class MyHV_Invitation;

// The placeholders: "empty_profile.png" for a one-to-one conversation, "empty_group.png" otherwise.
ui::Image chatPlaceholderPicture(const std::string& conversationType);
// A group picture not chosen yet ("icon_group_thread.png").
ui::Image groupPicturePlaceholder();

class MyChatsTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bMyCellThreadIdentifier";
    static constexpr double kHeight = 70;
    static constexpr const char* kUnreadTimeColor = "74BD91";
    static constexpr const char* kReadTimeColor = "AAAAAA";

    explicit MyChatsTableViewCell(std::string reuseIdentifier = {});

    void setConversation(const std::shared_ptr<MyHV_Conversation>& conversation);

    ui::Label& titleLabel() { return *titleLabel_; }
    ui::Label& senderNameLabel() { return *senderNameLabel_; }
    ui::Label& messageWithSenderLabel() { return *messageWithSenderLabel_; }
    ui::Label& messageWithNoSenderlabel() { return *messageWithNoSenderlabel_; }
    ui::ImageView& imageThread() { return *imageThread_; }
    ui::Label& dateLabel() { return *dateLabel_; }
    ui::Label& unreadLabel() { return *unreadLabel_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> titleLabel_, senderNameLabel_, messageWithSenderLabel_, messageWithNoSenderlabel_;
    std::shared_ptr<ui::ImageView> imageThread_;
    std::shared_ptr<ui::Label> dateLabel_, unreadLabel_;
    MyChatManagers::FillToken fill_;
};

class MyChatInvitationTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellInvitationIdentifier";
    static constexpr double kHeight = 70;

    explicit MyChatInvitationTableViewCell(std::string reuseIdentifier = {});

    void setInvitation(const std::shared_ptr<MyHV_Invitation>& invitation);
    // The invited conversation's name and picture (called by setInvitation).
    void setConversationDetails(const std::shared_ptr<MyHV_Invitation>& invitation);

    ui::Label& dateLabel() { return *dateLabel_; }
    ui::Label& titleLabel() { return *titleLabel_; }
    ui::Label& messageLabel() { return *messageLabel_; }
    ui::ImageView& imageThread() { return *imageThread_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> dateLabel_, titleLabel_, messageLabel_;
    std::shared_ptr<ui::ImageView> imageThread_;
    MyChatManagers::FillToken fill_;
};
