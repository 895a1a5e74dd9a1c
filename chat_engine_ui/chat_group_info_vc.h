#pragma once
// The information screen of one group conversation: the group's photo, name,
// members, id, creator, creation date and owner. The owner changes the photo
// (uploaded under the group's id; a failed upload is told and the previous
// photo stays) and opens the rename screen from the name row; everybody opens
// the members screen and sees the photo full screen. The record it shows is
// shared with the members screen, which changes it in place. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_group.h"
#include "chat_engine_ui/chat_group_shared.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;
class ChatContactsSynchronizer;
class ChatSynchDelegate;

class ChatGroupInfoVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    // Set by the opener before the screen loads.
    std::shared_ptr<ChatGroup> group;
    // The engine used; the default instance when none is given.
    std::shared_ptr<ChatManager> engine;

    std::optional<ui::Image> currentProfilePhoto;
    std::optional<ui::Image> scaledImage;
    std::string profileId;

    ~ChatGroupInfoVC() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void setupProfileImage(const std::string& id);
    void setupCurrentProfileViewWithImage(const std::optional<ui::Image>& image);
    void resetProfilePhoto();
    void setupUI();
    // Resolves the members' records from the contacts store again, then rebuilds the texts.
    void resolveMembers();
    void tapProfilePhoto();
    void showPhoto();
    void takePhoto();
    void chooseExisting();
    void sendImage(const ui::Image& image);
    // The rename screen's way back.
    void unwindToGroupInfoVC();

    ui::ImageView& profilePhotoImageView() { return *photo_; }
    ui::Label& groupNameLabel() { return cells_[0]->textLabel(); }
    ui::Label& membersLabel() { return cells_[1]->detailTextLabel(); }
    ui::Label& idLabel() { return cells_[2]->textLabel(); }
    ui::Label& createdByLabel() { return cells_[3]->textLabel(); }
    ui::Label& createdOnLabel() { return cells_[4]->textLabel(); }
    ui::Label& adminLabel() { return cells_[5]->detailTextLabel(); }
    ui::TableView& tableView() { return *tableView_; }
    ui::ProgressHUD* progressOverlay() const { return hud_.get(); }

    static constexpr int kRows = 6;
    int numberOfRowsInSection(ui::TableView&, int) override { return kRows; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override {
        return cells_[std::size_t(indexPath.row)];
    }
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    bool signedInIsOwner() const;
    void pickPhoto(GroupPhotoSource source);

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> photo_;
    std::shared_ptr<ui::Button> photoButton_;
    std::shared_ptr<ui::TableViewCell> cells_[kRows];
    std::shared_ptr<ui::ProgressHUD> hud_;
    std::weak_ptr<ChatContactsSynchronizer> contacts_;
    std::shared_ptr<ChatSynchDelegate> contactsSubscription_;
};

}  // namespace chat
