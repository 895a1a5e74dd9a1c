/*
 * Lets one test play several people in a video room. The fixture opens a back end in a temporary
 * folder and supplies the hub's address and room tokens; a member built from them owns one session
 * and is its listener. The callbacks store what they are told, while the helper methods start an
 * operation and run the main loop until the matching record appears or the wait ends. A member has
 * to join before it can publish or watch.
 */
#pragma once
// A back end with its video hub, and members that record what their session,
// publisher and subscribers report.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/video_hub_rooms.h"
#include "platform/foundation/dispatch.h"
#include "platform/video/video_capture.h"
#include "platform/video/video_session.h"
#include "support/test_support.h"

namespace video_test {

inline constexpr char kRoom[] = "room:lab";

class Member : public pf::video::SessionListener,
               public pf::video::PublisherListener,
               public pf::video::SubscriberListener {
public:
    Member(const pf::video::HubConfig& hub, const std::string& sessionId, std::string publisherName = "")
        : session(hub, sessionId, this), publisherName_(std::move(publisherName)) {}

    void sessionDidConnect(pf::video::Session&) override { connected = true; }
    void sessionDidDisconnect(pf::video::Session&) override { ++disconnects; }
    void sessionDidFail(pf::video::Session&, const pf::Error& error) override { failure = error; }
    void streamCreated(pf::video::Session&, const std::shared_ptr<pf::video::Stream>& stream) override {
        created.push_back(stream);
    }
    void streamDestroyed(pf::video::Session&, const std::shared_ptr<pf::video::Stream>& stream) override {
        destroyed.push_back(stream);
    }
    void streamChanged(pf::video::Session&, const std::shared_ptr<pf::video::Stream>& stream) override {
        changed.push_back(stream);
    }
    void publisherDidFail(pf::video::Publisher&, const pf::Error& error) override { publisherFailure = error; }
    void publisherStreamCreated(pf::video::Publisher&, const std::shared_ptr<pf::video::Stream>& s) override {
        ownStream = s;
    }
    void subscriberDidConnect(pf::video::Subscriber& s) override { subscribed.push_back(&s); }
    void subscriberDidFail(pf::video::Subscriber&, const pf::Error& error) override { subscriberFailure = error; }

    // Connects and waits for the outcome; true when connected.
    bool join(const std::string& token) {
        // An error returned by connect() goes into the same field as one reported later, so tests
        // read failure in both cases. If the wait runs out, the result is false and failure stays
        // empty.
        if (auto error = session.connect(token)) {
            failure = *error;
            return false;
        }
        pf::MainRunLoop::runUntil([&] { return connected || failure; });
        return connected;
    }

    // Publishes the camera and waits for the hub to confirm.
    bool publish() {
        pf::video::PublisherSettings settings;
        settings.name = publisherName_;
        publisher = std::make_unique<pf::video::Publisher>(this, settings);
        if (session.publish(*publisher)) return false;
        // ownStream is not cleared anywhere, so a second publish() on the same member would return
        // without waiting for the new stream.
        return pf::MainRunLoop::runUntil([&] { return ownStream != nullptr; });
    }

    // Subscribes to the first announced stream and waits for its first picture.
    pf::video::Subscriber* watchFirstStream() {
        if (!pf::MainRunLoop::runUntil([&] { return !created.empty(); })) return nullptr;
        // The member keeps ownership. The raw pointer handed out stays good when the vector grows,
        // because only the unique_ptr moves, and it ends with the member.
        subscribers.push_back(std::make_unique<pf::video::Subscriber>(created.front(), this));
        auto* s = subscribers.back().get();
        if (session.subscribe(*s)) return nullptr;
        if (!pf::MainRunLoop::runUntil([&] { return s->view()->lastFrame().has_value(); })) return nullptr;
        return s;
    }

    // Declared before publisher and subscribers, so it is destroyed after them.
    pf::video::Session session;
    std::unique_ptr<pf::video::Publisher> publisher;
    std::vector<std::unique_ptr<pf::video::Subscriber>> subscribers;
    bool connected = false;
    // A count and not a flag, so that a test can catch a second report.
    int disconnects = 0;
    pf::OptError failure, publisherFailure, subscriberFailure;
    // Shared ownership keeps a stream readable after its end has been announced, when tests still
    // compare ids.
    std::vector<std::shared_ptr<pf::video::Stream>> created, destroyed, changed;
    std::shared_ptr<pf::video::Stream> ownStream;
    std::vector<pf::video::Subscriber*> subscribed;

private:
    std::string publisherName_;
};

class VideoBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf::video::setForceSyntheticCapture(true);
        // Works on the folder, so it comes before the back end opens there.
        backend::useFastPasswordHashing(dir.path());
        pf::OptError error;
        back = backend::Backend::open(dir.path(), {}, &error);
        ASSERT_TRUE(back) << (error ? error->description : "");
        hub = {back->services().videoHub().address(), back->services().videoHub().serviceKey(), ""};
    }

    std::string roomToken(const std::string& uid) {
        return backend::videoRoomToken(back->services().liveStream(), uid);
    }

    // Declared before back, so the fixture lets go of the back end before the folder.
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> back;
    pf::video::HubConfig hub;
};

// How far apart two colours are, in 0-255 steps of the worst channel.
inline int colourDistance(const ui::Color& a, const ui::Color& b) {
    // Channels are fractions: 0.5 against 0.53 gives 0.03 * 255 = 7.65, and adding 0.5 before the
    // cast rounds that to 8.
    auto d = [](double x, double y) { return static_cast<int>(std::abs(x - y) * 255 + 0.5); };
    return std::max({d(a.red, b.red), d(a.green, b.green), d(a.blue, b.blue)});
}

}  // namespace video_test
