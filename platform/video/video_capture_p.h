#pragma once
// Capture sources behind a publisher. Frames and sound reach the sink on a
// capture thread (the microphone's on the main thread), so sinks must be cheap
// and thread-safe; sources start and stop on the main thread.
#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "platform/video/video_types.h"

namespace pf::video {

class VideoCapturer {
public:
    using Sink = std::function<void(const QImage& frame, std::int64_t captureMicros)>;
    virtual ~VideoCapturer() = default;
    virtual void setPosition(CameraPosition position) = 0;
    // The member id the synthetic pattern draws (known once connected).
    virtual void setMemberId(const std::string& memberId) = 0;
    virtual bool isSynthetic() const = 0;
};

class AudioCapturer {
public:
    using Sink = std::function<void(std::string pcm, std::int64_t captureMicros)>;
    virtual ~AudioCapturer() = default;
};

std::unique_ptr<VideoCapturer> makeVideoCapturer(const std::string& memberId, CameraPosition position,
                                                 const CaptureFormat& format, VideoCapturer::Sink sink);
std::unique_ptr<AudioCapturer> makeAudioCapturer(const std::string& memberId, AudioCapturer::Sink sink);

}  // namespace pf::video
