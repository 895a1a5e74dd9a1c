#pragma once
// HTTPS client on libcurl.
//
// - perform() is synchronous and may be called from any thread except where
//   blocking is not allowed (it blocks the caller for the whole transfer).
// - send() and download() run the transfer on transfer threads of their own and
//   deliver their callbacks on the given queue (the main queue by default).
//   Each completion is called exactly once; progress calls of a download all
//   come before its completion when the queue is serial (the main queue is).
//   The queue must outlive the transfer. Transfers never hold the threads of
//   the shared pool, so slow downloads do not stall parsing and storing.
// - A client made with ClientOptions::multiplex runs its transfers (all but media) on one loop of its own
//   (one thread, one curl_multi handle) instead of a thread each: they share its connections, as streams
//   of one HTTP/2 connection where an https server agrees on it in the TLS handshake (ALPN h2), else one
//   HTTP/1.1 connection each while under way (always over plain http: libcurl 7.88 fails multiplexed h2c
//   with prior knowledge on a reused connection). perform() then waits for the loop.
// - Media transfers (Request::media) run with a limit in all and per host, a
//   stall limit (a least rate) and a limit on their whole time, so slow or
//   endless picture servers never hold the threads of sign-in, uploads and the
//   database, nor the media slots for long. Those on an origin a multiplexing
//   client carries (carryMediaFrom) run on that client's loop, whichever client
//   is asked: over HTTP/2 they are streams of the connection the back end's
//   other requests use. Any other runs on a media pool of threads.
// - Certificates and host names are always verified: against the client's own
//   CA bundle, else the authority registered for the server (trust.h), else
//   the system's trust store. Only http and https are allowed, also for redirects;
//   a transfer begun over https is redirected to https only.
// - At exit (pf::shutdownQueues) every transfer under way is stopped at once and
//   waited for; it and any transfer begun later end with kErrorAborted, never
//   with a server's answer.
// - An HTTP error status is a response, not an error: Response::error is set
//   only when no complete response arrived (transport failure, timeout,
//   too many redirects, invalid request).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/http/url.h"

namespace pf::http {

using Bytes = std::vector<std::uint8_t>;

// Error domain of transport failures; the code is libcurl's result code.
inline constexpr const char* kErrorDomain = "pf.http";
inline constexpr std::int64_t kErrorUnsupportedProtocol = 1;      // CURLE_UNSUPPORTED_PROTOCOL
inline constexpr std::int64_t kErrorMalformedUrl = 3;             // CURLE_URL_MALFORMAT
inline constexpr std::int64_t kErrorCouldNotResolveHost = 6;      // CURLE_COULDNT_RESOLVE_HOST
inline constexpr std::int64_t kErrorCouldNotConnect = 7;          // CURLE_COULDNT_CONNECT
inline constexpr std::int64_t kErrorTimedOut = 28;                // CURLE_OPERATION_TIMEDOUT
inline constexpr std::int64_t kErrorSecureConnectionFailed = 35;  // CURLE_SSL_CONNECT_ERROR
inline constexpr std::int64_t kErrorAborted = 42;                 // CURLE_ABORTED_BY_CALLBACK
inline constexpr std::int64_t kErrorBadArgument = 43;             // CURLE_BAD_FUNCTION_ARGUMENT
inline constexpr std::int64_t kErrorTooManyRedirects = 47;        // CURLE_TOO_MANY_REDIRECTS
inline constexpr std::int64_t kErrorPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION
inline constexpr std::int64_t kErrorBodyTooLarge = 63;            // CURLE_FILESIZE_EXCEEDED: Request::maxBodyBytes

bool isTimeout(const OptError& error);
// The transfer was stopped by its caller (Request::cancelled, TransferControl, onBodyChunk) or by the exit.
bool isAborted(const OptError& error);

enum class Method { Get, Put, Post, Delete, Head, Patch };
const char* methodName(Method method);

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

    // First value of the field, or nothing.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> getAll(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response;

// Stops a transfer from any thread at once, also one blocked waiting for bytes
// (its socket is shut down): for long-lived responses such as event streams.
class TransferControl {
public:
    void cancel();
    bool cancelled() const;

private:
    friend struct TransferSocketAccess;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    int socket_ = -1;
    std::function<void()> wake_;  // of the loop running the transfer, while it runs there
};

struct Request {
    Request() = default;
    explicit Request(std::string url, Method method = Method::Get) : method(method), url(std::move(url)) {}

    Method method = Method::Get;
    std::string url;
    Headers headers;  // names and values must not hold CR or LF
    Bytes body;       // sent for PUT, PATCH, POST and DELETE (ignored for GET and HEAD)
    // Whole transfer, connection included; zero means no limit.
    std::chrono::milliseconds timeout{60000};
    // Fails the transfer when no byte moves for this long (whole seconds); zero means never.
    std::chrono::seconds idleTimeout{0};
    // Reaching the server (name lookup and connection). The idle limit does not cover it, and a
    // host whose network is gone would otherwise hold a stream's reconnection for minutes (the
    // system's own limit); zero leaves libcurl's default of 300 s.
    std::chrono::milliseconds connectTimeout{15000};
    bool followRedirects = true;
    int maxRedirects = 10;
    // The largest body an answer kept whole (Response::body) may have: a larger one stops the transfer with
    // kErrorBodyTooLarge, so a server cannot fill the client's memory. Zero means no cap. Answers read
    // as they arrive (onBodyChunk) bound themselves. Raise it for a download of a large file.
    static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // A picture or file download: sent and downloaded on the client's media pool, not beside the app's
    // own traffic, and failed by the client's media stall limit when idleTimeout is zero.
    bool media = false;

    // Polled while the transfer runs (at least about once a second); true stops it with kErrorAborted.
    std::function<bool()> cancelled;
    // With a control, cancel() stops the transfer at once; off a multiplexing client it then uses a
    // connection of its own (whose socket cancel() shuts down), on one its stream alone ends.
    std::shared_ptr<TransferControl> control;
    // Bytes of the body sent so far and its size, on the transfer thread.
    std::function<void(std::int64_t sent, std::int64_t total)> onUploadProgress;
    // Streaming: the body's bytes go here as they arrive (not into Response::body), with the final
    // response's status and headers already in `head`. False stops the transfer (kErrorAborted).
    std::function<bool(const Response& head, std::string_view chunk)> onBodyChunk;

    void setBody(std::string_view text) { body.assign(text.begin(), text.end()); }
};

struct Response {
    long statusCode = 0;  // of the last response; 0 when none arrived
    Headers headers;      // of the last response (the final one after redirects)
    Bytes body;           // with a transport error: whatever had arrived
    std::string effectiveUrl;
    OptError error;  // domain kErrorDomain, code = libcurl's result code

    bool ok() const { return !error && statusCode >= 200 && statusCode < 300; }
    std::string text() const { return std::string(body.begin(), body.end()); }
    // Length the server announced for the body, or -1.
    std::int64_t expectedContentLength() const;
};

// Progress of a download: bytes so far and the announced length (-1 when the
// server announced none).
using ProgressHandler = std::function<void(std::int64_t received, std::int64_t expected)>;
using CompletionHandler = std::function<void(Response)>;

// Fraction done in [0, 1], or nothing while the length is unknown or zero.
std::optional<double> progressFraction(std::int64_t received, std::int64_t expected);

struct ClientOptions {
    std::string caBundlePath;  // empty: the authority registered for the server (trust.h), else the system's
    std::string userAgent = "pendrake";
    std::size_t maxPooledHandles = 8;
    // Media transfers under way at once, in all and to one host; more wait their turn.
    std::size_t mediaTransfers = 6;
    std::size_t mediaTransfersPerHost = 3;
    // A media transfer that moves fewer than mediaMinimumRate bytes a second on average for this long fails
    // (kErrorTimedOut): a server trickling keep-alives holds a media slot no longer than a silent one.
    std::chrono::seconds mediaStallTimeout{20};
    std::size_t mediaMinimumRate = 1024;
    // The whole of a media transfer asked for with no limit of its own (Request::timeout zero).
    std::chrono::seconds mediaTimeLimit{120};
    // All but media transfers on one loop sharing its connections (see above).
    bool multiplex = false;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Process-wide client with default options.
    static Client& shared();

    Response perform(const Request& request);

    // Runs the request on a background thread; the completion runs on queue.
    // The client may be destroyed while requests are in flight.
    void send(Request request, CompletionHandler completion, DispatchQueue& queue = mainQueue());

    // As send(), reporting progress on queue as bytes arrive (also those handed
    // to Request::onBodyChunk). The completion gets the whole body (or what
    // arrived before a transport error; nothing when streamed).
    void download(Request request, ProgressHandler onProgress, CompletionHandler completion,
                  DispatchQueue& queue = mainQueue());

    // While the returned handle lives, media transfers asked of any client for addresses on the origin of
    // baseUrl run on this client's loop within this client's media limits and trust. Null when this client
    // does not multiplex or baseUrl has no origin. The latest live registration of an origin is used.
    using MediaCarrier = std::shared_ptr<const void>;
    MediaCarrier carryMediaFrom(const std::string& baseUrl);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pf::http
