#include "tools/pendrake_engine_host.h"

#include <optional>

#include "app/MyAppDelegate.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/tab_bar_controller.h"
#include "services/MyPendrake.h"
#include "tools/pendrake_chat.h"

namespace {

std::optional<cloud::Auth::ListenerHandle> g_listener;
std::weak_ptr<cloud::Auth> g_auth;

void accountChanged(const std::optional<cloud::User>& account) {
    auto engine = chat::ChatManager::getInstance();
    if (!account) {
        if (engine) engine->dispose();
        return;
    }
    if (!engine) engine = configureChatEngine();
    if (!engine) {
        pf::logLine("The chat engine cannot be configured");
        return;
    }
    if (engine->loggedUser() && engine->loggedUser()->userId == account->uid) return;
    if (!engine->startWithUser(chat::ChatUser(account->uid, chatMemberName(*account))))
        pf::logLine("The chat engine's store cannot be opened");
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
}

}  // namespace

void installChatEngineHost() {
    MyAppDelegate::setStartUpExtension([](MyAppDelegate& app) {
        auto auth = MyPendrake::auth();
        // A member already signed in has the engine started before its list can first appear: the list
        // sets itself up for the engine's member only when it appears.
        if (auto account = auth ? auth->currentUser() : std::nullopt) accountChanged(account);
        addEngineTab(app);
        if (!auth || g_listener) return;
        g_auth = auth;
        g_listener = auth->addAuthStateDidChangeListener([](const std::optional<cloud::User>& account) {
            pf::mainQueue().async([account] { accountChanged(account); });
        });
    });
}

void removeChatEngineHost() {
    if (auto auth = g_auth.lock(); auth && g_listener) auth->removeAuthStateDidChangeListener(*g_listener);
    g_listener.reset();
    chat::ChatUIManager::resetInstance();
    chat::ChatManager::resetInstance();
}
