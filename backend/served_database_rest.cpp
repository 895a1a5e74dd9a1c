#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "backend/account_service.h"
#include "backend/served_database_parts.h"
#include "platform/cloud/database_wire.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/push_id.h"
#include "platform/foundation/date.h"

namespace backend {

namespace {

HttpResponse dbWithSeq(HttpResponse r, std::uint64_t seq) {
    r.headers["X-Pendrake-Seq"] = std::to_string(seq);
    return r;
}

// The answer to an applied write: the body as sent (PUT, PATCH), the pushed name (POST), null (DELETE).
HttpResponse dbWriteAnswer(const std::string& method, const std::string& answer, bool silent, std::uint64_t seq) {
    HttpResponse out;
    if (silent) {
        out.status = 204;
    } else {
        out.body = method == "DELETE" ? "null" : answer;
    }
    return dbWithSeq(std::move(out), seq);
}

// What an applied write of this method is answered with, the body being the JSON it sent: the text itself, as
// parsed already (a copy of a burst's parsed tree would cost more than its parse).
std::string dbWriteAnswerText(const std::string& method, const HttpRequest& r, const std::string& pushName) {
    if (method == "POST") return pf::Json{{"name", pushName}}.dump();
    if (method == "DELETE") return "null";
    return r.body;
}

// The answer to a write's result (none: not come in time), but a compare found stale.
HttpResponse dbWriteResultAnswer(const std::optional<DatabaseMessage>& result, std::uint64_t seq,
                                 const std::string& method, const std::string& answer, bool silent) {
    if (!result || result->kind != DatabaseMessage::Kind::WriteResult) return dbOffline();
    if (result->error) {
        if (result->error->code == db::kErrorPermissionDenied) return dbPermissionDenied();
        if (result->error->code == db::kErrorDisconnected) return dbError(408, result->error->description);
        if (result->error->code == db::kErrorUnavailable) return dbError(503, result->error->description);
        return dbError(400, result->error->description);
    }
    return dbWriteAnswer(method, answer, silent, seq);
}

// A write's answer is made by the engine's thread that has it, where it costs that thread little: a
// body up to this size, answered with itself.
constexpr std::size_t kAnswerLaterBytes = 64 * 1024;

}  // namespace

std::variant<DbCaller, HttpResponse> ServedDatabase::Impl::authenticate(const HttpRequest& r, bool* busy) const {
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
    auto tried = busy ? accounts.verifyIdTokenIfFree(*token) : accounts.verifyIdToken(*token);
    if (!tried) {
        *busy = true;
        return dbOffline();
    }
    auto& claims = *tried;
    if (!claims) {
        bool expired = claims.error && claims.error->code == auth_error::kUserTokenExpired;
        return dbError(401, expired ? "Auth token is expired" : "Could not parse auth token.");
    }
    caller.uid = claims->uid;
    caller.token = std::make_shared<const std::string>(std::move(*token));
    caller.expiresAtSeconds = claims->expiresAtSeconds;
    return caller;
}

std::variant<db::NodePtr, HttpResponse> ServedDatabase::Impl::readAs(const DbCaller& caller, const db::Path& path,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
    auto s = std::make_shared<DbRequestSession>(engine);
    auto conn = engine.connect(s, caller.uid);
    if (!conn) return dbOffline();
    // Where no write is in flight, the read waits for no commit (another member's large write, say).
    if (auto settled = engine.readSettled(*conn, path)) {
        engine.disconnect(*conn);
        if (!settled->granted) return dbPermissionDenied();
        return settled->node;
    }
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
    if (r.param("print") == "silent") {
        HttpResponse out;
        out.status = 204;
        return out;
    }
    bool tagged = r.header("X-Firebase-ETag") == std::optional<std::string>("true");
    auto build = [q, tagged](const db::NodePtr& node, HttpResponse& out, bool large) {
        if (!q.order && !q.shallow && !tagged) {
            // The whole location as stored: its text written from the tree, no JSON value built first; a
            // large one a piece at a time as the connection takes it.
            out = HttpResponse{};
            if (large)
                out.source = dbNodeTextSource(node, q.exportFormat);
            else
                out.body = dbNodeText(node, q.exportFormat);
            return;
        }
        pf::Json view = dbQueryView(node, q);
        // The tag is of the value as stored, whichever way it is shown.
        out = HttpResponse::json(200, dbShown(view, q.exportFormat));
        if (tagged) out.headers["ETag"] = cloud::databaseEtag(view);
    };
    HttpResponse out;
    if (!r.largeAnswerLater || !dbNodeLarge(std::get<db::NodePtr>(got))) {
        build(std::get<db::NodePtr>(got), out, false);
        return out;
    }
    // A large answer is built in a turn for large work, where it holds no handler kept for small reads.
    // That turn reads again (the rules asked again too), so no answer waiting for its turn keeps an old
    // version of a large location alive; one being written keeps its version, counted in its client's
    // unsent bytes until it is written.
    out.buildLarge = [this, caller, path, q, build](HttpResponse& later) {
        auto again = readAs(caller, path, q.timeout);
        if (auto* refused = std::get_if<HttpResponse>(&again)) {
            later = std::move(*refused);
            return;
        }
        build(std::get<db::NodePtr>(again), later, true);
    };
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
    std::string pushName;
    if (method == "PATCH") {
        if (!value.is_object()) return dbError(400, "Invalid data; a multi-path update takes a JSON object.");
        ops.reserve(value.size());
        for (auto& [key, v] : value.items()) {
            pf::OptError e;
            auto rel = db::Path::parse(key, &e);
            if (!rel || rel->empty()) return dbError(400, "Invalid path in update: " + (e ? e->description : key));
            db::Path at = path.child(*rel);
            if (auto bad = db::validateValue(v, at, db::kNoPathBytesCap)) return dbError(400, bad->description);
            ops.push_back({std::move(at), std::move(v)});
        }
        if (ops.empty()) return HttpResponse::json(200, pf::Json::object());
    } else if (method == "POST") {
        pushName = pf::crypto::nextPushId();
        db::Path at = path.child(pushName);
        if (auto bad = db::validateValue(value, at, db::kNoPathBytesCap)) return dbError(400, bad->description);
        ops.push_back({std::move(at), std::move(value)});
    } else {
        if (auto bad = db::validateValue(value, path, db::kNoPathBytesCap)) return dbError(400, bad->description);
        ops.push_back({path, std::move(value)});
    }
    std::optional<std::int64_t> applyBy;
    if (auto deadline = r.header(cloud::kDatabaseWriteDeadlineHeader)) {
        applyBy = deadlineMillisOf(*deadline);
        if (!applyBy) return dbError(400, "Invalid X-Pendrake-Write-Deadline");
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
                // A commit of an earlier run is in every event of this one.
                return dbWriteAnswer(method, dbWriteAnswerText(method, r, first.pushName), r.param("print") == "silent",
                                     first.seq ? first.seq : 1);
            case ServedWriteReceipts::Claim::OtherWrite: return dbError(409, "X-Pendrake-Write-Id names another write");
            case ServedWriteReceipts::Claim::Busy: return dbOffline();
            case ServedWriteReceipts::Claim::Forgotten:
                return dbError(409, "X-Pendrake-Write-Id names a write applied before, whose receipt is no longer kept; "
                                    "it is not applied again");
        }
    }
    return applyWrite(caller, path, r, std::move(ops), dbWriteAnswerText(method, r, pushName), receipt, pushName,
                      applyBy);
}

HttpResponse ServedDatabase::Impl::applyWrite(const DbCaller& caller, const db::Path& path, const HttpRequest& r,
                                              std::vector<DatabaseEngine::WriteOp> ops, const std::string& answer,
                                              const std::optional<ServedWriteReceipts::Key>& receipt,
                                              const std::string& pushName,
                                              std::optional<std::int64_t> applyByMillis) {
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
        // Settled by the thread that delivers the answer, even when this request has stopped waiting.
        settle = [receipts = receipts, key = *receipt](const DatabaseMessage& m, std::uint64_t seq) {
            bool applied = m.kind == DatabaseMessage::Kind::WriteResult && !m.error && !m.stale;
            receipts->settle(key, applied ? std::optional<std::uint64_t>(seq) : std::nullopt);
        };
        record = receipts->record(*receipt, pushName, pf::now().millis);
    }
    auto s = std::make_shared<DbRequestSession>(engine, std::move(settle));
    const bool silent = r.param("print") == "silent";
    // The connection is the write's alone: made, written and dropped in one hold of the tree lock, by
    // whichever thread holds it next, so no thread waits for the lock (a commit heard by thousands of
    // listens holds it for tens of milliseconds) and no handler is woken to wait in its place. Only a
    // deadline's reading of the server's clock is tried on an I/O thread, and goes to a handler when busy.
    bool busy = false;
    auto applyBy = applyByOf(applyByMillis, r.mustNotWait ? &busy : nullptr);
    if (busy) {
        HttpResponse out;
        out.elsewhere = [self = shared_from_this(), s, uid = caller.uid, ops = std::move(ops), record = std::move(record),
                         applyByMillis, receipt, method, answer, silent]() mutable {
            auto applyBy = self->applyByOf(applyByMillis, nullptr);
            self->engine.connectWriteAndDisconnect(s, uid, std::move(ops), std::nullopt, std::move(record), applyBy);
            return self->answerLater(s, receipt, method, answer, silent);
        };
        return out;
    }
    engine.connectWriteAndDisconnect(s, caller.uid, std::move(ops), std::move(expected), std::move(record), applyBy);
    if (r.answerLater && !ifMatch && r.body.size() <= kAnswerLaterBytes) return answerLater(s, receipt, method, answer, silent);
    std::uint64_t seq = 0;
    auto result = s->wait(&seq, answerWait);
    if (!result && receipt) receipts->awaitAnswer(*receipt, s);
    if (result && result->kind == DatabaseMessage::Kind::WriteResult && result->stale)
        return preconditionFailed(caller, path, r.param("format") == "export");
    return dbWriteResultAnswer(result, seq, method, answer, silent);
}

std::optional<std::chrono::steady_clock::time_point> ServedDatabase::Impl::applyByOf(std::optional<std::int64_t> millis,
                                                                                    bool* busy) const {
    if (!millis) return std::nullopt;
    // The server's own clock, read now: a freeze before this point has moved it on too.
    const std::int64_t now = engine.serverTimeMillis(busy);
    if (busy && *busy) return std::nullopt;
    // Held to ten years ahead: a deadline centuries away would overflow the steady clock's nanoseconds
    // (and wrap round into one long passed); so far ahead, it is as good as none.
    constexpr std::int64_t kFarAheadMillis = 10LL * 366 * 24 * 3600 * 1000;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(*millis - now, kFarAheadMillis));
}

HttpResponse ServedDatabase::Impl::answerLater(const std::shared_ptr<DbRequestSession>& s,
                                               const std::optional<ServedWriteReceipts::Key>& receipt,
                                               const std::string& method, const std::string& answer, bool silent) {
    HttpResponse out;
    out.later = [self = shared_from_this(), s, receipt, method, answer, silent](std::function<void(HttpResponse)> respond) {
        self->awaitLater(s);
        // The session holds itself through this until it runs: the engine holds it only weakly.
        s->then([self, s, receipt, method, answer, silent,
                 respond = std::move(respond)](const std::optional<DatabaseMessage>& result, std::uint64_t seq) {
            if (!result && receipt) self->receipts->awaitAnswer(*receipt, s);
            HttpResponse made;
            try {
                made = dbWriteResultAnswer(result, seq, method, answer, silent);
            } catch (const std::exception&) {
                made = HttpResponse::error(500, "Internal error.");
            }
            respond(std::move(made));
        });
    };
    return out;
}

HttpResponse ServedDatabase::Impl::elsewhere(const HttpRequest& r) {
    HttpResponse out;
    out.elsewhere = [self = shared_from_this(), request = r]() mutable {
        request.mustNotWait = false;
        return self->rest(request);
    };
    return out;
}

void ServedDatabase::Impl::awaitLater(const std::shared_ptr<DbRequestSession>& s) {
    std::lock_guard lock(laterMutex);
    laterWrites.emplace_back(DbClock::now() + answerWait, s);
}

void ServedDatabase::Impl::giveUpLater(std::optional<DbClock::time_point> now) {
    std::vector<std::shared_ptr<DbRequestSession>> due;
    {
        std::lock_guard lock(laterMutex);
        // Those answered are let go of (their sessions are gone).
        std::erase_if(laterWrites, [](const auto& w) { return w.second.expired(); });
        while (!laterWrites.empty() && (!now || laterWrites.front().first <= *now)) {
            if (auto s = laterWrites.front().second.lock()) due.push_back(std::move(s));
            laterWrites.pop_front();
        }
    }
    for (auto& s : due) s->giveUp();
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
    // On an I/O thread, only a small write that compares nothing goes on here.
    if (r.mustNotWait && (r.method == "GET" || r.hasParam("onDisconnect") || r.header("if-match") ||
                          !r.answerLater || r.body.size() > kAnswerLaterBytes))
        return elsewhere(r);
    bool busy = false;
    auto who = authenticate(r, r.mustNotWait ? &busy : nullptr);
    if (busy) return elsewhere(r);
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

}  // namespace backend
