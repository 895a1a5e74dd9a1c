#pragma once
// The message table inside the message screen: one row per message of the
// conversation handler, the bubble kind chosen by type and direction, every
// text parsed once for links; a tap on a web link opens the mini browser, a
// long press offers "copy" and "info" (or the link's own sheet), a tap on a
// picture opens it full screen. Pictures come from the shared picture cache,
// the conversation's media folder or, when neither has them, the handler's
// download manager. Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversation_handler.h"
#include "chat_engine_ui/chat_message_cells.h"
#include "platform/ui/image.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatMessagesVC;

// What a tap on a picture bubble hands the full-screen viewer: the message's picture from the media
// folder, else the cached one, else an empty picture.
using ChatPhotoItem = ui::Image;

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
    // Message pictures are kept in the process's shared picture cache; the key of a message's picture
    // carries the engine's folder, so two members' engines in one process keep theirs apart.
    std::string pictureKey(const std::string& messageId) const {
        return ChatConversationHandler::pictureCacheKey(documentsFolder, messageId);
    }
    std::optional<ui::Image> cachedPicture(const std::string& messageId) const;
    void cachePicture(const ui::Image& image, const std::string& messageId) const;
    std::map<int, double> rowHeights;
    std::optional<std::string> selectedText;
    std::optional<ChatMessage> selectedMessage;
    std::optional<std::string> selectedHighlightLink;
    std::weak_ptr<text::RichTextLabel> selectedHighlightLabel;
    text::Range selectedHighlightRange;
    static constexpr double kHighlightSeconds = 0.5;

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
    // What a tap on a link of a label does: a web link shows its highlight for 0.5 s and opens the mini
    // browser; a chat link only ends an earlier highlight.
    void processTapOnLink(text::RichTextLabel& label, const std::string& messageId, text::Range range);
    // The tapped link drawn on a white background (until endHighlight, or 0.5 s with the timeout).
    void highlightTappedLinkWithTimeout(bool timeout);
    void unhighlightTappedLink();
    void endHighlight();
    bool isHighlightTimerRunning() const { return highlightTimer_ != 0; }
    // Asks the handler's download manager for a picture neither in memory nor on disk.
    void downloadImage(const ChatMessage& message, int row);

    ui::TableView& tableView() { return *tableView_; }

    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return ui::TableView::automaticDimension; }
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    double heightForFooterInSection(ui::TableView&, int) override { return 0; }
    void willDisplayCell(ui::TableView& tableView, ui::TableViewCell& cell, ui::IndexPath indexPath) override;

private:
    void wireGestures(ChatMessageCell& cell);
    // The picture scaled to its bubble, into the memory level and the row that still shows its message.
    void showPicture(const std::string& messageId, const ui::Image& image);
    void setHostTapToDismiss(bool install);
    bool selectLink(text::RichTextLabel& label, const ChatMessageComponents& components, long index,
                    ChatLinkKind* kind);

    unsigned highlightTimer_ = 0;  // the running highlight timeout; 0 when none
    unsigned highlightSeq_ = 0;

    std::shared_ptr<ui::TableView> tableView_;
};

}  // namespace chat
