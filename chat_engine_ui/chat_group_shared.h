#pragma once
// What the group screens share: the group name as typed (spaces and tabs at
// both ends dropped), a picked photo turned upright and fitted within
// 1200 x 1200 (never enlarged), the photo menu of the creation and info
// screens, and the hand-over between the screens' pictures and the engine's.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/image.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace chat {

inline constexpr int kGroupPhotoSide = 1200;

// Turns the screen's right bar button on or off; the bar redraws it.
void setRightButtonEnabled(ui::ViewController& screen, const std::shared_ptr<ui::BarButtonItem>& button, bool enabled);

// Spaces and tabs trimmed from both ends (line breaks are kept).
std::string trimGroupName(const std::string& text);

// The picture of a picked file, upright and fitted; nothing when the file is not a picture.
std::optional<ui::Image> pickedGroupPhoto(const std::string& path);
// Asks the picture library for a file and hands its fitted picture over (nothing on a cancel).
void pickGroupPhoto(ui::ViewController& presenter, std::function<void(const ui::Image& photo)> picked);

std::optional<pf::image::Image> toEngineImage(const ui::Image& image);
std::optional<ui::Image> toScreenImage(const std::optional<pf::image::Image>& image);
// "group-conversation-avatar": the picture of a group without a photo.
ui::Image groupPhotoPlaceholder();

// The action sheet of a photo place: message "Change Profile Photo"; the optional first action
// ("Show Photo" or "Remove Photo"), then "Photo", "Photo from library" and "Cancel". The texts are
// keys of the app's main table (an untranslated key shows as itself).
struct PhotoMenuAction {
    std::string key;
    bool destructive = false;
    std::function<void()> run;
};
void presentGroupPhotoMenu(ui::ViewController& presenter, ui::View& anchor, const std::optional<PhotoMenuAction>& first,
                           std::function<void()> takePhoto, std::function<void()> chooseExisting);

}  // namespace chat
