#pragma once
// The signed-in member's archived conversations, opened in the message screen
// as from the main list. A fresh screen is pushed each time; it observes the
// archived list from loading until it is popped. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_conversations_handler.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatManager;

class ChatArchivedConversationsTVC : public ui::ViewController,
                                     public ui::TableViewDataSource,
                                     public ui::TableViewDelegate {
public:
    ChatArchivedConversationsTVC();
    ~ChatArchivedConversationsTVC() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    void removeObservers();

    std::shared_ptr<ChatConversationsHandler> conversationsHandler;
    std::shared_ptr<CellConfigurator> cellConfigurator;
    std::shared_ptr<ChatAvatarCache> imageCache;
    bool isModal = false;
    std::uint64_t added_handle = 0, deleted_handle = 0;

    ui::TableView& tableView() { return *tableView_; }

    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 70; }
    double heightForHeaderInSection(ui::TableView&, int) override { return 0; }
    double heightForFooterInSection(ui::TableView&, int) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::vector<ui::TableViewRowAction> editActionsForRowAtIndexPath(ui::TableView& tableView,
                                                                     ui::IndexPath indexPath) override;

private:
    bool hasConversations() const;
    // The row's "Unarchive": the summary goes back to the member's active list; a failed write is told.
    void unarchive(ui::IndexPath indexPath);

    std::shared_ptr<ChatManager> engine_;
    std::shared_ptr<ui::TableView> tableView_;
    ChatRowSelection selection_;
};

}  // namespace chat
