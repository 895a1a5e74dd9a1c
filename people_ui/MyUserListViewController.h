#pragma once
// What the member directory and the member multi-select share: a titled screen with a search bar over a
// list of members, filled by MyUserSearch (the whole list at start and for an empty or "null" search,
// keyword answers otherwise) with the waiting indicator up until the first answer. Typing never
// searches; the search button does. Subclasses decorate the rows and act on a chosen member.
#include <memory>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "people_ui/MyUserSearch.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyContactProfileTableViewCell;

class MyUserListViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate,
                                 public ui::SearchBarDelegate {
public:
    explicit MyUserListViewController(std::string titleKey);
    ~MyUserListViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void onClick_Back();
    void viewTapped();
    // The shown list becomes a sorted copy of the working list; the table reloads.
    void reloadData();
    // After each answer of the current search.
    void answered();
    void searchWithText(const std::string& text);

    ui::TableView& tableView() { return *tableView_; }
    ui::SearchBar& searchBar() { return *searchBar_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }
    // The line saying why the list is empty, "" when none shows.
    std::string emptyNote() const { return screen_->emptyNote(); }
    const std::vector<MyUserSearch::UserPtr>& shown() const { return toShow_; }

    int numberOfRowsInSection(ui::TableView&, int) override { return int(toShow_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 80; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void searchBarSearchButtonClicked(ui::SearchBar& searchBar) override;

protected:
    // The row's accessory for the member.
    virtual void decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public& user) = 0;
    virtual void didSelectUser(const MyUserSearch::UserPtr& user) = 0;
    MyHeaderScreenView& screen() { return *screen_; }

private:
    std::string titleKey_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    std::shared_ptr<MyUserSearch> search_;
    std::vector<MyUserSearch::UserPtr> toShow_;
    std::string searchedText_;
    ui::HUDPresenter hud_;
};
