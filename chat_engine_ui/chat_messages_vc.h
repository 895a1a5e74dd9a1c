#pragma once
// The message screen of one conversation (one-to-one or group): its messages
// as bubbles, newest at the bottom, and a write box that sends text. It
// connects the conversation's handler as it loads and observes its events
// while it is shown; it clears the open-conversation id of the lists as it goes.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversation_handler.h"
#include "chat_engine/chat_group.h"
#include "chat_engine/chat_records.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;

class ChatMessagesVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    ChatMessagesVC();
    ~ChatMessagesVC() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    std::optional<ChatUser> recipient;
    std::optional<ChatGroup> group;
    std::int32_t unread_count = 0;
    std::optional<std::string> textToSendAsChatOpens;
    std::optional<pf::Json> attributesToSendAsChatOpens;
    bool isModal = false;
    std::function<void()> dismissModalCallback;
    // The list below tells the screen the member's unread total while it is pushed above it.
    void updateUnreadMessagesCount();

    void sendText(const std::string& text);
    void cancelAction();
    const std::shared_ptr<ChatConversationHandler>& conversationHandler() const { return handler_; }
    ui::TableView& tableView() { return *tableView_; }
    void removeObservers();

    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    void reload();
    std::string conversationName() const;

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ChatConversationHandler> handler_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::TextField> writeBox_;
    std::shared_ptr<ui::Button> sendButton_;
    std::shared_ptr<ui::Label> unreadLabel_;
    std::uint64_t addedHandle_ = 0, changedHandle_ = 0;
    bool sentOpeningText_ = false;
};

}  // namespace chat
