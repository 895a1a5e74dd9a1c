#pragma once
// Picking several members by id, with the member directory's list and search. Group mode: the ids given
// start selected and can be unselected. Invitation mode: the ids given (the people already in) are locked
// selected and always lead the answer. Confirm hands the ids to the answer block and pops; back hands
// nothing. A selection is an id: it stays while a search hides its member. In group mode a line over
// Confirm says that a new group needs two people while fewer are selected (Confirm still answers: the
// creator refuses too few on its own Confirm). Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "people_ui/MyUserListViewController.h"

class MyContactsInviteViewController : public MyUserListViewController {
public:
    using SavedPressed = std::function<void(const std::vector<std::string>& ids)>;
    enum class Mode { Group, Invitation };

    MyContactsInviteViewController(Mode mode, std::vector<std::string> ids);
    static std::shared_ptr<MyContactsInviteViewController> initWithIdAlreadySelected(std::vector<std::string> ids);
    static std::shared_ptr<MyContactsInviteViewController> initWithIdAlreadyInvited(std::vector<std::string> ids);

    void setSavedPressed(SavedPressed block) { savedPressed_ = std::move(block); }

    void loadView() override;
    void viewDidLoad() override;

    bool isSelected(const std::string& id) const;
    void setIdClicked(const std::string& id);
    // The answer: the locked ids in order, then the selected ones in selection order.
    std::vector<std::string> answer() const;
    void savePressed();

protected:
    void decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public& user) override;
    void didSelectUser(const MyUserSearch::UserPtr& user) override;

private:
    void updateConfirmNote();

    Mode mode_;
    std::vector<std::string> idsAlreadySelected_;
    std::vector<std::string> idsSelected_;
    SavedPressed savedPressed_;
    std::shared_ptr<ui::Button> confirmButton_;
    std::shared_ptr<ui::Label> confirmNote_;
    std::shared_ptr<ui::View> confirmStrip_;
};
