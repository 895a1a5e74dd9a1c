/*
 * Connects a search bar, a member search object and a table. The search object keeps the working
 * list and reports through answered, which calls reloadData to take a sorted snapshot; row count,
 * cells and taps all read that snapshot, so indexes stay consistent between reloads. The button
 * handler either restores the full list or starts a keyword search under a waiting indicator.
 * Subclasses supply the row decoration and the action for a chosen member.
 */
#include "people_ui/MyUserListViewController.h"

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "model/MyHV_User_Public.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

MyUserListViewController::MyUserListViewController(std::string titleKey) : titleKey_(std::move(titleKey)) {}

MyUserListViewController::~MyUserListViewController() = default;

void MyUserListViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>();
    tableView_->setAccessibilityIdentifier("tableView");
    searchBar_ = std::make_shared<ui::SearchBar>();
    searchBar_->setAccessibilityIdentifier("searchBar");
    searchBar_->searchField().setAccessibilityIdentifier("searchField");
    searchBar_->searchField().setAccessibilityLabel(ui::Localized("strlocUsersFindUsers"));
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->setTopStrip(searchBar_, ui::SearchBar::kHeight);
    screen_->header().setLeftAction(weakAction(*this, &MyUserListViewController::onClick_Back));
    setView(screen_);
}

void MyUserListViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized(titleKey_));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // The keyboard goes when the background is tapped; rows stay selectable.
    auto tapped = weakAction(*this, &MyUserListViewController::viewTapped);
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>([tapped](ui::TapGestureRecognizer&) { tapped(); });
    tapRecognizer_->setCancelsTouchesInView(false);
    view()->addGestureRecognizer(tapRecognizer_);
    tableView_->registerClass<MyContactProfileTableViewCell>(MyContactProfileTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
    searchBar_->setDelegate(this);
    // The search object exists from here on; reloadData returns early before that, and the search
    // handlers rely on it.
    search_ = std::make_shared<MyUserSearch>(weakAction(*this, &MyUserListViewController::answered));
    search_->loadAll();
    reloadData();
}

// Rebuilds the rows, and with them the subclass decoration, without taking a new snapshot from the
// search.
void MyUserListViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->reloadData();
}

void MyUserListViewController::onClick_Back() {
    popScreen(*this);
}

void MyUserListViewController::viewTapped() {
    searchBar_->resignFirstResponder();
}

// An empty list gets one of two notes. Outside a search it says that there are no members; in a
// search it names the text, but only once found members are no longer being read, so "no match"
// doesn't show too early. In the other cases the note is "", which clears an earlier one.
void MyUserListViewController::reloadData() {
    if (!search_) return;
    toShow_ = search_->sorted();
    tableView_->reloadData();
    std::string note;
    if (toShow_.empty() && !search_->isSearch()) {
        note = ui::Localized("strlocUsersListEmpty");
    } else if (toShow_.empty() && !search_->isReadingFoundMembers()) {
        note = ui::LocalizedFormat("strlocUsersSearchNoMatch", searchedText_);
    }
    screen_->setEmptyNote(note);
}

void MyUserListViewController::answered() {
    // The indicator goes with the first answer; later answers keep extending the list.
    reloadData();
    hud_.hideHUD();
}

void MyUserListViewController::searchBarSearchButtonClicked(ui::SearchBar& searchBar) {
    std::string text = searchBar.text();
    if (MyUserSearch::restoresFullList(text)) {
        search_->loadAll();
        reloadData();
        // The full list is the answer: a search still unanswered is dropped with the indicator it showed.
        hud_.hideHUD();
        return;
    }
    searchWithText(text);
}

// The text is kept for the no-match note. The indicator goes up before the search starts, so that
// even an immediate answer finds it there to hide.
void MyUserListViewController::searchWithText(const std::string& text) {
    searchedText_ = text;
    hud_.showHUD(*view());
    search_->search(text);
}

std::shared_ptr<ui::TableViewCell> MyUserListViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(MyContactProfileTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* row = dynamic_cast<MyContactProfileTableViewCell*>(cell.get());
    // A row outside the snapshot gets a reset, blank cell instead of reading past the list.
    if (!row || indexPath.row < 0 || std::size_t(indexPath.row) >= toShow_.size()) return cell;
    const auto& user = toShow_[indexPath.row];
    row->setUser(*user);
    row->setAccessibilityLabel(user->details() ? user->details()->fullname() : "");
    decorateRow(*row, *user);
    return cell;
}

// Applies the same bounds check as the cells, then leaves the member to the subclass.
void MyUserListViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= toShow_.size()) return;
    didSelectUser(toShow_[indexPath.row]);
}
