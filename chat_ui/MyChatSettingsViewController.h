#pragma once
// A conversation's settings: picture and name, the media list, the members (groups), the mute switch and,
// for a private-group member who does not administer, leaving. An administrator of a private group also
// invites people, edits the name and picture and hands the administration on. The conversation screens
// push it with the conversation id. The table is rebuilt after the member list is, never while its lock
// is held, and again while it shows whenever the conversation's members or details change; a mute switch
// whose write fails goes back and tells the member. Main thread only.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_ui/MyChatPeopleRows.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"
#include "screen_parts/MyScreenParts.h"

class MyHV_Conversation;
class MyHV_Conversation_User;

class MyChatSettingsViewController : public ui::ViewController,
                                     public ui::TableViewDataSource,
                                     public ui::TableViewDelegate {
public:
    enum class Row { ImageAndName, Media, People, Mute, Leave };

    explicit MyChatSettingsViewController(std::string conversationId);
    static std::shared_ptr<MyChatSettingsViewController> initWithConversation(std::string conversationId) {
        return std::make_shared<MyChatSettingsViewController>(std::move(conversationId));
    }
    ~MyChatSettingsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onClick_back();
    void reloadData();
    std::optional<std::string> getPeopleAtIndex(int index);
    std::shared_ptr<MyHV_Conversation_User> getUserWithId(const std::string& userId);
    int getTotalPeople();

    void switchMute(bool on);
    void openMediaPage();
    void openImageAndName();
    void openInvite();
    void openMenuPeopleOption();
    void changeAdmin();
    void openLeftConfirm();
    void leftConfirmed();

    // The sections of the conversation as last read, in order; none without a conversation.
    std::vector<Row> sections();
    bool isAdministering();
    // "strlocChatSettings_UserStatus_Admin", "_Pending" or "_Member" for the shown member.
    std::string statusKeyFor(const std::string& userId);

    const std::shared_ptr<MyHV_Conversation>& conversation() const { return conversation_; }
    ui::TableView& tableView() { return *tableView_; }
    // Shown while leaving waits for the server's answer: the group stays until the server has the leave.
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return int(sections().size()); }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::optional<Row> rowKind(int section);

    std::string conversationId_;
    std::shared_ptr<MyHV_Conversation> conversation_;
    std::recursive_mutex usersLock_;
    std::vector<std::shared_ptr<MyHV_Conversation_User>> usersToShow_;
    std::string userIdSelected_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    MyChatPeopleRows peopleRows_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::vector<pf::ScopedObserver> observers_;  // after the centre: removed before it goes
    ui::HUDPresenter hud_;
};
