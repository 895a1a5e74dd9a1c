#pragma once
// The engine's main screen: the signed-in member's active conversations,
// newest first, under a title that shows the connection state; a menu row
// for groups; swipe actions to mark read or unread and to archive; buttons
// to write to a contact and to open the archived list. While another screen
// covers it, a conversation that becomes unread raises the in-app banner.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversations_handler.h"
#include "chat_engine/chat_group.h"
#include "chat_engine/chat_presence.h"
#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "platform/ui/activity_indicator.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;
class ChatMessagesVC;

// The row colour of the archive actions.
ui::Color archiveActionColor();
// Writes the unread flag at a conversation's own node (active or archived list).
void writeConversationIsNew(ChatManager& engine, const ChatConversation& conversation, bool isNew);
// Fills the message screen for the conversation chosen on a list (the segue "CHAT_SEGUE").
void prepareChatSegue(ChatMessagesVC& vc, ChatManager& engine, ChatConversationsHandler* handler,
                      const std::optional<std::string>& conversationId, const std::optional<std::string>& recipientId,
                      const std::optional<std::string>& recipientFullname, const std::optional<std::string>& groupId,
                      const std::optional<std::string>& groupName);
// Who a list row is with, as the two lists keep it between the tap and the segue.
struct ChatRowSelection {
    std::optional<std::string> conversationId;
    std::optional<std::string> recipientId, recipientFullname;
    std::optional<std::string> groupId, groupName;
};
// The steps both lists take on a tapped row: note who it is with; a failed group (status 0) opens
// nothing; otherwise clear its unread flag in the list, the store, the row and its node. True when
// the conversation is to be opened.
bool openListRow(ChatConversation conversation, ChatConversationsHandler& handler, ChatManager* engine,
                 ui::TableView& table, ui::IndexPath indexPath, ChatRowSelection& selection);
// True while the controller is being popped off its navigation controller.
bool isBeingPopped(ui::ViewController& controller);

class ChatConversationsVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    ChatConversationsVC();
    ~ChatConversationsVC() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void openConversationWithUser_orGroup(const std::optional<ChatUser>& user, const std::optional<ChatGroup>& group,
                                          const std::optional<std::string>& sendMessage,
                                          const std::optional<pf::Json>& attributes);
    void openConversationWithUser(const ChatUser& user) {
        openConversationWithUser_orGroup(user, std::nullopt, std::nullopt, std::nullopt);
    }
    static void updateReadStatusForConversationCell(const ChatConversation& conversation, ui::IndexPath indexPath,
                                                    ui::TableView& tableView);

    void newGroupAction();
    void groupsAction();
    void cancelAction();
    void unwindToConversationsView();
    void archived_action();
    void write_to_action();
    void writeToAction();

    // Removes the conversation and connection observers (pop, cancel, destruction).
    void removeAllObservers();

    std::optional<ChatUser> me;
    std::shared_ptr<ChatConversationsHandler> conversationsHandler;
    std::shared_ptr<CellConfigurator> cellConfigurator;
    std::shared_ptr<ChatAvatarCache> imageCache;
    bool groupsMode = false;
    std::int32_t unread_count = 0;
    bool isModal = false;
    std::function<void()> dismissModalCallback;
    std::optional<ui::IndexPath> selectedConversationIndexPath;
    std::optional<std::string> selectedConversationId;
    std::optional<std::string> selectedRecipientId, selectedRecipientFullname;
    std::optional<std::string> selectedGroupId, selectedGroupName;
    std::optional<std::string> selectedRecipientTextToSend;
    std::optional<pf::Json> selectedRecipientAttributesToSend;
    std::shared_ptr<ui::Button> usernameButton;
    std::shared_ptr<ui::Label> statusLabel;
    std::shared_ptr<ui::ActivityIndicator> activityIndicator;
    std::uint64_t added_handle = 0, changed_handle = 0, read_status_changed_handle = 0, deleted_handle = 0;
    std::uint64_t connectedHandle = 0, disconnectedHandle = 0;

    ui::TableView& tableView() { return *tableView_; }
    const std::shared_ptr<ChatManager>& engine() const { return engine_; }

    // ---- table
    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView& tableView, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    double heightForFooterInSection(ui::TableView&, int) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::vector<ui::TableViewRowAction> editActionsForRowAtIndexPath(ui::TableView& tableView,
                                                                     ui::IndexPath indexPath) override;

private:
    void setUp();
    void showConnected();
    void showDisconnected();
    void conversationReceived(const ChatConversation& conversation);
    void readStatusChanged(const ChatConversation& conversation);
    void conversationDeleted(const ChatConversation& conversation);
    void queueUnreadCountUpdate();
    void updateUnreadCount();
    void toggleRead(ui::IndexPath indexPath);
    void archive(ui::IndexPath indexPath);
    void archiveFailed(const ChatConversation& conversation, const pf::Error& error);
    void performChatSegue();
    bool hasConversations() const;

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ChatConnectionStatusHandler> connectionHandler_;
};

}  // namespace chat
