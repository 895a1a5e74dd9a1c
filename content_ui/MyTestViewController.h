#pragma once
// Developer test beds, opened from the debug settings page only:
// - MyTestViewController: a video-room test screen on the thin room layer; previews the own camera,
//   joins a named test room, shows up to two remote participants and plays a sample clip while the
//   member is alone.
// - MyFilesViewController: a video-session test screen that joins one test session, publishes the own
//   camera and shows up to two incoming streams.
// Neither carries a key, session id or token: the hub and its key come from the server constants and
// the room token from the back end's loopback token route, asked with the member's ID token.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/video_view.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"
#include "platform/video/video_room.h"
#include "platform/video/video_session.h"

class QMediaPlayer;
class MyHeaderScreenView;

class PlatformUtils {
public:
    // This build never runs on a simulator.
    static bool isSimulator() { return false; }
};

class TokenUtils {
public:
    using Completion = std::function<void(std::optional<std::string> token, pf::OptError error)>;
    // One GET of the address with the signed-in member's ID token as bearer; completion on the main queue.
    static void retrieveAccessTokenFromURL(const std::string& address, Completion completion);
};

// A view that shows a player's video: the sample clip behind the room test screen's controls.
class AVPlayerView : public media::VideoView {
public:
    // Plays the file, over and over, once play() is called.
    explicit AVPlayerView(const std::string& path);
    ~AVPlayerView() override;
    void play();
    void pause();
    bool isPlaying() const;

private:
    std::unique_ptr<QMediaPlayer> player_;
};

class MyTestViewController : public ui::ViewController,
                             public pf::video::RoomListener,
                             public pf::video::PublisherListener {
public:
    // Stands for "no token yet": connecting fetches one first.
    static constexpr const char* kTokenPlaceholder = "NO_ACCESS_TOKEN";

    MyTestViewController();
    ~MyTestViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    void connectButtonPressed();
    void disconnectButtonPressed();
    void micButtonPressed();
    // 0 not connected, 1 connecting or alone, 2 with a remote participant.
    void showInterfaceState(int state);
    int interfaceState() const { return state_; }
    bool isSampleVideoPlaying() const { return sampleView_ != nullptr; }
    const std::string& accessToken() const { return accessToken_; }
    void setAccessToken(std::string token) { accessToken_ = std::move(token); }
    // Where the sample clip is (made once from a test pattern); tests point it at their own.
    static void setSampleVideoPath(std::string path);
    pf::video::Room* room() const { return room_.get(); }
    ui::View& video01() { return *video01_; }
    ui::View& video02() { return *video02_; }
    std::string slotIdentity(int slot) const { return slot == 1 ? participant1_ : participant2_; }

    void roomDidConnect(pf::video::Room& room) override;
    void roomDidFailToConnect(pf::video::Room& room, const pf::Error& error) override;
    void roomDidDisconnect(pf::video::Room& room, const pf::OptError& error) override;
    void participantDidConnect(pf::video::Room& room, const pf::video::RemoteParticipant& participant) override;
    void participantDidDisconnect(pf::video::Room& room, const pf::video::RemoteParticipant& participant) override;
    void didSubscribeToVideo(pf::video::Room& room, const pf::video::RemoteParticipant& participant,
                             const std::shared_ptr<pf::video::VideoFrameView>& view) override;
    void didUnsubscribeFromVideo(pf::video::Room& room, const pf::video::RemoteParticipant& participant) override;
    void publisherDidFail(pf::video::Publisher& publisher, const pf::Error& error) override;

private:
    void prepareLocalMedia();
    void connect();
    void startSampleVideo();
    void stopSampleVideo();
    void forgetRoom();
    void clearSlot(int slot);
    int slotOf(const std::string& identity) const;

    std::string accessToken_ = kTokenPlaceholder;
    std::optional<std::string> tokenUrl_;
    std::unique_ptr<pf::video::Room> room_;
    std::unique_ptr<pf::video::Publisher> camera_;
    std::string participant1_, participant2_;
    int state_ = 0;

    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::View> body_, previewView_, video01_, video02_;
    std::shared_ptr<AVPlayerView> sampleView_;
    std::shared_ptr<ui::Button> connectButton_, disconnectButton_, micButton_;
    std::shared_ptr<ui::TextField> roomTextField_;
    std::shared_ptr<ui::Label> roomLabel_;
};

class MyFilesViewController : public ui::ViewController,
                              public pf::video::SessionListener,
                              public pf::video::PublisherListener,
                              public pf::video::SubscriberListener {
public:
    // The test session every copy of this screen joins.
    static constexpr const char* kTestRoom = "files-test";

    MyFilesViewController();
    ~MyFilesViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    pf::video::Session* session() const { return session_.get(); }
    pf::video::Publisher* publisher() const { return publisher_.get(); }
    ui::View& subscriber01() { return *subscriber01_; }
    ui::View& subscriber02() { return *subscriber02_; }
    std::size_t subscriberCount() const { return subscribers_.size(); }

    void sessionDidConnect(pf::video::Session& session) override;
    void sessionDidDisconnect(pf::video::Session& session) override;
    void sessionDidFail(pf::video::Session& session, const pf::Error& error) override;
    void streamCreated(pf::video::Session& session, const std::shared_ptr<pf::video::Stream>& stream) override;
    void streamDestroyed(pf::video::Session& session, const std::shared_ptr<pf::video::Stream>& stream) override;
    void publisherDidFail(pf::video::Publisher& publisher, const pf::Error& error) override;
    void subscriberDidConnect(pf::video::Subscriber& subscriber) override;
    void subscriberDidFail(pf::video::Subscriber& subscriber, const pf::Error& error) override;

private:
    void connectToAnOpenTokSession();

    std::unique_ptr<pf::video::Session> session_;
    std::unique_ptr<pf::video::Publisher> publisher_;
    std::vector<std::unique_ptr<pf::video::Subscriber>> subscribers_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::View> body_, subscriber01_, subscriber02_;
};
