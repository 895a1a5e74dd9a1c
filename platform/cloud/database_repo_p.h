#pragma once
// The state of one database client: the back end's data for the locations it
// listens to (server cache), its pending writes, the visible tree (server
// cache with the pending writes on top), and the views of its observers.
// Every change is one operation: the old values it touches are captured, the
// trees are edited, then each affected view computes its events from the
// captured children only (indexes give positions), so the cost of a change
// does not grow with the size of the location.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/database_reference.h"
#include "platform/cloud/transport.h"
#include "platform/tree/node.h"
#include "platform/tree/on_disconnect.h"

namespace cloud::detail {

using pf::tree::NodePtr;
using pf::tree::Path;

struct Observer {
    DatabaseHandle handle = 0;
    DataEventType type = DataEventType::Value;
    // Shared with the events on their way to it (no copy per event).
    std::shared_ptr<const DatabaseQuery::SnapshotPrevBlock> block;
    DatabaseQuery::CancelBlock cancel;
    std::shared_ptr<std::atomic<bool>> alive;
    bool single = false;
    bool consumed = false;
    // Added while its location's listen was on its way: a refusal of that listen may have been decided
    // before it came, so it is asked for once more.
    bool joinedUnanswered = false;
};

struct View {
    QueryParams params;
    std::string id;
    std::vector<Observer> observers;
    bool complete = false;
    std::vector<std::pair<std::string, NodePtr>> window;  // limited views: the current window
    // Incomplete views: the children known so far (a pending write fully
    // determines them, or a listen has loaded them), as child observers saw them.
    NodePtr partial;
};

// Over a back end that serves queries, a location shown only through bounded or limited queries listens to
// each query's window on its own (a group's newest messages, and its receipts from the oldest shown).
struct QueryListen {
    ListenQuery query;
    std::string viewId;
    std::uint64_t listenId = 0;
    bool loaded = false;
    std::uint64_t seq = 0;
    NodePtr data;  // its window as the back end last sent it
};

struct Location {
    std::vector<std::unique_ptr<View>> views;
    bool keepSynced = false;
    bool listening = false;
    bool loaded = false;
    // The newest commit this listen has brought on this connection: it has
    // brought every earlier change below it.
    std::uint64_t seq = 0;
    // The number of the listen of the whole location last asked for here (see DatabaseRequest::listenId).
    std::uint64_t listenId = 0;
    // Listens of queries' windows instead of the whole location's (see QueryListen); the data held here is
    // then the union of their windows, and `loaded` stays false (each view is complete with its own).
    std::vector<QueryListen> queries;
};

struct Space {
    NodePtr visible;
    pf::tree::PathTrie<Location> locations;
    bool info = false;
};

class Repo : public DatabaseReceiver, public std::enable_shared_from_this<Repo> {
public:
    explicit Repo(std::shared_ptr<DatabaseTransport> transport);
    // How far the back end's clock reads ahead of this device's, as the transport last learnt it.
    std::int64_t serverClockAheadMillis() const { return transport_ ? transport_->serverClockAheadMillis() : 0; }
    ~Repo() override;
    void start();
    // Closes the connection and forgets every observer (their callbacks may
    // hold references to this client).
    void shutdown();

    DatabaseHandle observe(const Path& path, const QueryParams& params, DataEventType type,
                           DatabaseQuery::SnapshotPrevBlock block, DatabaseQuery::CancelBlock cancel, bool single);
    void removeObserver(const Path& path, const QueryParams& params, DatabaseHandle handle);
    void removeAllObservers(const Path& path, const QueryParams& params);
    void keepSynced(const Path& path, bool keep);

    // bound: a write never queued nor sent again (see updateChildValuesWhileConnected).
    void write(const Path& path, std::vector<std::pair<Path, pf::Json>> ops, WriteCompletion done,
               std::optional<std::chrono::milliseconds> bound = std::nullopt);
    void transaction(const Path& path, TransactionBlock block, TransactionCompletion done, bool applyLocally);
    void onDisconnect(OnDisconnectKind kind, const Path& path, pf::Json value, WriteCompletion done);

    void goOffline();
    void goOnline();
    void setAuth(std::optional<std::string> uid, std::optional<std::string> idToken, std::int64_t expiresAtMillis);
    std::optional<std::string> authUid() const;
    void setAuthRevokedListener(std::function<void(const pf::Error&)> listener);
    void setPersistenceEnabled(bool enabled);
    bool persistenceEnabled() const;

    const std::string& baseUrl() const { return baseUrl_; }

    void receive(const DatabaseServerMessage& message) override;

    // Fails a completion on the main queue (invalid arguments).
    static void failLater(const WriteCompletion& done, const pf::Error& error, const DatabaseReference& ref);

private:
    struct Capture;
    struct Operation;
    struct PendingWrite;
    struct Transaction;
    struct OnDisconnectRequest;

    std::int64_t serverTimeEstimate() const;
    Space& spaceFor(const Path& path) { return path.isInfo() ? info_ : main_; }
    bool isComplete(Space& space, const Path& path);
    std::vector<pf::tree::OrderSpec> indexSpecs(const Location& loc) const;
    void updateListen(const Path& path, Location& loc);
    // The queries' listens the location at path is listened through; nothing: one listen of all of it.
    std::optional<std::vector<QueryListen>> wantedQueryListens(const Path& path, const Location& loc);
    // Asks for the listens the location wants now, ending those it no longer does.
    void syncListens(const Path& path, Location& loc);
    void unlisten(const Path& path, std::uint64_t listenId);
    // Listens at, above and below path whose query no longer fits are asked for again.
    void refreshListenQueries(const Path& path);
    // Complete for this view: its location's data (or a query listen's window for it) has loaded.
    bool viewComplete(Space& space, const Path& path, const Location& loc, const View& view);
    // The data of a query listen's change, held as the union of the location's windows.
    void applyQueryChange(Operation& op, const Path& path, Location& loc, QueryListen& listen, const Path& at,
                          const NodePtr& node, std::uint64_t seq);
    // With every window loaded, the location holds their union only.
    void settleWindows(Operation& op, const Path& path, Location& loc);
    // A one-shot value read of a query the data held does not answer (see observe).
    bool readsByGet(Space& space, const Path& path, const QueryParams& params, DataEventType type, bool single);
    DatabaseHandle observeView(const Path& path, const QueryParams& params, DataEventType type,
                               DatabaseQuery::SnapshotPrevBlock block, DatabaseQuery::CancelBlock cancel, bool single);
    void dropCache(const Path& path);

    // Operations.
    void capture(Operation& op, const Path& path);
    void setVisible(Operation& op, const Path& path, NodePtr node);
    void finish(Operation& op);
    void diffView(Operation& op, const Path& path, View& view, const Capture& c, const NodePtr& node);
    void initialEvents(Operation& op, const Path& path, View& view, const NodePtr& node, DatabaseHandle only,
                       bool fresh);
    NodePtr knownChildren(Space& space, const Path& path);
    void updatePartial(Operation& op, const Path& path, View& view, const Capture& c, const NodePtr& node);
    void completeFromPartial(Operation& op, const Path& path, View& view, const NodePtr& node);
    struct ChildEvents;
    // Sorts and sends the batch's child events; true when the window changed.
    bool emitChildEvents(Operation& op, const Path& path, View& view, ChildEvents& events);
    void emit(Operation& op, Observer& o, DataSnapshot&& snap, std::optional<std::string>&& prev);
    // emit to each observer of the view of the type (or only the one with handle only); the last takes the snapshot.
    void emitTo(Operation& op, View& view, DataEventType type, DatabaseHandle only, DataSnapshot&& snap,
                std::optional<std::string>&& prev);
    DataSnapshot windowSnapshot(const Path& path, const View& view, const NodePtr& node,
                                const std::vector<std::pair<std::string, NodePtr>>* window);

    // Writes.
    std::uint64_t addPending(Operation& op, std::vector<std::pair<Path, pf::Json>> raw,
                             std::vector<std::pair<Path, NodePtr>> local, WriteCompletion done,
                             std::uint64_t txId, std::optional<pf::Json> expected, bool hidden, bool sendNow = true);
    // acknowledged: the back end took the write (otherwise it is reverted).
    void removePending(Operation& op, std::uint64_t id, bool acknowledged);
    // Undoes a write sent only while connected and fails its completion.
    void failGuarded(Operation& op, std::uint64_t id, const char* why);
    // Undoes and forgets the writes and transactions made for another member than the one signed in now.
    void forgetOtherMembersWrites();
    static pf::Error otherMembersWriteError();
    // Undoes and forgets a write, telling its completion the error.
    void failPending(Operation& op, std::uint64_t id, const pf::Error& error);
    // The same for a transaction and its write.
    void failTransaction(Operation& op, std::uint64_t txId, const pf::Error& error);
    // The same once the delay has passed (nothing when the write was settled meanwhile).
    void failGuardedAfter(std::chrono::milliseconds delay, std::uint64_t id, const char* why);
    void keepAcknowledged(const PendingWrite& w, bool everywhere);
    void send(PendingWrite& w);
    NodePtr overlay(const Path& path);
    // The indices of the write's entries at, above or below path, in the write's order.
    static void entriesAbout(const PendingWrite& w, const Path& path, std::vector<std::size_t>& found);
    bool pendingOverlaps(const Path& path);
    void recomputeVisible(Operation& op, const Path& path);
    // keep: locations below path that hold a later commit's data than this change.
    void applyServerChange(Operation& op, const Path& path, const NodePtr& node, const std::vector<Path>& keep = {});
    bool olderThanKnown(const Path& path, std::uint64_t seq, const Location* from, std::vector<Path>& newer);
    void endListen(const Path& path, const Location& loc);
    void pruneEndedListens();
    void runTransactionStep(Operation& op, Transaction& tx, pf::Json input);
    void completeTransaction(Operation& op, std::uint64_t txId, pf::OptError error, bool committed,
                             std::optional<DataSnapshot> snapshot);
    void failConflictingTransactions(Operation& op, const Path& path);

    // Connection.
    void sendDisconnect(std::uint64_t connection);
    void sendListen(std::uint64_t connection, const Path& path, Location& loc);
    void sendQueryListen(std::uint64_t connection, const Path& path, QueryListen& listen);
    // A message of a listen's own stream that is not the listen held at its path now.
    bool fromEndedListen(const DatabaseServerMessage& m, const Path& at);
    void receiveWindow(const DatabaseServerMessage& m, Location& loc, QueryListen& listen);
    void revokeWindow(const DatabaseServerMessage& m, Location& loc);
    void cancelRefused(Operation& op, View& view, bool askAgain, const pf::Error& error);
    void sendOnDisconnect(std::uint64_t connection, const OnDisconnectRequest& registration);
    void connectLocked();
    void dropConnectionLocked(bool tellBackend);
    void setInfo(const std::string& key, pf::Json value);

    // Within its life, the listens sent ask for their first data at once (DatabaseRequest::answerHere): what
    // comes meanwhile is received when the scope ends, under the lock (the scope is inside it), so before
    // anything later, and not in the middle of the call that sent them.
    class AnswersHere {
    public:
        explicit AnswersHere(Repo& repo) : repo_(repo), outer_(!repo.answersHere_) { repo_.answersHere_ = true; }
        ~AnswersHere();
        AnswersHere(const AnswersHere&) = delete;
        AnswersHere& operator=(const AnswersHere&) = delete;

    private:
        Repo& repo_;
        bool outer_;
    };

    mutable std::recursive_mutex mutex_;
    bool answersHere_ = false;                          // under mutex_: an AnswersHere is in scope
    std::vector<DatabaseServerMessage> answeredHere_;  // under mutex_: what it will receive
    std::shared_ptr<DatabaseTransport> transport_;
    std::string baseUrl_;
    std::optional<std::uint64_t> connection_;
    bool userOffline_ = false;
    bool persistence_ = false;
    std::optional<std::string> uid_;
    std::optional<std::string> idToken_;
    std::int64_t tokenExpiresAt_ = 0;  // 0: not known
    bool awaitingToken_ = false;       // asked for a fresh token to connect with
    std::function<void(const pf::Error&)> authRevokedListener_;

    NodePtr server_;
    Space main_;
    Space info_;

    std::map<std::uint64_t, std::unique_ptr<PendingWrite>> pending_;
    pf::tree::PathTrie<std::vector<std::uint64_t>> pendingIndex_;
    std::uint64_t nextWrite_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Transaction>> transactions_;
    std::uint64_t nextTransaction_ = 1;
    // Listens stopped while others that overlap them still run, with the newest
    // commit each had brought: older changes of the others must not undo theirs.
    std::vector<std::pair<Path, std::uint64_t>> endedListens_;
    std::map<Path, pf::Json> onDisconnectCopy_;
    std::map<std::uint64_t, std::unique_ptr<OnDisconnectRequest>> onDisconnectRequests_;
    std::uint64_t nextRequest_ = 1;
    std::uint64_t nextListen_ = 1;
    struct OneShotGet {
        Path path;
        QueryParams params;
        Observer observer;
    };
    std::map<std::uint64_t, OneShotGet> gets_;
};

}  // namespace cloud::detail
