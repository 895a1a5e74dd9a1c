#pragma once
// Values of the video-session kit: errors, streams, camera positions and the
// capture format. Main thread only unless a comment says otherwise.
#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

namespace pf::video {

inline constexpr char kVideoErrorDomain[] = "video";

enum VideoErrorCode : std::int64_t {
    kErrorInvalidArgument = 1,  // empty key, session id or token; a malformed hub address
    kErrorNotConnected = 2,     // the operation needs a connected session
    kErrorAlreadyConnected = 3,
    kErrorConnectionFailed = 4,  // the hub cannot be reached or the link was lost
    kErrorWrongKey = 5,
    kErrorUnknownSession = 6,
    kErrorInvalidToken = 7,
    kErrorUnknownStream = 8,
    kErrorAlreadyPublishing = 9,
    kErrorRefused = 10,  // any other refusal by the hub
};

// The error's description is readable text for a log line or an alert.
pf::Error videoError(VideoErrorCode code, std::string description);

// A published stream as the session announces it. Its flags follow the
// publisher's changes while the stream lives.
class Stream {
public:
    Stream(std::string streamId, std::string name, bool hasAudio, bool hasVideo)
        : streamId_(std::move(streamId)), name_(std::move(name)), hasAudio_(hasAudio), hasVideo_(hasVideo) {}

    const std::string& streamId() const { return streamId_; }
    // The publishing member's id: the hub names every stream after the member
    // its token was issued for.
    const std::string& name() const { return name_; }
    bool hasAudio() const { return hasAudio_; }
    bool hasVideo() const { return hasVideo_; }

    void setFlags(bool hasAudio, bool hasVideo) {
        hasAudio_ = hasAudio;
        hasVideo_ = hasVideo;
    }

private:
    std::string streamId_;
    std::string name_;
    bool hasAudio_;
    bool hasVideo_;
};

enum class CameraPosition : int { Back = 1, Front = 2 };

struct CaptureFormat {
    int width = 320;
    int height = 240;
    int framesPerSecond = 15;
    int jpegQuality = 70;
};

// Audio on the wire: 16 kHz mono signed 16-bit little-endian PCM.
inline constexpr int kAudioSampleRate = 16000;

}  // namespace pf::video
