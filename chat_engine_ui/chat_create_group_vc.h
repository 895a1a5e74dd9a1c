#pragma once
// Group creation: the group's name, then its members picked from the local
// contacts (searched by full name, several at once), then the group written
// through the engine; the opener's completion gets the new group, or a
// cancel. Main thread only.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat_engine/chat_group.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatCreateGroupVC : public ui::ViewController, public ChatGroupPicking {
public:
    void loadView() override;
    void viewDidLoad() override;
    void nextAction();
    void cancelAction();
    ui::TextField& nameField() { return *name_; }

private:
    std::shared_ptr<ui::TextField> name_;
};

class ChatSelectGroupMembersLocalVC : public ui::ViewController,
                                      public ui::TableViewDataSource,
                                      public ui::TableViewDelegate,
                                      public ui::SearchBarDelegate {
public:
    std::string groupName;
    GroupCompletion completionCallback;
    std::vector<ChatUser> users;
    std::set<std::string> selected;

    void loadView() override;
    void viewDidLoad() override;
    void search();
    void createAction();
    ui::SearchBar& searchBar() { return *searchBar_; }
    int numberOfRowsInSection(ui::TableView&, int) override { return int(users.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    void searchBarTextDidChange(ui::SearchBar&, const std::string&) override { search(); }

private:
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    bool creating_ = false;
};

}  // namespace chat
