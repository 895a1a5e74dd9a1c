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

#include "chat_engine_ui/chat_image_view_util.h"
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

// Where a new group photo comes from. Either way the member edits it on the
// cropping screen before it counts.
enum class GroupPhotoSource { Camera, Library };
// Takes a camera picture or asks the picture library for a file, presents the
// cropping screen over the presenter, and hands the confirmed crop over,
// fitted. A cancel anywhere, a missing camera or a file that is no picture
// hands nothing over.
void pickGroupPhoto(ui::ViewController& presenter, GroupPhotoSource source,
                    std::function<void(const ui::Image& photo)> picked);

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
