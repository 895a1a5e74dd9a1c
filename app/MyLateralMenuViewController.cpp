/*
 * Runs the side menu: it owns one navigation controller per row, puts the chosen one in front of
 * the reveal container and keeps the unread badges current. A row is a table section, and the same
 * number indexes the titles, icons, controllers, cells and counts. Notifications ask for a badge
 * update, the counts are read away from the main thread, and the result lands in counts_ and from
 * there in the cells that exist. Logging out or a version too old brings up the login screen over
 * the container.
 */
#include "app/MyLateralMenuViewController.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "app/MyAppTabBarController.h"
#include "people_ui/MyContactsViewController.h"
#include "app/MyLoginViewController.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatsViewController.h"
#include "content_ui/MyContentTabRoots.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

namespace {
// Indexed by Row, like kRowIcons below: the entries of both have to stay in the order of that
// enum.
const char* const kRowTitleKeys[] = {"strloc_tabbar_news", "strloc_tabbar_post", "strloc_tabbar_chats",
                                     "strloc_tabbar_users", "strloc_tabbar_settings"};
const char* const kRowIcons[] = {"lt_menu_news_dark.png", "lt_menu_discussions_dark.png", "lt_menu_chats_dark.png",
                                 "lt_menu_contacts_dark.png", "tabbar_settings.png"};
}

MyLateralMenuMainTableViewCell::MyLateralMenuMainTableViewCell()
    : ui::TableViewCell(ui::TableViewCellStyle::Default, kReuseIdentifier),
      iconImageView_(std::make_shared<ui::ImageView>()),
      myTextLabel_(std::make_shared<ui::Label>()),
      unreadLabel_(std::make_shared<ui::Label>()) {
    unreadLabel_->setAccessibilityIdentifier("unreadLabel");
    unreadLabel_->setTextAlignment(ui::TextAlignment::Center);
    unreadLabel_->setTextColor(ui::Color::whiteColor());
    unreadLabel_->setBackgroundColor(ui::Color::redColor());
    unreadLabel_->setHidden(true);
    contentView().addSubview(iconImageView_);
    contentView().addSubview(myTextLabel_);
    contentView().addSubview(unreadLabel_);
}

void MyLateralMenuMainTableViewCell::setUnreadNum(std::int64_t count) {
    if (count < 1) {
        unreadLabel_->setHidden(true);
        return;
    }
    unreadLabel_->setHidden(false);
    unreadLabel_->setText(std::to_string(count));
    unreadLabel_->setClipsToBounds(true);
    // Half the width makes the label a circle, and clipping is what cuts the background to it. The
    // width may not be laid out yet at this point, so layoutSubviews() sets the radius again.
    unreadLabel_->setCornerRadius(unreadLabel_->frame().size.width / 2);
}

void MyLateralMenuMainTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    auto b = contentView().bounds();
    iconImageView_->setFrame(ui::Rect(12, 10, 30, 30));
    // The 100 is the 52 points to the left plus 48 kept free for the badge. In a cell 320 wide the
    // text runs from 52 to 272 and the badge from 280 to 306. The max() keeps a very narrow cell
    // from getting a negative width.
    myTextLabel_->setFrame(ui::Rect(52, 0, std::max(0.0, b.size.width - 100), b.size.height));
    unreadLabel_->setFrame(ui::Rect(std::max(0.0, b.size.width - 40), 12, 26, 26));
    unreadLabel_->setCornerRadius(13);
}

std::shared_ptr<MyLateralMenuViewController> MyLateralMenuViewController::instance() {
    static std::mutex mutex;
    static std::shared_ptr<MyLateralMenuViewController> shared;
    std::lock_guard lock(mutex);
    if (!shared) shared = std::make_shared<MyLateralMenuViewController>();
    return shared;
}

// Builds the five screens at once and keeps them, so each row's navigation stack survives a switch
// to another row. They are pushed in Row order, which makes navs_[row] the controller of that row.
// A row without a screen throws here, so no menu exists with a gap in navs_.
MyLateralMenuViewController::MyLateralMenuViewController() {
    for (int row = News; row <= Options; ++row) {
        std::shared_ptr<ui::ViewController> root;
        if (row == Users) {
            root = std::make_shared<MyContactsViewController>();
        } else if (row == Chats) {
            // Assigns and tests in one step: the remaining rows get their root from
            // makeContentTabRoot(), and null leads to the throw.
            root = std::make_shared<MyChatsViewController>();
        } else if (!(root = makeContentTabRoot(row))) {
            throw std::logic_error(std::string("no screen for menu row ") + kRowTitleKeys[row]);
        }
        navs_.push_back(std::make_shared<ui::NavigationController>(root));
    }
}

MyLateralMenuViewController::~MyLateralMenuViewController() = default;

void MyLateralMenuViewController::viewDidLoad() {
    tableView_ = std::make_shared<ui::TableView>(view()->bounds());
    // Width and height only: flexible margins would move the table up under the bar when the navigation
    // controller shrinks the menu's view below it.
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->registerClass<ui::TableViewCell>("cellIdentifier");
    tableView_->registerClass<MyLateralMenuMainTableViewCell>(MyLateralMenuMainTableViewCell::kReuseIdentifier);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    view()->addSubview(tableView_);
    auto title = std::make_shared<ui::Label>(ui::Rect(0, 40, 320, 40), ui::Localized("strloc_App_Name"));
    title->setTextAlignment(ui::TextAlignment::Left);
    title->setFont(ui::Font::boldSystem(20));
    title->setTextColor(MyUtils::colorFromHexString("#74BD91"));
    navigationItem().setTitleView(title);
    if (auto data = MyPendrake::dataManager()) {
        // The cast gives null for another kind of unread manager, and the menu then goes on
        // without starting a counter.
        if (auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager()))
            unread->initialize();
    }
    initObservers();
}

// Moves the front screen aside to uncover the menu, and asks for new counts on each opening. The
// counts are asked for even when the reveal container is gone.
void MyLateralMenuViewController::openMenu() {
    if (auto reveal = revealController_.lock()) reveal->setFrontViewPosition(ui::FrontViewPosition::Right, true);
    updateBadgeAll();
}

void MyLateralMenuViewController::closeMenu() {
    if (auto reveal = revealController_.lock()) reveal->setFrontViewPosition(ui::FrontViewPosition::Left, true);
}

std::shared_ptr<ui::TableViewCell> MyLateralMenuViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(MyLateralMenuMainTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto menuCell = std::dynamic_pointer_cast<MyLateralMenuMainTableViewCell>(cell);
    // A cell of another class or a section outside 0 to 4 goes back without menu content, before
    // the section is used as an index into the arrays.
    if (!menuCell || indexPath.section < 0 || indexPath.section > 4) return cell;
    menuCell->setMyText(ui::Localized(kRowTitleKeys[indexPath.section]));
    menuCell->setIcon(ui::Image::named(kRowIcons[indexPath.section]));
    menuCell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    // Remembered so that a later read can write its count straight into the cell without reloading
    // the table. A read that finished before the cell existed is covered by the showBadge() that
    // follows, which takes the count from counts_.
    cells_[indexPath.section] = menuCell;
    showBadge(indexPath.section);
    return cell;
}

void MyLateralMenuViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section >= 0 && indexPath.section <= 4) {
        if (auto reveal = revealController_.lock()) {
            // Choosing the row already in front does not set its controller again; the menu just
            // closes. Another row's controller is set before closing, so the new screen is the one
            // that slides back.
            if (reveal->frontViewController() != navs_[indexPath.section].get())
                reveal->setFrontViewController(navs_[indexPath.section]);
        }
        closeMenu();
    }
    if (auto data = MyPendrake::dataManager()) {
        if (auto user = data->userLoggedManager()) user->setOnlineNow();
    }
    updateBadgeAll();
}

void MyLateralMenuViewController::showBadge(int row) {
    // Does nothing for a row whose cell has not been made yet: its count waits in counts_ until
    // cellForRowAtIndexPath() shows it.
    if (row >= 0 && row <= 4 && cells_[row]) cells_[row]->setUnreadNum(counts_[row]);
}

// The reading function captures the data manager current at the time of the call and does not
// touch the menu, which suits its run off the main thread. Members are written in the second
// function, which is handed the menu.
void MyLateralMenuViewController::updateBadgeAll() {
    reads_.ask<MyLateralMenuViewController, std::optional<MyBadgeCounts>>(
        *this, "badges", [data = MyPendrake::dataManager()] { return readBadgeCounts(data); },
        [](MyLateralMenuViewController& self, std::optional<MyBadgeCounts> read) {
            // No result leaves the earlier counts on show instead of dropping them to zero.
            if (!read) return;
            // In Row order, with a constant 0 for Users, whose badge therefore stays hidden. With
            // 2 news, 3 public and 4 private messages the first four rows get 2, 3, 4 and 0, while
            // the application icon shows 3 + 4 = 7: news and sponsor counts are left out of it.
            self.counts_ = {read->news, read->publicChats, read->privateChats, 0, read->sponsor};
            for (int row = 0; row < 5; ++row) self.showBadge(row);
            ui::Application::shared().setApplicationIconBadgeNumber(long(read->publicChats + read->privateChats));
        });
}

void MyLateralMenuViewController::checkVersion(const pf::Json& minimumVersion) {
    if (isVersionTooOld(minimumVersion)) showLoginScreen(true);
}

// Without force, a signed-in member is left alone. With force that test is skipped, as a logout or
// a version too old needs the screen whatever the login state. Nothing happens once the reveal
// container is gone.
void MyLateralMenuViewController::showLoginScreen(bool force) {
    if (!force) {
        auto login = MyPendrake::loginManager();
        if (login && login->isUserLogged()) return;
    }
    auto reveal = revealController_.lock();
    if (!reveal) return;
    MyLoginViewController::presentOver(*reveal);
}

void MyLateralMenuViewController::initObservers() {
    // Makes a second call harmless, as it would otherwise register the handlers twice. When there
    // is no notification centre the list stays empty, so a later call can still register.
    if (!observers_.empty()) return;
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    ui::WeakSelf weak(*this);
    // Wraps work for an event that may arrive on another thread: the user info is copied out of
    // the notification, which is passed by reference for the length of the call, and the work then
    // runs on the main thread through the weak reference.
    auto onMain = [weak](std::function<void(MyLateralMenuViewController&, const pf::Json&)> work) {
        return [weak, work](const pf::Notification& n) {
            pf::Json info = n.userInfo;
            weak.onMain([work, info](auto& self) { work(self, info); });
        };
    };
    // A burst of messages tells the badges once per batch: the updates waiting are merged into one.
    auto badges = [weak, merged = ui::MergedOnMain()](const pf::Notification&) {
        merged.ask(weak, [](MyLateralMenuViewController& self) { self.updateBadgeAll(); });
    };
    observers_.emplace_back(center, center.addObserver(MyHV_Events::MyHV_EVENT_POST_ADDED, nullptr, nullptr, badges));
    observers_.emplace_back(
        center, center.addObserver(MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, nullptr, nullptr, badges));
    observers_.emplace_back(center, center.addObserver(MyHV_Events::MyHV_EVENT_LOGGED_OUT, nullptr, nullptr,
                                                       onMain([](MyLateralMenuViewController& self, const pf::Json&) {
                                                           self.showLoginScreen(true);
                                                       })));
    observers_.emplace_back(
        center, center.addObserver(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr, nullptr,
                                   onMain([](MyLateralMenuViewController& self, const pf::Json& info) {
                                       // A payload that is no object, or lacks the key, is passed
                                       // on as a null value instead of being indexed.
                                       self.checkVersion(info.is_object() && info.contains("APP_MIN_VERSION_ALLOWED")
                                                             ? info["APP_MIN_VERSION_ALLOWED"]
                                                             : pf::Json());
                                   })));
}
