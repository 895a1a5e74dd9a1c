#pragma once
// The signed-in member's own profile: picture, name, surname, affiliation, specialization and city are
// edited on a working copy and written only by save; the e-mail is shown and logout offered. Leaving with
// unsaved changes asks first. A failed save (a picture upload included) keeps the working copy and the
// new picture so the save can be tried again. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "platform/media/crop_view_controller.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_User_Public;

class MyProfileViewController : public ui::ViewController,
                                public ui::TableViewDataSource,
                                public ui::TableViewDelegate,
                                public media::CropViewControllerDelegate {
public:
    using Bytes = std::vector<std::uint8_t>;
    enum Section { Picture = 0, Name, Surname, Affiliation, Specialization, City, Info, kSectionCount };

    MyProfileViewController();
    ~MyProfileViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void initialize();
    void reloadData();
    bool isSomethingToSave() const;
    void onClick_LeftButton();
    void onClick_RightButton();
    void profilePictureButtonPressed();
    // Keeps the picture as the new one: 800 x 800 PNG and its 200 x 200 thumbnail.
    void saveImage(const ui::Image& image);
    void createConfirmClose();

    // The working copy's details (tests).
    const std::shared_ptr<MyHV_User_Public>& toSave() const { return toSave_; }
    const std::optional<Bytes>& imageData() const { return imageData_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfSectionsInTableView(ui::TableView&) override { return kSectionCount; }
    int numberOfRowsInSection(ui::TableView&, int section) override { return section == Info ? 2 : 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    std::string titleForFooterInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    void cropViewControllerDidCropToImage(media::CropViewController& controller, const ui::Image& image,
                                          ui::Rect cropRect, int angle) override;
    void cropViewControllerDidCropToCircularImage(media::CropViewController& controller, const ui::Image& image,
                                                  ui::Rect cropRect, int angle) override;

private:
    std::weak_ptr<MyProfileViewController> weakSelf();
    void editField(int section);
    void chooseSpecialization();
    void logout();
    void cropped(media::CropViewController& controller, const ui::Image& image);

    std::shared_ptr<MyHV_User_Public> currentUser_;
    std::shared_ptr<MyHV_User_Public> toSave_;
    std::optional<Bytes> imageData_;
    std::optional<Bytes> thumbnailData_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    ui::HUDPresenter hud_;
};
