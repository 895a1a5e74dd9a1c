#include "backend/served_database.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/backend.h"
#include "backend/served_route_table.h"
#include "backend/served_server.h"
#include "backend/served_write_receipts.h"
#include "backend/services.h"
#include "platform/cloud/database_wire.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/push_id.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"
#include "platform/foundation/json_parse.h"

namespace backend {

namespace {

using DbClock = std::chrono::steady_clock;

HttpResponse dbError(int status, const std::string& message) { return HttpResponse::json(status, {{"error", message}}); }
HttpResponse dbPermissionDenied() { return dbError(401, "Permission denied"); }
HttpResponse dbOffline() { return dbError(503, "The back end is offline."); }

// The member a request is made by: nothing for a signed-out caller.
struct DbCaller {
    std::optional<std::string> uid;
    std::optional<std::string> token;
    std::int64_t expiresAtSeconds = 0;
};

// A text of 32 lower-case hexadecimal digits (128 random bits).
std::string dbRandomId() {
    auto bytes = pf::crypto::randomBytes(16);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[(b >> 4) & 15]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// What a query asks of a location's children.
struct DbQuery {
    std::optional<db::OrderSpec> order;
    std::optional<pf::Json> startAt, startAfter, endAt, endBefore, equalTo;
    std::optional<std::int64_t> limitFirst, limitLast;
    bool shallow = false;
    // GET only: how long the read may take (the timeout parameter).
    std::optional<std::chrono::milliseconds> timeout;
    bool exportFormat = false;  // format=export: no object is shown as an array
    bool any() const { return order || limitFirst || limitLast; }
};

std::optional<pf::Json> dbParseJsonText(const std::string& text) {
    pf::Json v = pf::parseJsonWithin(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The parameters every database request may carry that change what it does: a text saying what is
// wrong when one of them is not served. (Those that change only the presentation, print=pretty and
// download, are taken and ignored.)
std::optional<std::string> dbRefusedParameter(const HttpRequest& r) {
    if (r.hasParam("print") && r.param("print") != "pretty" && r.param("print") != "silent")
        return std::string("print must be pretty or silent");
    if (r.hasParam("callback")) return std::string("callback is not supported: JSONP is not served");
    if (r.hasParam("format") && r.param("format") != "export") return std::string("format must be export");
    if (r.hasParam("writeSizeLimit") && r.param("writeSizeLimit") != "unlimited")
        return std::string(
            "writeSizeLimit is not supported: writes are not refused for their size estimate, "
            "only unlimited is served");
    return std::nullopt;
}

// The timeout parameter: a positive number of ms, s or min, at most 15 min.
std::optional<std::chrono::milliseconds> dbParseTimeout(const std::string& t) {
    std::size_t digits = t.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || digits > 9) return std::nullopt;
    std::int64_t n = std::stoll(t.substr(0, digits));
    std::string unit = t.substr(digits);
    std::int64_t ms = unit == "ms" ? n : unit == "s" ? n * 1000 : unit == "min" ? n * 60000 : -1;
    if (ms <= 0 || ms > 15 * 60000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// Reads the query parameters; a text saying what is wrong when they do not make a query.
std::variant<DbQuery, std::string> dbParseQuery(const HttpRequest& r) {
    DbQuery q;
    q.exportFormat = r.param("format") == "export";
    if (r.hasParam("timeout")) {
        q.timeout = dbParseTimeout(r.param("timeout"));
        if (!q.timeout) return std::string("timeout must be a positive number of ms, s or min, at most 15min");
    }
    if (r.hasParam("shallow")) {
        std::string s = r.param("shallow");
        if (s != "true" && s != "false") return std::string("shallow must be true or false");
        q.shallow = s == "true";
    }
    if (r.hasParam("orderBy")) {
        auto v = dbParseJsonText(r.param("orderBy"));
        if (!v || !v->is_string()) return std::string("orderBy must be a valid JSON encoded path");
        std::string o = v->get<std::string>();
        db::OrderSpec spec;
        if (o == "$key") {
            spec.kind = db::OrderSpec::Kind::Key;
        } else if (o == "$value") {
            spec.kind = db::OrderSpec::Kind::Value;
        } else if (o == "$priority") {
            return std::string("orderBy \"$priority\" is not supported: priorities are not stored");
        } else {
            pf::OptError e;
            auto p = db::Path::parse(o, &e);
            if (!p || p->empty()) return std::string("orderBy must be a valid JSON encoded path");
            spec.kind = db::OrderSpec::Kind::Child;
            spec.childPath = *p;
        }
        q.order = spec;
    }
    auto bound = [&](const char* name, std::optional<pf::Json>& out) -> std::optional<std::string> {
        if (!r.hasParam(name)) return std::nullopt;
        auto v = dbParseJsonText(r.param(name));
        if (!v || !(v->is_null() || v->is_boolean() || v->is_number() || v->is_string()))
            return std::string(name) + " must be a JSON null, boolean, number or string";
        if (v->is_string() && v->get_ref<const std::string&>().size() > db::kMaxKeyBytes)
            return std::string(name) + " is too long";
        out = *v;
        return std::nullopt;
    };
    for (auto [name, slot] : {std::pair{"startAt", &q.startAt},
                              {"startAfter", &q.startAfter},
                              {"endAt", &q.endAt},
                              {"endBefore", &q.endBefore},
                              {"equalTo", &q.equalTo}})
        if (auto why = bound(name, *slot)) return *why;
    auto limit = [&](const char* name, std::optional<std::int64_t>& out) -> std::optional<std::string> {
        if (!r.hasParam(name)) return std::nullopt;
        std::string t = r.param(name);
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::string(name) + " must be a non-negative integer";
        out = std::stoll(t);
        return std::nullopt;
    };
    if (auto why = limit("limitToFirst", q.limitFirst)) return *why;
    if (auto why = limit("limitToLast", q.limitLast)) return *why;
    bool starts = q.startAt || q.startAfter, ends = q.endAt || q.endBefore;
    bool filters = starts || ends || q.equalTo || q.limitFirst || q.limitLast;
    if (filters && !q.order) return std::string("orderBy must be defined when other query parameters are defined");
    if (q.limitFirst && q.limitLast) return std::string("limitToFirst and limitToLast cannot both be set");
    if (q.startAt && q.startAfter) return std::string("startAt and startAfter cannot both be set");
    if (q.endAt && q.endBefore) return std::string("endAt and endBefore cannot both be set");
    if (q.equalTo && (starts || ends))
        return std::string("equalTo cannot be set with startAt, startAfter, endAt or endBefore");
    if (q.shallow && q.order) return std::string("shallow cannot be combined with other query parameters");
    if (q.order && q.order->kind == db::OrderSpec::Kind::Key)
        for (const auto* b : {&q.startAt, &q.startAfter, &q.endAt, &q.endBefore, &q.equalTo})
            if (*b && !(*b)->is_string()) return std::string("orderBy \"$key\" takes string bounds only");
    return q;
}

// The value a query shows of the node at its location.
pf::Json dbQueryView(const db::NodePtr& node, const DbQuery& q) {
    if (!node) return nullptr;
    if (q.shallow) {
        if (node->isLeaf()) return node->toJson();
        pf::Json out = pf::Json::object();
        for (const auto& [k, c] : node->children()) out[k] = true;
        return out;
    }
    if (!q.order || node->isLeaf()) return node->toJson();
    const db::OrderSpec& spec = *q.order;
    bool byKey = spec.kind == db::OrderSpec::Kind::Key;
    struct Entry {
        const std::string* key;
        const db::NodePtr* child;
        db::SortValue value;
    };
    std::vector<Entry> entries;
    entries.reserve(node->childCount());
    for (const auto& [k, c] : node->children())
        entries.push_back(Entry{&k, &c, byKey ? db::SortValue{} : db::sortValueFor(c.get(), spec)});
    auto compareTo = [&](const Entry& e, const pf::Json& bound) {
        if (byKey) return db::KeyLess::compareKeys(*e.key, bound.get_ref<const std::string&>());
        return db::SortValue::compare(e.value, db::SortValue::ofJson(bound));
    };
    std::erase_if(entries, [&](const Entry& e) {
        if (q.equalTo) return compareTo(e, *q.equalTo) != 0;
        if (q.startAt && compareTo(e, *q.startAt) < 0) return true;
        if (q.startAfter && compareTo(e, *q.startAfter) <= 0) return true;
        if (q.endAt && compareTo(e, *q.endAt) > 0) return true;
        if (q.endBefore && compareTo(e, *q.endBefore) >= 0) return true;
        return false;
    });
    if (!byKey)
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            int c = db::SortValue::compare(a.value, b.value);
            return c != 0 ? c < 0 : db::KeyLess::compareKeys(*a.key, *b.key) < 0;
        });
    std::size_t from = 0, to = entries.size();
    if (q.limitFirst) to = std::min<std::size_t>(to, static_cast<std::size_t>(*q.limitFirst));
    if (q.limitLast && static_cast<std::size_t>(*q.limitLast) < to) from = to - static_cast<std::size_t>(*q.limitLast);
    if (from >= to) return nullptr;
    pf::Json out = pf::Json::object();
    for (std::size_t i = from; i < to; ++i) out[*entries[i].key] = (*entries[i].child)->toJson();
    return out;
}

pf::Json dbNodeJson(const db::NodePtr& node) { return node ? node->toJson() : pf::Json(nullptr); }

// The index a key names when its object is read as an array: "0", or digits without a leading zero.
// (Longer keys never qualify: more than half of the indexes below them would have to be present.)
std::optional<std::size_t> dbArrayIndex(const std::string& key) {
    if (key.empty() || key.size() > 9 || (key[0] == '0' && key.size() > 1)) return std::nullopt;
    if (key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(key));
}

// A stored value as a read shows it: an object whose keys are all array indexes, with more than half
// of the indexes up to the largest present, is an array (null where one is missing), as the public
// protocol reads it. Values are stored as objects (an array written is kept keyed "0", "1", ...).
void dbShowArrays(pf::Json& v) {
    if (!v.is_object() || v.empty()) return;
    bool indexes = true;
    std::size_t largest = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
        dbShowArrays(it.value());
        auto index = indexes ? dbArrayIndex(it.key()) : std::nullopt;
        if (!index) indexes = false;
        if (index) largest = std::max(largest, *index);
    }
    if (!indexes || largest >= 2 * v.size()) return;
    pf::Json array(pf::Json::value_t::array);
    array.get_ref<pf::Json::array_t&>().resize(largest + 1);
    for (auto it = v.begin(); it != v.end(); ++it) array[*dbArrayIndex(it.key())] = std::move(it.value());
    v = std::move(array);
}

// What a query's answer shows of a value (format=export: the objects as stored).
pf::Json dbShown(pf::Json v, bool exportFormat) {
    if (!exportFormat) dbShowArrays(v);
    return v;
}

// The database path of a request path ("/a/b.json" -> /a/b); nothing when it is not one.
std::optional<db::Path> dbPathOf(const std::string& requestPath, std::string* why) {
    const std::string suffix = ".json";
    if (requestPath.size() < suffix.size() + 1 || requestPath.compare(requestPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
        *why = "Database paths end in .json";
        return std::nullopt;
    }
    std::string text = requestPath.substr(0, requestPath.size() - suffix.size());
    pf::OptError e;
    auto p = db::Path::parse(text, &e);
    if (!p) *why = e ? e->description : "Invalid path";
    return p;
}

// One engine connection made for one request, waiting for the one answer it wants.
class DbRequestSession : public DatabaseSession, public std::enable_shared_from_this<DbRequestSession> {
public:
    // onAnswer hears the answer on the delivery thread, whether or not anyone still waits for it.
    using AnswerListener = std::function<void(const DatabaseMessage&, std::uint64_t seq)>;
    explicit DbRequestSession(DatabaseEngine& engine, AnswerListener onAnswer = {})
        : engine_(engine), onAnswer_(std::move(onAnswer)) {}
    void receive(const DatabaseMessage& m) override {
        bool wanted = m.kind == DatabaseMessage::Kind::WriteResult || m.kind == DatabaseMessage::Kind::ListenRevoked ||
                      m.kind == DatabaseMessage::Kind::ConnectionLost ||
                      (m.kind == DatabaseMessage::Kind::Data && m.listenComplete);
        if (!wanted) return;
        std::uint64_t seq = engine_.deliverySeq();
        std::shared_ptr<DbRequestSession> self;
        if (onAnswer_ && !answered_.exchange(true)) {
            self = shared_from_this();  // onAnswer may drop the last other hold on it
            onAnswer_(m, seq);
        }
        std::lock_guard lock(mutex_);
        if (answer_) return;
        answer_ = m;
        seq_ = seq;
        cv_.notify_all();
    }
    std::optional<DatabaseMessage> wait(std::uint64_t* seq, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
        *seq = seq_;
        return answer_;
    }

private:
    DatabaseEngine& engine_;
    AnswerListener onAnswer_;
    std::atomic<bool> answered_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<DatabaseMessage> answer_;
    std::uint64_t seq_ = 0;
};

HttpResponse dbWithSeq(HttpResponse r, std::uint64_t seq) {
    r.headers["X-Pendrake-Seq"] = std::to_string(seq);
    return r;
}

// The answer to an applied write: the body as sent (PUT, PATCH), the pushed name (POST), null (DELETE).
HttpResponse dbWriteAnswer(const std::string& method, const pf::Json& answer, const HttpRequest& r, std::uint64_t seq) {
    if (r.param("print") == "silent") {
        HttpResponse out;
        out.status = 204;
        return dbWithSeq(std::move(out), seq);
    }
    return dbWithSeq(HttpResponse::json(200, method == "DELETE" ? pf::Json(nullptr) : answer), seq);
}

}  // namespace

// ---- streams ------------------------------------------------------------------

namespace {

// What one commit makes of a listen: its location and view after it and the event it sends. It
// depends only on the location's data before, what the engine sent and the listen's path and query,
// so the streams that listen to one location with one query (each sent the commit by the engine
// because its own member may read there) share one: the first works it out, the others take it.
struct DbDelivery {
    std::vector<std::pair<db::Path, db::NodePtr>> changes;  // as the engine sent them
    db::NodePtr before;
    db::NodePtr after;
    std::shared_ptr<const pf::Json> view;  // query listens: the view after
    SharedEventFrame frame;
};

bool dbSameChanges(const std::vector<std::pair<db::Path, db::NodePtr>>& a,
                   const std::vector<std::pair<db::Path, db::NodePtr>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].second != b[i].second || !(a[i].first == b[i].first)) return false;
    return true;
}

// The text naming a listen's path and the query parameters that shape its view.
std::string dbViewKey(const db::Path& path, const HttpRequest& r) {
    std::string key = path.toString();
    for (const char* name : {"orderBy", "startAt", "startAfter", "endAt", "endBefore", "equalTo", "limitToFirst",
                             "limitToLast", "shallow", "format"}) {
        if (!r.hasParam(name)) continue;
        std::string value = r.param(name);
        // Lengths keep one parameter's value from reading as another's.
        key += '\n';
        key += name;
        key += '=';
        key += std::to_string(value.size());
        key += ':';
        key += value;
    }
    return key;
}

}  // namespace

// A listen stream or a session: one engine connection each.
class DbStream : public DatabaseSession, public std::enable_shared_from_this<DbStream> {
public:
    DbStream(ServedDatabase::Impl& owner, std::shared_ptr<EventStream> events, DbCaller caller, bool session)
        : owner_(owner), events_(std::move(events)), caller_(std::move(caller)), session_(session) {}

    void receive(const DatabaseMessage& m) override;
    // The keep-alive and token check, from the ticker.
    void tick(DbClock::time_point now);
    void end();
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
    std::shared_ptr<const pf::Json> lastView;  // query listens only

    // The first put is formatted on the handler thread that opens the stream, not on the delivery
    // thread that serves every member (a large location takes a while); what comes meanwhile waits
    // behind it. On the opening handler thread: sends it once the location's data came; false when the
    // rules refused the listen first (the opening request then answers 401).
    bool sendFirst();

    // Sessions: on-disconnect registrations waiting for their answers.
    std::mutex waitMutex;
    std::condition_variable waitCv;
    std::map<std::uint64_t, std::optional<pf::OptError>> answers;
    std::uint64_t nextRequest = 1;
    std::optional<std::string> engineUid;  // whom the engine connection is made by

private:
    void sendChanges(const DatabaseMessage& m, std::uint64_t seq);
    std::shared_ptr<const DbDelivery> deliver(const DatabaseMessage& m, std::uint64_t seq) const;
    std::atomic<bool> ended_{false};

    std::mutex firstMutex_;  // guards what follows, and lastView until the first put went
    std::condition_variable firstCv_;
    bool firstReady_ = false;       // the location's data came: firstLocation_, firstId_
    bool firstSent_ = false;        // the first put went (or it is the delivery thread's to send)
    bool firstOnDelivery_ = false;  // the opening handler stopped waiting: receive() sends it
    bool changedSinceFirst_ = false;
    bool refusedAtOpen_ = false;  // refused before the first put went: no cancel, a 401
    db::NodePtr firstLocation_;
    std::string firstId_;
    std::vector<SharedEventFrame> held_;  // changes that came before the first put went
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
    std::shared_ptr<ServedWriteReceipts> receipts;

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

    std::mutex tickMutex;
    std::condition_variable tickCv;
    bool stopping = false;
    std::thread ticker;

    Impl(Backend& b) : backend(b), engine(b.database()), accounts(b.services().accounts()) {}

    // The caller of a request, or the 401 its token earns.
    std::variant<DbCaller, HttpResponse> authenticate(const HttpRequest& r) const;
    HttpResponse rest(const HttpRequest& r);
    HttpResponse read(const DbCaller& caller, const db::Path& path, const DbQuery& q, const HttpRequest& r);
    HttpResponse write(const DbCaller& caller, const db::Path& path, const HttpRequest& r);
    // Applies ops as caller; with a receipt key, stores the receipt with the write.
    HttpResponse applyWrite(const DbCaller& caller, const db::Path& path, const HttpRequest& r,
                            std::vector<DatabaseEngine::WriteOp> ops, const pf::Json& answer,
                            const std::optional<ServedWriteReceipts::Key>& receipt, const std::string& pushName);
    HttpResponse onDisconnect(const DbCaller& caller, const db::Path& path, const HttpRequest& r);
    // Reads path as caller (the rules decide); nothing when refused, 503 when offline.
    std::variant<db::NodePtr, HttpResponse> readAs(const DbCaller& caller, const db::Path& path,
                                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    HttpResponse preconditionFailed(const DbCaller& caller, const db::Path& path, bool exportFormat);
    HttpResponse listen(const HttpRequest& r, const std::shared_ptr<EventStream>& events);
    HttpResponse openSession(const HttpRequest& r, const std::shared_ptr<EventStream>& events);
    void forget(const DbStream& s) {
        std::lock_guard lock(mutex);
        (s.session_ ? sessions : streams).erase(s.id);
    }
    void tickerLoop();

    std::shared_ptr<const DbDelivery> sharedDelivery(std::uint64_t seq, const std::string& key,
                                                     const db::NodePtr& location, const DatabaseMessage& m) {
        std::lock_guard lock(sharedMutex);
        if (seq != sharedSeq) return nullptr;
        auto it = shared.find(key);
        if (it == shared.end()) return nullptr;
        for (const auto& d : it->second)
            if (dbSameChanges(d->changes, m.changes) && db::nodesEqual(d->before, location)) return d;
        return nullptr;
    }
    void shareDelivery(std::uint64_t seq, const std::string& key, std::shared_ptr<const DbDelivery> d) {
        constexpr std::size_t kVariantsKept = 4;
        std::lock_guard lock(sharedMutex);
        if (seq != sharedSeq) {
            shared.clear();
            sharedSeq = seq;
        }
        auto& variants = shared[key];
        if (variants.size() < kVariantsKept) variants.push_back(std::move(d));
    }
};

void DbStream::end() {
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
    events_->close();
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
            atOpen = refusedAtOpen_ = !firstSent_ && !firstOnDelivery_;
        }
        if (!atOpen) events_->send("cancel", "\"Permission denied\"", idText);
        return end();
    }
    if (m.kind != K::Data) return;
    if (m.listenComplete && !started) {
        started = true;
        location = m.changes.empty() ? nullptr : m.changes.front().second;
        std::lock_guard lock(firstMutex_);
        if (firstOnDelivery_) {
            pf::Json view = dbQueryView(location, query);
            events_->send("put", pf::Json{{"path", "/"}, {"data", dbShown(view, query.exportFormat)}}.dump(), idText);
            if (query.any() || query.shallow) lastView = std::make_shared<const pf::Json>(std::move(view));
            firstSent_ = true;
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
    std::lock_guard lock(firstMutex_);
    auto d = owner_.sharedDelivery(seq, viewKey, location, m);
    if (!d) {
        d = deliver(m, seq);
        owner_.shareDelivery(seq, viewKey, d);
    }
    location = d->after;
    if (d->view) lastView = d->view;
    changedSinceFirst_ = true;
    if (firstSent_) {
        events_->sendFrame(d->frame);
    } else {
        held_.push_back(d->frame);
    }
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
    pf::Json view = dbQueryView(at, query);
    auto frame =
        makeEventFrame("put", pf::Json{{"path", "/"}, {"data", dbShown(view, query.exportFormat)}}.dump(), idText);
    std::lock_guard lock(firstMutex_);
    if (refusedAtOpen_) return false;
    events_->sendFrame(frame);
    for (const auto& f : held_) events_->sendFrame(f);
    held_.clear();
    firstSent_ = true;
    if ((query.any() || query.shallow) && !changedSinceFirst_) lastView = std::make_shared<const pf::Json>(std::move(view));
    return true;
}

std::shared_ptr<const DbDelivery> DbStream::deliver(const DatabaseMessage& m, std::uint64_t seq) const {
    auto d = std::make_shared<DbDelivery>();
    d->changes = m.changes;
    d->before = location;
    d->after = location;
    std::string idText = std::to_string(seq);
    std::vector<db::Path> changed;
    for (const auto& [at, node] : m.changes) {
        if (!path.isAncestorOrEqual(at)) continue;
        db::Path rel = at.sub(path.size());
        if (db::nodesEqual(db::getNode(d->after, rel), node)) continue;
        db::setNode(d->after, rel, node);
        changed.push_back(rel);
    }
    if (query.any() || query.shallow) {
        pf::Json view = dbQueryView(d->after, query);
        if (lastView && view == *lastView) {
            d->frame = makeEventFrame("keep-alive", "null", idText);
            return d;
        }
        d->frame =
            makeEventFrame("put", pf::Json{{"path", "/"}, {"data", dbShown(view, query.exportFormat)}}.dump(), idText);
        d->view = std::make_shared<const pf::Json>(std::move(view));
        return d;
    }
    if (changed.empty()) {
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

void DbStream::tick(DbClock::time_point now) {
    if (ended_.load()) return;
    if (events_->closed()) return end();
    bool expired = caller_.token && caller_.expiresAtSeconds * 1000 <= pf::now().millis;
    if (!session_ && caller_.token && !expired && now >= nextKeepAlive) {
        // A password reset revokes the token before it expires.
        expired = !owner_.accounts.verifyIdToken(*caller_.token);
    }
    if (!session_ && expired) {
        events_->send("auth_revoked", "\"credential is no longer valid\"");
        return end();
    }
    if (!session_) {
        // Nothing goes before the first put.
        std::lock_guard lock(firstMutex_);
        if (!firstSent_) return;
    }
    if (now >= nextKeepAlive) {
        nextKeepAlive = now + (session_ ? owner_.sessionKeepAlive : owner_.keepAlive);
        static const SharedEventFrame keepAliveFrame = makeEventFrame("keep-alive", "null");
        events_->sendFrame(keepAliveFrame);
    }
}

std::variant<DbCaller, HttpResponse> ServedDatabase::Impl::authenticate(const HttpRequest& r) const {
    std::optional<std::string> token;
    if (r.hasParam("auth")) {
        token = r.param("auth");
    } else if (auto h = r.header("Authorization")) {
        const std::string prefix = "Bearer ";
        if (h->size() <= prefix.size() || h->compare(0, prefix.size(), prefix) != 0)
            return dbError(401, "Could not parse auth token.");
        token = h->substr(prefix.size());
    }
    // An OAuth access token is not one this server can verify: never read as a signed-out caller.
    if (r.hasParam("access_token")) return dbError(401, "Could not parse auth token.");
    DbCaller caller;
    if (!token) return caller;
    if (token->empty() || token->size() > 8192) return dbError(401, "Could not parse auth token.");
    auto claims = accounts.verifyIdToken(*token);
    if (!claims) {
        bool expired = claims.error && claims.error->code == auth_error::kUserTokenExpired;
        return dbError(401, expired ? "Auth token is expired" : "Could not parse auth token.");
    }
    caller.uid = claims->uid;
    caller.token = token;
    caller.expiresAtSeconds = claims->expiresAtSeconds;
    return caller;
}

std::variant<db::NodePtr, HttpResponse> ServedDatabase::Impl::readAs(const DbCaller& caller, const db::Path& path,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
    auto s = std::make_shared<DbRequestSession>(engine);
    auto conn = engine.connect(s, caller.uid);
    if (!conn) return dbOffline();
    engine.listen(*conn, path, {});
    std::uint64_t seq = 0;
    bool cut = timeout && *timeout < answerWait;
    auto answer = s->wait(&seq, cut ? *timeout : answerWait);
    engine.disconnect(*conn);
    if (!answer && cut) return dbError(400, "The read did not finish within its timeout");
    if (!answer || answer->kind == DatabaseMessage::Kind::ConnectionLost) return dbOffline();
    if (answer->kind == DatabaseMessage::Kind::ListenRevoked) return dbPermissionDenied();
    return answer->changes.empty() ? db::NodePtr() : answer->changes.front().second;
}

HttpResponse ServedDatabase::Impl::read(const DbCaller& caller, const db::Path& path, const DbQuery& q,
                                        const HttpRequest& r) {
    auto got = readAs(caller, path, q.timeout);
    if (auto* refused = std::get_if<HttpResponse>(&got)) return *refused;
    pf::Json view = dbQueryView(std::get<db::NodePtr>(got), q);
    if (r.param("print") == "silent") {
        HttpResponse out;
        out.status = 204;
        return out;
    }
    // The tag is of the value as stored, whichever way it is shown.
    HttpResponse out = HttpResponse::json(200, dbShown(view, q.exportFormat));
    if (auto e = r.header("X-Firebase-ETag"); e && *e == "true") out.headers["ETag"] = cloud::databaseEtag(view);
    return out;
}

HttpResponse ServedDatabase::Impl::preconditionFailed(const DbCaller& caller, const db::Path& path, bool exportFormat) {
    // The current value goes only to a member the rules let read it.
    auto got = readAs(caller, path);
    if (auto* refused = std::get_if<HttpResponse>(&got)) return *refused;
    pf::Json current = dbNodeJson(std::get<db::NodePtr>(got));
    HttpResponse out = HttpResponse::json(412, dbShown(current, exportFormat));
    out.headers["ETag"] = cloud::databaseEtag(current);
    return out;
}

HttpResponse ServedDatabase::Impl::write(const DbCaller& caller, const db::Path& path, const HttpRequest& r) {
    const std::string& method = r.method;
    if (path.isInfo()) return dbPermissionDenied();
    pf::Json value = nullptr;
    if (method != "DELETE") {
        auto parsed = dbParseJsonText(r.body);
        if (!parsed) return dbError(400, "Invalid data; couldn't parse JSON object, array, or value.");
        value = std::move(*parsed);
    }
    std::vector<DatabaseEngine::WriteOp> ops;
    pf::Json answer = value;
    if (method == "PATCH") {
        if (!value.is_object()) return dbError(400, "Invalid data; a multi-path update takes a JSON object.");
        for (auto& [key, v] : value.items()) {
            pf::OptError e;
            auto rel = db::Path::parse(key, &e);
            if (!rel || rel->empty()) return dbError(400, "Invalid path in update: " + (e ? e->description : key));
            db::Path at = path.child(*rel);
            if (auto bad = db::validateValue(v, at, db::kNoPathBytesCap)) return dbError(400, bad->description);
            ops.push_back({at, v});
        }
        if (ops.empty()) return HttpResponse::json(200, pf::Json::object());
    } else if (method == "POST") {
        std::string name = pf::crypto::nextPushId();
        db::Path at = path.child(name);
        if (auto bad = db::validateValue(value, at, db::kNoPathBytesCap)) return dbError(400, bad->description);
        ops.push_back({at, value});
        answer = {{"name", name}};
    } else {
        if (auto bad = db::validateValue(value, path, db::kNoPathBytesCap)) return dbError(400, bad->description);
        ops.push_back({path, value});
    }
    std::optional<ServedWriteReceipts::Key> receipt;
    if (auto writeId = r.header(cloud::kDatabaseWriteIdHeader)) {
        if (!cloud::isDatabaseWriteId(*writeId)) return dbError(400, "Invalid X-Pendrake-Write-Id");
        // Sent again after its answer was lost: answered as the first time, not applied again.
        receipt = ServedWriteReceipts::Key{caller.uid.value_or(""), *writeId};
        std::string fingerprint = pf::crypto::sha256Hex(method + "\n" + path.toString() + "\n" +
                                                        r.header("if-match").value_or("") + "\n" + r.body);
        ServedWriteReceipt first;
        switch (receipts->claim(*receipt, fingerprint, pf::now().millis, DbClock::now() + answerWait, &first)) {
            case ServedWriteReceipts::Claim::Mine: break;
            case ServedWriteReceipts::Claim::Repeat:
                if (method == "POST") answer = {{"name", first.pushName}};
                // A commit of an earlier run is in every event of this one.
                return dbWriteAnswer(method, answer, r, first.seq ? first.seq : 1);
            case ServedWriteReceipts::Claim::OtherWrite: return dbError(409, "X-Pendrake-Write-Id names another write");
            case ServedWriteReceipts::Claim::Busy: return dbOffline();
        }
    }
    std::string pushName = method == "POST" ? answer.value("name", "") : "";
    return applyWrite(caller, path, r, std::move(ops), answer, receipt, pushName);
}

HttpResponse ServedDatabase::Impl::applyWrite(const DbCaller& caller, const db::Path& path, const HttpRequest& r,
                                              std::vector<DatabaseEngine::WriteOp> ops, const pf::Json& answer,
                                              const std::optional<ServedWriteReceipts::Key>& receipt,
                                              const std::string& pushName) {
    const std::string& method = r.method;
    // Refused before it reaches the engine: a repeat may try again. (Once there, its answer settles it.)
    auto notApplied = [&](HttpResponse refusal) {
        if (receipt) receipts->settle(*receipt, std::nullopt);
        return refusal;
    };
    std::optional<pf::Json> expected;
    auto ifMatch = r.header("if-match");
    if (ifMatch) {
        if (method != "PUT" && method != "DELETE")
            return notApplied(dbError(400, "if-match is taken by PUT and DELETE only"));
        // The tag names the value the client expects; the engine compares that value atomically.
        pf::Json current = engine.value(path);
        if (cloud::databaseEtag(current) != *ifMatch)
            return notApplied(preconditionFailed(caller, path, r.param("format") == "export"));
        expected = std::move(current);
    }
    DbRequestSession::AnswerListener settle;
    std::optional<DatabaseEngine::WriteRecord> record;
    if (receipt) {
        // Settled on the delivery thread, even when this request has stopped waiting.
        settle = [receipts = receipts, key = *receipt](const DatabaseMessage& m, std::uint64_t seq) {
            bool applied = m.kind == DatabaseMessage::Kind::WriteResult && !m.error && !m.stale;
            receipts->settle(key, applied ? std::optional<std::uint64_t>(seq) : std::nullopt);
        };
        record = receipts->record(*receipt, pushName, pf::now().millis);
    }
    auto s = std::make_shared<DbRequestSession>(engine, std::move(settle));
    auto conn = engine.connect(s, caller.uid);
    if (!conn) return notApplied(dbOffline());
    engine.write(*conn, 1, std::move(ops), std::move(expected), std::move(record));
    std::uint64_t seq = 0;
    auto result = s->wait(&seq, answerWait);
    engine.disconnect(*conn);
    if (!result && receipt) receipts->awaitAnswer(*receipt, s);
    if (!result || result->kind != DatabaseMessage::Kind::WriteResult) return dbOffline();
    if (result->stale) return preconditionFailed(caller, path, r.param("format") == "export");
    if (result->error) {
        if (result->error->code == db::kErrorPermissionDenied) return dbPermissionDenied();
        if (result->error->code == db::kErrorUnavailable) return dbError(503, result->error->description);
        return dbError(400, result->error->description);
    }
    return dbWriteAnswer(method, answer, r, seq);
}

HttpResponse ServedDatabase::Impl::onDisconnect(const DbCaller& caller, const db::Path& path, const HttpRequest& r) {
    std::shared_ptr<DbStream> session;
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(r.param("onDisconnect"));
        if (it != sessions.end()) session = it->second;
    }
    if (!session) return dbError(400, "No such session");
    if (path.isInfo()) return dbPermissionDenied();
    cloud::OnDisconnectKind kind = cloud::OnDisconnectKind::Set;
    pf::Json value = nullptr;
    if (r.method == "DELETE") {
        kind = r.param("cancel") == "true" ? cloud::OnDisconnectKind::Cancel : cloud::OnDisconnectKind::Set;
    } else {
        auto parsed = dbParseJsonText(r.body);
        if (!parsed) return dbError(400, "Invalid data; couldn't parse JSON object, array, or value.");
        value = std::move(*parsed);
        if (r.method == "PATCH") {
            if (!value.is_object()) return dbError(400, "Invalid data; a multi-path update takes a JSON object.");
            kind = cloud::OnDisconnectKind::Update;
            for (auto& [key, v] : value.items()) {
                auto rel = db::Path::parse(key);
                if (!rel || rel->empty()) return dbError(400, "Invalid path in update: " + key);
                if (auto bad = db::validateValue(v, path.child(*rel), db::kNoPathBytesCap))
                    return dbError(400, bad->description);
            }
        } else if (auto bad = db::validateValue(value, path, db::kNoPathBytesCap)) {
            return dbError(400, bad->description);
        }
    }
    std::uint64_t request;
    {
        std::lock_guard lock(session->waitMutex);
        // Ended since it was found: the engine would drop the registration unanswered.
        if (session->ended()) return dbError(400, "No such session");
        request = session->nextRequest++;
        session->answers[request];
        // The rules judge a registration as made by the member whose token registers it.
        if (session->engineUid != caller.uid) {
            session->engineUid = caller.uid;
            engine.setAuthUid(session->connection, caller.uid);
        }
    }
    engine.onDisconnect(session->connection, request, kind, path, std::move(value));
    std::optional<pf::OptError> answer;
    {
        std::unique_lock lock(session->waitMutex);
        session->waitCv.wait_for(lock, answerWait,
                                 [&] { return session->answers[request].has_value() || session->ended(); });
        answer = session->answers[request];
        session->answers.erase(request);
    }
    // The session ended before the answer came (the client went): the registration has gone with it.
    if (!answer && session->ended()) return dbError(400, "No such session");
    if (!answer) return dbOffline();
    if (*answer) {
        if ((*answer)->code == db::kErrorPermissionDenied) return dbPermissionDenied();
        return dbError(400, (*answer)->description);
    }
    return HttpResponse::json(200, nullptr);
}

namespace {

// The method a POST names for itself (X-HTTP-Method-Override, or the x-http-method-override parameter), for
// clients that can send no other: nothing without one; a text saying what is wrong when it cannot be run.
std::variant<std::monostate, std::string, HttpResponse> dbMethodOverride(const HttpRequest& r) {
    std::optional<std::string> named = r.header("X-HTTP-Method-Override");
    if (!named && r.hasParam("x-http-method-override")) named = r.param("x-http-method-override");
    if (!named) return std::monostate{};
    std::string method = *named;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (method != "PUT" && method != "PATCH" && method != "DELETE" && method != "POST")
        return dbError(400, "X-HTTP-Method-Override must be PUT, PATCH or DELETE");
    if (method == r.method) return std::monostate{};
    if (r.method != "POST") return dbError(400, "X-HTTP-Method-Override is taken by POST only");
    return method;
}

}  // namespace

HttpResponse ServedDatabase::Impl::rest(const HttpRequest& r) {
    auto override = dbMethodOverride(r);
    if (auto* refused = std::get_if<HttpResponse>(&override)) return *refused;
    if (auto* method = std::get_if<std::string>(&override)) {
        // Run as the method it names, never as the push a POST would be.
        HttpRequest as = r;
        as.method = *method;
        return rest(as);
    }
    auto who = authenticate(r);
    if (auto* refused = std::get_if<HttpResponse>(&who)) return *refused;
    const DbCaller& caller = std::get<DbCaller>(who);
    std::string why;
    auto path = dbPathOf(r.path, &why);
    if (!path) return dbError(400, why);
    if (auto refused = dbRefusedParameter(r)) return dbError(400, *refused);
    if (r.hasParam("onDisconnect")) {
        if (r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE")
            return dbError(400, "onDisconnect is taken by PUT, PATCH and DELETE");
        return onDisconnect(caller, *path, r);
    }
    if (r.method == "GET") {
        auto q = dbParseQuery(r);
        if (auto* bad = std::get_if<std::string>(&q)) return dbError(400, *bad);
        return read(caller, *path, std::get<DbQuery>(q), r);
    }
    return write(caller, *path, r);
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
    s->path = *path;
    s->query = std::get<DbQuery>(q);
    s->viewKey = dbViewKey(*path, r);
    s->id = dbRandomId();
    s->nextKeepAlive = DbClock::now() + keepAlive;
    auto conn = engine.connect(s, s->caller_.uid);
    if (!conn) return dbOffline();
    s->connection = *conn;
    {
        std::lock_guard lock(mutex);
        streams[s->id] = s;
    }
    std::weak_ptr<DbStream> weak = s;
    events->onClose([weak] {
        if (auto st = weak.lock()) st->end();
    });
    std::vector<db::OrderSpec> indexes;
    if (s->query.order && s->query.order->kind != db::OrderSpec::Kind::Key) indexes.push_back(*s->query.order);
    engine.listen(*conn, *path, indexes);
    if (!s->sendFirst()) return dbPermissionDenied();
    return HttpResponse::json(200, nullptr);
}

HttpResponse ServedDatabase::Impl::openSession(const HttpRequest& r, const std::shared_ptr<EventStream>& events) {
    auto who = authenticate(r);
    if (auto* refused = std::get_if<HttpResponse>(&who)) return *refused;
    auto s = std::make_shared<DbStream>(*this, events, std::get<DbCaller>(who), true);
    s->id = dbRandomId();
    s->engineUid = s->caller_.uid;
    s->nextKeepAlive = DbClock::now() + sessionKeepAlive;
    auto conn = engine.connect(s, s->caller_.uid);
    if (!conn) return dbOffline();
    s->connection = *conn;
    {
        std::lock_guard lock(mutex);
        sessions[s->id] = s;
    }
    events->send("session",
                 pf::Json{{"id", s->id}, {"serverTime", engine.serverTimeMillis()}, {"run", runId}}.dump());
    std::weak_ptr<DbStream> weak = s;
    events->onClose([weak] {
        if (auto st = weak.lock()) st->end();
    });
    return HttpResponse::json(200, nullptr);
}

void ServedDatabase::Impl::tickerLoop() {
    pf::setCurrentThreadName("backend.served.tick");
    std::unique_lock lock(tickMutex);
    while (!stopping) {
        tickCv.wait_for(lock, std::chrono::milliseconds(200));
        if (stopping) break;
        lock.unlock();
        std::vector<std::shared_ptr<DbStream>> all;
        {
            std::lock_guard l(mutex);
            all.reserve(streams.size() + sessions.size());
            for (auto& [k, s] : streams) all.push_back(s);
            for (auto& [k, s] : sessions) all.push_back(s);
        }
        auto now = DbClock::now();
        for (auto& s : all) s->tick(now);
        all.clear();
        lock.lock();
    }
}

ServedDatabase::ServedDatabase(Backend& backend, ServedServer& server) : impl_(std::make_shared<Impl>(backend)) {
    Impl& d = *impl_;
    d.server = &server;
    const ServedDatabaseLimits& limits = server.limits().database;
    d.answerWait = std::chrono::milliseconds(limits.answerWaitMs);
    d.keepAlive = std::chrono::seconds(limits.keepAliveSeconds);
    d.sessionKeepAlive = std::chrono::seconds(limits.sessionKeepAliveSeconds);
    d.maxBodyBytes = limits.maxWriteBytes;
    d.receipts = std::make_shared<ServedWriteReceipts>(
        ServedWriteReceipts::Limits{limits.receiptKeepMillis, limits.maxReceiptsPerMember, limits.maxReceipts});
    d.receipts->load(d.engine.storedRecords(), pf::now().millis);
    Impl* raw = impl_.get();
    d.routeIds = addServedRoutes(
        server, ServedDatabaseHandlers{
                    [raw](const HttpRequest& r, const std::shared_ptr<EventStream>& e) { return raw->openSession(r, e); },
                    [raw](const HttpRequest& r, const std::shared_ptr<EventStream>& e) { return raw->listen(r, e); },
                    [raw](const HttpRequest& r) { return raw->rest(r); }, d.maxBodyBytes});
    d.ticker = std::thread([raw] { raw->tickerLoop(); });
}

ServedDatabase::~ServedDatabase() {
    Impl& d = *impl_;
    for (auto id : d.routeIds) d.server->removeRoute(id);
    {
        std::lock_guard lock(d.tickMutex);
        d.stopping = true;
    }
    d.tickCv.notify_all();
    if (d.ticker.joinable()) d.ticker.join();
    std::vector<std::shared_ptr<DbStream>> all;
    {
        std::lock_guard lock(d.mutex);
        for (auto& [k, s] : d.streams) all.push_back(s);
        for (auto& [k, s] : d.sessions) all.push_back(s);
    }
    for (auto& s : all) s->end();
}

const std::string& ServedDatabase::runId() const { return impl_->runId; }

std::size_t ServedDatabase::openStreams() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streams.size();
}

std::size_t ServedDatabase::writeReceipts() const { return impl_->receipts->size(); }

std::size_t ServedDatabase::openSessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

}  // namespace backend
