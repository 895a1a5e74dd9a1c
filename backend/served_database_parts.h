#pragma once
// The served database's parts (backend/served_database.h), shared by the files
// that do its work: the REST handlers (served_database_rest.cpp), listen streams
// and their delivery (served_database_streams.cpp), sessions and their
// on-disconnect writes (served_database_sessions.cpp). Only they include it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/database_engine.h"
#include "backend/event_stream.h"
#include "backend/served_database.h"
#include "backend/served_database_query.h"
#include "backend/served_write_receipts.h"

namespace backend {

class AccountService;
class Backend;
class ServedServer;

using DbClock = std::chrono::steady_clock;

inline HttpResponse dbError(int status, const std::string& message) {
    return HttpResponse::json(status, {{"error", message}});
}
inline HttpResponse dbPermissionDenied() { return dbError(401, "Permission denied"); }
inline HttpResponse dbOffline() { return dbError(503, "The back end is offline."); }

// The member a request is made by: nothing for a signed-out caller.
struct DbCaller {
    std::optional<std::string> uid;
    std::shared_ptr<const std::string> token;
    std::int64_t expiresAtSeconds = 0;
};

// One copy of each ID token the streams hold, while any holds it: a device's forty streams show the
// same one (about 400 bytes each, most of what a device's streams hold beyond their own state).
class DbTokenShare : public std::enable_shared_from_this<DbTokenShare> {
public:
    std::shared_ptr<const std::string> share(const std::shared_ptr<const std::string>& token);

private:
    std::mutex mutex_;
    // Keyed by a view of the held text itself.
    std::unordered_map<std::string_view, std::weak_ptr<const std::string>> held_;
};

// A text of 32 lower-case hexadecimal digits (128 random bits).
std::string dbRandomId();

// One engine connection made for one request, waiting for the one answer it wants: a handler's thread
// sleeping in wait(), or a function then() hands it to.
class DbRequestSession : public DatabaseSession, public std::enable_shared_from_this<DbRequestSession> {
public:
    // onAnswer hears the answer on the thread that delivers it, whether or not anyone still waits for it.
    using AnswerListener = std::function<void(const DatabaseMessage&, std::uint64_t seq)>;
    // The answer, or nothing when waiting for it was given up.
    using Then = std::function<void(const std::optional<DatabaseMessage>&, std::uint64_t seq)>;
    explicit DbRequestSession(DatabaseEngine& engine, AnswerListener onAnswer = {})
        : engine_(engine), onAnswer_(std::move(onAnswer)) {}
    void receive(const DatabaseMessage& m) override { take(m, engine_.deliverySeq(), {}); }
    // A write's answer wakes the handler waiting for it as the engine wakes its waiting writers: from the
    // thread that wakes it, without a hand-off to the delivery thread of its own.
    bool answersWaiter() const override { return true; }
    void answer(const DatabaseMessage& m, std::uint64_t seq, DatabaseWakeTurn turn) override {
        take(m, seq, std::move(turn));
    }
    std::optional<DatabaseMessage> wait(std::uint64_t* seq, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
        *seq = seq_;
        auto turn = std::move(turn_);
        auto answer = answer_;
        lock.unlock();
        // Woken in a chain: the next waiting thread of that commit is woken from here.
        turn.pass();
        return answer;
    }
    // Instead of wait(): done has the answer on the engine's thread that has it (so no thread sleeps for
    // it, nor is woken to pass it on), at once if it came already; it may hold this session until then.
    void then(Then done) {
        std::unique_lock lock(mutex_);
        if (!answer_) {
            then_ = std::move(done);
            return;
        }
        auto turn = std::move(turn_);
        auto answer = answer_;
        const auto seq = seq_;
        lock.unlock();
        turn.pass();
        done(answer, seq);
    }
    // then()'s function is handed nothing, unless the answer came first.
    void giveUp() {
        std::unique_lock lock(mutex_);
        auto done = std::exchange(then_, nullptr);
        lock.unlock();
        if (done) done(std::nullopt, 0);
    }

private:
    void take(const DatabaseMessage& m, std::uint64_t seq, DatabaseWakeTurn turn) {
        bool wanted = m.kind == DatabaseMessage::Kind::WriteResult || m.kind == DatabaseMessage::Kind::ListenRevoked ||
                      m.kind == DatabaseMessage::Kind::ConnectionLost ||
                      (m.kind == DatabaseMessage::Kind::Data && m.listenComplete);
        if (!wanted) return;
        std::shared_ptr<DbRequestSession> self;
        if (onAnswer_ && !answered_.exchange(true)) {
            self = shared_from_this();  // onAnswer may drop the last other hold on it
            onAnswer_(m, seq);
        }
        std::unique_lock lock(mutex_);
        if (answer_) return;
        answer_ = m;
        seq_ = seq;
        if (auto done = std::exchange(then_, nullptr)) {
            lock.unlock();
            // The turn is not passed on: whoever woke this wakes the rest, without a chain of calls as
            // deep as the commit's waiters.
            done(m, seq);
            return;
        }
        turn_ = std::move(turn);
        cv_.notify_all();
    }

    DatabaseEngine& engine_;
    AnswerListener onAnswer_;
    std::atomic<bool> answered_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<DatabaseMessage> answer_;
    std::uint64_t seq_ = 0;
    DatabaseWakeTurn turn_;  // the chain's next wake-up, passed on by the woken waiter
    Then then_;
};

// What one commit makes of a listen: its location and view after it and the event it sends. It
// depends only on the location's data before, what the engine sent and the listen's path and query,
// so the streams that listen to one location with one query (each sent the commit by the engine
// because its own member may read there) share one: the first works it out, the others take it.
struct DbDelivery {
    std::vector<std::pair<db::Path, db::NodePtr>> changes;  // as the engine sent them
    db::NodePtr before;
    db::NodePtr after;
    std::shared_ptr<const DbView> viewBefore;  // query listens: their data before (before is not kept)
    std::shared_ptr<const DbView> view;        // query listens: the view after
    SharedEventFrame frame;
};

// A listen stream or a session: one engine connection each.
class DbStream : public DatabaseSession, public std::enable_shared_from_this<DbStream> {
public:
    DbStream(ServedDatabase::Impl& owner, std::shared_ptr<EventStream> events, DbCaller caller, bool session);

    void receive(const DatabaseMessage& m) override;
    // The keep-alive and token check, from the ticker when due: when it is due next, nothing once ended.
    std::optional<DbClock::time_point> tick(DbClock::time_point now);
    // When the keep-alive or the token check is due next.
    DbClock::time_point due(DbClock::time_point now) const;
    // now: its client does not take what is queued, which is dropped.
    void end(bool now = false);
    bool ended() const { return ended_.load(); }

    ServedDatabase::Impl& owner_;
    std::shared_ptr<EventStream> events_;
    DbCaller caller_;
    bool session_;
    std::uint64_t connection = 0;
    std::string id;  // key in the owner's maps
    DbClock::time_point nextKeepAlive;

    // Listen streams.
    db::Path path;
    DbQuery query;
    std::string viewKey;  // dbViewKey
    bool started = false;
    db::NodePtr location;
    std::shared_ptr<const DbView> lastView;  // query listens only

    // The first put is formatted on the handler thread that opens the stream, not on the delivery
    // thread that serves every member (a large location takes a while); what comes meanwhile waits
    // behind it. On the opening handler thread: sends it once the location's data came; false when the
    // rules refused the listen first (the opening request then answers 401).
    bool sendFirst();
    // On the I/O thread, once what the stream queued is written: the next piece of the first data, or
    // the next change held behind it.
    void drained();

    // Sessions: on-disconnect registrations waiting for their answers.
    std::mutex waitMutex;
    std::condition_variable waitCv;
    std::map<std::uint64_t, std::optional<pf::OptError>> answers;
    std::uint64_t nextRequest = 1;
    std::optional<std::string> engineUid;  // whom the engine connection is made by

private:
    void sendChanges(const DatabaseMessage& m, std::uint64_t seq);
    // tooFar: the changes held behind the first data passed the stream's bound (the stream then ends).
    void sendChangesLocked(const DatabaseMessage& m, std::uint64_t seq, bool& tooFar);
    // The first data's value; a query listen's view goes to `kept` too.
    pf::Json firstView(const db::NodePtr& at, std::shared_ptr<const DbView>& kept) const;
    // The events of the first data: one put, or its pieces when it is larger than a piece.
    std::vector<SharedEventFrame> firstFrames(const pf::Json& view, const std::string& idText) const;
    // Under firstMutex_: sends the first of them and, when that is all, what came behind it.
    void startFirstLocked(std::vector<SharedEventFrame> frames);
    std::shared_ptr<const DbDelivery> deliver(const DatabaseMessage& m, std::uint64_t seq) const;
    std::atomic<bool> ended_{false};

    std::mutex firstMutex_;  // guards what follows, and lastView until the first put went
    std::condition_variable firstCv_;
    bool firstReady_ = false;       // the location's data came: firstLocation_, firstId_
    bool firstStarted_ = false;     // the first put (or its first piece) went: a refusal is a cancel now
    bool firstSent_ = false;        // all of the first data and the changes held behind it went
    bool firstOnDelivery_ = false;  // the opening handler stopped waiting: receive() sends it
    bool changedSinceFirst_ = false;
    bool refusedAtOpen_ = false;  // refused before the first put went: no cancel, a 401
    db::NodePtr firstLocation_;
    std::string firstId_;
    // (Lists: empty, as an idle stream's are, they hold nothing; a deque holds a block of its own.)
    std::list<SharedEventFrame> pieces_;  // of the first data, still to send, each once the last has left
    std::size_t piecesBytes_ = 0;
    std::list<SharedEventFrame> held_;    // changes that came before the first data went
    std::size_t heldBytes_ = 0;
    std::size_t heldLargest_ = 0;
    // Under firstMutex_: tells its stream what waits behind its queue (the pieces still to send, one
    // commit's data as one event, and the changes held behind them).
    void tellHeldLocked();
};

struct ServedDatabase::Impl : std::enable_shared_from_this<ServedDatabase::Impl> {
    Backend& backend;
    DatabaseEngine& engine;
    AccountService& accounts;
    std::string runId = dbRandomId();
    std::chrono::seconds keepAlive{30};
    std::chrono::seconds sessionKeepAlive{5};
    std::chrono::milliseconds answerWait{45000};
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    std::size_t listenPieceBytes = 4 * 1024 * 1024;  // served.listen_piece_bytes
    std::size_t maxStreamQueueBytes = 1024 * 1024;   // served.max_stream_queue_bytes
    std::shared_ptr<ServedWriteReceipts> receipts;
    std::shared_ptr<DbTokenShare> tokens = std::make_shared<DbTokenShare>();

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<DbStream>> streams;   // listens, by id
    std::map<std::string, std::shared_ptr<DbStream>> sessions;  // by session id
    std::vector<std::uint64_t> routeIds;
    ServedServer* server = nullptr;

    // The deliveries of the commit being delivered, by view key (a few variants each, should
    // streams of one location hold different data).
    std::mutex sharedMutex;
    std::uint64_t sharedSeq = 0;
    std::unordered_map<std::string, std::vector<std::shared_ptr<const DbDelivery>>> shared;
    // And its steps of a location's ordered children, by location and order: the streams of other
    // bounds and limits over it keep the same trees.
    std::unordered_map<std::string,
                       std::vector<std::pair<std::vector<std::pair<db::Path, db::NodePtr>>, std::shared_ptr<const DbOrderedStep>>>>
        orderedSteps;

    std::mutex tickMutex;
    std::condition_variable tickCv;
    bool stopping = false;
    std::thread ticker;
    // The streams and sessions by when each is due (a min-heap on at, under mutex): a tick visits only
    // those due, so an idle stream costs nothing between its keep-alives. An ended stream's entry stays
    // until it comes due or the heap, grown past twice the open ones, is swept.
    struct DbDue {
        DbClock::time_point at;
        std::weak_ptr<DbStream> stream;
    };
    std::vector<DbDue> dueHeap;
    static constexpr std::chrono::milliseconds kTickPeriod{200};
    // Writes answered by the engine's thread that has their answer (DbRequestSession::then), by when each
    // is given up (oldest first: all wait as long).
    std::mutex laterMutex;
    std::deque<std::pair<DbClock::time_point, std::weak_ptr<DbRequestSession>>> laterWrites;

    explicit Impl(Backend& b);

    // The caller of a request, or the 401 its token earns.
    // busy: when not null, the accounts are only tried; *busy set (and what is answered moot) when busy.
    std::variant<DbCaller, HttpResponse> authenticate(const HttpRequest& r, bool* busy = nullptr) const;
    HttpResponse rest(const HttpRequest& r);
    HttpResponse read(const DbCaller& caller, const db::Path& path, const DbQuery& q, const HttpRequest& r);
    HttpResponse write(const DbCaller& caller, const db::Path& path, const HttpRequest& r);
    // Applies ops as caller; with a receipt key, stores the receipt with the write. answer: the JSON text an
    // applied write is answered with.
    HttpResponse applyWrite(const DbCaller& caller, const db::Path& path, const HttpRequest& r,
                            std::vector<DatabaseEngine::WriteOp> ops, const std::string& answer,
                            const std::optional<ServedWriteReceipts::Key>& receipt, const std::string& pushName,
                            std::optional<std::int64_t> applyByMillis);
    // The rest of a request run where it must not wait (HttpRequest::mustNotWait), on a handler.
    HttpResponse elsewhere(const HttpRequest& r);
    // When a write sent with a deadline (server milliseconds) is to be applied by; busy: as for
    // DatabaseEngine::connect.
    std::optional<std::chrono::steady_clock::time_point> applyByOf(std::optional<std::int64_t> millis, bool* busy) const;
    // A write's answer, made by the engine's thread that has it (HttpResponse::later).
    HttpResponse answerLater(const std::shared_ptr<DbRequestSession>& s,
                             const std::optional<ServedWriteReceipts::Key>& receipt, const std::string& method,
                             const std::string& answer, bool silent);
    void awaitLater(const std::shared_ptr<DbRequestSession>& s);
    // Gives up the writes answered later that are due by now (all when nothing).
    void giveUpLater(std::optional<DbClock::time_point> now);
    HttpResponse onDisconnect(const DbCaller& caller, const db::Path& path, const HttpRequest& r);
    // Reads path as caller (the rules decide); nothing when refused, 503 when offline.
    std::variant<db::NodePtr, HttpResponse> readAs(const DbCaller& caller, const db::Path& path,
                                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    HttpResponse preconditionFailed(const DbCaller& caller, const db::Path& path, bool exportFormat);
    HttpResponse listen(const HttpRequest& r, const std::shared_ptr<EventStream>& events);
    HttpResponse openSession(const HttpRequest& r, const std::shared_ptr<EventStream>& events);
    // Registers an opened stream or session (and its first due time) for the ticker.
    void keep(const std::shared_ptr<DbStream>& s);
    void scheduleLocked(const std::shared_ptr<DbStream>& s, DbClock::time_point at);
    void forget(const DbStream& s) {
        std::lock_guard lock(mutex);
        (s.session_ ? sessions : streams).erase(s.id);
    }
    void tickerLoop();
    // The delivery of the commit numbered seq worked out for another stream of this view, if any.
    std::shared_ptr<const DbDelivery> sharedDelivery(std::uint64_t seq, const std::string& key,
                                                     const db::NodePtr& location,
                                                     const std::shared_ptr<const DbView>& view,
                                                     const DatabaseMessage& m);
    void shareDelivery(std::uint64_t seq, const std::string& key, std::shared_ptr<const DbDelivery> d);
    // Under sharedMutex: drops what an earlier commit shared.
    void sharedForCommitLocked(std::uint64_t seq);
    // The step of the commit numbered seq that another stream of the location made from the same data
    // (fits), else make()'s, kept for the others.
    std::shared_ptr<const DbOrderedStep> sharedOrderedStep(std::uint64_t seq, const std::string& key,
                                                           const DatabaseMessage& m,
                                                           const std::function<bool(const DbOrderedStep&)>& fits,
                                                           const std::function<std::shared_ptr<const DbOrderedStep>()>& make);
};

}  // namespace backend
