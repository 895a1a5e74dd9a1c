#include "chat_engine_ui/chat_group_shared.h"

#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"

namespace chat {

void setRightButtonEnabled(ui::ViewController& screen, const std::shared_ptr<ui::BarButtonItem>& button, bool enabled) {
    if (!button || button->isEnabled() == enabled) return;
    button->setEnabled(enabled);
    // Setting the item again is what makes the bar rebuild its button.
    if (screen.navigationItem().rightBarButtonItem() == button.get()) screen.navigationItem().setRightBarButtonItem(button);
}

std::string trimGroupName(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<ui::Image> pickedGroupPhoto(const std::string& path) {
    pf::logLine("picked file: " + path.substr(path.find_last_of('/') + 1));
    auto bytes = pf::readWholeFile(path);
    // decode applies the file's orientation.
    auto decoded = bytes ? pf::image::decode(pf::image::Bytes(bytes->begin(), bytes->end())) : std::nullopt;
    if (!decoded) {
        pf::logLine("The picked file is not a picture");
        return std::nullopt;
    }
    return toScreenImage(pf::image::fit(*decoded, kGroupPhotoSide, kGroupPhotoSide));
}

void pickGroupPhoto(ui::ViewController& presenter, std::function<void(const ui::Image&)> picked) {
    media::Pickers::pick(presenter, media::PickerKind::PictureLibrary, [picked](std::optional<std::string> path) {
        if (!path) return;
        if (auto photo = pickedGroupPhoto(*path)) picked(*photo);
    });
}

std::optional<pf::image::Image> toEngineImage(const ui::Image& image) {
    auto png = image.pngData();
    if (png.empty()) return std::nullopt;
    return pf::image::decode(pf::image::Bytes(png.begin(), png.end()));
}

std::optional<ui::Image> toScreenImage(const std::optional<pf::image::Image>& image) {
    if (!image) return std::nullopt;
    auto png = pf::image::encodePNG(*image);
    return png ? ui::Image::fromBytes(*png) : std::nullopt;
}

ui::Image groupPhotoPlaceholder() {
    auto image = ui::Image::named("group-conversation-avatar.png");
    return image ? *image : ui::Image::filled(ui::Size{120, 120}, ui::Color::lightGrayColor());
}

void presentGroupPhotoMenu(ui::ViewController& presenter, ui::View& anchor, const std::optional<PhotoMenuAction>& first,
                           std::function<void()> takePhoto, std::function<void()> chooseExisting) {
    auto text = [](const std::string& key) { return ui::LocalizedWithDefault(key, key); };
    auto sheet = ui::AlertController::alertControllerWithTitle("", text("Change Profile Photo"),
                                                               ui::AlertControllerStyle::ActionSheet);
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
    sheet->popoverPresentationController().sourceView = &anchor;
    sheet->popoverPresentationController().sourceRect = anchor.bounds();
    presenter.presentViewController(sheet, true);
}

}  // namespace chat
