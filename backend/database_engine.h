#pragma once
// The realtime tree database of the embedded back end.
//
// Clients attach through connections. A client write is applied to the tree at
// once (in arrival order, under the tree lock), made durable by the committer
// thread in group commits, and only then acknowledged; the data messages to the
// listening connections and the acknowledgement travel together, in apply
// order, on the delivery thread (messages that wait for no commit, such as a
// listen's first data while no write is queued or being committed, go there
// directly). Triggers run after that, in write order, on
// their own thread, without the tree lock; they may write themselves. A commit
// that fails (a full disk) takes its writes back out of the tree, and every
// write applied after them, which was decided on what they made: each is
// answered as refused, no listener and no trigger hears of any, a listen's
// first data read meanwhile is read again, and an on-disconnect registration
// accepted meanwhile is refused and undone. Server-side code that grants
// access on what the tree holds (storage rules, the chat functions' checks,
// live streams) reads it with committedNode(), so it never acts on a write
// that is then refused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/adaptive_mutex.h"
#include "backend/database_rules.h"
#include "backend/database_tree.h"
#include "platform/cloud/transport.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

namespace db {
class DatabaseStore;
class Worker;
}  // namespace db

// A message from the back end to one client connection: the one the clients'
// transports deliver.
using DatabaseMessage = cloud::DatabaseServerMessage;

// A thread woken in a commit's chain of wake-ups (DatabaseSession::answer) wakes the next with pass(),
// so the wake-ups of a commit's many waiting threads spread over the cores.
class DatabaseWakeTurn {
public:
    DatabaseWakeTurn() = default;
    DatabaseWakeTurn(std::shared_ptr<void> chain, bool (*next)(const std::shared_ptr<void>&))
        : chain_(std::move(chain)), next_(next) {}
    // Once: wakes the next in the chain, if any is left.
    void pass() {
        if (auto chain = std::move(chain_)) next_(chain);
    }

private:
    std::shared_ptr<void> chain_;
    bool (*next_)(const std::shared_ptr<void>&) = nullptr;
};

// A client of the back end. receive() runs on the back end's delivery thread,
// one message at a time, in order; it may call back into the engine. A listen's
// first data asked with listen(..., here) is the exception: the caller hands it
// to receive() itself on the listening thread, ordered after every message the
// delivery thread had for the session (listen() gives it only when none waits).
class DatabaseSession {
public:
    virtual ~DatabaseSession() = default;
    virtual void receive(const DatabaseMessage& message) = 0;
    // True for a session whose WriteResult only wakes a thread waiting for it (a request waiting for its
    // write's answer): that answer comes through answer() instead of receive(), from whichever engine
    // thread wakes it (the committer, the delivery thread, another woken waiter), after the commit and
    // with its number (seq), as waiting writers are woken. Its thread, once woken, passes the turn on. What
    // the same batch brings it after that answer (the loss of its connection) comes after it, through
    // receive() on the thread that gave the answer.
    virtual bool answersWaiter() const { return false; }
    virtual void answer(const DatabaseMessage& message, std::uint64_t seq, DatabaseWakeTurn turn) {
        (void)seq;
        (void)turn;
        receive(message);
    }
};

// Who may read or write below a path pattern.
enum class Access { Public, SignedIn, Denied };

// One change seen by a trigger: the node at a path matching the trigger's
// pattern before and after one write. params maps the pattern's {names}.
struct TriggerChange {
    db::Path path;
    std::map<std::string, std::string> params;
    db::NodePtr before;
    db::NodePtr after;
    // The member whose connection wrote (also for its on-disconnect writes);
    // nothing for server-side writes.
    std::optional<std::string> writerUid;
};
using Trigger = std::function<void(const TriggerChange&)>;

struct DatabaseOptions {
    bool rulesEnabled = true;
    bool fullSync = true;                      // fsync each group commit
    std::function<std::int64_t()> clock;       // server time in ms; default: pf::now()
    // Tests: runs before each commit that stores anything; an error fails that commit as a full disk would.
    std::function<pf::OptError()> commitFault;
    // How long DatabaseEngine::committedNode() waits at most for the writes still to be committed.
    std::chrono::milliseconds committedWait{2000};
    // The ordered indexes listens have built: at most this many per node, and this many entries (a
    // child each, counted when built; about 130 bytes each) in all. One is kept after its last listen
    // goes (the next listen ordering so finds it built), until a new one needs its room: idle ones go
    // oldest first. A listen past the bounds is served without one (its client orders what it gets).
    std::size_t maxIndexesPerNode = 4;
    std::size_t maxIndexEntries = 1'000'000;
};

class DatabaseEngine {
public:
    using WriteDone = std::function<void(pf::OptError)>;
    struct WriteOp {
        db::Path path;
        pf::Json value;
    };

    // Opens (or creates) the tree stored in folder/database.sqlite.
    static std::unique_ptr<DatabaseEngine> open(const std::string& folder, DatabaseOptions options,
                                                pf::OptError& error);
    ~DatabaseEngine();
    DatabaseEngine(const DatabaseEngine&) = delete;
    DatabaseEngine& operator=(const DatabaseEngine&) = delete;

    // ---- connections (used by the client library) ----
    // Remembers a session so it hears BackendAvailable after an outage.
    void addSession(std::weak_ptr<DatabaseSession> session);
    // A new connection, or nothing while the back end is offline. busy: when not null, the tree lock is
    // only tried; nothing, and *busy set, when another thread holds it.
    std::optional<std::uint64_t> connect(std::weak_ptr<DatabaseSession> session, std::optional<std::string> authUid,
                                         bool* busy = nullptr);
    // Ends a connection: its listens stop and its on-disconnect writes run.
    void disconnect(std::uint64_t connection);
    // The member the rules see, as the caller has verified it (a trusted
    // caller's word, or the uid of an ID token the transport checked).
    void setAuthUid(std::uint64_t connection, std::optional<std::string> uid);
    // The connection's credential no longer holds (why: expired, revoked, not
    // valid): it acts for nobody from now on, the listens that needed the
    // member are revoked and the connection hears AuthRevoked. With refuse it
    // reads and writes nothing at all (every listen is revoked, every write is
    // refused) until the next setAuthUid: a credential that was not accepted is
    // never taken as signing out.
    void revokeAuth(std::uint64_t connection, pf::Error why, bool refuse);
    // A listen the rules refuse, at once or later (when a write changes what its
    // grant rests on, the rules change, setAuthUid or revokeAuth), gets
    // ListenRevoked and no more data. The ordered indexes it asks for are built
    // at path (within DatabaseOptions' bounds) and dropped once no listen uses them. listenId, the
    // client's number for the listen (0: none), is stamped on its first data and its ListenRevoked.
    //
    // With here, the first data (or refusal) is put there instead of going to the delivery thread, when no
    // message is queued, being committed or being delivered: the caller hands it to the session itself,
    // holding what orders the session's receive() calls until then, so that nothing later overtakes it.
    void listen(std::uint64_t connection, const db::Path& path, const std::vector<db::OrderSpec>& indexes,
                std::uint64_t listenId = 0, std::vector<DatabaseMessage>* here = nullptr);
    void unlisten(std::uint64_t connection, const db::Path& path);
    // A one-off read that waits for no commit: when no write still to be committed lies at, above or
    // below path, nor where the rules look to grant it, what the read gets at once (whether the rules
    // let the connection read, and the node); nothing otherwise, and the read goes through listen(),
    // whose data waits for the commits queued before it.
    struct SettledRead {
        bool granted = false;
        db::NodePtr node;
    };
    std::optional<SettledRead> readSettled(std::uint64_t connection, const db::Path& path) const;
    // A side record stored with a write, in the same transaction, when the
    // write applies (the served back end's receipts of writes that must not
    // apply twice); with dropBefore, the records whose keys sort before it
    // are deleted in that transaction.
    struct WriteRecord {
        std::string key;
        std::string value;
        std::string dropBefore;
    };
    // Applies ops as one write. With `expected`, the write is a compare-and-set
    // of ops[0]: refused as stale when the stored value differs. With `applyBy`,
    // a write that comes to be applied after it (its client has given it up; a
    // process frozen in between) is refused with kErrorDisconnected, unapplied.
    void write(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp> ops,
               std::optional<pf::Json> expected = std::nullopt, std::optional<WriteRecord> record = std::nullopt,
               std::optional<std::chrono::steady_clock::time_point> applyBy = std::nullopt);
    // As write(), the connection (one made for this write) dropped with it: its answer comes all the
    // same. Never waits for the tree lock: when another thread holds it, that thread applies the write
    // as it lets go, as writeAndWait()'s are.
    void writeAndDisconnect(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp> ops,
                            std::optional<pf::Json> expected = std::nullopt,
                            std::optional<WriteRecord> record = std::nullopt,
                            std::optional<std::chrono::steady_clock::time_point> applyBy = std::nullopt);
    // As connect() then writeAndDisconnect(), in one hold of the tree lock, so it never waits for the
    // lock to connect either: a write on a connection of its own (an HTTP request's). Offline, the
    // session hears ConnectionLost instead of the write's answer.
    void connectWriteAndDisconnect(std::weak_ptr<DatabaseSession> session, std::optional<std::string> authUid,
                                   std::vector<WriteOp> ops, std::optional<pf::Json> expected = std::nullopt,
                                   std::optional<WriteRecord> record = std::nullopt,
                                   std::optional<std::chrono::steady_clock::time_point> applyBy = std::nullopt);
    // The side records as stored when the engine opened, by key.
    const std::vector<std::pair<std::string, std::string>>& storedRecords() const { return storedRecords_; }
    using OnDisconnectKind = cloud::OnDisconnectKind;
    void onDisconnect(std::uint64_t connection, std::uint64_t requestId, OnDisconnectKind kind, const db::Path& path,
                      pf::Json value);

    // ---- server side (tools, triggers, other services; rules do not apply) ----
    // The tree as applied: with the writes whose commit is still to come (which leave it again if it fails).
    // Enough for a decision that only writes to the tree in the same transaction (runUpdateTransaction:
    // its write comes after what it read, and leaves with it), not for one that acts elsewhere.
    db::NodePtr node(const db::Path& path) const;
    pf::Json value(const db::Path& path) const;
    // The node at path as committed: without the writes still to be committed at, above or below it. When
    // there are such writes, it first waits (at most `wait`, by default DatabaseOptions::committedWait) for
    // their commit or refusal, so a write made just before is seen once it is durable; writes that come
    // meanwhile are left out. With none, it costs what node() does. Not to be called under the tree lock
    // (a runUpdateTransaction fn) or from the committer.
    db::NodePtr committedNode(const db::Path& path) const { return committedNode(path, options_.committedWait); }
    db::NodePtr committedNode(const db::Path& path, std::chrono::milliseconds wait) const;
    pf::Json committedValue(const db::Path& path) const;
    // done runs on the delivery thread once the write is durable.
    void setValue(db::Path path, pf::Json value, WriteDone done = {});
    void updateChildValues(const db::Path& path, const pf::Json& values, WriteDone done = {});
    // The same writes, the calling thread waiting until done would run; returns
    // what done would get. Writers waiting at the same time share one commit,
    // and none of them sleeps on the tree lock. On the delivery thread (session
    // and done callbacks), which would never get to it, it refuses at once.
    pf::OptError setValueAndWait(const db::Path& path, pf::Json value);
    pf::OptError updateChildValuesAndWait(const db::Path& path, const pf::Json& values);
    // Atomic read-modify-write: fn gets the current value (null when absent) and
    // returns the new one, or nothing to leave it unchanged.
    void runTransaction(const db::Path& path, const std::function<std::optional<pf::Json>(const pf::Json&)>& fn,
                        WriteDone done = {});
    // Atomic multi-location update decided on the tree as it is: fn gets the
    // node at path (nullptr when absent) under the tree lock, so no write comes
    // in between, and returns the values to write below it (keys are relative
    // paths, as for updateChildValues), or nothing to leave the tree unchanged.
    // Only what fn names is rewritten, never the whole node. fn must not call
    // the engine.
    void runUpdateTransaction(const db::Path& path,
                              const std::function<std::optional<pf::Json>(const db::NodePtr&)>& fn,
                              WriteDone done = {});
    // busy: as for connect() (0 when it is set).
    std::int64_t serverTimeMillis(bool* busy = nullptr) const;

    // ---- rules ----
    // The rules that client reads and writes obey (backend/database_rules.h);
    // without a rule set a signed-in connection may read and write anything.
    void setRuleset(std::shared_ptr<const db::Ruleset> rules);
    // An override on top of the rule set, for tests that simulate a refusal.
    // pattern: keys separated by '/', "{name}" or "$name" matches any key. The
    // most specific override that matches a location (or one of its ancestors)
    // decides; where none matches, the rule set does.
    void setRule(const std::string& pattern, Access read, Access write);
    void clearRules();
    void setRulesEnabled(bool enabled);

    // ---- triggers ----
    std::uint64_t addTrigger(const std::string& pattern, Trigger trigger);
    void removeTrigger(std::uint64_t id);

    // ---- availability ----
    // Offline: every connection is dropped (on-disconnect writes run) and new
    // ones are refused; online again: every session hears BackendAvailable.
    void setOnline(bool online);
    bool isOnline() const;

    // The sequence number of the commit whose messages are being delivered:
    // read from DatabaseSession::receive (the delivery thread). It grows by one
    // per commit (a listen's first data counts as one) within one engine's life.
    std::uint64_t deliverySeq() const { return deliverySeq_.load(std::memory_order_relaxed); }

    // Waits until everything written so far is durable, delivered and has run
    // its triggers (including writes made by those triggers). Not to be called
    // from a session callback or a trigger.
    void flush();

private:
    struct Connection;
    struct Item;
    struct Registration;
    struct Orphan;
    struct Rule;
    struct TriggerEntry;

    // The tree lock. Releasing it also applies the waiting writers' queued
    // writes (see applyPending), whoever held it.
    class TreeLock;
    // A writeAndWait() write queued for whichever thread holds the tree lock next.
    struct PendingWrite;
    // A writeAndDisconnect() or connectWriteAndDisconnect() write queued so.
    struct PendingConnectionWrite;
    // The waiting writers of one delivered batch, who help wake each other.
    struct WakeChain;

    DatabaseEngine() = default;
    void committerLoop();
    // The batch's commit failed: takes its writes and every one queued after it back out of the tree and
    // turns their messages into refusals (the queued items join the batch).
    void takeBack(std::deque<Item>& batch);
    // Drops the undo entries of the writes committed since.
    void dropCommittedUndoLocked();
    // Whether a write still to be committed lies at, above or below path.
    bool uncommittedAtLocked(const db::Path& path) const;
    void enqueueLocked(Item item);
    // No message is queued, being committed or being delivered (a session hears nothing before what comes next).
    bool nothingUndeliveredLocked() const;
    // Hands a batch's messages, done callbacks and waiting writers to the delivery thread, in posting
    // order (under queueMutex_, so that batches are posted in commit order), then its triggers.
    void postDelivery(std::shared_ptr<std::deque<Item>> batch, pf::OptError error);
    // Runs the batch's triggers on the trigger thread, then counts the batch done (flush() waits for it).
    void postTriggers(const std::shared_ptr<std::deque<Item>>& batch);
    bool canWriteLocked(const Connection& c, const std::vector<std::pair<db::Path, db::NodePtr>>& changes,
                        std::int64_t now) const;
    // looks: as for db::Ruleset::canRead (left empty where no data decides).
    bool canReadLocked(const Connection& c, const db::Path& path,
                       std::vector<db::RuleObservation>* looks = nullptr) const;
    // A listen is checked when it opens and again whenever a write changes what
    // one of the looks its grant took at the tree gives (or the rules or the
    // member change); one that has lost its grant is cancelled with
    // ListenRevoked, as the hosted service cancels it.
    // Checks the listen and, when granted, keeps the looks its grant took.
    bool grantListenLocked(Connection& c, const db::Path& path);
    void dropListenLocked(Connection& c, const db::Path& path);
    // The listen at path of c uses the indexes of specs that the bounds leave room for (building them).
    void useIndexesLocked(Connection& c, const db::Path& path, const std::vector<db::OrderSpec>& specs);
    void releaseIndexesLocked(Connection& c, const db::Path& path);
    // Whether an index of `entries` fits the bounds at path, once idle ones are dropped (oldest first) to
    // make room; none is dropped when it would not fit all the same.
    bool roomForIndexLocked(const db::Path& path, std::size_t entries);
    void forgetGrantLooksLocked(std::uint64_t connection, const db::Path& path,
                                const std::vector<db::RuleObservation>& looks);
    void revokeListenLocked(Connection& c, const db::Path& path, Item& item);
    // Keeps a listen revoked (or refused, asked) while writes are still to be committed (see takeBack).
    void noteRevokedLocked(Connection& c, const db::Path& path, bool asked);
    // Re-checks the listens whose grant took a look that now gives something
    // else below or above the written paths of ops.
    void recheckListensLocked(const std::vector<WriteOp>& ops, Item& item);
    // Re-checks every listen (the rules or a member changed); queues the revocations.
    void recheckAllListensLocked(const Connection* only = nullptr);
    // The override deciding for path, if one matches.
    std::optional<Access> overrideLocked(const db::Path& path, bool write) const;
    struct ApplyResult;
    struct Prepared;
    // Converts values and renders their stored rows before the tree lock is
    // taken, for writes without server-value placeholders.
    static Prepared prepare(const std::vector<WriteOp>& ops);
    // c: the connection whose rules apply (nullptr: server side, no rules);
    // writer: the uid the triggers learn; pre: what prepare() made of ops.
    // An applied write's op paths are taken (its undo entries keep them).
    ApplyResult applyLocked(const Connection* c, std::vector<WriteOp>& ops, const std::optional<pf::Json>& expected,
                            Item& item, const std::optional<std::string>& writer = std::nullopt,
                            Prepared* pre = nullptr);
    std::uint64_t connectLocked(std::weak_ptr<DatabaseSession> session, std::optional<std::string> authUid);
    // Queues w for whichever thread holds the tree lock next (this one, when it is free).
    void pushConnectionWrite(PendingConnectionWrite* w);
    void disconnectLocked(std::uint64_t connection, bool notify);
    // Applies a connection's on-disconnect writes (as the member that registered them) and queues them.
    void applyOnDisconnectLocked(std::vector<WriteOp> ops, const std::optional<std::string>& writer);
    // Applies again the on-disconnect writes refused commits took back.
    void retryOrphansLocked();
    void writeLocked(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp>& ops,
                     std::optional<pf::Json> expected, std::optional<WriteRecord> record,
                     std::optional<std::chrono::steady_clock::time_point> applyBy, Prepared& pre);
    void serverWrite(std::vector<WriteOp> ops, WriteDone done);
    // Applies a server-side write and queues it for the committer.
    // waiter: a writeAndWait() writer, acknowledged once the write is durable.
    void serverWriteLocked(std::vector<WriteOp>& ops, Prepared& pre, WriteDone done,
                           PendingWrite* waiter = nullptr);
    static bool updateOps(const db::Path& path, const pf::Json& values, std::vector<WriteOp>& ops, pf::OptError& error);
    pf::OptError writeAndWait(std::vector<WriteOp> ops);
    // Takes the tree lock, if free, to apply the queued writes (in arrival
    // order) until none is left; when it is held, its holder does on release.
    // So a waiting writer never sleeps on the lock, only on its acknowledgement.
    void applyPending();
    std::int64_t nowLocked() const;

    DatabaseOptions options_;
    std::unique_ptr<db::DatabaseStore> store_;
    std::vector<std::pair<std::string, std::string>> storedRecords_;

    mutable db::AdaptiveMutex mutex_;
    db::NodePtr root_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    db::PathTrie<std::set<std::uint64_t>> listens_;
    // The indexes listens built, by location and order: how many listens use each, and its entries.
    // One no listen uses is idle: kept for the next listen that orders so, in the bounds all the same.
    struct IndexUse {
        db::OrderSpec spec;
        std::size_t listens = 0;
        std::size_t entries = 0;
        std::uint64_t idleSince = 0;  // while idle: its place in idleIndexes_
    };
    std::map<db::Path, std::map<std::string, IndexUse>> indexUses_;
    std::size_t indexEntries_ = 0;
    using IdleIndex = std::tuple<std::uint64_t, db::Path, std::string>;  // idle since, location, order
    std::set<IdleIndex> idleIndexes_;
    std::size_t idleEntries_ = 0;  // of the idle indexes
    std::uint64_t idleOrder_ = 0;
    // The looks listen grants took, by location and kind: what the look gave
    // and the (connection, listened path) pairs whose grant took it.
    struct GrantLook {
        pf::Json seen;
        std::set<std::pair<std::uint64_t, db::Path>> listens;
    };
    using GrantLooks = std::map<db::RuleObservation::Kind, GrantLook>;
    db::PathTrie<GrantLooks> grantLooks_;
    std::vector<std::weak_ptr<DatabaseSession>> sessions_;
    std::vector<Rule> rules_;
    std::shared_ptr<const db::Ruleset> ruleset_;
    bool rulesEnabled_ = true;
    std::vector<std::shared_ptr<TriggerEntry>> triggers_;
    std::uint64_t nextConnection_ = 1;
    std::uint64_t nextTrigger_ = 1;
    bool online_ = true;
    std::uint64_t lastSeq_ = 0;
    std::atomic<PendingWrite*> pending_{nullptr};  // newest first
    std::atomic<PendingConnectionWrite*> pendingConnectionWrites_{nullptr};  // newest first, owned
    std::vector<Orphan> orphans_;      // under the tree lock
    std::atomic<bool> orphaned_{false};  // orphans_ is not empty
    // What each location written held before, in apply order, until its write is committed: a failed
    // commit puts it back. The committer counts the entries of committed writes (and of the writes a
    // failed commit took back); the tree lock's holder drops them. Entry i of undo_ is the
    // (undoDropped_ + i)th ever made; those from undoCommitted_ on are not committed yet.
    struct Undo {
        db::Path path;
        db::NodePtr before;
        bool pathOfOp = true;  // path is still to be taken from the op (applyLocked's end)
    };
    std::deque<Undo> undo_;
    std::uint64_t undoDropped_ = 0;
    std::atomic<std::uint64_t> undoCommitted_{0};
    // Counts undo entries settled (committed or taken back) and wakes the readers waiting for them.
    void settle(std::uint64_t entries);
    // Readers waiting in committedNode() for undoCommitted_ to grow.
    mutable std::atomic<int> settleWaiters_{0};
    mutable std::mutex settleMutex_;
    mutable std::condition_variable settleCv_;

    // Committer queue (under queueMutex_, taken inside mutex_ when both are).
    mutable std::mutex queueMutex_;
    std::deque<Item> queue_;
    std::condition_variable queueCv_;
    std::size_t wakeAt_ = 1;  // queue length that wakes the committer
    bool committing_ = false;  // the committer holds a batch whose messages are not posted yet
    std::uint64_t deliveriesPosted_ = 0;  // delivery tasks posted
    bool stopping_ = false;
    std::thread committer_;

    // Progress (under progressMutex_).
    std::mutex progressMutex_;
    std::condition_variable progressCv_;
    std::uint64_t doneSeq_ = 0;

    std::unique_ptr<db::Worker> delivery_;
    std::atomic<std::uint64_t> deliveriesDone_{0};  // delivery tasks finished
    std::atomic<std::uint64_t> deliverySeq_{0};
    std::unique_ptr<db::Worker> triggerWorker_;
    // Trigger tasks posted (by the delivery thread, or by the committer once that thread has caught up)
    // and finished.
    std::uint64_t triggersPosted_ = 0;
    std::atomic<std::uint64_t> triggersDone_{0};
};

}  // namespace backend
