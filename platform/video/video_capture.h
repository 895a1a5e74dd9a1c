#pragma once
// Where a publisher's pictures and sound come from. With a video input Qt
// Multimedia's camera is used, otherwise a synthetic test pattern: the
// member's colour, a moving bar along the top, a frame counter and the camera
// position. With an audio input the microphone is used, otherwise a tone.
#include <cstdint>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/image.h"
#include "platform/video/video_types.h"

namespace pf::video {

// A steady colour per member id (the middle of every synthetic frame).
ui::Color memberColor(const std::string& memberId);

// One synthetic frame. Any thread.
ui::Image testPatternFrame(const std::string& memberId, CameraPosition position, std::int64_t frameNumber,
                           const CaptureFormat& format);

// samples of the member's tone (16 kHz PCM, s16le) starting at sample `start`.
std::string testTone(const std::string& memberId, std::int64_t start, int samples);

bool hasCamera();
bool hasMicrophone();
// Tests force the synthetic sources on machines that have devices.
void setForceSyntheticCapture(bool force);
// Also keeps received sound silent.
bool syntheticCaptureForced();

}  // namespace pf::video
