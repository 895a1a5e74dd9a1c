#pragma once
// The users tab (own profile row and the member directory row) and the member directory with keyword
// search, which opens a member's public profile. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "people_ui/MyUserListViewController.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_view.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

// The "edit profile" row of the users tab and the settings page: label, the own picture (placeholder
// until it comes), disclosure indicator.
void fillOwnProfileRow(ui::TableViewCell& cell);

class MyContactsViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
public:
    MyContactsViewController();
    ~MyContactsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void addObservers();
    void removeObservers();
    // Menu button and unread dot: shown in the lateral-menu layout only, the dot while anything is unread.
    void refreshLateralMenu();
    void onClick_LateralMenu();
    void reloadData();

    ui::TableView& tableView() { return *tableView_; }
    ui::Button& buttonLeft() { return screen_->header().leftButton(); }
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    // The current instance's centre, kept while the listener lives (declared first: outlives it).
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::optional<pf::ScopedObserver> lateralMenuListener_;
};

// The member directory: opens a member's profile with the send row.
class MyContactSearchViewController : public MyUserListViewController {
public:
    MyContactSearchViewController() : MyUserListViewController("strlocUsersFindUsers") {}

protected:
    void decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public& user) override;
    void didSelectUser(const MyUserSearch::UserPtr& user) override;
};
