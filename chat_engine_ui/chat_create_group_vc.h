#pragma once
// Group creation in two steps inside one modal navigation controller: the
// group's name and optional photo, then its members picked from the local
// contacts (searched by full name; the member creating it is never offered),
// "create" writing the group through the engine and uploading its photo under
// the new group's id. The opener's completion gets the new group after the
// flow has closed, or a cancel. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_group.h"
#include "chat_engine_ui/chat_group_shared.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;

class ChatCreateGroupVC : public ui::ViewController, public ChatGroupPicking {
public:
    std::optional<ui::Image> scaledImage;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void initUI();
    void setupProfilePhoto(const ui::Image& image);
    void removeProfilePhoto();
    void tapProfilePhoto(ui::View& tapped);
    void takePhoto();
    void chooseExisting();
    void textFieldDidChange();
    void nextAction();
    void cancelAction();

    ui::TextField& groupNameTextField() { return *name_; }
    ui::ImageView& groupImageView() { return *photo_; }
    ui::Label& addPhotoLabelOverloaded() { return *addPhoto_; }
    ui::BarButtonItem& nextButton() { return *next_; }

private:
    void pickPhoto(GroupPhotoSource source);

    std::shared_ptr<ui::ImageView> photo_;
    std::shared_ptr<ui::Label> addPhoto_;
    std::shared_ptr<ui::Button> photoButton_;
    std::shared_ptr<ui::TextField> name_;
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<ui::BarButtonItem> next_;
};

class ChatSelectGroupMembersLocal;

// Builds the member picker's rows: search results ("UserCell", a checkmark on those chosen) or the
// chosen members ("UserMemberCell", each with its remove button, tag 4).
class ChatSelectGroupMembersCellConfigurator {
public:
    explicit ChatSelectGroupMembersCellConfigurator(ChatSelectGroupMembersLocal& vc) : vc_(vc) {}
    std::shared_ptr<ui::TableViewCell> configureCellAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath);
    bool userIsMember(const ChatUser& user) const;

private:
    ChatSelectGroupMembersLocal& vc_;
};

class ChatSelectGroupMembersLocal : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate,
                                    public ui::SearchBarDelegate {
public:
    ChatSelectGroupMembersLocal();
    ~ChatSelectGroupMembersLocal() override;

    // Set by the name step before the view loads.
    std::string groupName;
    std::optional<ui::Image> profileImage;
    GroupCompletion completionCallback;
    // The engine used; the default instance when none is given.
    std::shared_ptr<ChatManager> engine;

    // Search results (search mode while not empty) and the chosen members in order of choice.
    std::vector<ChatUser> users;
    std::vector<ChatUser> members;
    std::string textToSearch;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    static std::string prepareTextToSearch(const std::string& text);
    void userPaused();
    void dismissUsersMode();
    void addGroupMember(const ChatUser& user);
    // The remove button of the chosen member with that id.
    void removeButtonPressed(const std::string& userId);
    void enableCreateButton();
    void createGroupAction();
    void CancelAction();
    void disposeResources();
    bool searchMode() const { return !users.empty(); }

    ui::SearchBar& searchBar() { return *searchBar_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::BarButtonItem& createButton() { return *create_; }
    // "No contacts found", shown while a search has found nobody and no member is chosen yet.
    ui::Label& emptyListLine() { return *emptyLine_; }
    ui::ProgressHUD* waitingOverlay() const { return hud_.get(); }

    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    void searchBarTextDidChange(ui::SearchBar&, const std::string& text) override;
    void scrollViewWillBeginDragging(ui::ScrollView&) override { view()->endEditing(true); }

private:
    void dismiss(const ChatGroup& group);
    void showWaiting(const std::string& text);
    void hideWaiting();
    void alert(const std::string& text);
    void photoUploaded(const ChatGroup& group, const std::optional<std::string>& address);
    void reloadRows();

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::BarButtonItem> create_;
    std::shared_ptr<ui::ProgressHUD> hud_;
    std::shared_ptr<ui::Label> emptyLine_;
    bool nobodyFound_ = false;  // the latest search answered without results
    ChatSelectGroupMembersCellConfigurator cellConfigurator_;
    unsigned searchGeneration_ = 0;  // a pending search belongs to the latest change
};

}  // namespace chat
