#include "app/MyContactsInviteViewController.h"

#include <algorithm>

#include "app/MediaCells.h"
#include "app/MyUtils.h"
#include "model/MyHV_User_Public.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string userIdOf(const MyHV_User_Public& user) {
    return user.details() && user.details()->userId().is_string() ? user.details()->userId().get<std::string>() : "";
}

}  // namespace

MyContactsInviteViewController::MyContactsInviteViewController(Mode mode, std::vector<std::string> ids) {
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

MyContactsInviteViewController::~MyContactsInviteViewController() = default;

void MyContactsInviteViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>();
    tableView_->setAccessibilityIdentifier("tableView");
    searchBar_ = std::make_shared<ui::SearchBar>();
    searchBar_->setAccessibilityIdentifier("searchBar");
    searchBar_->searchField().setAccessibilityIdentifier("searchField");
    searchBar_->searchField().setAccessibilityLabel(ui::Localized("strlocUsersFindUsers"));
    confirmButton_ = makeMainButton("confirmButton", ui::Localized("strlocConfirm"));
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->setTopStrip(searchBar_, ui::SearchBar::kHeight);
    screen_->setBottomStrip(confirmButton_, 48);
    screen_->header().setLeftAction(weakAction(*this, &MyContactsInviteViewController::onClick_Back));
    confirmButton_->addTarget(ui::TouchUpInside,
                              [action = weakAction(*this, &MyContactsInviteViewController::savePressed)](
                                  ui::Control&) { action(); });
    setView(screen_);
}

void MyContactsInviteViewController::viewDidLoad() {
    confirmButton_->setCornerRadius(10);
    screen_->header().pageTitle().setText(ui::Localized("strlocUsers_ContactsInvite_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    auto tapped = weakAction(*this, &MyContactsInviteViewController::viewTapped);
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>([tapped](ui::TapGestureRecognizer&) { tapped(); });
    tapRecognizer_->setCancelsTouchesInView(false);
    view()->addGestureRecognizer(tapRecognizer_);
    tableView_->registerClass<MyContactProfileTableViewCell>(MyContactProfileTableViewCell::kReuseIdentifier);
    tableView_->setEstimatedRowHeight(50);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    searchBar_->setDelegate(this);
    search_ = std::make_shared<MyUserSearch>(weakAction(*this, &MyContactsInviteViewController::answered));
    search_->loadAll();
    reloadData();
}

void MyContactsInviteViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->reloadData();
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

void MyContactsInviteViewController::onClick_Back() {
    popScreen(*this);
}

void MyContactsInviteViewController::viewTapped() {
    searchBar_->resignFirstResponder();
}

void MyContactsInviteViewController::reloadData() {
    if (!search_) return;
    toShow_ = search_->sorted();
    tableView_->reloadData();
}

void MyContactsInviteViewController::answered() {
    reloadData();
    hud_.hideHUD();
}

void MyContactsInviteViewController::searchBarSearchButtonClicked(ui::SearchBar& searchBar) {
    std::string text = searchBar.text();
    if (MyUserSearch::restoresFullList(text)) {
        search_->loadAll();
        reloadData();
        return;
    }
    searchWithText(text);
}

void MyContactsInviteViewController::searchWithText(const std::string& text) {
    hud_.showHUD(*view());
    search_->search(text);
}

std::shared_ptr<ui::TableViewCell> MyContactsInviteViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                         ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(MyContactProfileTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* row = dynamic_cast<MyContactProfileTableViewCell*>(cell.get());
    if (!row || indexPath.row < 0 || std::size_t(indexPath.row) >= toShow_.size()) return cell;
    const auto& user = toShow_[indexPath.row];
    row->setUser(*user);
    row->setAccessibilityLabel(user->details() ? user->details()->fullname() : "");
    row->setAccessoryType(isSelected(userIdOf(*user)) ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
    return cell;
}

void MyContactsInviteViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= toShow_.size()) return;
    setIdClicked(userIdOf(*toShow_[indexPath.row]));
}
