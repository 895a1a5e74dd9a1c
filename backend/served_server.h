#pragma once
// The served back end's HTTP/1.1 and HTTP/2 server (Boost.Asio, optional TLS; HTTP/2 by ALPN, or by its
// preface on a plain port: backend/served_h2_session.h): what members on other devices talk to.
//
// A small fixed pool of I/O threads runs every connection, each connection on
// one of them; request handlers run on a separate, bounded pool, so a slow
// handler never stalls the sockets. An idle event stream costs a socket, a
// timer and a few hundred bytes. Events handed to many streams at once (one
// change fanned out) reach each I/O thread as one batch, and an event's bytes
// are shared by every stream that sends it (EventStream::sendFrame). A stream's
// close callbacks (EventStream::onClose) run on a handler thread, never on an
// I/O thread: what they do (a database stream's end takes the tree lock and
// runs on-disconnect writes) never stalls the other connections.
//
// Routes (the served back end's are in one table: backend/served_route_table.h):
// stream routes (addStreamRoute) answer with a text/event-stream; own
// routes (addRoute; addUpgradeRoute hands the connection itself over, and
// addBodySinkRoute takes a body as it arrives instead of whole) come next; every
// other request goes to the route table of
// the back end's loopback HttpServer (HttpServer::dispatch), so its functions,
// live-stream and storage routes are served here too.
//
// Hostile clients get what backend/http_server.h documents for the loopback
// server: each request head is read by HttpHeadParser (caps on the request
// line, field lines, field count and head size: 414/431/400), the head must be
// whole within head_timeout_ms of its first byte, a body larger than its route
// takes gets 413 before it is read, the body must arrive within
// body_timeout_ms and, after head_timeout_ms, at min_body_bytes_per_second on
// average (408), bodies read whole hold at most max_body_bytes_per_client of
// memory per address and max_body_bytes in all (503 before the body is read), a
// connection idle for idle_timeout_ms between requests is
// dropped, one client address holds at most max_connections_per_client
// connections (beyond that 503), the server at most max_connections (a newcomer
// then takes the place of the connection waiting longest without a whole
// request, its body still coming counted so, or of a stranger's stream, or of
// the newest stream of the holder holding most; else 503), an address (an IPv6
// one by its /64) at most
// max_signed_out_streams_per_client event streams of strangers (EventStream::setStranger;
// beyond that 503), a holder (a member, or the accounts signed up from one address
// within the day: backend/served_holders.h) at most max_streams_per_member
// (EventStream::setMember; beyond that, or past a quarter of it while a quarter of
// the places are not free, 503), and its
// requests run on at most max_handlers_per_client handlers at once (the rest
// wait their turn without holding a handler), and none start while
// max_unsent_bytes_per_client of what it was sent waits unread (a client that
// asks and never reads), nor, while max_unsent_bytes of all clients' waits, for
// a client leaving more than a little. A large answer (HttpResponse::source) is
// made a piece at a time as its connection takes it, never whole. Every
// refusal closes the connection. An event stream whose client does not read
// is closed once its queued bytes pass max_stream_queue_bytes beside the largest event it holds. A holder's
// streams (a listen's first data still to send, as one event, and the changes held behind it counted with
// its queue; the strangers' streams of one address are one holder) hold at most
// max_stream_queue_bytes_per_member unsent together beside the largest event among them: past it, its
// stream holding most is closed, never another holder's. All holders' streams hold at most
// max_members_stream_queue_bytes in all: past three quarters of it, the holder holding most has its stream
// holding most closed, unless it holds no more than a quarter of its own bound (the last quarter is kept
// for holders holding little); past all of it, whatever it holds. So accounts that never read hold their
// bound each and that much in all, while members who read keep their streams. Nothing a
// connection does may throw out of the server. Limits come from
// backend/served_limits.h.
//
// Inside (backend/served_server_parts.h), a connection's socket belongs to one session at a time: one
// reading requests, then one of its own for an event stream, an upgrade or an upload.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/event_stream.h"
#include "backend/http_server.h"
#include "backend/served_limits.h"
#include "platform/foundation/error.h"

namespace backend {

class ServedHolders;

// A GET asking to upgrade its connection (a WebSocket) that an upgrade route
// takes: fd is one end of a local stream socket, which the server owns from then
// on. The server writes the request head (as it came) and whatever the client
// sends after it to fd, and what comes from fd back to the client, until either
// side closes. fd < 0: the route refuses, answering refusal (and the connection closes).
struct ServedUpgrade {
    int fd = -1;
    HttpResponse refusal;
};
using ServedUpgradeHandler = std::function<ServedUpgrade(const HttpRequest& request)>;

// A body taken as it arrives instead of whole (an upload), so memory holds one
// read's worth of it whatever its size. Destroyed unfinished (the client went, a
// deadline passed, a write refused), it discards what it took.
class ServedBodySink {
public:
    virtual ~ServedBodySink() = default;
    // The body's bytes in order, on a handler thread; an answer refuses the rest
    // (it is sent and the connection closes).
    virtual std::optional<HttpResponse> write(std::string_view bytes) = 0;
    // Once the whole body was written, on a handler thread: the answer.
    virtual HttpResponse finish() = 0;
};
// Runs on a handler thread once the head is read (request.body empty): the sink
// for the body, or the answer that refuses it unread.
using ServedBodyOpener =
    std::function<std::variant<std::unique_ptr<ServedBodySink>, HttpResponse>(const HttpRequest& request)>;

class ServedServer {
public:
    struct Tls {
        std::string certFile;  // PEM chain
        std::string keyFile;   // PEM private key
    };

    // fallback: the loopback server whose routes serve what no route here takes (may be null).
    ServedServer(ServedLimits limits, HttpServer* fallback);
    ~ServedServer();
    ServedServer(const ServedServer&) = delete;
    ServedServer& operator=(const ServedServer&) = delete;

    // Binds host:port (port 0: any free one) and starts the threads.
    pf::OptError start(const std::string& host, int port, std::optional<Tls> tls = std::nullopt);
    // Closes every connection (streams end, their onClose callbacks run) and joins the threads.
    void stop();
    int port() const;
    const ServedLimits& limits() const;
    // "http(s)://host:port" (a wildcard host reads as the loopback address).
    std::string baseUrl() const;

    // GET requests whose decoded path matches pattern (whole match). With
    // eventStreamOnly, only those that accept text/event-stream.
    std::uint64_t addStreamRoute(const std::string& pattern, EventStreamHandler handler, bool eventStreamOnly = false);
    // quick: a request of a small body is handled on its connection's I/O thread when its client's turn
    // is free at once (HttpRequest::mustNotWait), the hop to a handler saved; the handler hands back what
    // would wait there (HttpResponse::elsewhere), run then on a handler in the same turn.
    std::uint64_t addRoute(const std::string& method, const std::string& pattern, HttpHandler handler,
                           std::size_t maxBodyBytes = HttpServer::kDefaultMaxBodyBytes, bool quick = false);
    // GET requests with an Upgrade header whose decoded path matches pattern.
    std::uint64_t addUpgradeRoute(const std::string& pattern, ServedUpgradeHandler handler);
    // Requests whose body goes to a sink as it arrives (bodies above maxBodyBytes get 413 unread).
    std::uint64_t addBodySinkRoute(const std::string& method, const std::string& pattern, ServedBodyOpener opener,
                                   std::size_t maxBodyBytes);
    void removeRoute(std::uint64_t id);
    // The server's own refusals of requests whose decoded path matches pattern (whole match), and the
    // fallback's, say {"error":"<message>"}, the database protocol's shape, instead of
    // {"error":{"code":<status>,"message":"<message>"}}: 400, 404, 405, 408, 411, 413, 431, 501, 505...
    // (A refusal before the request line is whole, 414 say, knows no path and keeps the other shape.)
    void addFlatErrorPaths(const std::string& pattern);
    // Whom members' streams count under (backend/served_holders.h); without it, each member is her own.
    void setHolders(std::shared_ptr<ServedHolders> holders);

    // Open connections (tests and benchmarks).
    std::size_t connectionCount() const;
    // Event bytes members' streams hold unsent, as counted against their bounds (each stream's in steps of
    // 16 KiB): of all, or of uid's holder (tests).
    std::size_t queuedStreamBytes(const std::string& uid = {}) const;
    // ... of the strangers' streams of address's client (tests).
    std::size_t queuedStrangerStreamBytes(const std::string& address) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Percent-decodes text ('+' stays '+'); nothing when an escape is malformed.
std::optional<std::string> servedPercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace backend
