#pragma once
// The conversation screen, one-to-one or group: the message table, the write
// box, the title with the partner's presence or the group's members, and the
// unread badge. Arriving messages are drawn in batches (the first at once,
// the rest of a 0.5 s window together); members who are not (or no longer)
// in the group get no write box. Everything the screen registers is removed
// when it is popped or cancelled. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversation_handler.h"
#include "chat_engine/chat_group.h"
#include "chat_engine/chat_groups_handler.h"
#include "chat_engine/chat_presence.h"
#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_messages_tvc.h"
#include "platform/image/image.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;

class ChatMessagesVC : public ui::ViewController {
public:
    static constexpr double kBatchSeconds = 0.5;
    static constexpr double kWriteBoxHeight = 44;

    ChatMessagesVC();
    ~ChatMessagesVC() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    // Set by the opener.
    std::optional<ChatUser> recipient;
    std::optional<ChatGroup> group;
    std::int32_t unread_count = 0;
    std::optional<std::string> textToSendAsChatOpens;
    std::optional<pf::Json> attributesToSendAsChatOpens;
    bool isModal = false;
    std::function<void()> dismissModalCallback;
    // The engine shown; the default instance when none is given.
    std::shared_ptr<ChatManager> engine;

    std::optional<ChatUser> me;
    std::string senderId;
    std::shared_ptr<ChatConversationHandler> conversationHandler;
    std::uint64_t added_handle = 0, changed_handle = 0, deleted_handle = 0;
    // Observers of the engine's connection state (direct mode).
    std::uint64_t connectedHandle = 0, disconnectedHandle = 0;
    bool online = false;
    std::optional<double> lastOnline;
    bool messagesArriving = false;

    void sendMessage(const std::string& text, const std::optional<pf::Json>& attributes = std::nullopt);
    // Pictures: the attach sheet, the library picker, the preview and the send (placeholder at once,
    // then the upload, then the image message).
    void addContentAction();
    void takePhoto();
    void chooseExisting();
    // The sheet's file item: a document from the document picker is stored in the cloud and its
    // address sent as a file link.
    void openDropbox();
    void sendPickedDocument(const std::string& path);
    // A file link as a text message "name link" with subtype "dropbox" and the link's details.
    void sendDropboxMessage(const std::string& fileName, const std::string& link, const pf::Json& size,
                            const std::string& iconURL, const std::map<std::string, std::string>& thumbs);
    // A picked file or a camera picture: turned upright, fitted within 1200 x 1200 and previewed.
    void afterPickerCompletion(const std::string& path);
    void afterPickerCompletion(const pf::image::Image& picture);
    void unwindToMessagesVC(const std::optional<ui::Image>& image);
    void sendImage(const ui::Image& image);
    std::optional<ui::Image> scaledImage;
    void sendAction();
    void hideBottomView(bool hide);
    // The table takes the tap-to-dismiss-keyboard recognizer away while its menu shows (NO) and puts it
    // back after (YES).
    void dismissKeyboardFromTableView(bool install);
    bool isTapToDismissInstalled() const;
    bool isBottomViewHidden() const;
    void updateUnreadMessagesCount();
    void cancelAction();
    void goToProfile();
    void groupAddedOrChanged(const ChatGroup& group);
    bool ImInGroup() const;
    // Removes what the screen registered (handler events, presence, groups); run when it goes.
    void removeObservers();

    ChatMessagesTVC& messagesTable() { return *table_; }
    ui::TextField& messageTextField() { return *writeBox_; }
    ui::Button& sendButton() { return *sendButton_; }
    ui::Label& unreadLabel() { return *unreadLabel_; }
    std::shared_ptr<ui::Button> usernameButton;
    std::shared_ptr<ui::Label> statusLabel;
    std::shared_ptr<ui::ActivityIndicator> activityIndicator;
    // The write box's distance from the bottom edge: the keyboard's height while it is up.
    double keyboardOffset() const { return keyboardOffset_; }
    // Renders so far (tests count the batches).
    int renderCount() const { return renders_; }

private:
    void initConversationHandler();
    void subscribeForMessages();
    void setupForDirectMessageMode();
    void setupForGroupMode();
    void offlineStatus();
    void connectedStatus();
    void showPresence();
    void showGroupMembers();
    void sendTextAsChatOpens();
    void messageReceived(const ChatMessage& message);
    void endNewMessageTimer();
    void renderMessages();
    void setTitleText(const std::string& title);
    // Group mode without membership: the write box goes and nothing is sent.
    bool refuseNonMember();

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ChatMessagesTVC> table_;
    std::shared_ptr<ui::View> bottomView_;
    std::shared_ptr<ui::TextField> writeBox_;
    std::shared_ptr<ui::Button> sendButton_;
    std::shared_ptr<ui::Button> attachButton_;
    std::shared_ptr<ui::Label> unreadLabel_;
    std::shared_ptr<ui::TapGestureRecognizer> tapToDismissKB_;
    std::optional<ChatPresenceHandler::Observer> onlineObserver_, lastOnlineObserver_;
    std::shared_ptr<ChatGroupsSubscriber> groupsSubscriber_;
    std::optional<ui::KeyboardObserver> keyboard_;
    double keyboardOffset_ = 0;
    unsigned batch_ = 0;  // the open render window; a newer one voids an older timer
    int renders_ = 0;
    bool bottomHidden_ = false;
    bool connected_ = false;
    std::weak_ptr<ChatConnectionStatusHandler> connectionStatus_;  // the one observed
};

}  // namespace chat
