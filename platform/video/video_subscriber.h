#pragma once
// One remote stream received from a session: its frames are decoded off the
// main thread and shown in the view; its sound plays when the machine has an
// audio output. Main thread only.
#include <cstdint>
#include <memory>

#include "platform/foundation/error.h"
#include "platform/video/video_types.h"
#include "platform/video/video_view.h"

namespace pf::video {

struct SessionCore;
class Subscriber;

// Callbacks arrive on the main queue.
class SubscriberListener {
public:
    virtual ~SubscriberListener() = default;
    virtual void subscriberDidConnect(Subscriber& subscriber) = 0;
    virtual void subscriberDidFail(Subscriber& subscriber, const pf::Error& error) = 0;
};

class Subscriber {
public:
    // The listener must outlive the subscriber. Destroying a subscribed
    // subscriber unsubscribes it.
    Subscriber(std::shared_ptr<Stream> stream, SubscriberListener* listener);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::shared_ptr<Stream> stream() const { return stream_; }
    // The view the stream's video shows in.
    std::shared_ptr<VideoFrameView> view() const { return view_; }

    struct Stats {
        std::uint64_t videoFramesReceived = 0;
        std::uint64_t videoFramesDecoded = 0;
        std::uint64_t audioBytesReceived = 0;
        std::int64_t totalLatencyMicros = 0;  // capture to decoded picture, summed
        std::int64_t maxLatencyMicros = 0;
    };
    // Any thread.
    Stats stats() const;

    struct Shared;  // video_session_p.h

private:
    friend class Session;
    friend struct SessionCore;
    std::shared_ptr<Stream> stream_;
    SubscriberListener* listener_;
    std::shared_ptr<VideoFrameView> view_;
    std::shared_ptr<Shared> shared_;
    std::weak_ptr<SessionCore> session_;
};

}  // namespace pf::video
