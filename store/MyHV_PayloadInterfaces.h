#pragma once
// What the payload wrappers (MyHV_Image, MyHV_Video, MyHV_Pdf, MyHV_Document)
// need beyond the viewers of model/MyHV_RecordInterfaces.h: the app bundle's
// resources, video frames and reading the bytes behind an address. The screens
// that make a wrapper hand it the app's MyHV_PayloadServices; a wrapper asked
// for one that is not wired throws std::logic_error naming it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Picture.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"

namespace MyHV_RecordInterfaces {

// The app bundle (resources/).
class Bundle {
public:
    virtual ~Bundle() = default;
    // Path of the resource "<name>.<type>", or nothing when the bundle has none.
    virtual std::optional<std::string> pathForResource(const std::string& name, const std::string& type) = 0;
};

// Frames of a video file (media layer).
class VideoFrames {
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
// on the main queue exactly once.
class AddressReader {
public:
    using Done = std::function<void(std::shared_ptr<const std::vector<std::uint8_t>> bytes, pf::OptError error)>;
    virtual ~AddressReader() = default;
    virtual void read(const std::string& address, Done done) = 0;
};

// Reads http and https addresses with the platform's HTTP client; a status other than 2xx is an error.
class HttpAddressReader final : public AddressReader {
public:
    void read(const std::string& address, Done done) override;
};

}  // namespace MyHV_RecordInterfaces

// The app's instances of what the payload wrappers call.
struct MyHV_PayloadServices {
    std::shared_ptr<MyHV_RecordInterfaces::Viewers> viewers;
    std::shared_ptr<MyHV_RecordInterfaces::Bundle> bundle;
    std::shared_ptr<MyHV_RecordInterfaces::VideoFrames> videoFrames;
    std::shared_ptr<MyHV_RecordInterfaces::AddressReader> addressReader;

    // The member, std::logic_error "<who>: <what> is not wired" when it (or the bundle itself) is null.
    template <class I>
    static I& require(const std::shared_ptr<const MyHV_PayloadServices>& services,
                      std::shared_ptr<I> MyHV_PayloadServices::*member, const char* who, const char* what) {
        if (!services || !((*services).*member)) notWired(who, what);
        return *((*services).*member);
    }
    [[noreturn]] static void notWired(const char* who, const char* what);
};

using MyHV_PayloadServicesPtr = std::shared_ptr<const MyHV_PayloadServices>;
