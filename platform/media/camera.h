#pragma once
// Taking a picture or a short video. With a video input the camera is used
// (Qt Multimedia); without one a synthetic source draws a test pattern, so
// the flows that take pictures still work on machines with no camera. A
// capture is "unavailable" only when neither is possible. Start on the main
// thread; every completion runs on the main queue exactly once.
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/image.h"

namespace media {

inline constexpr char kCameraErrorDomain[] = "media.camera";

enum class CaptureSource { Camera, Synthetic, Unavailable };

class CameraCapture {
public:
    using PictureDone = std::function<void(std::optional<ui::Image> picture, pf::OptError error)>;
    using VideoDone = std::function<void(std::optional<std::string> path, pf::OptError error)>;

    static CaptureSource pictureSource();
    static CaptureSource videoSource();
    static void capturePicture(PictureDone done);
    // Records about `seconds` into a new file of the temporary folder; the
    // caller owns (and removes) the file.
    static void captureVideo(double seconds, VideoDone done);
    // Tests force the synthetic source on machines that have a camera.
    static void setForceSynthetic(bool force);
};

// A test pattern picture: colour bars with a frame number.
ui::Image testPatternImage(ui::Size size, int frameNumber = 0);

// Writes a clip of `frames` test-pattern frames (320x240, 30 per second, JPEG
// in a QuickTime or AVI file by the path's extension), with a test tone in AAC
// when asked (QuickTime only), with GStreamer's command-line tool. Blocking;
// run it off the main thread.
pf::OptError makeTestPatternClip(const std::string& path, int frames, bool withSound = false);
bool canMakeTestPatternClip();

}  // namespace media
