#pragma once
// Small table cells with a picture: a centred media picture with its caption, and a member's row with a
// round picture, name and affiliation. Main thread only.
#include <memory>
#include <string>

#include "model/MyHV_Media.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/view_controller.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_User_Public;
class MyHV_User_Public_Details;

class ImageCenteredTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellImageIdentifier";
    explicit ImageCenteredTableViewCell(std::string reuseIdentifier = {});

    ui::ImageView& imageV() { return *imageV_; }
    ui::Label& label() { return *label_; }

    // Shows the media's thumbnail and caption; a media without thumbnail bytes leaves the cell as it was.
    void setMedia(const MyHV_Media& media, ui::ViewController* viewController);
    // Keeps the bytes and the screen for the picture viewer; bytes that do not decode leave the picture empty.
    void setImageFromData(MyHV_Media::Bytes data, ui::ViewController* viewController);
    void setLabel(const std::string& text) { label_->setText(text); }
    // The picture's tap: presents the kept bytes in the picture viewer from the kept screen.
    void openImage();
    // The viewers the tap presents through; the app's own unless set.
    void setPayloadServices(MyHV_PayloadServicesPtr services) { payloadServices_ = std::move(services); }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> imageV_;
    std::shared_ptr<ui::Label> label_;
    MyHV_Media::Bytes data_;
    MyHV_PayloadServicesPtr payloadServices_;
    // Not owned: the screen owns the table that owns this cell.
    ui::ViewController* vc_ = nullptr;
};

class MyContactProfileTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellProfileIdentifier";
    explicit MyContactProfileTableViewCell(std::string reuseIdentifier = {});

    ui::ImageView& profileImage() { return *profileImage_; }
    ui::Label& profileName() { return *profileName_; }
    ui::Label& profileAffiliation() { return *profileAffiliation_; }
    ui::Label& profileNameCentered() { return *profileNameCentered_; }

    // Placeholder picture, then the member's thumbnail when it arrives; the name centred alone when the
    // affiliation is empty or "null". A thumbnail arriving after the cell was given another member is dropped.
    void setUser(const MyHV_User_Public& user);

    void layoutSubviews() override;

private:
    void makeRound();

    std::shared_ptr<ui::ImageView> profileImage_;
    std::shared_ptr<ui::Label> profileName_;
    std::shared_ptr<ui::Label> profileAffiliation_;
    std::shared_ptr<ui::Label> profileNameCentered_;
    // Replaced at every setUser, so completions for an earlier member find theirs expired.
    std::shared_ptr<int> fill_;
};

// The picture row of the profile screens: a round picture and a label.
class MyProfilePictureTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellProfileIdentifier";
    explicit MyProfilePictureTableViewCell(std::string reuseIdentifier = {});

    ui::ImageView& imageView() { return *imageView_; }
    ui::Label& label() { return *label_; }
    // Shows the picture as a circle.
    void setImage(std::optional<ui::Image> image);
    // The placeholder now, then the member's stored picture when it comes (dropped when the cell has been
    // filled again meanwhile).
    void setPlaceholderThenPictureOf(const MyHV_User_Public_Details* details);
    // Shows a picture's bytes as a circle once decoded off the main thread (the current picture until then;
    // dropped when the cell is given another picture meanwhile).
    void showPictureBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<int> fill_;
};

// The largest a row's or a profile's picture shows, in points: pictures are decoded to it, not whole.
inline constexpr ui::Size kRowPicturePoints{100, 100};

// The member placeholder picture ("empty_profile.png").
ui::Image memberPlaceholderPicture();
