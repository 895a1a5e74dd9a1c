/*
 * Declares two table screens that each serve as data source and delegate of their own table. The
 * first has a fixed shape, so its rows are told apart by section; the second has as many rows as
 * toShow_ has entries, so that vector and the table have to change together. The views are held by
 * shared pointers that are null until set, and the reference accessors dereference them unchecked:
 * call those accessors once the screen's view has been built.
 */
#pragma once
// The users tab (own profile row and the member directory row) and the member directory with keyword
// search, which opens a member's public profile. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "app/MyScreenParts.h"
#include "app/MyUserSearch.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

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

    // Dereferences the pointer without a check, as badgeLateralMenu() does, so it has to wait
    // until tableView_ is set.
    ui::TableView& tableView() { return *tableView_; }
    ui::Button& buttonLeft() { return screen_->header().leftButton(); }
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }

    // Two sections of one row each: indexPath.section says which row is meant, and indexPath.row
    // is 0 in both.
    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    // An optional, so that listening can start and stop while the screen lives instead of being
    // tied to its construction.
    std::optional<pf::ScopedObserver> lateralMenuListener_;
};

class MyContactSearchViewController : public ui::ViewController,
                                      public ui::TableViewDataSource,
                                      public ui::TableViewDelegate,
                                      public ui::SearchBarDelegate {
public:
    MyContactSearchViewController();
    ~MyContactSearchViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void onClick_Back();
    void viewTapped();
    void reloadData();
    void searchWithText(const std::string& text);
    // After each answer of the current search.
    void answered();

    ui::TableView& tableView() { return *tableView_; }
    ui::SearchBar& searchBar() { return *searchBar_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }
    // Refers to the live member, not to a snapshot: iterators and element references taken from it
    // do not survive a change of toShow_, so copy the vector to keep it.
    const std::vector<MyUserSearch::UserPtr>& shown() const { return toShow_; }

    // One row per entry, so an empty result gives an empty table. Reload the table after changing
    // toShow_, or it may still ask for a row past the end of a shorter list.
    int numberOfRowsInSection(ui::TableView&, int) override { return int(toShow_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    // The same height for each row: five members make 5 * 80 = 400 points of content.
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 80; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void searchBarSearchButtonClicked(ui::SearchBar& searchBar) override;

private:
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    std::shared_ptr<MyUserSearch> search_;
    std::vector<MyUserSearch::UserPtr> toShow_;
    ui::HUDPresenter hud_;
};
