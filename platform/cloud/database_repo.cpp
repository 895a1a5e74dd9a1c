#include "platform/cloud/database_repo_p.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>

#include "platform/cloud/auth.h"
#include "platform/cloud/database_wire.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace cloud::detail {

using Message = DatabaseServerMessage;
using pf::tree::IndexEntry;
using pf::tree::IndexProbe;
using pf::tree::OrderSpec;
using pf::tree::SortValue;
namespace db = pf::tree;

namespace {

std::atomic<DatabaseHandle> g_nextHandle{1};

constexpr int kMaxTransactionTries = 25;


using Window = std::vector<std::pair<std::string, NodePtr>>;

bool orderedByKey(const QueryParams& q) { return q.order.kind == OrderSpec::Kind::Key; }

SortValue sortValueOf(const QueryParams& q, const NodePtr& child) {
    return orderedByKey(q) ? SortValue{} : db::sortValueFor(child.get(), q.order);
}

IndexProbe probeFor(const QueryParams& q, const QueryParams::Bound& b, bool isStart) {
    IndexProbe p;
    if (q.orderSet && q.order.kind == OrderSpec::Kind::Key) {
        p.key = b.value.is_string() ? b.value.get<std::string>() : std::string();
        return p;
    }
    p.value = SortValue::ofJson(b.value);
    if (b.key) {
        p.key = *b.key;
    } else {
        p.keyMode = (isStart == b.inclusive) ? -1 : 1;
    }
    return p;
}

bool inBounds(const QueryParams& q, const SortValue& sv, const std::string& key) {
    if (q.start) {
        int c = db::compareToProbe(sv, key, probeFor(q, *q.start, true));
        if (!(c > 0 || (c == 0 && q.start->inclusive))) return false;
    }
    if (q.end) {
        int c = db::compareToProbe(sv, key, probeFor(q, *q.end, false));
        if (!(c < 0 || (c == 0 && q.end->inclusive))) return false;
    }
    return true;
}

bool positionLess(const SortValue& a, const std::string& ka, const SortValue& b, const std::string& kb) {
    int c = SortValue::compare(a, b);
    if (c != 0) return c < 0;
    return db::KeyLess::compareKeys(ka, kb) < 0;
}

// The children a query selects, ascending. Uses the children map (key order)
// or the node's index, so a limited window costs O(limit + log n).
Window computeWindow(const NodePtr& node, const QueryParams& q, bool applyLimit = true) {
    Window out;
    if (!node || node->isLeaf()) return out;
    std::size_t limit = applyLimit && q.limit ? *q.limit : SIZE_MAX;
    if (limit != SIZE_MAX) out.reserve(std::min(limit, node->childCount()));
    auto collect = [&](auto lo, auto hi, auto keyOf, auto childOf) {
        if (lo == hi) return;
        if (q.limit && q.limitLast && applyLimit) {
            auto it = hi;
            while (it != lo && out.size() < limit) {
                --it;
                out.emplace_back(keyOf(it), childOf(it));
            }
            std::reverse(out.begin(), out.end());
        } else {
            for (auto it = lo; it != hi && out.size() < limit; ++it) out.emplace_back(keyOf(it), childOf(it));
        }
    };
    if (orderedByKey(q)) {
        const auto& m = node->children();
        auto lo = m.begin();
        auto hi = m.end();
        if (q.start) {
            IndexProbe p = probeFor(q, *q.start, true);
            if (p.value.rank > 0 || p.keyMode == 1) {
                lo = m.end();
            } else if (p.keyMode == 0) {
                lo = q.start->inclusive ? m.lower_bound(p.key) : m.upper_bound(p.key);
            }
        }
        if (q.end) {
            IndexProbe p = probeFor(q, *q.end, false);
            if (p.value.rank == 0) {
                if (p.keyMode == -1) {
                    hi = m.begin();
                } else if (p.keyMode == 0) {
                    hi = q.end->inclusive ? m.upper_bound(p.key) : m.lower_bound(p.key);
                }
            }
        }
        if (lo == m.end() || hi == m.begin()) return out;
        if (hi != m.end() && !db::KeyLess{}(lo->first, hi->first)) return out;
        collect(lo, hi, [](auto it) { return it->first; }, [](auto it) { return it->second; });
        return out;
    }
    const db::Index* ix = node->findIndex(q.order);
    if (!ix) {
        // No index (should not happen: views add one); sort a copy.
        std::vector<IndexEntry> entries;
        for (const auto& [k, c] : node->children())
            if (inBounds(q, sortValueOf(q, c), k)) entries.push_back(IndexEntry{sortValueOf(q, c), k});
        std::sort(entries.begin(), entries.end(), db::IndexLess{});
        collect(entries.begin(), entries.end(), [](auto it) { return it->key; },
                [&](auto it) { return node->child(it->key); });
        return out;
    }
    const auto& e = ix->entries();
    auto lo = e.begin();
    auto hi = e.end();
    if (q.start) {
        IndexProbe p = probeFor(q, *q.start, true);
        lo = (p.keyMode != 0 || q.start->inclusive) ? e.lower_bound(p) : e.upper_bound(p);
    }
    if (q.end) {
        IndexProbe p = probeFor(q, *q.end, false);
        hi = (p.keyMode != 0 || !q.end->inclusive) ? e.lower_bound(p) : e.upper_bound(p);
    }
    if (lo == e.end() || hi == e.begin()) return out;
    if (hi != e.end() && !db::IndexLess{}(*lo, *hi)) return out;
    db::ChildLookup child(node->children());
    collect(lo, hi, [](auto it) { return it->key; }, [&](auto it) { return child(it->key); });
    return out;
}

// The window of an incomplete view's known children.
Window knownWindow(NodePtr& partial, const QueryParams& q) {
    if (!orderedByKey(q)) db::ensureIndex(partial, Path(), q.order);
    return computeWindow(partial, q);
}

std::optional<std::string> prevKeyInLocation(const QueryParams& q, const NodePtr& node, const std::string& key,
                                             const SortValue& sv) {
    if (!node || node->isLeaf()) return std::nullopt;
    if (orderedByKey(q)) {
        const auto& m = node->children();
        auto it = m.find(key);
        if (it == m.end() || it == m.begin()) return std::nullopt;
        --it;
        if (!inBounds(q, SortValue{}, it->first)) return std::nullopt;
        return it->first;
    }
    const db::Index* ix = node->findIndex(q.order);
    if (!ix) return std::nullopt;
    auto it = ix->entries().find(IndexEntry{sv, key});
    if (it == ix->entries().end() || it == ix->entries().begin()) return std::nullopt;
    --it;
    if (!inBounds(q, it->value, it->key)) return std::nullopt;
    return it->key;
}

bool isMove(const QueryParams& q, const NodePtr& oldChild, const NodePtr& newChild) {
    switch (q.order.kind) {
        case OrderSpec::Kind::Key: return false;
        case OrderSpec::Kind::Value: return true;
        case OrderSpec::Kind::Child:
            return SortValue::compare(db::sortValueFor(oldChild.get(), q.order),
                                      db::sortValueFor(newChild.get(), q.order)) != 0;
    }
    return false;
}

int kindOf(const NodePtr& n) { return !n ? 0 : n->isLeaf() ? 1 : 2; }

DatabaseRequest request(DatabaseRequest::Kind kind, std::uint64_t connection) {
    DatabaseRequest r;
    r.kind = kind;
    r.connection = connection;
    return r;
}

void postToMain(std::vector<std::function<void()>> callbacks) {
    if (callbacks.empty()) return;
    pf::mainQueue().async([cbs = std::move(callbacks)] {
        for (const auto& f : cbs) f();
    });
}

// One step of what an operation hands to the main queue: a run of one observer's events, in order, or a call.
// A window's first events are a run: one hand-off, one block shared, each snapshot moved in.
struct Delivery {
    struct Event {
        DataSnapshot snap;
        std::optional<std::string> prev;
    };
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<const DatabaseQuery::SnapshotPrevBlock> block;
    std::vector<Event> events;
    std::function<void()> call;

    void run() const {
        if (call) return call();
        // An event may remove its own observer: the rest are dropped.
        for (const auto& e : events)
            if (*alive && block && *block) (*block)(e.snap, e.prev);
    }
};

void postToMain(std::vector<Delivery> steps, std::vector<std::function<void()>> completions) {
    if (steps.empty() && completions.empty()) return;
    pf::mainQueue().async([steps = std::move(steps), completions = std::move(completions)] {
        for (const auto& d : steps) d.run();
        for (const auto& f : completions) f();
    });
}

}  // namespace

// ---- internal records ---------------------------------------------------------

struct Repo::Capture {
    bool whole = false;
    NodePtr oldWhole;
    int beforeKind = 0;  // 0 absent, 1 leaf, 2 map: the location's node before the change
    NodePtr beforeLeaf;
    std::map<std::string, NodePtr, db::KeyLess> oldChildren;
};

struct Repo::ChildEvents {
    struct Event {
        std::string key;
        NodePtr node;
        SortValue sv;
        std::optional<std::string> prev;
    };
    std::vector<Event> removed, added, moved, changed;

    // From one window to the next; previous keys are those of the new window.
    void diff(const QueryParams& q, const Window& w0, const Window& w1) {
        std::unordered_map<std::string, std::size_t> in0, in1;
        for (std::size_t i = 0; i < w0.size(); ++i) in0[w0[i].first] = i;
        for (std::size_t i = 0; i < w1.size(); ++i) in1[w1[i].first] = i;
        for (const auto& [k, n] : w0)
            if (!in1.count(k)) removed.push_back(Event{k, n, sortValueOf(q, n), {}});
        for (std::size_t i = 0; i < w1.size(); ++i) {
            const auto& [k, n] = w1[i];
            std::optional<std::string> prev;
            if (i > 0) prev = w1[i - 1].first;
            auto it = in0.find(k);
            if (it == in0.end()) {
                added.push_back(Event{k, n, sortValueOf(q, n), prev});
            } else {
                const NodePtr& old = w0[it->second].second;
                if (db::nodesEqual(old, n)) continue;
                if (isMove(q, old, n)) moved.push_back(Event{k, n, sortValueOf(q, n), prev});
                changed.push_back(Event{k, n, sortValueOf(q, n), prev});
            }
        }
    }
};

struct Repo::Operation {
    explicit Operation(Space& s) : space(&s) {}
    Space* space;
    std::map<Path, Capture> captures;
    // Locations whose views may have become complete: listens whose first data
    // arrived, locations a local write set whole.
    std::vector<Path> loaded;
    std::vector<Delivery> callbacks;
    std::vector<std::function<void()>> completions;
    // The events a new run of one observer's is expected to hold (a window's children).
    std::size_t runHint = 1;
    void post(std::function<void()> f) {
        callbacks.emplace_back();
        callbacks.back().call = std::move(f);
    }
    bool purge = false;
    // A pending write left without the back end taking it: what only it made
    // known is known no more.
    bool reverts = false;
};

struct Repo::PendingWrite {
    std::uint64_t id = 0;
    std::vector<std::pair<Path, pf::Json>> raw;
    std::vector<std::pair<Path, NodePtr>> local;
    // Of a write of many paths, the indices of `local` in the order of their keys (see entriesAbout).
    std::vector<std::size_t> byKeys;
    WriteCompletion done;
    Path refPath;
    std::uint64_t txId = 0;
    std::optional<pf::Json> expected;
    bool hidden = false;
    std::optional<std::string> madeBy;  // the member signed in when it was made
    bool sent = false;        // on the current connection
    bool handedOver = false;  // on this or an earlier one: the back end may have it
    // A write sent only while connected: given up then, or when its connection drops.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // ... and the moment after which the back end no longer applies it (a margin before the deadline for
    // its answer's way back). One handed over on a connection that dropped is failed only from then on: a
    // frozen back end that resumes before it could still apply it.
    std::optional<std::chrono::steady_clock::time_point> applyBy;
};

struct Repo::Transaction {
    std::uint64_t id = 0;
    Path path;
    TransactionBlock block;
    TransactionCompletion done;
    int tries = 0;
    bool waiting = false;  // sent after the earlier transaction on an overlapping location finishes
    NodePtr result;
    std::uint64_t writeId = 0;
    bool applyLocally = true;
    std::optional<std::string> madeBy;
};

struct Repo::OnDisconnectRequest {
    std::uint64_t id = 0;
    OnDisconnectKind kind = OnDisconnectKind::Set;
    Path path;
    pf::Json value;
    WriteCompletion done;
};

// ---- life cycle ---------------------------------------------------------------

Repo::Repo(std::shared_ptr<DatabaseTransport> transport)
    : transport_(std::move(transport)), baseUrl_(transport_->databaseUrl()) {
    info_.info = true;
    setNode(info_.visible, Path({".info", "connected"}), db::Node::makeLeaf(false));
}

Repo::~Repo() {
    if (connection_) sendDisconnect(*connection_);
}

void Repo::sendDisconnect(std::uint64_t connection) {
    transport_->send(request(DatabaseRequest::Kind::Disconnect, connection));
}

void Repo::sendListen(std::uint64_t connection, const Path& path, Location& loc) {
    auto r = request(DatabaseRequest::Kind::Listen, connection);
    r.path = path;
    if (!loc.queries.empty()) {
        for (auto& q : loc.queries) sendQueryListen(connection, path, q);
        return;
    }
    loc.listenId = nextListen_++;
    r.listenId = loc.listenId;
    r.indexes = indexSpecs(loc);
    r.answerHere = answersHere_;
    transport_->send(std::move(r));
}

Repo::AnswersHere::~AnswersHere() {
    if (!outer_) return;
    repo_.answersHere_ = false;
    auto answers = std::move(repo_.answeredHere_);
    repo_.answeredHere_.clear();
    for (const auto& m : answers) repo_.receive(m);
}

void Repo::sendQueryListen(std::uint64_t connection, const Path& path, QueryListen& listen) {
    auto r = request(DatabaseRequest::Kind::Listen, connection);
    r.path = path;
    listen.listenId = nextListen_++;
    listen.seq = 0;
    r.listenId = listen.listenId;
    if (listen.query.order.kind != OrderSpec::Kind::Key) r.indexes.push_back(listen.query.order);
    r.query = listen.query;
    transport_->send(std::move(r));
}

void Repo::unlisten(const Path& path, std::uint64_t listenId) {
    if (!connection_) return;
    auto r = request(DatabaseRequest::Kind::Unlisten, *connection_);
    r.path = path;
    r.listenId = listenId;
    transport_->send(std::move(r));
}

void Repo::sendOnDisconnect(std::uint64_t connection, const OnDisconnectRequest& registration) {
    auto r = request(DatabaseRequest::Kind::OnDisconnect, connection);
    r.requestId = registration.id;
    r.onDisconnect = registration.kind;
    r.path = registration.path;
    r.value = registration.value;
    transport_->send(std::move(r));
}

void Repo::shutdown() {
    std::lock_guard lock(mutex_);
    userOffline_ = true;
    if (connection_) sendDisconnect(*connection_);
    connection_.reset();
    for (Space* space : {&main_, &info_}) {
        space->locations.forEach([](const Path&, Location& loc) {
            for (auto& v : loc.views)
                for (auto& o : v->observers) *o.alive = false;
            loc.views.clear();
        });
        space->locations = pf::tree::PathTrie<Location>();
    }
    for (auto& [id, get] : gets_) *get.observer.alive = false;
    gets_.clear();
    transactions_.clear();
    pending_.clear();
    pendingIndex_ = pf::tree::PathTrie<std::vector<std::uint64_t>>();
    onDisconnectRequests_.clear();
}

void Repo::start() {
    std::lock_guard lock(mutex_);
    transport_->setReceiver(weak_from_this());
    connectLocked();
}

// Own server timestamps and push ids read the back end's clock as the connection learnt it, so that what
// the device shows before the back end answers is what the back end will hold, give or take the travel.
std::int64_t Repo::serverTimeEstimate() const { return pf::now().millis + serverClockAheadMillis(); }

void Repo::failLater(const WriteCompletion& done, const pf::Error& error, const DatabaseReference& ref) {
    if (!done) return;
    pf::mainQueue().async([done, error, ref] { done(error, ref); });
}

// ---- listens ------------------------------------------------------------------

// Complete: loaded from the back end (here or above), or fully determined by a
// pending overwrite of the location or of one above it, whose value is known
// whatever the back end holds. A write below it tells only of that part.
bool Repo::isComplete(Space& space, const Path& path) {
    if (space.info) return true;
    bool complete = false;
    space.locations.forEachAncestorOrSelf(path, [&](std::size_t, Location& loc) {
        if (loc.listening && loc.loaded) complete = true;
    });
    if (complete || &space != &main_) return complete;
    pendingIndex_.forEachAncestorOrSelf(path, [&](std::size_t, std::vector<std::uint64_t>& ids) {
        for (auto id : ids) {
            auto it = pending_.find(id);
            if (it != pending_.end() && !it->second->hidden) complete = true;
        }
    });
    return complete;
}

std::vector<OrderSpec> Repo::indexSpecs(const Location& loc) const {
    std::vector<OrderSpec> specs;
    for (const auto& v : loc.views) {
        if (v->params.order.kind == OrderSpec::Kind::Key) continue;
        if (std::find(specs.begin(), specs.end(), v->params.order) == specs.end()) specs.push_back(v->params.order);
    }
    return specs;
}

namespace {
std::optional<ListenQuery> serverQuery(const QueryParams& p);
}

// A location shown only through bounded or limited queries asks the back end for each query's window (a
// group's newest messages and its receipts from the oldest shown, not all it ever held), unless something
// is kept synced there or another listen holds data above or below it: a window would cut that data.
std::optional<std::vector<QueryListen>> Repo::wantedQueryListens(const Path& path, const Location& loc) {
    if (!transport_->servesQueries() || loc.keepSynced || loc.views.empty()) return std::nullopt;
    bool overlapped = false;
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t, Location& other) {
        overlapped |= &other != &loc && other.listening;
    });
    main_.locations.forEachBelow(path, [&](const Path&, Location& other) { overlapped |= other.listening; });
    if (overlapped) return std::nullopt;
    std::vector<QueryListen> wanted;
    for (const auto& v : loc.views) {
        auto q = serverQuery(v->params);
        if (!q) return std::nullopt;
        QueryListen listen;
        listen.query = std::move(*q);
        listen.viewId = v->id;
        wanted.push_back(std::move(listen));
    }
    return wanted;
}

namespace {
// A query as the back end takes it; nothing for one that shows the whole location.
std::optional<ListenQuery> serverQuery(const QueryParams& p) {
    if (p.loadsAll() || !p.orderSet) return std::nullopt;
    ListenQuery q;
    q.order = p.order;
    if (p.start) {
        (p.start->inclusive ? q.startAt : q.startAfter) = p.start->value;
        q.startKey = p.start->key;
    }
    if (p.end) {
        (p.end->inclusive ? q.endAt : q.endBefore) = p.end->value;
        q.endKey = p.end->key;
    }
    if (p.limit) (p.limitLast ? q.limitToLast : q.limitToFirst) = *p.limit;
    return q;
}
}  // namespace

// What a listen held stays until the listens asked instead bring their first data; a view that was complete
// stays so and shows no more than it did.
void Repo::syncListens(const Path& path, Location& loc) {
    auto wanted = wantedQueryListens(path, loc);
    if (!wanted) {
        // As from a whole listen to windows: what an overlapping listen brings older than the windows' last
        // commit must not overwrite it.
        if (!loc.queries.empty()) {
            for (const auto& q : loc.queries) loc.seq = std::max(loc.seq, q.seq);
            endListen(path, loc);
        }
        for (const auto& q : loc.queries) unlisten(path, q.listenId);
        if (!loc.queries.empty()) {
            loc.queries.clear();
            loc.loaded = false;
            loc.seq = 0;
            loc.listenId = 0;
        }
        if (!loc.listenId && connection_) sendListen(*connection_, path, loc);
        return;
    }
    if (loc.queries.empty() && loc.listenId) {
        endListen(path, loc);
        unlisten(path, loc.listenId);
        loc.listenId = 0;
        loc.loaded = false;
        loc.seq = 0;
    }
    auto same = [](const QueryListen& a, const QueryListen& b) { return a.viewId == b.viewId && a.query == b.query; };
    bool removed = false;
    std::erase_if(loc.queries, [&](const QueryListen& q) {
        if (std::any_of(wanted->begin(), wanted->end(), [&](const QueryListen& w) { return same(q, w); })) return false;
        unlisten(path, q.listenId);
        removed = true;
        return true;
    });
    for (auto& w : *wanted) {
        if (std::any_of(loc.queries.begin(), loc.queries.end(), [&](const QueryListen& q) { return same(q, w); }))
            continue;
        loc.queries.push_back(std::move(w));
        if (connection_) sendQueryListen(*connection_, path, loc.queries.back());
    }
    if (removed) {
        Operation op(main_);
        settleWindows(op, path, loc);
        finish(op);
    }
}

void Repo::refreshListenQueries(const Path& path) {
    if (!transport_->servesQueries()) return;
    auto check = [&](const Path& at, Location& loc) {
        if (loc.listening) syncListens(at, loc);
    };
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t depth, Location& loc) {
        check(Path(std::vector<std::string>(path.keys().begin(), path.keys().begin() + long(depth))), loc);
    });
    main_.locations.forEachBelow(path, check);
}

bool Repo::viewComplete(Space& space, const Path& path, const Location& loc, const View& view) {
    for (const auto& q : loc.queries)
        if (q.viewId == view.id && q.loaded) return true;
    return isComplete(space, path);
}

namespace {
// Of the windows holding a child, the one that brought the newest commit (0: not known, taken as newest
// from the listen whose change it is).
NodePtr windowsChild(const std::vector<QueryListen>& queries, const std::string& key, const QueryListen* changed,
                     std::uint64_t seq) {
    NodePtr best;
    std::uint64_t bestSeq = 0;
    for (const auto& q : queries) {
        NodePtr c = q.data && !q.data->isLeaf() ? q.data->child(key) : nullptr;
        if (!c) continue;
        std::uint64_t rank = &q == changed && seq == 0 ? UINT64_MAX : q.seq;
        if (!best || rank > bestSeq || (rank == bestSeq && &q == changed)) {
            best = c;
            bestSeq = rank;
        }
    }
    return best;
}
}  // namespace

void Repo::applyQueryChange(Operation& op, const Path& path, Location& loc, QueryListen& listen, const Path& at,
                            const NodePtr& node, std::uint64_t seq) {
    std::vector<std::string> keys;
    if (at == path) {
        for (const NodePtr* n : std::initializer_list<const NodePtr*>{&listen.data, &node})
            if (*n && !(*n)->isLeaf())
                for (const auto& [k, c] : (*n)->children()) keys.push_back(k);
    } else {
        keys.push_back(at[path.size()]);
    }
    db::setNode(listen.data, at, node, path.size());
    listen.seq = std::max(listen.seq, seq);
    if (keys.size() == 1) {
        applyServerChange(op, path.child(keys.front()), windowsChild(loc.queries, keys.front(), &listen, seq));
        return;
    }
    NodePtr held = db::getNode(server_, path);
    db::ChildMap kids;
    if (held && !held->isLeaf()) kids = held->children();
    for (const auto& k : keys) {
        if (NodePtr c = windowsChild(loc.queries, k, &listen, seq)) {
            kids.insert_or_assign(k, std::move(c));
        } else {
            kids.erase(k);
        }
    }
    applyServerChange(op, path, kids.empty() ? nullptr : db::Node::fromChildren(std::move(kids)));
}

void Repo::settleWindows(Operation& op, const Path& path, Location& loc) {
    if (loc.queries.empty()) return;
    for (const auto& q : loc.queries)
        if (!q.loaded) return;
    db::ChildMap kids;
    for (const auto& q : loc.queries) {
        if (!q.data || q.data->isLeaf()) continue;
        for (const auto& [k, c] : q.data->children())
            if (!kids.count(k)) kids.emplace(k, windowsChild(loc.queries, k, nullptr, 0));
    }
    applyServerChange(op, path, kids.empty() ? nullptr : db::Node::fromChildren(std::move(kids)));
}

void Repo::updateListen(const Path& path, Location& loc) {
    bool want = !loc.views.empty() || loc.keepSynced;
    if (want && !loc.listening) {
        loc.listening = true;
        loc.loaded = false;
        loc.seq = 0;
        loc.listenId = 0;
        loc.queries.clear();
        syncListens(path, loc);
    } else if (!want) {
        bool was = loc.listening;
        if (was) endListen(path, loc);
        loc.listening = false;
        loc.loaded = false;
        if (was) {
            if (loc.queries.empty()) {
                unlisten(path, loc.listenId);
            } else {
                for (const auto& q : loc.queries) unlisten(path, q.listenId);
            }
        }
        main_.locations.erase(path);
        if (was) dropCache(path);
    }
    refreshListenQueries(path);
}

// Forgets cached data nobody listens to any more, unless a listen above or
// below still covers it.
void Repo::dropCache(const Path& path) {
    bool covered = false;
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t, Location& loc) { covered |= loc.listening; });
    main_.locations.forEachBelow(path, [&](const Path&, Location& loc) { covered |= loc.listening; });
    if (covered) return;
    Operation op(main_);
    setNode(server_, path, nullptr);
    recomputeVisible(op, path);
    finish(op);
}

// ---- observers ----------------------------------------------------------------

// Over the network a one-shot read of a bounded or limited query (a page of older messages) that no data
// held answers is one read of that window, never a listen: a second view at a location listened through
// one query would have it listen to all of it. Where a write of the member's is still unanswered it is a
// view as before, which shows that write.
bool Repo::readsByGet(Space& space, const Path& path, const QueryParams& params, DataEventType type, bool single) {
    if (!single || type != DataEventType::Value || space.info || !connection_ || !transport_->servesQueries())
        return false;
    if (params.loadsAll() || !params.orderSet || pendingOverlaps(path)) return false;
    bool held = false;
    space.locations.forEachAncestorOrSelf(path, [&](std::size_t depth, Location& loc) {
        if (loc.listening && loc.loaded) held = true;
        if (depth == path.size())
            for (const auto& v : loc.views) held |= v->id == params.id();
    });
    return !held;
}

DatabaseHandle Repo::observe(const Path& path, const QueryParams& params, DataEventType type,
                             DatabaseQuery::SnapshotPrevBlock block, DatabaseQuery::CancelBlock cancel, bool single) {
    std::lock_guard lock(mutex_);
    if (!readsByGet(spaceFor(path), path, params, type, single)) {
        AnswersHere here(*this);
        return observeView(path, params, type, std::move(block), std::move(cancel), single);
    }
    auto r = request(DatabaseRequest::Kind::Get, *connection_);
    r.requestId = nextRequest_++;
    r.path = path;
    r.query = serverQuery(params);
    OneShotGet get{path, params, {}};
    get.observer.handle = g_nextHandle++;
    get.observer.type = type;
    if (block) get.observer.block = std::make_shared<const DatabaseQuery::SnapshotPrevBlock>(std::move(block));
    get.observer.cancel = std::move(cancel);
    get.observer.alive = std::make_shared<std::atomic<bool>>(true);
    get.observer.single = true;
    DatabaseHandle handle = get.observer.handle;
    gets_.emplace(r.requestId, std::move(get));
    transport_->send(std::move(r));
    return handle;
}

DatabaseHandle Repo::observeView(const Path& path, const QueryParams& params, DataEventType type,
                                 DatabaseQuery::SnapshotPrevBlock block, DatabaseQuery::CancelBlock cancel,
                                 bool single) {
    Space& space = spaceFor(path);
    Location& loc = space.locations.getOrCreate(path);
    std::string id = params.id();
    View* view = nullptr;
    for (auto& v : loc.views)
        if (v->id == id) view = v.get();
    bool fresh = false;
    if (!view) {
        loc.views.push_back(std::make_unique<View>());
        view = loc.views.back().get();
        view->params = params;
        view->id = id;
        fresh = true;
    }
    Observer o;
    o.handle = g_nextHandle++;
    o.type = type;
    if (block) o.block = std::make_shared<const DatabaseQuery::SnapshotPrevBlock>(std::move(block));
    o.cancel = std::move(cancel);
    o.alive = std::make_shared<std::atomic<bool>>(true);
    o.single = single;
    o.joinedUnanswered = !space.info && loc.listening && !loc.loaded;
    if (!loc.queries.empty()) {
        o.joinedUnanswered = false;
        for (const auto& q : loc.queries) o.joinedUnanswered |= q.viewId == id && !q.loaded;
    }
    DatabaseHandle handle = o.handle;
    view->observers.push_back(std::move(o));
    if (!space.info) {
        bool wasListening = loc.listening;
        updateListen(path, loc);
        if (wasListening && fresh && view->params.order.kind != OrderSpec::Kind::Key) {
            // A new ordering on a location already loaded: index it locally.
            db::ensureIndex(main_.visible, path, view->params.order);
        }
    }
    if (viewComplete(space, path, loc, *view)) {
        Operation op(space);
        if (view->params.order.kind != OrderSpec::Kind::Key) db::ensureIndex(space.visible, path, view->params.order);
        NodePtr node = db::getNode(space.visible, path);
        bool becomesComplete = !view->complete;
        view->complete = true;
        view->partial.reset();
        initialEvents(op, path, *view, node, handle, becomesComplete);
        finish(op);
    } else {
        // The children known so far, to a new child observer at once.
        if (fresh) view->partial = knownChildren(space, path);
        Observer& o = view->observers.back();
        if (view->partial && o.type == DataEventType::ChildAdded) {
            Operation op(space);
            Window known = knownWindow(view->partial, view->params);
            auto at = std::make_shared<const Path>(path);
            for (std::size_t i = 0; i < known.size(); ++i) {
                std::optional<std::string> prev;
                if (i > 0) prev = known[i - 1].first;
                emit(op, o, DataSnapshot(shared_from_this(), at, known[i].first, known[i].second), std::move(prev));
            }
            finish(op);
        }
    }
    return handle;
}

void Repo::removeObserver(const Path& path, const QueryParams& params, DatabaseHandle handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(gets_, [&](auto& entry) {
        const Observer& o = entry.second.observer;
        if (o.handle != handle || entry.second.path != path) return false;
        *o.alive = false;
        return true;
    });
    Space& space = spaceFor(path);
    Location* loc = space.locations.find(path);
    if (!loc) return;
    std::string id = params.id();
    for (auto& v : loc->views) {
        if (!params.isDefault() && v->id != id) continue;
        std::erase_if(v->observers, [&](Observer& o) {
            if (o.handle != handle) return false;
            *o.alive = false;
            return true;
        });
    }
    std::erase_if(loc->views, [](const auto& v) { return v->observers.empty(); });
    if (!space.info) {
        updateListen(path, *loc);
    } else if (loc->views.empty()) {
        space.locations.erase(path);
    }
}

void Repo::removeAllObservers(const Path& path, const QueryParams& params) {
    std::lock_guard lock(mutex_);
    std::erase_if(gets_, [&](auto& entry) {
        if (entry.second.path != path || (!params.isDefault() && entry.second.params.id() != params.id())) return false;
        *entry.second.observer.alive = false;
        return true;
    });
    Space& space = spaceFor(path);
    Location* loc = space.locations.find(path);
    if (!loc) return;
    std::string id = params.id();
    for (auto& v : loc->views) {
        if (!params.isDefault() && v->id != id) continue;
        for (auto& o : v->observers) *o.alive = false;
        v->observers.clear();
    }
    std::erase_if(loc->views, [](const auto& v) { return v->observers.empty(); });
    if (!space.info) {
        updateListen(path, *loc);
    } else if (loc->views.empty()) {
        space.locations.erase(path);
    }
}

void Repo::keepSynced(const Path& path, bool keep) {
    std::lock_guard lock(mutex_);
    if (path.isInfo()) return;
    AnswersHere here(*this);
    Location& loc = main_.locations.getOrCreate(path);
    loc.keepSynced = keep;
    updateListen(path, loc);
}

// ---- operations ---------------------------------------------------------------

void Repo::capture(Operation& op, const Path& p) {
    Space& space = *op.space;
    auto ensure = [&](const Path& at) -> Capture& {
        auto [it, inserted] = op.captures.try_emplace(at);
        if (inserted) {
            NodePtr cur = db::getNode(space.visible, at);
            it->second.beforeKind = kindOf(cur);
            if (it->second.beforeKind == 1) it->second.beforeLeaf = cur;
        }
        return it->second;
    };
    auto makeWhole = [&](Capture& c, const Path& at) {
        if (c.whole) return;
        NodePtr cur = db::getNode(space.visible, at);
        // Children captured earlier in this operation keep their old values.
        for (auto& [k, old] : c.oldChildren) db::setNode(cur, Path({k}), old);
        c.whole = true;
        c.oldWhole = cur;
        c.oldChildren.clear();
    };
    space.locations.forEachAncestorOrSelf(p, [&](std::size_t depth, Location& loc) {
        if (loc.views.empty()) return;
        Path at(std::vector<std::string>(p.keys().begin(), p.keys().begin() + static_cast<std::ptrdiff_t>(depth)));
        Capture& c = ensure(at);
        if (c.whole) return;
        if (depth == p.size()) {
            makeWhole(c, at);
            return;
        }
        const std::string& key = p[depth];
        if (!c.oldChildren.count(key)) c.oldChildren.emplace(key, db::getNode(space.visible, at.child(key)));
    });
    space.locations.forEachBelow(p, [&](const Path& at, Location& loc) {
        if (loc.views.empty()) return;
        makeWhole(ensure(at), at);
    });
}

void Repo::setVisible(Operation& op, const Path& path, NodePtr node) {
    capture(op, path);
    db::setNode(op.space->visible, path, std::move(node));
}

void Repo::emit(Operation& op, Observer& o, DataSnapshot&& snap, std::optional<std::string>&& prev) {
    if (o.consumed) return;
    auto& steps = op.callbacks;
    if (steps.empty() || steps.back().alive != o.alive) {
        steps.emplace_back();
        steps.back().alive = o.alive;
        steps.back().block = o.block;
        steps.back().events.reserve(op.runHint);
    }
    steps.back().events.emplace_back(std::move(snap), std::move(prev));
    if (o.single) {
        o.consumed = true;
        op.purge = true;
    }
}

void Repo::emitTo(Operation& op, View& view, DataEventType type, DatabaseHandle only, DataSnapshot&& snap,
                  std::optional<std::string>&& prev) {
    Observer* last = nullptr;
    for (auto& o : view.observers) {
        if (o.type != type || (only != 0 && o.handle != only) || o.consumed) continue;
        if (last) emit(op, *last, DataSnapshot(snap), std::optional<std::string>(prev));
        last = &o;
    }
    if (last) emit(op, *last, std::move(snap), std::move(prev));
}

DataSnapshot Repo::windowSnapshot(const Path& path, const View& view, const NodePtr& node, const Window* window) {
    if (view.params.loadsAll()) return DataSnapshot(shared_from_this(), path, node, view.params.order);
    Window computed;
    if (!window) {
        computed = computeWindow(node, view.params);
        window = &computed;
    }
    db::ChildMap kids;
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(window->size());
    for (const auto& [k, c] : *window) {
        // At the end first: a window by time of pushed ids comes in key order.
        kids.emplace_hint(kids.end(), k, c);
        keys->push_back(k);
    }
    return DataSnapshot(shared_from_this(), path, db::Node::fromChildren(std::move(kids)), view.params.order,
                        std::move(keys));
}

void Repo::initialEvents(Operation& op, const Path& path, View& view, const NodePtr& node, DatabaseHandle only,
                         bool fresh) {
    const QueryParams& q = view.params;
    auto targets = [&](DataEventType type, auto&& f) {
        for (auto& o : view.observers)
            if (o.type == type && (only == 0 || o.handle == only)) f(o);
    };
    std::size_t addedObservers = 0;
    targets(DataEventType::ChildAdded, [&](Observer&) { ++addedObservers; });
    const bool wantAdded = addedObservers > 0;
    if (q.limit && fresh) view.window = computeWindow(node, q);
    Window list;
    const Window* window = nullptr;
    if (q.limit) {
        window = &view.window;
    } else if (wantAdded || !q.loadsAll()) {
        list = computeWindow(node, q);
        window = &list;
    }
    if (wantAdded) {
        auto repo = shared_from_this();
        auto at = std::make_shared<const Path>(path);
        // One observer gets the window as one run; several take turns event by event, each turn a run of
        // one (reserving the window for each would cost the window's square).
        op.runHint = addedObservers == 1 ? window->size() : 1;
        for (std::size_t i = 0; i < window->size(); ++i) {
            std::optional<std::string> prev;
            if (i > 0) prev = (*window)[i - 1].first;
            emitTo(op, view, DataEventType::ChildAdded, only, DataSnapshot(repo, at, (*window)[i].first, (*window)[i].second),
                   std::move(prev));
        }
        op.runHint = 1;
    }
    bool wantValue = false;
    targets(DataEventType::Value, [&](Observer&) { wantValue = true; });
    if (wantValue) emitTo(op, view, DataEventType::Value, only, windowSnapshot(path, view, node, window), std::nullopt);
}

bool Repo::emitChildEvents(Operation& op, const Path& path, View& view, ChildEvents& events) {
    using Event = ChildEvents::Event;
    auto byPosition = [](const Event& a, const Event& b) { return positionLess(a.sv, a.key, b.sv, b.key); };
    for (auto* list : {&events.removed, &events.added, &events.moved, &events.changed})
        std::sort(list->begin(), list->end(), byPosition);
    auto send = [&](DataEventType type, const std::vector<Event>& evs) {
        bool wanted = false;
        for (const auto& o : view.observers) wanted |= o.type == type;
        if (!wanted) return;
        auto repo = shared_from_this();
        auto at = std::make_shared<const Path>(path);
        for (const auto& ev : evs)
            emitTo(op, view, type, 0, DataSnapshot(repo, at, ev.key, ev.node),
                   type == DataEventType::ChildRemoved ? std::nullopt : std::optional<std::string>(ev.prev));
    };
    send(DataEventType::ChildRemoved, events.removed);
    send(DataEventType::ChildAdded, events.added);
    send(DataEventType::ChildMoved, events.moved);
    send(DataEventType::ChildChanged, events.changed);
    return !events.removed.empty() || !events.added.empty() || !events.changed.empty();
}

void Repo::diffView(Operation& op, const Path& path, View& view, const Capture& c, const NodePtr& node) {
    const QueryParams& q = view.params;
    ChildEvents events;
    if (q.limit) {
        Window w1 = computeWindow(node, q);
        events.diff(q, view.window, w1);
        view.window = std::move(w1);
    } else {
        auto handle = [&](const std::string& k, const NodePtr& oldChild, const NodePtr& newChild) {
            SortValue so = oldChild ? sortValueOf(q, oldChild) : SortValue{};
            SortValue sn = newChild ? sortValueOf(q, newChild) : SortValue{};
            bool oldIn = oldChild && inBounds(q, so, k);
            bool newIn = newChild && inBounds(q, sn, k);
            if (oldIn && !newIn) {
                events.removed.push_back(ChildEvents::Event{k, oldChild, so, {}});
            } else if (!oldIn && newIn) {
                events.added.push_back(ChildEvents::Event{k, newChild, sn, prevKeyInLocation(q, node, k, sn)});
            } else if (oldIn && newIn && !db::nodesEqual(oldChild, newChild)) {
                auto prev = prevKeyInLocation(q, node, k, sn);
                if (isMove(q, oldChild, newChild)) events.moved.push_back(ChildEvents::Event{k, newChild, sn, prev});
                events.changed.push_back(ChildEvents::Event{k, newChild, sn, prev});
            }
        };
        if (c.whole) {
            static const db::ChildMap kEmpty;
            const auto& om = c.oldWhole && !c.oldWhole->isLeaf() ? c.oldWhole->children() : kEmpty;
            const auto& nm = node && !node->isLeaf() ? node->children() : kEmpty;
            auto a = om.begin();
            auto b = nm.begin();
            while (a != om.end() || b != nm.end()) {
                if (b == nm.end() || (a != om.end() && db::KeyLess{}(a->first, b->first))) {
                    handle(a->first, a->second, nullptr);
                    ++a;
                } else if (a == om.end() || db::KeyLess{}(b->first, a->first)) {
                    handle(b->first, nullptr, b->second);
                    ++b;
                } else {
                    if (a->second != b->second) handle(a->first, a->second, b->second);
                    ++a;
                    ++b;
                }
            }
        } else {
            for (const auto& [k, old] : c.oldChildren) handle(k, old, node ? node->child(k) : nullptr);
        }
    }
    bool valueChange = emitChildEvents(op, path, view, events);
    if (!valueChange && q.loadsAll()) {
        int oldKind = c.whole ? kindOf(c.oldWhole) : c.beforeKind;
        NodePtr oldLeaf = c.whole ? c.oldWhole : c.beforeLeaf;
        int newKind = kindOf(node);
        if (oldKind != 2 || newKind != 2) valueChange = !(oldKind == newKind && (oldKind != 1 || db::nodesEqual(oldLeaf, node)));
    }
    if (valueChange) {
        bool wantValue = false;
        for (auto& o : view.observers) wantValue |= o.type == DataEventType::Value;
        if (wantValue)
            emitTo(op, view, DataEventType::Value, 0, windowSnapshot(path, view, node, q.limit ? &view.window : nullptr),
                   std::nullopt);
    }
}

// The children of an unloaded location that are known all the same: fully
// determined by a pending write, or loaded by a listen of their own.
NodePtr Repo::knownChildren(Space& space, const Path& path) {
    NodePtr node = db::getNode(space.visible, path);
    NodePtr known;
    if (!node || node->isLeaf()) return known;
    for (const auto& [k, child] : node->children())
        if (isComplete(space, path.child(k))) db::setNode(known, Path({k}), child);
    return known;
}

// An incomplete view's child observers follow its known children as they
// would the whole location; the value waits until the location is complete.
// A child no longer known keeps what was shown when its write was acknowledged
// (the back end's data is on its way) and goes when its write is reverted.
void Repo::updatePartial(Operation& op, const Path& path, View& view, const Capture& c, const NodePtr& node) {
    std::vector<std::string> keys;
    if (c.whole) {
        for (const NodePtr* n : std::initializer_list<const NodePtr*>{&c.oldWhole, &node, &view.partial})
            if (*n && !(*n)->isLeaf())
                for (const auto& [k, child] : (*n)->children()) keys.push_back(k);
    } else {
        for (const auto& [k, old] : c.oldChildren) keys.push_back(k);
    }
    Window before = knownWindow(view.partial, view.params);
    for (const auto& k : keys) {
        if (isComplete(*op.space, path.child(k))) {
            db::setNode(view.partial, Path({k}), node && !node->isLeaf() ? node->child(k) : nullptr);
        } else if (op.reverts) {
            db::setNode(view.partial, Path({k}), nullptr);
        }
    }
    ChildEvents events;
    events.diff(view.params, before, knownWindow(view.partial, view.params));
    emitChildEvents(op, path, view, events);
}

// The location became complete after some of its children were shown: the
// rest arrive as the differences, then the value.
void Repo::completeFromPartial(Operation& op, const Path& path, View& view, const NodePtr& node) {
    const QueryParams& q = view.params;
    Window before = knownWindow(view.partial, q);
    view.partial.reset();
    Window after = computeWindow(node, q);
    ChildEvents events;
    events.diff(q, before, after);
    emitChildEvents(op, path, view, events);
    if (q.limit) view.window = after;
    emitTo(op, view, DataEventType::Value, 0, windowSnapshot(path, view, node, &after), std::nullopt);
}

void Repo::finish(Operation& op) {
    Space& space = *op.space;
    // Deeper locations first, then siblings in key order.
    std::vector<const Path*> order;
    for (auto& [p, c] : op.captures) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const Path* a, const Path* b) { return a->size() > b->size(); });
    for (const Path* p : order) {
        Location* loc = space.locations.find(*p);
        if (!loc || loc->views.empty()) continue;
        for (const auto& v : loc->views)
            if (v->params.order.kind != OrderSpec::Kind::Key) db::ensureIndex(space.visible, *p, v->params.order);
        NodePtr node = db::getNode(space.visible, *p);
        const Capture& c = op.captures[*p];
        bool completed = false;
        for (std::size_t i = 0; i < loc->views.size(); ++i) {
            View& v = *loc->views[i];
            if (v.complete) {
                diffView(op, *p, v, c, node);
            } else if (viewComplete(space, *p, *loc, v)) {
                completed = true;
            } else {
                updatePartial(op, *p, v, c, node);
            }
        }
        // Its first events follow below.
        if (completed) op.loaded.push_back(*p);
    }
    op.captures.clear();
    // Views whose data is now complete get their first events.
    for (const Path& l : op.loaded) {
        auto firstEvents = [&](const Path& at, Location& loc) {
            for (const auto& v : loc.views) {
                if (v->complete || !viewComplete(space, at, loc, *v)) continue;
                if (v->params.order.kind != OrderSpec::Kind::Key) db::ensureIndex(space.visible, at, v->params.order);
                v->complete = true;
                if (v->partial) {
                    completeFromPartial(op, at, *v, db::getNode(space.visible, at));
                } else {
                    initialEvents(op, at, *v, db::getNode(space.visible, at), 0, true);
                }
            }
        };
        if (Location* loc = space.locations.find(l)) firstEvents(l, *loc);
        space.locations.forEachBelow(l, firstEvents);
    }
    if (op.purge) {
        std::vector<Path> emptied;
        space.locations.forEach([&](const Path& at, Location& loc) {
            bool changed = false;
            for (auto& v : loc.views) {
                auto before = v->observers.size();
                std::erase_if(v->observers, [](const Observer& o) { return o.consumed; });
                changed |= before != v->observers.size();
            }
            if (changed) {
                std::erase_if(loc.views, [](const auto& v) { return v->observers.empty(); });
                if (loc.views.empty() && !loc.keepSynced) emptied.push_back(at);
            }
        });
        for (const Path& at : emptied) {
            if (space.info) {
                space.locations.erase(at);
            } else if (Location* loc = space.locations.find(at)) {
                updateListen(at, *loc);
            }
        }
    }
    postToMain(std::move(op.callbacks), std::move(op.completions));
}

// ---- writes -------------------------------------------------------------------

bool Repo::pendingOverlaps(const Path& path) {
    bool found = false;
    pendingIndex_.forEachAncestorOrSelf(path, [&](std::size_t, std::vector<std::uint64_t>& ids) {
        found |= !ids.empty();
    });
    return found || pendingIndex_.hasBelow(path);
}

namespace {

using Keys = std::vector<std::string>;

bool keysBefore(const Keys& a, Keys::const_iterator from, Keys::const_iterator to) {
    return std::lexicographical_compare(a.begin(), a.end(), from, to);
}

// A write's entries this many or more are looked up through their order: a write of thousands of paths
// (a member's delivery states) is overlaid at each path the back end changes below it.
constexpr std::size_t kEntriesLookedUp = 8;

}  // namespace

void Repo::entriesAbout(const PendingWrite& w, const Path& path, std::vector<std::size_t>& found) {
    found.clear();
    if (w.byKeys.empty()) {
        for (std::size_t i = 0; i < w.local.size(); ++i) {
            const Path& q = w.local[i].first;
            if (q.isAncestorOrEqual(path) || path.isAncestorOrEqual(q)) found.push_back(i);
        }
        return;
    }
    const Keys& keys = path.keys();
    // Above: each shorter start of the path, looked up exactly.
    for (std::size_t depth = 0; depth < keys.size(); ++depth) {
        const auto end = keys.begin() + static_cast<std::ptrdiff_t>(depth);
        auto it = std::lower_bound(w.byKeys.begin(), w.byKeys.end(), 0, [&](std::size_t i, int) {
            return keysBefore(w.local[i].first.keys(), keys.begin(), end);
        });
        for (; it != w.byKeys.end() && w.local[*it].first.keys().size() == depth &&
               std::equal(keys.begin(), end, w.local[*it].first.keys().begin());
             ++it)
            found.push_back(*it);
    }
    // At and below: the paths it starts, which follow it in the keys' order.
    auto it = std::lower_bound(w.byKeys.begin(), w.byKeys.end(), 0, [&](std::size_t i, int) {
        return keysBefore(w.local[i].first.keys(), keys.begin(), keys.end());
    });
    for (; it != w.byKeys.end() && path.isAncestorOrEqual(w.local[*it].first); ++it) found.push_back(*it);
    std::sort(found.begin(), found.end());  // in the write's order
}

NodePtr Repo::overlay(const Path& path) {
    NodePtr n = db::getNode(server_, path);
    std::vector<std::uint64_t> ids;
    pendingIndex_.forEachAncestorOrSelf(path, [&](std::size_t, std::vector<std::uint64_t>& v) {
        ids.insert(ids.end(), v.begin(), v.end());
    });
    pendingIndex_.forEachBelow(path, [&](const Path&, std::vector<std::uint64_t>& v) {
        ids.insert(ids.end(), v.begin(), v.end());
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::size_t> entries;
    for (auto id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second->hidden) continue;
        entriesAbout(*it->second, path, entries);
        for (const auto i : entries) {
            const auto& [q, v] = it->second->local[i];
            if (q.isAncestorOrEqual(path)) {
                n = db::getNode(v, path, q.size());
            } else if (path.isAncestorOrEqual(q)) {
                db::setNode(n, q, v, path.size());
            }
        }
    }
    return n;
}

void Repo::recomputeVisible(Operation& op, const Path& path) {
    NodePtr v = overlay(path);
    if (!db::nodesEqual(db::getNode(main_.visible, path), v)) setVisible(op, path, std::move(v));
}

// Each listen brings the changes below it in commit order, but each reaches the
// client on its own, ahead of or behind the others: a listen that has brought
// commit s has brought every earlier change below it. A change of an earlier
// commit, from another listen, is older than what the client holds there: it
// is dropped at or below such a listen, and applied around one below it.
bool Repo::olderThanKnown(const Path& path, std::uint64_t seq, const Location* from, std::vector<Path>& newer) {
    bool older = false;
    auto consider = [&](const Path& at, std::uint64_t applied) {
        if (applied <= seq) return;
        if (at.isAncestorOrEqual(path)) {
            older = true;
        } else if (path.isAncestorOrEqual(at)) {
            newer.push_back(at);
        }
    };
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t depth, Location& loc) {
        if (&loc == from || !loc.listening) return;
        consider(Path(std::vector<std::string>(path.keys().begin(), path.keys().begin() + static_cast<std::ptrdiff_t>(depth))),
                 loc.seq);
    });
    main_.locations.forEachBelow(path, [&](const Path& at, Location& loc) {
        if (&loc != from && loc.listening) consider(at, loc.seq);
    });
    for (const auto& [at, applied] : endedListens_) consider(at, applied);
    return older;
}

// A listen that stops leaves its data to the listens that overlap it: their
// older changes must not undo it.
void Repo::endListen(const Path& path, const Location& loc) {
    if (!loc.seq) return;
    bool overlapped = false;
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t, Location& other) {
        overlapped |= &other != &loc && other.listening;
    });
    main_.locations.forEachBelow(path, [&](const Path&, Location& other) { overlapped |= other.listening; });
    if (!overlapped) return;
    for (auto& [at, applied] : endedListens_) {
        if (at != path) continue;
        applied = std::max(applied, loc.seq);
        return;
    }
    endedListens_.emplace_back(path, loc.seq);
}

// An ended listen's mark is kept while a listen overlapping it may still bring
// a change older than it.
void Repo::pruneEndedListens() {
    std::erase_if(endedListens_, [&](const std::pair<Path, std::uint64_t>& ended) {
        bool behind = false;
        auto check = [&](Location& loc) { behind |= loc.listening && loc.seq < ended.second; };
        main_.locations.forEachAncestorOrSelf(ended.first, [&](std::size_t, Location& loc) { check(loc); });
        main_.locations.forEachBelow(ended.first, [&](const Path&, Location& loc) { check(loc); });
        return !behind;
    });
}

void Repo::applyServerChange(Operation& op, const Path& path, const NodePtr& node, const std::vector<Path>& keep) {
    bool covered = false;
    main_.locations.forEachAncestorOrSelf(path, [&](std::size_t, Location& loc) { covered |= loc.listening; });
    std::vector<std::pair<Path, NodePtr>> regions;
    if (covered) {
        regions.emplace_back(path, node);
    } else {
        main_.locations.forEachBelow(path, [&](const Path& at, Location& loc) {
            if (!loc.listening) return;
            for (const auto& r : regions)
                if (r.first.isAncestorOrEqual(at)) return;
            regions.emplace_back(at, db::getNode(node, at, path.size()));
        });
    }
    for (auto& [r, n] : regions) {
        std::vector<std::pair<Path, NodePtr>> kept;
        bool newerAll = false;
        for (const auto& k : keep) {
            if (k.isAncestorOrEqual(r)) newerAll = true;
            if (r.isAncestorOrEqual(k)) kept.emplace_back(k, db::getNode(server_, k));
        }
        if (newerAll) continue;
        db::setNode(server_, r, n);
        for (auto& [k, old] : kept) db::setNode(server_, k, old);
        NodePtr v = pendingOverlaps(r) ? overlay(r) : kept.empty() ? n : db::getNode(server_, r);
        if (!db::nodesEqual(db::getNode(main_.visible, r), v)) setVisible(op, r, std::move(v));
    }
}

std::uint64_t Repo::addPending(Operation& op, std::vector<std::pair<Path, pf::Json>> raw,
                               std::vector<std::pair<Path, NodePtr>> local, WriteCompletion done, std::uint64_t txId,
                               std::optional<pf::Json> expected, bool hidden, bool sendNow) {
    auto w = std::make_unique<PendingWrite>();
    w->id = nextWrite_++;
    w->raw = std::move(raw);
    w->local = std::move(local);
    if (w->local.size() >= kEntriesLookedUp) {
        w->byKeys.resize(w->local.size());
        for (std::size_t i = 0; i < w->byKeys.size(); ++i) w->byKeys[i] = i;
        std::stable_sort(w->byKeys.begin(), w->byKeys.end(), [&](std::size_t a, std::size_t b) {
            const Keys& keys = w->local[b].first.keys();
            return keysBefore(w->local[a].first.keys(), keys.begin(), keys.end());
        });
    }
    w->done = std::move(done);
    w->txId = txId;
    w->expected = std::move(expected);
    w->hidden = hidden;
    w->madeBy = uid_;
    for (const auto& [p, n] : w->local) {
        pendingIndex_.getOrCreate(p).push_back(w->id);
        if (hidden) continue;
        setVisible(op, p, n);
        op.loaded.push_back(p);
    }
    auto id = w->id;
    auto& ref = *w;
    pending_[id] = std::move(w);
    if (connection_ && sendNow) send(ref);
    return id;
}

// The back end took a write: where a listen covers it but has not brought its
// first data yet, the write's value stands for the back end's (which holds it
// now) until that data comes, so the views the write completed do not fall
// back to nothing and fill again. A loaded listen has had the write's own data.
// everywhere: also where the listen has loaded (the data the write made may have
// been lost with its connection).
void Repo::keepAcknowledged(const PendingWrite& w, bool everywhere) {
    if (w.hidden) return;
    auto coverage = [&](const Path& at, bool& listened, bool& loaded) {
        main_.locations.forEachAncestorOrSelf(at, [&](std::size_t, Location& loc) {
            listened |= loc.listening;
            loaded |= loc.listening && loc.loaded;
            // Windows that have loaded bring the write's data where it falls in one of them.
            loaded |= loc.listening && !loc.queries.empty() &&
                      std::all_of(loc.queries.begin(), loc.queries.end(), [](const QueryListen& q) { return q.loaded; });
        });
    };
    for (const auto& [p, n] : w.local) {
        bool listened = false, loaded = false;
        coverage(p, listened, loaded);
        if (loaded && !everywhere) continue;
        if (listened) {
            db::setNode(server_, p, n);
            continue;
        }
        main_.locations.forEachBelow(p, [&](const Path& at, Location& loc) {
            bool above = false, aboveLoaded = false;
            if (loc.listening) coverage(at, above, aboveLoaded);
            if (loc.listening && (!aboveLoaded || everywhere)) db::setNode(server_, at, db::getNode(n, at, p.size()));
        });
    }
}

void Repo::removePending(Operation& op, std::uint64_t id, bool acknowledged) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    op.reverts |= !acknowledged;
    if (acknowledged) keepAcknowledged(*it->second, false);
    std::unique_ptr<PendingWrite> w = std::move(it->second);
    pending_.erase(it);
    for (const auto& [p, n] : w->local) {
        if (auto* ids = pendingIndex_.find(p)) {
            std::erase(*ids, id);
            if (ids->empty()) pendingIndex_.erase(p);
        }
    }
    for (const auto& [p, n] : w->local) recomputeVisible(op, p);
}

void Repo::send(PendingWrite& w) {
    auto r = request(DatabaseRequest::Kind::Write, *connection_);
    r.requestId = w.id;
    r.ops = w.raw;
    r.expected = w.expected;
    r.deadline = w.applyBy;
    w.sent = true;
    w.handedOver = true;
    transport_->send(std::move(r));
}

void Repo::failConflictingTransactions(Operation& op, const Path& path) {
    std::vector<std::uint64_t> failed;
    for (const auto& [id, tx] : transactions_) {
        auto it = pending_.find(tx->writeId);
        if (it == pending_.end() || it->second->handedOver) continue;
        if (tx->path.overlaps(path)) failed.push_back(id);
    }
    for (auto id : failed)
        failTransaction(op, id, db::makeError(db::kErrorOverriddenBySet, "Transaction overridden by a set"));
}

void Repo::failTransaction(Operation& op, std::uint64_t txId, const pf::Error& error) {
    auto it = transactions_.find(txId);
    if (it == transactions_.end()) return;
    removePending(op, it->second->writeId, false);
    completeTransaction(op, txId, error, false, std::nullopt);
}

void Repo::write(const Path& path, std::vector<std::pair<Path, pf::Json>> ops, WriteCompletion done,
                 std::optional<std::chrono::milliseconds> bound) {
    std::lock_guard lock(mutex_);
    DatabaseReference ref(shared_from_this(), path);
    if (bound && !connection_) {
        failLater(done, db::makeError(db::kErrorDisconnected, "Not connected"), ref);
        return;
    }
    for (const auto& [p, v] : ops) {
        if (p.isInfo()) {
            failLater(done, db::makeError(db::kErrorReadOnlyLocation, "Cannot write below /.info"), ref);
            return;
        }
    }
    if (ops.empty()) {
        if (done) pf::mainQueue().async([done, ref] { done(std::nullopt, ref); });
        return;
    }
    std::int64_t now = serverTimeEstimate();
    std::vector<std::pair<Path, NodePtr>> local;
    for (const auto& [p, v] : ops) {
        pf::OptError error;
        NodePtr n = db::nodeFromJson(v, p, db::ValueContext{now, db::getNode(main_.visible, p)}, error);
        if (error) {
            failLater(done, *error, ref);
            return;
        }
        local.emplace_back(p, std::move(n));
    }
    Operation op(main_);
    for (const auto& [p, v] : ops) failConflictingTransactions(op, p);
    WriteCompletion completion;
    if (done) completion = done;
    auto id = addPending(op, std::move(ops), std::move(local), std::move(completion), 0, std::nullopt, false, false);
    PendingWrite& w = *pending_[id];
    w.refPath = path;
    if (bound) {
        w.deadline = std::chrono::steady_clock::now() + *bound;
        w.applyBy = *w.deadline - std::min<std::chrono::steady_clock::duration>(cloud::kWriteAnswerMargin, *bound / 4);
        failGuardedAfter(*bound, id, "The back end did not answer in time");
    }
    if (connection_) send(w);
    finish(op);
}

void Repo::failGuarded(Operation& op, std::uint64_t id, const char* why) {
    auto it = pending_.find(id);
    if (it == pending_.end() || !it->second->deadline) return;
    failPending(op, id, db::makeError(db::kErrorDisconnected, why));
}

// A member who signed out (or another who signed in) leaves her unanswered writes behind: the next member must
// neither see them in her data nor have them sent under her token. One on its way on this connection is
// applied or refused as its member's: it is kept out of sight until its answer, and given up if the
// connection drops first. Any other is undone and told it was not sent.
void Repo::forgetOtherMembersWrites() {
    Operation op(main_);
    std::vector<std::uint64_t> transactions;
    for (const auto& [id, tx] : transactions_) {
        if (tx->madeBy == uid_) continue;
        auto w = pending_.find(tx->writeId);
        if (w == pending_.end() || !w->second->sent) transactions.push_back(id);
    }
    // The newest first: an older one's end would send the next one waiting on its location.
    for (auto id : std::views::reverse(transactions)) failTransaction(op, id, otherMembersWriteError());
    std::vector<std::uint64_t> unsent;
    for (auto& [id, w] : pending_) {
        if (w->madeBy == uid_) continue;
        if (!w->sent) {
            unsent.push_back(id);
        } else if (!w->hidden) {
            // Out of sight as if reverted; its answer alone settles it.
            w->hidden = true;
            op.reverts = true;
            for (const auto& [p, n] : w->local) recomputeVisible(op, p);
        }
    }
    for (auto id : unsent) failPending(op, id, otherMembersWriteError());
    finish(op);
}

pf::Error Repo::otherMembersWriteError() {
    return db::makeError(db::kErrorDisconnected, "The member signed out before the back end answered");
}

void Repo::failPending(Operation& op, std::uint64_t id, const pf::Error& error) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto done = it->second->done;
    DatabaseReference ref(shared_from_this(), it->second->refPath);
    removePending(op, id, false);
    if (done) op.completions.push_back([done, ref, error] { done(error, ref); });
}

void Repo::failGuardedAfter(std::chrono::milliseconds delay, std::uint64_t id, const char* why) {
    pf::after(delay, pf::globalQueue(), [weak = weak_from_this(), id, why] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        Operation op(self->main_);
        self->failGuarded(op, id, why);
        self->finish(op);
    });
}

void Repo::transaction(const Path& path, TransactionBlock block, TransactionCompletion done, bool applyLocally) {
    std::lock_guard lock(mutex_);
    if (path.isInfo()) {
        if (done)
            pf::mainQueue().async([done] {
                done(db::makeError(db::kErrorReadOnlyLocation, "Cannot write below /.info"), false, std::nullopt);
            });
        return;
    }
    auto tx = std::make_unique<Transaction>();
    tx->id = nextTransaction_++;
    tx->path = path;
    tx->block = std::move(block);
    tx->done = std::move(done);
    tx->applyLocally = applyLocally;
    tx->madeBy = uid_;
    for (const auto& [id, other] : transactions_) tx->waiting |= other->path.overlaps(path);
    Transaction& ref = *tx;
    transactions_[tx->id] = std::move(tx);
    NodePtr current = db::getNode(main_.visible, path);
    Operation op(main_);
    runTransactionStep(op, ref, current ? current->toJson() : pf::Json());
    finish(op);
}

void Repo::runTransactionStep(Operation& op, Transaction& tx, pf::Json input) {
    ++tx.tries;
    MutableData data(input);
    TransactionResult result = tx.block ? tx.block(data) : TransactionResult::abort();
    if (!result.isSuccess()) {
        NodePtr n;
        pf::OptError ignored;
        n = db::nodeFromJson(input, tx.path, db::ValueContext{0, nullptr, db::kNoPathBytesCap}, ignored);
        completeTransaction(op, tx.id, std::nullopt, false, DataSnapshot(shared_from_this(), tx.path, n));
        return;
    }
    pf::OptError error;
    NodePtr node = db::nodeFromJson(result.value(), tx.path,
                                    db::ValueContext{serverTimeEstimate(), db::getNode(main_.visible, tx.path)}, error);
    if (error) {
        completeTransaction(op, tx.id, error, false, std::nullopt);
        return;
    }
    tx.result = node;
    std::vector<std::pair<Path, pf::Json>> raw{{tx.path, result.value()}};
    std::vector<std::pair<Path, NodePtr>> local{{tx.path, node}};
    tx.writeId = 0;
    tx.writeId =
        addPending(op, std::move(raw), std::move(local), {}, tx.id, std::move(input), !tx.applyLocally, !tx.waiting);
}

void Repo::completeTransaction(Operation& op, std::uint64_t txId, pf::OptError error, bool committed,
                               std::optional<DataSnapshot> snapshot) {
    auto it = transactions_.find(txId);
    if (it == transactions_.end()) return;
    auto done = std::move(it->second->done);
    Path path = it->second->path;
    transactions_.erase(it);
    if (done) op.completions.push_back([done, error, committed, snapshot] { done(error, committed, snapshot); });
    // One transaction per location is in flight at a time; the next one was
    // computed on top of this one's result and goes now.
    for (auto& [id, tx] : transactions_) {
        if (!tx->waiting || !tx->path.overlaps(path)) continue;
        tx->waiting = false;
        auto w = pending_.find(tx->writeId);
        if (connection_ && w != pending_.end() && !w->second->sent) send(*w->second);
        break;
    }
}

void Repo::onDisconnect(OnDisconnectKind kind, const Path& path, pf::Json value,
                        WriteCompletion done) {
    std::lock_guard lock(mutex_);
    DatabaseReference ref(shared_from_this(), path);
    if (path.isInfo()) {
        failLater(done, db::makeError(db::kErrorReadOnlyLocation, "Cannot write below /.info"), ref);
        return;
    }
    if (kind == OnDisconnectKind::Update) {
        if (!value.is_object()) {
            failLater(done, db::makeError(db::kErrorInvalidValue, "Update needs a map"), ref);
            return;
        }
        std::vector<Path> seen;
        for (auto it = value.begin(); it != value.end(); ++it) {
            pf::OptError e;
            auto rel = Path::parse(it.key(), &e);
            if (!rel || rel->empty()) {
                failLater(done, e ? *e : db::makeError(db::kErrorInvalidKey, "Invalid update path"), ref);
                return;
            }
            // As for a direct update: paths of one update must not overlap.
            for (const auto& other : seen) {
                if (other.overlaps(*rel)) {
                    failLater(done, db::makeError(db::kErrorInvalidValue, "Update paths overlap: " + it.key()), ref);
                    return;
                }
            }
            seen.push_back(*rel);
            if (auto ve = db::validateValue(it.value(), path.child(*rel))) {
                failLater(done, *ve, ref);
                return;
            }
        }
    } else if (kind == OnDisconnectKind::Set) {
        if (auto ve = db::validateValue(value, path)) {
            failLater(done, *ve, ref);
            return;
        }
    }
    auto r = std::make_unique<OnDisconnectRequest>();
    r->id = nextRequest_++;
    r->kind = kind;
    r->path = path;
    r->value = std::move(value);
    r->done = std::move(done);
    if (connection_) sendOnDisconnect(*connection_, *r);
    onDisconnectRequests_[r->id] = std::move(r);
}

// ---- connection ---------------------------------------------------------------

void Repo::setInfo(const std::string& key, pf::Json value) {
    Operation op(info_);
    Path p({".info", key});
    NodePtr n = db::Node::makeLeaf(std::move(value));
    if (db::nodesEqual(db::getNode(info_.visible, p), n)) return;
    setVisible(op, p, n);
    finish(op);
}

void Repo::connectLocked() {
    if (userOffline_ || connection_ || awaitingToken_) return;
    if (idToken_ && tokenExpiresAt_ && tokenExpiresAt_ <= pf::now().millis && authRevokedListener_) {
        // The back end would refuse it, and every listen with it: a fresh one first.
        awaitingToken_ = true;
        pf::Error expired{kAuthErrorDomain, auth_error::kUserTokenExpired, "The member's ID token has run out."};
        postToMain({[listener = authRevokedListener_, expired] { listener(expired); }});
        return;
    }
    auto c = transport_->connect(idToken_);
    if (!c) return;
    connection_ = c;
    // Commit numbers are the connection's: its listens start afresh.
    endedListens_.clear();
    main_.locations.forEach([&](const Path& at, Location& loc) {
        loc.seq = 0;
        if (loc.listening) sendListen(*c, at, loc);
    });
    for (auto& [id, w] : pending_) {
        auto tx = w->txId ? transactions_.find(w->txId) : transactions_.end();
        if (tx != transactions_.end() && tx->second->waiting) continue;
        if (w->deadline) continue;  // sent only on the connection it was made on, never again
        send(*w);
    }
    for (auto& [id, r] : onDisconnectRequests_) sendOnDisconnect(*c, *r);
    setInfo("serverTimeOffset", serverClockAheadMillis());
    setInfo("connected", true);
}

void Repo::dropConnectionLocked(bool tellBackend) {
    if (!connection_) return;
    auto c = *connection_;
    connection_.reset();
    if (tellBackend) sendDisconnect(c);
    Operation op(main_);
    // Writes and transactions the back end may have taken are sent again on the
    // next connection, under the same request id: the back end answers a second
    // sending of a write it applied as it answered the first. A write sent only
    // while connected is given up.
    std::vector<std::uint64_t> guarded, othersTransactions, others;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, w] : pending_) {
        w->sent = false;
        if (w->madeBy != uid_) {
            // Never sent again under another member's token.
            if (w->txId && transactions_.count(w->txId))
                othersTransactions.push_back(w->txId);
            else
                others.push_back(id);
            continue;
        }
        if (!w->deadline) continue;
        if (!w->handedOver || !w->applyBy || now >= *w->applyBy) {
            guarded.push_back(id);
            continue;
        }
        // The back end may still apply it until then (a frozen process that resumes): reported failed only
        // once it no longer can, so "not sent" always means not applied. An answer that comes meanwhile
        // (to the dropped connection's sending) settles it.
        failGuardedAfter(std::chrono::ceil<std::chrono::milliseconds>(*w->applyBy - now), id,
                         "The connection was lost before the back end answered");
    }
    for (auto id : guarded) failGuarded(op, id, "The connection was lost before the back end answered");
    for (auto id : others) failPending(op, id, otherMembersWriteError());
    for (auto id : std::views::reverse(othersTransactions)) failTransaction(op, id, otherMembersWriteError());
    // The back end runs this connection's on-disconnect writes; show them now.
    auto registrations = std::move(onDisconnectCopy_);
    onDisconnectCopy_.clear();
    for (auto& [p, v] : registrations) {
        pf::OptError e;
        NodePtr n = db::nodeFromJson(v, p, db::ValueContext{serverTimeEstimate(), db::getNode(server_, p)}, e);
        if (!e) applyServerChange(op, p, n);
    }
    finish(op);
    setInfo("connected", false);
}

void Repo::goOffline() {
    std::lock_guard lock(mutex_);
    userOffline_ = true;
    dropConnectionLocked(true);
}

void Repo::goOnline() {
    std::lock_guard lock(mutex_);
    userOffline_ = false;
    connectLocked();
}

void Repo::setAuth(std::optional<std::string> uid, std::optional<std::string> idToken,
                   std::int64_t expiresAtMillis) {
    std::lock_guard lock(mutex_);
    const bool otherMember = uid_ && uid != uid_;
    uid_ = std::move(uid);
    if (otherMember) {
        forgetOtherMembersWrites();
    } else if (uid_) {
        // Writes made while nobody was signed in go with the member who signs in, as they always have.
        for (auto& [id, w] : pending_)
            if (!w->madeBy) w->madeBy = uid_;
        for (auto& [id, tx] : transactions_)
            if (!tx->madeBy) tx->madeBy = uid_;
    }
    idToken_ = std::move(idToken);
    tokenExpiresAt_ = expiresAtMillis;
    awaitingToken_ = false;
    if (connection_) {
        auto r = request(DatabaseRequest::Kind::SetAuth, *connection_);
        r.idToken = idToken_;
        transport_->send(std::move(r));
    } else {
        connectLocked();
    }
}

void Repo::setAuthRevokedListener(std::function<void(const pf::Error&)> listener) {
    std::lock_guard lock(mutex_);
    authRevokedListener_ = std::move(listener);
}

std::optional<std::string> Repo::authUid() const {
    std::lock_guard lock(mutex_);
    return uid_;
}

void Repo::setPersistenceEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    persistence_ = enabled;
}

bool Repo::persistenceEnabled() const {
    std::lock_guard lock(mutex_);
    return persistence_;
}

// ---- messages from the back end -----------------------------------------------

bool Repo::fromEndedListen(const Message& m, const Path& at) {
    if (!m.listenId) return false;
    const Location* loc = main_.locations.find(at);
    if (!loc || !loc->listening) return true;
    if (loc->queries.empty()) return loc->listenId != m.listenId;
    return std::none_of(loc->queries.begin(), loc->queries.end(),
                        [&](const QueryListen& q) { return q.listenId == m.listenId; });
}

// The observers of a refused listen's view are cancelled; with askAgain, those that joined it on its way
// stay, to be asked for again.
void Repo::cancelRefused(Operation& op, View& view, bool askAgain, const pf::Error& error) {
    std::erase_if(view.observers, [&](Observer& o) {
        if (askAgain && o.joinedUnanswered) {
            o.joinedUnanswered = false;
            return false;
        }
        *o.alive = false;
        if (o.cancel) op.post([cancel = o.cancel, error] { cancel(error); });
        return true;
    });
}

// A query listen's data: its window, held with the location's other windows.
void Repo::receiveWindow(const Message& m, Location& loc, QueryListen& listen) {
    Operation op(main_);
    const Path& path = *m.listen;
    for (const auto& [p, n] : m.changes) {
        std::vector<Path> newer;
        if (m.seq && olderThanKnown(p, m.seq, &loc, newer)) continue;
        applyQueryChange(op, path, loc, listen, p, n, m.seq);
    }
    if (m.seq > loc.seq) {
        loc.seq = m.seq;
        pruneEndedListens();
    }
    if (m.listenComplete) {
        listen.loaded = true;
        for (auto& v : loc.views)
            if (v->id == listen.viewId)
                for (auto& o : v->observers) o.joinedUnanswered = false;
        settleWindows(op, path, loc);
        op.loaded.push_back(path);
    }
    finish(op);
}

// A query listen refused or revoked: the observers of its view are cancelled (those that joined it on its
// way are asked for again), and the data only its window held goes.
void Repo::revokeWindow(const Message& m, Location& loc) {
    Operation op(main_);
    pf::Error error = m.error ? *m.error : db::makeError(db::kErrorPermissionDenied, "Permission denied");
    std::erase_if(loc.queries, [&](const QueryListen& q) {
        if (m.listenId && q.listenId != m.listenId) return false;
        const bool askAgain = !q.loaded && connection_;
        for (auto& v : loc.views)
            if (v->id == q.viewId) cancelRefused(op, *v, askAgain, error);
        return true;
    });
    std::erase_if(loc.views, [](const std::unique_ptr<View>& v) { return v->observers.empty(); });
    settleWindows(op, m.path, loc);
    if (loc.views.empty() && !loc.keepSynced) {
        for (const auto& q : loc.queries) unlisten(m.path, q.listenId);
        loc.queries.clear();
        loc.listening = false;
        loc.loaded = false;
        main_.locations.erase(m.path);
        dropCache(m.path);
        refreshListenQueries(m.path);
    } else {
        syncListens(m.path, loc);
    }
    finish(op);
}

void Repo::receive(const Message& m) {
    // The events go to the main queue under the lock (in order), the main thread is woken after it:
    // woken before, its next call into this client would wait for the lock.
    pf::MainWakeHeld wake;
    std::lock_guard lock(mutex_);
    if (answersHere_) {
        answeredHere_.push_back(m);
        return;
    }
    if (m.kind == Message::Kind::BackendAvailable) {
        connectLocked();
        return;
    }
    if (m.kind == Message::Kind::GetResult) {
        auto it = gets_.find(m.requestId);
        if (it == gets_.end()) return;
        OneShotGet get = std::move(it->second);
        gets_.erase(it);
        Observer& o = get.observer;
        if (!*o.alive) return;
        if (m.error && m.error->code != db::kErrorPermissionDenied) {
            // Not answered (the connection went, say): read as a view, which waits for the data.
            observeView(get.path, get.params, o.type, o.block ? *o.block : DatabaseQuery::SnapshotPrevBlock(),
                        std::move(o.cancel), true);
            return;
        }
        Operation op(main_);
        if (m.error) {
            if (o.cancel) op.post([cancel = o.cancel, error = *m.error] { cancel(error); });
        } else {
            View shape;
            shape.params = get.params;
            emit(op, o, windowSnapshot(get.path, shape, m.current, nullptr), std::nullopt);
        }
        finish(op);
        return;
    }
    if (!connection_ || m.connection != *connection_) {
        // From an earlier connection: only the answer to a write sent on it
        // still counts, as the back end answered that sending after the
        // connection was given up. A success settles the write (a second
        // sending is not applied again; its answer finds nothing); any other
        // answer waits for the second sending's, if there is one.
        if (m.kind != Message::Kind::WriteResult) return;
        auto it = pending_.find(m.requestId);
        if (it == pending_.end() || !it->second->handedOver) return;
        bool applied = !m.error && !m.stale;
        if (it->second->sent && !applied) return;
        // That connection's data for the write may never have come.
        if (applied) keepAcknowledged(*it->second, true);
    }
    switch (m.kind) {
        case Message::Kind::Data: {
            // A late message of a stream the client gave up: its location may be
            // gone (no commit check) or listened afresh (not yet loaded).
            if (m.listen && fromEndedListen(m, *m.listen)) break;
            if (Location* loc = m.listen && m.listenId ? main_.locations.find(*m.listen) : nullptr;
                loc && !loc->queries.empty()) {
                for (auto& q : loc->queries) {
                    if (q.listenId != m.listenId) continue;
                    receiveWindow(m, *loc, q);
                    break;
                }
                break;
            }
            Operation op(main_);
            Location* from = m.seq && m.listen ? main_.locations.find(*m.listen) : nullptr;
            if (from && !from->listening) from = nullptr;
            for (const auto& [p, n] : m.changes) {
                std::vector<Path> newer;
                if (from && olderThanKnown(p, m.seq, from, newer)) continue;
                applyServerChange(op, p, n, newer);
            }
            if (from && m.seq > from->seq) {
                from->seq = m.seq;
                pruneEndedListens();
            }
            if (m.listenComplete) {
                if (Location* loc = main_.locations.find(*m.listenComplete); loc && loc->listening) {
                    loc->loaded = true;
                    for (auto& v : loc->views)
                        for (auto& o : v->observers) o.joinedUnanswered = false;
                    op.loaded.push_back(*m.listenComplete);
                }
            }
            finish(op);
            break;
        }
        case Message::Kind::ListenRevoked: {
            Location* loc = main_.locations.find(m.path);
            if (!loc || fromEndedListen(m, m.path)) break;
            if (!loc->queries.empty()) {
                revokeWindow(m, *loc);
                break;
            }
            Operation op(main_);
            pf::Error error = m.error ? *m.error : db::makeError(db::kErrorPermissionDenied, "Permission denied");
            // Observers that joined the listen on its way are asked for again; the others are cancelled.
            const bool askAgain = !loc->loaded && connection_;
            for (auto& v : loc->views) cancelRefused(op, *v, askAgain, error);
            std::erase_if(loc->views, [](const std::unique_ptr<View>& v) { return v->observers.empty(); });
            if (!loc->views.empty()) {
                // A listen of its own, as if asked afresh.
                if (loc->listening) endListen(m.path, *loc);
                loc->listening = true;
                loc->loaded = false;
                loc->seq = 0;
                loc->listenId = 0;
                syncListens(m.path, *loc);
                finish(op);
                break;
            }
            loc->keepSynced = false;
            if (loc->listening) endListen(m.path, *loc);
            loc->listening = false;
            loc->loaded = false;
            main_.locations.erase(m.path);
            finish(op);
            break;
        }
        case Message::Kind::WriteResult: {
            auto it = pending_.find(m.requestId);
            if (it == pending_.end()) break;
            Operation op(main_);
            std::uint64_t txId = it->second->txId;
            if (txId) {
                auto tx = transactions_.find(txId);
                removePending(op, m.requestId, !m.stale && !m.error);
                if (tx == transactions_.end()) {
                    // completed already
                } else if (m.stale) {
                    if (tx->second->madeBy != uid_) {
                        completeTransaction(op, txId, otherMembersWriteError(), false, std::nullopt);
                    } else if (tx->second->tries >= kMaxTransactionTries) {
                        completeTransaction(op, txId, db::makeError(db::kErrorMaxRetries, "Too many retries"), false,
                                            std::nullopt);
                    } else {
                        runTransactionStep(op, *tx->second, m.current ? m.current->toJson() : pf::Json());
                    }
                } else if (m.error) {
                    completeTransaction(op, txId, m.error, false, std::nullopt);
                } else {
                    completeTransaction(op, txId, std::nullopt, true,
                                        DataSnapshot(shared_from_this(), tx->second->path, tx->second->result));
                }
            } else {
                auto done = it->second->done;
                DatabaseReference ref(shared_from_this(), it->second->refPath);
                removePending(op, m.requestId, !m.error);
                if (done) op.completions.push_back([done, error = m.error, ref] { done(error, ref); });
            }
            finish(op);
            break;
        }
        case Message::Kind::OnDisconnectResult: {
            auto it = onDisconnectRequests_.find(m.requestId);
            if (it == onDisconnectRequests_.end()) break;
            auto r = std::move(it->second);
            onDisconnectRequests_.erase(it);
            if (!m.error) {
                if (r->kind == OnDisconnectKind::Update) {
                    for (auto vit = r->value.begin(); vit != r->value.end(); ++vit)
                        db::registerOnDisconnect(onDisconnectCopy_, r->path.child(*Path::parse(vit.key())),
                                                      &vit.value());
                } else {
                    db::registerOnDisconnect(onDisconnectCopy_, r->path,
                                                  r->kind == OnDisconnectKind::Set ? &r->value : nullptr);
                }
            }
            if (r->done) {
                DatabaseReference ref(shared_from_this(), r->path);
                pf::mainQueue().async([done = r->done, error = m.error, ref] { done(error, ref); });
            }
            break;
        }
        case Message::Kind::ConnectionLost:
            dropConnectionLocked(false);
            break;
        case Message::Kind::AuthRevoked: {
            // The listens the member needed are revoked next; whoever holds the
            // session may answer with a fresh token.
            pf::Error error = m.error ? *m.error : db::makeError(db::kErrorPermissionDenied, "Permission denied");
            pf::logLine("Database: the back end did not accept the member's token: " + error.description);
            if (authRevokedListener_) postToMain({[listener = authRevokedListener_, error] { listener(error); }});
            break;
        }
        case Message::Kind::BackendAvailable:
        case Message::Kind::GetResult: break;
    }
}

}  // namespace cloud::detail
