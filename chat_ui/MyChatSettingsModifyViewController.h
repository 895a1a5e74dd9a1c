#pragma once
// The administrator's editing of a private group's name and picture. Changes wait on the screen until
// confirm: then the name (unless empty, blanks only or "null") goes into the details, the picture is
// uploaded in its two sizes, and the screen closes; no change closes at once, writing nothing. A
// conversation that cannot be read shows the connection error, and confirm then writes nothing.
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "chat_ui/MyChatPictureChoice.h"
#include "platform/ui/image.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_Conversation;

class MyChatSettingsModifyViewController : public ui::ViewController,
                                           public ui::TableViewDataSource,
                                           public ui::TableViewDelegate {
public:
    explicit MyChatSettingsModifyViewController(std::string conversationId);
    ~MyChatSettingsModifyViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void onClick_back();
    void onClick_confirm() { updateConversation(); }
    void updateConversation();
    void reloadData();
    void profilePictureButtonPressed();
    void setConversationName(const std::string& name);
    void setConversationImage(const ui::Image& image);

    const std::shared_ptr<MyHV_Conversation>& conversation() const { return conversation_; }
    const std::optional<std::string>& conversationName() const { return conversationName_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    std::string titleForFooterInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    // The typed name when it is one, else the stored one.
    std::string shownName() const;

    std::string conversationId_;
    std::shared_ptr<MyHV_Conversation> conversation_;
    bool readFailed_ = false;
    std::optional<std::string> conversationName_;
    std::optional<ui::Image> conversationImage_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> confirmButton_;
    std::shared_ptr<MyChatPictureChoice> pictureChoice_;
    ui::HUDPresenter hud_;
};
