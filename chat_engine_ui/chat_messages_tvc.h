#pragma once
// The message table inside the message screen: one row per message of the
// conversation handler, the bubble kind chosen by type and direction, every
// text parsed once for links; a tap on a web link opens the mini browser, a
// long press offers "copy" and "info" (or the link's own sheet), a tap on a
// picture opens it full screen. Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversation_handler.h"
#include "chat_engine_ui/chat_message_cells.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatMessagesVC;

// The pictures of image messages by message id, shared by every message table (placeholders of
// pictures still uploading included).
class ChatMessagePictures {
public:
    static ChatMessagePictures& shared();
    std::optional<ui::Image> getImage(const std::string& messageId) const;
    void addImage(const ui::Image& image, const std::string& messageId);

private:
    std::map<std::string, ui::Image> images_;
};

class ChatMessagesTVC : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    ChatMessagesTVC();
    void loadView() override;
    void viewDidLoad() override;

    std::weak_ptr<ui::ViewController> vc;  // the message screen
    std::shared_ptr<ChatConversationHandler> conversationHandler;
    std::string senderId;
    std::string documentsFolder;  // the engine's, where the conversations' pictures are kept
    RowComponents rowComponents;
    std::map<int, double> rowHeights;
    std::optional<std::string> selectedText;
    std::optional<ChatMessage> selectedMessage;
    std::optional<std::string> selectedHighlightLink;

    void reloadDataTableView();
    void reloadDataTableViewOnIndex(int index) { reloadDataTableView(); }
    void scrollToLastMessage(bool animated);
    void messageUpdated(const ChatMessage&) { reloadDataTableView(); }
    void messageDeleted(const ChatMessage&) { reloadDataTableView(); }
    bool isOutgoing(const ChatMessage& message) const;
    void analyzeMessageText(const ChatMessage& message);
    static const char* reuseIdentifierFor(const ChatMessage& message, bool outgoing);

    // Actions of the rows (also what a member's taps and presses reach).
    void openWebLink(const std::string& link);
    void showMessageMenu(int row);
    void showLinkMenu(const std::string& link);
    void openPicture(int row);
    void copyAction();
    void infoAction();

    ui::TableView& tableView() { return *tableView_; }

    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return ui::TableView::automaticDimension; }
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    double heightForFooterInSection(ui::TableView&, int) override { return 0; }
    void willDisplayCell(ui::TableView& tableView, ui::TableViewCell& cell, ui::IndexPath indexPath) override;

private:
    std::optional<ui::Image> localPicture(const ChatMessage& message) const;
    void pictureArrived(const std::string& messageId, const std::optional<ui::Image>& image);
    void wireGestures(ChatMessageCell& cell);

    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace chat
