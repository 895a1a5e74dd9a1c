#pragma once
// Picking several members by id, with the member directory's list and search. Group mode: the ids given
// start selected and can be unselected. Invitation mode: the ids given (the people already in) are locked
// selected and always lead the answer. Confirm hands the ids to the answer block and pops; back hands
// nothing. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MyScreenParts.h"
#include "app/MyUserSearch.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyContactsInviteViewController : public ui::ViewController,
                                       public ui::TableViewDataSource,
                                       public ui::TableViewDelegate,
                                       public ui::SearchBarDelegate {
public:
    using SavedPressed = std::function<void(const std::vector<std::string>& ids)>;
    enum class Mode { Group, Invitation };

    MyContactsInviteViewController(Mode mode, std::vector<std::string> ids);
    static std::shared_ptr<MyContactsInviteViewController> initWithIdAlreadySelected(std::vector<std::string> ids);
    static std::shared_ptr<MyContactsInviteViewController> initWithIdAlreadyInvited(std::vector<std::string> ids);
    ~MyContactsInviteViewController() override;

    void setSavedPressed(SavedPressed block) { savedPressed_ = std::move(block); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    bool isSelected(const std::string& id) const;
    void setIdClicked(const std::string& id);
    // The answer: the locked ids in order, then the selected ones in selection order.
    std::vector<std::string> answer() const;
    void savePressed();
    void onClick_Back();
    void viewTapped();
    void reloadData();
    void answered();
    void searchWithText(const std::string& text);

    ui::TableView& tableView() { return *tableView_; }
    ui::SearchBar& searchBar() { return *searchBar_; }
    const std::vector<MyUserSearch::UserPtr>& shown() const { return toShow_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfRowsInSection(ui::TableView&, int) override { return int(toShow_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 80; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void searchBarSearchButtonClicked(ui::SearchBar& searchBar) override;

private:
    std::vector<std::string> idsAlreadySelected_;
    std::vector<std::string> idsSelected_;
    SavedPressed savedPressed_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> confirmButton_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    std::shared_ptr<MyUserSearch> search_;
    std::vector<MyUserSearch::UserPtr> toShow_;
    ui::HUDPresenter hud_;
};
