#pragma once
// The post editor: section, title, message and an ordered list of media for a new post or the member's own
// post. Save checks, in order, that something changed, a section, a title and a message are set, then
// uploads the media without a download address one at a time and creates or modifies the post. Media
// received from the server keep their captions and sizes: each entry of the saved post starts from the
// post's own item. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/view_controller.h"

class MyHV_Media;
class MyHV_Post;
class MyHV_Post_Main_Media;
class MyPostModifierViewController;


class MyPostModifierMediaTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellPostMediaIdentifier";
    explicit MyPostModifierMediaTableViewCell(std::string reuseIdentifier = {});
    void setWithMedia(std::shared_ptr<MyHV_Media> media, MyPostModifierViewController* editor);
    void onClick_Trash();
    void onClick_Modify();
    void layoutSubviews() override;
    ui::ImageView& imageView() { return *imageView_; }
    ui::Label& captionLabel() { return *captionLabel_; }
    ui::Label& infoLabel() { return *infoLabel_; }

private:
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::Label> captionLabel_, infoLabel_;
    std::shared_ptr<ui::Button> trashButton_, modifyButton_;
    std::shared_ptr<MyHV_Media> media_;
    MyPostModifierViewController* editor_ = nullptr;  // the editor owns the table that owns this cell
};

class MyPostModifierViewController : public ui::ViewController,
                                     public ui::TableViewDataSource,
                                     public ui::TableViewDelegate {
public:
    using Medias = std::vector<std::shared_ptr<MyHV_Media>>;
    MyPostModifierViewController(std::shared_ptr<MyHV_Post> post, bool isToModify);
    ~MyPostModifierViewController() override;
    static std::shared_ptr<MyPostModifierViewController> initToCreate();
    static std::shared_ptr<MyPostModifierViewController> initWithPostToModify(std::shared_ptr<MyHV_Post> post);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void onClick_Save();
    void onClick_Back();
    void cell_OnCLickTrash_onMedia(const std::shared_ptr<MyHV_Media>& media);
    void cell_OnCLickModify_onMedia(const std::shared_ptr<MyHV_Media>& media);
    void reloadData();

    // Choosers (also what the rows open).
    void chooseSection();
    void chooseTitle();
    void chooseMessage();
    void chooseNewMedia();
    // The choosers' results.
    void sectionChosen(const std::vector<std::string>& ids);
    void titleChosen(const std::string& text);
    void messageChosen(const std::string& text);
    void mediaAdded(std::shared_ptr<MyHV_Media> media);

    const std::shared_ptr<MyHV_Post>& postToUpload() const { return postToUpload_; }
    bool isToModify() const { return isToModify_; }
    bool somethingChanged() const { return somethingChanged_; }
    const Medias& medias() const { return medias_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::Label& pageTitle() { return screen_->header().pageTitle(); }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return 4; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    void uploadingMedias();
    void createPost();
    void modifyPost();
    void writePost(bool modify);
    void postSavedSuccess();
    void postSavedError(const std::string& message);
    void createConfirmClose();
    // The post item a listed media saves as: the post's own item when it had one, with the media's fields.
    std::shared_ptr<MyHV_Post_Main_Media> entryFor(const MyHV_Media& media, const std::string& key, std::int64_t sequence);

    std::shared_ptr<MyHV_Post> postToUpload_;
    bool isToModify_ = false;
    bool somethingChanged_ = false;
    Medias medias_;
    // The post's items as they came, by key, for what the local media rows do not carry.
    std::map<std::string, std::shared_ptr<MyHV_Post_Main_Media>> originalItems_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    ui::HUDPresenter hud_;
};
