#pragma once
// The back end's loopback HTTP server (cpp-httplib on 127.0.0.1).
//
// The port comes from the "http" settings section: 0 means "choose one"; the
// port chosen on first start is written back, so download addresses stored by
// clients stay valid across restarts as long as the port is free. Routes may be
// added at any time; each is a method and a regular expression over the decoded
// path (whole match). Handlers run on the server's worker threads.
//
// Hostile clients: every request head is read and checked by HttpHeadParser
// before the library sees it, as its bytes arrive: the request line, each
// field line, the field count and the whole head are capped (414/431), a head
// that breaks the message syntax gets 400, and the head must arrive whole
// within the head timeout, however its bytes come (408, or a plain close). The
// body is exactly Content-Length bytes (none without one); a body larger than
// its route takes is refused with 413 before it is read, a Transfer-Encoding
// with 411, two Content-Length fields, one that is not a plain decimal, or one
// beside a Transfer-Encoding with 400; the body must arrive within the body
// timeout. Every refusal closes the connection, so bytes the server did not
// read are never taken for another request. A client silent for longer than
// the read timeout is dropped. Connections are admitted up to a bound below the
// worker pool's size, one client (the local account owning its socket, else
// its address) holds at most max_connections_per_client of them (beyond that
// 503 and close), and when the bound is reached the connection that has waited
// longest on its client gives way to the new one (see GuardedServer). A file
// response honours one byte range (206), and refuses several or one past the
// end with 416. Every response says X-Content-Type-Options: nosniff. Limits
// come from the "http" settings section.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/account_settings.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

struct HttpRequest {
    std::string method;
    std::string path;                  // decoded
    std::vector<std::string> matches;  // capture groups of the route
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    // The peer's numeric address as accept() gave it (never a forwarding header); empty when unknown.
    std::string remoteAddress;
    // The server may take an answer's buildLarge (HttpResponse) and build it later, in a turn kept for
    // large work.
    bool largeAnswerLater = false;
    // The server may take an answer's later (HttpResponse) and have it answered from another thread.
    bool answerLater = false;
    // The handler runs on a connection's I/O thread (a quick route's small request): what would wait there
    // (for a lock another thread holds, for an answer) it hands back as the response's elsewhere.
    bool mustNotWait = false;

    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    std::string param(const std::string& name) const;
    // Case-insensitive header lookup.
    std::optional<std::string> header(const std::string& name) const;
};

// An answer's body made a piece at a time as its connection takes the pieces (an HTTP/1.1 write, an
// HTTP/2 stream's DATA frames), never whole in memory: a large answer costs its connection one piece.
// Used from one thread at a time.
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    // The body's length, known before its first piece.
    virtual std::uint64_t size() const = 0;
    // Appends the next piece to out: about `about` bytes (more when one value is longer, less at the
    // end). False when the body cannot be made (the connection is closed).
    virtual bool next(std::string& out, std::size_t about) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // When set, the body is made by this (source->size() bytes) instead.
    std::shared_ptr<HttpBodySource> source;
    // When set, the body is streamed from this file instead (fileSize bytes).
    std::string filePath;
    std::int64_t fileSize = 0;
    std::map<std::string, std::string> headers;
    // Only when the request allowed it (largeAnswerLater): the answer is large, and this builds it, in
    // place of everything else here.
    std::function<void(HttpResponse&)> buildLarge;
    // Only when the request allowed it (answerLater): the answer comes later, and this is handed what
    // takes it (once, from any thread), in place of everything else here.
    std::function<void(std::function<void(HttpResponse)>)> later;
    // Only when the request must not wait (mustNotWait): the rest of its handling, run on a handler in the
    // request's turn, in place of everything else here.
    std::function<HttpResponse()> elsewhere;

    static HttpResponse json(int status, const pf::Json& value);
    static HttpResponse error(int status, const std::string& message);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// What a route's handler spends its time on. Hashing a password takes a core and tens of MiB for
// tens of milliseconds: the served back end runs such routes on a small pool of their own
// (ServedServer), never on the handlers that answer reads and writes.
enum class HttpRouteWork { Ordinary, PasswordHashing };

// For password work: whether a request goes ahead of those of clients that only fail (a device that
// signed in to the account before, an address with no failures). Cheap: asked before the work is queued.
using HttpGoesFirst = std::function<bool(const HttpRequest&)>;

struct HttpRouteTraits {
    std::size_t maxBodyBytes = 0;
    HttpRouteWork work = HttpRouteWork::Ordinary;
    HttpGoesFirst goesFirst;  // none: every request takes the same turns
};

// Caps on one request head; byte counts include each line's CRLF.
struct HttpHeadLimits {
    // The library refuses longer request and field lines itself (with other
    // statuses), so these two are never raised above it.
    static constexpr std::size_t kLibraryLineLimit = 8192;
    std::size_t maxRequestLine = kLibraryLineLimit;
    std::size_t maxFieldLine = kLibraryLineLimit;
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxFields = 100;
};

// Reads one HTTP/1.x request head as its bytes arrive and decides, before any
// of its body is read, whether it is taken and how long its body is. Refuses as
// soon as a cap is passed, so a client that keeps sending costs at most the
// caps. Strict where leniency would let this server and the library disagree
// on where a message ends: lines end with CRLF only, no obs-fold, no
// whitespace before a field's colon, no control characters in values, exactly
// one Host in HTTP/1.1, and at most one Content-Length, a plain decimal, never
// beside a Transfer-Encoding.
class HttpHeadParser {
public:
    enum class State { Reading, Complete, Refused };

    explicit HttpHeadParser(HttpHeadLimits limits = {}) : limits_(limits) {}

    // Takes bytes up to the end of the head (the rest is the body or the next
    // request) and returns how many it took; none once complete or refused.
    std::size_t feed(std::string_view bytes);

    State state() const { return state_; }
    // When refused: the status to answer with (the connection then closes).
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }

    // When complete:
    const std::string& method() const { return method_; }
    // (The target also once the request line was read, when the method, version or a field is refused.)
    const std::string& target() const { return target_; }
    const std::string& version() const { return version_; }
    // Names as sent; values without surrounding whitespace.
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // Bytes of the head, the empty line included.
    std::size_t headBytes() const { return taken_; }
    // From Content-Length (0 without one); a value beyond the range reads as the maximum.
    std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
    void refuse(int status, std::string reason);
    bool lineTooLong() const;
    void endRequestLine();
    void endFieldLine();
    void finish();

    HttpHeadLimits limits_;
    State state_ = State::Reading;
    int status_ = 0;
    std::string reason_;
    std::string line_;  // the current line, without its CRLF
    bool cr_ = false;   // the last byte taken was a CR
    bool requestLine_ = true;
    bool methodDone_ = false;  // the request line's first space is taken
    std::size_t taken_ = 0;
    std::string method_, target_, version_;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::uint64_t bodyBytes_ = 0;
};

// The one byte range a Range header asks for as [first, last] within size
// bytes; nothing when it cannot be served (several ranges, past the end, malformed).
std::optional<std::pair<std::int64_t, std::int64_t>> httpSingleRange(const std::string& header, std::int64_t size);

class HttpServer {
public:
    explicit HttpServer(std::shared_ptr<SettingsFile> settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts the listening thread.
    pf::OptError start();
    void stop();
    bool running() const;
    int port() const;
    // "http://127.0.0.1:<port>", or the public base URL once set.
    std::string baseUrl() const;
    // The address clients on other devices reach these routes by (the served
    // back end's URL): download and chat addresses handed out use it.
    void setPublicBaseUrl(std::string url);

    // Largest body a route takes unless it says otherwise.
    static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024;

    // Returns a route id for removeRoute. Bodies above maxBodyBytes get 413.
    std::uint64_t addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler,
                           std::size_t maxBodyBytes = kDefaultMaxBodyBytes,
                           HttpRouteWork work = HttpRouteWork::Ordinary, HttpGoesFirst goesFirst = {});
    void removeRoute(std::uint64_t id);

    // Serves a request that came by another server (the served back end) with
    // these routes: 404/405 without one, 503 while refusing, 500 when the
    // handler throws. A file response keeps filePath for the caller to send.
    HttpResponse dispatch(HttpRequest request) const;
    // The body limit (0 without a route), the work and the order of turns of the route for method and path.
    HttpRouteTraits routeTraits(const std::string& method, const std::string& path) const;

    // While refused, every request gets 503 (the back end is offline).
    void setRefusing(bool refusing);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace backend
