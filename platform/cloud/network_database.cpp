// The database over the served back end's REST and event-stream protocol.
//
// One connection is one open "/.session" stream: the transport reports the back end available when a
// session opens, binds the next connect() to it and reports the connection lost when the stream ends.
// Each listen is an event stream of its own, run on the link's loop (no thread of its own): over HTTP/2
// the session, the listens, the writes and the storage calls are streams of one connection. Writes go one
// at a time, in the order sent, on one writer thread. A write's acknowledgement waits (bounded) until every listen it touches has delivered the
// events of its commit (the commit's sequence number in X-Pendrake-Seq and the events' ids), so the
// client never sees its write acknowledged before the data it wrote arrived. Each event's data goes to the
// client with its listen and commit: listens run out of step, and the client keeps an older change from
// undoing a newer one that another listen brought.
//
// After a lost connection the database client sends its unacknowledged writes again on the next one. A
// write the back end answered after its connection was given up is not sent again: its answer is kept
// (a bounded number of them) and given to the second sending once the new listens have its commit. A write whose answer was lost on the way is named by its write id
// (X-Pendrake-Write-Id: this client's random name and the write's request id): the served back end
// answers the second sending as it answered the first, without applying it again. A 503 to a write (the
// server cannot take it now, or its first sending is still being applied) is that write's alone: it goes
// again on the same connection after a pause, and the listens stay open; a write that gets no answer at
// all costs the connection.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cloud/database_wire.h"
#include "platform/cloud/network_link.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/http/event_stream.h"

namespace cloud::net {

namespace {

using Msg = DatabaseServerMessage;
using Req = DatabaseRequest;
using pf::tree::Path;
using SteadyClock = std::chrono::steady_clock;

std::optional<std::uint64_t> parseSequence(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The "error" text of a JSON error body, or the body itself.
std::string errorText(const std::string& body) {
    auto parsed = pf::Json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
        return parsed["error"].get<std::string>();
    return body;
}

bool isTokenRefusal(const std::string& text) {
    return text.find("auth token") != std::string::npos || text.find("Auth token") != std::string::npos ||
           text.find("credential") != std::string::npos;
}

// The error of a refused write or registration, by status and body.
pf::Error writeError(const pf::http::Response& response) {
    std::string text = errorText(response.text());
    if (response.statusCode == 401 || response.statusCode == 403)
        return pf::tree::makeError(pf::tree::kErrorPermissionDenied, text.empty() ? "Permission denied" : text);
    if (response.statusCode == 400 || response.statusCode == 413)
        return pf::tree::makeError(pf::tree::kErrorInvalidValue, text);
    return pf::tree::makeError(pf::tree::kErrorUnavailable,
                               "HTTP " + std::to_string(response.statusCode) + (text.empty() ? "" : ": " + text));
}

// An answer that says the server (or one on the way) cannot serve the request now, not that it is wrong or
// not allowed: the request came too slowly, too many came, the server failed or is busy. A listen so
// answered opens again; refused for good, nothing would ever ask for it again.
bool isNotNow(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The changes a put or patch event makes below the listened location; false when the event is malformed.
bool eventChanges(const Path& at, const std::string& event, const pf::Json& body,
                  std::vector<std::pair<Path, pf::tree::NodePtr>>& changes) {
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() || !body.contains("data"))
        return false;
    auto rel = Path::parse(body["path"].get<std::string>());
    if (!rel) return false;
    Path base = at.child(*rel);
    auto add = [&](const Path& p, const pf::Json& value) {
        pf::OptError error;
        // What the back end holds is taken whatever its paths' length (a client caps only what it writes).
        auto node =
            pf::tree::nodeFromJson(value, p, pf::tree::ValueContext{0, nullptr, pf::tree::kNoPathBytesCap}, error);
        if (error) return false;
        changes.emplace_back(p, std::move(node));
        return true;
    };
    const pf::Json& data = body["data"];
    if (event == "put") return add(base, data);
    if (!data.is_object()) return false;
    for (auto it = data.begin(); it != data.end(); ++it) {
        auto key = Path::parse(it.key());
        if (!key || key->empty() || !add(base.child(*key), it.value())) return false;
    }
    return true;
}

struct ListenStream {
    Path path;
    std::optional<ListenQuery> query;  // sent as the request's query parameters
    std::uint64_t connection = 0;
    std::uint64_t id = 0;  // the client's number for this listen, echoed in what it delivers
    std::shared_ptr<pf::http::TransferControl> control;  // of the current attempt
    std::uint64_t lastSeq = 0;  // the newest commit whose events were delivered, on this attempt
    bool ended = false;         // unlistened, refused, or its connection has gone
    std::uint64_t attempts = 0;          // started; a reopening planned for an earlier one is dropped
    std::chrono::milliseconds delay{0};  // before the next reopening; doubles each time
    bool awaitsToken = false;            // reopened as soon as the client gives a new token
};

// What one attempt of a listen gathers from its stream, on the link's loop.
struct ListenAttempt {
    pf::http::EventStreamParser parser;
    bool first = true;
    pf::Json pieces;  // of the first data, while it comes in pieces
    bool tokenRevoked = false;
    std::string refusal;
};

// A listen's query as the served protocol's parameters ("?orderBy=...&limitToLast=..."; nothing without one).
std::string queryParameters(const std::optional<ListenQuery>& query) {
    if (!query) return {};
    std::string orderBy;
    switch (query->order.kind) {
        case pf::tree::OrderSpec::Kind::Key: orderBy = "$key"; break;
        case pf::tree::OrderSpec::Kind::Value: orderBy = "$value"; break;
        case pf::tree::OrderSpec::Kind::Child:
            for (const auto& key : query->order.childPath.keys()) orderBy += (orderBy.empty() ? "" : "/") + key;
            break;
    }
    std::string out = "?orderBy=" + pf::http::percentEncode(pf::Json(orderBy).dump());
    auto add = [&](const char* name, const pf::Json& value) {
        out += std::string("&") + name + "=" + pf::http::percentEncode(value.dump());
    };
    if (query->startAt) add("startAt", *query->startAt);
    if (query->startAfter) add("startAfter", *query->startAfter);
    if (query->endAt) add("endAt", *query->endAt);
    if (query->endBefore) add("endBefore", *query->endBefore);
    if (query->startKey) add("startKey", *query->startKey);
    if (query->endKey) add("endKey", *query->endKey);
    if (query->limitToFirst) add("limitToFirst", *query->limitToFirst);
    if (query->limitToLast) add("limitToLast", *query->limitToLast);
    return out;
}

class DatabaseCore : public std::enable_shared_from_this<DatabaseCore> {
public:
    explicit DatabaseCore(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    const Link& link() const { return *link_; }
    std::int64_t serverClockAheadMillis() const { return serverClockAhead_; }

    void setReceiver(std::weak_ptr<DatabaseReceiver> receiver) {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(receiver);
        // Request ids are the receiver's: a new one names its writes afresh.
        writerId_ = pf::crypto::randomAlphanumeric(22);
    }

    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        setTokenLocked(std::move(idToken));
        wanted_ = true;
        startThreadLocked([](DatabaseCore& core) { core.sessionLoop(); }, sessionThread_);
        if (sessionId_) {
            if (connection_) endConnectionLocked();
            connection_ = nextConnection_++;
            return connection_;
        }
        changed_.notify_all();
        return std::nullopt;
    }

    void send(Req r) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        switch (r.kind) {
            case Req::Kind::Disconnect:
                if (connection_ && *connection_ == r.connection) {
                    endConnectionLocked();
                    wanted_ = false;
                    sessionId_.reset();
                    if (sessionControl_) sessionControl_->cancel();  // the back end runs its on-disconnect writes
                }
                break;
            case Req::Kind::SetAuth:
                setTokenLocked(std::move(r.idToken));
                break;
            case Req::Kind::Listen: {
                if (!connection_ || *connection_ != r.connection) break;
                endListenLocked(r.path, r.listenId);
                auto stream = std::make_shared<ListenStream>();
                stream->path = r.path;
                stream->query = std::move(r.query);
                stream->connection = r.connection;
                stream->id = r.listenId;
                stream->delay = link_->options.reconnectMin;
                listens_[r.listenId] = stream;
                startListenLocked(stream);
                break;
            }
            case Req::Kind::Unlisten:
                if (connection_ && *connection_ == r.connection) endListenLocked(r.path, r.listenId);
                break;
            case Req::Kind::Get:
                getLocked(std::move(r));
                break;
            case Req::Kind::Write:
            case Req::Kind::OnDisconnect:
                writes_.push_back(std::move(r));
                startThreadLocked([](DatabaseCore& core) { core.writeLoop(); }, writerThread_);
                changed_.notify_all();
                break;
        }
    }

    // Ends every stream and thread; waits a little for the threads and transfers, which hold this object.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        endConnectionLocked();
        if (sessionControl_) sessionControl_->cancel();
        if (writeControl_) writeControl_->cancel();
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(3), [&] { return running_ == 0; });
    }

private:
    // ---- shared state ----------------------------------------------------------------

    void deliverLocked(Msg m) {
        deliveries_->async([receiver = receiver_, m = std::move(m)] {
            if (auto r = receiver.lock()) r->receive(m);
        });
    }

    void setTokenLocked(std::optional<std::string> token) {
        if (token == token_) return;
        token_ = std::move(token);
        ++tokenGeneration_;
        // Listens carry the token they were opened with: open them again with the new one.
        for (auto& [id, stream] : listens_) {
            if (stream->awaitsToken)
                startListenLocked(stream);
            else if (stream->control)
                stream->control->cancel();
        }
        changed_.notify_all();
    }

    // The listen of that number; without one, every listen of the path.
    void endListenLocked(const Path& path, std::uint64_t id) {
        std::erase_if(listens_, [&](auto& entry) {
            ListenStream& stream = *entry.second;
            if (id ? entry.first != id : stream.path != path) return false;
            stream.ended = true;
            if (stream.control) stream.control->cancel();
            return true;
        });
        changed_.notify_all();
    }

    void endConnectionLocked() {
        connection_.reset();
        for (auto& [id, stream] : listens_) {
            stream->ended = true;
            if (stream->control) stream->control->cancel();
        }
        listens_.clear();
        changed_.notify_all();
    }

    // The session is gone (or cannot carry requests any more): the client hears it once.
    void loseConnectionLocked() {
        if (connection_) {
            auto lost = *connection_;
            endConnectionLocked();
            Msg m;
            m.kind = Msg::Kind::ConnectionLost;
            m.connection = lost;
            deliverLocked(std::move(m));
        }
        sessionId_.reset();
        if (sessionControl_) sessionControl_->cancel();
    }

    template <class Loop>
    void startThreadLocked(Loop loop, bool& running) {
        if (running) return;
        running = true;
        ++running_;
        std::thread([self = shared_from_this(), loop] {
            loop(*self);
            self->threadEnded();
        }).detach();
    }

    void threadEnded() {
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
    }

    pf::http::Request streamRequest(const std::string& pathAndQuery, const std::optional<std::string>& token,
                                    std::shared_ptr<pf::http::TransferControl> control) const {
        auto request = link_->request(pf::http::Method::Get, pathAndQuery, token);
        request.headers.set("Accept", "text/event-stream");
        request.timeout = std::chrono::milliseconds(0);
        request.idleTimeout = link_->options.streamIdle;
        request.control = std::move(control);
        return request;
    }

    // Waits out a reconnection delay (or until stopped or `until` holds); the next delay doubles.
    template <class Until>
    void backOff(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds& delay, Until until) {
        changed_.wait_for(lock, delay, [&] { return stopping_ || until(); });
        delay = std::min(delay * 2, link_->options.reconnectMax);
    }

    // ---- the session -----------------------------------------------------------------

    void sessionLoop() {
        auto delay = link_->options.reconnectMin;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!wanted_) {
                changed_.wait(lock);
                continue;
            }
            auto control = std::make_shared<pf::http::TransferControl>();
            sessionControl_ = control;
            lock.unlock();

            // Opened for nobody: the session is only the connection, whose on-disconnect writes are judged
            // by the token that registers each. A token the back end no longer takes must not keep the
            // client from connecting and hearing that (with the listens that carry it).
            bool opened = false;
            std::string refusal;
            pf::http::EventStreamParser parser;
            auto request = streamRequest("/.session", std::nullopt, control);
            request.idleTimeout = link_->options.sessionIdle;
            request.onBodyChunk = [&](const pf::http::Response& head, std::string_view chunk) {
                if (head.statusCode != 200) {
                    refusal.append(chunk);
                    return refusal.size() < 65536;
                }
                return parser.feed(chunk, [&](const pf::http::ServerSentEvent& e) {
                    if (e.event != "session" || opened) return;
                    auto body = pf::Json::parse(e.data, nullptr, false);
                    if (body.is_discarded() || !body.is_object() || !body.contains("id") || !body["id"].is_string()) {
                        pf::logLine("network database: a session event without an id was skipped");
                        return;
                    }
                    std::lock_guard guard(mutex_);
                    if (control->cancelled() || stopping_) return;
                    opened = true;
                    sessionId_ = body["id"].get<std::string>();
                    // What the server's clock reads against ours (late by the event's travel, so a deadline
                    // given in it is early by that much, never late).
                    if (body.contains("serverTime") && body["serverTime"].is_number_integer())
                        serverClockAhead_ = body["serverTime"].get<std::int64_t>() - pf::now().millis;
                    Msg m;
                    m.kind = Msg::Kind::BackendAvailable;
                    deliverLocked(std::move(m));
                });
            };
            auto response = link_->client->perform(request);

            lock.lock();
            if (sessionControl_ == control) sessionControl_.reset();
            bool closedOnRequest = control->cancelled() && !wanted_;
            if (opened && !closedOnRequest) {
                loseConnectionLocked();
                delay = link_->options.reconnectMin;
            }
            if (!opened && response.statusCode != 0 && response.statusCode != 200) {
                pf::logLine("network database: the session was refused (HTTP " +
                            std::to_string(response.statusCode) + "): " + errorText(refusal));
            }
            if (stopping_) break;
            if (closedOnRequest) continue;
            backOff(lock, delay, [&] { return !wanted_; });
        }
        sessionThread_ = false;
    }

    // ---- listens -----------------------------------------------------------------------

    // Opens the listen's stream (again) with the current token, on the link's loop.
    void startListenLocked(const std::shared_ptr<ListenStream>& stream) {
        if (stopping_ || stream->ended) return;
        ++stream->attempts;
        stream->awaitsToken = false;
        auto control = std::make_shared<pf::http::TransferControl>();
        stream->control = control;
        stream->lastSeq = 0;
        auto attempt = std::make_shared<ListenAttempt>();
        // A listen's first data is one event of the whole location: one larger than the stream takes would be
        // asked for again and refused for good.
        attempt->parser.maxPendingBytes = link_->options.maxListenEventBytes;
        auto request = streamRequest(databaseUrlPath(stream->path) + queryParameters(stream->query), token_, control);
        request.onBodyChunk = [self = shared_from_this(), stream, control, attempt](const pf::http::Response& head,
                                                                                   std::string_view chunk) {
            ListenAttempt& a = *attempt;
            if (head.statusCode != 200) {
                a.refusal.append(chunk);
                return a.refusal.size() < 65536;
            }
            bool go = true;
            bool parsed = a.parser.feed(chunk, [&](const pf::http::ServerSentEvent& e) {
                if (!go) return;
                go = self->listenEvent(*stream, *control, e, a.first, a.pieces, a.tokenRevoked);
            });
            return parsed && go;
        };
        ++running_;
        link_->client->send(
            std::move(request),
            [self = shared_from_this(), stream, control, attempt, generation = tokenGeneration_](pf::http::Response response) {
                self->listenEnded(stream, *control, *attempt, generation, response);
            },
            pf::globalQueue());
    }

    // An attempt's stream has ended: the listen opens again (at once, after a pause or with the next token),
    // or is refused for good.
    void listenEnded(const std::shared_ptr<ListenStream>& stream, const pf::http::TransferControl& control,
                     const ListenAttempt& attempt, std::uint64_t generation, const pf::http::Response& response) {
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
        if (stopping_ || stream->ended) return;
        std::string text = errorText(attempt.refusal);
        bool tokenRefused = (response.statusCode == 401 || response.statusCode == 403) && isTokenRefusal(text);
        if (attempt.tokenRevoked || tokenRefused) {
            // Reopened with the next token the client is given (or the same one again, later).
            tokenNotAcceptedLocked(generation, attempt.tokenRevoked ? "credential is no longer valid" : text);
            if (tokenGeneration_ != generation) return startListenLocked(stream);
            stream->awaitsToken = true;
            return reopenLaterLocked(stream);
        }
        if (response.statusCode != 0 && response.statusCode != 200) {
            if (isNotNow(response.statusCode)) return reopenLaterLocked(stream);
            auto code = response.statusCode == 401 || response.statusCode == 403 ? pf::tree::kErrorPermissionDenied
                                                                                 : pf::tree::kErrorInvalidQuery;
            return revokeLocked(*stream, pf::tree::makeError(code, text.empty() ? "Permission denied" : text));
        }
        if (control.cancelled()) return startListenLocked(stream);  // a new token: open again at once
        reopenLaterLocked(stream);
    }

    // After the stream's reconnection delay, which doubles up to the most.
    void reopenLaterLocked(const std::shared_ptr<ListenStream>& stream) {
        auto delay = stream->delay;
        stream->delay = std::min(delay * 2, link_->options.reconnectMax);
        pf::after(delay, pf::globalQueue(), [weak = weak_from_this(), stream, attempts = stream->attempts] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            if (stream->attempts == attempts) self->startListenLocked(stream);
        });
    }

    // One event of a listen; false ends the stream. A large location's first data comes in pieces (a put,
    // then patches, all but the last marked "more"): they are gathered in `pieces` and delivered as one put
    // when the last comes, so observers never see part of it and the listen loads only then. What was
    // gathered goes with the attempt when it ends.
    bool listenEvent(ListenStream& stream, const pf::http::TransferControl& control, const pf::http::ServerSentEvent& e,
                     bool& first, pf::Json& pieces, bool& tokenRevoked) {
        std::lock_guard lock(mutex_);
        if (control.cancelled() || stream.ended || stopping_) return false;
        auto seq = parseSequence(e.id);
        if (e.event == "put" || e.event == "patch") {
            auto body = pf::Json::parse(e.data, nullptr, false);
            bool piece = first && body.is_object() && body.contains("more") && body["more"] == true;
            if (first && (piece || !pieces.is_null()) && !gatherPiece(e.event, body, pieces)) {
                // A piece out of place: this attempt's first data cannot be trusted; the listen opens again.
                pf::logLine("network database: a malformed piece of a listen's first data; listening again");
                return false;
            }
            if (piece) return true;  // its number, if any, is taken with the last piece
            const pf::Json* event = &body;
            pf::Json whole;
            if (!pieces.is_null()) {
                whole = pf::Json{{"path", "/"}, {"data", std::move(pieces)}};
                pieces = nullptr;
                event = &whole;
            }
            Msg m;
            m.kind = Msg::Kind::Data;
            m.connection = stream.connection;
            m.listen = stream.path;
            m.listenId = stream.id;
            m.seq = seq.value_or(0);
            const std::string kind = event == &whole ? "put" : e.event;
            if (body.is_discarded() || !eventChanges(stream.path, kind, *event, m.changes)) {
                pf::logLine("network database: a malformed " + e.event + " event was skipped");
            } else {
                if (first && kind == "put") m.listenComplete = stream.path;
                first = false;
                deliverLocked(std::move(m));
            }
        } else if (e.event == "cancel") {
            revokeLocked(stream, pf::tree::makeError(pf::tree::kErrorPermissionDenied, "Permission denied"));
            return false;
        } else if (e.event == "auth_revoked") {
            tokenRevoked = true;
            return false;
        }
        if (seq && *seq > stream.lastSeq) {
            stream.lastSeq = *seq;
            changed_.notify_all();
        }
        return true;
    }

    // Adds a piece of a listen's first data (a put opens, patches of its children follow); false when it is
    // not one.
    static bool gatherPiece(const std::string& event, pf::Json& body, pf::Json& pieces) {
        if (!body.contains("path") || body["path"] != "/" || !body.contains("data") || !body["data"].is_object())
            return false;
        if (event == "put") {
            if (!pieces.is_null()) return false;
            pieces = std::move(body["data"]);
            return true;
        }
        if (pieces.is_null()) return false;
        for (auto it = body["data"].begin(); it != body["data"].end(); ++it) pieces[it.key()] = std::move(it.value());
        return true;
    }

    // The client hears once per token that the back end no longer takes it, and may give a fresh one.
    void tokenNotAcceptedLocked(std::uint64_t generation, const std::string& why) {
        if (generation != tokenGeneration_ || revokedGeneration_ == generation || !connection_) return;
        revokedGeneration_ = generation;
        Msg m;
        m.kind = Msg::Kind::AuthRevoked;
        m.connection = *connection_;
        m.error = pf::tree::makeError(pf::tree::kErrorPermissionDenied, why);
        deliverLocked(std::move(m));
    }

    void revokeLocked(ListenStream& stream, pf::Error error) {
        stream.ended = true;
        auto it = listens_.find(stream.id);
        if (it != listens_.end() && it->second.get() == &stream) listens_.erase(it);
        if (!connection_ || *connection_ != stream.connection) return;
        Msg m;
        m.kind = Msg::Kind::ListenRevoked;
        m.connection = stream.connection;
        m.path = stream.path;
        m.listenId = stream.id;
        m.error = std::move(error);
        deliverLocked(std::move(m));
        changed_.notify_all();
    }

    // ---- one-shot reads --------------------------------------------------------------------

    // A read of a query's window (a page of older messages): one GET, its data never part of a listen's.
    void getLocked(Req r) {
        auto request = link_->request(pf::http::Method::Get, databaseUrlPath(r.path) + queryParameters(r.query), token_);
        request.timeout = kDatabaseWriteTimeout;
        request.maxBodyBytes = link_->options.maxListenEventBytes;
        ++running_;
        link_->client->send(
            std::move(request),
            [self = shared_from_this(), r = std::move(r)](pf::http::Response response) {
                Msg m;
                m.kind = Msg::Kind::GetResult;
                m.connection = r.connection;
                m.requestId = r.requestId;
                m.path = r.path;
                auto body = response.statusCode == 200 ? jsonBody(response) : std::nullopt;
                pf::OptError error;
                if (body) {
                    m.current = pf::tree::nodeFromJson(
                        *body, r.path, pf::tree::ValueContext{0, nullptr, pf::tree::kNoPathBytesCap}, error);
                }
                if (response.statusCode == 401 || response.statusCode == 403) {
                    m.error = pf::tree::makeError(pf::tree::kErrorPermissionDenied, "Permission denied");
                } else if (!body || error) {
                    m.error = pf::tree::makeError(pf::tree::kErrorDisconnected, "The read was not answered");
                }
                std::lock_guard lock(self->mutex_);
                --self->running_;
                self->changed_.notify_all();
                if (!self->stopping_) self->deliverLocked(std::move(m));
            },
            pf::globalQueue());
    }

    // ---- writes --------------------------------------------------------------------------

    pf::http::Request writeRequest(const Req& r, const std::string& session, const std::optional<std::string>& token) {
        using pf::http::Method;
        if (r.kind == Req::Kind::OnDisconnect) {
            std::string at = databaseUrlPath(r.path) + "?onDisconnect=" + pf::http::percentEncode(session);
            switch (r.onDisconnect) {
                case OnDisconnectKind::Cancel: return link_->request(Method::Delete, at + "&cancel=true", token);
                case OnDisconnectKind::Update: return link_->jsonRequest(Method::Patch, at, token, r.value);
                case OnDisconnectKind::Set:
                    if (r.value.is_null()) return link_->request(Method::Delete, at, token);
                    return link_->jsonRequest(Method::Put, at, token, r.value);
            }
        }
        pf::http::Request request;
        if (r.ops.size() == 1) {
            const auto& [path, value] = r.ops.front();
            std::string at = databaseUrlPath(path) + "?print=silent";
            request = value.is_null() ? link_->request(Method::Delete, at, token)
                                      : link_->jsonRequest(Method::Put, at, token, value);
            if (r.expected) request.headers.set("if-match", databaseEtag(*r.expected));
        } else {
            // One multi-path update at the locations' deepest common ancestor.
            std::vector<std::string> common = r.ops.front().first.keys();
            for (const auto& [path, value] : r.ops) {
                std::size_t n = 0;
                while (n < common.size() && n < path.size() && common[n] == path[n]) ++n;
                common.resize(n);
            }
            Path base(common);
            pf::Json body = pf::Json::object();
            for (const auto& [path, value] : r.ops) {
                std::string rel = path.sub(base.size()).toString().substr(1);
                body[rel] = value;
            }
            request = link_->jsonRequest(Method::Patch, databaseUrlPath(base) + "?print=silent", token, body);
        }
        request.headers.set(kDatabaseWriteIdHeader, writerId_ + "-" + std::to_string(r.requestId));
        request.timeout = kDatabaseWriteTimeout;
        if (r.deadline) {
            // The server applies it only until the client's deadline, in the server's clock: a write its member
            // was told failed is never applied later (a frozen server that resumes, bytes held on the way).
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - SteadyClock::now());
            std::int64_t applyBy = pf::now().millis + serverClockAhead_ + left.count();
            request.headers.set(kDatabaseWriteDeadlineHeader, std::to_string(std::max<std::int64_t>(applyBy, 0)));
        }
        return request;
    }

    Msg writeAnswer(const Req& r, const pf::http::Response& response) {
        Msg m;
        m.kind = r.kind == Req::Kind::Write ? Msg::Kind::WriteResult : Msg::Kind::OnDisconnectResult;
        m.connection = r.connection;
        m.requestId = r.requestId;
        if (response.statusCode >= 200 && response.statusCode < 300) return m;
        if (response.statusCode == 412 && r.kind == Req::Kind::Write) {
            m.stale = true;
            auto current = jsonBody(response);
            pf::OptError error;
            if (current)
                m.current =
                    pf::tree::nodeFromJson(*current, r.ops.front().first,
                                           pf::tree::ValueContext{0, nullptr, pf::tree::kNoPathBytesCap}, error);
            if (!current || error) m.error = pf::tree::makeError(pf::tree::kErrorDataStale, "unreadable current value");
            return m;
        }
        // Reached the server after its deadline, unapplied: as if no answer had come in time.
        if (r.deadline && response.statusCode == 408)
            m.error = pf::tree::makeError(pf::tree::kErrorDisconnected, errorText(response.text()));
        else
            m.error = writeError(response);
        return m;
    }

    // Until every listen of the connection that the write touches has delivered its commit's events.
    void waitForCommitEvents(std::unique_lock<std::mutex>& lock, const Req& r, std::uint64_t seq) {
        auto touches = [&](const Path& listened) {
            for (const auto& [path, value] : r.ops)
                if (listened.overlaps(path)) return true;
            return false;
        };
        changed_.wait_for(lock, link_->options.ackWait, [&] {
            if (stopping_ || !connection_ || *connection_ != r.connection) return true;
            for (const auto& [id, stream] : listens_)
                if (!stream->ended && stream->lastSeq < seq && touches(stream->path)) return false;
            return true;
        });
    }

    void writeLoop() {
        std::unique_lock lock(mutex_);
        auto busyDelay = link_->options.reconnectMin;
        while (!stopping_) {
            if (writes_.empty()) {
                changed_.wait(lock);
                continue;
            }
            Req r = std::move(writes_.front());
            writes_.pop_front();
            // A request of an ended connection: the client sends it again on its next one.
            if (!connection_ || *connection_ != r.connection) continue;
            if (r.kind == Req::Kind::Write) {
                // The client sends its unanswered writes again in their order: an answer kept for an
                // earlier one is no longer asked for.
                answeredWhileAway_.erase(answeredWhileAway_.begin(), answeredWhileAway_.lower_bound(r.requestId));
                auto answered = answeredWhileAway_.find(r.requestId);
                if (answered != answeredWhileAway_.end()) {
                    auto [m, seq] = std::move(answered->second);
                    answeredWhileAway_.erase(answered);
                    m.connection = r.connection;
                    if (seq && !m.error && !m.stale) waitForCommitEvents(lock, r, *seq);
                    if (connection_ && *connection_ == r.connection) deliverLocked(std::move(m));
                    continue;
                }
            }
            if (!sessionId_) continue;
            if (r.kind == Req::Kind::Write && r.ops.empty()) {
                pf::http::Response empty;
                empty.statusCode = 200;
                deliverLocked(writeAnswer(r, empty));
                continue;
            }
            // A write sent only while connected, given up by the client: never sent late, nor waited for past it.
            auto left = r.deadline ? std::chrono::ceil<std::chrono::milliseconds>(*r.deadline - SteadyClock::now())
                                   : std::chrono::milliseconds::max();
            if (left.count() <= 0) continue;
            auto request = writeRequest(r, *sessionId_, token_);
            request.timeout = std::min(request.timeout, left);
            auto control = std::make_shared<pf::http::TransferControl>();
            writeControl_ = control;
            request.cancelled = [control] { return control->cancelled(); };
            lock.unlock();
            auto response = link_->client->perform(request);
            lock.lock();
            writeControl_.reset();
            if (stopping_) break;
            if (response.statusCode == 503) {
                // Not carried out now (the server is busy, or this write's first sending is still being
                // applied): this write's answer alone, not the connection's. It goes again on the same
                // connection after a pause, in its place, until the connection ends or its deadline passes;
                // its write id keeps a sending that did apply from applying twice.
                auto pause = busyDelay;
                if (r.deadline) pause = std::min(pause, left);
                changed_.wait_for(lock, pause, [&] { return stopping_ || !connection_ || *connection_ != r.connection; });
                busyDelay = std::min(busyDelay * 2, link_->options.reconnectMax);
                writes_.push_front(std::move(r));
                continue;
            }
            busyDelay = link_->options.reconnectMin;
            if (isUnreachable(response)) {
                if (r.deadline && pf::http::isTimeout(response.error)) continue;  // given up at its deadline
                // Not carried out, or not known to be: the connection is given up and the client sends
                // its unanswered writes again on the next one, in their order.
                if (connection_ && *connection_ == r.connection) loseConnectionLocked();
                continue;
            }
            Msg m = writeAnswer(r, response);
            auto seq = parseSequence(response.headers.get("X-Pendrake-Seq"));
            if (seq && !m.error && !m.stale) waitForCommitEvents(lock, r, *seq);
            if (connection_ && *connection_ == r.connection) {
                deliverLocked(std::move(m));
            } else if (r.kind == Req::Kind::Write && !r.deadline) {
                answeredWhileAway_[r.requestId] = {std::move(m), seq};
                if (answeredWhileAway_.size() > kMaxAnsweredWhileAway) answeredWhileAway_.erase(answeredWhileAway_.begin());
            }
        }
        writerThread_ = false;
    }

    std::shared_ptr<Link> link_;
    std::shared_ptr<pf::DispatchQueue> deliveries_ = pf::makeSerialQueue("network-database");

    std::mutex mutex_;
    std::condition_variable changed_;
    std::weak_ptr<DatabaseReceiver> receiver_;
    bool stopping_ = false;
    int running_ = 0;  // threads and listen transfers, which hold this object
    bool sessionThread_ = false;
    bool writerThread_ = false;

    std::optional<std::string> token_;
    std::uint64_t tokenGeneration_ = 0;
    std::uint64_t revokedGeneration_ = ~std::uint64_t(0);
    bool wanted_ = false;  // connect() was called and no Disconnect since
    std::shared_ptr<pf::http::TransferControl> sessionControl_;
    std::optional<std::string> sessionId_;  // while the session stream is open
    std::atomic<std::int64_t> serverClockAhead_{0};  // server time less ours (ms), as the last session opened
    std::optional<std::uint64_t> connection_;
    std::uint64_t nextConnection_ = 1;
    std::map<std::uint64_t, std::shared_ptr<ListenStream>> listens_;  // by the client's listen number

    std::string writerId_ = pf::crypto::randomAlphanumeric(22);
    std::deque<Req> writes_;
    std::shared_ptr<pf::http::TransferControl> writeControl_;
    // Answers (with their commits) to writes whose connection was given up before they came, by request id,
    // for the second sending. Losing one costs a request: the back end answers a repeat as the first.
    static constexpr std::size_t kMaxAnsweredWhileAway = 256;
    std::map<std::uint64_t, std::pair<Msg, std::optional<std::uint64_t>>> answeredWhileAway_;
};

class NetworkDatabase : public DatabaseTransport {
public:
    explicit NetworkDatabase(std::shared_ptr<Link> link) : core_(std::make_shared<DatabaseCore>(std::move(link))) {}
    ~NetworkDatabase() override { core_->stop(); }

    std::string databaseUrl() const override { return core_->link().options.baseUrl; }
    void setReceiver(std::weak_ptr<DatabaseReceiver> receiver) override { core_->setReceiver(std::move(receiver)); }
    std::optional<std::uint64_t> connect(std::optional<std::string> idToken) override {
        return core_->connect(std::move(idToken));
    }
    void send(DatabaseRequest request) override { core_->send(std::move(request)); }
    std::int64_t serverClockAheadMillis() const override { return core_->serverClockAheadMillis(); }
    bool servesQueries() const override { return true; }

private:
    std::shared_ptr<DatabaseCore> core_;
};

}  // namespace

}  // namespace cloud::net

namespace cloud {

std::shared_ptr<DatabaseTransport> networkDatabase(NetworkOptions options) {
    pf::OptError error;
    auto link = net::makeLink(std::move(options), &error);
    if (!link) {
        pf::logLine("network database: " + error->description);
        return nullptr;
    }
    return std::make_shared<net::NetworkDatabase>(std::move(link));
}

}  // namespace cloud
