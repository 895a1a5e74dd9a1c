#pragma once
// The conversation screen: its own header (picture, title lines, back, video, settings and profile
// buttons), one table of message rows and the growing input panel.
//
// It reads only from the local store, through the session's messages manager: opening shows the newest
// rows back to the first unread message (with more unread than 525, the 525 from the first unread on, the
// newer ones read a page at a time as they come into view; a page shorter than 25 is followed at once by one
// older page, since the device may hold only the newest messages) and reads every unread message of the
// conversation in one batch off the main thread; pulling to refresh prepends 25 older messages, and a
// message of the conversation stored while the screen shows joins the rows at its time, also when that is
// before the newest row (an own message not yet sent carries the device's clock, which may run behind
// others'). The rows shown are always contiguous and in order of time. Fetches run one at a time per
// direction; an event that arrives while a newer-messages fetch runs makes it run again afterwards, and
// the screen fetches on reappearing what arrived while it was hidden. The manager's answers are taken on a
// later turn of the main queue, however it answers. The session is the one current when the screen is
// made. Main thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_ui/MyConversationInput.h"
#include "chat_ui/MyConversationMessageList.h"
#include "chat_ui/MyMessageCells.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHV_Conversation;
class MyHV_Data_Manager;
class MyHV_Message;
class MyHV_Messages_Manager;
class MyHV_NetworkManager;

class MyConversationChatViewController : public ui::ViewController,
                                         public ui::TableViewDataSource,
                                         public ui::TableViewDelegate,
                                         public MyConversationInputDelegate,
                                         public MyMessageCellHost {
public:
    using MessagePtr = std::shared_ptr<MyHV_Message>;
    using Messages = std::vector<MessagePtr>;
    static constexpr std::int64_t kPageSize = 25;
    // How far the first load reaches back for the first unread message at most; with more unread it shows
    // this many plus a page from the first unread message on, and the newer ones follow as they show.
    static constexpr std::int64_t kMaxUnreadPage = 500;
    // Newer messages are read and merged at most this many at a time; while a burst keeps pages full, each
    // next page is twice the last, up to kBurstPageAtOnce and while twice the last page's texts stay within
    // kBurstPageBytes, so the newest shows after a few pages, not dozens (and long texts never grow a page).
    static constexpr std::int64_t kNextPageAtOnce = 500;
    static constexpr std::int64_t kBurstPageAtOnce = 4000;
    static constexpr std::size_t kBurstPageBytes = 8 << 20;

    explicit MyConversationChatViewController(std::string conversationId);
    ~MyConversationChatViewController() override;

    const std::string& conversationId() const { return _conversationId; }
    const std::shared_ptr<MyHV_Conversation>& conversation() const { return _conversation; }
    const Messages& getAllMessagesShown() const { return toShow_.messages(); }
    bool isHistoryExhausted() const { return noMorePreviousDBMessagesToLoad_; }
    bool isFetchingNext() const { return checkingNextMessages_; }
    bool isFetchingPrevious() const { return checkingPreviousMessages_; }
    bool isLoaded() const { return loaded_; }
    double keyboardHeight() const { return keyboardHeight_; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // MARK: Loading and paging
    void initializeConversation();
    void loadMessages();
    void fetchPreviousMessagesForRefresh() { fetchPreviousMessages(false); }
    void fetchPreviousMessages(bool showHud);
    void fetchNextMessages(std::int64_t limit);
    // The fetch a batch answers. Each end step ends only its own: a pull's end left a newer-messages read
    // still out counted as done. The opening holds both until its rows are merged.
    // History: rows of a stretch read later, placed among the rows (no fetch of either end).
    enum class Fetch { Opening, Previous, Next, History };
    // Merges the batch (bookkeeping: reads others' messages, watches own recipients), reloads, scrolls
    // the target to the top or bottom edge, then ends the fetch.
    void addMessages(const Messages& messages, Fetch fetch, const MessagePtr& scrollToTop,
                     const MessagePtr& scrollToBottom, bool animated);
    // Replaces the shown message and refreshes its visible row; true when a visible row was refreshed.
    bool checkAndUpdateMessage(const MessagePtr& message);
    // An own message not read by everyone yet: its recipients are watched (the marks follow them).
    void watchIfOwnUnread(MyHV_Messages_Manager& manager, const MessagePtr& message);
    // Messages stored (or stored again): shown rows refresh, others wait for the next read.
    // `told` numbers the event (toldCount_ when it was posted).
    void takeStoredMessages(const std::vector<std::string>& ids, bool history, std::uint64_t told);
    void takeRecipientsOf(const std::string& messageId, std::uint64_t told);
    // A read of rows starts: what it reads is as fresh as the events numbered up to now.
    std::uint64_t readStamp() const { return toldCount_->load(); }
    bool readsInFlight() const { return checkingNextMessages_ || checkingPreviousMessages_ || readingHistory_; }
    void noteToldDuringReads(const std::vector<std::string>& ids, std::uint64_t told);
    // A text told failed (its alert up, its text left in the field), watched until it is known sent.
    void sendFailed(const MessagePtr& message, const std::string& text,
                    const std::shared_ptr<ui::AlertController>& alert);
    void sentAfterAll(const MyHV_Message& stored);
    // What a page answer does to the list and the paging state (also used by the tests): a pull's page
    // brings the row that was first to the top edge; with `keepInView` that row goes to the bottom edge,
    // where the first load placed it, and the older rows fill the screen above it.
    void previousPageAnswered(const std::optional<Messages>& messages, const pf::OptError& error,
                              const MessagePtr& firstShown, const MessagePtr& keepInView = nullptr,
                              Fetch fetch = Fetch::Previous);

    // MARK: Actions
    void inputTextPanel_requestSendText(MyConversationInput& panel, const std::string& text) override;
    void inputPanel_willChangeHeight(MyConversationInput& panel, double height, double duration,
                                     int animationCurve) override;
    void openAttachOption() override;
    // The picture or video library, the camera, or the documents ("IMAGE", "VIDEO", "OTHER").
    void openMediaPicker(const std::string& mediaType, bool withCamera);
    // Sends the file's bytes with a thumbnail made for its type; `removeAfter` for the camera's own files.
    void sendMediaMessage(std::vector<std::uint8_t> data, std::vector<std::uint8_t> thumbnail,
                          const std::string& fileType, const std::string& caption);
    void openMediaOnMessage(const MessagePtr& message) override;
    std::shared_ptr<MyHV_Media_Manager> cellMediaManager() override;
    void openWholeTextOfMessage(const MessagePtr& message) override;
    void openOnLongClickOnMessage(const MessagePtr& message);
    void openUserProfile(const std::string& userId, bool sendEnabled);
    void onClick_back();
    // Escape goes back as the back button does (leaving a discussion only visited).
    bool accessibilityPerformEscape() override {
        onClick_back();
        return true;
    }
    void onClick_openProfile();
    void onClick_videoCall();
    void onClick_Details();
    void setFavorite();

    // MARK: Header, panel and keyboard
    void setupNavigationItems();
    // Reads the stored conversation again and redraws the header with it; false when there is nothing to read.
    bool rereadConversationForHeader();
    // The other member of a one-to-one conversation as last read; empty otherwise.
    std::string otherMemberId() const;
    // The network manager reports the database not connected: the header's details line says so.
    bool showsDisconnected() const;
    void setupInputPanel();
    void viewTapped();
    void keyboardWillChangeFrame(const ui::KeyboardTransition& transition);
    void adjustCollectionViewForKeyboardHeight(double keyboardHeight, double inputContainerHeight, bool scrollToBottom,
                                               double duration, int animationCurve);

    ui::TableView& tableView() { return *tableView_; }
    MyConversationInput* inputPanel() { return inputPanel_.get(); }
    ui::View& containerAll() { return *containerAll_; }
    ui::Label& titleCentered() { return *titleCentered_; }
    ui::Label& titleUp() { return *titleUp_; }
    ui::Label& titleDetails() { return *titleDetails_; }
    ui::ImageView& headerIcon() { return *headerIcon_; }
    ui::Button& headerButtonRight() { return *headerButtonRight_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    // MARK: Table
    int numberOfRowsInSection(ui::TableView&, int) override { return int(toShow_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView,
                                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void willDisplayCell(ui::TableView& tableView, ui::TableViewCell& cell, ui::IndexPath indexPath) override;

private:
    class Screen;
    // The manager's list answer run on a later turn of the main queue while the screen lives: the manager
    // may answer before its call returns or later, on any thread.
    using ListAnswer = std::function<void(std::optional<Messages>, pf::OptError)>;
    // Runs `read` off the main thread: the store's pages are read there (a page of long texts is megabytes to
    // parse); what it reads is answered on the main thread (answerOnMain). The screen's reads run one at a
    // time in the order asked, so their answers never put an older copy of a row over a newer one.
    void readOffMain(std::function<void(MyHV_Messages_Manager&)> read);
    // Shown rows stored again (a sent mark, receipts, an own message now sent): read off the main thread, then
    // taken into their rows.
    void rereadShown(std::vector<std::string> ids);
    ListAnswer answerOnMain(
        std::function<void(MyConversationChatViewController&, std::optional<Messages>, pf::OptError)> work);
    // The first load's steps: the newest page, then (when it does not reach the first unread message) the
    // stretch from it, then the rows shown.
    void newestPageAnswered(Messages newest, const MessagePtr& target, bool unreadTarget);
    // `readByOpening`: the opening's batch reads every unread one of them.
    void showOpeningRows(Messages rows, const MessagePtr& target, bool readByOpening);
    // A message the member sent from this screen: shown once stored, whatever its time.
    void showOwnMessage(const MessagePtr& message);
    // The message after which a newer-messages fetch reads.
    // Where the next newer-messages read starts: taken from the rows on the main thread, looked up in the
    // store off it.
    struct NextReadPlan {
        MessagePtr after;
        std::int64_t first = 0, from = 0;
        std::vector<std::string> announced;
        std::unordered_set<std::string> sentHere;
        std::string me;
        MessagePtr start(MyHV_Messages_Manager& manager, const std::string& conversationId) const;
    };
    NextReadPlan nextReadPlan();
    // `page`: the most the read could bring (0: no bound); a full one is followed by another.
    void nextMessagesAnswered(const std::optional<Messages>& found, const pf::OptError& error, std::int64_t page);
    void addObservers();
    void removeObservers();
    void endAddMessages(Fetch fetch);
    // The older page read right after a short first load, keeping that row in view.
    void readOlderPageOnOpening(const MessagePtr& keepInView);
    void showHUD();
    void hideHUD();
    void scrollToMessage(const MessagePtr& target, ui::ScrollPosition position, bool animated);
    // The top row in view and how far below the view's top edge it starts; puts it back there.
    std::optional<std::pair<std::string, double>> topRowInView() const;
    // Messages told as history (a stretch read later, older than the newest stored) are read off the main
    // thread, one read at a time, and placed among the rows without moving the member's view.
    void readHistoryRows();
    // `later`: by time and id, those newer than the newest row when they were read (not read whole).
    void historyRowsRead(const Messages& found, std::vector<std::pair<std::int64_t, std::string>> later);
    // Those newer than the rows then, which the rows reach now, are read again.
    void historyReachedByRows();
    // Whether the newest row shown is (at least partly) in view: the member reads the newest messages.
    bool newestRowInView() const;
    void keepRowInView(const std::pair<std::string, double>& row);
    void stopScrollIfNeeded();
    std::shared_ptr<MyHV_Messages_Manager> messages() const;
    std::string loggedUserId() const;

    const std::string _conversationId;
    std::shared_ptr<MyHV_Conversation> _conversation;
    // The session the screen was opened in (tests run two members side by side).
    std::shared_ptr<MyHV_Data_Manager> data_;
    std::shared_ptr<MyHV_NetworkManager> network_;
    std::shared_ptr<pf::NotificationCenter> center_;

    MyConversationMessageList toShow_;
    bool checkingPreviousMessages_ = false;
    bool checkingNextMessages_ = false;
    // An event came while a newer-messages fetch ran: fetch again when it ends.
    bool nextMessagesPending_ = false;
    // Messages of the conversation announced while the screen shows and not yet among the rows: the next
    // newer-messages fetch reads from them on, as their time may be before the newest row's.
    std::vector<std::string> announcedIds_;
    // ... and those told as history, not yet read, and whether their read is out.
    std::vector<std::string> historyIds_;
    bool readingHistory_ = false;
    // ... and, by time and id, those read when they were newer than the newest row.
    std::vector<std::pair<std::int64_t, std::string>> historyLater_;
    // The messages sent from this screen.
    std::unordered_set<std::string> sentHere_;
    struct FailedSend {
        std::weak_ptr<ui::AlertController> alert;
        std::string text;
    };
    std::map<std::string, FailedSend> failedSends_;
    std::shared_ptr<pf::DispatchQueue> reads_ = pf::makeSerialQueue("conversation reads");
    // Covered by another screen: the messages events named meanwhile (taken when it shows again, rows
    // read again one by one, not the whole stretch shown: texts of a megabyte made that seconds long).
    bool covered_ = false;
    struct Told {
        std::vector<std::string> ids;
        bool history = false;
        bool recipients = false;  // a recipients' change of the one message, else messages stored
        std::uint64_t at = 0;
    };
    std::vector<Told> toldWhileCovered_;
    // Messages events are numbered as they are posted. A row told stored again while a read was out may
    // come in that read as it was before (read before the store, answered after the event): it is read
    // again once merged. Kept while reads are out; each read keeps the number it started at.
    std::shared_ptr<std::atomic<std::uint64_t>> toldCount_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unordered_map<std::string, std::uint64_t> toldDuringReads_;
    // The number each kind of read started at, taken where it reads (a worker) just before it reads: taken
    // when it was asked for, a burst's rows stored meanwhile were all read again.
    struct ReadsFrom {
        std::atomic<std::uint64_t> opening{0}, previous{0}, next{0}, history{0};
    };
    std::shared_ptr<ReadsFrom> readsFrom_ = std::make_shared<ReadsFrom>();
    bool noMorePreviousDBMessagesToLoad_ = false;
    bool noMoreNextDBMessagesToLoad_ = false;
    // The rows end before the newest message (opened at the first of more unread than one opening takes):
    // newer ones are read a page at a time as they come into view, without scrolling to them.
    bool behindNewest_ = false;
    std::int64_t nextPage_ = kNextPageAtOnce;  // the next page's size (kBurstPageAtOnce)
    bool loaded_ = false;
    // Back left the visited public group: the screen pops itself once the leave has answered.
    bool leavingVisitedGroup_ = false;
    // Set by a first load shorter than a page: the row to keep in view while the older page is read.
    MessagePtr olderPageOnOpening_;

    std::shared_ptr<Screen> screen_;
    std::shared_ptr<ui::View> containerAll_;
    std::shared_ptr<ui::View> containerInput_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> headerIcon_;
    std::shared_ptr<ui::Label> titleCentered_, titleUp_, titleDetails_;
    std::shared_ptr<ui::Button> headerButtonLeft_, headerButtonRight_, headerButtonSettings_, headerButtonProfile_;
    std::shared_ptr<MyConversationInput> inputPanel_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    bool headerIconSet_ = false;
    // The connection state the header was last drawn for; empty before the first drawing.
    std::optional<bool> headerDrawnDisconnected_;

    double keyboardHeight_ = 0;
    // The panel's growth beyond its base height, kept under the table's last row.
    double inputContainerHeight_ = 0;

    std::vector<pf::ScopedObserver> observers_;
    std::vector<pf::ScopedObserver> messageObservers_;  // kept while another screen covers this one
    ui::KeyboardObserver keyboardObserver_;
    ui::HUDPresenter hud_;
};
