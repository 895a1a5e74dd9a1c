#include "chat_ui/MyChatPictureChoice.h"

#include <string>

#include "screen_parts/MyImageResize.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatManagers.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/localized.h"

void MyChatPictureChoice::start(ui::ViewController& presenter) {
    std::weak_ptr<MyChatPictureChoice> weakSelf = weak_from_this();
    std::weak_ptr<ui::ViewController> weakPresenter = presenter.weak_from_this();
    media::Pickers::pick(presenter, media::PickerKind::PictureLibrary,
                         [weakSelf, weakPresenter](std::optional<std::string> path) {
                             auto self = weakSelf.lock();
                             auto screen = weakPresenter.lock();
                             if (!self || !screen || !path) return;
                             auto image = ui::Image::fromFile(*path);
                             if (!image)
                                 return MyChatManagers::alertConnectionError();
                             auto crop = std::make_shared<media::CropViewController>(media::CropStyle::Circular, *image);
                             crop->setAspectRatioPreset(media::AspectRatioPreset::Square);
                             crop->setResetAspectRatioEnabled(false);
                             crop->setAspectRatioPickerButtonHidden(true);
                             crop->setDelegate(std::static_pointer_cast<media::CropViewControllerDelegate>(self));
                             screen->presentViewController(crop, true);
                         });
}

void MyChatPictureChoice::cropViewControllerDidCropToImage(media::CropViewController& controller,
                                                           const ui::Image& image, ui::Rect, int) {
    cropped(controller, image);
}

void MyChatPictureChoice::cropViewControllerDidCropToCircularImage(media::CropViewController& controller,
                                                                   const ui::Image& image, ui::Rect, int) {
    cropped(controller, image);
}

void MyChatPictureChoice::cropped(media::CropViewController& controller, const ui::Image& image) {
    controller.dismissViewControllerAnimated(true);
    if (chosen_) chosen_(image);
}

std::pair<MyChatPictureChoice::Bytes, MyChatPictureChoice::Bytes> MyChatPictureChoice::encode(
    const std::optional<ui::Image>& image) {
    if (!image) return {};
    using Quality = MyImageResize::InterpolationQuality;
    ui::Image large = MyImageResize::resizedImage(*image, ui::Size{800, 800}, Quality::High);
    ui::Image thumbnail = MyImageResize::resizedImage(*image, ui::Size{200, 200}, Quality::High);
    return {media::encodePng(large), media::encodePng(thumbnail)};
}
