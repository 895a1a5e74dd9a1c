#pragma once
// The served server's inside, shared by backend/served_server.cpp and its session classes. Included
// only by served_server.cpp (the sessions' headers too), so Asio and TLS are compiled in one file.
//
// A connection's socket belongs to one session at a time: ServedHttpSession reads requests and
// answers them; at an event stream (ServedEventSession), an upgrade (ServedTunnelSession) or a body
// taken as it arrives (ServedUploadSession) the socket is handed to a session of its own, which owns
// it from then on (an upload hands it back to a new ServedHttpSession for its answer).
#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "backend/served_holders.h"
#include "backend/served_scheduler.h"
#include "backend/served_server.h"

namespace backend {

namespace net = boost::asio;
using ServedTcp = net::ip::tcp;
using ServedTlsStream = net::ssl::stream<ServedTcp::socket>;

struct ServedRoute {
    std::uint64_t id = 0;
    std::string method;
    std::regex pattern;
    HttpHandler handler;           // plain routes
    EventStreamHandler stream;     // stream routes
    ServedUpgradeHandler upgrade;  // upgrade routes
    ServedBodyOpener sink;         // routes taking their body as it arrives
    bool eventStreamOnly = false;
    std::size_t maxBodyBytes = 0;
    bool quick = false;  // see ServedServer::addRoute
};

// A quick route's request of a body up to this is handled on its connection's I/O thread, when its
// client's turn is free at once.
inline constexpr std::size_t kServedQuickBodyBytes = 64 * 1024;

// The head of a response; bodyBytes < 0: none announced (an event stream, delimited by the close).
std::string servedResponseHead(int status, const std::string& contentType, std::int64_t bodyBytes,
                               const std::map<std::string, std::string>& headers, bool close);
bool servedIEquals(std::string_view a, std::string_view b);
// Takes a request target as it came into request.path and request.params; the refusal (400) when malformed.
std::optional<HttpResponse> servedTakeTarget(std::string_view target, HttpRequest& request);
bool servedContainsI(std::string_view text, std::string_view part);

// The client's first bytes on an HTTP/2 connection.
inline constexpr std::string_view kServedH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Whether the TLS handshake chose HTTP/2 (ALPN h2); a plain socket learns it from the preface.
inline bool servedSpeaksH2(ServedTcp::socket&) { return false; }
bool servedSpeaksH2(ServedTlsStream& stream);

// What the per-address bounds count a peer under: its IPv4 address, an IPv6 peer by its /64 (which one
// subscriber usually holds whole), as the sign-in throttle counts it.
std::string servedClientOf(const std::string& address);

inline ServedTcp::socket& servedLowestLayer(ServedTcp::socket& s) { return s; }
inline ServedTcp::socket& servedLowestLayer(ServedTlsStream& s) { return s.next_layer(); }

// A request body's place in the body memory bound (ServedServer::Impl::takeBodyBytes), given back
// when the last holder lets go (the handler is done with the body, or the connection closed).
class ServedBodyHold {
public:
    ServedBodyHold(std::shared_ptr<ServedServer::Impl> server, std::string client, std::size_t bytes);
    ~ServedBodyHold();
    ServedBodyHold(const ServedBodyHold&) = delete;
    ServedBodyHold& operator=(const ServedBodyHold&) = delete;

private:
    std::shared_ptr<ServedServer::Impl> server_;
    std::string client_;
    std::size_t bytes_;
};

// Whether a body arrives fast enough: within body_timeout_ms of its head, and, after the first
// head_timeout_ms, at min_body_bytes_per_second on average. check() gives the refusal, or how long
// until the next check is due when no more comes.
struct ServedBodyPace {
    std::chrono::steady_clock::time_point started;  // the head was whole
    std::chrono::steady_clock::time_point ends;     // the body deadline
    static ServedBodyPace from(const ServedLimits& limits) {
        auto now = std::chrono::steady_clock::now();
        return {now, now + std::chrono::milliseconds(limits.bodyTimeoutMs)};
    }
    // got: bytes of the body come so far.
    std::variant<HttpResponse, std::chrono::steady_clock::duration> check(const ServedLimits& limits,
                                                                         std::uint64_t got) const {
        using namespace std::chrono;
        auto now = steady_clock::now();
        if (now >= ends) return HttpResponse::error(408, "The request took too long.");
        auto next = ends;
        if (limits.minBodyBytesPerSecond > 0) {
            // The moment got bytes fall short of the floor: after the grace, got / rate seconds on.
            auto grace = milliseconds(limits.headTimeoutMs);
            auto shortAt = started + grace +
                           microseconds(static_cast<std::int64_t>(
                               std::min<double>(1e15, static_cast<double>(got) * 1e6 /
                                                          static_cast<double>(limits.minBodyBytesPerSecond))));
            if (now > shortAt) return HttpResponse::error(408, "The request body came too slowly.");
            next = std::min(next, shortAt + milliseconds(1));
        }
        return next - now;
    }
};

// A body sink's calls, on a handler thread, none throwing: one that throws (or opens no sink) answers 500.
inline std::variant<std::unique_ptr<ServedBodySink>, HttpResponse> servedOpenSink(const ServedBodyOpener& opener,
                                                                                  const HttpRequest& head) {
    std::variant<std::unique_ptr<ServedBodySink>, HttpResponse> opened;
    try {
        opened = opener(head);
    } catch (const std::exception&) {
        opened = HttpResponse::error(500, "Internal error.");
    }
    if (auto* sink = std::get_if<std::unique_ptr<ServedBodySink>>(&opened); sink && !*sink)
        opened = HttpResponse::error(500, "Internal error.");
    return opened;
}
inline std::optional<HttpResponse> servedSinkWrite(ServedBodySink& sink, std::string_view piece) {
    try {
        return sink.write(piece);
    } catch (const std::exception&) {
        return HttpResponse::error(500, "Internal error.");
    }
}
inline HttpResponse servedSinkFinish(ServedBodySink& sink) {
    try {
        return sink.finish();
    } catch (const std::exception&) {
        return HttpResponse::error(500, "Internal error.");
    }
}

// Whichever session owns a connection's socket now.
class ServedSession {
public:
    virtual ~ServedSession() = default;
    // From any thread: the connection closes (on its I/O thread).
    virtual void abort() = 0;
    // On the I/O thread: the connection closes now, wherever its socket went.
    void end() {
        if (auto next = next_.lock()) return next->end();
        closeNow();
    }
    // On the connection's I/O thread: one event for its stream; none: the stream ends after its events.
    virtual void takeEvent(SharedEventFrame) {}

protected:
    // On the I/O thread: closes the socket unless it was handed on.
    virtual void closeNow() = 0;
    std::weak_ptr<ServedSession> next_;  // the session the socket was handed to
};

// One I/O thread and the connections it runs. Each connection lives on one shard, so its handlers
// never run at once and need no strand. Events for a shard's streams are handed over in batches:
// the first event of a batch posts one handler, which writes every event queued by then, instead of
// one post per stream and event.
struct ServedIoShard {
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::mutex outboxMutex;
    std::vector<std::pair<std::shared_ptr<ServedSession>, SharedEventFrame>> outbox;

    void submit(std::shared_ptr<ServedSession> session, SharedEventFrame frame) {
        bool first;
        {
            std::lock_guard lock(outboxMutex);
            first = outbox.empty();
            outbox.emplace_back(std::move(session), std::move(frame));
        }
        if (first) net::post(io, [this] { flush(); });
    }
    void flush() {
        std::vector<std::pair<std::shared_ptr<ServedSession>, SharedEventFrame>> batch;
        {
            std::lock_guard lock(outboxMutex);
            batch.swap(outbox);
        }
        for (auto& [session, frame] : batch) session->takeEvent(std::move(frame));
    }
};

struct ServedServer::Impl : std::enable_shared_from_this<ServedServer::Impl> {
    ServedLimits limits;
    HttpServer* fallback = nullptr;
    std::vector<std::unique_ptr<ServedIoShard>> shards;  // one per I/O thread; the first also accepts
    std::size_t nextShard = 0;                          // on the accepting thread only
    std::vector<std::thread> ioThreads;
    std::unique_ptr<net::thread_pool> handlers;
    std::unique_ptr<ServedTcp::acceptor> acceptor;
    std::unique_ptr<net::ssl::context> ssl;
    std::unique_ptr<net::steady_timer> acceptRetry;
    std::atomic<bool> stopping{false};
    int port = 0;
    std::string urlHost;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ServedRoute>> routes;
    std::uint64_t nextRouteId = 1;
    std::vector<std::regex> flatErrorPaths;  // addFlatErrorPaths
    // Open connections, each under the session owning its socket now.
    std::unordered_map<ServedSession*, std::weak_ptr<ServedSession>> connections;
    std::map<std::string, std::size_t> perClient;
    // Connections waiting for a request, the first to go when the server is full (see enter): those that
    // never sent a whole request before those idle between requests, the longest waiting first. So an
    // address holding idle connections never keeps out a member's new one, whatever the descriptor limit.
    struct Waiting {
        ServedSession* conn;
        std::weak_ptr<ServedSession> weak;
        std::string client;
    };
    using WaitKey = std::pair<bool, std::uint64_t>;  // (sent a request before, order of waiting)
    std::map<WaitKey, Waiting> waiting;
    std::uint64_t nextWaiting = 0;
    WaitKey startWaiting(ServedSession* conn, std::weak_ptr<ServedSession> weak, const std::string& client,
                         bool requestedBefore) {
        std::lock_guard lock(mutex);
        WaitKey key{requestedBefore, nextWaiting++};
        waiting.emplace(key, Waiting{conn, std::move(weak), client});
        return key;
    }
    // False when the connection was closed meanwhile to make room for another.
    bool stopWaiting(const WaitKey& key) {
        std::lock_guard lock(mutex);
        return waiting.erase(key) > 0;
    }

    // Strangers' event streams (EventStream::setStranger), in the order they opened, and each
    // address's: the first to go when the server or their address is full, after connections that
    // never sent a request, so strangers never keep a member out and never close a member's stream.
    std::map<std::uint64_t, Waiting> strangers;
    std::map<std::string, std::set<std::uint64_t>> strangersOf;
    std::uint64_t nextStranger = 0;
    // Its key; none when its address holds limits.maxStrangerStreamsPerClient already.
    std::optional<std::uint64_t> startStranger(ServedSession* conn, std::weak_ptr<ServedSession> weak,
                                               const std::string& client) {
        std::lock_guard lock(mutex);
        auto& own = strangersOf[client];
        if (own.size() >= limits.maxStrangerStreamsPerClient) return std::nullopt;
        std::uint64_t key = nextStranger++;
        own.insert(key);
        strangers.emplace(key, Waiting{conn, std::move(weak), client});
        return key;
    }
    void stopStranger(std::uint64_t key) {
        std::lock_guard lock(mutex);
        forgetStrangerLocked(key);
    }
    void forgetStrangerLocked(std::uint64_t key) {
        auto it = strangers.find(key);
        if (it == strangers.end()) return;
        auto own = strangersOf.find(it->second.client);
        if (own != strangersOf.end() && own->second.erase(key) > 0 && own->second.empty()) strangersOf.erase(own);
        strangers.erase(it);
    }
    // Event streams of members (EventStream::setMember), each under its holder (backend/served_holders.h:
    // her account, or the new accounts of one address together), by key in the order they opened. A
    // holder holds at most max_streams_per_member, and one holding a quarter of it opens no more while
    // fewer than a quarter of max_connections are free; a full server takes the newest stream of the
    // holder holding most (Impl::enter).
    std::shared_ptr<ServedHolders> holders;  // none: each member is her own holder
    struct MemberStream {
        std::string holder;
        Waiting where;
        std::size_t queued = 0;   // event bytes it holds unsent, as last told (streamQueued)
        std::size_t largest = 0;  // the largest event among them
        bool cut = false;         // closed for what it held: its bytes count no more
    };
    std::map<std::uint64_t, MemberStream> memberStreams;
    std::map<std::string, std::set<std::uint64_t>> streamsOfHolder;
    std::uint64_t nextMemberStream = 0;
    // Its key; none when her holder holds as many as it may.
    std::optional<std::uint64_t> startMemberStream(const std::string& uid, ServedSession* conn,
                                                   std::weak_ptr<ServedSession> weak, const std::string& client) {
        std::lock_guard lock(mutex);
        std::string holder = holderOfLocked(uid);
        auto& own = streamsOfHolder[holder];
        if (!roomForStreamLocked(own.size())) {
            if (own.empty()) streamsOfHolder.erase(holder);
            return std::nullopt;
        }
        std::uint64_t key = nextMemberStream++;
        own.insert(key);
        memberStreams.emplace(key, MemberStream{std::move(holder), Waiting{conn, std::move(weak), client}});
        return key;
    }
    // A stranger's stream's unsent bytes count under its address's strangers as one holder, as a member's
    // under hers (its number is capped by startStranger): one address opening signed-out listens it never
    // reads holds what one member may, and counts in the whole.
    std::uint64_t startStrangerQueue(ServedSession* conn, std::weak_ptr<ServedSession> weak,
                                     const std::string& client) {
        std::lock_guard lock(mutex);
        std::string holder = strangersHolder(client);
        std::uint64_t key = nextMemberStream++;
        streamsOfHolder[holder].insert(key);
        memberStreams.emplace(key, MemberStream{std::move(holder), Waiting{conn, std::move(weak), client}});
        return key;
    }
    static std::string strangersHolder(const std::string& client) { return "strangers of " + client; }
    // Whether the member's holder may open one more stream now (startMemberStream decides when it enters):
    // a listen with none is refused before its handler opens it in the database.
    bool roomForMemberStream(const std::string& uid) {
        std::lock_guard lock(mutex);
        auto own = streamsOfHolder.find(holderOfLocked(uid));
        return roomForStreamLocked(own == streamsOfHolder.end() ? 0 : own->second.size());
    }
    bool roomForStreamLocked(std::size_t held) const {
        const std::size_t few = std::max<std::size_t>(1, limits.maxStreamsPerMember / 4);
        const std::size_t reserve = limits.maxConnections / 4;
        return held < limits.maxStreamsPerMember && (held < few || connections.size() + reserve <= limits.maxConnections);
    }
    void stopMemberStream(std::uint64_t key) {
        std::lock_guard lock(mutex);
        forgetMemberStreamLocked(key);
    }
    void forgetMemberStreamLocked(std::uint64_t key) {
        auto it = memberStreams.find(key);
        if (it == memberStreams.end()) return;
        setStreamQueueLocked(it->second, 0);
        auto own = streamsOfHolder.find(it->second.holder);
        if (own != streamsOfHolder.end() && own->second.erase(key) > 0 && own->second.empty())
            streamsOfHolder.erase(own);
        memberStreams.erase(it);
    }
    std::string holderOfLocked(const std::string& uid) const;

    // Event bytes members' streams hold unsent (each stream's counted in steps: ServedEventSession::account),
    // per holder and in all. A holder past limits.maxStreamQueueBytesPerMember beside the largest event it
    // holds has its stream holding most closed, until it is within it. While they pass three quarters of
    // limits.maxMembersStreamQueueBytes, the holder holding most has its stream holding most closed, unless
    // it holds no more than a quarter of its bound (the last quarter is kept for holders holding little);
    // past the whole, whatever it holds. A reading client's streams hold a few events at most: many
    // accounts that never read hold their bound each, and this much in all.
    std::size_t streamQueueBytes = 0;
    std::map<std::string, std::size_t> streamQueueOfHolder;  // holders holding any
    std::set<std::pair<std::size_t, std::string>> holdersByStreamQueue;
    // Stream key now holds bytes (its largest event: largest); the sessions to close, once the caller has
    // let go of its locks.
    std::vector<std::shared_ptr<ServedSession>> streamQueued(std::uint64_t key, std::size_t bytes, std::size_t largest);
    void setStreamQueueLocked(MemberStream& stream, std::size_t bytes);
    // Closes the holder's stream holding most (counted no more from now on); false when it holds none.
    bool cutStreamOfLocked(const std::string& holder, std::vector<std::shared_ptr<ServedSession>>& closing);
    // The newest stream holding a connection of its own (not one of an HTTP/2 connection's, whose close
    // would make no room) of the holder holding most, if any; among equals, the holder whose newest is
    // newest (one that keeps reopening what it lost goes before one holding what it opened long ago).
    std::optional<std::uint64_t> mostHeldStreamLocked() const {
        std::optional<std::uint64_t> found;
        std::size_t most = 0;
        for (const auto& [holder, keys] : streamsOfHolder) {
            if (keys.size() < most) continue;
            for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
                if (connections.count(memberStreams.at(*key).where.conn) == 0) continue;
                if (!found || keys.size() > most || *key > *found) {
                    found = *key;
                    most = keys.size();
                }
                break;
            }
        }
        return found;
    }

    // HTTP/2 streams open (backend/served_h2_session.h): each takes a place of its address as a connection
    // does (max_connections_per_client), and one of limits.maxStreams in all; false when none is left.
    std::size_t streams = 0;
    bool takeStreamPlace(const std::string& client) {
        std::lock_guard lock(mutex);
        auto& own = perClient[client];
        if (own >= limits.maxConnectionsPerClient || streams >= limits.maxStreams) {
            if (own == 0) perClient.erase(client);
            return false;
        }
        ++own;
        ++streams;
        return true;
    }
    void giveBackStreamPlace(const std::string& client) {
        std::lock_guard lock(mutex);
        --streams;
        forgetClientLocked(client);
    }

    // TLS handshakes, the costliest work of the I/O threads: those of addresses that never sent a whole
    // request run at most one per I/O thread at once, the others waiting their turn, address by address
    // (their handshake deadline running); an address that sent a whole request within the hour (a member's
    // devices) starts its own at once. So a flood of handshakes from addresses that only open connections
    // goes after members'.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> requestedFrom;
    std::size_t strangerHandshakes = 0;
    std::unordered_map<std::string, std::deque<std::function<bool()>>> handshakesWaiting;
    std::deque<std::string> handshakeTurns;
    static constexpr std::size_t kRememberedClients = 100000;
    static constexpr std::chrono::hours kRememberedFor{1};
    void noteRequest(const std::string& client) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        if (requestedFrom.size() >= kRememberedClients && !requestedFrom.count(client)) {
            std::erase_if(requestedFrom, [&](const auto& r) { return now - r.second > kRememberedFor; });
            if (requestedFrom.size() >= kRememberedClients) requestedFrom.clear();
        }
        requestedFrom[client] = now;
    }
    // True: the handshake starts now (placed: it holds one of the places of addresses that never sent a
    // request, given back by handshakeDone); false: start runs, on any thread, when its turn comes (its
    // place taken then, and given back at once when start returns false: the connection is gone).
    bool takeHandshake(const std::string& client, std::function<bool()> start, bool& placed) {
        std::lock_guard lock(mutex);
        placed = false;
        if (auto known = requestedFrom.find(client);
            known != requestedFrom.end() && std::chrono::steady_clock::now() - known->second < kRememberedFor)
            return true;
        if (strangerHandshakes < limits.ioThreads && handshakeTurns.empty()) {
            ++strangerHandshakes;
            placed = true;
            return true;
        }
        auto& own = handshakesWaiting[client];
        if (own.empty()) handshakeTurns.push_back(client);
        own.push_back(std::move(start));
        return false;
    }
    void handshakeDone() {
        // A waiting connection already gone passes its turn on (a loop: thousands may have timed out).
        for (;;) {
            std::function<bool()> next;
            {
                std::lock_guard lock(mutex);
                --strangerHandshakes;
                if (handshakeTurns.empty()) return;
                std::string client = std::move(handshakeTurns.front());
                handshakeTurns.pop_front();
                auto own = handshakesWaiting.find(client);
                next = std::move(own->second.front());
                own->second.pop_front();
                if (own->second.empty())
                    handshakesWaiting.erase(own);
                else
                    handshakeTurns.push_back(std::move(client));
                ++strangerHandshakes;
            }
            if (next()) return;
        }
    }

    // Bytes of request bodies read into memory and not yet let go of by their handlers, per address
    // and in all (limits.maxBodyBytesPerClient, maxBodyBytes). The last quarter of all (never so much
    // that one address's bound would not fit) is kept for addresses holding little (at most a quarter
    // of their bound, 1 MiB at most): large bodies from many addresses never keep out a member's
    // ordinary write or sign-in.
    std::size_t bodyBytes = 0;
    std::map<std::string, std::size_t> bodyBytesOf;
    bool takeBodyBytes(const std::string& client, std::size_t n) {
        std::lock_guard lock(mutex);
        std::size_t& own = bodyBytesOf[client];
        const std::size_t kept = std::min(limits.maxBodyBytes / 4, limits.maxBodyBytes - limits.maxBodyBytesPerClient);
        const std::size_t shared = limits.maxBodyBytes - kept;
        const std::size_t little = std::min<std::size_t>(1 << 20, limits.maxBodyBytesPerClient / 4);
        bool fits = own + n <= limits.maxBodyBytesPerClient &&
                    (bodyBytes + n <= shared || (own + n <= little && bodyBytes + n <= limits.maxBodyBytes));
        if (!fits) {
            if (own == 0) bodyBytesOf.erase(client);
            return false;
        }
        own += n;
        bodyBytes += n;
        return true;
    }
    void giveBackBodyBytes(const std::string& client, std::size_t n) {
        std::lock_guard lock(mutex);
        bodyBytes -= n;
        auto it = bodyBytesOf.find(client);
        if (it != bodyBytesOf.end() && (it->second -= n) == 0) bodyBytesOf.erase(it);
    }

    // Lets go of a connection's place to make room for another; the session to close, on its own thread.
    std::shared_ptr<ServedSession> evictLocked(const Waiting& gone) {
        auto closing = gone.weak.lock();
        // (A stream not yet under its own session is let go of by its close.)
        if (connections.erase(gone.conn) > 0) forgetClientLocked(gone.client);
        return closing;
    }

    // Handler work, per client (backend/served_scheduler.h); made by start.
    std::shared_ptr<ServedScheduler> scheduler;
    std::unique_ptr<net::thread_pool> passwordWork;  // password hashing, never on the handlers
    // The pieces of answers made as they are written (HttpBodySource), on threads of their own (as many
    // as the I/O threads): the I/O threads only write, and a flood of large answers queues no piece
    // ahead of a member's read on the handlers. The answer that began first goes first: answers end one
    // after another, each holding its version of the data no longer than it must, rather than all
    // together. answer: when it began, in the order of nextAnswer. False (and nothing run) once stopping.
    std::unique_ptr<net::thread_pool> pieceWork;
    std::atomic<std::uint64_t> nextAnswer{0};
    std::mutex piecesMutex;
    std::map<std::uint64_t, std::function<void()>> pieces;  // by answer: one piece at a time each
    bool postPiece(std::uint64_t answer, std::function<void()> work) {
        if (stopping) return false;
        {
            std::lock_guard lock(piecesMutex);
            pieces.emplace(answer, std::move(work));
        }
        // One run per piece queued, each taking the oldest answer's then.
        net::post(*pieceWork, [this] {
            std::function<void()> next;
            {
                std::lock_guard lock(piecesMutex);
                next = std::move(pieces.begin()->second);
                pieces.erase(pieces.begin());
            }
            next();
        });
        return true;
    }

    // An answer to the request with this target, its error body in the shape of its path's protocol.
    void shapeError(std::string_view target, HttpResponse& response) const;

    // Runs a request's handler: its stream route's with stream (opened: the stream opened), its route's,
    // else the fallback's. Never throws: a handler that does answers 500.
    HttpResponse runRoute(const ServedRoute* route, HttpRequest&& request, const std::shared_ptr<EventStream>& stream,
                          bool& opened) const;
    // Builds a large answer (HttpResponse::buildLarge) and lets go of what built it; 500 when it throws.
    static HttpResponse buildLarge(std::function<void(HttpResponse&)>& build);
    // Runs the rest a handler handed back from an I/O thread (HttpResponse::elsewhere); 500 when it throws.
    static HttpResponse runElsewhere(std::function<HttpResponse()>& rest);
    // Whether a request of this route and body size is handled on its I/O thread (in its turn, when free).
    static bool quickHere(const ServedRoute* route, std::size_t bodyBytes) {
        return route && route->quick && bodyBytes <= kServedQuickBodyBytes;
    }

    // Work a connection's close starts (a stream's end disconnects its engine connection: the tree lock,
    // on-disconnect writes) runs on a handler thread, never on the I/O thread that closed it, which
    // would stall every other connection of that thread. Once the handlers are joined, it runs here.
    void runOffIo(std::vector<std::function<void()>> work);

    void accept();
    template <class Stream>
    void admit(std::shared_ptr<Stream> stream, const std::string& address, ServedIoShard& shard);
    // Keeps route (with its method and pattern) first or last among the routes; its id.
    std::uint64_t addRoute(ServedRoute route, const std::string& method, const std::string& pattern, bool first);
    // False (and nothing counted) when the client is full, or the server is and no connection waits for a request.
    // Counts a new connection, waiting for its first request from now on (its key in waitKey): the
    // order of waiting is the order of admission, whichever I/O thread takes up a connection first.
    bool enter(ServedSession* conn, const std::weak_ptr<ServedSession>& weak, const std::string& client,
               std::optional<WaitKey>& waitKey);
    // Once per connection counted by enter; one closed to make room was let go of then.
    void leave(ServedSession* conn, const std::string& client, const std::optional<WaitKey>& waitKey) {
        std::lock_guard lock(mutex);
        if (waitKey) waiting.erase(*waitKey);
        if (connections.erase(conn) == 0) return;
        forgetClientLocked(client);
    }
    // A connection counted under from is counted under to from now on; false when it is not counted.
    bool handOver(ServedSession* from, ServedSession* to, std::weak_ptr<ServedSession> weak) {
        std::lock_guard lock(mutex);
        if (connections.erase(from) == 0) return false;
        connections.emplace(to, std::move(weak));
        return true;
    }
    void forgetClientLocked(const std::string& client) {
        auto it = perClient.find(client);
        if (it != perClient.end() && --it->second == 0) perClient.erase(it);
    }
    // match: the route's groups in path, when one is found.
    std::shared_ptr<ServedRoute> findRoute(const std::string& method, const std::string& path, bool eventStream,
                                           bool upgrade, std::smatch& match) const;
};

inline ServedBodyHold::ServedBodyHold(std::shared_ptr<ServedServer::Impl> server, std::string client,
                                      std::size_t bytes)
    : server_(std::move(server)), client_(std::move(client)), bytes_(bytes) {}
inline ServedBodyHold::~ServedBodyHold() { server_->giveBackBodyBytes(client_, bytes_); }

}  // namespace backend
