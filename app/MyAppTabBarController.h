#pragma once
// The default root: five tabs in navigation controllers, their badges and the icon badge kept in step with
// the unread counters, and the login screen presented again after a logout or when the server's minimum
// version rises above this build's. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content_ui/MyPostsCommon.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/tab_bar_controller.h"

// The root screens' shared rule for a minimum-version event: above this build's code means too old.
bool isVersionTooOld(const pf::Json& minimumVersion);

// The root screens' badge counts. They read the news sections' posts and the member's flags from the
// store, so the roots read them off the main thread (content_ui::StoreReads).
class MyHV_Data_Manager;
struct MyBadgeCounts {
    std::int64_t news = 0;
    std::int64_t publicChats = 0;
    std::int64_t privateChats = 0;  // pending invitations included
    std::int64_t sponsor = 0;
    std::int64_t admin = 0;
};
// Any thread, with the data manager taken on the main thread; none without one.
std::optional<MyBadgeCounts> readBadgeCounts(const std::shared_ptr<MyHV_Data_Manager>& data);

class MyAppTabBarController : public ui::TabBarController, public ui::TabBarControllerDelegate {
public:
    enum Tab { News = 0, Posts = 1, Chats = 2, Users = 3, Settings = 4 };

    MyAppTabBarController();
    ~MyAppTabBarController() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void didSelectViewController(ui::TabBarController& tabs, ui::ViewController& controller) override;

    void refresh() { updateBadge(); }
    // Reads the counts off the main thread; the badges show them once read.
    void updateBadge();
    bool isReading() const { return reads_.waiting(); }
    void setBadgeNews(std::int64_t count) { setBadge(News, count); }
    void setBadgePublic(std::int64_t count) { setBadge(Posts, count); }
    void setBadgePrivate(std::int64_t count) { setBadge(Chats, count); }
    void setBadgeSponsor(std::int64_t count) { setBadge(Settings, count); }
    void checkVersion(const pf::Json& minimumVersion);
    void showLoginScreen(bool force);

    const std::shared_ptr<ui::NavigationController>& navigationControllerAt(int tab) const { return navs_.at(tab); }

private:
    void setBadge(int tab, std::int64_t count);
    void showBadges(const MyBadgeCounts& counts);
    void initObservers();

    std::vector<std::shared_ptr<ui::NavigationController>> navs_;
    // The current instance's centre, kept while the observers live (declared first: outlives them).
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::vector<pf::ScopedObserver> observers_;
    ui::HUDPresenter hud_;
    content_ui::StoreReads reads_;
};
