/*
 * Two test screens for live video: one joins a named room and shows up to two remote participants,
 * the other joins a fixed session and shows up to two subscribed streams. Both first need a room
 * token, obtained by trading the signed-in user's ID token at a configured address, and then
 * connect through the video hub. From there the room or session drives the screen through
 * callbacks. In the room screen one state number decides which controls show, and a looping sample
 * clip plays while nobody else is in the room. The clip's path is shared by the whole process, so
 * it is made at most once per successful run.
 */
#include "content_ui/MyTestViewController.h"

#include <QMediaPlayer>
#include <QUrl>

#include <filesystem>

#include "screen_parts/MyScreenParts.h"
#include "content_ui/MyLiveRoom.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/media/camera.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyPendrake.h"

namespace {

// One path for all screens of the process; empty means no clip is known yet. A function-local
// static is created on first use.
std::string& sampleVideoPath() {
    static std::string path;
    return path;
}

// Makes the sample clip once, off the main thread; done gets its path (nothing when it cannot be made).
void withSampleVideo(std::function<void(std::optional<std::string>)> done) {
    // With a known path, or when no clip can be made, done runs before this function returns;
    // otherwise it runs later on the main queue. Callers must be ready for both.
    if (!sampleVideoPath().empty()) return done(sampleVideoPath());
    if (!media::canMakeTestPatternClip()) return done(std::nullopt);
    std::string path = (std::filesystem::temp_directory_path() / "pendrake-sample-clip.avi").string();
    pf::globalQueue().async([path, done] {
        // A clip left in the temporary directory is reused without making it again. Otherwise a
        // result that tests false from makeTestPatternClip counts as success.
        bool made = std::filesystem::exists(path) || !media::makeTestPatternClip(path, 150);
        pf::mainQueue().async([path, done, made] {
            // Stored only on success, so after a failure the next call tries again. The write
            // happens on the main queue, not on the worker.
            if (made) sampleVideoPath() = path;
            done(made ? std::optional<std::string>(path) : std::nullopt);
        });
    });
}

std::shared_ptr<ui::Button> testButton(const std::string& name, const std::string& title) {
    auto button = makeMainButton(name, title);
    return button;
}

std::shared_ptr<ui::View> videoBox(const std::string& name) {
    auto box = std::make_shared<ui::View>();
    box->setAccessibilityIdentifier(name);
    box->setBackgroundColor(ui::Color::withWhite(0.15));
    box->setClipsToBounds(true);
    return box;
}

}  // namespace

// MARK: - Helpers

void TokenUtils::retrieveAccessTokenFromURL(const std::string& address, Completion completion) {
    // The token comes in two steps: the signed-in user's ID token is fetched first and then traded
    // for a room token. Without a signed-in user the error is posted to the main queue, so the
    // completion does not run inside this call.
    auto auth = MyPendrake::auth();
    if (!auth) {
        return pf::mainQueue().async([completion] {
            completion(std::nullopt, pf::Error{"video", 7, "Nobody is signed in."});
        });
    }
    // Passing false means no refresh is forced for the ID token.
    auth->getIDTokenForcingRefresh(
        false, [address, completion](std::optional<std::string> idToken, pf::OptError error) {
            if (!idToken) {
                return pf::mainQueue().async([completion, error] {
                    // The completion must get an error whenever there is no token, so a general
                    // one stands in if the sign-in layer gave none.
                    completion(std::nullopt, error ? error : pf::OptError(pf::Error{"video", 7, "No ID token."}));
                });
            }
            pf::video::fetchRoomToken(address, *idToken, completion);
        });
}

AVPlayerView::AVPlayerView(const std::string& path) : player_(std::make_unique<QMediaPlayer>()) {
    setAccessibilityIdentifier("sampleVideo");
    player_->setVideoSink(videoSink());
    // The clip repeats until it is paused or the view is destroyed. Setting the source does not
    // start it; play() does.
    player_->setLoops(QMediaPlayer::Infinite);
    // fromLocalFile turns a plain path into a file URL; parsed as a URL, a path with a drive
    // letter or special characters would be misread.
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
}

AVPlayerView::~AVPlayerView() {
    player_->stop();
}

void AVPlayerView::play() {
    player_->play();
}

void AVPlayerView::pause() {
    player_->pause();
}

// A paused player and a stopped one both give false.
bool AVPlayerView::isPlaying() const {
    return player_->playbackState() == QMediaPlayer::PlayingState;
}

// MARK: - Video-room test screen

MyTestViewController::MyTestViewController() = default;

MyTestViewController::~MyTestViewController() {
    // The room calls this screen: it goes first.
    room_.reset();
    // connect() hands the room a raw pointer to the camera, so the camera has to outlive the room.
    camera_.reset();
}

// With a path set beforehand withSampleVideo uses it at once and makes no clip. The setting
// reaches every screen of the process; an empty path returns to making one.
void MyTestViewController::setSampleVideoPath(std::string path) {
    sampleVideoPath() = std::move(path);
}

void MyTestViewController::loadView() {
    body_ = std::make_shared<ui::View>();
    body_->setBackgroundColor(ui::Color::withWhite(0.1));
    video01_ = videoBox("video01");
    video02_ = videoBox("video02");
    previewView_ = videoBox("previewView");
    roomTextField_ = std::make_shared<ui::TextField>();
    roomTextField_->setAccessibilityIdentifier("roomTextField");
    roomTextField_->setPlaceholder("Room name");
    roomTextField_->setBackgroundColor(ui::Color::whiteColor());
    roomLabel_ = std::make_shared<ui::Label>();
    roomLabel_->setAccessibilityIdentifier("roomLabel");
    roomLabel_->setText("Room");
    roomLabel_->setTextColor(ui::Color::whiteColor());
    connectButton_ = testButton("connectButton", "Connect");
    disconnectButton_ = testButton("disconnectButton", "Disconnect");
    micButton_ = testButton("micButton", "Mute");
    connectButton_->addTarget(
        ui::TouchUpInside, [a = weakAction(*this, &MyTestViewController::connectButtonPressed)](ui::Control&) { a(); });
    disconnectButton_->addTarget(
        ui::TouchUpInside,
        [a = weakAction(*this, &MyTestViewController::disconnectButtonPressed)](ui::Control&) { a(); });
    micButton_->addTarget(ui::TouchUpInside,
                          [a = weakAction(*this, &MyTestViewController::micButtonPressed)](ui::Control&) { a(); });
    for (const auto& v :
         std::initializer_list<std::shared_ptr<ui::View>>{video01_, video02_, previewView_, roomLabel_, roomTextField_,
                                                          connectButton_, disconnectButton_, micButton_})
        body_->addSubview(v);
    screen_ = std::make_shared<MyHeaderScreenView>(body_);
    // The screen owns the header and, through it, this action; a strong capture would make a cycle
    // that keeps the screen alive.
    screen_->header().setLeftAction([weak = ui::WeakSelf(*this)] {
        if (auto self = weak.lock()) popScreen(*self);
    });
    setView(screen_);
}

void MyTestViewController::viewDidLoad() {
    pf::logLine("Pendrake video room test, room layer over the video hub");
    screen_->header().pageTitle().setText("Video room test");
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tokenUrl_ = configuredRoomTokenUrl();
    showInterfaceState(0);
    // A tap on the background closes the keyboard. The body owns the recognizer, so the handler
    // holds the body weakly.
    auto tap =
        std::make_shared<ui::TapGestureRecognizer>([weak = std::weak_ptr<ui::View>(body_)](ui::TapGestureRecognizer&) {
            if (auto body = weak.lock()) body->endEditing(true);
        });
    body_->addGestureRecognizer(tap);
    prepareLocalMedia();
}

void MyTestViewController::viewDidLayoutSubviews() {
    auto b = body_->bounds();
    // The two boxes share the width with margins and a gap of 8. With w = 360, half is 168: the
    // boxes are 168 by 224, at x = 8 and x = 184, and the second ends at 352.
    double w = b.width(), h = b.height(), half = (w - 24) / 2;
    video01_->setFrame(ui::Rect(8, 8, half, half * 4 / 3));
    video02_->setFrame(ui::Rect(16 + half, 8, half, half * 4 / 3));
    // The video views do not size themselves here, so they are stretched to their box again at
    // each layout.
    for (const auto& box : {video01_, video02_})
        for (const auto& v : box->subviews()) v->setFrame(box->bounds());
    // Sits 8 from the right edge and ends at h - 140, 12 above the row with the room name.
    previewView_->setFrame(ui::Rect(w - 128, h - 300, 120, 160));
    for (const auto& v : previewView_->subviews()) v->setFrame(previewView_->bounds());
    roomLabel_->setFrame(ui::Rect(16, h - 128, 60, 40));
    roomTextField_->setFrame(ui::Rect(80, h - 128, w - 96, 40));
    connectButton_->setFrame(ui::Rect(16, h - 72, w - 32, 48));
    // Shares its place with the connect button, which is never shown in the same state. With w =
    // 360, disconnect covers 16 to 176 and the microphone button 184 to 344.
    disconnectButton_->setFrame(ui::Rect(16, h - 72, (w - 40) / 2, 48));
    micButton_->setFrame(ui::Rect(24 + (w - 40) / 2, h - 72, (w - 40) / 2, 48));
    if (sampleView_) sampleView_->setFrame(b);
}

void MyTestViewController::prepareLocalMedia() {
    // On a simulator camera_ stays null: the room is then joined without local media, and the
    // microphone button does nothing.
    if (PlatformUtils::isSimulator()) return;
    pf::video::PublisherSettings settings;
    camera_ = std::make_unique<pf::video::Publisher>(this, settings);
    auto preview = camera_->view();
    preview->setFrame(previewView_->bounds());
    previewView_->addSubview(preview);
    pf::logLine("Video track created");
    // A tap on the preview switches between the front and the back camera.
    auto tap = std::make_shared<ui::TapGestureRecognizer>([weak = ui::WeakSelf(*this)](ui::TapGestureRecognizer&) {
        auto self = weak.lock();
        if (!self || !self->camera_) return;
        bool front = self->camera_->cameraPosition() == pf::video::CameraPosition::Front;
        self->camera_->setCameraPosition(front ? pf::video::CameraPosition::Back : pf::video::CameraPosition::Front);
    });
    previewView_->addGestureRecognizer(tap);
}

// State 0 is idle, with the room name and Connect. State 1 is connecting or alone in the room,
// with Disconnect only. State 2 is in company, with Disconnect and the microphone button. The
// sample clip is also tied to state 1.
void MyTestViewController::showInterfaceState(int state) {
    state_ = state;
    roomTextField_->setHidden(state != 0);
    connectButton_->setHidden(state != 0);
    roomLabel_->setHidden(state != 0);
    micButton_->setHidden(state != 2);
    disconnectButton_->setHidden(state == 0);
}

void MyTestViewController::connectButtonPressed() {
    // Comes first because it hides Connect, so a second tap cannot start another attempt while the
    // token is on its way.
    showInterfaceState(1);
    body_->endEditing(true);
    // A token fetched earlier stays in accessToken_ and is used again; only the placeholder leads
    // to a request.
    if (accessToken_ != kTokenPlaceholder) return connect();
    pf::logLine("Fetching an access token");
    if (!tokenUrl_) {
        pf::logLine("Error retrieving the access token");
        return showInterfaceState(0);
    }
    ui::WeakSelf weak(*this);
    TokenUtils::retrieveAccessTokenFromURL(*tokenUrl_, [weak](std::optional<std::string> token, pf::OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error || !token) {
            pf::logLine("Error retrieving the access token");
            return self->showInterfaceState(0);
        }
        self->accessToken_ = *token;
        self->connect();
    });
}

// Reached either directly from the button or from the token completion. Each early exit returns to
// state 0, so the user gets the Connect button back.
void MyTestViewController::connect() {
    if (accessToken_ == kTokenPlaceholder) {
        pf::logLine("Please provide a valid token to connect to a room");
        return showInterfaceState(0);
    }
    auto hub = configuredVideoHub();
    if (!hub) {
        pf::logLine("Failed to connect to room, error = no video hub configured");
        return showInterfaceState(0);
    }
    // The room must be stored before connect is called on it, and it takes this screen as its
    // listener.
    room_ = std::make_unique<pf::video::Room>(*hub, this);
    pf::video::RoomConnectOptions options;
    options.token = accessToken_;
    options.roomName = roomTextField_->text();
    options.localMedia = camera_.get();
    // An error returned here means the attempt never got going; a later failure arrives in
    // roomDidFailToConnect. Both paths drop the room and go back to state 0.
    if (auto error = room_->connect(options)) {
        pf::logLine("Failed to connect to room, error = " + error->description);
        forgetRoom();
        return showInterfaceState(0);
    }
    pf::logLine("Attempting to connect to room " + options.roomName);
}

// Only asks the room to leave; the boxes, the clip and the state are cleared when
// roomDidDisconnect arrives. While the token is still being fetched there is no room yet and the
// tap has no effect.
void MyTestViewController::disconnectButtonPressed() {
    if (room_) room_->disconnect();
}

void MyTestViewController::micButtonPressed() {
    if (!camera_) return;
    camera_->setPublishAudio(!camera_->publishAudio());
    // The title names what the next tap does, so it reads "Mute" while sound is being published.
    micButton_->setTitle(camera_->publishAudio() ? "Mute" : "Unmute");
}

void MyTestViewController::forgetRoom() {
    // The room may be the one calling: it goes once that call has returned.
    if (room_) pf::mainQueue().async([gone = std::shared_ptr<pf::video::Room>(std::move(room_))] {});
}

// Returns 1 or 2 for the box a participant holds, or 0 for none. The empty checks keep a blank
// identity from matching a free slot.
int MyTestViewController::slotOf(const std::string& identity) const {
    if (!participant1_.empty() && participant1_ == identity) return 1;
    if (!participant2_.empty() && participant2_ == identity) return 2;
    return 0;
}

// Frees both the name and the picture. Removing a view changes the list, so the loop takes the
// front one until none is left, and does not iterate over it.
void MyTestViewController::clearSlot(int slot) {
    auto& box = slot == 1 ? video01_ : video02_;
    (slot == 1 ? participant1_ : participant2_).clear();
    while (!box->subviews().empty()) box->subviews().front()->removeFromSuperview();
}

void MyTestViewController::roomDidConnect(pf::video::Room& room) {
    pf::logLine("Connected to room " + room.name() + " as " + room.localIdentity());
    auto participants = room.remoteParticipants();
    // Fills the free slots with people already in the room. With three of them, the first two get
    // boxes and the third gets none; the identity test keeps one person from taking both.
    for (const auto& p : participants) {
        if (participant1_.empty()) {
            participant1_ = p.identity;
        } else if (participant2_.empty() && p.identity != participant1_) {
            participant2_ = p.identity;
        }
    }
    if (participants.empty()) {
        // The state has to be 1 before the clip is requested: the completion in startSampleVideo
        // checks it and may run at once when the path is already known.
        showInterfaceState(1);
        startSampleVideo();
    } else {
        showInterfaceState(2);
    }
}

void MyTestViewController::roomDidFailToConnect(pf::video::Room&, const pf::Error& error) {
    pf::logLine("Failed to connect to room, error = " + error.description);
    // Deletion is put off, so the room that is making this call remains valid until it returns.
    forgetRoom();
    showInterfaceState(0);
}

// Takes the screen back to idle, whether the user left or the connection was lost. The room's name
// is read before the room is given up.
void MyTestViewController::roomDidDisconnect(pf::video::Room& room, const pf::OptError& error) {
    pf::logLine("Disconncted from room " + room.name() + ", error = " + (error ? error->description : "(null)"));
    stopSampleVideo();
    clearSlot(1);
    clearSlot(2);
    forgetRoom();
    showInterfaceState(0);
}

void MyTestViewController::participantDidConnect(pf::video::Room& room,
                                                 const pf::video::RemoteParticipant& participant) {
    // Someone given a slot in roomDidConnect keeps it and is not entered twice. With both slots
    // taken, a newcomer stays without one.
    if (!slotOf(participant.identity)) {
        if (participant1_.empty()) {
            participant1_ = participant.identity;
        } else if (participant2_.empty()) {
            participant2_ = participant.identity;
        }
    }
    if (!room.remoteParticipants().empty()) {
        stopSampleVideo();
        showInterfaceState(2);
    }
    pf::logf("Participant %s connected with %d audio and %d video tracks", participant.identity.c_str(),
             participant.hasAudio ? 1 : 0, participant.hasVideo ? 1 : 0);
}

void MyTestViewController::participantDidDisconnect(pf::video::Room& room,
                                                    const pf::video::RemoteParticipant& participant) {
    // A freed slot never keeps the picture of someone whose video no longer comes.
    if (int slot = slotOf(participant.identity)) clearSlot(slot);
    // Counts on the room having removed the leaver from its list before this call. If nobody
    // remains, the screen returns to state 1 first, as the clip needs.
    if (room.remoteParticipants().empty()) {
        showInterfaceState(1);
        startSampleVideo();
    }
    pf::logLine("Room " + room.name() + " participant " + participant.identity + " disconnected");
}

void MyTestViewController::didSubscribeToVideo(pf::video::Room&, const pf::video::RemoteParticipant& participant,
                                               const std::shared_ptr<pf::video::VideoFrameView>& view) {
    pf::logLine("Subscribed to video track for Participant " + participant.identity);
    // The slot must have been given when the participant joined; video from someone without a slot
    // is not shown.
    int slot = slotOf(participant.identity);
    if (!slot) return;
    auto& box = slot == 1 ? video01_ : video02_;
    while (!box->subviews().empty()) box->subviews().front()->removeFromSuperview();
    // Fits the box as it is now; later size changes are followed in viewDidLayoutSubviews.
    view->setFrame(ui::Rect(0, 0, box->bounds().width(), box->bounds().height()));
    box->addSubview(view);
}

// Empties the box but keeps the identity in its slot, unlike clearSlot, so video that the same
// person turns on again returns to the same box.
void MyTestViewController::didUnsubscribeFromVideo(pf::video::Room&, const pf::video::RemoteParticipant& participant) {
    pf::logLine("Unsubscribed from video track for Participant " + participant.identity);
    int slot = slotOf(participant.identity);
    if (!slot) return;
    auto& box = slot == 1 ? video01_ : video02_;
    while (!box->subviews().empty()) box->subviews().front()->removeFromSuperview();
}

void MyTestViewController::publisherDidFail(pf::video::Publisher&, const pf::Error& error) {
    pf::logLine("Failed to add video track: " + error.description);
}

void MyTestViewController::startSampleVideo() {
    // A second start without a stop in between resumes the existing view and does not build
    // another.
    if (sampleView_) {
        pf::logLine("Using an already prepared AVPlayer");
        return sampleView_->play();
    }
    ui::WeakSelf weak(*this);
    // Two requests can be pending together; the check on sampleView_ lets the first to finish
    // create the view and the other do nothing.
    withSampleVideo([weak](std::optional<std::string> path) {
        auto self = weak.lock();
        // Someone may have joined while the clip was being made.
        if (!self || !path || self->state_ != 1 || self->sampleView_) return;
        self->sampleView_ = std::make_shared<AVPlayerView>(*path);
        self->sampleView_->setFrame(self->body_->bounds());
        // Index 0 puts the clip behind the boxes and buttons, so they stay visible and can be
        // tapped.
        self->body_->insertSubview(self->sampleView_, 0);
        self->sampleView_->play();
    });
}

// The view is thrown away, so the next start builds a new one, but the clip's path is remembered
// and the file is not made again.
void MyTestViewController::stopSampleVideo() {
    if (!sampleView_) return;
    sampleView_->pause();
    sampleView_->removeFromSuperview();
    sampleView_.reset();
}

// MARK: - Video-session test screen

MyFilesViewController::MyFilesViewController() = default;

MyFilesViewController::~MyFilesViewController() {
    // The subscribers and the publisher were handed to the session by reference, so they are taken
    // down while it still exists.
    subscribers_.clear();
    publisher_.reset();
    session_.reset();
}

void MyFilesViewController::loadView() {
    body_ = std::make_shared<ui::View>();
    body_->setBackgroundColor(ui::Color::withWhite(0.1));
    subscriber01_ = videoBox("subscriber_01");
    subscriber02_ = videoBox("subscriber_02");
    body_->addSubview(subscriber01_);
    body_->addSubview(subscriber02_);
    screen_ = std::make_shared<MyHeaderScreenView>(body_);
    screen_->header().setLeftAction([weak = ui::WeakSelf(*this)] {
        if (auto self = weak.lock()) popScreen(*self);
    });
    setView(screen_);
}

void MyFilesViewController::viewDidLoad() {
    screen_->header().pageTitle().setText("Video session test");
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // The frames are set once, from the width at load time. With w = 360 both boxes are 344 wide;
    // the first spans 8 to 228 and the second 236 to 456, leaving a gap of 8.
    double w = body_->bounds().width();
    subscriber01_->setFrame(ui::Rect(8, 8, w - 16, 220));
    subscriber02_->setFrame(ui::Rect(8, 236, w - 16, 220));
    connectToAnOpenTokSession();
}

// Without a hub or a token address this writes a log line and leaves session_ null. Otherwise the
// session is prepared here and connected once the token has come.
void MyFilesViewController::connectToAnOpenTokSession() {
    auto hub = configuredVideoHub();
    auto tokenUrl = configuredRoomTokenUrl();
    if (!hub || !tokenUrl)
        return pf::logLine("The client failed to connect to the OpenTok session: (no video hub configured)");
    // Has to be created before the token is requested, because the completion dereferences
    // session_ as long as the screen is alive.
    session_ = std::make_unique<pf::video::Session>(*hub, pf::video::Room::sessionIdForRoom(kTestRoom), this);
    ui::WeakSelf weak(*this);
    TokenUtils::retrieveAccessTokenFromURL(*tokenUrl, [weak](std::optional<std::string> token, pf::OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (!token) return pf::logLine("Error retrieving the access token: " + (error ? error->description : ""));
        if (auto connectError = self->session_->connect(*token)) pf::logLine(connectError->description);
    });
}

void MyFilesViewController::sessionDidConnect(pf::video::Session& session) {
    pf::logLine("The client connected to the OpenTok session.");
    // The publisher is made only now, since it is published into a session that has to be
    // connected. If publishing fails, its view is not added.
    publisher_ = std::make_unique<pf::video::Publisher>(this, pf::video::PublisherSettings{});
    if (auto error = session.publish(*publisher_)) {
        return pf::logf("Unable to publish (%s)", error->description.c_str());
    }
    auto b = view()->bounds();
    auto own = publisher_->view();
    own->setAccessibilityIdentifier("publisherView");
    // Placed 20 from the right edge and 200 above the bottom: in a view of 360 by 640 it lands at
    // x = 190, y = 290. It is added to the outer view, over the body and its boxes.
    own->setFrame(ui::Rect(b.width() - 150 - 20, b.height() - 150 - 200, 150, 150));
    view()->addSubview(own);
}

void MyFilesViewController::sessionDidDisconnect(pf::video::Session&) {
    pf::logLine("The client disconnected from the OpenTok session.");
}

void MyFilesViewController::sessionDidFail(pf::video::Session&, const pf::Error& error) {
    pf::logf("The client failed to connect to the OpenTok session: (%s)", error.description.c_str());
}

void MyFilesViewController::streamCreated(pf::video::Session& session,
                                          const std::shared_ptr<pf::video::Stream>& stream) {
    pf::logLine("A stream was created in the session.");
    // Held by a unique pointer so its address stays the same when it moves into subscribers_; the
    // session was given a reference to it. If subscribing fails, it is destroyed on return and
    // takes no box.
    auto subscriber = std::make_unique<pf::video::Subscriber>(stream, this);
    if (auto error = session.subscribe(*subscriber)) {
        return pf::logf("Unable to subscribe (%s)", error->description.c_str());
    }
    // Takes the first box without a picture: the first stream goes to the upper one, the second to
    // the lower one.
    for (auto* box : {subscriber01_.get(), subscriber02_.get()}) {
        if (!box->subviews().empty()) continue;
        auto video = subscriber->view();
        video->setFrame(ui::Rect(0, 0, box->bounds().width(), box->bounds().height()));
        box->addSubview(video);
        break;
    }
    // With both boxes taken the stream is subscribed but not shown.
    subscribers_.push_back(std::move(subscriber));
}

void MyFilesViewController::streamDestroyed(pf::video::Session&, const std::shared_ptr<pf::video::Stream>&) {
    pf::logLine("A stream was destroyed in the session.");
}

void MyFilesViewController::publisherDidFail(pf::video::Publisher&, const pf::Error& error) {
    pf::logf("The publisher failed: %s", error.description.c_str());
}

// The stream may be null, in which case an empty id is logged; subscriberDidFail does the same.
void MyFilesViewController::subscriberDidConnect(pf::video::Subscriber& subscriber) {
    pf::logf("The subscirber: %s did connect to the stream",
             subscriber.stream() ? subscriber.stream()->streamId().c_str() : "");
}

void MyFilesViewController::subscriberDidFail(pf::video::Subscriber& subscriber, const pf::Error& error) {
    pf::logf("subscriber %s didFailWithError %s", subscriber.stream() ? subscriber.stream()->streamId().c_str() : "",
             error.description.c_str());
}
