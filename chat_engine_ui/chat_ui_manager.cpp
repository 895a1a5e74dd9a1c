#include "chat_engine_ui/chat_ui_manager.h"

#include <mutex>

#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_archived_conversations_tvc.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_create_group_vc.h"
#include "chat_engine_ui/chat_image_preview_vc.h"
#include "chat_engine_ui/chat_group_info_vc.h"
#include "chat_engine_ui/chat_group_members_vc.h"
#include "chat_engine_ui/chat_info_message_tvc.h"
#include "chat_engine_ui/chat_mini_browser_vc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_notification_alert.h"
#include "chat_engine_ui/chat_pickers.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/window.h"

namespace chat {

namespace {

std::unique_ptr<ChatUIManager> g_manager;
std::shared_ptr<NotificationAlertView> g_banner;
// The cache the manager made itself (not one the host set), and the engine disk cache it wraps, if any.
std::shared_ptr<ChatAvatarCache> g_ownCache;
const ChatDiskImageCache* g_wrappedDisk = nullptr;

template <class T>
std::shared_ptr<ui::ViewController> inNavigation() {
    return std::make_shared<ui::NavigationController>(std::make_shared<T>());
}

// The first controller of a navigation scene.
template <class T>
T* rootOf(const std::shared_ptr<ui::ViewController>& controller) {
    auto* nav = dynamic_cast<ui::NavigationController*>(controller.get());
    if (!nav || nav->viewControllers().empty()) return nullptr;
    return dynamic_cast<T*>(nav->viewControllers().front().get());
}

}  // namespace

std::shared_ptr<ChatManager> chatEngine() { return ChatManager::getInstance(); }

void ChatUIManager::registerScenes() {
    static std::once_flag once;
    std::call_once(once, [] {
        using ui::Storyboard;
        Storyboard::registerScene(kChatStoryboard, scene::kChatNavigationController, inNavigation<ChatConversationsVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kConversations,
                                  [] { return std::make_shared<ChatConversationsVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kArchivedConversations,
                                  [] { return std::make_shared<ChatArchivedConversationsTVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kMessagesNavigationController, inNavigation<ChatMessagesVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kMessages, [] { return std::make_shared<ChatMessagesVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kInfoMessage, [] { return std::make_shared<ChatInfoMessageTVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kInfoMessageAttributes,
                                  [] { return std::make_shared<ChatInfoMessageAttributesTVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kMiniBrowserNavigationController,
                                  inNavigation<ChatMiniBrowserVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kShowImage, inNavigation<ChatShowImage>);
        Storyboard::registerScene(kChatStoryboard, scene::kSelectContactNavController, inNavigation<ChatSelectUserLocalVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kSelectGroupNavController, inNavigation<ChatSelectGroupLocalTVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kCreateGroupNavController, inNavigation<ChatCreateGroupVC>);
        Storyboard::registerScene(kChatStoryboard, scene::kSelectGroupMembers,
                                  [] { return std::make_shared<ChatSelectGroupMembersLocal>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kGroupInfo, [] { return std::make_shared<ChatGroupInfoVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kGroupMembers, [] { return std::make_shared<ChatGroupMembersVC>(); });
        Storyboard::registerScene(kChatStoryboard, scene::kChangeGroupNameNavController, inNavigation<ChatChangeGroupNameVC>);
        Storyboard::registerSegue(kChatStoryboard, segue::kAddMembers, scene::kSelectGroupMembers, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kGroupInfo, scene::kGroupInfo, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kGroupMembers, scene::kGroupMembers, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kChangeGroupName, scene::kChangeGroupNameNavController,
                                  ui::SegueKind::Present);
        Storyboard::registerSegue(kChatStoryboard, segue::kChatSegue, scene::kMessages, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kInfo, scene::kInfoMessage, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kAttributes, scene::kInfoMessageAttributes, ui::SegueKind::Push);
        Storyboard::registerSegue(kChatStoryboard, segue::kWebView, scene::kMiniBrowserNavigationController,
                                  ui::SegueKind::Present);
    });
}

ChatUIManager& ChatUIManager::getInstance() {
    if (!g_manager) {
        registerScenes();
        g_manager = std::make_unique<ChatUIManager>();
        auto engine = chatEngine();
        g_manager->tabBarIndex = engine ? engine->info().tabBarIndex : 0;
        g_ownCache = g_manager->imageCache;
        g_wrappedDisk = nullptr;
    }
    // The engine is often configured after the screens first ask (nobody is signed in at start-up), and
    // again for the next member: its disk cache replaces ours then, unless the host set one of its own.
    auto engine = chatEngine();
    const auto* disk = engine ? engine->imageCache().get() : nullptr;
    if (disk && disk != g_wrappedDisk && g_manager->imageCache == g_ownCache) {
        g_manager->imageCache = g_ownCache = std::make_shared<ChatEngineAvatarCache>(engine->imageCache());
        g_wrappedDisk = disk;
    }
    return *g_manager;
}

void ChatUIManager::resetInstance() {
    if (g_banner && g_banner->myWindow) g_banner->myWindow->removeFromSuperview();
    g_banner.reset();
    g_manager.reset();
    g_ownCache.reset();
    g_wrappedDisk = nullptr;
}

ChatUIManager::~ChatUIManager() { stopFollowingUnread(); }

void ChatUIManager::setUnreadBadgeTab(const std::shared_ptr<ui::ViewController>& tab) {
    badgeTab_ = tab;
    followUnreadConversations();
}

void ChatUIManager::stopFollowingUnread() {
    if (auto handler = followed_.lock())
        for (auto handle : followHandles_) handler->events().removeObserverWithHandle(handle);
    followHandles_.clear();
    followed_.reset();
}

void ChatUIManager::followUnreadConversations() {
    auto engine = chatEngine();
    auto handler = engine && engine->loggedUser() && !badgeTab_.expired() ? engine->getAndStartConversationsHandler()
                                                                          : nullptr;
    if (handler != followed_.lock()) {
        stopFollowingUnread();
        if (handler) {
            followed_ = handler;
            // Every change of the list may change the count (the handler calls on the main thread).
            for (std::int64_t event = kConversationAdded; event <= kArchivedConversationRemoved; ++event) {
                followHandles_.push_back(handler->events().observeEvent(event, [](const ChatConversation&) {
                    if (g_manager) g_manager->showUnreadCount();
                }));
            }
        }
    }
    showUnreadCount();
}

void ChatUIManager::showUnreadCount() {
    auto tab = badgeTab_.lock();
    if (!tab) return;
    std::size_t unread = 0;
    if (auto handler = followed_.lock())
        for (const auto& c : handler->conversations()) unread += c.is_new ? 1 : 0;
    tab->tabBarItem().setBadgeValue(unread ? std::optional<std::string>(std::to_string(unread)) : std::nullopt);
}

void ChatUIManager::moveToConversationViewWithUser_orGroup(const std::optional<ChatUser>& user,
                                                           const std::optional<ChatGroup>& group,
                                                           const std::optional<std::string>& sendMessage,
                                                           const std::optional<pf::Json>& attributes) {
    auto index = getInstance().tabBarIndex;
    pf::logLine("processRemoteNotification: messages_tab_index " + std::to_string(index));
    if (index < 0) {
        pf::logLine("No Chat Tab configured");
        return;
    }
    ui::Window* key = ui::Application::shared().keyWindow();
    auto* tabs = key ? dynamic_cast<ui::TabBarController*>(key->rootViewController()) : nullptr;
    // The host's layout must have the chat tab; otherwise nothing moves.
    if (!tabs || index >= std::int64_t(tabs->viewControllers().size())) {
        pf::logLine("No Chat Tab configured");
        return;
    }
    if (auto* selected = tabs->selectedViewController()) selected->dismissViewControllerAnimated(false);
    auto* nav = dynamic_cast<ui::NavigationController*>(tabs->viewControllers()[std::size_t(index)].get());
    if (!nav || nav->viewControllers().empty()) return;
    auto* list = dynamic_cast<ChatConversationsVC*>(nav->viewControllers().front().get());
    if (!list) {
        pf::logLine("The chat tab's root is not the conversations list");
        return;
    }
    pf::logLine("openConversationWithRecipient:" + (user ? user->userId.value_or("") : std::string("(null)")) +
                " orGroup: " + (group ? group->groupId.value_or("") : std::string("(null)")) +
                " sendText:" + sendMessage.value_or("(null)"));
    tabs->setSelectedIndex(int(index));
    list->openConversationWithUser_orGroup(user, group, sendMessage, attributes);
}

NotificationAlertView& ChatUIManager::getNotificationAlertInstance() {
    if (!g_banner) {
        g_banner = std::make_shared<NotificationAlertView>();
        g_banner->initViewWithHeight(60);
    }
    return *g_banner;
}

void ChatUIManager::showNotificationWithMessage(const std::string& message, const std::optional<ui::Image>& image,
                                                const std::string& sender,
                                                const std::optional<std::string>& senderFullname) {
    auto& banner = getNotificationAlertInstance();
    if (auto label = banner.messageLabel.lock()) label->setText(message);
    if (auto label = banner.senderLabel.lock()) label->setText(senderFullname ? *senderFullname : sender);
    if (auto view = banner.userImage.lock()) view->setImage(image);
    banner.sender = sender;
    banner.setAccessibilityLabel(senderFullname.value_or(sender) + ": " + message);
    banner.animateShow();
}

std::shared_ptr<ui::ViewController> ChatUIManager::presentScene(
    const char* identifier, ui::ViewController& presenting, const std::function<void(ui::ViewController&)>& configure) {
    auto controller = ui::Storyboard::instantiate(kChatStoryboard, identifier);
    if (!controller) return nullptr;
    auto* nav = dynamic_cast<ui::NavigationController*>(controller.get());
    if (nav && !nav->viewControllers().empty()) configure(*nav->viewControllers().front());
    presenting.presentViewController(controller, true);
    return controller;
}

void ChatUIManager::openConversationsViewAsModal(ui::ViewController& presenting, std::function<void()> completion) {
    presentScene(scene::kChatNavigationController, presenting, [&](ui::ViewController& c) {
        if (auto* list = dynamic_cast<ChatConversationsVC*>(&c)) {
            list->isModal = true;
            list->dismissModalCallback = completion;
        }
    });
}

void ChatUIManager::openConversationMessagesViewAsModalWith(const ChatUser& recipient, ui::ViewController& presenting,
                                                            const std::optional<pf::Json>& attributes,
                                                            std::function<void()> completion) {
    presentScene(scene::kMessagesNavigationController, presenting, [&](ui::ViewController& c) {
        if (auto* messages = dynamic_cast<ChatMessagesVC*>(&c)) {
            messages->recipient = recipient;
            messages->isModal = true;
            messages->dismissModalCallback = completion;
            messages->attributesToSendAsChatOpens = attributes;
        }
    });
}

namespace {
// Picker scenes report through a completion slot; a missing scene reports a cancel at once.
template <class Completion, class... Args>
void reportMissing(const char* identifier, const Completion& completion, Args... args) {
    pf::logLine(std::string("The chat screens have no scene ") + identifier);
    if (completion) completion(args...);
}
}  // namespace

// The pickers and the group creation screen fill this slot when they are registered.
void ChatUIManager::openSelectContactViewAsModal(ui::ViewController& presenting, UserCompletion completion) {
    if (!ui::Storyboard::hasScene(kChatStoryboard, scene::kSelectContactNavController))
        return reportMissing(scene::kSelectContactNavController, completion, std::nullopt, true);
    presentScene(scene::kSelectContactNavController, presenting, [&](ui::ViewController& c) {
        if (auto* picker = dynamic_cast<ChatUserPicking*>(&c)) picker->completionCallback = completion;
    });
}

void ChatUIManager::openCreateGroupViewAsModal(ui::ViewController& presenting, GroupCompletion completion) {
    if (!ui::Storyboard::hasScene(kChatStoryboard, scene::kCreateGroupNavController))
        return reportMissing(scene::kCreateGroupNavController, completion, std::nullopt, true);
    presentScene(scene::kCreateGroupNavController, presenting, [&](ui::ViewController& c) {
        if (auto* screen = dynamic_cast<ChatGroupPicking*>(&c)) screen->completionCallback = completion;
    });
}

void ChatUIManager::openSelectGroupViewAsModal(ui::ViewController& presenting, GroupCompletion completion) {
    if (!ui::Storyboard::hasScene(kChatStoryboard, scene::kSelectGroupNavController))
        return reportMissing(scene::kSelectGroupNavController, completion, std::nullopt, true);
    presentScene(scene::kSelectGroupNavController, presenting, [&](ui::ViewController& c) {
        if (auto* picker = dynamic_cast<ChatGroupPicking*>(&c)) picker->completionCallback = completion;
    });
}

void ChatUIManager::pushArchivedConversationsView(ui::ViewController& controller) {
    auto archived = getArchivedConversationsViewController();
    if (auto* nav = controller.navigationController(); nav && archived) nav->pushViewController(archived, true);
}

std::shared_ptr<ui::ViewController> ChatUIManager::getConversationsViewController() {
    auto c = ui::Storyboard::instantiate(kChatStoryboard, scene::kChatNavigationController);
    pf::logLine("conversationsViewController instance created");
    return c;
}

std::shared_ptr<ui::ViewController> ChatUIManager::getArchivedConversationsViewController() {
    auto c = ui::Storyboard::instantiate(kChatStoryboard, scene::kArchivedConversations);
    pf::logLine("archivedConversationsVC instance created");
    return c;
}

std::shared_ptr<ui::ViewController> ChatUIManager::getMessagesViewController() {
    return ui::Storyboard::instantiate(kChatStoryboard, scene::kMessagesNavigationController);
}
std::shared_ptr<ui::ViewController> ChatUIManager::getSelectContactViewController() {
    return ui::Storyboard::instantiate(kChatStoryboard, scene::kSelectContactNavController);
}
std::shared_ptr<ui::ViewController> ChatUIManager::getCreateGroupViewController() {
    return ui::Storyboard::instantiate(kChatStoryboard, scene::kCreateGroupNavController);
}
std::shared_ptr<ui::ViewController> ChatUIManager::getSelectGroupViewController() {
    return ui::Storyboard::instantiate(kChatStoryboard, scene::kSelectGroupNavController);
}

}  // namespace chat
