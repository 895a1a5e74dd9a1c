#include "backend/served_database_parts.h"
#include "platform/cloud/database_wire.h"

namespace backend {

HttpResponse ServedDatabase::Impl::onDisconnect(const DbCaller& caller, const db::Path& path, const HttpRequest& r) {
    std::shared_ptr<DbStream> session;
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(r.param("onDisconnect"));
        if (it != sessions.end()) session = it->second;
    }
    if (!session) return dbError(400, "No such session");
    if (path.isInfo()) return dbPermissionDenied();
    // The session becomes hers: counted under her cap like every other stream of hers.
    if (caller.uid && !session->events_->setMember(*caller.uid)) {
        if (session->ended() || session->events_->closed()) return dbError(400, "No such session");
        HttpResponse busy = dbError(503, "Too many streams of this account.");
        busy.headers["Retry-After"] = "5";
        return busy;
    }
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
        // Decided on a write whose commit failed: refused with it.
        if ((*answer)->code == db::kErrorUnavailable) return dbError(503, (*answer)->description);
        return dbError(400, (*answer)->description);
    }
    return HttpResponse::json(200, nullptr);
}

HttpResponse ServedDatabase::Impl::openSession(const HttpRequest& r, const std::shared_ptr<EventStream>& events) {
    auto who = authenticate(r);
    if (auto* refused = std::get_if<HttpResponse>(&who)) return *refused;
    auto s = std::make_shared<DbStream>(*this, events, std::get<DbCaller>(who), true);
    // The app opens its session signed out; it is a member's once a member registers a write on it.
    if (!s->caller_.uid)
        events->setStranger(true);
    else
        events->setMember(*s->caller_.uid);
    s->id = dbRandomId();
    s->engineUid = s->caller_.uid;
    s->nextKeepAlive = DbClock::now() + sessionKeepAlive;
    auto conn = engine.connect(s, s->caller_.uid);
    if (!conn) return dbOffline();
    s->connection = *conn;
    keep(s);
    events->send("session",
                 pf::Json{{"id", s->id}, {"serverTime", engine.serverTimeMillis()}, {"run", runId}}.dump());
    std::weak_ptr<DbStream> weak = s;
    events->onClose([weak] {
        if (auto st = weak.lock()) st->end();
    });
    return HttpResponse::json(200, nullptr);
}

}  // namespace backend
