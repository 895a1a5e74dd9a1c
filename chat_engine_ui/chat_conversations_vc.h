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
                      const ChatRowSelection& selection);
// The steps both lists take on a tapped row: note who it is with (the selection is this row's
// alone); a failed group (status 0) opens nothing; otherwise clear its unread flag in the list, the
// store, the row and its node. True when the conversation is to be opened.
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

    // Removes the conversation and connection observers (pop, cancel, destruction); the next
    // appearance observes again.
    void removeAllObservers();
    bool observesConversations() const { return added_handle_ != 0; }
    bool observesConnection() const { return connectedHandle_ != 0; }

    std::shared_ptr<ChatConversationsHandler> conversationsHandler;
    std::shared_ptr<CellConfigurator> cellConfigurator;
    std::shared_ptr<ChatAvatarCache> imageCache;
    bool groupsMode = false;
    std::int32_t unread_count = 0;
    bool isModal = false;
    std::function<void()> dismissModalCallback;
    std::shared_ptr<ui::Button> usernameButton;
    std::shared_ptr<ui::Label> statusLabel;
    std::shared_ptr<ui::ActivityIndicator> activityIndicator;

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
    std::string identifierForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::vector<ui::TableViewRowAction> editActionsForRowAtIndexPath(ui::TableView& tableView,
                                                                     ui::IndexPath indexPath) override;

private:
    void setUp();
    void showCancelButtonWhenPresented();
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
    // The member the screen is set up for.
    std::optional<ChatUser> me_;
    std::optional<ui::IndexPath> selectedConversationIndexPath_;
    // The conversation being opened, and what the message screen sends as it opens.
    ChatRowSelection selection_;
    std::optional<std::string> selectedRecipientTextToSend_;
    std::optional<pf::Json> selectedRecipientAttributesToSend_;
    std::uint64_t added_handle_ = 0, changed_handle_ = 0, read_status_changed_handle_ = 0, deleted_handle_ = 0;
    std::uint64_t connectedHandle_ = 0, disconnectedHandle_ = 0;
};

}  // namespace chat
