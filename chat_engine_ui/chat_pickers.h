#pragma once
// The engine's pickers: one contact from the local contacts store, searched
// by full name (a waiting row while the contacts synchronise; in group mode
// members are marked and another contact is confirmed first), and one group
// of the groups handler. Each hands its choice, or a cancel, to the opener's
// completion after it has closed. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_contacts_synchronizer.h"
#include "chat_engine/chat_group.h"
#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/ui/label.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatSelectUserLocalVC;

// Builds the contact picker's rows: one waiting row ("WaitCell") while the contacts synchronise, else a
// row per contact found ("UserCell"), greyed and not selectable for those already in the group.
class ChatUserCellConfigurator {
public:
    explicit ChatUserCellConfigurator(ChatSelectUserLocalVC& vc) : vc_(vc) {}
    std::shared_ptr<ui::TableViewCell> configureCellAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath);
    void setupUserLabel(const ChatUser& user, ui::TableViewCell& cell);

private:
    ChatSelectUserLocalVC& vc_;
};

class ChatSelectUserLocalVC : public ui::ViewController,
                              public ChatUserPicking,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate,
                              public ui::SearchBarDelegate {
public:
    ~ChatSelectUserLocalVC() override;
    std::vector<ChatUser> users;
    std::optional<ChatGroup> group;  // group mode, set before the view loads
    std::string textToSearch;
    bool synchronizing = false;

    void loadView() override;
    void viewDidLoad() override;
    void setupSynchronizing();
    void search();
    static std::string prepareTextToSearch(const std::string& text);
    void selectUser(const ChatUser& user);
    void addUserToGroup(const ChatUser& user);
    void CancelAction();
    void disposeResources();
    void synchStart() { setupSynchronizing(), reloadRows(); }
    void synchEnd() { setupSynchronizing(), reloadRows(); }

    ui::TableView& tableView() { return *tableView_; }
    ui::SearchBar& searchBar() { return *searchBar_; }
    // "No contacts found", shown while a finished search has found nobody.
    ui::Label& emptyListLine() { return *emptyLine_; }
    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    void searchBarTextDidChange(ui::SearchBar&, const std::string&) override;

private:
    void close(const std::optional<ChatUser>& user, bool cancelled);
    void reloadRows();

    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Label> emptyLine_;
    bool searchAnswered_ = false;
    std::shared_ptr<ChatContactsSynchronizer> contacts_;
    std::shared_ptr<ChatSynchDelegate> subscription_;
    unsigned searchGeneration_ = 0;  // a pause timer and an answer belong to the latest search
    bool closed_ = false;
};

class ChatSelectGroupLocalTVC : public ui::ViewController,
                                public ChatGroupPicking,
                                public ui::TableViewDataSource,
                                public ui::TableViewDelegate {
public:
    std::vector<ChatGroup> groups;
    void loadView() override;
    void viewDidLoad() override;
    void loadGroups();
    void selectGroup(const std::optional<ChatGroup>& group);
    void CancelAction();
    ui::TableView& tableView() { return *tableView_; }
    // "No groups yet", shown while there is no group to pick.
    ui::Label& emptyListLine() { return *emptyLine_; }
    int numberOfRowsInSection(ui::TableView&, int) override { return int(groups.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }

private:
    void close(const std::optional<ChatGroup>& group, bool cancelled);
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Label> emptyLine_;
};

}  // namespace chat
