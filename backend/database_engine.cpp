#include "backend/database_engine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <unordered_map>

#include "backend/database_store.h"
#include "backend/database_worker.h"
#include "backend/wake_signal.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace backend {

using db::NodePtr;
using db::Path;

namespace {

struct Pattern {
    std::vector<std::string> segments;
    std::vector<bool> wildcard;
    std::vector<std::string> names;

    static Pattern parse(const std::string& text) {
        Pattern p;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            std::string seg = text.substr(start, end - start);
            if (!seg.empty()) {
                bool wild = (seg.front() == '{' && seg.back() == '}') || seg.front() == '$';
                std::string name = seg.front() == '$' ? seg.substr(1) : wild ? seg.substr(1, seg.size() - 2) : seg;
                p.segments.push_back(seg);
                p.wildcard.push_back(wild);
                p.names.push_back(name);
            }
            start = end + 1;
        }
        return p;
    }
    std::size_t size() const { return segments.size(); }
    // Matches the first n keys of path against the first n segments.
    bool matches(const Path& path, std::size_t n, std::map<std::string, std::string>* params = nullptr) const {
        if (n > path.size() || n > size()) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (wildcard[i]) {
                if (params) (*params)[names[i]] = path[i];
            } else if (segments[i] != path[i]) {
                return false;
            }
        }
        return true;
    }
};

pf::Error permissionDenied() { return db::makeError(db::kErrorPermissionDenied, "Permission denied"); }

// True when one location lies at or below another. A client's write must not have such ops: the rules
// judge each op's new data on its own, so a later op below an earlier one would change what was judged.
bool memberOpsOverlap(std::vector<Path> paths) {
    std::sort(paths.begin(), paths.end());
    // Sorted, a location's descendants follow it directly.
    for (std::size_t i = 1; i < paths.size(); ++i)
        if (paths[i - 1].isAncestorOrEqual(paths[i])) return true;
    return false;
}

pf::Error overlappingOps() { return db::makeError(db::kErrorInvalidValue, "Update paths overlap"); }

}  // namespace

struct DatabaseEngine::Connection {
    std::uint64_t id = 0;
    std::weak_ptr<DatabaseSession> session;
    std::optional<std::string> uid;
    // Set while a credential the connection presented stands refused.
    bool authRefused = false;
    // The member whose registration was accepted last: its on-disconnect
    // writes run as that member's, also once its credential has run out.
    std::optional<std::string> onDisconnectWriter;
    // Each listen with the looks at the tree its grant took.
    std::map<Path, std::vector<db::RuleObservation>> listens;
    std::map<Path, pf::Json> onDisconnect;  // non-overlapping paths
    // The indexes each listen uses (by their ids), of those it asked for that were built.
    std::map<Path, std::vector<std::string>> indexes;
    // Listens revoked (or refused when asked) while writes were still to be committed, with the undo
    // entries made by then: when one of those writes is refused, the listen is granted again if it may be.
    struct Revoked {
        std::uint64_t after = 0;
        bool asked = false;
    };
    std::map<Path, Revoked> revoked;
    // The client's number of the listen asked last at each path (where it gave one), stamped on what
    // that listen brings alone, so that the client tells a late answer to an earlier listen there.
    std::map<Path, std::uint64_t> listenIds;

    std::uint64_t listenIdAt(const Path& path) const {
        auto it = listenIds.find(path);
        return it == listenIds.end() ? 0 : it->second;
    }
};

struct DatabaseEngine::Rule {
    Pattern pattern;
    Access read;
    Access write;
};

struct DatabaseEngine::TriggerEntry {
    std::uint64_t id;
    Pattern pattern;
    Trigger fn;
    // Held while fn runs; removed (set under it or before it is taken) stops
    // the changes still queued for it, whose owner may be gone.
    std::mutex running;
    bool removed = false;

    void run(const TriggerChange& change) {
        std::lock_guard lock(running);
        if (!removed) fn(change);
    }
};

// An on-disconnect registration accepted while writes it may have been decided on were still to be
// committed: when one of them is refused, so is the registration, and the connection's registrations go
// back to what they were.
struct DatabaseEngine::Registration {
    std::uint64_t connection = 0;
    std::uint64_t after = 0;  // the undo entries made before it
    std::map<Path, pf::Json> before;
    std::optional<std::string> writerBefore;
};

// On-disconnect writes of a connection gone, whose commit was refused: tried again (every location that
// still holds what it held when they were taken back) until one is committed.
struct DatabaseEngine::Orphan {
    std::vector<WriteOp> ops;
    std::vector<NodePtr> seen;  // what each op's location held once they were taken back
    std::optional<std::string> writer;
};

struct DatabaseEngine::Item {
    std::uint64_t seq = 0;
    std::vector<db::StoreOp> ops;
    std::vector<std::pair<std::weak_ptr<DatabaseSession>, DatabaseMessage>> deliveries;
    std::vector<std::pair<std::shared_ptr<TriggerEntry>, TriggerChange>> triggers;
    std::vector<WriteDone> done;
    PendingWrite* waiter = nullptr;  // a writer sleeping until this is acknowledged
    std::size_t undone = 0;          // entries it added to undo_
    std::unique_ptr<Registration> registration;
    // A disconnect's on-disconnect writes (as registered): when their commit is refused they are tried again.
    std::unique_ptr<Orphan> onDisconnect;
};

class DatabaseEngine::TreeLock {
public:
    // const: readers take the lock too, and releasing it may apply writes.
    explicit TreeLock(const DatabaseEngine& engine) : engine_(const_cast<DatabaseEngine&>(engine)) {
        engine_.mutex_.lock();
    }
    // busy: when not null, the lock is only tried, and *busy tells whether another thread held it.
    TreeLock(const DatabaseEngine& engine, bool* busy) : engine_(const_cast<DatabaseEngine&>(engine)) {
        if (!busy) {
            engine_.mutex_.lock();
        } else {
            owned_ = engine_.mutex_.try_lock();
            *busy = !owned_;
        }
    }
    ~TreeLock() {
        if (!owned_) return;
        engine_.mutex_.unlock();
        engine_.applyPending();
    }
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

private:
    DatabaseEngine& engine_;
    bool owned_ = true;
};

struct DatabaseEngine::Prepared {
    bool ready = false;  // false: convert under the lock (placeholders need the tree)
    pf::OptError error;
    std::vector<NodePtr> nodes;
    std::vector<std::vector<db::StoreOp>> puts;  // per op
};

struct DatabaseEngine::PendingWrite {
    std::vector<WriteOp> ops;
    Prepared pre;
    PendingWrite* next = nullptr;
    pf::OptError result;  // a refusal, or else the commit's error; then done is set
    db::WakeSignal done;
    std::shared_ptr<WakeChain> chain;  // whom to help wake once woken

    void acknowledge(const pf::OptError& commitError) {
        if (!result) result = commitError;
        done.set();  // *this may be gone from here on
    }
};

struct DatabaseEngine::PendingConnectionWrite {
    std::uint64_t connection = 0, requestId = 0;
    std::vector<WriteOp> ops;
    Prepared pre;
    std::optional<pf::Json> expected;
    std::optional<WriteRecord> record;
    std::optional<std::chrono::steady_clock::time_point> applyBy;
    PendingConnectionWrite* next = nullptr;
    // connectWriteAndDisconnect()'s: the connection is made as the write is applied.
    bool connects = false;
    std::weak_ptr<DatabaseSession> session;
    std::optional<std::string> uid;
};

// The waiting writers of one delivered batch. The delivery thread wakes them in
// turn, and each writer woken wakes one more before it returns: on a virtual
// machine a wake-up costs the waker 10-20 us, and spread over the cores they no
// longer hold back the last writers of a large batch.
struct DatabaseEngine::WakeChain {
    // A waiting writer, or a session whose answer wakes a waiting thread (DatabaseSession::answersWaiter).
    struct Waiter {
        PendingWrite* writer = nullptr;
        std::shared_ptr<DatabaseSession> session;
        DatabaseMessage answer;
        std::uint64_t seq = 0;
        // What the batch brings the session after its answer (the loss of its connection): heard after it.
        std::vector<DatabaseMessage> after;
    };
    std::vector<Waiter> waiters;
    std::atomic<std::size_t> next{0};
    pf::OptError error;  // the commit's

    // Wakes the first waiter nobody has woken yet; false when none is left.
    static bool wakeNext(const std::shared_ptr<WakeChain>& self) {
        std::size_t i = self->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= self->waiters.size()) return false;
        Waiter& w = self->waiters[i];
        if (w.session) {
            auto session = std::move(w.session);
            auto after = std::move(w.after);
            session->answer(w.answer, w.seq, DatabaseWakeTurn(self, &wakeNextOpaque));
            for (const auto& m : after) session->receive(m);
            return true;
        }
        w.writer->chain = self;  // alive until acknowledged
        w.writer->acknowledge(self->error);
        return true;
    }
    static bool wakeNextOpaque(const std::shared_ptr<void>& self) {
        return wakeNext(std::static_pointer_cast<WakeChain>(self));
    }
};

namespace {
// A WriteResult whose session only wakes its waiting thread with it: the session, else none.
std::shared_ptr<DatabaseSession> waiterOf(const std::weak_ptr<DatabaseSession>& weak, const DatabaseMessage& m) {
    if (m.kind != DatabaseMessage::Kind::WriteResult) return nullptr;
    auto s = weak.lock();
    return s && s->answersWaiter() ? s : nullptr;
}
}  // namespace

namespace {
bool hasServerValue(const pf::Json& v) {
    if (v.is_object()) {
        if (v.contains(".sv")) return true;
        for (const auto& c : v)
            if (hasServerValue(c)) return true;
    } else if (v.is_array()) {
        for (const auto& c : v)
            if (hasServerValue(c)) return true;
    }
    return false;
}
}  // namespace

DatabaseEngine::Prepared DatabaseEngine::prepare(const std::vector<WriteOp>& ops) {
    Prepared pre;
    for (const auto& op : ops)
        if (hasServerValue(op.value)) return pre;
    pre.ready = true;
    pre.nodes.reserve(ops.size());
    pre.puts.resize(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
        NodePtr n =
            db::nodeFromJson(ops[k].value, ops[k].path, db::ValueContext{0, nullptr, db::kNoPathBytesCap}, pre.error);
        if (pre.error) return pre;
        db::DatabaseStore::putsFor(ops[k].path, n, pre.puts[k]);
        pre.nodes.push_back(std::move(n));
    }
    return pre;
}

struct DatabaseEngine::ApplyResult {
    pf::OptError error;
    bool stale = false;
    NodePtr current;
};

std::unique_ptr<DatabaseEngine> DatabaseEngine::open(const std::string& folder, DatabaseOptions options,
                                                     pf::OptError& error) {
    if (!pf::makePrivateFolder(folder)) {
        error = db::makeError(db::kErrorUnavailable, "cannot create the database folder");
        return nullptr;
    }
    std::unique_ptr<DatabaseEngine> e(new DatabaseEngine());
    e->options_ = std::move(options);
    e->rulesEnabled_ = e->options_.rulesEnabled;
    e->store_ = db::DatabaseStore::open(folder + "/database.sqlite", e->options_.fullSync, error);
    if (!e->store_) return nullptr;
    e->root_ = e->store_->load(error);
    if (error) return nullptr;
    e->storedRecords_ = e->store_->loadRecords(error);
    if (error) return nullptr;
    e->delivery_ = std::make_unique<db::Worker>("backend.db.delivery");
    e->triggerWorker_ = std::make_unique<db::Worker>("backend.db.triggers");
    e->committer_ = std::thread([raw = e.get()] { raw->committerLoop(); });
    return e;
}

DatabaseEngine::~DatabaseEngine() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueCv_.notify_all();
    if (committer_.joinable()) committer_.join();
    for (auto* c = pendingConnectionWrites_.exchange(nullptr); c;) delete std::exchange(c, c->next);
    // Delivery tasks post to the trigger worker: stop delivery first.
    delivery_.reset();
    triggerWorker_.reset();
}

std::int64_t DatabaseEngine::nowLocked() const {
    return options_.clock ? options_.clock() : pf::now().millis;
}

std::int64_t DatabaseEngine::serverTimeMillis(bool* busy) const {
    TreeLock lock(*this, busy);
    if (busy && *busy) return 0;
    return nowLocked();
}

// ---- committer ----------------------------------------------------------------

void DatabaseEngine::enqueueLocked(Item item) {
    item.seq = ++lastSeq_;
    std::lock_guard lock(queueMutex_);
    // Messages with nothing to commit (a listen's first data, a refusal) while no write is queued or
    // being committed rest on committed writes only: they go to the delivery thread at once, behind
    // every earlier batch's, without waking the committer first (a hand-off less).
    if (queue_.empty() && !committing_ && item.ops.empty() && item.undone == 0 && !item.waiter &&
        !item.registration && !item.onDisconnect) {
        auto batch = std::make_shared<std::deque<Item>>();
        batch->push_back(std::move(item));
        postDelivery(std::move(batch), std::nullopt);
        return;
    }
    queue_.push_back(std::move(item));
    // While the committer gathers a batch it is woken once, when the batch is full.
    if (queue_.size() >= wakeAt_) queueCv_.notify_one();
}

void DatabaseEngine::committerLoop() {
    pf::setCurrentThreadName("backend.db.commit");
    using Clock = std::chrono::steady_clock;
    // A commit this quick did not wait for the disk: see the gathering below.
    constexpr auto kQuickCommit = std::chrono::microseconds(100);
    // The journal is folded into the leaves once it (or the WAL) has grown
    // enough, or when no write came for a while.
    constexpr auto kIdleFold = std::chrono::milliseconds(20);
    constexpr auto kOrphanRetry = std::chrono::seconds(1);
    bool idleFold = true;  // off after a failed fold, until the next commit
    bool trim = false;     // undo entries of committed writes that no writer has dropped yet
    auto fold = [&] {
        auto e = store_->fold();
        if (e) pf::logLine("backend: database fold failed: " + e->description);
        idleFold = !e;
    };
    std::size_t expected = 1;  // writes expected in the next batch
    std::vector<db::StoreOp> ops;
    Clock::duration lastCommit{};
    for (;;) {
        std::deque<Item> batch;
        {
            std::unique_lock lock(queueMutex_);
            wakeAt_ = 1;
            auto woken = [&] { return stopping_ || !queue_.empty(); };
            if (((idleFold && store_->journalled() > 0) || trim) && !queueCv_.wait_for(lock, kIdleFold, woken)) {
                lock.unlock();
                if (trim) {
                    // No writer came to let go of what the committed writes replaced.
                    TreeLock treeLock(*this);
                    dropCommittedUndoLocked();
                    trim = false;
                }
                if (idleFold && store_->journalled() > 0) fold();
                continue;
            }
            // On-disconnect writes a refused commit took back are tried again now and then, and after
            // each commit that succeeds.
            if (orphaned_.load() && !queueCv_.wait_for(lock, kOrphanRetry, woken)) {
                lock.unlock();
                TreeLock treeLock(*this);
                retryOrphansLocked();
                continue;
            }
            queueCv_.wait(lock, woken);
            if (queue_.empty()) return;
            // Group commit: the writers the last batch acknowledged are on their way
            // back. After a quick commit, wait for as many (at most as long as that
            // commit took): commits that cost little next to their hand-offs are
            // worth sharing. After one that waited for the disk, commit at once:
            // the writers that came back while it synced are the batch, and a
            // timed wait (which oversleeps by tens of microseconds here) would only
            // leave the disk idle. A lone writer never waits.
            if (lastCommit < kQuickCommit && queue_.size() < expected && !stopping_) {
                wakeAt_ = expected;
                queueCv_.wait_for(lock, lastCommit, [&] { return stopping_ || queue_.size() >= expected; });
                wakeAt_ = 1;
            }
            batch.swap(queue_);
            committing_ = true;
        }
        auto commitStart = Clock::now();
        // One buffer for every batch: a large one grown and freed here each time
        // would be mapped and unmapped, and every unmapping stalls the writers'
        // cores while their address translations are flushed.
        ops.clear();
        for (auto& item : batch)
            for (auto& op : item.ops) ops.push_back(std::move(op));
        pf::OptError error;
        if (options_.commitFault && !ops.empty()) error = options_.commitFault();
        if (!error) error = store_->commit(ops);
        lastCommit = Clock::now() - commitStart;
        idleFold = idleFold || !ops.empty();
        std::uint64_t undone = 0;
        {
            std::lock_guard lock(queueMutex_);
            expected = batch.size() + queue_.size();
        }
        if (error) {
            pf::logLine("backend: database commit failed: " + error->description);
            takeBack(batch);
        } else {
            for (const auto& item : batch) undone += item.undone;
            if (undone > 0) settle(undone);
            trim = trim || undone > 0;
            if (orphaned_.load()) {
                TreeLock treeLock(*this);
                retryOrphansLocked();
            }
        }
        auto shared = std::make_shared<std::deque<Item>>(std::move(batch));
        // A few waiting writers with nothing to deliver, once the delivery thread
        // has caught up, are woken from here: a hand-off less for a lone writer.
        // More are left to the delivery thread, so that their wake-ups overlap
        // the next commit.
        constexpr std::size_t kDirectWakes = 4;
        // The sessions answered directly, in delivery order, each looked up once (and not under the lock).
        std::vector<std::shared_ptr<DatabaseSession>> answered;
        bool direct = shared->size() <= kDirectWakes &&
                      std::all_of(shared->begin(), shared->end(), [&](const Item& item) {
                          return item.done.empty() &&
                                 std::all_of(item.deliveries.begin(), item.deliveries.end(), [&](const auto& d) {
                                     auto s = waiterOf(d.first, d.second);
                                     if (!s) return false;
                                     answered.push_back(std::move(s));
                                     return true;
                                 });
                      });
        std::unique_lock lock(queueMutex_);
        direct = direct && deliveriesDone_.load(std::memory_order_acquire) == deliveriesPosted_;
        if (direct) {
            lock.unlock();
            postTriggers(shared);
            std::size_t next = 0;
            for (auto& item : *shared) {
                if (item.waiter) item.waiter->acknowledge(error);
                for (auto& d : item.deliveries) answered[next++]->answer(d.second, item.seq, {});
            }
            lock.lock();
        } else {
            postDelivery(std::move(shared), error);
        }
        committing_ = false;
        lock.unlock();
        if (store_->wantsFold()) fold();
    }
}

void DatabaseEngine::postTriggers(const std::shared_ptr<std::deque<Item>>& batch) {
    const std::uint64_t last = batch->back().seq;
    auto done = [this, last] {
        {
            std::lock_guard lock(progressMutex_);
            doneSeq_ = last;
        }
        progressCv_.notify_all();
    };
    // A batch without triggers, once the trigger thread has run those before it, is done here: waking
    // that thread only to count it would cost every listen's first data a hand-off more.
    bool none = std::all_of(batch->begin(), batch->end(), [](const Item& item) { return item.triggers.empty(); });
    if (none && triggersDone_.load(std::memory_order_acquire) == triggersPosted_) return done();
    ++triggersPosted_;
    triggerWorker_->post([this, batch, done] {
        for (auto& item : *batch)
            for (auto& [entry, change] : item.triggers) entry->run(change);
        done();
        triggersDone_.fetch_add(1, std::memory_order_release);
    });
}

void DatabaseEngine::postDelivery(std::shared_ptr<std::deque<Item>> batch, pf::OptError error) {
    ++deliveriesPosted_;
    delivery_->post([this, batch = std::move(batch), error] {
        std::shared_ptr<WakeChain> chain;  // only for batches with waiting writers
        auto inChain = [&]() -> WakeChain& {
            if (!chain) {
                chain = std::make_shared<WakeChain>();
                chain->error = error;
            }
            return *chain;
        };
        // Sessions whose answer waits in the chain, and where: what the batch brings them later follows it
        // there (heard at once, a connection's loss came before the answer of a write that was applied).
        std::unordered_map<const DatabaseSession*, std::size_t> held;
        for (auto& item : *batch) {
            deliverySeq_.store(item.seq, std::memory_order_relaxed);
            for (auto& [weak, message] : item.deliveries) {
                if (auto s = waiterOf(weak, message)) {
                    auto& waiters = inChain().waiters;
                    held[s.get()] = waiters.size();
                    waiters.push_back(WakeChain::Waiter{nullptr, std::move(s), std::move(message), item.seq, {}});
                    continue;
                }
                if (auto s = weak.lock()) {
                    if (auto h = held.empty() ? held.end() : held.find(s.get()); h != held.end()) {
                        chain->waiters[h->second].after.push_back(std::move(message));
                        continue;
                    }
                    s->receive(message);
                }
            }
            for (auto& d : item.done)
                if (d) d(error);
            if (item.waiter) inChain().waiters.push_back(WakeChain::Waiter{item.waiter, nullptr, {}, 0, {}});
        }
        while (chain && WakeChain::wakeNext(chain)) {
        }
        postTriggers(batch);
        deliveriesDone_.fetch_add(1, std::memory_order_release);
    });
}

void DatabaseEngine::settle(std::uint64_t entries) {
    undoCommitted_.fetch_add(entries);
    // Pairs with committedNode(): it counts itself in, then reads the count.
    if (settleWaiters_.load() == 0) return;
    std::lock_guard lock(settleMutex_);
    settleCv_.notify_all();
}

void DatabaseEngine::dropCommittedUndoLocked() {
    std::uint64_t committed = undoCommitted_.load(std::memory_order_relaxed);
    for (; undoDropped_ < committed; ++undoDropped_) undo_.pop_front();
}

void DatabaseEngine::takeBack(std::deque<Item>& batch) {
    using Kind = DatabaseMessage::Kind;
    TreeLock lock(*this);
    {
        // Applied on the tree the batch made: refused with it.
        std::lock_guard queueLock(queueMutex_);
        for (auto& item : queue_) batch.push_back(std::move(item));
        queue_.clear();
    }
    // What is left once the committed writes' entries are dropped is the batch's and the queue's.
    dropCommittedUndoLocked();
    const std::uint64_t committed = undoDropped_;
    std::vector<WriteOp> undone;
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
        db::setNode(root_, u->path, std::move(u->before));
        undone.push_back(WriteOp{std::move(u->path), {}});
    }
    undoDropped_ += undo_.size();
    settle(undo_.size());
    undo_.clear();
    // Registrations decided while a write taken back was in the tree, newest first: each connection's go
    // back to what they were before the first of them (those after it rest on the same writes).
    for (auto item = batch.rbegin(); item != batch.rend(); ++item) {
        Registration* r = item->registration.get();
        if (!r || r->after <= committed) continue;
        if (auto c = connections_.find(r->connection); c != connections_.end()) {
            c->second->onDisconnect = std::move(r->before);
            c->second->onDisconnectWriter = std::move(r->writerBefore);
        }
        for (auto& [session, m] : item->deliveries)
            if (m.kind == Kind::OnDisconnectResult && !m.error)
                m.error = db::makeError(db::kErrorUnavailable, "The registration could not be kept");
    }
    for (auto& item : batch) {
        if (item.onDisconnect) {
            Orphan& orphan = *item.onDisconnect;
            for (const auto& op : orphan.ops) orphan.seen.push_back(db::getNode(root_, op.path));
            orphans_.push_back(std::move(orphan));
            orphaned_.store(true);
            item.onDisconnect.reset();
        }
        item.ops.clear();
        item.triggers.clear();
        // Nobody hears of a refused write's changes.
        std::erase_if(item.deliveries,
                      [](const auto& d) { return d.second.kind == Kind::Data && !d.second.listenComplete; });
        // Listens revoked on what a refused write made (or refused when asked on it) are granted again
        // where the tree as it is now grants them: those revoked go on as if nothing happened, those
        // asked get their first data.
        std::erase_if(item.deliveries, [&](auto& d) {
            DatabaseMessage& m = d.second;
            if (m.kind != Kind::ListenRevoked) return false;
            auto c = connections_.find(m.connection);
            if (c == connections_.end()) return false;
            auto revoked = c->second->revoked.find(m.path);
            if (revoked == c->second->revoked.end() || revoked->second.after <= committed) return false;
            bool asked = revoked->second.asked;
            c->second->revoked.erase(revoked);
            if (c->second->listens.count(m.path) || !grantListenLocked(*c->second, m.path)) return false;
            if (!asked) return true;
            Path path = m.path;
            m = DatabaseMessage{};
            m.kind = Kind::Data;
            m.connection = c->first;
            m.changes.emplace_back(path, db::getNode(root_, path));
            m.listenComplete = path;
            m.listen = path;
            m.listenId = c->second->listenIdAt(path);
            return false;
        });
        for (auto& [session, m] : item.deliveries) {
            if (m.kind == Kind::WriteResult && !m.error) {
                // Also a compare-and-set found stale: it compared with what a refused write left.
                m.error = db::makeError(db::kErrorUnavailable, "The write could not be stored");
                m.stale = false;
                m.current = nullptr;
            } else if (m.kind == Kind::Data) {
                // A listen's first data, read with the refused writes: read again, if it may still be read.
                Path path = *m.listenComplete;
                std::uint64_t id = m.connection;
                auto c = connections_.find(id);
                bool connected = c != connections_.end() && c->second->listens.count(path);
                if (connected && grantListenLocked(*c->second, path)) {
                    m.changes.clear();
                    m.changes.emplace_back(path, db::getNode(root_, path));
                } else {
                    if (connected) dropListenLocked(*c->second, path);
                    std::uint64_t listenId = m.listenId;
                    m = DatabaseMessage{};
                    m.kind = Kind::ListenRevoked;
                    m.connection = id;
                    m.path = path;
                    m.listenId = listenId;
                    m.error = permissionDenied();
                }
            }
        }
    }
    Item revoked;
    recheckListensLocked(undone, revoked);
    if (!revoked.deliveries.empty()) enqueueLocked(std::move(revoked));
}

void DatabaseEngine::flush() {
    for (;;) {
        std::uint64_t target;
        {
            TreeLock lock(*this);
            target = lastSeq_;
        }
        {
            std::unique_lock lock(progressMutex_);
            progressCv_.wait(lock, [&] { return doneSeq_ >= target; });
        }
        TreeLock lock(*this);
        if (lastSeq_ == target) return;  // triggers wrote nothing more
    }
}

// ---- rules --------------------------------------------------------------------

void DatabaseEngine::setRule(const std::string& pattern, Access read, Access write) {
    TreeLock lock(*this);
    rules_.push_back(Rule{Pattern::parse(pattern), read, write});
    recheckAllListensLocked();
}

void DatabaseEngine::clearRules() {
    TreeLock lock(*this);
    rules_.clear();
    recheckAllListensLocked();
}

void DatabaseEngine::setRulesEnabled(bool enabled) {
    TreeLock lock(*this);
    rulesEnabled_ = enabled;
    recheckAllListensLocked();
}

void DatabaseEngine::setRuleset(std::shared_ptr<const db::Ruleset> rules) {
    TreeLock lock(*this);
    ruleset_ = std::move(rules);
    recheckAllListensLocked();
}

std::optional<Access> DatabaseEngine::overrideLocked(const Path& path, bool write) const {
    std::optional<Access> access;
    std::size_t best = 0;
    for (const auto& r : rules_) {
        if (r.pattern.size() > path.size() || !r.pattern.matches(path, r.pattern.size())) continue;
        if (!access || r.pattern.size() >= best) {
            best = r.pattern.size();
            access = write ? r.write : r.read;
        }
    }
    return access;
}

namespace {
bool allows(Access a, const std::optional<std::string>& uid) {
    return a == Access::Public || (a == Access::SignedIn && uid);
}
}  // namespace

bool DatabaseEngine::canReadLocked(const Connection& c, const Path& path,
                                   std::vector<db::RuleObservation>* looks) const {
    if (c.authRefused) return false;
    if (!rulesEnabled_) return true;
    if (auto a = overrideLocked(path, false)) return allows(*a, c.uid);
    if (ruleset_) return ruleset_->canRead(root_, db::RuleAuth{c.uid, nowLocked()}, path, looks);
    return c.uid.has_value();
}

bool DatabaseEngine::canWriteLocked(const Connection& c, const std::vector<std::pair<Path, NodePtr>>& changes,
                                    std::int64_t now) const {
    if (c.authRefused) return false;
    if (!rulesEnabled_) return true;
    bool overridden = false;
    for (const auto& [path, node] : changes) {
        if (path.isInfo()) return false;
        auto a = overrideLocked(path, true);
        // A write above a denied override would replace it.
        for (const auto& r : rules_)
            if (r.write == Access::Denied && r.pattern.size() > path.size() && r.pattern.matches(path, path.size()))
                return false;
        if (a && !allows(*a, c.uid)) return false;
        overridden = overridden || a.has_value();
    }
    if (overridden) return true;
    // The same time as the write's server timestamps: a rule may ask for `now` exactly.
    if (ruleset_) return ruleset_->canWrite(root_, db::RuleAuth{c.uid, now}, changes);
    return c.uid.has_value();
}

// ---- connections --------------------------------------------------------------

void DatabaseEngine::addSession(std::weak_ptr<DatabaseSession> session) {
    TreeLock lock(*this);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(std::move(session));
}

std::optional<std::uint64_t> DatabaseEngine::connect(std::weak_ptr<DatabaseSession> session,
                                                     std::optional<std::string> authUid, bool* busy) {
    TreeLock lock(*this, busy);
    if ((busy && *busy) || !online_) return std::nullopt;
    return connectLocked(std::move(session), std::move(authUid));
}

std::uint64_t DatabaseEngine::connectLocked(std::weak_ptr<DatabaseSession> session, std::optional<std::string> authUid) {
    auto c = std::make_unique<Connection>();
    c->id = nextConnection_++;
    c->session = std::move(session);
    c->uid = std::move(authUid);
    auto id = c->id;
    connections_[id] = std::move(c);
    return id;
}

void DatabaseEngine::disconnect(std::uint64_t connection) {
    TreeLock lock(*this);
    disconnectLocked(connection, false);
}

void DatabaseEngine::disconnectLocked(std::uint64_t connection, bool notify) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    while (!c->listens.empty()) dropListenLocked(*c, c->listens.begin()->first);
    if (!c->onDisconnect.empty()) {
        std::vector<WriteOp> ops;
        for (auto& [p, v] : c->onDisconnect) ops.push_back(WriteOp{p, std::move(v)});
        applyOnDisconnectLocked(std::move(ops), c->onDisconnectWriter);
    }
    if (notify) {
        Item item;
        DatabaseMessage m;
        m.kind = DatabaseMessage::Kind::ConnectionLost;
        m.connection = connection;
        item.deliveries.emplace_back(c->session, std::move(m));
        enqueueLocked(std::move(item));
    }
}

void DatabaseEngine::applyOnDisconnectLocked(std::vector<WriteOp> ops, const std::optional<std::string>& writer) {
    Item item;
    item.onDisconnect = std::make_unique<Orphan>(Orphan{ops, {}, writer});
    // Checked against the rules when registered.
    applyLocked(nullptr, ops, std::nullopt, item, writer);
    enqueueLocked(std::move(item));
}

void DatabaseEngine::retryOrphansLocked() {
    std::vector<Orphan> orphans;
    orphans.swap(orphans_);
    orphaned_.store(false);
    for (auto& orphan : orphans) {
        // A location written since decides itself: the on-disconnect write would have come before it.
        std::vector<WriteOp> ops;
        for (std::size_t k = 0; k < orphan.ops.size(); ++k)
            if (db::nodesEqual(db::getNode(root_, orphan.ops[k].path), orphan.seen[k]))
                ops.push_back(std::move(orphan.ops[k]));
        if (!ops.empty()) applyOnDisconnectLocked(std::move(ops), orphan.writer);
    }
}

void DatabaseEngine::setAuthUid(std::uint64_t connection, std::optional<std::string> uid) {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    c.uid = std::move(uid);
    c.authRefused = false;
    recheckAllListensLocked(&c);
}

void DatabaseEngine::revokeAuth(std::uint64_t connection, pf::Error why, bool refuse) {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    c.uid.reset();
    c.authRefused = refuse;
    // The client hears why before its listens go.
    Item item;
    DatabaseMessage m;
    m.kind = DatabaseMessage::Kind::AuthRevoked;
    m.connection = connection;
    m.error = std::move(why);
    item.deliveries.emplace_back(c.session, std::move(m));
    enqueueLocked(std::move(item));
    recheckAllListensLocked(&c);
}

void DatabaseEngine::forgetGrantLooksLocked(std::uint64_t connection, const Path& path,
                                            const std::vector<db::RuleObservation>& looks) {
    for (const auto& o : looks) {
        GrantLooks* at = grantLooks_.find(o.path);
        if (!at) continue;
        auto it = at->find(o.kind);
        if (it != at->end()) {
            it->second.listens.erase({connection, path});
            if (it->second.listens.empty()) at->erase(it);
        }
        if (at->empty()) grantLooks_.erase(o.path);
    }
}

bool DatabaseEngine::grantListenLocked(Connection& c, const Path& path) {
    std::vector<db::RuleObservation> looks;
    if (!canReadLocked(c, path, &looks)) return false;
    auto key = [](const db::RuleObservation& o) { return std::tie(o.path, o.kind); };
    std::sort(looks.begin(), looks.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    looks.erase(std::unique(looks.begin(), looks.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                looks.end());
    auto [it, added] = c.listens.try_emplace(path);
    if (added) listens_.getOrCreate(path).insert(c.id);
    forgetGrantLooksLocked(c.id, path, it->second);
    for (const auto& o : looks) {
        GrantLook& look = grantLooks_.getOrCreate(o.path)[o.kind];
        look.seen = o.seen;  // what the tree gives now
        look.listens.insert({c.id, path});
    }
    it->second = std::move(looks);
    return true;
}

void DatabaseEngine::useIndexesLocked(Connection& c, const Path& path, const std::vector<db::OrderSpec>& specs) {
    releaseIndexesLocked(c, path);
    std::vector<std::string> used;
    for (const auto& spec : specs) {
        if (spec.kind == db::OrderSpec::Kind::Key) continue;
        std::string id = spec.id();
        if (std::find(used.begin(), used.end(), id) != used.end()) continue;
        auto& atPath = indexUses_[path];
        auto found = atPath.find(id);
        if (found != atPath.end() && found->second.listens == 0) {
            // Kept since its last listen went; a write that replaced the node took it, and it is built again.
            idleIndexes_.erase({found->second.idleSince, path, id});
            idleEntries_ -= found->second.entries;
            db::ensureIndex(root_, path, spec);
        } else if (found == atPath.end()) {
            NodePtr n = db::getNode(root_, path);
            if (!n || n->isLeaf()) continue;
            std::size_t entries = n->childCount();
            n.reset();
            // Past the bounds the listen goes without: its data is the same, ordered by its client.
            if (!roomForIndexLocked(path, entries)) continue;
            db::ensureIndex(root_, path, spec);
            found = indexUses_[path].emplace(id, IndexUse{spec, 0, entries}).first;
            indexEntries_ += entries;
        }
        ++found->second.listens;
        used.push_back(std::move(id));
    }
    if (indexUses_.count(path) && indexUses_[path].empty()) indexUses_.erase(path);
    if (!used.empty()) c.indexes[path] = std::move(used);
}

bool DatabaseEngine::roomForIndexLocked(const Path& path, std::size_t entries) {
    if (entries > options_.maxIndexEntries) return false;
    auto atPath = indexUses_.find(path);
    std::size_t here = 0, usedHere = 0;
    if (atPath != indexUses_.end()) {
        here = atPath->second.size();
        for (const auto& [id, use] : atPath->second) usedHere += use.listens > 0;
    }
    // Dropping every idle index would not make room: none is dropped.
    if (usedHere >= options_.maxIndexesPerNode || indexEntries_ - idleEntries_ + entries > options_.maxIndexEntries)
        return false;
    auto drop = [&](std::set<IdleIndex>::iterator it) {
        auto [since, at, id] = *it;
        idleIndexes_.erase(it);
        auto uses = indexUses_.find(at);
        auto use = uses->second.find(id);
        db::dropIndex(root_, at, use->second.spec);
        indexEntries_ -= use->second.entries;
        idleEntries_ -= use->second.entries;
        uses->second.erase(use);
        if (uses->second.empty() && at != path) indexUses_.erase(uses);
    };
    // The oldest idle first: of this node while it holds its most, then of any while entries are short.
    for (auto it = idleIndexes_.begin(); it != idleIndexes_.end() && here >= options_.maxIndexesPerNode;) {
        if (std::get<1>(*it) != path) {
            ++it;
            continue;
        }
        drop(it++);
        --here;
    }
    while (indexEntries_ + entries > options_.maxIndexEntries) drop(idleIndexes_.begin());
    return true;
}

void DatabaseEngine::releaseIndexesLocked(Connection& c, const Path& path) {
    auto held = c.indexes.find(path);
    if (held == c.indexes.end()) return;
    auto atPath = indexUses_.find(path);
    for (const auto& id : held->second) {
        auto use = atPath->second.find(id);
        if (--use->second.listens > 0) continue;
        // The last listen that ordered by it has gone: the index is kept for the next (building one
        // walks every child under the lock), until a new one needs its room.
        use->second.idleSince = ++idleOrder_;
        idleIndexes_.insert({use->second.idleSince, path, id});
        idleEntries_ += use->second.entries;
    }
    c.indexes.erase(held);
}

void DatabaseEngine::dropListenLocked(Connection& c, const Path& path) {
    releaseIndexesLocked(c, path);
    auto it = c.listens.find(path);
    if (it == c.listens.end()) return;
    forgetGrantLooksLocked(c.id, path, it->second);
    if (auto* set = listens_.find(path)) {
        set->erase(c.id);
        if (set->empty()) listens_.erase(path);
    }
    c.listens.erase(it);  // last: path may be its key
}

void DatabaseEngine::noteRevokedLocked(Connection& c, const Path& path, bool asked) {
    if (std::uint64_t made = undoDropped_ + undo_.size(); undoCommitted_.load(std::memory_order_relaxed) < made)
        c.revoked[path] = Connection::Revoked{made, asked};
}

void DatabaseEngine::revokeListenLocked(Connection& c, const Path& path, Item& item) {
    noteRevokedLocked(c, path, false);
    dropListenLocked(c, path);
    DatabaseMessage m;
    m.kind = DatabaseMessage::Kind::ListenRevoked;
    m.connection = c.id;
    m.path = path;
    m.listenId = c.listenIdAt(path);
    m.error = permissionDenied();
    item.deliveries.emplace_back(c.session, std::move(m));
}

void DatabaseEngine::recheckListensLocked(const std::vector<WriteOp>& ops, Item& item) {
    if (!grantLooks_.hasBelow(Path()) && !grantLooks_.find(Path())) return;
    // A look at or above a written path, or below it, may give something else
    // now; only the listens of one that does are checked again.
    std::set<std::pair<std::uint64_t, Path>> touched;
    auto lookAgain = [&](const Path& at, GrantLooks& looks) {
        for (auto& [kind, look] : looks) {
            pf::Json now = db::RuleObservation::look(root_, at, kind);
            if (db::RuleObservation::same(now, look.seen)) continue;
            look.seen = std::move(now);
            touched.insert(look.listens.begin(), look.listens.end());
        }
    };
    for (const auto& op : ops) {
        grantLooks_.forEachAncestorOrSelf(op.path, [&](std::size_t depth, GrantLooks& looks) {
            lookAgain(Path(std::vector<std::string>(op.path.keys().begin(), op.path.keys().begin() + depth)), looks);
        });
        grantLooks_.forEachBelow(op.path, lookAgain);
    }
    for (const auto& [id, path] : touched) {
        auto it = connections_.find(id);
        if (it == connections_.end() || !it->second->listens.count(path)) continue;
        if (!grantListenLocked(*it->second, path)) revokeListenLocked(*it->second, path, item);
    }
}

void DatabaseEngine::recheckAllListensLocked(const Connection* only) {
    Item item;
    for (auto& [id, c] : connections_) {
        if (only && c.get() != only) continue;
        std::vector<Path> paths;
        for (const auto& [p, data] : c->listens) paths.push_back(p);
        for (const auto& p : paths)
            if (!grantListenLocked(*c, p)) revokeListenLocked(*c, p, item);
    }
    if (!item.deliveries.empty()) enqueueLocked(std::move(item));
}

void DatabaseEngine::listen(std::uint64_t connection, const Path& path, const std::vector<db::OrderSpec>& indexes,
                            std::uint64_t listenId, std::vector<DatabaseMessage>* here) {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    Item item;
    DatabaseMessage m;
    m.connection = connection;
    m.listenId = listenId;
    if (listenId)
        c.listenIds[path] = listenId;
    else
        c.listenIds.erase(path);
    c.revoked.erase(path);
    if (!grantListenLocked(c, path)) {
        noteRevokedLocked(c, path, true);
        dropListenLocked(c, path);  // a listen asked again keeps no earlier grant
        m.kind = DatabaseMessage::Kind::ListenRevoked;
        m.path = path;
        m.error = permissionDenied();
    } else {
        useIndexesLocked(c, path, indexes);
        m.kind = DatabaseMessage::Kind::Data;
        m.changes.emplace_back(path, db::getNode(root_, path));
        m.listenComplete = path;
        if (listenId) m.listen = path;
    }
    if (here && nothingUndeliveredLocked()) {
        // The caller's thread hands it on: no wake-up of the delivery thread, nor of the caller's.
        here->push_back(std::move(m));
        return;
    }
    item.deliveries.emplace_back(c.session, std::move(m));
    enqueueLocked(std::move(item));
}

bool DatabaseEngine::nothingUndeliveredLocked() const {
    std::lock_guard lock(queueMutex_);
    return queue_.empty() && !committing_ && deliveriesDone_.load(std::memory_order_acquire) == deliveriesPosted_;
}

std::optional<DatabaseEngine::SettledRead> DatabaseEngine::readSettled(std::uint64_t connection,
                                                                      const Path& path) const {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end() || uncommittedAtLocked(path)) return std::nullopt;
    std::vector<db::RuleObservation> looks;
    SettledRead read;
    read.granted = canReadLocked(*it->second, path, &looks);
    // A grant (or refusal) that rests on a write a failed commit may take back waits for that commit.
    for (const auto& look : looks)
        if (uncommittedAtLocked(look.path)) return std::nullopt;
    if (read.granted) read.node = db::getNode(root_, path);
    return read;
}

bool DatabaseEngine::uncommittedAtLocked(const Path& path) const {
    std::size_t first =
        std::min<std::uint64_t>(undoCommitted_.load(std::memory_order_relaxed) - undoDropped_, undo_.size());
    for (std::size_t i = first; i < undo_.size(); ++i)
        if (undo_[i].path.overlaps(path)) return true;
    return false;
}

void DatabaseEngine::unlisten(std::uint64_t connection, const Path& path) {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    it->second->revoked.erase(path);
    it->second->listenIds.erase(path);
    dropListenLocked(*it->second, path);
}

// ---- writes -------------------------------------------------------------------

DatabaseEngine::ApplyResult DatabaseEngine::applyLocked(const Connection* c, std::vector<WriteOp>& ops,
                                                        const std::optional<pf::Json>& expected, Item& item,
                                                        const std::optional<std::string>& writer, Prepared* pre) {
    ApplyResult result;
    if (c) {
        std::vector<Path> paths;
        for (const auto& op : ops) {
            if (op.path.isInfo()) {
                result.error = permissionDenied();
                return result;
            }
            paths.push_back(op.path);
        }
        if (memberOpsOverlap(std::move(paths))) {
            result.error = overlappingOps();
            return result;
        }
    }
    std::int64_t now = nowLocked();
    if (expected && !ops.empty()) {
        NodePtr current = db::getNode(root_, ops[0].path);
        pf::OptError error;
        NodePtr want =
            db::nodeFromJson(*expected, ops[0].path, db::ValueContext{now, current, db::kNoPathBytesCap}, error);
        if (error || !db::nodesEqual(want, current)) {
            result.stale = true;
            result.current = current;
            return result;
        }
    }
    std::vector<NodePtr> nodes;
    if (pre && pre->ready) {
        if (pre->error) {
            result.error = pre->error;
            return result;
        }
        nodes = std::move(pre->nodes);
    }
    nodes.reserve(ops.size());
    for (const auto& op : ops) {
        if (nodes.size() == ops.size()) break;
        pf::OptError error;
        NodePtr n = db::nodeFromJson(op.value, op.path,
                                     db::ValueContext{now, db::getNode(root_, op.path), db::kNoPathBytesCap}, error);
        if (error) {
            result.error = error;
            return result;
        }
        nodes.push_back(std::move(n));
    }
    if (c && (rulesEnabled_ || c->authRefused)) {
        std::vector<std::pair<Path, NodePtr>> changes;
        changes.reserve(ops.size());
        for (std::size_t k = 0; k < ops.size(); ++k) changes.emplace_back(ops[k].path, nodes[k]);
        if (!canWriteLocked(*c, changes, now)) {
            result.error = permissionDenied();
            return result;
        }
    }

    // Trigger changes, grouped per matching location.
    struct Pending {
        std::shared_ptr<TriggerEntry> entry;
        TriggerChange change;
        bool afterFromTree;
    };
    std::map<std::pair<std::uint64_t, Path>, Pending> triggerChanges;
    auto collectBelow = [](const NodePtr& n, const Pattern& pat, std::size_t i, Path at,
                           std::map<std::string, std::string> params,
                           std::vector<std::tuple<Path, std::map<std::string, std::string>, NodePtr>>& out,
                           auto& self) -> void {
        if (!n) return;
        if (i == pat.size()) {
            out.emplace_back(at, params, n);
            return;
        }
        if (n->isLeaf()) return;
        if (pat.wildcard[i]) {
            for (const auto& [k, child] : n->children()) {
                auto p2 = params;
                p2[pat.names[i]] = k;
                self(child, pat, i + 1, at.child(k), std::move(p2), out, self);
            }
        } else if (auto child = n->child(pat.segments[i])) {
            self(child, pat, i + 1, at.child(pat.segments[i]), std::move(params), out, self);
        }
    };

    dropCommittedUndoLocked();
    std::size_t firstUndo = undo_.size();
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const Path& p = ops[k].path;
        // A trigger watching p or below needs the tree as it was until its changes are collected.
        bool watched = std::any_of(triggers_.begin(), triggers_.end(), [&](const auto& t) {
            return t->pattern.matches(p, std::min(t->pattern.size(), p.size()));
        });
        // What p holds now and, for storage, a leaf above p that a map replaces: one walk finds both
        // (the walk that writes, when no trigger watches).
        NodePtr old, leaf;
        std::optional<Path> leafAbove;
        if (!watched) {
            std::size_t leafDepth = db::replaceNode(root_, p, nodes[k], old, &leaf);
            if (leafDepth != db::kNoLeafAbove)
                leafAbove = Path(std::vector<std::string>(p.keys().begin(), p.keys().begin() + leafDepth));
        } else {
            const NodePtr* n = &root_;
            std::size_t i = 0;
            for (; i < p.size() && *n; ++i) {
                if ((*n)->isLeaf()) {
                    leafAbove = Path(std::vector<std::string>(p.keys().begin(), p.keys().begin() + i));
                    leaf = *n;
                    break;
                }
                auto it = (*n)->children().find(p[i]);
                if (it == (*n)->children().end()) break;
                n = &it->second;
            }
            if (i == p.size()) old = *n;
        }
        if (leafAbove && !nodes[k]) leafAbove.reset();  // removing below a leaf changes nothing
        if (leafAbove) {
            undo_.push_back(Undo{*leafAbove, std::move(leaf), false});
        } else {
            undo_.push_back(Undo{Path(), old, true});
        }
        if (pre && pre->ready) {
            db::DatabaseStore::opsForSet(p, old, nullptr, leafAbove ? &*leafAbove : nullptr, item.ops);
            if (item.ops.empty()) {
                item.ops = std::move(pre->puts[k]);  // no copy for a write that deletes nothing
            } else {
                for (auto& op : pre->puts[k]) item.ops.push_back(std::move(op));
            }
        } else {
            db::DatabaseStore::opsForSet(p, old, nodes[k], leafAbove ? &*leafAbove : nullptr, item.ops);
        }

        if (!watched) continue;
        for (const auto& t : triggers_) {
            const Pattern& pat = t->pattern;
            if (pat.size() <= p.size()) {
                std::map<std::string, std::string> params;
                if (!pat.matches(p, pat.size(), &params)) continue;
                Path at(std::vector<std::string>(p.keys().begin(), p.keys().begin() + pat.size()));
                auto key = std::make_pair(t->id, at);
                if (!triggerChanges.count(key))
                    triggerChanges[key] =
                        Pending{t, TriggerChange{at, params, db::getNode(root_, at), nullptr, std::nullopt}, true};
            } else if (pat.matches(p, p.size())) {
                std::map<std::string, std::string> params;
                pat.matches(p, p.size(), &params);
                std::vector<std::tuple<Path, std::map<std::string, std::string>, NodePtr>> before, after;
                collectBelow(old, pat, p.size(), p, params, before, collectBelow);
                collectBelow(nodes[k], pat, p.size(), p, params, after, collectBelow);
                for (auto& [at, prm, n] : before)
                    triggerChanges[{t->id, at}] = Pending{t, TriggerChange{at, prm, n, nullptr, std::nullopt}, false};
                for (auto& [at, prm, n] : after) {
                    auto& slot = triggerChanges[{t->id, at}];
                    if (!slot.entry) slot = Pending{t, TriggerChange{at, prm, nullptr, nullptr, std::nullopt}, false};
                    slot.change.after = n;
                }
            }
        }

        db::setNode(root_, p, nodes[k]);
    }

    // Listens whose grant rested on what changed are checked again on the new
    // tree; a revoked one gets none of this write.
    recheckListensLocked(ops, item);
    // Data for listening connections: once per connection and written path, at its highest listen above
    // it, else at each of its highest listens below it. Gathered in one flat list and grouped by
    // connection after: a map and a set entry per listener, allocated under the tree lock, cost more
    // than the rest of a change heard by thousands.
    struct Reach {
        std::uint64_t id;
        std::size_t op;
        std::size_t below;  // index in belowPaths; kAt: the op's own path
        NodePtr node;
    };
    constexpr std::size_t kAt = std::size_t(-1);
    std::vector<Reach> reach;
    std::vector<Path> belowPaths;
    auto byId = [](const Reach& a, const Reach& b) { return a.id < b.id; };
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const Path& p = ops[k].path;
        std::size_t start = reach.size();
        std::size_t levels = 0;
        // Grown as push_back grows it (by doubling): an exact reserve per path moved the whole list at each of a
        // large update's paths, and counting first walked the listens twice.
        listens_.forEachAncestorOrSelf(p, [&](std::size_t, std::set<std::uint64_t>& conns) {
            if (conns.empty()) return;
            ++levels;
            for (auto id : conns) reach.push_back(Reach{id, k, kAt, nodes[k]});
        });
        // Each level's set is in order; several levels are merged and a connection listening at more
        // than one of them gets the change once.
        if (levels > 1) {
            std::stable_sort(reach.begin() + long(start), reach.end(), byId);
            reach.erase(std::unique(reach.begin() + long(start), reach.end(),
                                    [](const Reach& a, const Reach& b) { return a.id == b.id; }),
                        reach.end());
        }
        std::size_t servedEnd = reach.size();
        auto served = [&](std::uint64_t id) {
            return std::binary_search(reach.begin() + long(start), reach.begin() + long(servedEnd),
                                      Reach{id, 0, 0, nullptr}, byId);
        };
        std::map<std::uint64_t, std::vector<Path>> sentBelow;
        listens_.forEachBelow(p, [&](const Path& at, std::set<std::uint64_t>& conns) {
            std::size_t atIndex = kAt;
            for (auto id : conns) {
                if (served(id)) continue;
                auto& sent = sentBelow[id];
                bool covered = false;
                for (const auto& s : sent) covered = covered || s.isAncestorOrEqual(at);
                if (covered) continue;
                sent.push_back(at);
                if (atIndex == kAt) {
                    atIndex = belowPaths.size();
                    belowPaths.push_back(at);
                }
                reach.push_back(Reach{id, k, atIndex, db::getNode(nodes[k], at, p.size())});
            }
        });
    }
    // Grouped by connection, each connection's changes in the order found.
    if (ops.size() > 1 || !belowPaths.empty()) std::stable_sort(reach.begin(), reach.end(), byId);

    for (auto& [key, pending] : triggerChanges) {
        if (pending.afterFromTree) pending.change.after = db::getNode(root_, pending.change.path);
        if (db::nodesEqual(pending.change.before, pending.change.after)) continue;
        pending.change.writerUid = c ? c->uid : writer;
        item.triggers.emplace_back(pending.entry, std::move(pending.change));
    }
    // One message per listening connection, and the writer's answer: grown one at a time, the
    // vector would move every message again at each doubling, on fresh pages, under the tree lock.
    std::size_t listening = 0;
    for (std::size_t i = 0; i < reach.size(); ++i) listening += i == 0 || reach[i].id != reach[i - 1].id;
    item.deliveries.reserve(item.deliveries.size() + listening + 1);
    for (std::size_t i = 0; i < reach.size();) {
        std::size_t end = i + 1;
        while (end < reach.size() && reach[end].id == reach[i].id) ++end;
        std::uint64_t id = reach[i].id;
        if (auto conn = connections_.find(id); conn != connections_.end()) {
            // Made in place: a message is a few hundred bytes, moved in it would be copied field by field.
            auto& m = item.deliveries
                          .emplace_back(std::piecewise_construct, std::forward_as_tuple(conn->second->session),
                                        std::forward_as_tuple())
                          .second;
            m.kind = DatabaseMessage::Kind::Data;
            m.connection = id;
            m.changes.reserve(end - i);
            for (std::size_t j = i; j < end; ++j) {
                Reach& r = reach[j];
                m.changes.emplace_back(r.below == kAt ? ops[r.op].path : belowPaths[r.below], std::move(r.node));
            }
        }
        i = end;
    }
    for (std::size_t k = 0; k < ops.size(); ++k) {
        Undo& u = undo_[firstUndo + k];
        if (u.pathOfOp) u.path = std::move(ops[k].path);  // the caller is done with ops
    }
    item.undone += ops.size();
    return result;
}

void DatabaseEngine::write(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp> ops,
                           std::optional<pf::Json> expected, std::optional<WriteRecord> record,
                           std::optional<std::chrono::steady_clock::time_point> applyBy) {
    Prepared pre = prepare(ops);
    TreeLock lock(*this);
    writeLocked(connection, requestId, ops, std::move(expected), std::move(record), applyBy, pre);
}

void DatabaseEngine::writeAndDisconnect(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp> ops,
                                        std::optional<pf::Json> expected, std::optional<WriteRecord> record,
                                        std::optional<std::chrono::steady_clock::time_point> applyBy) {
    auto* w = new PendingConnectionWrite{connection, requestId, std::move(ops), {}, std::move(expected),
                                         std::move(record), applyBy, nullptr, false, {}, {}};
    pushConnectionWrite(w);
}

void DatabaseEngine::connectWriteAndDisconnect(std::weak_ptr<DatabaseSession> session,
                                               std::optional<std::string> authUid, std::vector<WriteOp> ops,
                                               std::optional<pf::Json> expected, std::optional<WriteRecord> record,
                                               std::optional<std::chrono::steady_clock::time_point> applyBy) {
    auto* w = new PendingConnectionWrite{0, 1, std::move(ops), {}, std::move(expected), std::move(record), applyBy,
                                         nullptr, true, std::move(session), std::move(authUid)};
    pushConnectionWrite(w);
}

void DatabaseEngine::pushConnectionWrite(PendingConnectionWrite* w) {
    w->pre = prepare(w->ops);
    w->next = pendingConnectionWrites_.load(std::memory_order_relaxed);
    while (!pendingConnectionWrites_.compare_exchange_weak(w->next, w, std::memory_order_seq_cst,
                                                           std::memory_order_relaxed)) {
    }
    applyPending();
}

void DatabaseEngine::writeLocked(std::uint64_t connection, std::uint64_t requestId, std::vector<WriteOp>& ops,
                                 std::optional<pf::Json> expected, std::optional<WriteRecord> record,
                                 std::optional<std::chrono::steady_clock::time_point> applyBy, Prepared& pre) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;  // the client notices the drop and re-sends
    Item item;
    ApplyResult r;
    // Checked here, under the tree lock, where it would apply: a process frozen after taking the bytes finds
    // it past on waking, and a write its member was told failed stays unapplied.
    if (applyBy && std::chrono::steady_clock::now() > *applyBy) {
        r.error = db::makeError(db::kErrorDisconnected, "The write's deadline passed before it could be applied");
    } else {
        r = applyLocked(it->second.get(), ops, expected, item, std::nullopt, &pre);
    }
    DatabaseMessage m;
    m.kind = DatabaseMessage::Kind::WriteResult;
    m.connection = connection;
    m.requestId = requestId;
    m.error = r.error;
    m.stale = r.stale;
    m.current = r.current;
    if (record && !r.error && !r.stale) {
        using Kind = db::StoreOp::Kind;
        if (!record->dropBefore.empty()) item.ops.push_back({Kind::DropRecordsBefore, std::move(record->dropBefore), {}});
        item.ops.push_back({Kind::PutRecord, std::move(record->key), std::move(record->value)});
    }
    item.deliveries.emplace_back(it->second->session, std::move(m));
    enqueueLocked(std::move(item));
}

void DatabaseEngine::onDisconnect(std::uint64_t connection, std::uint64_t requestId, OnDisconnectKind kind,
                                  const Path& path, pf::Json value) {
    TreeLock lock(*this);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    DatabaseMessage m;
    m.kind = DatabaseMessage::Kind::OnDisconnectResult;
    m.connection = connection;
    m.requestId = requestId;
    Item item;
    // Decided on writes still to be committed: kept so that their refusal can undo it.
    if (std::uint64_t made = undoDropped_ + undo_.size(); undoCommitted_.load(std::memory_order_relaxed) < made)
        item.registration = std::make_unique<Registration>(Registration{connection, made, c.onDisconnect,
                                                                        c.onDisconnectWriter});
    // A registration is checked as the write it would make now.
    std::int64_t now = nowLocked();
    auto allowed = [&](const std::vector<std::pair<Path, const pf::Json*>>& writes) {
        std::vector<std::pair<Path, NodePtr>> changes;
        for (const auto& [p, v] : writes) {
            if (p.isInfo()) return false;
            pf::OptError error;
            NodePtr n =
                db::nodeFromJson(*v, p, db::ValueContext{now, db::getNode(root_, p), db::kNoPathBytesCap}, error);
            if (error) return false;
            changes.emplace_back(p, std::move(n));
        }
        return canWriteLocked(c, changes, now);
    };
    if (kind == OnDisconnectKind::Update) {
        std::vector<std::pair<Path, const pf::Json*>> writes;
        std::vector<Path> paths;
        for (auto vit = value.begin(); vit != value.end(); ++vit) {
            auto rel = Path::parse(vit.key());
            if (!rel) {
                m.error = permissionDenied();
                break;
            }
            writes.emplace_back(path.child(*rel), &vit.value());
            paths.push_back(path.child(*rel));
        }
        if (!m.error && memberOpsOverlap(std::move(paths))) m.error = overlappingOps();
        if (!m.error && !allowed(writes)) m.error = permissionDenied();
        if (!m.error)
            for (auto vit = value.begin(); vit != value.end(); ++vit)
                registerOnDisconnect(c.onDisconnect, path.child(*Path::parse(vit.key())), &vit.value());
    } else if (kind == OnDisconnectKind::Set) {
        if (!allowed({{path, &value}})) {
            m.error = permissionDenied();
        } else {
            registerOnDisconnect(c.onDisconnect, path, &value);
        }
    } else {
        registerOnDisconnect(c.onDisconnect, path, nullptr);
    }
    if (!m.error && kind != OnDisconnectKind::Cancel) c.onDisconnectWriter = c.uid;
    if (m.error) item.registration.reset();
    item.deliveries.emplace_back(c.session, std::move(m));
    enqueueLocked(std::move(item));
}

// ---- server side --------------------------------------------------------------

NodePtr DatabaseEngine::node(const Path& path) const {
    TreeLock lock(*this);
    return db::getNode(root_, path);
}

pf::Json DatabaseEngine::value(const Path& path) const {
    NodePtr n = node(path);
    return n ? n->toJson() : pf::Json();
}

NodePtr DatabaseEngine::committedNode(const Path& path, std::chrono::milliseconds wait) const {
    // Calls f(entry, its count from the first ever made) for the undo entries at, above or below path of
    // the writes still to be committed, newest first, until f returns false.
    auto uncommittedLocked = [&](auto&& f) {
        std::size_t first =
            std::min<std::uint64_t>(undoCommitted_.load(std::memory_order_relaxed) - undoDropped_, undo_.size());
        for (std::size_t i = undo_.size(); i > first; --i)
            if (undo_[i - 1].path.overlaps(path) && !f(undo_[i - 1], undoDropped_ + i)) return;
    };
    std::uint64_t newest = 0;  // one past the newest such entry
    {
        TreeLock lock(*this);
        NodePtr node = db::getNode(root_, path);
        uncommittedLocked([&](const Undo&, std::uint64_t count) {
            newest = count;
            return false;
        });
        if (!newest) return node;
    }
    if (wait > std::chrono::milliseconds::zero()) {
        // A write made just before (the caller's own, often) is waited for; one that comes meanwhile is
        // taken out below.
        settleWaiters_.fetch_add(1);
        {
            std::unique_lock lock(settleMutex_);
            settleCv_.wait_for(lock, wait, [&] { return undoCommitted_.load() >= newest; });
        }
        settleWaiters_.fetch_sub(1);
    }
    NodePtr node;
    std::vector<std::pair<Path, NodePtr>> uncommitted;
    {
        TreeLock lock(*this);
        node = db::getNode(root_, path);
        uncommittedLocked([&](const Undo& u, std::uint64_t) {
            uncommitted.emplace_back(u.path, u.before);
            return true;
        });
    }
    // Outside the tree lock: the nodes held keep their subtrees as they are (a write copies a shared node
    // before it changes it), and setNode copies them here too.
    for (auto& [at, before] : uncommitted) {
        if (at.isAncestorOrEqual(path)) {
            node = db::getNode(before, path, at.size());
        } else {
            db::setNode(node, at, std::move(before), path.size());
        }
    }
    return node;
}

pf::Json DatabaseEngine::committedValue(const Path& path) const {
    NodePtr n = committedNode(path);
    return n ? n->toJson() : pf::Json();
}

void DatabaseEngine::serverWriteLocked(std::vector<WriteOp>& ops, Prepared& pre, WriteDone done,
                                       PendingWrite* waiter) {
    Item item;
    ApplyResult r = applyLocked(nullptr, ops, std::nullopt, item, std::nullopt, &pre);
    if (r.error) {
        item.ops.clear();
        item.deliveries.clear();
        item.triggers.clear();
        if (done) item.done.push_back([done, e = r.error](pf::OptError) { done(e); });
        if (waiter) waiter->result = r.error;
    } else if (done) {
        item.done.push_back(std::move(done));
    }
    item.waiter = waiter;
    enqueueLocked(std::move(item));
}

void DatabaseEngine::serverWrite(std::vector<WriteOp> ops, WriteDone done) {
    Prepared pre = prepare(ops);
    TreeLock lock(*this);
    serverWriteLocked(ops, pre, std::move(done));
}

void DatabaseEngine::setValue(Path path, pf::Json value, WriteDone done) {
    std::vector<WriteOp> ops;
    ops.push_back(WriteOp{std::move(path), std::move(value)});
    serverWrite(std::move(ops), std::move(done));
}

bool DatabaseEngine::updateOps(const Path& path, const pf::Json& values, std::vector<WriteOp>& ops,
                               pf::OptError& error) {
    if (!values.is_object()) return true;
    for (auto it = values.begin(); it != values.end(); ++it) {
        auto rel = Path::parse(it.key(), &error);
        if (!rel || rel->empty()) {
            if (!error) error = db::makeError(db::kErrorInvalidKey, "Invalid update path");
            return false;
        }
        ops.push_back(WriteOp{path.child(*rel), it.value()});
    }
    return true;
}

void DatabaseEngine::updateChildValues(const Path& path, const pf::Json& values, WriteDone done) {
    std::vector<WriteOp> ops;
    pf::OptError error;
    if (!updateOps(path, values, ops, error)) {
        if (done) done(error);
        return;
    }
    serverWrite(std::move(ops), std::move(done));
}

namespace {
// A list pushed newest first, turned round.
template <class Pending>
Pending* oldestFirst(Pending* newest) {
    Pending* oldest = nullptr;
    while (newest) {
        Pending* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}
}  // namespace

void DatabaseEngine::applyPending() {
    for (;;) {
        // Pairs with the push in writeAndWait and writeAndDisconnect: either its try_lock below sees the
        // lock free or this sees its write.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if ((!pending_.load(std::memory_order_seq_cst) && !pendingConnectionWrites_.load(std::memory_order_seq_cst)) ||
            !mutex_.try_lock())
            return;
        for (PendingWrite* w = oldestFirst(pending_.exchange(nullptr, std::memory_order_acquire)); w;) {
            PendingWrite* next = w->next;  // w is the writer's: gone once acknowledged
            serverWriteLocked(w->ops, w->pre, {}, w);
            w = next;
        }
        for (auto* c = oldestFirst(pendingConnectionWrites_.exchange(nullptr, std::memory_order_acquire)); c;) {
            std::unique_ptr<PendingConnectionWrite> w(std::exchange(c, c->next));
            if (w->connects) {
                if (!online_) {
                    Item item;
                    DatabaseMessage m;
                    m.kind = DatabaseMessage::Kind::ConnectionLost;
                    item.deliveries.emplace_back(std::move(w->session), std::move(m));
                    enqueueLocked(std::move(item));
                    continue;
                }
                w->connection = connectLocked(std::move(w->session), std::move(w->uid));
            }
            writeLocked(w->connection, w->requestId, w->ops, std::move(w->expected), std::move(w->record), w->applyBy,
                        w->pre);
            disconnectLocked(w->connection, false);
        }
        mutex_.unlock();
    }
}

pf::OptError DatabaseEngine::writeAndWait(std::vector<WriteOp> ops) {
    // The delivery thread runs the done callbacks it would wait for.
    if (delivery_->isCurrent()) return db::makeError(db::kErrorUnavailable, "cannot wait for a write here");
    PendingWrite w;
    w.ops = std::move(ops);
    w.pre = prepare(w.ops);
    w.next = pending_.load(std::memory_order_relaxed);
    while (!pending_.compare_exchange_weak(w.next, &w, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    applyPending();
    w.done.wait();
    if (auto chain = std::move(w.chain)) WakeChain::wakeNext(chain);
    return w.result;
}

pf::OptError DatabaseEngine::setValueAndWait(const Path& path, pf::Json value) {
    std::vector<WriteOp> ops;
    ops.push_back(WriteOp{path, std::move(value)});
    return writeAndWait(std::move(ops));
}

pf::OptError DatabaseEngine::updateChildValuesAndWait(const Path& path, const pf::Json& values) {
    std::vector<WriteOp> ops;
    pf::OptError error;
    if (!updateOps(path, values, ops, error)) return error;
    return writeAndWait(std::move(ops));
}

void DatabaseEngine::runTransaction(const Path& path,
                                    const std::function<std::optional<pf::Json>(const pf::Json&)>& fn,
                                    WriteDone done) {
    TreeLock lock(*this);
    NodePtr current = db::getNode(root_, path);
    auto next = fn(current ? current->toJson() : pf::Json());
    Item item;
    if (next) {
        std::vector<WriteOp> ops{WriteOp{path, std::move(*next)}};
        ApplyResult r = applyLocked(nullptr, ops, std::nullopt, item);
        if (r.error) {
            item = Item{};
            if (done) item.done.push_back([done, e = r.error](pf::OptError) { done(e); });
            enqueueLocked(std::move(item));
            return;
        }
    }
    if (done) item.done.push_back(std::move(done));
    enqueueLocked(std::move(item));
}

void DatabaseEngine::runUpdateTransaction(const Path& path,
                                          const std::function<std::optional<pf::Json>(const NodePtr&)>& fn,
                                          WriteDone done) {
    TreeLock lock(*this);
    auto values = fn(db::getNode(root_, path));
    Item item;
    pf::OptError error;
    std::vector<WriteOp> ops;
    if (values && updateOps(path, *values, ops, error) && !ops.empty()) {
        error = applyLocked(nullptr, ops, std::nullopt, item).error;
    }
    if (error) item = Item{};
    if (done) item.done.push_back([done, error](pf::OptError e) { done(error ? error : e); });
    enqueueLocked(std::move(item));
}

// ---- triggers -----------------------------------------------------------------

std::uint64_t DatabaseEngine::addTrigger(const std::string& pattern, Trigger trigger) {
    TreeLock lock(*this);
    auto id = nextTrigger_++;
    auto entry = std::make_shared<TriggerEntry>();
    entry->id = id;
    entry->pattern = Pattern::parse(pattern);
    entry->fn = std::move(trigger);
    triggers_.push_back(std::move(entry));
    return id;
}

void DatabaseEngine::removeTrigger(std::uint64_t id) {
    std::shared_ptr<TriggerEntry> entry;
    {
        TreeLock lock(*this);
        auto it = std::find_if(triggers_.begin(), triggers_.end(), [id](const auto& t) { return t->id == id; });
        if (it == triggers_.end()) return;
        entry = *it;
        triggers_.erase(it);
    }
    // Changes already queued for it are dropped, and a run in progress is
    // waited for (outside the tree lock, which it may take), so its owner can
    // go once this returns. On the trigger thread itself nothing else runs.
    if (triggerWorker_->isCurrent()) {
        entry->removed = true;
        return;
    }
    std::lock_guard lock(entry->running);
    entry->removed = true;
}

// ---- availability -------------------------------------------------------------

void DatabaseEngine::setOnline(bool online) {
    TreeLock lock(*this);
    if (online_ == online) return;
    online_ = online;
    if (!online) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, c] : connections_) ids.push_back(id);
        for (auto id : ids) disconnectLocked(id, true);
    } else {
        Item item;
        std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
        for (const auto& s : sessions_) {
            DatabaseMessage m;
            m.kind = DatabaseMessage::Kind::BackendAvailable;
            item.deliveries.emplace_back(s, std::move(m));
        }
        enqueueLocked(std::move(item));
    }
}

bool DatabaseEngine::isOnline() const {
    TreeLock lock(*this);
    return online_;
}

}  // namespace backend
