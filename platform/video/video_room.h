#pragma once
// A thin "room" over a video session, for the developer test screens: join a
// named test room with a token from the back end's loopback token route,
// publish the local camera and microphone, and hear about the other
// participants, each subscribed at once. Main thread only; callbacks arrive
// on the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video_session.h"

namespace pf::video {

class Room;

struct RemoteParticipant {
    std::string identity;  // the member id
    std::string streamId;
    bool hasAudio = false;
    bool hasVideo = false;
};

class RoomListener {
public:
    virtual ~RoomListener() = default;
    virtual void roomDidConnect(Room& room) = 0;
    virtual void roomDidFailToConnect(Room& room, const pf::Error& error) = 0;
    // error: nothing after disconnect(), the reason when the link dropped.
    virtual void roomDidDisconnect(Room& room, const pf::OptError& error) = 0;
    virtual void participantDidConnect(Room& room, const RemoteParticipant& participant) = 0;
    virtual void participantDidDisconnect(Room& room, const RemoteParticipant& participant) = 0;
    // The view shows the participant's video until didUnsubscribeFromVideo.
    virtual void didSubscribeToVideo(Room& room, const RemoteParticipant& participant,
                                     const std::shared_ptr<VideoFrameView>& view) = 0;
    virtual void didUnsubscribeFromVideo(Room& room, const RemoteParticipant& participant) = 0;
};

struct RoomConnectOptions {
    std::string token;
    std::string roomName;             // 1 to 64 letters, digits, '-' or '_'
    Publisher* localMedia = nullptr;  // published when set; must outlive the room
};

class Room {
public:
    static std::string sessionIdForRoom(const std::string& roomName) { return "room:" + roomName; }

    // The listener must outlive the room.
    Room(HubConfig hub, RoomListener* listener);
    ~Room();

    pf::OptError connect(RoomConnectOptions options);
    void disconnect();

    bool isConnected() const;
    const std::string& name() const { return options_.roomName; }
    std::string localIdentity() const;
    std::vector<RemoteParticipant> remoteParticipants() const;

private:
    class Bridge;
    void ended(const pf::OptError& error);
    struct Remote {
        RemoteParticipant participant;
        std::shared_ptr<Stream> stream;
        std::unique_ptr<Subscriber> subscriber;
    };

    HubConfig hub_;
    RoomListener* listener_;
    RoomConnectOptions options_;
    std::vector<Remote> remotes_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Session> session_;
};

// Asks the back end's loopback token route (GET tokenUrl with the member's ID
// token as bearer) for a test-room token; done runs on the main queue.
void fetchRoomToken(const std::string& tokenUrl, const std::string& idToken,
                    std::function<void(std::optional<std::string> token, pf::OptError error)> done);

}  // namespace pf::video
