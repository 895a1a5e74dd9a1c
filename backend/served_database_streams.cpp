#include <algorithm>

#include "backend/served_database_parts.h"
#include "backend/account_service.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

bool dbSameChanges(const std::vector<std::pair<db::Path, db::NodePtr>>& a,
                   const std::vector<std::pair<db::Path, db::NodePtr>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].second != b[i].second || !(a[i].first == b[i].first)) return false;
    return true;
}

// Variants of one commit kept per view or location (streams that differ in what they held before).
constexpr std::size_t kVariantsKept = 4;

}  // namespace

std::shared_ptr<const DbDelivery> ServedDatabase::Impl::sharedDelivery(std::uint64_t seq, const std::string& key,
                                                                     const db::NodePtr& location,
                                                                     const std::shared_ptr<const DbView>& view,
                                                                     const DatabaseMessage& m) {
    std::lock_guard lock(sharedMutex);
    if (seq != sharedSeq) return nullptr;
    auto it = shared.find(key);
    if (it == shared.end()) return nullptr;
    for (const auto& d : it->second) {
        if (!dbSameChanges(d->changes, m.changes)) continue;
        // Query streams hold their data as their view; the others as the location's node.
        bool same = !d->viewBefore ? db::nodesEqual(d->before, location)
                    : view         ? d->viewBefore == view || d->viewBefore->sameData(*view)
                                   : d->viewBefore->sameData(location);
        if (same) return d;
    }
    return nullptr;
}

// What was shared belongs to one commit: a later one starts afresh.
void ServedDatabase::Impl::sharedForCommitLocked(std::uint64_t seq) {
    if (seq == sharedSeq) return;
    shared.clear();
    orderedSteps.clear();
    sharedSeq = seq;
}

std::shared_ptr<const DbOrderedStep> ServedDatabase::Impl::sharedOrderedStep(
    std::uint64_t seq, const std::string& key, const DatabaseMessage& m,
    const std::function<bool(const DbOrderedStep&)>& fits,
    const std::function<std::shared_ptr<const DbOrderedStep>()>& make) {
    std::lock_guard lock(sharedMutex);
    sharedForCommitLocked(seq);
    auto& variants = orderedSteps[key];
    for (const auto& [changes, step] : variants)
        if (dbSameChanges(changes, m.changes) && fits(*step)) return step;
    auto step = make();
    if (variants.size() < kVariantsKept) variants.emplace_back(m.changes, step);
    return step;
}

void ServedDatabase::Impl::shareDelivery(std::uint64_t seq, const std::string& key,
                                         std::shared_ptr<const DbDelivery> d) {
    std::lock_guard lock(sharedMutex);
    sharedForCommitLocked(seq);
    auto& variants = shared[key];
    if (variants.size() < kVariantsKept) variants.push_back(std::move(d));
}

void DbStream::end(bool now) {
    if (ended_.exchange(true)) return;
    {
        std::lock_guard lock(firstMutex_);
        firstCv_.notify_all();
    }
    // Forgotten and disconnected before the client sees the end.
    owner_.forget(*this);
    if (session_) {
        // Registrations waiting for their answers: an ended session hears none.
        std::lock_guard lock(waitMutex);
        waitCv.notify_all();
    }
    if (connection) owner_.engine.disconnect(connection);
    if (now)
        events_->abort();
    else
        events_->close();
}

std::shared_ptr<const std::string> DbTokenShare::share(const std::shared_ptr<const std::string>& token) {
    if (!token) return token;
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(*token); it != held_.end()) {
        if (auto held = it->second.lock()) return held;
        held_.erase(it);  // its last holder is letting it go: its deleter finds it gone
    }
    std::shared_ptr<const std::string> held(new std::string(*token), [self = shared_from_this()](const std::string* t) {
        {
            std::lock_guard lock(self->mutex_);
            if (auto it = self->held_.find(*t); it != self->held_.end() && it->first.data() == t->data())
                self->held_.erase(it);
        }
        delete t;
    });
    held_.emplace(std::string_view(*held), held);
    return held;
}

DbStream::DbStream(ServedDatabase::Impl& owner, std::shared_ptr<EventStream> events, DbCaller caller, bool session)
    : owner_(owner), events_(std::move(events)), caller_(std::move(caller)), session_(session) {
    caller_.token = owner_.tokens->share(caller_.token);
}

void DbStream::receive(const DatabaseMessage& m) {
    if (ended_.load()) return;
    using K = DatabaseMessage::Kind;
    if (m.kind == K::ConnectionLost) return end();
    if (session_) {
        if (m.kind != K::OnDisconnectResult) return;
        std::lock_guard lock(waitMutex);
        auto it = answers.find(m.requestId);
        if (it != answers.end()) it->second = m.error;
        waitCv.notify_all();
        return;
    }
    std::uint64_t seq = owner_.engine.deliverySeq();
    std::string idText = std::to_string(seq);
    if (m.kind == K::ListenRevoked) {
        bool atOpen;
        {
            // Refused before its opening request was answered: that answer says so (401), not a cancel.
            std::lock_guard lock(firstMutex_);
            atOpen = refusedAtOpen_ = !firstStarted_ && !firstOnDelivery_;
        }
        if (!atOpen) events_->send("cancel", "\"Permission denied\"", idText);
        return end();
    }
    if (m.kind != K::Data) return;
    if (m.listenComplete && !started) {
        started = true;
        location = m.changes.empty() ? nullptr : m.changes.front().second;
        std::unique_lock lock(firstMutex_);
        if (firstOnDelivery_) {
            // Formatted unlocked, so the I/O thread's drained() never waits for it; nothing else that
            // touches the first data runs meanwhile (changes and refusals come on this thread).
            lock.unlock();
            std::shared_ptr<const DbView> kept;
            auto frames = firstFrames(firstView(location, kept), idText);
            lock.lock();
            startFirstLocked(std::move(frames));
            if (kept) lastView = std::move(kept);
            return;
        }
        firstLocation_ = location;
        firstId_ = idText;
        firstReady_ = true;
        firstCv_.notify_all();
        return;
    }
    if (!started) return;
    sendChanges(m, seq);
}

void DbStream::sendChanges(const DatabaseMessage& m, std::uint64_t seq) {
    bool tooFar = false;
    sendChangesLocked(m, seq, tooFar);
    if (tooFar) end(true);
}

void DbStream::sendChangesLocked(const DatabaseMessage& m, std::uint64_t seq, bool& tooFar) {
    std::lock_guard lock(firstMutex_);
    auto d = owner_.sharedDelivery(seq, viewKey, location, lastView, m);
    if (!d) {
        d = deliver(m, seq);
        owner_.shareDelivery(seq, viewKey, d);
    }
    location = d->after;
    if (d->view) lastView = d->view;
    changedSinceFirst_ = true;
    if (firstSent_) {
        events_->sendFrame(d->frame);
        return;
    }
    // The first data is no backlog; the changes behind it are, and a client that takes them no faster
    // than this is one that does not read.
    const std::size_t bytes = d->frame->wire().size();
    heldBytes_ += bytes;
    heldLargest_ = std::max(heldLargest_, bytes);
    held_.push_back(d->frame);
    // As a stream's queue: one change of any size, and the bound's worth beside the largest.
    if (heldBytes_ > owner_.maxStreamQueueBytes + heldLargest_) {
        held_.clear();
        tooFar = true;
        return;
    }
    tellHeldLocked();
}

void DbStream::tellHeldLocked() {
    events_->holdBehind(piecesBytes_ + heldBytes_, std::max(piecesBytes_, heldLargest_));
}

bool DbStream::sendFirst() {
    db::NodePtr at;
    std::string idText;
    {
        std::unique_lock lock(firstMutex_);
        firstCv_.wait_for(lock, owner_.answerWait, [&] { return firstReady_ || ended_.load(); });
        if (refusedAtOpen_) return false;
        if (!firstReady_) {
            // Ended, or the engine is that late: its delivery sends it (or the cancel).
            firstOnDelivery_ = true;
            return true;
        }
        at = firstLocation_;
        idText = firstId_;
    }
    std::shared_ptr<const DbView> kept;
    auto frames = firstFrames(firstView(at, kept), idText);
    std::lock_guard lock(firstMutex_);
    if (refusedAtOpen_) return false;
    startFirstLocked(std::move(frames));
    if (kept && !changedSinceFirst_) lastView = std::move(kept);
    return true;
}

pf::Json DbStream::firstView(const db::NodePtr& at, std::shared_ptr<const DbView>& kept) const {
    if (!query.any() && !query.shallow) return dbNodeJson(at);
    auto view = std::make_shared<const DbView>(at, query);
    kept = view;
    return view->json();
}

void DbStream::startFirstLocked(std::vector<SharedEventFrame> frames) {
    firstStarted_ = true;
    events_->sendFrame(frames.front());
    // What follows goes once it has left (drained()): changes queued behind a first put still being
    // written would count as a backlog the client never fell behind on.
    pieces_.assign(std::make_move_iterator(frames.begin() + 1), std::make_move_iterator(frames.end()));
    // The pieces still to send count under its member as what its queue holds does: a member opening
    // listens of a large location and reading none of them held every one's whole first data.
    piecesBytes_ = 0;
    for (const auto& piece : pieces_) piecesBytes_ += piece->wire().size();
    if (piecesBytes_ > 0) tellHeldLocked();
}

std::vector<SharedEventFrame> DbStream::firstFrames(const pf::Json& view, const std::string& idText) const {
    std::string whole = pf::Json{{"path", "/"}, {"data", dbShown(view, query.exportFormat)}}.dump();
    if (whole.size() <= owner_.listenPieceBytes || !view.is_object()) return {makeEventFrame("put", whole, idText)};
    // Too large for one event a client takes: a put of the first children, then patches of the rest, each
    // about a piece (a child larger than one goes alone), all but the last marked "more". The client applies
    // them as one when the last comes, so only the last carries the commit's number. They go one at a
    // time as the socket drains (drained()), never all queued at once.
    whole.clear();
    whole.shrink_to_fit();
    std::vector<std::string> texts;
    std::vector<SharedEventFrame> frames;
    std::string data;
    auto close = [&] {
        texts.push_back(std::move(data));
        data.clear();
    };
    for (auto it = view.begin(); it != view.end(); ++it) {
        std::string entry = pf::Json(it.key()).dump() + ":" + dbShown(it.value(), query.exportFormat).dump();
        if (!data.empty() && data.size() + entry.size() + 1 > owner_.listenPieceBytes) close();
        data += data.empty() ? "" : ",";
        data += entry;
    }
    close();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool last = i + 1 == texts.size();
        std::string text = "{\"path\":\"/\",\"data\":{" + texts[i] + "}" + (last ? "}" : ",\"more\":true}");
        texts[i].clear();
        texts[i].shrink_to_fit();
        frames.push_back(
            makeEventFrame(i == 0 ? "put" : "patch", text, last ? std::string_view(idText) : std::string_view()));
    }
    return frames;
}

void DbStream::drained() {
    if (ended_.load()) return;
    {
        std::lock_guard lock(firstMutex_);
        if (!firstStarted_ || firstSent_) return;
        if (!pieces_.empty()) {
            // Let go of before it is queued, so it never counts twice.
            auto piece = std::move(pieces_.front());
            pieces_.pop_front();
            piecesBytes_ -= piece->wire().size();
            tellHeldLocked();
            events_->sendFrame(piece);
            return;
        }
        // The first data has left: the changes held behind it go, and from now on changes go as they come.
        // (Let go of before they are queued, so they never count twice.)
        if (heldBytes_ > 0) events_->holdBehind(0, 0);
        for (const auto& f : held_) events_->sendFrame(f);
        held_.clear();
        heldBytes_ = 0;
        heldLargest_ = 0;
        firstSent_ = true;
    }
    // Needed no more: the stream's every later write (each event of a fan-out) need not look for it.
    events_->onDrained({});
}

std::shared_ptr<const DbDelivery> DbStream::deliver(const DatabaseMessage& m, std::uint64_t seq) const {
    auto d = std::make_shared<DbDelivery>();
    d->changes = m.changes;
    d->before = location;
    d->after = location;
    std::string idText = std::to_string(seq);
    if (query.any() || query.shallow) {
        // Worked out from the view before and what the commit changed, never from the whole location.
        auto before = lastView ? lastView : std::make_shared<const DbView>(location, query);
        d->viewBefore = before;
        d->after = nullptr;  // the view holds the location's data from now on
        std::vector<std::pair<db::Path, db::NodePtr>> below;
        for (const auto& [at, node] : m.changes)
            if (path.isAncestorOrEqual(at)) below.emplace_back(at.sub(path.size()), node);
        DbOrderedShare share;
        if (query.order)
            share = [&](const auto& fits, const auto& make) {
                return owner_.sharedOrderedStep(seq, path.toString() + '\n' + query.order->id(), m, fits, make);
            };
        auto step = DbView::next(before, below, query, share);
        d->view = step.view ? std::move(step.view) : before;
        using Kind = DbView::Step::Kind;
        d->frame = step.kind == Kind::KeepAlive
                       ? makeEventFrame("keep-alive", "null", idText)
                       : makeEventFrame(step.kind == Kind::Patch ? "patch" : "put",
                                        pf::Json{{"path", "/"}, {"data", std::move(step.data)}}.dump(), idText);
        return d;
    }
    std::vector<db::Path> changed;
    for (const auto& [at, node] : m.changes) {
        if (!path.isAncestorOrEqual(at)) continue;
        db::Path rel = at.sub(path.size());
        if (db::nodesEqual(db::getNode(d->after, rel), node)) continue;
        db::setNode(d->after, rel, node);
        changed.push_back(rel);
    }
    if (changed.empty()) {
        // Nothing under the location changed.
        d->frame = makeEventFrame("keep-alive", "null", idText);
        return d;
    }
    // One event per commit, so a client never shows half of a multi-path write:
    // a put where one location changed, else a patch of the changed children
    // of the deepest location above them all.
    db::Path common = changed.front();
    for (const auto& p : changed) {
        std::size_t n = 0;
        while (n < common.size() && n < p.size() && common[n] == p[n]) ++n;
        common = db::Path(std::vector<std::string>(common.keys().begin(), common.keys().begin() + long(n)));
    }
    bool single = std::any_of(changed.begin(), changed.end(), [&](const db::Path& p) { return p == common; });
    if (single) {
        d->frame =
            makeEventFrame("put",
                           pf::Json{{"path", common.toString()},
                                    {"data", dbShown(dbNodeJson(db::getNode(d->after, common)), query.exportFormat)}}
                               .dump(),
                           idText);
        return d;
    }
    pf::Json children = pf::Json::object();
    for (const auto& p : changed) {
        const std::string& key = p[common.size()];
        if (!children.contains(key))
            children[key] = dbShown(dbNodeJson(db::getNode(d->after, common.child(key))), query.exportFormat);
    }
    d->frame = makeEventFrame("patch", pf::Json{{"path", common.toString()}, {"data", children}}.dump(), idText);
    return d;
}

DbClock::time_point DbStream::due(DbClock::time_point now) const {
    DbClock::time_point at = nextKeepAlive;
    if (!session_ && caller_.token) {
        // The token's expiry in the ticker's clock; a wall clock set forward meanwhile is seen at the next
        // keep-alive, whose check reads it again.
        auto left = std::chrono::milliseconds(caller_.expiresAtSeconds * 1000 - pf::now().millis);
        at = std::min(at, now + std::max(left, std::chrono::milliseconds(0)));
    }
    return at;
}

std::optional<DbClock::time_point> DbStream::tick(DbClock::time_point now) {
    if (ended_.load()) return std::nullopt;
    if (events_->closed()) {
        end();
        return std::nullopt;
    }
    bool expired = caller_.token && caller_.expiresAtSeconds * 1000 <= pf::now().millis;
    if (!session_ && caller_.token && !expired && now >= nextKeepAlive) {
        // A password reset revokes the token before it expires.
        expired = !owner_.accounts.verifyIdToken(*caller_.token);
    }
    if (!session_ && expired) {
        events_->send("auth_revoked", "\"credential is no longer valid\"");
        end();
        return std::nullopt;
    }
    if (!session_) {
        // Nothing goes before the first put: looked at again next tick.
        std::lock_guard lock(firstMutex_);
        if (!firstSent_) return now + ServedDatabase::Impl::kTickPeriod;
    }
    if (now >= nextKeepAlive) {
        nextKeepAlive = now + (session_ ? owner_.sessionKeepAlive : owner_.keepAlive);
        static const SharedEventFrame keepAliveFrame = makeEventFrame("keep-alive", "null");
        events_->sendFrame(keepAliveFrame);
    }
    return due(now);
}

HttpResponse ServedDatabase::Impl::listen(const HttpRequest& r, const std::shared_ptr<EventStream>& events) {
    auto who = authenticate(r);
    if (auto* refused = std::get_if<HttpResponse>(&who)) return *refused;
    std::string why;
    auto path = dbPathOf(r.path, &why);
    if (!path) return dbError(400, why);
    if (path->isInfo()) return dbPermissionDenied();
    if (auto refused = dbRefusedParameter(r)) return dbError(400, *refused);
    auto q = dbParseQuery(r);
    if (auto* bad = std::get_if<std::string>(&q)) return dbError(400, *bad);
    auto s = std::make_shared<DbStream>(*this, events, std::get<DbCaller>(who), false);
    if (!s->caller_.uid) {
        events->setStranger(true);
    } else if (!events->setMember(*s->caller_.uid)) {
        // Refused before the database does any work for it: a client that keeps reopening past the cap
        // costs no other member's reads and writes.
        HttpResponse busy = dbError(503, "Too many streams of this account.");
        busy.headers["Retry-After"] = "5";
        return busy;
    }
    s->path = *path;
    s->query = std::get<DbQuery>(q);
    s->viewKey = dbViewKey(*path, r);
    s->id = dbRandomId();
    s->nextKeepAlive = DbClock::now() + keepAlive;
    auto conn = engine.connect(s, s->caller_.uid);
    if (!conn) return dbOffline();
    s->connection = *conn;
    keep(s);
    std::weak_ptr<DbStream> weak = s;
    events->onClose([weak] {
        if (auto st = weak.lock()) st->end();
    });
    events->onDrained([weak] {
        if (auto st = weak.lock()) st->drained();
    });
    // No index asked for: the stream's view is worked out from the children as they are (dbQueryView),
    // so one would only cost the server memory.
    engine.listen(*conn, *path, {});
    if (!s->sendFirst()) return dbPermissionDenied();
    return HttpResponse::json(200, nullptr);
}

void ServedDatabase::Impl::keep(const std::shared_ptr<DbStream>& s) {
    auto at = s->due(DbClock::now());
    std::lock_guard lock(mutex);
    (s->session_ ? sessions : streams)[s->id] = s;
    scheduleLocked(s, at);
}

namespace {
bool dbLaterDue(const ServedDatabase::Impl::DbDue& a, const ServedDatabase::Impl::DbDue& b) { return a.at > b.at; }
}  // namespace

void ServedDatabase::Impl::scheduleLocked(const std::shared_ptr<DbStream>& s, DbClock::time_point at) {
    dueHeap.push_back(DbDue{at, s});
    std::push_heap(dueHeap.begin(), dueHeap.end(), dbLaterDue);
}

void ServedDatabase::Impl::tickerLoop() {
    pf::setCurrentThreadName("backend.served.tick");
    std::unique_lock lock(tickMutex);
    std::vector<std::shared_ptr<DbStream>> due;
    while (!stopping) {
        tickCv.wait_for(lock, kTickPeriod);
        if (stopping) break;
        lock.unlock();
        auto now = DbClock::now();
        giveUpLater(now);
        {
            std::lock_guard l(mutex);
            while (!dueHeap.empty() && dueHeap.front().at <= now) {
                std::pop_heap(dueHeap.begin(), dueHeap.end(), dbLaterDue);
                if (auto s = dueHeap.back().stream.lock()) due.push_back(std::move(s));
                dueHeap.pop_back();
            }
            // Streams that ended long before they came due: swept once they are half of the heap.
            if (dueHeap.size() > 2 * (streams.size() + sessions.size()) + 1024) {
                std::erase_if(dueHeap, [](const DbDue& d) { return d.stream.expired(); });
                std::make_heap(dueHeap.begin(), dueHeap.end(), dbLaterDue);
            }
        }
        std::vector<std::pair<std::shared_ptr<DbStream>, DbClock::time_point>> next;
        next.reserve(due.size());
        for (auto& s : due)
            if (auto at = s->tick(now)) next.emplace_back(std::move(s), *at);
        due.clear();
        {
            std::lock_guard l(mutex);
            for (auto& [s, at] : next)
                if (!s->ended()) scheduleLocked(s, at);
        }
        next.clear();
        lock.lock();
    }
}

}  // namespace backend
