#pragma once
// Still frames of a video file: the frame shown at a time, fitted into a
// size. The blocking call may run on any thread except Qt's main thread (it
// waits for a media player that runs on a thread of its own); the async call
// runs on a background queue and answers on the main queue.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/image.h"

namespace media {

inline constexpr char kVideoErrorDomain[] = "media.video";

struct StillFrame {
    std::optional<ui::Image> image;
    pf::OptError error;
};

// maxSize zero: the frame's own size. A time past the end gives the last frame.
StillFrame stillFrameNow(const std::string& path, double seconds, ui::Size maxSize = {});
void stillFrame(std::string path, double seconds, ui::Size maxSize, std::function<void(StillFrame)> done);

}  // namespace media
