#pragma once
// The group creator: a name, optionally a picture, and at least two other members, then confirm creates
// the private group (the member is its administrator and the others are invited) and closes the screen.
// A name that is empty, blanks only or "null" is refused before the people are checked. Main thread
// only; the chosen people are guarded by their own lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "chat_ui/MyChatPeopleRows.h"
#include "chat_ui/MyChatPictureChoice.h"
#include "platform/ui/image.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyChatCreatorViewController : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate {
public:
    MyChatCreatorViewController();
    ~MyChatCreatorViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    void onClick_back();
    void onClick_confirm();
    void reloadData();
    void removePeopleAtIndex(int index);
    void profilePictureButtonPressed();
    // The answers of the editors and pickers, as their blocks deliver them.
    void setConversationName(const std::string& name);
    void setConversationImage(const ui::Image& image);
    void setPeople(const std::vector<std::string>& userIds);

    std::optional<std::string> getPeopleAtIndex(int index);
    int getTotalPeople();
    const std::string& conversationName() const { return conversationName_; }
    const std::optional<ui::Image>& conversationImage() const { return conversationImage_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return 3; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    std::string titleForFooterInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    void openNameEditor();
    void openPeoplePicker();

    std::string conversationName_;
    std::optional<ui::Image> conversationImage_;
    std::recursive_mutex synchObjectPeople_;
    std::vector<std::string> peopleToInviteTemp_;
    std::vector<std::string> peopleToInvite_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> confirmButton_;
    std::shared_ptr<MyChatPictureChoice> pictureChoice_;
    MyChatPeopleRows peopleRows_;
    ui::HUDPresenter hud_;
};

// Empty, "null" in any letter case, or nothing but blanks: not a name.
bool isBlankName(const std::string& name);
