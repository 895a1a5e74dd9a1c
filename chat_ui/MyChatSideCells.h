#pragma once
// Rows of a conversation's side screens: one media message of the media list (thumbnail, sender, date,
// caption, and whether the file is on the device: play mark for a stored video, else download mark and
// size) and one member of the chat settings (round picture, full name, status text). Every configuration
// sets every part, and a picture answering late for a record the row no longer shows is dropped.
// Main thread; picture answers of other threads are applied on the main queue.
#include <memory>
#include <string>

#include "chat_ui/MyChatManagers.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view_cell.h"

class MyHV_Message;
class MyHV_User_Public;

class MyChatMediaTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "identifierMediaCell";
    static constexpr double kHeight = 100;
    static constexpr const char* kDateFormat = "dd MMM, HH:mm";

    explicit MyChatMediaTableViewCell(std::string reuseIdentifier = {});

    // Nothing: hides the picture and the play mark and leaves the rest.
    void setMessages(const std::shared_ptr<MyHV_Message>& message);
    const std::shared_ptr<MyHV_Message>& message() const { return message_; }

    ui::ImageView& thumbnail() { return *thumbnail_; }
    ui::Label& dateLabel() { return *dateLabel_; }
    ui::Label& senderLabel() { return *senderLabel_; }
    ui::Label& captionLabel() { return *captionLabel_; }
    ui::ImageView& playIcon() { return *playIcon_; }
    ui::ImageView& downloadIcon() { return *downloadIcon_; }
    ui::Label& downloadInfo() { return *downloadInfo_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<MyHV_Message> message_;
    std::shared_ptr<ui::ImageView> thumbnail_;
    std::shared_ptr<ui::Label> dateLabel_, senderLabel_, captionLabel_;
    std::shared_ptr<ui::ImageView> playIcon_, downloadIcon_;
    std::shared_ptr<ui::Label> downloadInfo_;
    MyChatManagers::FillToken fill_;
};

class MyChatSettingsUserTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellProfileIdentifier";
    static constexpr double kHeight = 80;

    explicit MyChatSettingsUserTableViewCell(std::string reuseIdentifier = {});

    // Nothing for a member that could not be read: the placeholder, no name, the status text.
    void setName(const std::shared_ptr<MyHV_User_Public>& user, const std::string& description);

    ui::ImageView& profileImage() { return *profileImage_; }
    ui::Label& profileName() { return *profileName_; }
    ui::Label& profileDescritpion() { return *profileDescritpion_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> profileImage_;
    std::shared_ptr<ui::Label> profileName_, profileDescritpion_;
    MyChatManagers::FillToken fill_;
};
