#pragma once
// The two screens behind the group info screen. The members screen lists the
// group's resolved members (the owner marked as its administrator); the owner
// removes another member after a confirmation (busy until the back end has
// answered or the removal is given up) and adds one picked with the contact
// picker, each through the engine; a change the back end refuses or does not
// answer is told to the member and leaves the list as it was. The rename screen edits
// the name and saves it through the engine. Both change the record they were
// handed, which the info screen shares. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "chat_engine/chat_group.h"
#include "chat_engine_ui/chat_avatar_cache.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;

class ChatGroupMembersVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    // Set by the info screen before the screen loads.
    std::shared_ptr<ChatGroup> group;
    std::shared_ptr<ChatManager> engine;
    // Member photos; none is handed over, so every row shows the circled "avatar".
    std::shared_ptr<ChatAvatarCache> imageCache;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void showMemberMenu(ui::IndexPath indexPath);
    bool canIRemoveMember(const std::string& userId) const;
    void askToRemoveMember(const std::string& userId, ui::IndexPath indexPath);
    void removeMember(const std::string& userId);
    void addMember();
    void startIconDownload(const std::string& userId, ui::IndexPath indexPath);

    ui::TableView& tableView() { return *tableView_; }
    ui::BarButtonItem& addMemberButton() { return *addMemberButton_; }
    // The add button is on the bar only for the owner.
    bool addMemberButtonShown() const;
    // Shown while a removal waits for the back end.
    ui::ProgressHUD* removalOverlay() const { return hud_.get(); }

    int numberOfRowsInSection(ui::TableView&, int) override { return group ? int(group->membersFull.size()) : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // The text of a member's row: the full name, the owner's followed by "(Group administrator)".
    static std::string memberRowText(const ChatGroup& group, const ChatUser& member);

private:
    std::string me() const;
    // After a change the engine accepted: the members resolved again, then the table redrawn.
    void membersChanged();
    void tellFailure(const std::string& titleKey);

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::BarButtonItem> addMemberButton_;
    std::shared_ptr<ui::ProgressHUD> hud_;  // while a removal waits for its answer
};

class ChatChangeGroupNameVC : public ui::ViewController {
public:
    // Set by the info screen on the first controller of the presented navigation controller.
    std::shared_ptr<ChatGroup> group;
    std::shared_ptr<ChatManager> engine;
    // The unwind to the info screen, which dismisses this screen's navigation controller.
    std::function<void()> unwindToGroupInfoVC;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void textFieldDidChange();
    void saveAction();
    void cancelAction();

    ui::TextField& groupNameTextField() { return *field_; }
    ui::BarButtonItem& saveButton() { return *save_; }

private:
    void unwind();
    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::TextField> field_;
    std::shared_ptr<ui::BarButtonItem> save_;
};

}  // namespace chat
