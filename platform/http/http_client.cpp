#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/media_origins.h"
#include "platform/http/trust.h"

namespace pf::http {

static_assert(kErrorUnsupportedProtocol == CURLE_UNSUPPORTED_PROTOCOL);
static_assert(kErrorMalformedUrl == CURLE_URL_MALFORMAT);
static_assert(kErrorCouldNotResolveHost == CURLE_COULDNT_RESOLVE_HOST);
static_assert(kErrorCouldNotConnect == CURLE_COULDNT_CONNECT);
static_assert(kErrorTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(kErrorSecureConnectionFailed == CURLE_SSL_CONNECT_ERROR);
static_assert(kErrorBadArgument == CURLE_BAD_FUNCTION_ARGUMENT);
static_assert(kErrorTooManyRedirects == CURLE_TOO_MANY_REDIRECTS);
static_assert(kErrorPeerFailedVerification == CURLE_PEER_FAILED_VERIFICATION);
static_assert(kErrorBodyTooLarge == CURLE_FILESIZE_EXCEEDED);
static_assert(kErrorAborted == CURLE_ABORTED_BY_CALLBACK);

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

Error makeError(std::int64_t code, std::string description) {
    return Error{kErrorDomain, code, std::move(description)};
}

Error exitingError() {
    return makeError(kErrorAborted, "cancelled: the program is exiting");
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool appendHeader(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    CURLM* multi = nullptr;  // drives the handle; its wait wakes for the exit
    const Request* request = nullptr;
    Response response;
    std::function<void(std::int64_t, std::int64_t)> onBytes;  // worker thread, after each chunk
    bool stoppedByCaller = false;
    bool bodyTooLarge = false;  // past request->maxBodyBytes
    std::int64_t streamed = 0;  // body bytes handed to request->onBodyChunk
    std::atomic<bool> stoppedForExit{false};
    std::int64_t uploadReported = -1;
};

class TransferLoop;
void wakeLoop(TransferLoop& loop);

// Every transfer under way in the process, and every client's loop. At exit each transfer is told to stop
// and woken, and the exit waits for them and for the loops' threads: they would otherwise hold it for their
// whole timeout (a stream for ever), or run on, on threads of their own, while the statics they use are
// destroyed. Later transfers fail at once.
class RunningTransfers {
public:
    // False once the program is exiting: the transfer must not start.
    bool enter(Transfer& transfer) {
        std::lock_guard lock(mutex_);
        if (exiting_) return false;
        running_.push_back(&transfer);
        ++t_entered;
        return true;
    }
    // The multi handle is no longer driven (and may be destroyed): nothing wakes it any more.
    void finished(Transfer& transfer) {
        std::lock_guard lock(mutex_);
        transfer.multi = nullptr;
    }
    void leave(Transfer& transfer) {
        std::lock_guard lock(mutex_);
        std::erase(running_, &transfer);
        --t_entered;
        ended_.notify_all();
    }
    // A loop's thread, woken at exit to end once its transfers have; false once the program is exiting.
    bool enterLoop(TransferLoop* loop) {
        std::lock_guard lock(mutex_);
        if (exiting_) return false;
        loops_.push_back(loop);
        ++t_loops;
        return true;
    }
    void leaveLoop(TransferLoop* loop) {
        std::lock_guard lock(mutex_);
        std::erase(loops_, loop);
        --t_loops;
        ended_.notify_all();
    }
    bool exiting() {
        std::lock_guard lock(mutex_);
        return exiting_;
    }
    void stopAll() {
        std::unique_lock lock(mutex_);
        exiting_ = true;
        for (Transfer* transfer : running_) {
            transfer->stoppedForExit = true;
            if (transfer->multi) curl_multi_wakeup(transfer->multi);
        }
        for (TransferLoop* loop : loops_) wakeLoop(*loop);
        // A callback of a transfer that ends the program cannot wait for its own transfer, nor its loop.
        auto own = static_cast<std::size_t>(t_entered);
        auto ownLoops = static_cast<std::size_t>(t_loops);
        ended_.wait(lock, [&] { return running_.size() <= own && loops_.size() <= ownLoops; });
    }

private:
    static thread_local int t_entered;
    static thread_local int t_loops;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Transfer*> running_;
    std::vector<TransferLoop*> loops_;
    bool exiting_ = false;
};
thread_local int RunningTransfers::t_entered = 0;
thread_local int RunningTransfers::t_loops = 0;

RunningTransfers& runningTransfers() {
    static auto* transfers = new RunningTransfers();  // used at exit, so never destroyed
    return *transfers;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        pf::addShutdownHook([] { runningTransfers().stopAll(); });
    });
}

// Runs the transfer as curl_easy_perform would, on a multi handle whose wait the exit can wake.
CURLcode runTransfer(Transfer& transfer) {
    CURL* h = transfer.handle;
    CURLM* multi = transfer.multi;
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int active = 0;
        if (curl_multi_perform(multi, &active) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (transfer.stoppedForExit) {
            // A name lookup still running is left behind rather than waited for.
            curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, h);
    return result;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (redirect hop or interim reply): only the last one counts.
        transfer->response.headers.clear();
        transfer->response.body.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        transfer->response.headers.add(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

void reportBytes(Transfer& transfer, std::int64_t received) {
    if (!transfer.onBytes) return;
    curl_off_t expected = -1;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) expected = -1;
    transfer.onBytes(received, static_cast<std::int64_t>(expected));
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (transfer->request->onBodyChunk) {
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.statusCode = status;
        if (!transfer->request->onBodyChunk(transfer->response, std::string_view(data, n))) {
            transfer->stoppedByCaller = true;
            return 0;
        }
        transfer->streamed += static_cast<std::int64_t>(n);
        reportBytes(*transfer, transfer->streamed);
        return n;
    }
    auto& body = transfer->response.body;
    std::size_t cap = transfer->request->maxBodyBytes;
    if (cap > 0 && n > cap - std::min(cap, body.size())) {
        transfer->bodyTooLarge = true;
        return 0;
    }
    body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    reportBytes(*transfer, static_cast<std::int64_t>(body.size()));
    return n;
}

int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    const Request& request = *transfer->request;
    if ((request.cancelled && request.cancelled()) || (request.control && request.control->cancelled())) {
        transfer->stoppedByCaller = true;
        return 1;
    }
    if (request.onUploadProgress && uploaded != transfer->uploadReported && uploadTotal > 0) {
        transfer->uploadReported = uploaded;
        request.onUploadProgress(static_cast<std::int64_t>(uploaded), static_cast<std::int64_t>(uploadTotal));
    }
    return 0;
}

const char kEmptyBody[] = "";

}  // namespace

// The socket of a controlled transfer, known to its control so that cancel() can shut it down.
struct TransferSocketAccess {
    static int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
        auto* control = static_cast<TransferControl*>(user);
        std::lock_guard lock(control->mutex_);
        if (control->cancelled_) return CURL_SOCKOPT_ERROR;
        control->socket_ = socket;
        return CURL_SOCKOPT_OK;
    }
    static int onSocketClosing(void* user, curl_socket_t socket) {
        auto* control = static_cast<TransferControl*>(user);
        {
            std::lock_guard lock(control->mutex_);
            if (control->socket_ == socket) control->socket_ = -1;
        }
        return ::close(socket);
    }
    static void forget(TransferControl& control) {
        std::lock_guard lock(control.mutex_);
        control.socket_ = -1;
        control.wake_ = nullptr;
    }
    // The transfer runs on a loop: cancel() wakes it, and the loop ends that transfer alone.
    static void runsOn(TransferControl& control, std::function<void()> wake) {
        std::lock_guard lock(control.mutex_);
        control.wake_ = std::move(wake);
    }
};

void TransferControl::cancel() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        wake = wake_;
    }
    if (wake) wake();
}

bool TransferControl::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// ---- helpers -------------------------------------------------------------------

bool isTimeout(const OptError& error) {
    return error && error->domain == kErrorDomain && error->code == kErrorTimedOut;
}

bool isAborted(const OptError& error) {
    return error && error->domain == kErrorDomain && error->code == kErrorAborted;
}

const char* methodName(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Put:
            return "PUT";
        case Method::Post:
            return "POST";
        case Method::Delete:
            return "DELETE";
        case Method::Head:
            return "HEAD";
        case Method::Patch:
            return "PATCH";
    }
    return "GET";
}

std::optional<double> progressFraction(std::int64_t received, std::int64_t expected) {
    if (expected <= 0) return std::nullopt;
    double fraction = static_cast<double>(received) / static_cast<double>(expected);
    return std::clamp(fraction, 0.0, 1.0);
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields_)
        if (equalsIgnoringCase(n, name)) out.push_back(v);
    return out;
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::int64_t Response::expectedContentLength() const {
    auto value = headers.get("Content-Length");
    if (!value) return -1;
    std::int64_t length = -1;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size() || length < 0) return -1;
    return length;
}

// ---- one transfer ---------------------------------------------------------------

namespace {

// "scheme://host:port" of an address (lower case), which the per-host limit counts by.
std::string hostOf(const std::string& url) {
    auto scheme = url.find("://");
    auto start = scheme == std::string::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", start);
    std::string host = url.substr(0, end == std::string::npos ? std::string::npos : end);
    auto at = host.rfind('@');  // credentials do not make another host
    if (at != std::string::npos && at >= start) host.erase(start, at + 1 - start);
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return host;
}

// Why the request cannot be sent as it is, before anything goes out.
OptError invalidRequest(const Request& request) {
    if (request.url.empty() || hasLineBreak(request.url)) return makeError(kErrorMalformedUrl, "invalid URL");
    for (const auto& [name, value] : request.headers.fields()) {
        if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
            return makeError(kErrorBadArgument, "invalid header field");
    }
    return std::nullopt;
}

// How a transfer reaches its server.
enum class Route { OwnHandles, Loop };

// Sets the handle up for transfer.request; an error when it cannot be (the handle is then left as it is).
OptError configure(Transfer& transfer, const ClientOptions& options, Route route, char* errorBuffer, Slist& headerList) {
    const Request& request = *transfer.request;
    CURL* h = transfer.handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What began over https goes on over https only: a redirect must not hand it to a plain connection.
    const bool secure = request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request.maxRedirects)));
    // An announced length past the cap is refused before the body comes (the body's own count catches the rest).
    if (request.maxBodyBytes > 0 && !request.onBodyChunk)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    // A media transfer always has an end: one asked for with no limit gets the client's media limit.
    std::int64_t totalMs = std::max<std::int64_t>(0, request.timeout.count());
    if (request.media && totalMs == 0) totalMs = std::chrono::milliseconds(options.mediaTimeLimit).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    const bool mediaStall = request.idleTimeout.count() == 0 && request.media;
    const std::chrono::seconds idle = mediaStall ? options.mediaStallTimeout : request.idleTimeout;
    if (idle.count() > 0) {
        // A media server that sends a few bytes now and then (an endless stream's keep-alives) has stalled
        // as much as one that sends none.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         mediaStall ? static_cast<long>(std::max<std::size_t>(1, options.mediaMinimumRate)) : 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle.count()));
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A client's own bundle, else the authority registered for the server (trust.h), else the system's.
    const std::string authority = options.caBundlePath.empty() ? authorityFileFor(request.url) : options.caBundlePath;
    if (!authority.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, authority.c_str());
    if (!options.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.cancelled || request.control || request.onUploadProgress) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (route == Route::Loop) {
        // HTTP/2 where the TLS handshake agrees on it, else HTTP/1.1 (always over plain http).
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    } else if (request.control) {
        // A connection of its own, closed when the transfer ends, so that its socket is known here.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &TransferSocketAccess::onSocketOpened);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, request.control.get());
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &TransferSocketAccess::onSocketClosing);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, request.control.get());
    }

    bool sendsBody = false;
    switch (request.method) {
        case Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            sendsBody = true;
            break;
        case Method::Put:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            sendsBody = true;
            break;
        case Method::Patch:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
            sendsBody = true;
            break;
        case Method::Delete:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            sendsBody = !request.body.empty();
            break;
    }
    if (sendsBody) {
        // Never a null pointer here: libcurl would then read the body from stdin.
        const char* data = request.body.empty() ? kEmptyBody : reinterpret_cast<const char*>(request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }

    bool listOk = true;
    for (const auto& [name, value] : request.headers.fields())
        listOk = listOk && appendHeader(headerList, value.empty() ? name + ";" : name + ": " + value);
    // No "100-continue" round trip, and no invented form content type.
    if (!request.headers.contains("Expect")) listOk = listOk && appendHeader(headerList, "Expect:");
    if (sendsBody && !request.headers.contains("Content-Type"))
        listOk = listOk && appendHeader(headerList, "Content-Type:");
    if (!listOk) return makeError(CURLE_OUT_OF_MEMORY, "out of memory");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    return std::nullopt;
}

// The response of a transfer that ended with rc.
Response conclude(Transfer& transfer, CURLcode rc, const char* errorBuffer) {
    const Request& request = *transfer.request;
    Response response = std::move(transfer.response);
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.effectiveUrl = effective;
    if (transfer.stoppedForExit) {
        response.error = exitingError();
    } else if (transfer.bodyTooLarge || (rc == CURLE_FILESIZE_EXCEEDED && !request.onBodyChunk)) {
        response.error = makeError(kErrorBodyTooLarge, "the answer's body is larger than " +
                                                           std::to_string(request.maxBodyBytes) +
                                                           " bytes, the most this request takes");
    } else if (rc != CURLE_OK && (transfer.stoppedByCaller || (request.control && request.control->cancelled()))) {
        response.error = makeError(kErrorAborted, "stopped by the caller");
    } else if (rc != CURLE_OK) {
        std::string description = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        response.error = makeError(rc, std::move(description));
    }
    if (request.control) TransferSocketAccess::forget(*request.control);
    return response;
}

// ---- a client's loop ------------------------------------------------------------

// A transfer on a loop, with what it holds while it runs.
struct LoopJob {
    std::shared_ptr<const Request> owned;  // the request, when the job owns it (else the caller keeps it)
    std::string origin;                    // of an https request, whose protocol the loop learns
    bool handedOver = false;               // to libcurl (else waiting for its origin's first connection)
    Transfer transfer;
    Slist headerList;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::function<void(Response)> done;  // on the loop's thread, once
};

thread_local TransferLoop* t_currentLoop = nullptr;

// One curl_multi handle driven by one thread: the transfers of a client share its connections and
// its name lookups. A transfer stopped by its control, by the exit or by its limits ends alone (over
// HTTP/2 its stream is reset, the connection stays). The thread ends once the client is gone and its
// transfers have ended, or at exit.
class TransferLoop : public std::enable_shared_from_this<TransferLoop> {
    // What an https origin speaks, known from a first connection's TLS handshake.
    enum class Speaks { Unknown, Http2, Http1 };
    struct Origin {
        Speaks speaks = Speaks::Unknown;
        LoopJob* learner = nullptr;     // the transfer that goes first while unknown
        std::vector<LoopJob*> waiting;  // in active_, not handed to libcurl yet
    };

public:
    static std::shared_ptr<TransferLoop> make() {
        auto loop = std::shared_ptr<TransferLoop>(new TransferLoop());
        if (!loop->multi_) return nullptr;
        curl_multi_setopt(loop->multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        if (!runningTransfers().enterLoop(loop.get())) {
            loop->ended_ = true;
            return loop;
        }
        std::thread([loop] { loop->run(); }).detach();
        return loop;
    }
    ~TransferLoop() {
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Runs the job; its done() is called once, on the loop's thread (here at once when the loop has ended).
    void submit(std::unique_ptr<LoopJob> job) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                incoming_.push_back(std::move(job));
                curl_multi_wakeup(multi_);
                return;
            }
        }
        curl_easy_cleanup(job->transfer.handle);
        Response response;
        response.error = exitingError();
        job->done(std::move(response));
    }

    void clientGone() {
        std::lock_guard lock(mutex_);
        clientGone_ = true;
        if (multi_) curl_multi_wakeup(multi_);
    }

    void wake() {
        std::lock_guard lock(mutex_);
        if (multi_) curl_multi_wakeup(multi_);
    }
    bool isCurrent() const { return t_currentLoop == this; }

private:
    TransferLoop() : multi_(curl_multi_init()) {}

    void run() {
        t_currentLoop = this;
        for (;;) {
            std::vector<std::unique_ptr<LoopJob>> incoming;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
            }
            for (auto& job : incoming) add(std::move(job));
            // Stopped by their callers or by the exit: ended now, not at their next byte.
            for (std::size_t i = 0; i < active_.size();) {
                const Transfer& transfer = active_[i]->transfer;
                const auto& control = transfer.request->control;
                if (transfer.stoppedForExit || (control && control->cancelled()))
                    end(*active_[i], CURLE_ABORTED_BY_CALLBACK);
                else
                    ++i;
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto it = std::find_if(active_.begin(), active_.end(),
                                       [&](const auto& job) { return job->transfer.handle == message->easy_handle; });
                if (it != active_.end()) end(**it, message->data.result);
            }
            for (auto& [name, origin] : origins_)
                if (origin.learner) learn(origin, speaksOf(origin.learner->transfer.handle, true));
            if (active_.empty()) {
                const bool exiting = runningTransfers().exiting();
                std::lock_guard lock(mutex_);
                if (incoming_.empty() && (clientGone_ || exiting)) {
                    ended_ = true;
                    break;
                }
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        t_currentLoop = nullptr;
        {
            // Its idle connections are closed here, before the exit may go on.
            std::lock_guard lock(mutex_);
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
        runningTransfers().leaveLoop(this);
    }

    void add(std::unique_ptr<LoopJob> job) {
        Transfer& transfer = job->transfer;
        transfer.multi = multi_;
        if (!runningTransfers().enter(transfer)) {
            transfer.multi = nullptr;
            curl_easy_cleanup(transfer.handle);
            Response response;
            response.error = exitingError();
            job->done(std::move(response));
            return;
        }
        if (const auto& control = transfer.request->control)
            TransferSocketAccess::runsOn(*control, [weak = weak_from_this()] {
                if (auto loop = weak.lock()) loop->wake();
            });
        active_.push_back(std::move(job));
        place(*active_.back());
    }

    // Over plain http a connection each (HTTP/1.1). To an https origin that speaks HTTP/2 a stream that
    // waits for the connection being made (CURLOPT_PIPEWAIT), to one that speaks HTTP/1.1 a connection made
    // at once. While unknown, one transfer goes first and the others wait here for its handshake: sent at
    // once each would open a connection of its own, and with PIPEWAIT libcurl would let them go one at a
    // time, a handshake each, when the server turns out to speak HTTP/1.1 only.
    void place(LoopJob& job) {
        if (job.origin.empty()) return handOver(job, false);
        Origin& origin = origins_[job.origin];
        if (origin.speaks != Speaks::Unknown) return handOver(job, origin.speaks == Speaks::Http2);
        if (origin.learner) return origin.waiting.push_back(&job);
        origin.learner = &job;
        handOver(job, true);
    }

    void handOver(LoopJob& job, bool pipewait) {
        curl_easy_setopt(job.transfer.handle, CURLOPT_PIPEWAIT, pipewait ? 1L : 0L);
        job.handedOver = true;
        if (curl_multi_add_handle(multi_, job.transfer.handle) != CURLM_OK) end(job, CURLE_FAILED_INIT);
    }

    // Once the origin's first connection tells, the transfers waiting for it go.
    void learn(Origin& origin, Speaks speaks) {
        if (speaks == Speaks::Unknown) return;
        origin.speaks = speaks;
        origin.learner = nullptr;
        auto waiting = std::move(origin.waiting);
        origin.waiting.clear();
        for (LoopJob* job : waiting) handOver(*job, speaks == Speaks::Http2);
    }

    // What the transfer's connection speaks, from its answer or (while it runs) its TLS handshake.
    static Speaks speaksOf(CURL* handle, bool running) {
        long version = 0;
        if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
            return version >= CURL_HTTP_VERSION_2_0 ? Speaks::Http2 : Speaks::Http1;
        curl_tlssessioninfo* info = nullptr;
        if (!running || curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
            info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
            return Speaks::Unknown;
        auto* ssl = static_cast<SSL*>(info->internals);
        if (!SSL_is_init_finished(ssl)) return Speaks::Unknown;
        const unsigned char* protocol = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl, &protocol, &length);
        return length == 2 && std::memcmp(protocol, "h2", 2) == 0 ? Speaks::Http2 : Speaks::Http1;
    }

    // The job leaves its origin's bookkeeping: a learner that ended without learning lets those waiting
    // go as they are (each to its own connection, as before the loop knew anything), and an answer that
    // says the server now speaks otherwise is taken.
    void leaveOrigin(LoopJob& job) {
        if (job.origin.empty()) return;
        Origin& origin = origins_[job.origin];
        std::erase(origin.waiting, &job);
        const Speaks speaks = job.handedOver ? speaksOf(job.transfer.handle, false) : Speaks::Unknown;
        if (origin.learner == &job) {
            origin.learner = nullptr;
            if (speaks != Speaks::Unknown) return learn(origin, speaks);
            auto waiting = std::move(origin.waiting);
            origin.waiting.clear();
            for (LoopJob* other : waiting) handOver(*other, false);
        } else if (speaks != Speaks::Unknown) {
            origin.speaks = speaks;
        }
    }

    void end(LoopJob& ending, CURLcode rc) {
        auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& job) { return job.get() == &ending; });
        std::unique_ptr<LoopJob> job = std::move(*it);
        active_.erase(it);
        leaveOrigin(*job);
        Transfer& transfer = job->transfer;
        if (transfer.stoppedForExit) {
            // A name lookup still running is left behind rather than waited for.
            curl_easy_setopt(transfer.handle, CURLOPT_QUICK_EXIT, 1L);
            rc = CURLE_ABORTED_BY_CALLBACK;
        }
        if (job->handedOver) curl_multi_remove_handle(multi_, transfer.handle);
        runningTransfers().finished(transfer);
        Response response = conclude(transfer, rc, job->errorBuffer);
        curl_easy_cleanup(transfer.handle);
        // Done with libcurl: the exit may go on.
        runningTransfers().leave(transfer);
        job->done(std::move(response));
    }

    CURLM* multi_;  // freed by the loop's thread when it ends
    std::mutex mutex_;
    std::vector<std::unique_ptr<LoopJob>> incoming_;
    bool clientGone_ = false;
    bool ended_ = false;
    // On the loop's thread only:
    std::vector<std::unique_ptr<LoopJob>> active_;
    std::map<std::string, Origin> origins_;
};

void wakeLoop(TransferLoop& loop) {
    loop.wake();
}

}  // namespace

// ---- client --------------------------------------------------------------------

struct Client::Impl {
    // A transfer handle with the multi handle that drives it, which keeps its connections alive.
    struct Handles {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };
    ClientOptions options;
    std::mutex poolMutex;
    std::vector<Handles> pool;  // idle handles
    std::shared_ptr<TransferLoop> loop;  // with options.multiplex, once first used

    explicit Impl(ClientOptions o) : options(std::move(o)) {}
    ~Impl() {
        for (Handles& h : pool) destroy(h);
        if (loop) loop->clientGone();
    }

    static void destroy(Handles& h) {
        if (h.easy) curl_easy_cleanup(h.easy);
        if (h.multi) curl_multi_cleanup(h.multi);
    }

    std::optional<Handles> acquire() {
        {
            std::lock_guard lock(poolMutex);
            if (!pool.empty()) {
                Handles h = pool.back();
                pool.pop_back();
                return h;
            }
        }
        Handles h{curl_easy_init(), curl_multi_init()};
        if (h.easy && h.multi) return h;
        destroy(h);
        return std::nullopt;
    }

    void release(Handles handles) {
        curl_easy_reset(handles.easy);
        {
            std::lock_guard lock(poolMutex);
            if (pool.size() < options.maxPooledHandles) {
                pool.push_back(handles);
                return;
            }
        }
        destroy(handles);
    }

    // The loop this request runs on, or null when it runs on handles of its own.
    std::shared_ptr<TransferLoop> loopFor(const Request& request) {
        if (!options.multiplex || request.media) return nullptr;
        auto loop = ownLoop();
        // A callback on the loop waiting for a transfer of that loop would wait for ever.
        if (loop && loop->isCurrent()) return nullptr;
        return loop;
    }
    std::shared_ptr<TransferLoop> ownLoop() {
        std::lock_guard lock(poolMutex);
        if (!loop) loop = TransferLoop::make();
        return loop;
    }

    Response perform(const Request& request, std::function<void(std::int64_t, std::int64_t)> onBytes);
    // Runs the request on the loop; done() gets its response once, on the loop's thread or here.
    void start(TransferLoop& loop, const Request& request, std::shared_ptr<const Request> owned,
               std::function<void(std::int64_t, std::int64_t)> onBytes, std::function<void(Response)> done);

    // Media transfers wait here until the client and their host have room; a waiting one holds no thread.
    // start() begins one (on a media thread or on the loop) and calls its argument once it has ended.
    struct MediaJob {
        std::string host;
        std::function<void(std::function<void()> ended)> start;
    };
    std::mutex mediaMutex;
    std::deque<MediaJob> mediaWaiting;
    std::map<std::string, std::size_t> mediaPerHost;
    std::size_t mediaRunning = 0;

    void runMedia(const std::shared_ptr<Impl>& self, MediaJob job);
    std::vector<MediaJob> takeStartableMediaLocked();
    static void startMedia(const std::shared_ptr<Impl>& self, std::vector<MediaJob> jobs);
};

namespace {

// The multiplexing clients that carry media of an origin (Client::carryMediaFrom), latest last.
struct MediaCarriers {
    std::mutex mutex;
    std::map<std::string, std::vector<std::pair<const void*, std::weak_ptr<void>>>> byOrigin;  // of Client::Impl

    static MediaCarriers& instance() {
        static auto* carriers = new MediaCarriers();  // used by transfers at exit, so never destroyed
        return *carriers;
    }
    std::shared_ptr<void> carrierOf(const std::string& url) {
        auto origin = originOf(url);
        if (!origin) return nullptr;
        std::lock_guard lock(mutex);
        auto it = byOrigin.find(*origin);
        if (it == byOrigin.end()) return nullptr;
        for (auto entry = it->second.rbegin(); entry != it->second.rend(); ++entry)
            if (auto impl = entry->second.lock()) return impl;
        return nullptr;
    }
};

}  // namespace

void Client::Impl::start(TransferLoop& loop, const Request& request, std::shared_ptr<const Request> owned,
                         std::function<void(std::int64_t, std::int64_t)> onBytes, std::function<void(Response)> done) {
    auto job = std::make_unique<LoopJob>();
    Transfer& transfer = job->transfer;
    transfer.request = &request;
    transfer.onBytes = std::move(onBytes);
    OptError error = invalidRequest(request);
    if (!error && !(transfer.handle = curl_easy_init())) error = makeError(CURLE_FAILED_INIT, "could not create a transfer");
    if (!error) error = configure(transfer, options, Route::Loop, job->errorBuffer, job->headerList);
    if (error) {
        if (transfer.handle) curl_easy_cleanup(transfer.handle);
        Response response;
        response.error = std::move(error);
        done(std::move(response));
        return;
    }
    job->owned = std::move(owned);
    job->done = std::move(done);
    if (request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0) job->origin = hostOf(request.url);
    loop.submit(std::move(job));
}

Response Client::Impl::perform(const Request& request, std::function<void(std::int64_t, std::int64_t)> onBytes) {
    if (auto onLoop = loopFor(request)) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable came;
            std::optional<Response> response;
        };
        auto answer = std::make_shared<Answer>();
        start(*onLoop, request, nullptr, std::move(onBytes), [answer](Response response) {
            std::lock_guard lock(answer->mutex);
            answer->response = std::move(response);
            answer->came.notify_all();
        });
        std::unique_lock lock(answer->mutex);
        answer->came.wait(lock, [&] { return answer->response.has_value(); });
        return std::move(*answer->response);
    }

    Transfer transfer;
    transfer.request = &request;
    transfer.onBytes = std::move(onBytes);
    if (auto invalid = invalidRequest(request)) {
        transfer.response.error = invalid;
        return std::move(transfer.response);
    }
    auto handles = acquire();
    if (!handles) {
        transfer.response.error = makeError(CURLE_FAILED_INIT, "could not create a transfer");
        return std::move(transfer.response);
    }
    transfer.handle = handles->easy;
    transfer.multi = handles->multi;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Slist headerList;
    if (auto error = configure(transfer, options, Route::OwnHandles, errorBuffer, headerList)) {
        release(*handles);
        transfer.response.error = error;
        return std::move(transfer.response);
    }
    if (!runningTransfers().enter(transfer)) {
        release(*handles);
        transfer.response.error = exitingError();
        return std::move(transfer.response);
    }
    CURLcode rc = runTransfer(transfer);
    runningTransfers().finished(transfer);
    Response response = conclude(transfer, rc, errorBuffer);
    release(*handles);
    // Done with libcurl: the exit may go on.
    runningTransfers().leave(transfer);
    return response;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    globalInit();
}

Client::~Client() = default;

Client& Client::shared() {
    // Never destroyed: background transfers may still run at exit.
    static Client* client = new Client();
    return *client;
}

namespace {
// Transfers block for their whole duration, so they run on threads of their own
// rather than on the shared pool that parses and stores incoming data.
DispatchQueue& transferQueue() {
    static DispatchQueue& q = makeBlockingQueue("http-transfer", 8);
    return q;
}

// Pictures and files named by other members, apart from the app's own traffic: a slow or endless media
// server must not make sign-in, uploads or the database wait.
constexpr unsigned kMediaThreads = 8;
DispatchQueue& mediaQueue() {
    static DispatchQueue& q = makeBlockingQueue("http-media", kMediaThreads);
    return q;
}

}  // namespace

void Client::Impl::runMedia(const std::shared_ptr<Impl>& self, MediaJob job) {
    std::vector<MediaJob> startable;
    {
        std::lock_guard lock(mediaMutex);
        mediaWaiting.push_back(std::move(job));
        startable = takeStartableMediaLocked();
    }
    startMedia(self, std::move(startable));
}

std::vector<Client::Impl::MediaJob> Client::Impl::takeStartableMediaLocked() {
    const std::size_t total = std::clamp<std::size_t>(options.mediaTransfers, 1, kMediaThreads);
    const std::size_t perHost = std::max<std::size_t>(1, options.mediaTransfersPerHost);
    std::vector<MediaJob> startable;
    for (auto it = mediaWaiting.begin(); it != mediaWaiting.end() && mediaRunning < total;) {
        if (mediaPerHost[it->host] >= perHost) {
            ++it;
            continue;
        }
        ++mediaRunning;
        ++mediaPerHost[it->host];
        startable.push_back(std::move(*it));
        it = mediaWaiting.erase(it);
    }
    return startable;
}

// Outside the media lock: a job may end at once (the loop has ended) and start the next.
void Client::Impl::startMedia(const std::shared_ptr<Impl>& self, std::vector<MediaJob> jobs) {
    for (MediaJob& job : jobs) {
        job.start([self, host = job.host] {
            std::vector<MediaJob> next;
            {
                std::lock_guard lock(self->mediaMutex);
                --self->mediaRunning;
                if (--self->mediaPerHost[host] == 0) self->mediaPerHost.erase(host);
                next = self->takeStartableMediaLocked();
            }
            startMedia(self, std::move(next));
        });
    }
}

Client::MediaCarrier Client::carryMediaFrom(const std::string& baseUrl) {
    auto origin = originOf(baseUrl);
    if (!impl_->options.multiplex || !origin) return nullptr;
    auto& carriers = MediaCarriers::instance();
    {
        std::lock_guard lock(carriers.mutex);
        std::erase_if(carriers.byOrigin[*origin], [](const auto& entry) { return entry.second.expired(); });
    }
    // The handle's own address tells its registration apart.
    auto handle = std::shared_ptr<const void>(new char, [origin = *origin](const void* key) {
        auto& carriers = MediaCarriers::instance();
        {
            std::lock_guard lock(carriers.mutex);
            auto it = carriers.byOrigin.find(origin);
            if (it != carriers.byOrigin.end()) {
                std::erase_if(it->second, [key](const auto& entry) { return entry.first == key; });
                if (it->second.empty()) carriers.byOrigin.erase(it);
            }
        }
        delete static_cast<const char*>(key);
    });
    std::lock_guard lock(carriers.mutex);
    carriers.byOrigin[*origin].emplace_back(handle.get(), std::weak_ptr<void>(impl_));
    return handle;
}

Response Client::perform(const Request& request) {
    return impl_->perform(request, nullptr);
}

void Client::send(Request request, CompletionHandler completion, DispatchQueue& queue) {
    download(std::move(request), nullptr, std::move(completion), queue);
}

void Client::download(Request request, ProgressHandler onProgress, CompletionHandler completion, DispatchQueue& queue) {
    DispatchQueue* target = &queue;

    // Progress reports are coalesced: at most one waits on the queue, and it
    // reads the latest figures when it runs, so a slow queue is not flooded.
    struct Progress {
        std::atomic<std::int64_t> received{0};
        std::atomic<std::int64_t> expected{-1};
        std::atomic<bool> queued{false};
    };
    std::function<void(std::int64_t, std::int64_t)> onBytes;
    if (onProgress) {
        auto progress = std::make_shared<Progress>();
        onBytes = [progress, target, onProgress](std::int64_t received, std::int64_t expected) {
            progress->expected.store(expected);
            progress->received.store(received);
            if (progress->queued.exchange(true)) return;
            target->async([progress, onProgress] {
                progress->queued.store(false);
                onProgress(progress->received.load(), progress->expected.load());
            });
        };
    }

    const bool media = request.media;
    std::string host = media ? hostOf(request.url) : std::string();
    // A std::function must be copyable: the request is shared rather than copied.
    auto shared = std::make_shared<Request>(std::move(request));
    if (auto loop = impl_->loopFor(*shared)) {
        const Request& sent = *shared;
        impl_->start(*loop, sent, std::move(shared), std::move(onBytes),
                     [completion = std::move(completion), target](Response response) {
                         if (!completion) return;
                         target->async(
                             [completion, response = std::move(response)]() mutable { completion(std::move(response)); });
                     });
        return;
    }
    if (media) {
        // On the loop of the client that carries its origin, within that client's limits, else on threads.
        if (auto carrier = std::static_pointer_cast<Impl>(MediaCarriers::instance().carrierOf(shared->url))) {
            if (auto loop = carrier->ownLoop()) {
                carrier->runMedia(carrier, {std::move(host), [carrier, loop, request = std::move(shared),
                                                              onBytes = std::move(onBytes),
                                                              completion = std::move(completion),
                                                              target](std::function<void()> ended) {
                                                 const Request& sent = *request;
                                                 carrier->start(*loop, sent, request, onBytes,
                                                                [completion, target, ended](Response response) {
                                                                    if (completion)
                                                                        target->async([completion, response = std::move(
                                                                                                       response)]() mutable {
                                                                            completion(std::move(response));
                                                                        });
                                                                    ended();
                                                                });
                                             }});
                return;
            }
        }
    }
    auto run = [impl = impl_, request = std::move(shared), completion = std::move(completion), target,
                onBytes = std::move(onBytes)] {
        Response response = impl->perform(*request, onBytes);
        if (!completion) return;
        target->async([completion, response = std::move(response)]() mutable { completion(std::move(response)); });
    };
    if (media)
        impl_->runMedia(impl_, {std::move(host), [run = std::move(run)](std::function<void()> ended) {
                                    mediaQueue().async([run, ended] {
                                        run();
                                        ended();
                                    });
                                }});
    else
        transferQueue().async(std::move(run));
}

}  // namespace pf::http
