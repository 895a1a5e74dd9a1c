#pragma once
// Another member's public profile: picture, full name, last seen, city, specialization and affiliation;
// with the send row, it opens (or creates) the one-to-one conversation with the member. A member record
// that could not be read shows the placeholder picture and an empty name, and its send row answers the
// connection error. Main thread only.
#include <memory>

#include "screen_parts/MyScreenParts.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_User_Public;
class MyHV_Conversation;

class MyContactProfileViewController : public ui::ViewController,
                                       public ui::TableViewDataSource,
                                       public ui::TableViewDelegate {
public:
    MyContactProfileViewController(std::shared_ptr<MyHV_User_Public> user, bool sendEnabled);
    ~MyContactProfileViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void reloadData();
    void onClick_backButton();
    void openConversation(const std::shared_ptr<MyHV_Conversation>& conversation);
    // The send row's action.
    void sendMessage();

    ui::ImageView& profileImage() { return *profileImage_; }
    ui::Label& profileName() { return *profileName_; }
    ui::Label& profileAffiliation() { return *profileAffiliation_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return sendEnabled_ ? 4 : 3; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    class Body;
    std::shared_ptr<MyHV_User_Public> user_;
    bool sendEnabled_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::ImageView> profileImage_;
    std::shared_ptr<ui::Label> profileName_;
    std::shared_ptr<ui::Label> profileAffiliation_;
    std::shared_ptr<ui::TableView> tableView_;
    // Replaced at every reload, so a picture answer for an earlier reload is dropped.
    std::shared_ptr<int> fill_;
    ui::HUDPresenter hud_;
};
