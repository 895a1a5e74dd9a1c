#pragma once
// One post in full: header, title, whole message and footer, then every media with its open button.
// Opening it marks the post as opened once. The creator modifies the post; another member makes it a
// favourite (joining its discussion) or takes it back; anyone opens the discussion. A failed favourite
// write shows the connection error and the stored flag again. New counters of the post from the database
// show as they arrive. Main thread only; the post is read off it.
#include <memory>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "content_ui/MyPostPreviewCells.h"
#include "content_ui/MyPostsCommon.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/button.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_Post;

class MyPostDetailsViewController : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate,
                                    public MyPostMediaOpener {
public:
    explicit MyPostDetailsViewController(std::string postId);
    ~MyPostDetailsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void reloadData();
    void onClick_favorite();
    void onClick_notFavorite();
    void onClick_openModify();
    void onClick_openConversation();
    void onClick_back();
    void openMedia(std::shared_ptr<MyHV_Post_Main_Media> media) override;
    // The post's whole title or message on a screen of its own (the rows show their start).
    void openWholeText(bool title);

    ui::TableView& tableView() { return *tableView_; }
    ui::Label& pageTitle() { return screen_->header().pageTitle(); }
    ui::Button& modifyButton() { return *modifyButton_; }
    ui::Button& favoriteButton() { return *favoriteButton_; }
    ui::Button& favoriteNotButton() { return *favoriteNotButton_; }
    ui::Button& conversationButton() { return *conversationButton_; }
    const std::shared_ptr<MyHV_Post>& post() const { return post_; }
    const std::string& postId() const { return postId_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }
    // A read of the stored post has not answered yet.
    bool isReading() const { return reads_.waiting(); }

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;

private:
    void showPost(std::shared_ptr<MyHV_Post> post);
    void changeFavorite(bool favorite);
    std::string postId_;
    std::shared_ptr<MyHV_Post> post_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> modifyButton_, favoriteButton_, favoriteNotButton_, conversationButton_;
    ui::HUDPresenter hud_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    pf::ScopedObserver countersListener_;
    pf::ScopedObserver flagsListener_;
    bool openingConversation_ = false;  // a tap on the discussion button is on its way
    content_ui::StoreReads reads_;
};
