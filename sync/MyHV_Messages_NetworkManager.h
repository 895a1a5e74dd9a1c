#pragma once
// Node client of conversations/<cid>/messages: sends messages (stored first with "SENDING"), receives every
// new message of a synchronised conversation, pages back through older ones, observes a message's
// recipients and writes the signed-in member's own delivery state.
//
// Two registries: `handlers` holds one child-added observer per conversation, `handlers_messages` the
// child-changed observers of the pages of a conversation whose own messages' recipients are watched (on the
// same location; the first page's entry is of "update" type); the `onMessages` flag chooses between them.
// Both share `synchObject`.
//
// Threads: received data is parsed, stored and announced on the client's serial background queue (page
// and check completions run there); write completions run on the main queue, or at once on the caller's
// thread while not connected. New messages are gathered as they come and stored in batches there: one
// transaction and one "MyHV_EVENT_MESSAGE_ADDED" per conversation for up to kArrivalsAtOnce of them, which
// names them all (MyHV_EVENT_USERINFO_MESSAGE_IDS) when they are more than one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloud/database_query.h"
#include "platform/cloud/database_reference.h"
#include "platform/cloud/database_snapshot.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_OwnedNodeClient.h"

class MyHV_Message;

class MyHV_Messages_NetworkManager : public MyHV_OwnedNodeClient {
public:
    using MessageCompletion = std::function<void(std::shared_ptr<MyHV_Message> message, pf::OptError error)>;
    using ListCompletion =
        std::function<void(std::optional<std::vector<std::shared_ptr<MyHV_Message>>> messages, pf::OptError error)>;
    using Completion = std::function<void(pf::OptError error)>;

    MyHV_Messages_NetworkManager(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services);
    // Stops the observers of `handlers_messages` (the base class stops those of `handlers`).
    ~MyHV_Messages_NetworkManager() override;

    // Paths below "demo"; the message id comes before the conversation id.
    cloud::DatabaseReference getMessagesPath(const std::string& conversationId) const;
    cloud::DatabaseReference getMessagePath(const std::string& messageId, const std::string& conversationId) const;
    cloud::DatabaseReference getMessageDetailsPath(const std::string& messageId,
                                                   const std::string& conversationId) const;
    cloud::DatabaseReference getMessageMediaPath(const std::string& messageId, const std::string& conversationId) const;
    cloud::DatabaseReference getMessageRecipientsPath(const std::string& messageId,
                                                      const std::string& conversationId) const;
    cloud::DatabaseReference getMessageRecipientPath(const std::string& messageId, const std::string& conversationId,
                                                     const std::string& userId) const;

    // A fresh key below the conversation's messages, made locally.
    std::string createMessageIdForConversation(const std::string& conversationId);
    // Gives the message an id when it has none, stores it with the local status "SENDING" and writes it.
    // A failed write stores it as "FAILED" and reports the error; success reports the same record.
    void sendMessage(const std::shared_ptr<MyHV_Message>& message, MessageCompletion completion);
    // Runs work on the client's serial queue, behind what was received before: the end of the member's
    // session waits for it or drops it, so work there never outlives the store.
    void runInOrder(std::function<void()> work) { deliver(std::move(work)); }
    // While the message's write from this device waits for the back end's answer, what the observer brings
    // of it is the local copy of the write, not the server's: true then, and the copy is remembered for
    // takeEchoWhileSending. False once the sender has been told of the answer.
    bool deferEchoWhileSending(const std::string& messageId);
    // After a successful answer: whether a copy came while the write was waiting (once).
    bool takeEchoWhileSending(const std::string& messageId);
    // Starts the conversation's message-list observer once: a window of the newest kWindow messages after
    // the newest one that came from the server (or from the member's join / last-read time when none is
    // stored). What the window passes over (more new messages at once than it holds) is kept in the store
    // as a gap and read in pages, newest first (fillGaps).
    void synchConversation(const std::string& conversationId);
    // Reads the conversation's gaps a page at a time, newest first, each page stored and announced, until
    // none is left (also after a restart: the gaps are in the store). `afterPage` runs on the client's
    // queue once the next page is stored, or with the error when it could not be read; at once when no
    // gap is left. With `fromBelow` (a gap's id), that page is the gap's oldest messages (a reader going
    // forward stands at its lower edge).
    using PageDone = std::function<void(pf::OptError error)>;
    void fillGaps(const std::string& conversationId, PageDone afterPage = {},
                  std::optional<std::int64_t> fromBelow = std::nullopt);
    // At most this many conversations' gaps are read at once, each a page at a time (up to about 4 MiB),
    // two while a reader waits below a gap; the others' fills wait in order, those whose pager waits first.
    static constexpr std::size_t kFillsAtOnce = 3;
    // Told of each gap page read as it starts (true) and as its answer comes (false); set before any fill.
    std::function<void(const std::string& conversationId, bool started)> onGapRead;
    static constexpr std::size_t kWindow = 64;
    void removeSynchConversation(const std::string& conversationId);
    // One page of at most `limit` messages older than the oldest stored one; code 0 when the range holds
    // none (or the limit is below 1, or the read is refused).
    void checkPreviousMessages(const std::string& conversationId, std::int64_t limit, ListCompletion completion);
    // Watches the message's recipients until it is removed (read by all, or off the screen): the observer
    // of the page of messages that holds it brings its changes, and a read of that page those made before
    // the watch began.
    void synchMessageRecipients(const std::shared_ptr<MyHV_Message>& message);
    // Ends the message's watch; a full page's observer ends with its last watched message, every page's with
    // the conversation's last.
    void removeSynchForMessageRecipients(const std::shared_ptr<MyHV_Message>& message);
    // Ends the watch of every message of the conversation.
    void removeSynchForConversationRecipients(const std::string& conversationId);
    void removeAllHandlersOnMessages(bool onMessages);
    // Logout: both registries, then waits for deliveries already storing.
    void removeAllHandlers() override;

    // The signed-in member's own delivery state of the message ("RECEIVED" and "READ" through
    // queueOwnStatuses).
    void uploadStatusMessageSent(const std::shared_ptr<MyHV_Message>& message, Completion completion);
    void uploadStatusMessageReceived(const std::shared_ptr<MyHV_Message>& message, Completion completion);
    void uploadStatusMessageRead(const std::shared_ptr<MyHV_Message>& message, Completion completion);
    // The member's "RECEIVED" or "READ" entries of the conversation's messages, sent by one worker in the
    // order they were queued, never on the caller's thread (the storing one holds the store's lock): what
    // waits is merged into one multi-path update per conversation of at most kStatusesAtOnce messages, a
    // message's "READ" standing for its "RECEIVED" queued before it. Only for the member signed in when it
    // was queued; `done` gets the write's result once every part is answered (code 0: dropped, refused or
    // not connected).
    void queueOwnStatuses(const std::string& conversationId, std::vector<std::string> messageIds, const char* status,
                          Completion done);
    static constexpr std::size_t kStatusesAtOnce = 64;
    // What is queued is handed to the database now, on the caller's thread, and nothing more goes until the
    // hold ends: the logout holds it over the sign-out, so what the member's session queued is not lost and
    // nothing goes after it.
    [[nodiscard]] std::unique_lock<std::mutex> sendQueuedStatusesAndHold();
    // Waits until the statuses queued so far have been handed to the database (shutdown, tests).
    void waitForQueuedStatuses();
    // The sender's messages in the conversation as the server holds them, read once and not stored; nothing
    // and the error when the read fails.
    void readMessagesOfSender(const std::string& conversationId, const std::string& senderId,
                              ListCompletion completion);
    // Reads the message once and saves it; code 0 when it does not exist.
    void checkMessage(const std::shared_ptr<MyHV_Message>& message, MessageCompletion completion);

    // Registry forwarders on the chosen list.
    std::shared_ptr<MyHV_NetworkData_Handler> getHandlerForPath(const std::string& path, const std::string& type,
                                                                bool onMessages);
    std::shared_ptr<MyHV_NetworkData_Handler> addHandler(std::uint64_t handle, const cloud::DatabaseReference& ref,
                                                         const std::string& type, bool onMessages);
    void removeHandlerForPath(const std::string& path, bool onMessages);
    void removeHandlerForPath(const std::string& path, const std::string& type, bool onMessages);
    std::size_t handlerCount(bool onMessages);

private:
    MyHV_HandlerList& list(bool onMessages) { return onMessages ? handlers_messages : handlers; }
    // observeOnce on the recipients registry.
    void observeOnMessages(const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query,
                           cloud::DataEventType event, const std::string& handlerType, const std::string& label,
                           SnapshotWork work);
    // Reads the page that holds (or takes) the first message waiting, starting one when none does.
    void catchUpRecipients(const Owner& owner, const std::string& conversationId);
    void applyRecipients(const Owner& owner, const std::string& conversationId, const std::string& messageId,
                         const pf::Json& message);
    void uploadStatus(const std::shared_ptr<MyHV_Message>& message, const char* status, const char* operation,
                      std::string responseLabel, Completion completion);

    // Stores what the message-list observers gathered, in runs of at most kArrivalsAtOnce.
    void runGathered() override;
    // The window's messages now: a full window that shares none with the one before passed over what lies
    // between them.
    void windowSeen(const std::string& conversationId, const cloud::DataSnapshot& window);
    // Under `synchObject`: the next page of the conversation's newest gap (and of the gap a reader waits
    // below), each unless one is on its way already, or the end of the filling.
    void readGapPage(const Owner& owner, const std::string& conversationId);
    void gapPageRead(const Owner& owner, const std::string& conversationId, std::uint64_t serial,
                     const MyHV_NodeClientInterfaces::MessagesStore::Gap& gap, std::size_t limit, bool fromBelow,
                     std::optional<cloud::DataSnapshot> snapshot, pf::OptError error);

    MyHV_HandlerList handlers_messages;
    // Messages received and not yet stored (and the windows they came in), and whether an empty work is on
    // its way to handle them; a leaf lock, taken under no other.
    struct Arrival {
        Owner owner;
        std::string conversationId;
        cloud::DataSnapshot snapshot;
        bool window = false;  // the window's messages now, not one message
    };
    static constexpr std::size_t kArrivalsAtOnce = 64;
    void gather(Arrival arrival);
    std::mutex arrivalsMutex_;
    std::vector<Arrival> arrivals_;
    bool arrivalsDue_ = false;
    // Under `synchObject`: by conversation, the watch of its own messages' recipients, through pages of at
    // most kReceiptsPage messages ordered by time (a window from an old message on would hold all that
    // came after it, past what one listen carries), each one observer and its reads.
    static constexpr std::size_t kReceiptsPage = 48;
    struct ReceiptsPage {
        std::size_t limit = kReceiptsPage;  // the most messages it holds (fewer when they are long)
        std::int64_t from = 0;           // its first message's time or later
        std::optional<std::string> key;  // ... among messages of that time, from this key on
        bool after = false;              // ... after it (the previous page's last)
        std::string type;                  // its registry entry's handler type
        std::set<std::string> held;        // the messages it held when last read
        std::pair<std::int64_t, std::string> last;  // the last of them
        bool full = false;                 // `limit` of them: no later message enters it
        std::uint64_t reading = 0;         // the read on its way, 0 when none
    };
    struct Receipts {
        std::map<std::string, std::int64_t> watched;  // by id: its server time
        std::set<std::string> waiting;                // watched, not yet read in a page
        std::vector<ReceiptsPage> pages;              // by time
    };
    std::map<std::string, Receipts> receipts_;
    std::uint64_t receiptsSerial_ = 0;  // numbers pages and reads
    cloud::DatabaseQuery receiptsPageQuery(const std::string& conversationId, const ReceiptsPage& page) const;
    // Stops the observers of the conversation's pages. Under `synchObject`.
    void removeReceiptsPages(const std::string& conversationId);
    // Opens the conversation's pages again when one not full may take more than fit kReceiptsPageBytes at its
    // largest message now. Under `synchObject`.
    void boundReceiptsPages(const std::string& conversationId);
    // Under `synchObject`: by conversation, where its window starts and the messages it held last.
    using Position = MyHV_NodeClientInterfaces::MessagesStore::Position;
    struct Window {
        Position start;  // without a key: the time it starts at (included)
        cloud::DatabaseQuery query;  // from the start, without its limit
        std::size_t limit = kWindow;  // fewer while its messages are long
        std::vector<Position> held;  // oldest first
    };
    std::map<std::string, Window> windows_;
    // Under `synchObject`: starts (stops) the observers of the conversation's window (in windows_).
    void listenToWindow(const std::string& conversationId);
    void stopWindow(const std::string& conversationId);
    // ... and by conversation, the bytes of the largest message its window or a page of its receipts held
    // last: the size of its receipts' pages.
    std::map<std::string, std::size_t> largestMessage_;
    // ... and the conversations whose gaps are being read: for whom (a fill is one member's: her read may
    // still be on its way when the next member asks), its number, the size of the next page, the most one
    // may ask for (a page too large to read halves it), who waits for it and the gap whose oldest messages
    // it reads (none: the newest gap's newest).
    struct Filling {
        Owner owner;
        std::uint64_t serial = 0;
        std::size_t limit, most;
        std::vector<PageDone> waiting;
        bool reading = false;  // one of the kFillsAtOnce reading; waits its turn otherwise
        std::optional<std::int64_t> fromBelow;
        // Pages on their way: the newest gap's newest, and the oldest of the gap a reader waits below.
        bool readingTop = false, readingBelow = false;
    };
    std::map<std::string, Filling> filling_;
    std::uint64_t fillingSerial_ = 0;
    // Under `synchObject`: starts waiting fills while fewer than kFillsAtOnce read.
    void startFills();
    // Under `synchObject`: ends the fill, telling who waits for it on the client's queue.
    void endFilling(std::map<std::string, Filling>::iterator filling, pf::OptError error);
    // Ids of the messages whose write is unanswered, and of those whose copy came meanwhile; a leaf lock,
    // taken under no other.
    std::mutex sendingMutex_;
    std::set<std::string> sending_;
    std::set<std::string> echoed_;
    // The member's own delivery states waiting (see queueOwnStatuses), and whether a send is on its way to
    // the worker; a leaf lock.
    struct QueuedStatuses {
        Owner owner;
        std::string conversationId;
        std::vector<std::string> messageIds;
        int rank = 0;  // "RECEIVED" 1, "READ" 2
        Completion done;
    };
    std::mutex statusesMutex_;
    std::vector<QueuedStatuses> statuses_;
    bool statusesDue_ = false;
    // Held while what was taken from the queue is handed to the database, so sends never overtake each other.
    std::mutex statusesSending_;
    std::shared_ptr<pf::DispatchQueue> statusesWorker_;
    // Under statusesSending_.
    void sendQueuedStatuses();
};
