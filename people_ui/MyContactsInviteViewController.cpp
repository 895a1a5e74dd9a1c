#include "people_ui/MyContactsInviteViewController.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "platform/ui/localized.h"

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

MyContactsInviteViewController::MyContactsInviteViewController(Mode mode, std::vector<std::string> ids)
    : MyUserListViewController("strlocUsers_ContactsInvite_Title") {
    if (mode == Mode::Group) {
        idsSelected_ = std::move(ids);
    } else {
        idsAlreadySelected_ = std::move(ids);
    }
}

std::shared_ptr<MyContactsInviteViewController> MyContactsInviteViewController::initWithIdAlreadySelected(
    std::vector<std::string> ids) {
    return std::make_shared<MyContactsInviteViewController>(Mode::Group, std::move(ids));
}

std::shared_ptr<MyContactsInviteViewController> MyContactsInviteViewController::initWithIdAlreadyInvited(
    std::vector<std::string> ids) {
    return std::make_shared<MyContactsInviteViewController>(Mode::Invitation, std::move(ids));
}

void MyContactsInviteViewController::loadView() {
    MyUserListViewController::loadView();
    confirmButton_ = makeMainButton("confirmButton", ui::Localized("strlocConfirm"));
    screen().setBottomStrip(confirmButton_, 48);
    confirmButton_->addTarget(ui::TouchUpInside,
                              [action = weakAction(*this, &MyContactsInviteViewController::savePressed)](
                                  ui::Control&) { action(); });
}

void MyContactsInviteViewController::viewDidLoad() {
    confirmButton_->setCornerRadius(10);
    MyUserListViewController::viewDidLoad();
}

bool MyContactsInviteViewController::isSelected(const std::string& id) const {
    return contains(idsSelected_, id) || contains(idsAlreadySelected_, id);
}

void MyContactsInviteViewController::setIdClicked(const std::string& id) {
    if (contains(idsAlreadySelected_, id)) return;
    if (isSelected(id)) {
        std::erase(idsSelected_, id);
    } else {
        idsSelected_.push_back(id);
    }
    reloadData();
}

std::vector<std::string> MyContactsInviteViewController::answer() const {
    std::vector<std::string> ids = idsAlreadySelected_;
    ids.insert(ids.end(), idsSelected_.begin(), idsSelected_.end());
    return ids;
}

void MyContactsInviteViewController::savePressed() {
    if (savedPressed_) savedPressed_(answer());
    popScreen(*this);
}

void MyContactsInviteViewController::decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public& user) {
    cell.setAccessoryType(isSelected(userIdOf(user)) ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
}

void MyContactsInviteViewController::didSelectUser(const MyUserSearch::UserPtr& user) {
    setIdClicked(userIdOf(*user));
}
