/*
 * Shows the archived conversations as a one-section table that follows the conversations handler.
 * Loading the view subscribes to archive additions and removals, and each event reloads the whole
 * table from the handler's current list, so no copy of the rows is kept here. Tapping a row fills
 * selection_ and opens the message screen; the row action moves the conversation out of the
 * archive. The two observer handles are released when the screen is popped or destroyed, whichever
 * comes first.
 */
#include "chat_engine_ui/chat_archived_conversations_tvc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/weak_self.h"

namespace chat {

ChatArchivedConversationsTVC::ChatArchivedConversationsTVC() = default;

// Covers a screen that goes away without being popped; after a pop the handles are already zero
// and this does nothing.
ChatArchivedConversationsTVC::~ChatArchivedConversationsTVC() { removeObservers(); }

void ChatArchivedConversationsTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = addConversationsTable(*view(), "archivedConversationsTable");
}

void ChatArchivedConversationsTVC::viewDidLoad() {
    navigationItem().setTitle(ChatLocal::translate("ArchivedConversationsTitle"));
    setTitle(ChatLocal::translate("ArchivedConversationsTitle"));
    pf::logLine("Conversations viewDidLoad start");
    engine_ = chatEngine();
    imageCache = ChatUIManager::getInstance().imageCache;
    if (!isModal) navigationItem().setLeftBarButtonItem(nullptr);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    // Without an engine or a handler the screen stays usable: conversationsHandler remains null,
    // so the table has just its placeholder row.
    if (!engine_) return;
    auto handler = engine_->getAndStartConversationsHandler();
    if (!handler) return;
    // A nonzero handle means the observers are in place; subscribing again would overwrite the
    // handles and leave the first pair impossible to remove.
    if (added_handle != 0) {
        pf::logLine("Subscribe(): just subscribed to conversations handler. Do nothing.");
    } else {
        // The handler keeps these callbacks, so they hold the screen weakly; a strong pointer
        // would keep it alive and its destructor would never unsubscribe.
        ui::WeakSelf weak(*this);
        auto reload = [weak](const ChatConversation&) {
            if (auto s = weak.lock()) s->tableView().reloadData();
        };
        added_handle = handler->events().observeEvent(kArchivedConversationAdded, reload);
        deleted_handle = handler->events().observeEvent(kArchivedConversationRemoved, reload);
    }
    conversationsHandler = handler;
    std::weak_ptr<ChatConversationsHandler> weakHandler = handler;
    // The source below returns a reference, so the empty answer needs an object that outlives the
    // call.
    static const std::vector<ChatConversation> kNone;
    // Stays empty when nobody is signed in; the configurator then treats no message as the
    // member's own.
    std::string me = engine_->loggedUser() ? engine_->loggedUser()->userId.value_or("") : "";
    // Rows are in section 0 here, so arriving pictures are looked up there.
    cellConfigurator = std::make_shared<CellConfigurator>(
        tableView_, imageCache,
        [weakHandler]() -> const std::vector<ChatConversation>& {
            // The configurator reads the list through this on every use and so sees later changes;
            // once the handler is gone it sees an empty list.
            auto h = weakHandler.lock();
            return h ? h->archivedConversations() : kNone;
        },
        0, me, engine_->info());
    tableView_->reloadData();
}

void ChatArchivedConversationsTVC::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    // Being covered by the message screen also makes this view disappear; the observers must
    // survive that, so they go only on a pop.
    if (isBeingPopped(*this)) removeObservers();
}

void ChatArchivedConversationsTVC::removeObservers() {
    if (conversationsHandler) {
        if (added_handle) conversationsHandler->events().removeObserverWithHandle(added_handle);
        if (deleted_handle) conversationsHandler->events().removeObserverWithHandle(deleted_handle);
    }
    // Zeroing makes a second call harmless and lets viewDidLoad subscribe again.
    added_handle = deleted_handle = 0;
}

bool ChatArchivedConversationsTVC::hasConversations() const {
    return conversationsHandler && !conversationsHandler->archivedConversations().empty();
}

int ChatArchivedConversationsTVC::numberOfRowsInSection(ui::TableView&, int) {
    // An empty list still counts one row, which cellForRowAtIndexPath fills with the "no
    // conversations" cell. Both methods must use the same test, or that row would index an empty
    // list.
    return hasConversations() ? int(conversationsHandler->archivedConversations().size()) : 1;
}

std::shared_ptr<ui::TableViewCell> ChatArchivedConversationsTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                       ui::IndexPath indexPath) {
    if (!hasConversations()) return emptyConversationsCell(tableView, indexPath);
    const auto& list = conversationsHandler->archivedConversations();
    return cellConfigurator->configureConversationCell(list[std::size_t(indexPath.row)], indexPath);
}

void ChatArchivedConversationsTVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (!hasConversations() || !engine_) return;
    const auto& list = conversationsHandler->archivedConversations();
    // The list may have shrunk since the table was drawn, so the tapped row is checked against its
    // present size.
    if (indexPath.row >= int(list.size())) return;
    // A false answer ends the tap here; otherwise selection_ carries the choice to the segue
    // below.
    if (!openListRow(list[std::size_t(indexPath.row)], *conversationsHandler, engine_.get(), tableView, indexPath,
                     selection_))
        return;
    ui::Storyboard::performSegue(kChatStoryboard, segue::kChatSegue, *this, [this](ui::ViewController& destination) {
        auto* vc = dynamic_cast<ChatMessagesVC*>(&destination);
        if (!vc) return;
        prepareChatSegue(*vc, *engine_, conversationsHandler.get(), selection_);
        // Cleared once handed over, so the next tap starts from an empty selection.
        selection_ = ChatRowSelection{};
    });
}

std::vector<ui::TableViewRowAction> ChatArchivedConversationsTVC::editActionsForRowAtIndexPath(ui::TableView&,
                                                                                              ui::IndexPath) {
    // The placeholder row has nothing to unarchive and gets no actions.
    if (!hasConversations()) return {};
    ui::TableViewRowAction unarchive;
    unarchive.title = ChatLocal::translate("UnarchiveConversationAction");
    unarchive.backgroundColor = archiveActionColor();
    ui::WeakSelf weak(*this);
    unarchive.handler = [weak](ui::IndexPath ip) {
        if (auto s = weak.lock()) s->unarchive(ip);
    };
    return {unarchive};
}

void ChatArchivedConversationsTVC::unarchive(ui::IndexPath indexPath) {
    pf::logLine("Unarchiving...");
    // The action can fire after the list has changed, so the row is checked again here.
    if (!hasConversations() || indexPath.row >= int(conversationsHandler->archivedConversations().size())) return;
    // Copied, because the list may change while the move is under way and a reference into it
    // could dangle.
    ChatConversation conversation = conversationsHandler->archivedConversations()[std::size_t(indexPath.row)];
    ui::WeakSelf weak(*this);
    // The row leaves when the archived location reports the summary gone.
    conversationsHandler->moveOutOfArchive(conversation, [weak, conversation](const pf::OptError& error) {
        if (!error) return;
        pf::logLine("Unarchive operation failed with error: " + error->description);
        auto s = weak.lock();
        // The answer can come after the screen has been closed or covered; the alert is shown only
        // while its view is in a window.
        if (!s || !s->view()->window()) return;
        auto alert = ui::AlertController::alertControllerWithTitle(ChatLocal::translate("UnarchiveFailedTitle"),
                                                                   ChatLocal::translate("UnarchiveFailedMessage"),
                                                                   ui::AlertControllerStyle::Alert);
        alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default));
        s->presentViewController(alert, true);
    });
}

}  // namespace chat
