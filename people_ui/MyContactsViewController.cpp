#include "people_ui/MyContactsViewController.h"

#include "screen_parts/MediaCells.h"
#include "people_ui/MyContactProfileViewController.h"
#include "screen_parts/MyScreenNavigation.h"
#include "people_ui/MyProfileViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

void fillOwnProfileRow(ui::TableViewCell& cell) {
    MyUtils::resetCell(cell);
    if (auto* picture = dynamic_cast<MyProfilePictureTableViewCell*>(&cell)) {
        picture->label().setText(ui::Localized("strlocUsersProfileModify"));
        picture->setAccessibilityLabel(ui::Localized("strlocUsersProfileModify"));
        auto data = MyPendrake::dataManager();
        auto logged = data ? data->userLoggedManager() : nullptr;
        auto me = logged ? logged->getUserLoggedPublic() : nullptr;
        picture->setPlaceholderThenPictureOf(me ? me->details().get() : nullptr);
    }
    cell.setAccessoryType(ui::AccessoryType::DisclosureIndicator);
}

// MARK: - Users tab

MyContactsViewController::MyContactsViewController() {
    setTitle(ui::LocalizedWithDefault("strloc_tabbar_users", ""));
}

MyContactsViewController::~MyContactsViewController() = default;

void MyContactsViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyContactsViewController::onClick_LateralMenu));
    buttonLeft().setTitle("\u2630");
    buttonLeft().setAccessibilityIdentifier("buttonLeft");
    buttonLeft().setAccessibilityLabel("Menu");
    badgeLateralMenu_ = makeLateralMenuBadge();
    screen_->header().addSubview(badgeLateralMenu_);
    setView(screen_);
}

void MyContactsViewController::viewDidLoad() {
    refreshLateralMenu();
    screen_->header().pageTitle().setText(ui::Localized("strloc_tabbar_users"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyProfilePictureTableViewCell>(MyProfilePictureTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

void MyContactsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    addObservers();
    refreshLateralMenu();
    reloadData();
}

void MyContactsViewController::viewWillDisappear(bool) {
    removeObservers();
}

void MyContactsViewController::addObservers() {
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    ui::WeakSelf weak(*this);
    lateralMenuListener_.emplace(
        center, center.addObserver(
                    MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, nullptr, nullptr,
                    [weak](const pf::Notification&) { weak.onMain([](auto& self) { self.refreshLateralMenu(); }); }));
}

void MyContactsViewController::removeObservers() {
    lateralMenuListener_.reset();
}

void MyContactsViewController::refreshLateralMenu() {
    refreshLateralMenuButton(buttonLeft(), *badgeLateralMenu_);
}

void MyContactsViewController::onClick_LateralMenu() {
    if (auto navigation = screenNavigation()) navigation->openLateralMenu();
}

void MyContactsViewController::reloadData() {
    if (tableView_) tableView_->reloadData();
}

double MyContactsViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    return indexPath.section == 0 ? 100 : ui::TableView::automaticDimension;
}

std::shared_ptr<ui::TableViewCell> MyContactsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    if (indexPath.section == 0) {
        auto cell = tableView.dequeueReusableCell(MyProfilePictureTableViewCell::kReuseIdentifier, indexPath);
        fillOwnProfileRow(*cell);
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) {
        row->setMyLabelText(ui::Localized("strlocUsersFindUsers"));
        row->setAccessibilityLabel(ui::Localized("strlocUsersFindUsers"));
    }
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    return cell;
}

void MyContactsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 0) {
        pushScreen(*this, std::make_shared<MyProfileViewController>());
    } else {
        pushScreen(*this, std::make_shared<MyContactSearchViewController>());
    }
}

// MARK: - Member directory

void MyContactSearchViewController::decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public&) {
    cell.setAccessoryType(ui::AccessoryType::DisclosureIndicator);
}

void MyContactSearchViewController::didSelectUser(const MyUserSearch::UserPtr& user) {
    pushScreen(*this, std::make_shared<MyContactProfileViewController>(user, true));
}
