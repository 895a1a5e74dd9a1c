#pragma once
// The host's entry to the engine's screens: the scenes of the storyboard
// "Chat" by identifier, the modal openers with their callbacks, the archived
// list pushed, the move to a conversation in the host's conversations tab,
// the one in-app banner and the host's profile hook. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_group.h"
#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_avatar_cache.h"
#include "platform/foundation/json.h"
#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatConversationsHandler;
class ChatManager;
class NotificationAlertView;

inline constexpr const char* kChatStoryboard = "Chat";
// Scene identifiers and segue names of the storyboard "Chat".
namespace scene {
inline constexpr const char* kChatNavigationController = "ChatNavigationController";
inline constexpr const char* kArchivedConversations = "ArchivedConversations";
inline constexpr const char* kMessagesNavigationController = "MessagesNavigationController";
inline constexpr const char* kSelectContactNavController = "SelectContactNavController";
inline constexpr const char* kCreateGroupNavController = "CreateGroupNavController";
inline constexpr const char* kSelectGroupNavController = "SelectGroupNavController";
// The controllers inside the navigation scenes, for segues that push them.
inline constexpr const char* kConversations = "ChatConversationsVC";
inline constexpr const char* kMessages = "ChatMessagesVC";
inline constexpr const char* kInfoMessage = "ChatInfoMessageTVC";
inline constexpr const char* kInfoMessageAttributes = "ChatInfoMessageAttributesTVC";
inline constexpr const char* kMiniBrowserNavigationController = "MiniBrowserNavigationController";
inline constexpr const char* kShowImage = "ChatShowImage";
inline constexpr const char* kSelectGroupMembers = "ChatSelectGroupMembersLocal";
inline constexpr const char* kGroupInfo = "ChatGroupInfoVC";
inline constexpr const char* kGroupMembers = "ChatGroupMembersVC";
inline constexpr const char* kChangeGroupNameNavController = "ChangeGroupNameNavController";
}  // namespace scene
namespace segue {
inline constexpr const char* kChatSegue = "CHAT_SEGUE";
inline constexpr const char* kInfo = "info";
inline constexpr const char* kAttributes = "attributes";
inline constexpr const char* kWebView = "webView";
inline constexpr const char* kAddMembers = "AddMembers";
inline constexpr const char* kGroupInfo = "GroupInfo";
inline constexpr const char* kGroupMembers = "GroupMembers";
inline constexpr const char* kChangeGroupName = "ChangeGroupName";
}  // namespace segue

// Lets a modally shown setup screen report to the screen that opened it.
class ChatModalCallerDelegate {
public:
    virtual ~ChatModalCallerDelegate() = default;
    virtual void setupViewController_didFinishSetupWithInfo(ui::ViewController& controller, const pf::Json& info) = 0;
    virtual void setupViewController_didCancelSetupWithInfo(ui::ViewController& controller, const pf::Json& info) = 0;
};

// The callbacks of the pickers and of the group creation screen: the item (or nothing) and whether the
// member cancelled.
using UserCompletion = std::function<void(const std::optional<ChatUser>& user, bool cancelled)>;
using GroupCompletion = std::function<void(const std::optional<ChatGroup>& group, bool cancelled)>;

// What a contact picker offers the openers.
class ChatUserPicking {
public:
    virtual ~ChatUserPicking() = default;
    UserCompletion completionCallback;
};

// What the group picker and the group creation screen offer the openers.
class ChatGroupPicking {
public:
    virtual ~ChatGroupPicking() = default;
    GroupCompletion completionCallback;
};

class ChatUIManager {
public:

    // Made on first use; tabBarIndex from the engine's settings ("conversations-tabbar-index", 0 without one).
    static ChatUIManager& getInstance();
    // Forgets the shared manager and banner (tests).
    static void resetInstance();
    // Registers the scenes and segues of "Chat" (idempotent; getInstance does it).
    static void registerScenes();

    // Brings the host's conversations tab to the front and opens the conversation there.
    static void moveToConversationViewWithUser_orGroup(const std::optional<ChatUser>& user,
                                                       const std::optional<ChatGroup>& group,
                                                       const std::optional<std::string>& sendMessage,
                                                       const std::optional<pf::Json>& attributes);
    static void moveToConversationViewWithUser(const ChatUser& user,
                                               const std::optional<std::string>& sendMessage = std::nullopt) {
        moveToConversationViewWithUser_orGroup(user, std::nullopt, sendMessage, std::nullopt);
    }
    static void moveToConversationViewWithGroup(const ChatGroup& group,
                                                const std::optional<std::string>& sendMessage = std::nullopt) {
        moveToConversationViewWithUser_orGroup(std::nullopt, group, sendMessage, std::nullopt);
    }

    static NotificationAlertView& getNotificationAlertInstance();
    static void showNotificationWithMessage(const std::string& message, const std::optional<ui::Image>& image,
                                            const std::string& sender,
                                            const std::optional<std::string>& senderFullname);

    void openConversationsViewAsModal(ui::ViewController& presenting, std::function<void()> completion);
    void openConversationMessagesViewAsModalWith(const ChatUser& recipient, ui::ViewController& presenting,
                                                 const std::optional<pf::Json>& attributes,
                                                 std::function<void()> completion);
    void openSelectContactViewAsModal(ui::ViewController& presenting, UserCompletion completion);
    void openCreateGroupViewAsModal(ui::ViewController& presenting, GroupCompletion completion);
    void openSelectGroupViewAsModal(ui::ViewController& presenting, GroupCompletion completion);
    // Pushes a fresh archived list on the controller's navigation controller, animated.
    void pushArchivedConversationsView(ui::ViewController& controller);

    std::shared_ptr<ui::ViewController> getConversationsViewController();
    std::shared_ptr<ui::ViewController> getArchivedConversationsViewController();
    std::shared_ptr<ui::ViewController> getMessagesViewController();
    std::shared_ptr<ui::ViewController> getSelectContactViewController();
    std::shared_ptr<ui::ViewController> getCreateGroupViewController();
    std::shared_ptr<ui::ViewController> getSelectGroupViewController();

    // The host's tab of the list shows how many conversations of the engine's member are unread (no
    // badge at none), whether or not the list has been opened: the member's conversations are followed
    // from the engine's start. followUnreadConversations takes up the engine's member again (call it when
    // the engine starts or stops).
    void setUnreadBadgeTab(const std::shared_ptr<ui::ViewController>& tab);
    void followUnreadConversations();

    std::int64_t tabBarIndex = 0;
    std::function<void(const ChatUser& user, ui::ViewController& asking)> pushProfileCallback;

    // The profile picture cache the screens share (an in-memory one until the host sets another).
    std::shared_ptr<ChatAvatarCache> imageCache = std::make_shared<ChatMemoryAvatarCache>();

    ~ChatUIManager();

private:
    void showUnreadCount();
    void stopFollowingUnread();

    std::weak_ptr<ui::ViewController> badgeTab_;
    std::weak_ptr<ChatConversationsHandler> followed_;
    std::vector<std::uint64_t> followHandles_;

    std::shared_ptr<ui::ViewController> presentScene(const char* identifier, ui::ViewController& presenting,
                                                     const std::function<void(ui::ViewController&)>& configure);
};

// The engine the screens show: the default instance.
std::shared_ptr<ChatManager> chatEngine();

}  // namespace chat
