#pragma once
// The developer settings page of debug builds: a row that opens the own profile, rows that open the developer
// screens (among them the conversation on the chat-view kit), and an action that
// floods one of the member's own conversations with 3,000 numbered test messages, one every 0.1 s,
// until done or until the page goes away. Main thread only.
#ifdef PENDRAKE_DEBUG_SCREENS
#include <memory>
#include <optional>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "platform/foundation/timer.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MySettingsViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
public:
    static constexpr int kFloodCount = 3000;
    static constexpr pf::Millis kFloodInterval{100};

    ~MySettingsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void onClick_Save();
    void stopFlood();

    // The conversation the flood writes to: the first of the member's memberships that is open.
    static std::optional<std::string> floodConversationId();
    bool isFlooding() const { return floodTimer_ != nullptr; }
    int floodSent() const { return floodNext_; }
    ui::TableView& tableView() { return *tableView_; }

    // Section 1: the developer test screens (video room, video session, PDF viewer) and the conversation
    // on the chat-view kit.
    static constexpr int kChatKitRow = 3;
    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override { return section == 0 ? 1 : 4; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override {
        return indexPath.section == 0 ? 100 : 50;
    }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    void sendNext(const std::string& conversationId);

    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<pf::Timer> floodTimer_;
    int floodNext_ = 0;
};
#endif
