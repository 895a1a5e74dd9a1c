#include "tools/pendrake_engine_host.h"

#include <optional>

#include "app/MyAppDelegate.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "model/MyHV_Events.h"
#include "platform/ui/tab_bar_controller.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyPendrake.h"
#include "tools/pendrake_chat.h"

namespace {

std::optional<cloud::Auth::ListenerHandle> g_listener;
std::weak_ptr<cloud::Auth> g_auth;
std::shared_ptr<pf::NotificationCenter> g_notifications;
std::optional<pf::ScopedObserver> g_profileObserver;
std::optional<pf::ScopedObserver> g_logoutObserver;
std::optional<pf::ScopedObserver> g_offlineObserver;
std::optional<pf::ScopedObserver> g_switchObserver;

// The member's entry in the engine's contact directory, so other members find them in its pickers and
// group lists; written again whenever the app reads a new version of the member's profile.
void publishContact(const std::optional<std::string>& changedMember = std::nullopt) {
    auto engine = chat::ChatManager::getInstance();
    auto auth = g_auth.lock();
    auto account = auth ? auth->currentUser() : std::nullopt;
    if (!engine || !engine->loggedUser() || !account || engine->loggedUser()->userId != account->uid) return;
    if (changedMember && *changedMember != account->uid) return;
    if (auto contact = chatMemberContact(*account)) engine->createContactFor(*contact);
}

void accountChanged(const std::optional<cloud::User>& account) {
    auto engine = chat::ChatManager::getInstance();
    if (!account) {
        if (engine) engine->dispose();
        chat::ChatUIManager::getInstance().followUnreadConversations();
        return;
    }
    if (!engine) engine = configureChatEngine();
    if (!engine) {
        pf::logLine("The chat engine cannot be configured");
        return;
    }
    if (engine->loggedUser() && engine->loggedUser()->userId == account->uid) {
        if (engine->signedInServicesStarted()) return;
        // Started on her stored conversations before she was signed in (resumedOffline): her services start
        // now; the lists' observations go out with her token as the connection comes.
        engine->startAuthStatusListner();
        publishContact();
        return;
    }
    if (!engine->startWithUser(chat::ChatUser(account->uid, chatMemberName(*account)))) {
        pf::logLine("The chat engine's store cannot be opened");
        return;
    }
    publishContact();
    chat::ChatUIManager::getInstance().followUnreadConversations();
}

// A saved member's start without the server: the engine shows her stored conversations, not connected,
// with the addresses the server gave last time; the sign-in that follows starts the rest (accountChanged).
void resumedOffline(const std::string& memberId) {
    auto auth = g_auth.lock();
    if (auth && auth->currentUser()) return;  // signed in meanwhile: accountChanged started it
    auto engine = chat::ChatManager::getInstance();
    if (engine && engine->loggedUser() && engine->loggedUser()->userId == memberId) return;
    if (!engine) engine = configureChatEngineOffline();
    if (!engine) {
        pf::logLine("The chat engine has no addresses kept for a start without the server");
        return;
    }
    auto login = MyPendrake::loginManager();
    auto saved = login ? login->loginUser() : nullptr;
    std::string email = saved ? saved->getEmail(memberId) : "";
    if (!engine->startWithUser(chat::ChatUser(memberId, chatMemberName(memberId, email)))) {
        pf::logLine("The chat engine's store cannot be opened");
        return;
    }
    chat::ChatUIManager::getInstance().followUnreadConversations();
}

// Observes an event that names a member; `then` gets the id on the main queue, or at once when `atOnce`
// and posted on the main thread.
pf::ObserverToken onMemberEvent(const char* name, void (*then)(const std::string& memberId), bool atOnce = false) {
    return g_notifications->addObserver(name, nullptr, nullptr, [then, atOnce](const pf::Notification& n) {
        const char* key = MyHV_Events::MyHV_EVENT_USERINFO_USER_ID;
        if (!n.userInfo.is_object() || !n.userInfo.contains(key) || !n.userInfo[key].is_string()) return;
        std::string id = n.userInfo[key].get<std::string>();
        if (atOnce && pf::isMainThread()) return then(id);
        pf::mainQueue().async([then, id] { then(id); });
    });
}

// Follows the member's account on the session's authentication client (the one of its back end now).
void followAccounts() {
    if (auto old = g_auth.lock(); old && g_listener) old->removeAuthStateDidChangeListener(*g_listener);
    g_listener.reset();
    auto auth = MyPendrake::auth();
    g_auth = auth;
    if (!auth) return;
    g_listener = auth->addAuthStateDidChangeListener([](const std::optional<cloud::User>& account) {
        pf::mainQueue().async([account] { accountChanged(account); });
    });
}

// The session changed back ends while nobody was signed in: the engine follows the new one's accounts, and
// one set up for the old back end is set up again for this one.
void backendSwitched() {
    followAccounts();
    if (chat::ChatManager::getInstance()) configureChatEngine();
}

void addEngineTab(MyAppDelegate& app) {
    auto* tabs = dynamic_cast<ui::TabBarController*>(app.mainViewController().get());
    if (!tabs) return;  // the lateral-menu layout has no tab for it
    auto& screens = chat::ChatUIManager::getInstance();
    auto list = screens.getConversationsViewController();
    if (!list) return;
    list->tabBarItem().setTitle("Chat");
    list->tabBarItem().setImage(ui::Image::named("tabbar_conversations.png"));
    list->tabBarItem().setSelectedImage(ui::Image::named("tabbar_conversations_active.png"));
    auto controllers = tabs->viewControllers();
    controllers.push_back(list);
    tabs->setViewControllers(controllers);
    screens.tabBarIndex = std::int64_t(controllers.size()) - 1;
    screens.setUnreadBadgeTab(list);
}

}  // namespace

void installChatEngineHost() {
    MyAppDelegate::setStartUpExtension([](MyAppDelegate& app) {
        auto auth = MyPendrake::auth();
        g_auth = auth;
        if ((g_notifications = MyPendrake::notificationCenter()) && !g_profileObserver) {
            g_profileObserver.emplace(*g_notifications,
                                      onMemberEvent(MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS,
                                                    [](const std::string& id) { publishContact(id); }));
            // The engine ends with the member's session while the member is still signed in: removing the
            // device's push instance and stopping its listeners need the member's token (the sign-out
            // would come too late). The app logs out on the main thread.
            g_logoutObserver.emplace(
                *g_notifications, g_notifications->addObserver(MyHV_Events::MyHV_EVENT_WILL_LOG_OUT, nullptr, nullptr,
                                                               [](const pf::Notification&) {
                                                                   auto engine = chat::ChatManager::getInstance();
                                                                   if (engine && pf::isMainThread()) engine->dispose();
                                                               }));
            // At once: the offline start posts it before its tabs appear, and the list sets itself up for
            // the engine's member as it appears.
            g_offlineObserver.emplace(*g_notifications,
                                      onMemberEvent(MyHV_Events::MyHV_EVENT_RESUMED_OFFLINE, resumedOffline, true));
            g_switchObserver.emplace(*g_notifications,
                                     g_notifications->addObserver(MyHV_Events::MyHV_EVENT_BACKEND_SWITCHED, nullptr,
                                                                  nullptr, [](const pf::Notification&) {
                                                                      if (pf::isMainThread()) backendSwitched();
                                                                  }));
        }
        // A member already signed in has the engine started before its list can first appear: the list
        // sets itself up for the engine's member only when it appears.
        if (auto account = auth ? auth->currentUser() : std::nullopt) accountChanged(account);
        addEngineTab(app);
        if (!auth || g_listener) return;
        followAccounts();
    });
}

void removeChatEngineHost() {
    if (auto auth = g_auth.lock(); auth && g_listener) auth->removeAuthStateDidChangeListener(*g_listener);
    g_listener.reset();
    g_profileObserver.reset();
    g_logoutObserver.reset();
    g_offlineObserver.reset();
    g_switchObserver.reset();
    g_notifications.reset();
    chat::ChatUIManager::resetInstance();
    chat::ChatManager::resetInstance();
}
