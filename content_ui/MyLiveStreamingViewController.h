#pragma once
// The live video room of one conversation: joins the conversation's video session, publishes the
// member's camera under the member's id, shows up to six other streams in layouts of one, four or six
// slots and lists the rest in the participant table. Main thread only; the kit's callbacks arrive on
// the main queue.
//
// The room never traps the member: a connect or disconnect error hides the waiting indicator, alerts
// and leaves. The "joined" system message goes out once the hub has confirmed the member's stream. A
// stream whose subscription keeps failing is retried with growing pauses and alerted once.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "platform/video/video_session.h"

class MyHeaderScreenView;

// One remote stream of the room and the room's subscriber for it.
class MyLiveStreaming_Stream {
public:
    void setStream(std::shared_ptr<pf::video::Stream> stream) { stream_ = std::move(stream); }
    const std::shared_ptr<pf::video::Stream>& getStream() const { return stream_; }
    void subscribe(std::shared_ptr<pf::video::Subscriber> subscriber) { subscriber_ = std::move(subscriber); }
    // Drops the subscriber without asking the session.
    void unsubscribe();
    pf::video::Subscriber* getSubscriber() const { return subscriber_.get(); }
    std::string getId() const { return stream_ ? stream_->streamId() : std::string(); }
    std::string getName() const { return stream_ ? stream_->name() : std::string(); }
    // Every publisher names its stream after its member id.
    std::string getUserId() const { return getName(); }
    bool isAudioActive() const { return stream_ && stream_->hasAudio(); }
    bool isVideoActive() const { return stream_ && stream_->hasVideo(); }

    // Failed subscriptions: the next try waits until retryNotBefore; the member is told once.
    int failures = 0;
    std::chrono::steady_clock::time_point retryNotBefore{};
    bool alerted = false;

private:
    std::shared_ptr<pf::video::Stream> stream_;
    std::shared_ptr<pf::video::Subscriber> subscriber_;
};

using MyLiveStreamingStreamPtr = std::shared_ptr<MyLiveStreaming_Stream>;

// The participant row: the member's full name and the stream's audio and video state.
class MyLiveStreamingUserTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellStreamIdentifier";
    explicit MyLiveStreamingUserTableViewCell(std::string reuseIdentifier = kReuseIdentifier);
    void setStream(const MyLiveStreamingStreamPtr& entry);
    void layoutSubviews() override;

    ui::Label& userName() { return *userName_; }
    ui::Button& audioButtonOn() { return *audioOn_; }
    ui::Button& audioButtonOff() { return *audioOff_; }
    ui::Button& videoButtonOn() { return *videoOn_; }
    ui::Button& videoButtonOff() { return *videoOff_; }

private:
    std::shared_ptr<ui::Label> userName_;
    std::shared_ptr<ui::Button> audioOn_, audioOff_, videoOn_, videoOff_;
    // Replaced at every fill, so a name answer for an earlier fill of a reused cell is dropped.
    std::shared_ptr<int> fill_;
};

class MyLiveStreamingViewController : public ui::ViewController,
                                      public ui::TableViewDataSource,
                                      public ui::TableViewDelegate,
                                      public pf::video::SessionListener,
                                      public pf::video::PublisherListener,
                                      public pf::video::SubscriberListener {
public:
    // hub: where the video hub is and its service key, from configuration.
    MyLiveStreamingViewController(pf::video::HubConfig hub, std::string sessionId, std::string sessionToken,
                                  std::string conversationId);
    ~MyLiveStreamingViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // ---- actions
    void onClick_Back();
    void onClick_AudioOn();
    void onClick_AudioOff();
    void onClick_VideoOn();
    void onClick_VideoOff();
    void onClick_swapCamera();
    void onClick_Visualization(int type);
    // k = 1 ... 6
    void onClick_Info(int k);
    void onClick_buttonClose_Info();
    void onClick_openMedia();

    void refresh();
    void switchPositionOfStream(const MyLiveStreamingStreamPtr& a, const MyLiveStreamingStreamPtr& b);
    MyLiveStreamingStreamPtr getLiveStreamAtIndex(int index);
    MyLiveStreamingStreamPtr getLiveStreamNoShownAtIndex(int index);

    // ---- state for tests and the table
    int currentVisualizationType() const { return currentVisualizationType_; }
    bool visualizationCustom() const { return visualizationCustom_; }
    std::vector<MyLiveStreamingStreamPtr> streams() const;
    std::vector<MyLiveStreamingStreamPtr> streamsNotShown() const;
    pf::video::Publisher* publisher() const { return publisher_.get(); }
    pf::video::Session* session() const { return session_.get(); }
    const std::string& conversationId() const { return conversationId_; }
    bool hasSentJoinMessage() const { return joinSent_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }
    ui::View& container(int type);
    // slot = 1 ... type
    ui::View& slotStream(int type, int slot);
    ui::Label& slotLabel(int type, int slot);
    ui::View& myStream() { return *myStream_; }
    // The own tile: the camera view's holder, the "You" label and the note shown while the camera is off.
    ui::View& myTile() { return *myTile_; }
    ui::Label& myNote() { return *myNote_; }
    // slot = 1 ... type: the slot's view, and its note (the waiting text, or a camera that is off).
    ui::View& slotView(int type, int slot);
    ui::Label& slotNote(int type, int slot);
    ui::TableView& partecepantsTableView() { return *table_; }
    ui::View& containerInfo() { return *containerInfo_; }

    // ---- kit callbacks
    void sessionDidConnect(pf::video::Session& session) override;
    void sessionDidDisconnect(pf::video::Session& session) override;
    void sessionDidFail(pf::video::Session& session, const pf::Error& error) override;
    void streamCreated(pf::video::Session& session, const std::shared_ptr<pf::video::Stream>& stream) override;
    void streamDestroyed(pf::video::Session& session, const std::shared_ptr<pf::video::Stream>& stream) override;
    void streamChanged(pf::video::Session& session, const std::shared_ptr<pf::video::Stream>& stream) override;
    void publisherDidFail(pf::video::Publisher& publisher, const pf::Error& error) override;
    void publisherStreamCreated(pf::video::Publisher& publisher,
                                const std::shared_ptr<pf::video::Stream>& stream) override;
    void subscriberDidConnect(pf::video::Subscriber& subscriber) override;
    void subscriberDidFail(pf::video::Subscriber& subscriber, const pf::Error& error) override;

    // ---- participant table
    int numberOfRowsInSection(ui::TableView&, int) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView,
                                                             ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 30; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // How long the room waits for the hub to take the member in before it gives up and leaves
    // (20 s unless set).
    static void setConnectTimeout(std::chrono::milliseconds timeout);

    // The pause before the n-th retry of a failing subscription (n = 1, 2, ...).
    static std::chrono::milliseconds retryDelay(int failures);

    // Where the tiles go on the stage (the room below its header, above its toolbar): the layout's slots
    // and then the member's own tile, one column for the one-slot layout and two otherwise, each tile in
    // the cameras' 4:3 so no video is letterboxed, with the listed participants' rows (up to
    // kMaxListedRows) right under them; the whole block centred on the stage.
    static constexpr int kMaxListedRows = 4;
    struct StageGeometry {
        int columns = 1, rows = 1;
        double tileWidth = 0, tileHeight = 0;
        double top = 0;         // of the tiles, from the stage's top
        double listHeight = 0;  // 0: no list shown
        // Tile i (the slots 0 ... slots-1, then the own tile) within the tiles' block.
        ui::Rect tile(int i, int tiles, double width) const;
    };
    static StageGeometry stageGeometry(int slots, int listedRows, double width, double stageHeight);

private:
    class Body;
    struct Slot {
        std::shared_ptr<ui::View> person, stream;
        std::shared_ptr<ui::Label> label, note;
        std::shared_ptr<ui::Button> info;
    };
    struct Layout {
        std::shared_ptr<ui::View> container;
        std::vector<Slot> slots;
    };

    void connectToAnOpenTokSession();
    void runRefresh();
    void setVisualization(Layout& layout);
    void showVideoStream(const MyLiveStreamingStreamPtr& entry, ui::View& view, ui::Label& label);
    void subscribeStreamElement(const MyLiveStreamingStreamPtr& entry);
    void unsubscribeStreamElement(const MyLiveStreamingStreamPtr& entry);
    void subscriptionFailed(const MyLiveStreamingStreamPtr& entry, const std::optional<std::string>& shownName);
    void refreshMyGUI();
    void openShownPersonInfo();
    void openNotShownPersonInfo();
    void openInfoUserSelected();
    void presentSheet(std::shared_ptr<ui::ViewController> sheet);
    void leave();
    void alertError(const std::string& message);
    MyLiveStreamingStreamPtr entryOf(const std::string& streamId);
    std::string storedFullName(const std::string& userId) const;

    pf::video::HubConfig hub_;
    std::string sessionId_, sessionToken_, conversationId_;

    // Locks: streams first, then streamsNotShown, never the other way round.
    mutable std::recursive_mutex streamsLock_, notShownLock_;
    std::vector<MyLiveStreamingStreamPtr> streams_, streamsNotShown_;
    bool visualizationCustom_ = false;
    int currentVisualizationType_ = 1;
    MyLiveStreamingStreamPtr streamSelected_;
    bool joinSent_ = false;
    bool leaving_ = false;

    std::unique_ptr<pf::video::Session> session_;
    std::unique_ptr<pf::video::Publisher> publisher_;
    ui::HUDPresenter hud_;

    std::shared_ptr<MyHeaderScreenView> screen_;
    Layout& shownLayout();
    Layout layout01_, layout04_, layout06_;
    std::shared_ptr<ui::View> myTile_, myStream_;
    std::shared_ptr<ui::Label> myLabel_, myNote_;
    std::shared_ptr<ui::Button> audioOn_, audioOff_, videoOn_, videoOff_, swapCamera_;
    std::shared_ptr<ui::Button> visualization01_, visualization04_, visualization06_;
    std::shared_ptr<ui::TableView> table_;
    std::shared_ptr<ui::View> containerInfo_;
    std::shared_ptr<ui::ImageView> infoImageView_;
    std::shared_ptr<ui::Label> infoFullname_, infoSpecialization_;
    std::shared_ptr<ui::TextView> infoAffiliation_;
    std::shared_ptr<ui::Button> infoClose_;
};
