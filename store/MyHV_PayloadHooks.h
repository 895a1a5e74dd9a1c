#pragma once
// What the payload wrappers (MyHV_Image, MyHV_Video, MyHV_Pdf, MyHV_Document)
// need beyond the viewers and the picture decoder of model/MyHV_ServiceHooks.h:
// the app bundle's resources, video frames and reading the bytes behind an
// address. The layers that own these (app shell, media) set the instances;
// with none set, nothing is found.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Picture.h"
#include "model/MyHV_ServiceHooks.h"
#include "platform/foundation/error.h"

namespace MyHV_Hooks {

// The app bundle (resources/).
class Bundle : public Settable<Bundle> {
public:
    virtual ~Bundle() = default;
    // Path of the resource "<name>.<type>", or nothing when the bundle has none.
    virtual std::optional<std::string> pathForResource(const std::string& name, const std::string& type) = 0;
};

// Frames of a video file (media layer).
class VideoFrames : public Settable<VideoFrames> {
public:
    struct Frame {
        MyHV_PicturePtr picture;  // null when no frame could be made
        pf::OptError error;
    };
    virtual ~VideoFrames() = default;
    // The frame at `seconds` (time scale `timescale`) with the track's preferred
    // transform applied, scaled to fit maxWidth by maxHeight.
    virtual Frame frameAt(const std::string& path, double seconds, std::int32_t timescale, double maxWidth,
                          double maxHeight) = 0;
};

// Reads the bytes behind an address without blocking the caller. `done` runs
// on the main queue exactly once. The default (no instance set) reads http and
// https addresses with the platform's HTTP client; a status other than 2xx is
// an error.
class AddressReader : public Settable<AddressReader> {
public:
    using Done = std::function<void(std::shared_ptr<const std::vector<std::uint8_t>> bytes, pf::OptError error)>;
    virtual ~AddressReader() = default;
    virtual void read(const std::string& address, Done done) = 0;
};

// Reads through the instance when one is set, else with the HTTP client.
void readAddress(const std::string& address, AddressReader::Done done);

}  // namespace MyHV_Hooks
