#pragma once
// The member's own camera and microphone, published on a session. Capture
// starts when the publisher is made (the view previews it); frames go to the
// hub only while published, encoded off the main thread. Main thread only.
#include <memory>
#include <string>

#include "platform/foundation/error.h"
#include "platform/video/video_types.h"
#include "platform/video/video_view.h"

namespace pf::video {

struct SessionCore;
class Publisher;

// Callbacks arrive on the main queue.
class PublisherListener {
public:
    virtual ~PublisherListener() = default;
    virtual void publisherDidFail(Publisher& publisher, const pf::Error& error) = 0;
    virtual void publisherStreamCreated(Publisher& publisher, const std::shared_ptr<Stream>& stream) {}
};

struct PublisherSettings {
    std::string name;  // display name; the hub names the stream after the member anyway
    CaptureFormat format;
    CameraPosition cameraPosition = CameraPosition::Front;
};

class Publisher {
public:
    // The listener must outlive the publisher.
    Publisher(PublisherListener* listener, PublisherSettings settings);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    const std::string& name() const { return settings_.name; }
    // The camera preview (mirrored for the front camera).
    std::shared_ptr<VideoFrameView> view() const { return view_; }
    bool publishAudio() const;
    void setPublishAudio(bool publish);
    bool publishVideo() const;
    void setPublishVideo(bool publish);
    CameraPosition cameraPosition() const { return position_; }
    void setCameraPosition(CameraPosition position);
    // The published stream; nothing before the hub confirmed it.
    std::shared_ptr<Stream> stream() const { return stream_; }
    bool usesSyntheticCamera() const;

    struct Shared;  // video_session_p.h

private:
    friend class Session;
    friend struct SessionCore;
    PublisherListener* listener_;
    PublisherSettings settings_;
    CameraPosition position_;
    std::shared_ptr<VideoFrameView> view_;
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<Shared> shared_;
    std::weak_ptr<SessionCore> session_;
};

}  // namespace pf::video
