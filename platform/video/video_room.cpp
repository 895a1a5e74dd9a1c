#include "platform/video/video_room.h"

#include <algorithm>

#include "platform/foundation/log.h"
#include "platform/http/http_client.h"

namespace pf::video {

// The session's, the publisher's and the subscribers' listener, turned into room events.
class Room::Bridge : public SessionListener, public PublisherListener, public SubscriberListener {
public:
    explicit Bridge(Room& room) : room_(room) {}

    void sessionDidConnect(Session& session) override {
        if (room_.options_.localMedia) {
            if (auto error = session.publish(*room_.options_.localMedia))
                pf::logLine("video: cannot publish in the room: " + error->description);
        }
        room_.listener_->roomDidConnect(room_);
    }
    void sessionDidDisconnect(Session&) override { room_.ended(std::nullopt); }
    void sessionDidFail(Session&, const pf::Error& error) override {
        room_.remotes_.clear();
        room_.listener_->roomDidFailToConnect(room_, error);
    }
    void streamCreated(Session& session, const std::shared_ptr<Stream>& stream) override {
        Remote remote;
        remote.participant =
            RemoteParticipant{stream->name(), stream->streamId(), stream->hasAudio(), stream->hasVideo()};
        remote.stream = stream;
        remote.subscriber = std::make_unique<Subscriber>(stream, this);
        if (auto error = session.subscribe(*remote.subscriber)) {
            pf::logLine("video: cannot subscribe in the room: " + error->description);
            remote.subscriber.reset();
        }
        room_.remotes_.push_back(std::move(remote));
        room_.listener_->participantDidConnect(room_, room_.remotes_.back().participant);
    }
    void streamDestroyed(Session&, const std::shared_ptr<Stream>& stream) override {
        auto it = std::find_if(room_.remotes_.begin(), room_.remotes_.end(),
                               [&](const Remote& r) { return r.stream == stream; });
        if (it == room_.remotes_.end()) return;
        RemoteParticipant participant = it->participant;
        bool hadVideo = it->subscriber != nullptr;
        room_.remotes_.erase(it);
        if (hadVideo) room_.listener_->didUnsubscribeFromVideo(room_, participant);
        room_.listener_->participantDidDisconnect(room_, participant);
    }
    void publisherDidFail(Publisher&, const pf::Error& error) override {
        pf::logLine("video: the room's local media failed: " + error.description);
    }
    void subscriberDidConnect(Subscriber& subscriber) override {
        for (auto& r : room_.remotes_)
            if (r.subscriber.get() == &subscriber)
                return room_.listener_->didSubscribeToVideo(room_, r.participant, subscriber.view());
    }
    void subscriberDidFail(Subscriber& subscriber, const pf::Error& error) override {
        pf::logLine("video: a room participant cannot be shown: " + error.description);
        for (auto& r : room_.remotes_)
            if (r.subscriber.get() == &subscriber) r.subscriber.reset();
    }

private:
    Room& room_;
};

Room::Room(HubConfig hub, RoomListener* listener)
    : hub_(std::move(hub)), listener_(listener), bridge_(std::make_unique<Bridge>(*this)) {}

Room::~Room() {
    remotes_.clear();
    session_.reset();
}

pf::OptError Room::connect(RoomConnectOptions options) {
    if (session_ && session_->state() != Session::State::Disconnected)
        return videoError(kErrorAlreadyConnected, "The room is already connected.");
    if (options.roomName.empty()) return videoError(kErrorInvalidArgument, "No room name.");
    options_ = std::move(options);
    remotes_.clear();
    session_ = std::make_unique<Session>(hub_, sessionIdForRoom(options_.roomName), bridge_.get());
    return session_->connect(options_.token);
}

void Room::disconnect() {
    if (session_) session_->disconnect();
}

void Room::ended(const pf::OptError& error) {
    std::vector<Remote> gone;
    gone.swap(remotes_);
    for (auto& r : gone)
        if (r.subscriber) listener_->didUnsubscribeFromVideo(*this, r.participant);
    listener_->roomDidDisconnect(*this, error);
}

bool Room::isConnected() const {
    return session_ && session_->state() == Session::State::Connected;
}

std::string Room::localIdentity() const {
    return session_ ? session_->memberId() : std::string();
}

std::vector<RemoteParticipant> Room::remoteParticipants() const {
    std::vector<RemoteParticipant> out;
    for (const auto& r : remotes_) out.push_back(r.participant);
    return out;
}

void fetchRoomToken(const std::string& tokenUrl, const std::string& idToken,
                    std::function<void(std::optional<std::string>, pf::OptError)> done) {
    pf::http::Request request(tokenUrl);
    request.headers.set("Authorization", "Bearer " + idToken);
    request.timeout = std::chrono::seconds(15);
    pf::http::Client::shared().send(std::move(request), [done = std::move(done)](pf::http::Response response) {
        if (response.ok() && !response.body.empty()) return done(response.text(), std::nullopt);
        if (response.error) return done(std::nullopt, response.error);
        done(std::nullopt,
             videoError(kErrorRefused, "The token route answered " + std::to_string(response.statusCode) + "."));
    });
}

}  // namespace pf::video
