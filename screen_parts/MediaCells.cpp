#include "screen_parts/MediaCells.h"

#include <algorithm>
#include <optional>

#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/gesture_recognizer.h"
#include "store/MyHV_Image.h"

namespace {

std::optional<std::string> textOf(const pf::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// Drawn when the artwork is not in the resources.
}  // namespace

ui::Image memberPlaceholderPicture() {
    if (auto named = ui::Image::named("empty_profile.png")) return *named;
    return ui::Image::filled(ui::Size{60, 60}, ui::Color::rgb(0xCCCCCC));
}

// ImageCenteredTableViewCell

ImageCenteredTableViewCell::ImageCenteredTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageV_(std::make_shared<ui::ImageView>()),
      label_(std::make_shared<ui::Label>()) {
    imageV_->setContentMode(ui::ContentMode::ScaleAspectFit);
    imageV_->setAccessibilityIdentifier("imageV");
    imageV_->setUserInteractionEnabled(true);
    imageV_->addGestureRecognizer(
        std::make_shared<ui::TapGestureRecognizer>([this](ui::TapGestureRecognizer&) { openImage(); }));
    label_->setAccessibilityIdentifier("label");
    label_->setTextAlignment(ui::TextAlignment::Center);
    contentView().addSubview(imageV_);
    contentView().addSubview(label_);
}

void ImageCenteredTableViewCell::setMedia(const MyHV_Media& media, ui::ViewController* viewController) {
    if (!media.thumbnail_data()) return;
    setImageFromData(media.thumbnail_data(), viewController);
    setLabel(textOf(media.caption()).value_or(""));
}

void ImageCenteredTableViewCell::setImageFromData(MyHV_Media::Bytes data, ui::ViewController* viewController) {
    vc_ = viewController;
    data_ = std::move(data);
    imageV_->setImage(data_ ? ui::Image::fromBytes(*data_) : std::nullopt);
}

void ImageCenteredTableViewCell::openImage() {
    MyHV_Image image(payloadServices_ ? payloadServices_ : MyMediaViewers::payloadServices());
    image.setFromData(data_);
    image.showImage(vc_);
}

void ImageCenteredTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    auto b = contentView().bounds();
    double width = std::max(0.0, b.size.width - 30);
    double labelHeight = 21;
    imageV_->setFrame(ui::Rect(15, 8, width, std::max(0.0, b.size.height - 24 - labelHeight)));
    label_->setFrame(ui::Rect(15, std::max(0.0, b.size.height - 8 - labelHeight), width, labelHeight));
}

// MyContactProfileTableViewCell

MyContactProfileTableViewCell::MyContactProfileTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      profileImage_(std::make_shared<ui::ImageView>(ui::Rect(15, 8, 44, 44))),
      profileName_(std::make_shared<ui::Label>()),
      profileAffiliation_(std::make_shared<ui::Label>()),
      profileNameCentered_(std::make_shared<ui::Label>()) {
    profileImage_->setContentMode(ui::ContentMode::ScaleAspectFill);
    profileImage_->setAccessibilityIdentifier("profileImage");
    profileName_->setAccessibilityIdentifier("profileName");
    profileName_->setFont(ui::Font::boldSystem(17));
    profileAffiliation_->setAccessibilityIdentifier("profileAffiliation");
    profileNameCentered_->setAccessibilityIdentifier("profileNameCentered");
    profileNameCentered_->setFont(ui::Font::boldSystem(17));
    for (const auto& view :
         {std::static_pointer_cast<ui::View>(profileImage_), std::static_pointer_cast<ui::View>(profileName_),
          std::static_pointer_cast<ui::View>(profileAffiliation_),
          std::static_pointer_cast<ui::View>(profileNameCentered_)})
        contentView().addSubview(view);
}

void MyContactProfileTableViewCell::makeRound() {
    profileImage_->setCornerRadius(profileImage_->frame().size.width / 2);
    profileImage_->setClipsToBounds(true);
}

void MyContactProfileTableViewCell::setUser(const MyHV_User_Public& user) {
    profileImage_->setImage(memberPlaceholderPicture());
    makeRound();
    fill_ = std::make_shared<int>(0);

    const auto& details = user.details();
    if (!details) {
        // A member that could not be read: the placeholder and no name, never the row's previous member.
        for (auto* label : {profileName_.get(), profileAffiliation_.get(), profileNameCentered_.get()}) label->setText("");
        profileName_->setHidden(true);
        profileAffiliation_->setHidden(true);
        profileNameCentered_->setHidden(false);
        return;
    }
    std::weak_ptr<int> fill = fill_;
    details->getThumbnailWithCompletion([this, fill](MyHV_PicturePtr picture, pf::OptError) {
        // The download may answer on another thread; the cell is touched on the main queue only.
        pf::mainQueue().async([this, fill, picture] {
            if (fill.expired()) return;
            if (picture && picture->data) profileImage_->showDecoded(picture->data, kRowPicturePoints);
            makeRound();
        });
    });

    std::string name = details->fullname();
    profileName_->setText(name);
    profileNameCentered_->setText(name);
    auto affiliation = textOf(details->affiliation());
    profileAffiliation_->setText(affiliation.value_or(""));
    bool single = MyUtils::isStringEmptyOrNull(affiliation);
    profileName_->setHidden(single);
    profileAffiliation_->setHidden(single);
    profileNameCentered_->setHidden(!single);
}

void MyContactProfileTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double side = std::max(0.0, b.size.height - 16);
    profileImage_->setFrame(ui::Rect(15, 8, side, side));
    makeRound();
    double x = 15 + side + 12;
    double width = std::max(0.0, b.size.width - x - 15);
    profileName_->setFrame(ui::Rect(x, 8, width, b.size.height / 2 - 8));
    profileAffiliation_->setFrame(ui::Rect(x, b.size.height / 2, width, b.size.height / 2 - 8));
    profileNameCentered_->setFrame(ui::Rect(x, 8, width, side));
}

// MyProfilePictureTableViewCell

MyProfilePictureTableViewCell::MyProfilePictureTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageView_(std::make_shared<ui::ImageView>(ui::Rect(15, 10, 80, 80))),
      label_(std::make_shared<ui::Label>()) {
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    imageView_->setAccessibilityIdentifier("profilePicture");
    label_->setAccessibilityIdentifier("label");
    contentView().addSubview(imageView_);
    contentView().addSubview(label_);
}

void MyProfilePictureTableViewCell::setImage(std::optional<ui::Image> image) {
    fill_.reset();  // a picture still on its way (the stored one) no longer replaces this one
    imageView_->setImage(std::move(image));
    imageView_->makeCircular();
}

void MyProfilePictureTableViewCell::setPlaceholderThenPictureOf(const MyHV_User_Public_Details* details) {
    setImage(memberPlaceholderPicture());
    fill_ = std::make_shared<int>(0);
    if (!details) return;
    std::weak_ptr<int> fill = fill_;
    details->getImageWithCompletion([this, fill](MyHV_PicturePtr picture, pf::OptError) {
        pf::mainQueue().async([this, fill, picture] {
            if (fill.expired() || !picture || !picture->data) return;
            showPictureBytes(picture->data);
        });
    });
}

void MyProfilePictureTableViewCell::showPictureBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    imageView_->showDecoded(std::move(bytes), kRowPicturePoints, [](ui::ImageView& view) { view.makeCircular(); });
}

void MyProfilePictureTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double side = std::max(0.0, b.size.height - 20);
    imageView_->setFrame(ui::Rect(15, 10, side, side));
    imageView_->makeCircular();
    label_->setFrame(ui::Rect(15 + side + 16, 0, std::max(0.0, b.size.width - side - 46), b.size.height));
}
