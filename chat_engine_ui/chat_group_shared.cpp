/*
 * Takes a new group photo from its source to the caller: a camera picture or a decoded library
 * file goes to a cropping screen, and the confirmed crop is scaled and passed to the caller's
 * callback. The presenter is held only weakly in between, so when it has gone before cropping
 * starts, the flow ends without a callback. Trimming a group name, switching a bar button and
 * building the photo menu are independent helpers that share no state with that flow.
 */
#include "chat_engine_ui/chat_group_shared.h"

#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/media/camera.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"

namespace chat {

// A null button or an unchanged state returns before the bar is touched, so repeated calls with
// the same value cause no rebuild. A button that is not the screen's current right item is still
// switched, but the bar is left alone.
void setRightButtonEnabled(ui::ViewController& screen, const std::shared_ptr<ui::BarButtonItem>& button, bool enabled) {
    if (!button || button->isEnabled() == enabled) return;
    button->setEnabled(enabled);
    // Setting the item again is what makes the bar rebuild its button.
    if (screen.navigationItem().rightBarButtonItem() == button.get()) screen.navigationItem().setRightBarButtonItem(button);
}

std::string trimGroupName(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    // Empty or all-blank text has to leave here, since substr throws when it is started at npos.
    if (first == std::string::npos) return {};
    // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

namespace {

// The picture of a picked file, upright; nothing when the file is not a picture.
std::optional<ui::Image> pickedGroupPhoto(const std::string& path) {
    // Only the file name is logged, not its folder. In a path without a slash npos + 1 wraps to 0,
    // which logs the whole string.
    pf::logLine("picked file: " + path.substr(path.find_last_of('/') + 1));
    auto bytes = pf::readWholeFile(path);
    // decode applies the file's orientation.
    auto decoded = bytes ? pf::image::decode(pf::image::Bytes(bytes->begin(), bytes->end())) : std::nullopt;
    // A file that could not be read leaves decoded empty as well, so both failures end here.
    if (!decoded) {
        pf::logLine("The picked file is not a picture");
        return std::nullopt;
    }
    return ChatImageViewUtil::toUiImage(decoded);
}

// Fitted within 1200 x 1200, never enlarged.
std::optional<ui::Image> fittedGroupPhoto(const ui::Image& image) {
    auto picture = ChatImageViewUtil::fromUiImage(image);
    if (!picture) return std::nullopt;
    return ChatImageViewUtil::toUiImage(pf::image::fit(*picture, kGroupPhotoSide, kGroupPhotoSide));
}

// The cropping screen is its own delegate, so the hand-over lives exactly as long as the screen.
class GroupPhotoCrop final : public media::CropViewController, public media::CropViewControllerDelegate {
public:
    GroupPhotoCrop(const ui::Image& image, std::function<void(const ui::Image&)> picked)
        : media::CropViewController(media::CropStyle::Default, image), picked_(std::move(picked)) {}

    void cropViewControllerDidCropToImage(media::CropViewController& controller, const ui::Image& image, ui::Rect,
                                          int) override {
        auto picked = picked_;  // dismissing may release this screen
        // The dismissal is started before the callback runs. A crop that cannot be converted still
        // closes the screen but hands nothing over.
        controller.dismissViewControllerAnimated(true);
        if (auto photo = fittedGroupPhoto(image)) picked(*photo);
    }

private:
    std::function<void(const ui::Image&)> picked_;
};

void presentGroupPhotoCrop(const std::weak_ptr<ui::ViewController>& presenter, const ui::Image& image,
                           std::function<void(const ui::Image&)> picked) {
    // The camera or the picker may answer long after it was asked, so the presenter is looked up
    // only now.
    auto screen = presenter.lock();
    if (!screen) return;
    auto crop = std::make_shared<GroupPhotoCrop>(image, std::move(picked));
    crop->setResetAspectRatioEnabled(false);
    // The aliasing constructor yields a delegate pointer that shares ownership with crop; a
    // separate shared_ptr made from the raw pointer would delete the screen twice.
    crop->setDelegate(std::shared_ptr<media::CropViewControllerDelegate>(crop, crop.get()));
    screen->presentViewController(crop, true);
}

}  // namespace

void pickGroupPhoto(ui::ViewController& presenter, GroupPhotoSource source,
                    std::function<void(const ui::Image&)> picked) {
    // This works only for a presenter owned by a shared_ptr; for one that is not, the weak pointer
    // is empty and the cropping screen never appears.
    std::weak_ptr<ui::ViewController> weak = presenter.weak_from_this();
    if (source == GroupPhotoSource::Camera) {
        media::CameraCapture::capturePicture([weak, picked](std::optional<ui::Image> picture, pf::OptError error) {
            if (!picture) {
                pf::logLine("No picture from the camera" + (error ? ": " + error->description : std::string()));
                return;
            }
            presentGroupPhotoCrop(weak, *picture, picked);
        });
        return;
    }
    media::Pickers::pick(presenter, media::PickerKind::PictureLibrary, [weak, picked](std::optional<std::string> path) {
        if (!path) return;
        if (auto picture = pickedGroupPhoto(*path)) presentGroupPhotoCrop(weak, *picture, picked);
    });
}

ui::Image groupPhotoPlaceholder() {
    auto image = ui::Image::named("group-conversation-avatar.png");
    // When the named picture cannot be loaded, a plain grey square of 120 x 120 stands in, so the
    // caller gets an image either way.
    return image ? *image : ui::Image::filled(ui::Size{120, 120}, ui::Color::lightGrayColor());
}

void presentGroupPhotoMenu(ui::ViewController& presenter, ui::View& anchor, const std::optional<PhotoMenuAction>& first,
                           std::function<void()> takePhoto, std::function<void()> chooseExisting) {
    auto text = [](const std::string& key) { return ui::LocalizedWithDefault(key, key); };
    auto sheet = ui::AlertController::alertControllerWithTitle("", text("Change Profile Photo"),
                                                               ui::AlertControllerStyle::ActionSheet);
    // Adapts a plain callback to the signature of an alert action; an empty callback makes the
    // entry do nothing instead of throwing.
    auto run = [](std::function<void()> f) { return [f](ui::AlertAction&) { if (f) f(); }; };
    if (first) {
        sheet->addAction(ui::AlertAction::actionWithTitle(
            text(first->key), first->destructive ? ui::AlertActionStyle::Destructive : ui::AlertActionStyle::Default,
            run(first->run)));
    }
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Photo"), ui::AlertActionStyle::Default, run(takePhoto)));
    sheet->addAction(
        ui::AlertAction::actionWithTitle(text("Photo from library"), ui::AlertActionStyle::Default, run(chooseExisting)));
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Cancel"), ui::AlertActionStyle::Cancel));
    // A sheet shown as a popover needs a place to point at; the rectangle is in the anchor's own
    // coordinates, hence its bounds and not its frame.
    sheet->popoverPresentationController().sourceView = &anchor;
    sheet->popoverPresentationController().sourceRect = anchor.bounds();
    presenter.presentViewController(sheet, true);
}

}  // namespace chat
