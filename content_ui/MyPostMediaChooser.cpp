// The post editor's media choice until the media picker screen is wired in: an action sheet offering a
// picture from the library (cropped) or a document, each turned into a media item with its thumbnail.
#include <algorithm>
#include <cctype>

#include "app/MyImageResize.h"
#include "app/MyUtils.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Media.h"
#include "platform/foundation/file_util.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

namespace content_ui {
namespace {

// Takes what follows the last dot and upper-cases it, so "plan.pptx" becomes "PPTX" and gives
// "PPT". Without a dot the substring starts at the end of the path and is empty, which falls
// through to OTHER.
std::string documentType(const std::string& path) {
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.') + 1);
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a byte of a non-ASCII name can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (ext == "PDF") return "PDF";
    if (ext == "PPT" || ext == "PPTX") return "PPT";
    if (ext == "XLS" || ext == "XLSX") return "XLS";
    return "OTHER";
}

// Builds a fresh item instead of changing the existing one, so the caller's item stays as it was
// until it receives the replacement through its callback.
std::shared_ptr<MyHV_Media> newMedia(const std::shared_ptr<MyHV_Media>& existing) {
    auto media = std::make_shared<MyHV_Media>();
    // A replaced file keeps its id and caption; its addresses go, so it is uploaded again.
    if (existing) {
        media->setMediaId(existing->mediaId());
        media->setCaption(existing->caption());
    }
    return media;
}

// Keeps itself alive while the cropping screen is up (the screen holds its delegate weakly).
class CropHandler : public media::CropViewControllerDelegate, public std::enable_shared_from_this<CropHandler> {
public:
    CropHandler(std::shared_ptr<MyHV_Media> existing, MediaChosen done)
        : existing_(std::move(existing)), done_(std::move(done)) {}
    void cropViewControllerDidCropToImage(media::CropViewController& controller, const ui::Image& image, ui::Rect,
                                          int) override {
        using Quality = MyImageResize::InterpolationQuality;
        // Both sizes are worked out from the cropped picture, and the thumbnail is scaled from it
        // too rather than from the already reduced large picture.
        auto size = media::sizeFittedInto(image.size(), ui::Size{1600, 1600});
        ui::Image large = MyImageResize::resizedImage(image, size, Quality::High);
        auto thumbSize = media::sizeFittedInto(image.size(), ui::Size{400, 400});
        ui::Image thumbnail = MyImageResize::resizedImage(image, thumbSize, Quality::High);
        auto media = newMedia(existing_);
        media->setMedia_type("IMAGE");
        media->setNewData(media::encodeJpeg(large, 85));
        media->setNewThumbnail(media::encodeJpeg(thumbnail, 80));
        controller.dismissViewControllerAnimated(true);
        // The callback moves to a local first: self_ may hold the last reference, and resetting it
        // would then destroy this object together with done_. Nothing after the reset may touch a
        // member.
        auto done = std::move(done_);
        self_.reset();
        if (done) done(media);
    }
    void cropViewControllerDidFinishCancelled(media::CropViewController& controller, bool cancelled) override {
        media::CropViewControllerDelegate::cropViewControllerDidFinishCancelled(controller, cancelled);
        // done_ is not called here, so the caller hears nothing of a cancelled crop. The reset
        // stays last because it may destroy this object.
        self_.reset();
    }
    // Needs a handler already owned by a shared_ptr, so it cannot move into the constructor. From
    // here the object owns itself until one of the two callbacks above resets self_.
    void keepAlive() { self_ = shared_from_this(); }

private:
    std::shared_ptr<MyHV_Media> existing_;
    MediaChosen done_;
    std::shared_ptr<CropHandler> self_;
};

void pickPicture(ui::ViewController& from, std::shared_ptr<MyHV_Media> existing, MediaChosen done) {
    std::weak_ptr<ui::ViewController> weak = from.weak_from_this();
    media::Pickers::pick(from, media::PickerKind::PictureLibrary,
                         [weak, existing, done](std::optional<std::string> path) {
                             auto self = weak.lock();
                             // No path means there is nothing to load, and a screen that has gone
                             // away leaves nothing to present the cropping on; either way done is
                             // not called.
                             if (!self || !path) return;
                             auto image = ui::Image::fromFile(*path);
                             if (!image) return alertConnectionError();
                             auto handler = std::make_shared<CropHandler>(existing, done);
                             // The local pointer ends with this block and the cropping screen
                             // holds its delegate only weakly, so this has to happen before the
                             // block is left.
                             handler->keepAlive();
                             auto crop = std::make_shared<media::CropViewController>(media::CropStyle::Default, *image);
                             crop->setDelegate(handler);
                             self->presentViewController(crop, true);
                         });
}

void pickDocument(ui::ViewController& from, std::shared_ptr<MyHV_Media> existing, MediaChosen done) {
    std::weak_ptr<ui::ViewController> weak = from.weak_from_this();
    media::Pickers::pick(from, media::PickerKind::Document, [weak, existing, done](std::optional<std::string> path) {
        if (!weak.lock() || !path) return;
        auto contents = pf::readWholeFile(*path);
        // An unreadable file and an empty one get the same message, and the item being replaced is
        // left untouched.
        if (!contents || contents->empty()) {
            return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocMediaPicker_Document_Error"));
        }
        auto media = newMedia(existing);
        std::string type = documentType(*path);
        media->setMedia_type(type);
        media->setNewData(std::vector<std::uint8_t>(contents->begin(), contents->end()));
        std::string icon = type == "PDF" ? "post_document_pdf.png" : "post_document.png";
        media->setNewThumbnail(pictureOrFilled(icon, 0xC0392B)->pngData());
        // A replacement keeps the caption it took over in newMedia; only an item with a null
        // caption is named after its file. A caption that is an empty string is not null and stays
        // empty.
        if (media->caption().is_null()) media->setCaption(media::Pickers::plainFileName(*path));
        if (done) done(media);
    });
}

}  // namespace

void choosePostMedia(ui::ViewController& from, std::shared_ptr<MyHV_Media> existing, MediaChosen done) {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    // The sheet's actions may run after the screen has gone, so they hold it weakly and do nothing
    // then.
    std::weak_ptr<ui::ViewController> weak = from.weak_from_this();
    sheet->addAction(ui::AlertAction::actionWithTitle(
        ui::Localized("strlocMediaPicker_PickerMedia_Image"), ui::AlertActionStyle::Default, [weak, existing, done](ui::AlertAction&) {
            if (auto self = weak.lock()) pickPicture(*self, existing, done);
        }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocMediaPicker_PickerMedia_Document"),
                                                      ui::AlertActionStyle::Default,
                                                      [weak, existing, done](ui::AlertAction&) {
                                                          if (auto self = weak.lock()) pickDocument(*self, existing, done);
                                                      }));
    // Inside a navigation stack the controller of the stack presents the sheet; a screen shown on
    // its own presents it itself.
    ui::ViewController* presenter = from.navigationController() ? static_cast<ui::ViewController*>(from.navigationController()) : &from;
    presenter->presentViewController(sheet, true);
}

}  // namespace content_ui
