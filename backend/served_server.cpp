/*
 * Runs the HTTP server: it listens on a socket, hands each accepted connection to one of several
 * I/O threads and keeps the tables that decide which connections and event streams may stay.
 * Request targets are decoded here and matched against a route list, whose handlers run with
 * exceptions turned into 500 answers. Routes, connections, waiting places and stream queue totals
 * share one mutex, and sessions picked for closing are collected under it and aborted after it is
 * released. start() binds before it creates pools and threads, so a failed start can be tried
 * again. stop() depends on its order: close connections, join the pools, close the scheduler, stop
 * the I/O threads, then drain what is left.
 */
#include "backend/served_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "backend/account_service.h"
#include "backend/served_event_session.h"
#include "backend/served_h2_session.h"
#include "backend/served_http_session.h"
#include "backend/served_server_parts.h"
#include "backend/served_tunnel_session.h"
#include "backend/served_upload_session.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

// Handlers that large requests (a large body, a large answer) may take at once: three in four, at least
// one kept for small ones (with one handler, no cap).
std::size_t largeHandlers(std::size_t handlers) { return handlers > 1 ? handlers - std::max<std::size_t>(1, handlers / 4) : 0; }

// A code missing from the list still gets a phrase, so the status line keeps its three parts: 418
// gives "HTTP/1.1 418 Status".
const char* servedReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// ALPN: HTTP/2 for clients that offer it, HTTP/1.1 for the others.
int servedSelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                         unsigned int inLength, void*) {
    // The ALPN wire form: each name follows a byte with its length, 2 for h2 and 8 for http/1.1.
    // The order is our preference, since the first entry the client also offers is chosen. It is
    // static because the chosen pointer may point into it after the callback returns.
    static constexpr unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // With no name in common the handshake goes on without a protocol; servedSpeaksH2 then finds
    // length 0 and answers false.
    if (SSL_select_next_proto(&chosen, outLength, kOurs, sizeof kOurs, in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// A CR or LF would end the header line early and let the rest of the value pass as another header
// or as the body.
bool servedHeaderValueSafe(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// A negative bodyBytes leaves Content-Length out, for a body whose length is not declared, while 0
// writes "Content-Length: 0". The body is not added here; it follows the returned text directly.
std::string servedResponseHead(int status, const std::string& contentType, std::int64_t bodyBytes,
                               const std::map<std::string, std::string>& headers, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + servedReasonPhrase(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    if (bodyBytes >= 0) head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    // A name or value that fails the check costs only its own header; the rest of the head is
    // still written.
    for (const auto& [k, v] : headers)
        if (servedHeaderValueSafe(k) && servedHeaderValueSafe(v)) head += k + ": " + v + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// Meaningful only after the TLS handshake. With nothing agreed on, protocol stays null and length
// 0, and the length test keeps memcmp from reading it.
bool servedSpeaksH2(ServedTlsStream& stream) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool servedIEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Finds part anywhere, not as a whole list item: "upgrade" is found in "keep-alive, Upgrade" and
// also inside a longer word. An empty part is found in every text.
bool servedContainsI(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (servedIEquals(text.substr(i, part.size()), part)) return true;
    return false;
}

// Decodes in one pass, so the result is not decoded again: "%2541" becomes "%41", not "A". A
// cut-off or non-hex escape fails the whole text instead of being kept as it stands. A plus
// becomes a space only where the caller asks, as for queries; in a path it stays a plus.
std::optional<std::string> servedPercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" has
            // size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            int h = hex(text[i + 1]), l = hex(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            // For "%2F", h is 2 and l is 15, giving 47, the slash.
            out.push_back(static_cast<char>(h * 16 + l));
            // Skips the two digits; the loop's own step skips the percent sign.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Fills in the request and returns nothing on success, or returns the 400 to send. The target is
// split at the first '?' before decoding, so an escaped "%3F" stays part of the path. On a
// malformed query the path and earlier parameters are already set, so the request must not be used
// after an error.
std::optional<HttpResponse> servedTakeTarget(std::string_view target, HttpRequest& request) {
    auto q = target.find('?');
    auto path = servedPercentDecode(target.substr(0, q));
    // Checked after decoding, so an escaped "%00" is caught too. Targets that do not start with a
    // slash, such as "*" or a full URL, are refused.
    if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
        return HttpResponse::error(400, "Malformed request target.");
    request.path = *path;
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        // Moves past this part before looking at it, so the skip of an empty part below still
        // advances. "a=1&&b" gives a with "1", an empty part that is skipped, and b with an empty
        // value.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first '=' separates: "a=b=c" is key "a" with value "b=c".
        auto eq = part.find('=');
        auto key = servedPercentDecode(part.substr(0, eq), true);
        auto value = servedPercentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
        if (!key || !value) return HttpResponse::error(400, "Malformed query.");
        request.params.emplace(std::move(*key), std::move(*value));
    }
    return std::nullopt;
}

// For paths that match a flat error pattern, turns {"error":{"message":"x"}} into {"error":"x"};
// other fields of the body are dropped. The body's length changes, so a Content-Length must be
// taken after this call.
void ServedServer::Impl::shapeError(std::string_view target, HttpResponse& response) const {
    if (response.status < 400 || target.empty()) return;
    auto path = servedPercentDecode(target.substr(0, target.find('?')));
    {
        // Patterns can be added while requests run, so they are read under the mutex; the JSON
        // work below needs no lock.
        std::lock_guard lock(mutex);
        if (!path || std::none_of(flatErrorPaths.begin(), flatErrorPaths.end(),
                                  [&](const std::regex& p) { return std::regex_match(*path, p); }))
            return;
    }
    // Parsing is told not to throw: a body that is not JSON is no object and goes out unchanged.
    auto body = pf::Json::parse(response.body, nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return;
    // The conditional yields a copy of the message, kept alive by the reference, so it depends on
    // neither branch's source.
    const pf::Json& message = body["error"].contains("message") ? body["error"]["message"] : pf::Json();
    if (message.is_string()) response.body = pf::Json{{"error", message}}.dump();
}

// Runs the stream handler, the route's handler or the fallback, in that order of choice. opened
// becomes true only when a stream handler answered 200; any other status is an ordinary response
// to send. The request may be moved away, so the caller must not read it afterwards.
HttpResponse ServedServer::Impl::runRoute(const ServedRoute* route, HttpRequest&& request,
                                          const std::shared_ptr<EventStream>& stream, bool& opened) const {
    opened = false;
    try {
        // A stream requires a route with a stream handler: route is used here without a null
        // check.
        if (stream) {
            HttpResponse response = route->stream(request, stream);
            opened = response.status == 200;
            return response;
        }
        if (route) return route->handler(request);
        if (fallback) return fallback->dispatch(std::move(request));
        return HttpResponse::error(404, "Not found.");
    } catch (const std::exception&) {
        opened = false;
        return HttpResponse::error(500, "Internal error.");
    }
}

// Whatever build had filled in before it threw is replaced by the 500, so no half-built response
// gets out.
HttpResponse ServedServer::Impl::buildLarge(std::function<void(HttpResponse&)>& build) {
    HttpResponse built;
    try {
        build(built);
    } catch (const std::exception&) {
        built = HttpResponse::error(500, "Internal error.");
    }
    // Emptying the function destroys what it captured now, on this thread, after success and
    // failure alike, instead of when the caller's variable goes.
    build = nullptr;
    return built;
}

HttpResponse ServedServer::Impl::runElsewhere(std::function<HttpResponse()>& rest) {
    HttpResponse made;
    try {
        made = rest();
    } catch (const std::exception&) {
        made = HttpResponse::error(500, "Internal error.");
    }
    // As in buildLarge, the captures are released here whether or not the call threw.
    rest = nullptr;
    return made;
}

// Runs the items in order as one job on a handler thread. An exception ends only its own item; the
// later ones still run.
void ServedServer::Impl::runOffIo(std::vector<std::function<void()>> work) {
    auto run = [work = std::move(work)] {
        for (const auto& w : work) {
            try {
                w();
            } catch (const std::exception&) {
            }
        }
    };
    // post() is given a copy of run, so when there is no scheduler yet, or it is closed, the same
    // work runs on the calling thread and is not lost.
    if (!scheduler || !scheduler->post(run)) run();
}

// The first route in list order that fits wins, so the position addRoute gave it matters. The
// returned pointer keeps the route alive if it is removed meanwhile. match holds iterators into
// path, so path must stay unchanged for as long as match is read.
std::shared_ptr<ServedRoute> ServedServer::Impl::findRoute(const std::string& method, const std::string& path,
                                                           bool eventStream, bool upgrade, std::smatch& match) const {
    std::lock_guard lock(mutex);
    for (const auto& r : routes) {
        bool streamRoute = static_cast<bool>(r->stream);
        // An upgrade route takes only GETs that ask to upgrade, a stream route only GETs (and, if
        // so marked, only those asking for an event stream), any other route its exact method. An
        // upgrade request that fits no upgrade route can still reach an ordinary GET route.
        if (r->upgrade ? !upgrade || method != "GET"
                       : streamRoute ? (method != "GET" || (r->eventStreamOnly && !eventStream))
                                     : r->method != method)
            continue;
        if (std::regex_match(path, match, r->pattern)) return r;
    }
    return nullptr;
}

// Gives the connection a place, closing at most one other to make room, or returns false and
// changes no table. On success waitKey names its entry among the waiting connections.
bool ServedServer::Impl::enter(ServedSession* conn, const std::weak_ptr<ServedSession>& weak,
                               const std::string& client, std::optional<WaitKey>& waitKey) {
    // Declared outside the locked block, so that abort(), and the session's destructor if this is
    // the last hold, run with the mutex free.
    std::shared_ptr<ServedSession> closing;
    {
        std::lock_guard lock(mutex);
        auto evictWaiting = [&](std::map<WaitKey, Waiting>::iterator it) {
            closing = evictLocked(it->second);
            waiting.erase(it);
        };
        // The key is taken by value: callers read it out of the very containers that forgetting it
        // may change.
        auto evictStranger = [&](std::uint64_t key) {
            closing = evictLocked(strangers.at(key));
            forgetStrangerLocked(key);
        };
        auto evictMemberStream = [&](std::uint64_t key) {
            closing = evictLocked(memberStreams.at(key).where);
            forgetMemberStreamLocked(key);
        };
        auto held = perClient.find(client);
        // Looked up without inserting, so a refused address leaves no entry. The newcomer itself
        // is not counted yet.
        const std::size_t mine = held == perClient.end() ? 0 : held->second;
        // The connection waiting longest (that never sent a request, or sent one before) of an address
        // holding at least as many as the newcomer's: a member's one connection, on its way to sending its
        // request, is never the place a flood's newcomer takes. A few are looked at, the oldest first.
        auto oldestWaiting = [&](bool requestedBefore) {
            int looked = 0;
            // Keys sort by the flag, then by number, so starting at number 0 finds the oldest of
            // the wanted group. Looking at no more than 64 bounds the time under the mutex; a
            // fitting connection further on is not found.
            for (auto it = waiting.lower_bound(WaitKey{requestedBefore, 0});
                 it != waiting.end() && it->first.first == requestedBefore && looked++ < 64; ++it) {
                auto theirs = perClient.find(it->second.client);
                if (it->second.client == client || (theirs != perClient.end() && theirs->second >= mine)) return it;
            }
            return waiting.end();
        };
        if (mine >= limits.maxConnectionsPerClient) {
            // The address's own strangers' streams make room for it.
            auto own = strangersOf.find(client);
            // An address at its own limit never pushes out another address's connection. The set
            // is read below without a check, so strangersOf must hold no empty set.
            if (own == strangersOf.end()) return false;
            evictStranger(*own->second.begin());
        } else if (connections.size() >= limits.maxConnections) {
            // Room is made, in turn, by the connection waiting longest that never sent a request, the
            // oldest stranger's stream, the connection idle longest between requests (each of an address
            // holding at least as many connections), the newest stream of the holder holding most; it is
            // let go of here and closes on its own thread.
            // (A stream on an HTTP/2 connection holds no connection of its own: closing it would make no
            // room.)
            auto stranger = std::find_if(strangers.begin(), strangers.end(),
                                         [&](const auto& s) { return connections.count(s.second.conn) > 0; });
            if (auto silent = oldestWaiting(false); silent != waiting.end())
                evictWaiting(silent);
            else if (stranger != strangers.end())
                evictStranger(stranger->first);
            else if (auto idle = oldestWaiting(true); idle != waiting.end())
                evictWaiting(idle);
            else if (auto most = mostHeldStreamLocked())
                evictMemberStream(*most);
            else
                return false;
        }
        ++perClient[client];
        connections.emplace(conn, weak);
        // A new connection starts in the group that has sent no request; the growing number makes
        // the smallest key of a group its longest waiting.
        waitKey = WaitKey{false, nextWaiting++};
        waiting.emplace(*waitKey, Waiting{conn, weak, client});
    }
    if (closing) closing->abort();
    return true;
}

// Keeps three tallies in step: bytes per holder, holders ordered by bytes, and the total. Holders
// with nothing queued are in neither table, which is why lookups elsewhere read a missing entry as
// 0.
void ServedServer::Impl::setStreamQueueLocked(MemberStream& stream, std::size_t bytes) {
    if (stream.queued == bytes) return;
    auto held = streamQueueOfHolder.try_emplace(stream.holder, 0).first;
    // The ordered set is keyed by the byte count, so the entry must go while the old count is
    // still known.
    if (held->second > 0) holdersByStreamQueue.erase({held->second, stream.holder});
    // The old size is part of the sum, so subtracting it first cannot go below zero: a holder at
    // 300 whose stream goes from 100 to 150 ends at 350.
    held->second = held->second - stream.queued + bytes;
    streamQueueBytes = streamQueueBytes - stream.queued + bytes;
    stream.queued = bytes;
    if (held->second > 0)
        holdersByStreamQueue.emplace(held->second, stream.holder);
    else
        streamQueueOfHolder.erase(held);
}

// Cuts the holder's stream with the most queued bytes and adds its session to closing; false when
// none of its streams has anything queued.
bool ServedServer::Impl::cutStreamOfLocked(const std::string& holder,
                                           std::vector<std::shared_ptr<ServedSession>>& closing) {
    auto own = streamsOfHolder.find(holder);
    if (own == streamsOfHolder.end()) return false;
    MemberStream* most = nullptr;
    for (std::uint64_t key : own->second) {
        MemberStream& s = memberStreams.at(key);
        if (s.queued > 0 && (!most || s.queued > most->queued)) most = &s;
    }
    if (!most) return false;
    // The bytes are taken off now, before the session has closed, so the loops in streamQueued see
    // the totals fall and come to an end.
    setStreamQueueLocked(*most, 0);
    // streamQueued ignores a cut stream's later reports, so its bytes are not counted again while
    // it closes.
    most->cut = true;
    if (auto session = most->where.weak.lock()) closing.push_back(std::move(session));
    return true;
}

// Takes a stream's new queue size (the whole size, not the change) and returns the sessions to
// close for it, which may include the stream's own. The caller closes them, as the mutex is free
// again by then.
std::vector<std::shared_ptr<ServedSession>> ServedServer::Impl::streamQueued(std::uint64_t key, std::size_t bytes,
                                                                             std::size_t largest) {
    std::vector<std::shared_ptr<ServedSession>> closing;
    std::lock_guard lock(mutex);
    auto it = memberStreams.find(key);
    if (it == memberStreams.end() || it->second.cut) return closing;
    const bool grew = bytes > it->second.queued;
    it->second.largest = largest;
    setStreamQueueLocked(it->second, bytes);
    // A queue that shrank or stayed equal cannot push any total over a limit.
    if (!grew) return closing;
    // Its holder, beside the largest event it holds.
    const std::string holder = it->second.holder;
    // With a limit of 8, streams holding 9 (largest event 2) and 4 (largest event 3) make 13,
    // above 8 + 3, so the first is cut and 4 remain. A single event of 10 is kept, since 10 is not
    // above 8 + 10: one large event alone never cuts its stream.
    for (;;) {
        auto held = streamQueueOfHolder.find(holder);
        if (held == streamQueueOfHolder.end() || held->second <= limits.maxStreamQueueBytesPerMember) break;
        std::size_t largestHeld = 0;
        for (std::uint64_t k : streamsOfHolder.at(holder)) {
            const MemberStream& s = memberStreams.at(k);
            if (s.queued > 0) largestHeld = std::max(largestHeld, s.largest);
        }
        if (held->second <= limits.maxStreamQueueBytesPerMember + largestHeld) break;
        if (!cutStreamOfLocked(holder, closing)) break;
    }
    // All holders: the last quarter kept for those holding little.
    const std::size_t all = limits.maxMembersStreamQueueBytes;
    // The second term keeps the shared part from falling below one member's limit: with 64 in all
    // and 8 per member it is 64 - 16 = 48, with 9 in all it is 9 - 1 = 8.
    const std::size_t shared = all - std::min(all / 4, all - limits.maxStreamQueueBytesPerMember);
    const std::size_t little = limits.maxStreamQueueBytesPerMember / 4;
    while (streamQueueBytes > shared && !holdersByStreamQueue.empty()) {
        // The last entry is the holder with the most. Cutting erases that entry, so the name is
        // copied before it is passed on.
        const auto& [most, top] = *holdersByStreamQueue.rbegin();
        // If the largest holder has little, all do, and they may use the reserve up to the full
        // limit. With 64 and 8, a total of 50 cuts a top holder of 5 but spares one of 2; at 65
        // even that one is cut.
        if (most <= little && streamQueueBytes <= all) break;
        if (!cutStreamOfLocked(std::string(top), closing)) break;
    }
    return closing;
}

std::string servedClientOf(const std::string& address) { return SignInClient::peer(address).key(); }

// Needs the mutex held, since setHolders may replace holders. Without holders, every uid is a
// holder of its own.
std::string ServedServer::Impl::holderOfLocked(const std::string& uid) const {
    return holders ? holders->holderOf(uid, pf::now().millis) : "member " + uid;
}

template <class Stream>
void ServedServer::Impl::admit(std::shared_ptr<Stream> stream, const std::string& address, ServedIoShard& shard) {
    auto conn = std::make_shared<ServedHttpSession<Stream>>(
        shared_from_this(), shard, ServedSocket<Stream>{std::move(stream), servedClientOf(address), address});
    // start() is called either way and told whether the connection was admitted; once the server
    // is stopping, admit() is not even tried.
    conn->start(!stopping.load() && conn->admit());
}

void ServedServer::Impl::accept() {
    // Calls do not overlap: start() makes the first before the I/O threads run, and later ones
    // come from handlers on the first shard, where the acceptor and the retry timer live.
    auto self = shared_from_this();
    // Connections are dealt to the I/O threads in turn.
    ServedIoShard& shard = *shards[nextShard++ % shards.size()];
    // The new socket belongs to the chosen shard, though this handler runs on the acceptor's. The
    // captured self keeps the Impl alive while an accept is pending.
    acceptor->async_accept(shard.io, [self, &shard](const boost::system::error_code& ec, ServedTcp::socket socket) {
        if (self->stopping.load()) return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->acceptRetry->expires_after(std::chrono::milliseconds(50));
            self->acceptRetry->async_wait([self](const boost::system::error_code& e) {
                if (!e && !self->stopping.load()) self->accept();
            });
            return;
        }
        boost::system::error_code ignored;
        // Sends small writes at once instead of holding them back to be merged.
        socket.set_option(ServedTcp::no_delay(true), ignored);
        std::string address = socket.remote_endpoint(ignored).address().to_string();
        try {
            if (self->ssl) {
                self->admit(std::make_shared<ServedTlsStream>(std::move(socket), *self->ssl), address, shard);
            } else {
                self->admit(std::make_shared<ServedTcp::socket>(std::move(socket)), address, shard);
            }
        } catch (const std::exception& e) {
            pf::logLine(std::string("served: a connection failed: ") + e.what());
        }
        // Outside the try, so one connection that failed to set up does not end the accepting.
        self->accept();
    });
}

// The fallback is not owned: it must outlive the server's use of it.
ServedServer::ServedServer(ServedLimits limits, HttpServer* fallback) : impl_(std::make_shared<Impl>()) {
    impl_->limits = limits;
    impl_->fallback = fallback;
}

ServedServer::~ServedServer() { stop(); }

// Returns nothing on success and also when an acceptor exists already, in which case the arguments
// are ignored.
pf::OptError ServedServer::start(const std::string& host, int port, std::optional<Tls> tls) {
    Impl& d = *impl_;
    if (d.acceptor) return std::nullopt;
    // Shards left from a failed start are used again. ioThreads must be at least 1, as the
    // acceptor goes on the first shard.
    if (d.shards.empty())
        for (std::size_t i = 0; i < d.limits.ioThreads; ++i) d.shards.push_back(std::make_unique<ServedIoShard>());
    try {
        if (tls) {
            d.ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            // Leaves TLS 1.2 and newer.
            d.ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
            d.ssl->use_certificate_chain_file(tls->certFile);
            d.ssl->use_private_key_file(tls->keyFile, net::ssl::context::pem);
            SSL_CTX_set_alpn_select_cb(d.ssl->native_handle(), &servedSelectProtocol, nullptr);
        }
        auto address = net::ip::make_address(host);
        ServedTcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        d.acceptor = std::make_unique<ServedTcp::acceptor>(d.shards.front()->io);
        d.acceptor->open(endpoint.protocol());
        // Lets a restarted server bind while old connections to the port are still in TIME_WAIT.
        d.acceptor->set_option(ServedTcp::acceptor::reuse_address(true));
        d.acceptor->bind(endpoint);
        d.acceptor->listen(4096);
        // Read back because port 0 asks the system to choose one.
        d.port = d.acceptor->local_endpoint().port();
        std::string shown = address.is_unspecified()
                                ? (address.is_v6() ? std::string("[::1]") : std::string("127.0.0.1"))
                                : (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
        d.urlHost = std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(d.port);
    } catch (const std::exception& e) {
        d.acceptor.reset();
        d.ssl.reset();
        return pf::Error{"served", 1, std::string("cannot serve on ") + host + ":" + std::to_string(port) + ": " +
                                          e.what()};
    }
    d.acceptRetry = std::make_unique<net::steady_timer>(d.shards.front()->io);
    d.handlers = std::make_unique<net::thread_pool>(d.limits.handlerThreads);
    d.passwordWork = std::make_unique<net::thread_pool>(d.limits.passwordThreads);
    d.pieceWork = std::make_unique<net::thread_pool>(d.limits.ioThreads);
    // The limits are given by position and must follow the order of the struct's fields. With 8
    // handler threads, large jobs get 8 - 2 = 6. The two functions keep plain pointers to the
    // pools, so the pools must exist for as long as the scheduler may post.
    d.scheduler = std::make_shared<ServedScheduler>(
        ServedScheduler::Limits{d.limits.maxHandlersPerClient, d.limits.maxUnsentBytesPerClient,
                                d.limits.passwordThreads + d.limits.maxQueuedPasswordRequests,
                                d.limits.passwordThreads, d.limits.handlerThreads, largeHandlers(d.limits.handlerThreads),
                                d.limits.maxUnsentBytes},
        [pool = d.handlers.get()](std::function<void()> work) { net::post(*pool, std::move(work)); },
        [pool = d.passwordWork.get()](std::function<void()> work) { net::post(*pool, std::move(work)); });
    // Without this hold, run() would return as soon as a shard had nothing to do, and its thread
    // would end.
    for (auto& shard : d.shards) shard->work.emplace(shard->io.get_executor());
    d.accept();
    for (auto& shard : d.shards)
        d.ioThreads.emplace_back([shard = shard.get()] {
            pf::setCurrentThreadName("backend.served");
            // An exception from a handler leaves run(), which may simply be called again; only a
            // normal return ends the thread.
            for (;;) {
                try {
                    shard->io.run();
                    return;
                } catch (const std::exception& e) {
                    pf::logLine(std::string("served: ") + e.what());
                }
            }
        });
    return std::nullopt;
}

// Must not be called from a handler or an I/O thread, because it joins them.
void ServedServer::stop() {
    Impl& d = *impl_;
    if (!d.acceptor || d.stopping.exchange(true)) return;
    // The acceptor and the timer are used on the first shard's thread, so they are closed there
    // and not from this one.
    net::post(d.shards.front()->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        impl->acceptRetry->cancel();
    });
    std::vector<std::shared_ptr<ServedSession>> open;
    {
        std::lock_guard lock(d.mutex);
        for (auto& [raw, weak] : d.connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->abort();
    // Lets go of these holds before the joins, so they do not keep the sessions alive through the
    // rest of the stop.
    open.clear();
    // The closes run on the I/O threads, in order: once each thread has passed this point, every close
    // has handed its work (streams' ends) to the handlers, which the join below waits for.
    std::vector<std::future<void>> passed;
    for (auto& shard : d.shards) {
        auto mark = std::make_shared<std::promise<void>>();
        passed.push_back(mark->get_future());
        net::post(shard->io, [mark] { mark->set_value(); });
    }
    // The wait is bounded so that a busy I/O thread cannot hold up the stop here forever.
    for (auto& p : passed) p.wait_for(std::chrono::seconds(10));
    // Handlers still running finish (a write waits for its commit); their answers find closed connections.
    d.handlers->join();
    d.passwordWork->join();
    d.pieceWork->join();
    // From here post() refuses, so runOffIo does its work on the calling thread, including work
    // that comes up in the final drain below.
    d.scheduler->close();
    for (auto& shard : d.shards) {
        // stop() makes run() return even with handlers still queued; those stay queued for the
        // drain below.
        shard->work.reset();
        shard->io.stop();
    }
    for (auto& t : d.ioThreads)
        if (t.joinable()) t.join();
    d.ioThreads.clear();
    // No thread runs the loop now: close the listening socket here (the posted close may not
    // have run) and let what is left finish, so no connection keeps the server alive.
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
    // A handler on one shard may post to another: until none runs anything.
    try {
        // A stopped io context runs nothing, so poll() would return 0 until it is restarted.
        for (auto& shard : d.shards) shard->io.restart();
        for (bool ran = true; ran;) {
            ran = false;
            // poll() stands first so that every shard is polled even when an earlier one already
            // ran something.
            for (auto& shard : d.shards) ran = shard->io.poll() > 0 || ran;
        }
    } catch (const std::exception& e) {
        pf::logLine(std::string("served: ") + e.what());
    }
    // Jobs that waited their turn hold their connections, which hold the server: let them go.
    d.scheduler->dropWaiting();
}

int ServedServer::port() const { return impl_->port; }

const ServedLimits& ServedServer::limits() const { return impl_->limits; }

std::string ServedServer::baseUrl() const { return impl_->urlHost; }

std::uint64_t ServedServer::Impl::addRoute(ServedRoute route, const std::string& method, const std::string& pattern,
                                           bool first) {
    auto r = std::make_shared<ServedRoute>(std::move(route));
    r->method = method;
    // Compiled before the lock is taken: a malformed pattern throws to the caller with the route
    // list unchanged.
    r->pattern = std::regex(pattern);
    std::lock_guard lock(mutex);
    r->id = nextRouteId++;
    if (first)
        routes.insert(routes.begin(), r);
    else
        routes.push_back(r);
    return r->id;
}

std::uint64_t ServedServer::addStreamRoute(const std::string& pattern, EventStreamHandler handler,
                                           bool eventStreamOnly) {
    ServedRoute r;
    r.stream = std::move(handler);
    // When set, a request that does not ask for an event stream passes this route by and can reach
    // a plain GET route of the same path.
    r.eventStreamOnly = eventStreamOnly;
    // Stream routes are tried before plain routes of the same path.
    return impl_->addRoute(std::move(r), "GET", pattern, true);
}

std::uint64_t ServedServer::addRoute(const std::string& method, const std::string& pattern, HttpHandler handler,
                                     std::size_t maxBodyBytes, bool quick) {
    ServedRoute r;
    r.handler = std::move(handler);
    r.maxBodyBytes = maxBodyBytes;
    r.quick = quick;
    return impl_->addRoute(std::move(r), method, pattern, false);
}

std::uint64_t ServedServer::addUpgradeRoute(const std::string& pattern, ServedUpgradeHandler handler) {
    ServedRoute r;
    r.upgrade = std::move(handler);
    // Only requests asking to upgrade reach it, ahead of every other route of the path.
    return impl_->addRoute(std::move(r), "GET", pattern, true);
}

std::uint64_t ServedServer::addBodySinkRoute(const std::string& method, const std::string& pattern,
                                             ServedBodyOpener opener, std::size_t maxBodyBytes) {
    ServedRoute r;
    r.sink = std::move(opener);
    r.maxBodyBytes = maxBodyBytes;
    // Added at the end and matched by method like a plain route, so an earlier route that fits the
    // same request wins.
    return impl_->addRoute(std::move(r), method, pattern, false);
}

void ServedServer::setHolders(std::shared_ptr<ServedHolders> holders) {
    std::lock_guard lock(impl_->mutex);
    impl_->holders = std::move(holders);
}

void ServedServer::addFlatErrorPaths(const std::string& pattern) {
    std::lock_guard lock(impl_->mutex);
    // Patterns are matched against the whole decoded path, so one meant for everything below a
    // prefix has to end in ".*".
    impl_->flatErrorPaths.emplace_back(pattern);
}

// Stops new matches only: a request that already found the route may still run its handler after
// this returns, so what the handler uses must remain valid until then. An unknown id does nothing.
void ServedServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

std::size_t ServedServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

std::size_t ServedServer::queuedStrangerStreamBytes(const std::string& address) const {
    std::lock_guard lock(impl_->mutex);
    auto held = impl_->streamQueueOfHolder.find(Impl::strangersHolder(servedClientOf(address)));
    return held == impl_->streamQueueOfHolder.end() ? 0 : held->second;
}

// An empty uid asks for the total of all holders, strangers included. Otherwise the answer is for
// the uid's holder, so uids that share one get the same number.
std::size_t ServedServer::queuedStreamBytes(const std::string& uid) const {
    std::lock_guard lock(impl_->mutex);
    if (uid.empty()) return impl_->streamQueueBytes;
    auto held = impl_->streamQueueOfHolder.find(impl_->holderOfLocked(uid));
    return held == impl_->streamQueueOfHolder.end() ? 0 : held->second;
}

}  // namespace backend
