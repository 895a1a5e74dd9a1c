#include "app/MyAppTabBarController.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "people_ui/MyContactsViewController.h"
#include "app/MyLoginViewController.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatsViewController.h"
#include "content_ui/MyContentTabRoots.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

bool isVersionTooOld(const pf::Json& minimumVersion) {
    // Compared without narrowing: a version beyond any integer is newer than this build.
    if (minimumVersion.is_number_unsigned()) return minimumVersion.get<std::uint64_t>() > std::uint64_t(kAppVersionCode);
    if (minimumVersion.is_number_integer()) return minimumVersion.get<std::int64_t>() > kAppVersionCode;
    if (minimumVersion.is_number_float()) return minimumVersion.get<double>() >= double(kAppVersionCode + 1);
    if (!minimumVersion.is_string()) return false;
    const std::string& text = minimumVersion.get_ref<const std::string&>();
    try {
        return std::stoll(text) > kAppVersionCode;
    } catch (const std::out_of_range&) {
        std::size_t first = text.find_first_not_of(" \t\n\r\f\v");  // stoll skips leading space
        return first == std::string::npos || text[first] != '-';
    } catch (...) {
        return false;  // not a number: nothing to act on
    }
}

std::optional<MyBadgeCounts> readBadgeCounts(const std::shared_ptr<MyHV_Data_Manager>& data) {
    auto unread =
        data ? std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager()) : nullptr;
    if (!unread) return std::nullopt;
    MyBadgeCounts counts;
    counts.news = unread->getNewsBadge();
    counts.publicChats = unread->getUnreadMessages_PublicConversations();
    counts.privateChats = unread->getUnreadMessages_PrivateConversations();
    if (auto invitations = std::dynamic_pointer_cast<MyHV_Invitations_Manager>(data->invitationsManager()))
        counts.privateChats += std::int64_t(invitations->getAllPendingInvitations().size());
    counts.sponsor = unread->getSponsorBadge();
    counts.admin = unread->getAdminBadge();
    return counts;
}

MyAppTabBarController::MyAppTabBarController() = default;
MyAppTabBarController::~MyAppTabBarController() = default;

void MyAppTabBarController::viewDidLoad() {
    ui::TabBarController::viewDidLoad();
    tabBar().setTranslucent(false);
    setDelegate(this);
    const char* titleKeys[] = {"strloc_tabbar_news", "strloc_tabbar_post", "strloc_tabbar_chats", "strloc_tabbar_users",
                               nullptr};
    std::vector<std::shared_ptr<ui::ViewController>> controllers;
    for (int i = 0; i < 5; ++i) {
        std::string title = titleKeys[i] ? ui::LocalizedWithDefault(titleKeys[i], "")
                                         : ui::LocalizedWithDefault("strloc_tabbar_settings", "");
        std::shared_ptr<ui::ViewController> root;
        if (i == Users) {
            root = std::make_shared<MyContactsViewController>();
        } else if (i == Chats) {
            root = std::make_shared<MyChatsViewController>();
        } else if (!(root = makeContentTabRoot(i))) {
            throw std::logic_error("no screen for tab " + title);
        }
        auto nav = std::make_shared<ui::NavigationController>(root);
        navs_.push_back(nav);
        controllers.push_back(nav);
    }
    setViewControllers(controllers);
    const char* images[] = {"news", "discussions", "conversations", "contacts", "settings"};
    for (int i = 0; i < 5; ++i) {
        auto& item = navs_[i]->tabBarItem();
        // Drawn in their own colours: the normal picture grey, the selected one white.
        item.setImage(ui::Image::named(std::string("tabbar_") + images[i] + ".png"));
        item.setSelectedImage(ui::Image::named(std::string("tabbar_") + images[i] + "_active.png"));
        if (titleKeys[i]) {
            item.setTitle(ui::LocalizedWithDefault(titleKeys[i], ""));
        } else {
            // No title: the image is lowered into the title's space.
            item.setTitle("");
            item.setImageInsets(ui::EdgeInsets{7, 0, -7, 0});
        }
    }
    setSelectedIndex(Chats);
    tabBar().setBarTintColor(MyUtils::colorFromHexString("cdcdcd"));
    tabBar().setBackgroundColor(MyUtils::colorFromHexString("cdcdcd"));
    tabBar().setTintColor(ui::Color::whiteColor());
    tabBar().setTitleColor(ui::Color::whiteColor(), ui::StateSelected);
    tabBar().setTitleColor(ui::Color::darkGrayColor(), ui::StateNormal);
    if (auto data = MyPendrake::dataManager()) {
        if (auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager()))
            unread->initialize();
    }
    updateBadge();
    initObservers();
}

void MyAppTabBarController::viewWillAppear(bool animated) {
    ui::TabBarController::viewWillAppear(animated);
    refresh();
}

void MyAppTabBarController::didSelectViewController(ui::TabBarController&, ui::ViewController&) {
    if (auto data = MyPendrake::dataManager()) {
        if (auto user = data->userLoggedManager()) user->setOnlineNow();
    }
    updateBadge();
}

void MyAppTabBarController::setBadge(int tab, std::int64_t count) {
    if (tab < 0 || std::size_t(tab) >= navs_.size()) return;
    navs_[tab]->tabBarItem().setBadgeValue(count != 0 ? std::optional<std::string>(std::to_string(count))
                                                      : std::nullopt);
}

void MyAppTabBarController::updateBadge() {
    reads_.ask<MyAppTabBarController, std::optional<MyBadgeCounts>>(
        *this, "badges", [data = MyPendrake::dataManager()] { return readBadgeCounts(data); },
        [](MyAppTabBarController& self, std::optional<MyBadgeCounts> counts) {
            if (counts) self.showBadges(*counts);
        });
}

void MyAppTabBarController::showBadges(const MyBadgeCounts& counts) {
    setBadgeNews(counts.news);
    setBadgePublic(counts.publicChats);
    setBadgePrivate(counts.privateChats);
    ui::Application::shared().setApplicationIconBadgeNumber(long(counts.privateChats + counts.publicChats));
    setBadgeSponsor(counts.sponsor + counts.admin);
}

void MyAppTabBarController::checkVersion(const pf::Json& minimumVersion) {
    if (isVersionTooOld(minimumVersion)) showLoginScreen(true);
}

void MyAppTabBarController::showLoginScreen(bool force) {
    if (!force) {
        auto login = MyPendrake::loginManager();
        if (login && login->isUserLogged()) return;
    }
    MyLoginViewController::presentOver(*this);
}

void MyAppTabBarController::initObservers() {
    if (!observers_.empty()) return;
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    ui::WeakSelf weak(*this);
    auto onMain = [weak](std::function<void(MyAppTabBarController&)> work) {
        return [weak, work](const pf::Notification&) { weak.onMain(work); };
    };
    // A burst of messages tells the badge once per batch: the updates waiting are merged into one.
    auto badge = [weak, merged = ui::MergedOnMain()](const pf::Notification&) {
        merged.ask(weak, [](MyAppTabBarController& self) { self.updateBadge(); });
    };
    observers_.emplace_back(center, center.addObserver(MyHV_Events::MyHV_EVENT_POST_ADDED, nullptr, nullptr, badge));
    observers_.emplace_back(
        center, center.addObserver(MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, nullptr, nullptr, badge));
    observers_.emplace_back(
        center, center.addObserver(MyHV_Events::MyHV_EVENT_LOGGED_OUT, nullptr, nullptr,
                                   onMain([](MyAppTabBarController& self) { self.showLoginScreen(true); })));
    observers_.emplace_back(
        center,
        center.addObserver(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr, nullptr,
                           [weak](const pf::Notification& n) {
                               pf::Json value = n.userInfo.is_object() && n.userInfo.contains("APP_MIN_VERSION_ALLOWED")
                                                    ? n.userInfo["APP_MIN_VERSION_ALLOWED"]
                                                    : pf::Json();
                               weak.onMain([value](MyAppTabBarController& self) { self.checkVersion(value); });
                           }));
}
