#include "content_ui/MyLiveStreamingViewController.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"

namespace {

constexpr double kToolbarHeight = 56;
constexpr double kListedRowHeight = 30;
const ui::Color kStageColor = ui::Color::withWhite(0.12);
const ui::Color kTileColor = ui::Color::withWhite(0.2);

// A line over a tile: a name at its foot, or a note across its middle.
std::shared_ptr<ui::Label> tileLabel(const std::string& name, bool note) {
    auto label = std::make_shared<ui::Label>();
    label->setAccessibilityIdentifier(name);
    label->setTextColor(note ? ui::Color::withWhite(0.8) : ui::Color::whiteColor());
    if (!note) label->setBackgroundColor(ui::Color::withWhite(0, 0.45));
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setFont(note ? ui::Font::system(15) : ui::Font::boldSystem(14));
    label->setNumberOfLines(note ? 0 : 1);
    label->setUserInteractionEnabled(false);
    return label;
}

// The name at the tile's foot, the note across its middle.
void placeTileLabels(ui::Rect bounds, ui::Label& name, ui::Label& note) {
    name.setFrame(ui::Rect(0, std::max(0.0, bounds.size.height - 26), bounds.size.width, 26));
    note.setFrame(ui::Rect(8, 0, std::max(0.0, bounds.size.width - 16), std::max(0.0, bounds.size.height - 26)));
}

std::chrono::milliseconds& connectTimeout() {
    static std::chrono::milliseconds timeout{20000};
    return timeout;
}

std::shared_ptr<ui::Button> toolButton(const std::string& name, const std::string& title, const std::string& label) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    button->setAccessibilityIdentifier(name);
    button->setAccessibilityLabel(label);
    button->setTitle(title);
    button->setTitleColor(ui::Color::whiteColor());
    button->setTitleFont(ui::Font::boldSystem(14));
    return button;
}

// Looks the member up; `done` gets the full name (nothing when the lookup failed) on the main queue.
void lookUpFullName(const std::string& userId, std::function<void(std::optional<std::string>)> done) {
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    if (!users || MyHV_Utils::isStringEmptyOrNull(userId)) {
        return pf::mainQueue().async([done] { done(std::nullopt); });
    }
    users->getUserPublic(userId, [done](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        std::optional<std::string> name;
        if (!error && user && user->details()) name = user->details()->fullname();
        pf::mainQueue().async([done, name] { done(name); });
    });
}

}  // namespace

// MARK: - Stream entry

void MyLiveStreaming_Stream::unsubscribe() {
    // The kit may be inside a callback of this subscriber: it goes once that call has returned.
    if (subscriber_) pf::mainQueue().async([gone = std::move(subscriber_)] {});
    subscriber_.reset();
}

// MARK: - Participant row

MyLiveStreamingUserTableViewCell::MyLiveStreamingUserTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      userName_(std::make_shared<ui::Label>()) {
    userName_->setAccessibilityIdentifier("userName");
    userName_->setFont(ui::Font::system(14));
    // Dark like the stage it lists more participants of.
    setBackgroundColor(kTileColor);
    userName_->setTextColor(ui::Color::whiteColor());
    contentView().addSubview(userName_);
    auto stateButton = [this](std::shared_ptr<ui::Button>& button, const char* name, const char* title) {
        button = std::make_shared<ui::Button>(ui::ButtonType::Custom);
        button->setAccessibilityIdentifier(name);
        button->setTitle(title);
        button->setTitleFont(ui::Font::system(11));
        button->setTitleColor(ui::Color::lightGrayColor());
        // They show the participant's state only.
        button->setUserInteractionEnabled(false);
        contentView().addSubview(button);
    };
    stateButton(audioOn_, "audioButtonOn", "Mic");
    stateButton(audioOff_, "audioButtonOff", "Mic off");
    stateButton(videoOn_, "videoButtonOn", "Cam");
    stateButton(videoOff_, "videoButtonOff", "Cam off");
}

void MyLiveStreamingUserTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    auto b = contentView().bounds();
    double w = b.size.width, h = b.size.height;
    for (auto* button : {audioOn_.get(), audioOff_.get()}) button->setFrame(ui::Rect(std::max(0.0, w - 120), 0, 56, h));
    for (auto* button : {videoOn_.get(), videoOff_.get()}) button->setFrame(ui::Rect(std::max(0.0, w - 60), 0, 56, h));
    userName_->setFrame(ui::Rect(16, 0, std::max(0.0, w - 140), h));
}

void MyLiveStreamingUserTableViewCell::setStream(const MyLiveStreamingStreamPtr& entry) {
    userName_->setText("");
    fill_ = std::make_shared<int>(0);
    std::string userId = entry ? entry->getUserId() : "";
    if (!MyHV_Utils::isStringEmptyOrNull(userId)) {
        std::weak_ptr<int> fill = fill_;
        std::weak_ptr<ui::View> weak = shared_from_this();
        lookUpFullName(userId, [weak, fill](std::optional<std::string> name) {
            auto self = std::static_pointer_cast<MyLiveStreamingUserTableViewCell>(weak.lock());
            if (!self || fill.expired() || !name) return;
            self->userName_->setText(*name);
            self->setAccessibilityLabel(*name);
        });
    }
    bool audio = entry && entry->isAudioActive(), video = entry && entry->isVideoActive();
    audioOn_->setHidden(!audio);
    audioOff_->setHidden(audio);
    videoOn_->setHidden(!video);
    videoOff_->setHidden(video);
}

// MARK: - Room body

// The stage with the three layouts and the own tile, the participant list and the toolbar.
class MyLiveStreamingViewController::Body : public ui::View {
public:
    explicit Body(MyLiveStreamingViewController& room) : room_(room) { setBackgroundColor(kStageColor); }
    void layoutSubviews() override {
        double w = bounds().size.width, h = bounds().size.height;
        double stageH = std::max(0.0, h - kToolbarHeight);
        int listed = static_cast<int>(room_.streamsNotShown().size());
        Layout* shown = &room_.shownLayout();
        for (Layout* layout : {&room_.layout01_, &room_.layout04_, &room_.layout06_}) {
            int slots = static_cast<int>(layout->slots.size());
            auto g = stageGeometry(slots, listed, w, stageH);
            placeTiles(*layout, g, w);
            if (layout != shown) continue;
            ui::Rect own = g.tile(slots, slots + 1, w);
            room_.myTile_->setFrame(ui::Rect(own.origin.x, g.top + own.origin.y, own.size.width, own.size.height));
            room_.table_->setFrame(ui::Rect(0, g.top + g.rows * g.tileHeight, w, g.listHeight));
            room_.table_->setHidden(g.listHeight <= 0);
        }
        auto tile = room_.myTile_->bounds();
        room_.myStream_->setFrame(tile);
        for (const auto& v : room_.myStream_->subviews()) v->setFrame(room_.myStream_->bounds());
        placeTileLabels(tile, *room_.myLabel_, *room_.myNote_);
        room_.containerInfo_->setFrame(ui::Rect(16, 16, std::max(0.0, w - 32), std::min(220.0, stageH - 32)));
        double bw = w / 7, y = stageH;
        ui::Button* order[] = {nullptr,
                               nullptr,
                               room_.swapCamera_.get(),
                               room_.visualization01_.get(),
                               room_.visualization04_.get(),
                               room_.visualization06_.get()};
        for (auto* b : {room_.audioOn_.get(), room_.audioOff_.get()})
            b->setFrame(ui::Rect(0, y, bw * 1.5, kToolbarHeight));
        for (auto* b : {room_.videoOn_.get(), room_.videoOff_.get()})
            b->setFrame(ui::Rect(bw * 1.5, y, bw * 1.5, kToolbarHeight));
        for (int i = 2; i < 6; ++i) order[i]->setFrame(ui::Rect(bw * (i + 1), y, bw, kToolbarHeight));
    }

private:
    static void placeTiles(Layout& layout, const StageGeometry& g, double width) {
        int tiles = static_cast<int>(layout.slots.size()) + 1;
        layout.container->setFrame(ui::Rect(0, g.top, width, g.rows * g.tileHeight));
        for (std::size_t i = 0; i < layout.slots.size(); ++i) {
            Slot& slot = layout.slots[i];
            slot.person->setFrame(g.tile(static_cast<int>(i), tiles, width));
            auto b = slot.person->bounds();
            slot.stream->setFrame(b);
            for (const auto& v : slot.stream->subviews()) v->setFrame(slot.stream->bounds());
            placeTileLabels(b, *slot.label, *slot.note);
            slot.info->setFrame(ui::Rect(std::max(0.0, b.size.width - 36), 4, 32, 32));
        }
    }
    MyLiveStreamingViewController& room_;
};

MyLiveStreamingViewController::StageGeometry MyLiveStreamingViewController::stageGeometry(int slots, int listedRows,
                                                                                        double width,
                                                                                        double stageHeight) {
    StageGeometry g;
    int tiles = std::max(1, slots) + 1;
    g.columns = slots <= 1 ? 1 : 2;
    g.rows = (tiles + g.columns - 1) / g.columns;
    g.listHeight = std::clamp(listedRows, 0, kMaxListedRows) * kListedRowHeight;
    g.tileWidth = width / g.columns;
    g.tileHeight = std::max(0.0, std::min(g.tileWidth * 3 / 4, (stageHeight - g.listHeight) / g.rows));
    g.top = std::max(0.0, (stageHeight - g.rows * g.tileHeight - g.listHeight) / 2);
    return g;
}

ui::Rect MyLiveStreamingViewController::StageGeometry::tile(int i, int tiles, double width) const {
    int col = i % columns, row = i / columns;
    double x = col * tileWidth;
    // A tile alone in the last row sits in its middle.
    if (columns > 1 && row == (tiles - 1) / columns && tiles % columns == 1) x = (width - tileWidth) / 2;
    return ui::Rect(x + 1, row * tileHeight + 1, std::max(0.0, tileWidth - 2), std::max(0.0, tileHeight - 2));
}

// MARK: - Room

MyLiveStreamingViewController::MyLiveStreamingViewController(pf::video::HubConfig hub, std::string sessionId,
                                                             std::string sessionToken, std::string conversationId)
    : hub_(std::move(hub)),
      sessionId_(std::move(sessionId)),
      sessionToken_(std::move(sessionToken)),
      conversationId_(std::move(conversationId)) {}

MyLiveStreamingViewController::~MyLiveStreamingViewController() {
    // The kit objects go before the listener they call.
    {
        std::lock_guard lock(streamsLock_);
        streams_.clear();
    }
    streamsNotShown_.clear();
    publisher_.reset();
    session_.reset();
}

void MyLiveStreamingViewController::setConnectTimeout(std::chrono::milliseconds timeout) {
    connectTimeout() = timeout;
}

void MyLiveStreamingViewController::loadView() {
    auto body = std::make_shared<Body>(*this);
    auto makeLayout = [&](Layout& layout, int type) {
        layout.container = std::make_shared<ui::View>();
        layout.container->setAccessibilityIdentifier(ui::formatString("container_%02d", {type}));
        for (int k = 1; k <= type; ++k) {
            Slot slot;
            std::string base = ui::formatString("person_%02d_c%02d", {k, type});
            slot.person = std::make_shared<ui::View>();
            slot.person->setAccessibilityIdentifier(base);
            slot.person->setBackgroundColor(kTileColor);
            slot.person->setClipsToBounds(true);
            slot.stream = std::make_shared<ui::View>();
            slot.stream->setAccessibilityIdentifier(base + "_stream");
            slot.label = tileLabel(base + "_label", false);
            slot.note = tileLabel(base + "_note", true);
            slot.info = toolButton(ui::formatString("info_button_%02d_c%02d", {k, type}), "i",
                                   ui::formatString("Participant %d", {k}));
            slot.info->addTarget(ui::TouchUpInside, [weak = ui::WeakSelf(*this), k](ui::Control&) {
                if (auto self = weak.lock()) self->onClick_Info(k);
            });
            slot.person->addSubview(slot.stream);
            slot.person->addSubview(slot.note);
            slot.person->addSubview(slot.label);
            slot.person->addSubview(slot.info);
            layout.container->addSubview(slot.person);
            layout.slots.push_back(std::move(slot));
        }
        body->addSubview(layout.container);
    };
    makeLayout(layout01_, 1);
    makeLayout(layout04_, 4);
    makeLayout(layout06_, 6);

    myTile_ = std::make_shared<ui::View>();
    myTile_->setAccessibilityIdentifier("my_tile");
    myTile_->setBackgroundColor(kTileColor);
    myTile_->setClipsToBounds(true);
    myStream_ = std::make_shared<ui::View>();
    myStream_->setAccessibilityIdentifier("my_stream");
    myLabel_ = tileLabel("my_label", false);
    myLabel_->setText(ui::Localized("strlocStreaming_You"));
    myNote_ = tileLabel("my_note", true);
    myNote_->setText(ui::Localized("strlocStreaming_CameraOff"));
    myNote_->setHidden(true);
    myTile_->addSubview(myStream_);
    myTile_->addSubview(myNote_);
    myTile_->addSubview(myLabel_);
    body->addSubview(myTile_);

    containerInfo_ = std::make_shared<ui::View>();
    containerInfo_->setAccessibilityIdentifier("container_info");
    containerInfo_->setBackgroundColor(ui::Color::whiteColor());
    infoImageView_ = std::make_shared<ui::ImageView>(ui::Rect(12, 12, 64, 64), memberPlaceholderPicture());
    infoImageView_->setAccessibilityIdentifier("info_image_view");
    infoFullname_ = std::make_shared<ui::Label>();
    infoFullname_->setAccessibilityIdentifier("info_fullname");
    infoFullname_->setFrame(ui::Rect(88, 12, 240, 24));
    infoSpecialization_ = std::make_shared<ui::Label>();
    infoSpecialization_->setAccessibilityIdentifier("info_specialization");
    infoSpecialization_->setFrame(ui::Rect(88, 40, 240, 24));
    infoAffiliation_ = std::make_shared<ui::TextView>(ui::Rect(12, 84, 300, 80));
    infoAffiliation_->setAccessibilityIdentifier("info_affiliation");
    infoClose_ = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(12, 172, 120, 32));
    infoClose_->setAccessibilityIdentifier("buttonClose_Info");
    infoClose_->setTitle(ui::Localized("strlocAlertButtonCancel"));
    infoClose_->addTarget(
        ui::TouchUpInside,
        [a = weakAction(*this, &MyLiveStreamingViewController::onClick_buttonClose_Info)](ui::Control&) { a(); });
    for (const auto& v : std::initializer_list<std::shared_ptr<ui::View>>{
             infoImageView_, infoFullname_, infoSpecialization_, infoAffiliation_, infoClose_})
        containerInfo_->addSubview(v);
    body->addSubview(containerInfo_);

    table_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Plain);
    table_->setAccessibilityIdentifier("partecepants_tableView");
    table_->setBackgroundColor(kStageColor);
    body->addSubview(table_);

    auto wire = [this](std::shared_ptr<ui::Button>& button, const char* name, const std::string& title,
                       const std::string& label, void (MyLiveStreamingViewController::*method)()) {
        button = toolButton(name, title, label);
        button->addTarget(ui::TouchUpInside, [a = weakAction(*this, method)](ui::Control&) { a(); });
    };
    wire(audioOn_, "my_audio_button_on", "Mic", "Mute the microphone", &MyLiveStreamingViewController::onClick_AudioOn);
    wire(audioOff_, "my_audio_button_off", "Mic off", "Unmute the microphone",
         &MyLiveStreamingViewController::onClick_AudioOff);
    wire(videoOn_, "my_video_button_on", "Cam", "Stop the camera", &MyLiveStreamingViewController::onClick_VideoOn);
    wire(videoOff_, "my_video_button_off", "Cam off", "Start the camera",
         &MyLiveStreamingViewController::onClick_VideoOff);
    wire(swapCamera_, "swapCamera", "Flip", "Switch camera", &MyLiveStreamingViewController::onClick_swapCamera);
    auto layoutButton = [this](std::shared_ptr<ui::Button>& button, const char* name, int type) {
        button = toolButton(name, ui::formatString("%d", {type}), ui::formatString("Layout with %d slots", {type}));
        button->addTarget(ui::TouchUpInside, [weak = ui::WeakSelf(*this), type](ui::Control&) {
            if (auto self = weak.lock()) self->onClick_Visualization(type);
        });
    };
    layoutButton(visualization01_, "visualization_Button_01", 1);
    layoutButton(visualization04_, "visualization_button_04", 4);
    layoutButton(visualization06_, "visualization_button_06", 6);
    for (const auto& b :
         {audioOn_, audioOff_, videoOn_, videoOff_, swapCamera_, visualization01_, visualization04_, visualization06_})
        body->addSubview(b);

    screen_ = std::make_shared<MyHeaderScreenView>(body);
    screen_->header().setLeftAction(weakAction(*this, &MyLiveStreamingViewController::onClick_Back));
    screen_->header().setRightAction(ui::LocalizedWithDefault("strlocStreaming_Media", "Media"),
                                     weakAction(*this, &MyLiveStreamingViewController::onClick_openMedia));
    setView(screen_);
}

void MyLiveStreamingViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::LocalizedWithDefault("strlocStreaming_Title", "Live session"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    table_->registerClass<MyLiveStreamingUserTableViewCell>(MyLiveStreamingUserTableViewCell::kReuseIdentifier);
    table_->setRowHeight(30);
    table_->setEstimatedRowHeight(30);
    table_->setDataSource(this);
    table_->setDelegate(this);
    hud_.showHUD(*view(), "");
    connectToAnOpenTokSession();
}

void MyLiveStreamingViewController::viewWillAppear(bool) {
    containerInfo_->setHidden(true);
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    refresh();
}

void MyLiveStreamingViewController::connectToAnOpenTokSession() {
    session_ = std::make_unique<pf::video::Session>(hub_, sessionId_, this);
    if (auto error = session_->connect(sessionToken_)) {
        // A session that cannot even start would leave the member waiting for ever.
        pf::logf("%s", error->description.c_str());
        hud_.hideHUD();
        alertError(ui::Localized("strlocErrorConnection"));
        return leave();
    }
    // The waiting indicator covers the back button: a hub that never answers must not keep the member.
    ui::WeakSelf weak(*this);
    weak.onMainAfter(connectTimeout(), [](auto& self) {
        if (!self.session_ || self.session_->state() != pf::video::Session::State::Connecting) return;
        self.sessionDidFail(*self.session_,
                            pf::video::videoError(pf::video::kErrorConnectionFailed, "The video hub did not answer."));
    });
}

void MyLiveStreamingViewController::alertError(const std::string& message) {
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), message);
}

// MARK: - Session callbacks

void MyLiveStreamingViewController::sessionDidConnect(pf::video::Session& session) {
    pf::logLine("The client connected to the OpenTok session.");
    pf::video::PublisherSettings settings;
    auto data = MyPendrake::dataManager();
    settings.name = data ? data->getUserLoggedId().value_or("") : "";
    publisher_ = std::make_unique<pf::video::Publisher>(this, settings);
    if (auto error = session.publish(*publisher_)) {
        pf::logf("Unable to publish (%s)", error->description.c_str());
        hud_.hideHUD();
        alertError(ui::Localized("strlocErrorConnection"));
        return;
    }
    auto own = publisher_->view();
    own->setFrame(myStream_->bounds());
    own->setAccessibilityIdentifier("my_stream_view");
    myStream_->addSubview(own);
    refreshMyGUI();
    hud_.hideHUD();
}

void MyLiveStreamingViewController::sessionDidDisconnect(pf::video::Session&) {
    pf::logLine("The client disconnected from the OpenTok session.");
}

void MyLiveStreamingViewController::sessionDidFail(pf::video::Session&, const pf::Error& error) {
    pf::logf("The client failed to connect to the OpenTok session: (%s)", error.description.c_str());
    hud_.hideHUD();
    alertError(ui::Localized("strlocErrorConnection"));
    onClick_Back();
}

void MyLiveStreamingViewController::streamCreated(pf::video::Session&,
                                                  const std::shared_ptr<pf::video::Stream>& stream) {
    pf::logLine("A stream was created in the session.");
    {
        std::lock_guard lock(streamsLock_);
        if (!entryOf(stream->streamId())) {
            auto entry = std::make_shared<MyLiveStreaming_Stream>();
            entry->setStream(stream);
            streams_.push_back(entry);
        }
    }
    refresh();
}

void MyLiveStreamingViewController::streamDestroyed(pf::video::Session&,
                                                    const std::shared_ptr<pf::video::Stream>& stream) {
    pf::logLine("A stream was destroyed in the session.");
    {
        std::lock_guard lock(streamsLock_);
        auto it = std::find_if(streams_.begin(), streams_.end(),
                               [&](const auto& e) { return e->getId() == stream->streamId(); });
        if (it != streams_.end()) {
            auto entry = *it;
            streams_.erase(it);
            if (auto* subscriber = entry->getSubscriber()) {
                if (subscriber->view()->superview()) subscriber->view()->removeFromSuperview();
            }
            entry->unsubscribe();
        }
    }
    refresh();
}

void MyLiveStreamingViewController::streamChanged(pf::video::Session&, const std::shared_ptr<pf::video::Stream>&) {
    // The slots and the participant rows show the audio and video state.
    refresh();
}

void MyLiveStreamingViewController::publisherDidFail(pf::video::Publisher&, const pf::Error& error) {
    pf::logf("The publisher failed: %s", error.description.c_str());
    alertError(ui::Localized("strlocStreaming_PublisherError"));
}

void MyLiveStreamingViewController::publisherStreamCreated(pf::video::Publisher&,
                                                           const std::shared_ptr<pf::video::Stream>&) {
    // Connected and published: only now has the member really joined.
    if (joinSent_) return;
    joinSent_ = true;
    auto data = MyPendrake::dataManager();
    auto messages = data ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data->messagesManager()) : nullptr;
    if (!messages) return;
    messages->sendSystemMessageJoinStreamingToConversation(conversationId_, [](auto, pf::OptError error) {
        if (error) pf::logf("The joined message was not sent (%s)", error->description.c_str());
    });
}

void MyLiveStreamingViewController::subscriberDidConnect(pf::video::Subscriber& subscriber) {
    pf::logf("The subscirber: %s did connect to the stream",
             subscriber.stream() ? subscriber.stream()->streamId().c_str() : "");
    {
        std::lock_guard lock(streamsLock_);
        if (auto entry = subscriber.stream() ? entryOf(subscriber.stream()->streamId()) : nullptr) entry->failures = 0;
    }
    refresh();
}

void MyLiveStreamingViewController::subscriberDidFail(pf::video::Subscriber& subscriber, const pf::Error& error) {
    std::string streamId = subscriber.stream() ? subscriber.stream()->streamId() : "";
    pf::logf("subscriber %s didFailWithError %s", streamId.c_str(), error.description.c_str());
    std::string userId = subscriber.stream() ? subscriber.stream()->name() : "";
    std::string name = MyHV_Utils::isStringEmptyOrNull(userId) ? "" : storedFullName(userId);
    MyLiveStreamingStreamPtr entry;
    {
        std::lock_guard lock(streamsLock_);
        entry = entryOf(streamId);
        if (entry && entry->getSubscriber() == &subscriber) entry->unsubscribe();
    }
    if (entry) {
        subscriptionFailed(entry, name);
    } else {
        alertError(ui::LocalizedFormat("strlocStreaming_SubscriberError", name));
    }
    refresh();
}

// One more failure of the entry's subscription: the next try waits longer, the member hears of it once.
// shownName: the name for the alert, looked up when not given.
void MyLiveStreamingViewController::subscriptionFailed(const MyLiveStreamingStreamPtr& entry,
                                                       const std::optional<std::string>& shownName) {
    ++entry->failures;
    auto delay = retryDelay(entry->failures);
    entry->retryNotBefore = std::chrono::steady_clock::now() + delay;
    ui::WeakSelf weak(*this);
    weak.onMainAfter(delay + std::chrono::milliseconds(5), [](auto& self) { self.refresh(); });
    if (entry->alerted) return;
    entry->alerted = true;
    auto alert = [](const std::string& name) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                       ui::LocalizedFormat("strlocStreaming_SubscriberError", name));
    };
    if (shownName) return alert(*shownName);
    lookUpFullName(entry->getUserId(), [alert](std::optional<std::string> name) { alert(name.value_or("")); });
}

std::chrono::milliseconds MyLiveStreamingViewController::retryDelay(int failures) {
    int shift = std::clamp(failures - 1, 0, 5);
    return std::min(std::chrono::milliseconds(500) * (1 << shift), std::chrono::milliseconds(10000));
}

// MARK: - Layout

void MyLiveStreamingViewController::refresh() {
    ui::WeakSelf weak(*this);
    weak.onMain([](auto& self) { self.runRefresh(); });
}

void MyLiveStreamingViewController::runRefresh() {
    if (!isViewLoaded()) return;
    if (!visualizationCustom_) {
        std::size_t count;
        {
            std::lock_guard lock(streamsLock_);
            count = streams_.size();
        }
        currentVisualizationType_ = count <= 1 ? 1 : count <= 4 ? 4 : 6;
    }
    Layout* shown = &shownLayout();
    for (Layout* layout : {&layout01_, &layout04_, &layout06_}) layout->container->setHidden(layout != shown);
    setVisualization(*shown);
    table_->reloadData();
    refreshMyGUI();
    // The own tile and the list follow the layout and the number listed.
    screen_->body().setNeedsLayout();
}

MyLiveStreamingViewController::Layout& MyLiveStreamingViewController::shownLayout() {
    return currentVisualizationType_ == 6 ? layout06_ : currentVisualizationType_ == 4 ? layout04_ : layout01_;
}

void MyLiveStreamingViewController::setVisualization(Layout& layout) {
    std::vector<MyLiveStreamingStreamPtr> notShown, shownStreams;
    std::size_t count;
    {
        std::lock_guard lock(streamsLock_);
        // Copied: showing a stream may alert or change an entry, never the list itself.
        auto entries = streams_;
        count = entries.size();
        shownStreams = entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i < layout.slots.size()) {
                showVideoStream(entries[i], *layout.slots[i].stream, *layout.slots[i].label);
            } else {
                unsubscribeStreamElement(entries[i]);
                notShown.push_back(entries[i]);
            }
        }
    }
    for (std::size_t k = count; k < layout.slots.size(); ++k) {
        layout.slots[k].label->setText("");
        // Its shaded strip would cross an empty tile for no reason.
        layout.slots[k].label->setHidden(true);
    }
    // A slot tells what it shows: nobody yet (the first, while the member is alone), or a camera that is off;
    // only a slot with somebody in it offers the participant's sheet.
    for (std::size_t k = 0; k < layout.slots.size(); ++k) {
        Slot& slot = layout.slots[k];
        bool occupied = k < count;
        bool cameraOff = occupied && !shownStreams[k]->isVideoActive();
        for (const auto& video : slot.stream->subviews()) video->setHidden(cameraOff);
        slot.note->setText(cameraOff              ? ui::Localized("strlocStreaming_CameraOff")
                           : count == 0 && k == 0 ? ui::Localized("strlocStreaming_Waiting")
                                                  : "");
        slot.note->setHidden(slot.note->text().empty());
        slot.info->setHidden(!occupied);
    }
    std::lock_guard lock(notShownLock_);
    streamsNotShown_ = std::move(notShown);
}

void MyLiveStreamingViewController::showVideoStream(const MyLiveStreamingStreamPtr& entry, ui::View& view,
                                                    ui::Label& label) {
    if (!entry->getSubscriber()) {
        // A failing stream waits out its pause before the next try.
        if (entry->failures > 0 && std::chrono::steady_clock::now() < entry->retryNotBefore) return;
        subscribeStreamElement(entry);
    }
    auto* subscriber = entry->getSubscriber();
    if (!subscriber) return subscriptionFailed(entry, std::nullopt);
    auto video = subscriber->view();
    if (!video) {
        alertError(ui::LocalizedFormat("strlocStreaming_SubscriberError", entry->getName()));
        return;
    }
    if (!view.subviews().empty() && view.subviews().front() == video) return;
    if (!view.subviews().empty()) view.subviews().front()->removeFromSuperview();
    video->setFrame(ui::Rect(0, 0, view.bounds().size.width, view.bounds().size.height));
    view.addSubview(video);
    std::weak_ptr<ui::Label> weakLabel = std::static_pointer_cast<ui::Label>(label.shared_from_this());
    lookUpFullName(entry->getUserId(), [weakLabel](std::optional<std::string> name) {
        auto label = weakLabel.lock();
        if (!label) return;
        label->setText(name.value_or(""));
        // Without a name the shaded strip would cross the picture for nothing.
        label->setHidden(label->text().empty());
    });
}

void MyLiveStreamingViewController::subscribeStreamElement(const MyLiveStreamingStreamPtr& entry) {
    if (!entry->getStream() || entry->getSubscriber() || !session_) return;
    auto subscriber = std::make_shared<pf::video::Subscriber>(entry->getStream(), this);
    subscriber->view()->setAccessibilityIdentifier("stream_" + entry->getUserId());
    entry->subscribe(subscriber);
    if (auto error = session_->subscribe(*subscriber)) {
        entry->unsubscribe();
        pf::logf("Unable to subscribe (%s)", error->description.c_str());
    }
}

void MyLiveStreamingViewController::unsubscribeStreamElement(const MyLiveStreamingStreamPtr& entry) {
    auto* subscriber = entry->getSubscriber();
    if (!entry->getStream() || !subscriber || !session_) return;
    if (auto error = session_->unsubscribe(*subscriber)) {
        pf::logf("Unable to unsubscribe (%s)", error->description.c_str());
        return;
    }
    if (subscriber->view()->superview()) subscriber->view()->removeFromSuperview();
    entry->unsubscribe();
}

void MyLiveStreamingViewController::refreshMyGUI() {
    bool audio = publisher_ && publisher_->publishAudio();
    bool video = publisher_ && publisher_->publishVideo();
    audioOn_->setHidden(!audio);
    audioOff_->setHidden(audio);
    videoOn_->setHidden(!video);
    videoOff_->setHidden(video);
    // The own preview goes with the camera: what the others no longer see, the member does not see either.
    bool cameraOff = publisher_ && !video;
    myStream_->setHidden(cameraOff);
    myNote_->setHidden(!cameraOff);
}

// MARK: - Actions

void MyLiveStreamingViewController::onClick_Back() {
    if (leaving_) return;
    if (session_) {
        if (auto error = session_->disconnect()) {
            // Staying would trap the member in a room that cannot be left: tell and go.
            pf::logf("Unable to disconnect (%s)", error->description.c_str());
            hud_.hideHUD();
            alertError(ui::Localized("strlocErrorConnection"));
        }
    }
    leave();
}

void MyLiveStreamingViewController::leave() {
    if (leaving_) return;
    leaving_ = true;
    // Pushing (animated) may still be under way when a failure comes at once: pop once it has settled.
    ui::WeakSelf weak(*this);
    pf::mainQueue().async([weak] {
        auto self = weak.lock();
        auto* nav = self ? self->navigationController() : nullptr;
        if (!nav) return;
        const auto& stack = nav->viewControllers();
        auto it = std::find(stack.begin(), stack.end(), self);
        if (it == stack.begin() || it == stack.end()) return;
        // Whatever the room pushed goes with it.
        nav->popToViewController(std::prev(it)->get(), true);
    });
}

void MyLiveStreamingViewController::onClick_AudioOn() {
    if (publisher_) publisher_->setPublishAudio(false);
    refreshMyGUI();
}

void MyLiveStreamingViewController::onClick_AudioOff() {
    if (publisher_) publisher_->setPublishAudio(true);
    refreshMyGUI();
}

void MyLiveStreamingViewController::onClick_VideoOn() {
    if (publisher_) publisher_->setPublishVideo(false);
    refreshMyGUI();
}

void MyLiveStreamingViewController::onClick_VideoOff() {
    if (publisher_) publisher_->setPublishVideo(true);
    refreshMyGUI();
}

void MyLiveStreamingViewController::onClick_swapCamera() {
    if (!publisher_) return;
    publisher_->setCameraPosition(publisher_->cameraPosition() == pf::video::CameraPosition::Front
                                      ? pf::video::CameraPosition::Back
                                      : pf::video::CameraPosition::Front);
}

void MyLiveStreamingViewController::onClick_Visualization(int type) {
    visualizationCustom_ = true;
    currentVisualizationType_ = type == 6 ? 6 : type == 4 ? 4 : 1;
    refresh();
}

void MyLiveStreamingViewController::onClick_Info(int k) {
    std::lock_guard lock(streamsLock_);
    if (k < 1 || static_cast<std::size_t>(k) > streams_.size()) return;
    streamSelected_ = streams_[k - 1];
    openShownPersonInfo();
}

void MyLiveStreamingViewController::onClick_buttonClose_Info() {
    containerInfo_->setHidden(true);
}

void MyLiveStreamingViewController::onClick_openMedia() {
    if (auto navigation = screenNavigation()) navigation->openConversationMedia(*this, conversationId_);
}

// MARK: - Sheets and swapping

std::string MyLiveStreamingViewController::storedFullName(const std::string& userId) const {
    auto db = MyPendrake::dbManager();
    auto users = db ? db->usersPublicDBManager() : nullptr;
    auto user = users ? users->getUserPublicById(userId) : nullptr;
    return user && user->details() ? user->details()->fullname() : "";
}

void MyLiveStreamingViewController::presentSheet(std::shared_ptr<ui::ViewController> sheet) {
    // After the actions: the view is built from them.
    sheet->view()->setTintColor(ui::Color::systemBlue());
    if (auto* nav = navigationController()) {
        nav->presentViewController(std::move(sheet), true);
    } else {
        presentViewController(std::move(sheet), true);
    }
}

namespace {

std::shared_ptr<ui::AlertController> participantSheet(std::function<void()> info) {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocStreaming_Options_Info"),
                                                      ui::AlertActionStyle::Default,
                                                      [info](ui::AlertAction&) { info(); }));
    return sheet;
}

}  // namespace

void MyLiveStreamingViewController::openShownPersonInfo() {
    auto sheet = participantSheet(weakAction(*this, &MyLiveStreamingViewController::openInfoUserSelected));
    ui::WeakSelf weak(*this);
    {
        std::lock_guard lock(notShownLock_);
        for (std::size_t i = 0; i < streamsNotShown_.size(); ++i) {
            std::string userId = streamsNotShown_[i]->getUserId();
            std::string name;
            if (!MyHV_Utils::isStringEmptyOrNull(userId)) {
                auto db = MyPendrake::dbManager();
                auto users = db ? db->usersPublicDBManager() : nullptr;
                auto user = users ? users->getUserPublicById(userId) : nullptr;
                if (!user || !user->details()) continue;
                name = user->details()->fullname();
            }
            int index = static_cast<int>(i);
            sheet->addAction(ui::AlertAction::actionWithTitle(
                ui::LocalizedFormat("strlocStreaming_Options_Switch_Here_Person", name), ui::AlertActionStyle::Default,
                [weak, index](ui::AlertAction&) {
                    auto self = weak.lock();
                    if (self)
                        self->switchPositionOfStream(self->streamSelected_, self->getLiveStreamNoShownAtIndex(index));
                }));
        }
    }
    presentSheet(sheet);
}

void MyLiveStreamingViewController::openNotShownPersonInfo() {
    auto sheet = participantSheet(weakAction(*this, &MyLiveStreamingViewController::openInfoUserSelected));
    ui::WeakSelf weak(*this);
    int slots = currentVisualizationType_ == 6 ? 6 : currentVisualizationType_ == 4 ? 4 : 1;
    int count = static_cast<int>(streams().size());
    for (int p = 1; p <= count && p <= slots; ++p) {
        sheet->addAction(ui::AlertAction::actionWithTitle(
            ui::LocalizedFormat("strlocStreaming_Options_Switch_To_Pos", p), ui::AlertActionStyle::Default,
            [weak, p](ui::AlertAction&) {
                auto self = weak.lock();
                if (self) self->switchPositionOfStream(self->streamSelected_, self->getLiveStreamAtIndex(p - 1));
            }));
    }
    presentSheet(sheet);
}

void MyLiveStreamingViewController::openInfoUserSelected() {
    std::string userId = streamSelected_ ? streamSelected_->getUserId() : "";
    if (MyUtils::isStringEmptyOrNull(userId)) return;
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    if (!users) return;
    ui::WeakSelf weak(*this);
    users->getUserPublic(userId, [weak](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        if (error || !user) return;
        weak.onMain([user](auto& self) {
            if (auto navigation = screenNavigation()) navigation->openMemberProfile(self, user, false);
        });
    });
}

void MyLiveStreamingViewController::switchPositionOfStream(const MyLiveStreamingStreamPtr& a,
                                                           const MyLiveStreamingStreamPtr& b) {
    {
        std::lock_guard lock(streamsLock_);
        if (!a || !b || !a->getStream() || !b->getStream() || a->getId() == b->getId()) return;
        auto at = [&](const std::string& id) {
            return std::find_if(streams_.begin(), streams_.end(), [&](const auto& e) { return e->getId() == id; });
        };
        auto ia = at(a->getId()), ib = at(b->getId());
        if (ia == streams_.end() || ib == streams_.end()) return;
        std::iter_swap(ia, ib);
    }
    refresh();
}

MyLiveStreamingStreamPtr MyLiveStreamingViewController::getLiveStreamAtIndex(int index) {
    std::lock_guard lock(streamsLock_);
    return index >= 0 && static_cast<std::size_t>(index) < streams_.size() ? streams_[index] : nullptr;
}

MyLiveStreamingStreamPtr MyLiveStreamingViewController::getLiveStreamNoShownAtIndex(int index) {
    std::lock_guard lock(notShownLock_);
    return index >= 0 && static_cast<std::size_t>(index) < streamsNotShown_.size() ? streamsNotShown_[index] : nullptr;
}

MyLiveStreamingStreamPtr MyLiveStreamingViewController::entryOf(const std::string& streamId) {
    std::lock_guard lock(streamsLock_);
    for (const auto& e : streams_)
        if (e->getId() == streamId) return e;
    return nullptr;
}

std::vector<MyLiveStreamingStreamPtr> MyLiveStreamingViewController::streams() const {
    std::lock_guard lock(streamsLock_);
    return streams_;
}

std::vector<MyLiveStreamingStreamPtr> MyLiveStreamingViewController::streamsNotShown() const {
    std::lock_guard lock(notShownLock_);
    return streamsNotShown_;
}

ui::View& MyLiveStreamingViewController::container(int type) {
    return *(type == 6 ? layout06_ : type == 4 ? layout04_ : layout01_).container;
}

ui::View& MyLiveStreamingViewController::slotStream(int type, int slot) {
    auto& layout = type == 6 ? layout06_ : type == 4 ? layout04_ : layout01_;
    return *layout.slots.at(slot - 1).stream;
}

ui::View& MyLiveStreamingViewController::slotView(int type, int slot) {
    auto& layout = type == 6 ? layout06_ : type == 4 ? layout04_ : layout01_;
    return *layout.slots.at(slot - 1).person;
}

ui::Label& MyLiveStreamingViewController::slotNote(int type, int slot) {
    auto& layout = type == 6 ? layout06_ : type == 4 ? layout04_ : layout01_;
    return *layout.slots.at(slot - 1).note;
}

ui::Label& MyLiveStreamingViewController::slotLabel(int type, int slot) {
    auto& layout = type == 6 ? layout06_ : type == 4 ? layout04_ : layout01_;
    return *layout.slots.at(slot - 1).label;
}

// MARK: - Participant table

int MyLiveStreamingViewController::numberOfRowsInSection(ui::TableView&, int) {
    return static_cast<int>(streamsNotShown_.size());
}

std::shared_ptr<ui::TableViewCell> MyLiveStreamingViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                        ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(MyLiveStreamingUserTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    if (auto* row = dynamic_cast<MyLiveStreamingUserTableViewCell*>(cell.get()))
        row->setStream(getLiveStreamNoShownAtIndex(indexPath.row));
    return cell;
}

void MyLiveStreamingViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    auto entry = getLiveStreamNoShownAtIndex(indexPath.row);
    if (!entry) return;
    streamSelected_ = entry;
    openNotShownPersonInfo();
}
