#pragma once
// The chats tab: pending invitations to groups (section 0) and the member's one-to-one and private-group
// conversations, newest last message first (section 1). A tap on an invitation offers accept or decline,
// a tap on a conversation opens it, the header's "+" opens the group creator. The lists are read afresh
// on every appearance, on every unread event and on every invitation event while the tab shows.
// Main thread only; observers hop to the main queue.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_view.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"
#include "screen_parts/MyScreenParts.h"

class MyHV_Conversation;
class MyHV_Invitation;

class MyChatsViewController : public ui::ViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate {
public:
    MyChatsViewController();
    ~MyChatsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void addObservers();
    void removeObservers();
    // Schedules the reading of both lists and the table's reload on the main operation queue. Any thread.
    // Calls that come while one waits are merged into it (a burst of messages tells the screen thousands of
    // times); `lateral`: the menu button's badge too.
    void reloadData(bool lateral = false);
    void refreshLateralMenu();
    void openConversation(const std::shared_ptr<MyHV_Conversation>& conversation);
    void openInvitationOptions();
    void onClick_LateralMenu();
    void onClick_CreateThread();

    // Newest last message first; no last message counts as time 0 (last). Stable for equal times.
    static void sortByLastMessage(std::vector<std::shared_ptr<MyHV_Conversation>>& conversations);

    const std::vector<std::shared_ptr<MyHV_Conversation>>& conversations() const { return conversations_; }
    const std::vector<std::shared_ptr<MyHV_Invitation>>& invitations() const { return invitations_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::Button& buttonLeft() { return screen_->header().leftButton(); }
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }
    // Shown while an answer to an invitation waits for the server's: the invitation stays as it is until then.
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override;
    void willDisplayCell(ui::TableView&, ui::TableViewCell& cell, ui::IndexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string identifierForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    void answered(pf::OptError error);

    std::vector<std::shared_ptr<MyHV_Conversation>> conversations_;
    std::vector<std::shared_ptr<MyHV_Invitation>> invitations_;
    std::shared_ptr<MyHV_Invitation> invSelected_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    // The current instance's centre, kept while the listeners live (declared first: outlives them).
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::vector<pf::ScopedObserver> observers_;
    ui::HUDPresenter hud_;
    // A reload waits on the main queue (1), with the badge (2); shared with it.
    std::shared_ptr<std::atomic<int>> reloadQueued_ = std::make_shared<std::atomic<int>>(0);
};
