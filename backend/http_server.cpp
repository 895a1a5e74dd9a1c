#include "backend/http_server.h"

#include <arpa/inet.h>
#include "platform/http/cpp_httplib.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/foundation/log.h"

namespace backend {

std::string HttpRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const pf::Json& value) {
    HttpResponse r;
    r.status = status;
    r.body = value.dump();
    return r;
}

HttpResponse HttpResponse::error(int status, const std::string& message) {
    return json(status, {{"error", {{"code", status}, {"message", message}}}});
}

namespace {

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The methods the library takes; another well-formed one is not implemented.
bool knownMethod(std::string_view method) {
    static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

constexpr std::size_t kLongestMethod = 7;

}  // namespace

void HttpHeadParser::refuse(int status, std::string reason) {
    state_ = State::Refused;
    status_ = status;
    reason_ = std::move(reason);
}

bool HttpHeadParser::lineTooLong() const {
    // The line so far and the CRLF it still needs (its CR may be taken already).
    std::size_t length = line_.size() + (cr_ ? 1 : 2);
    return length > (requestLine_ ? limits_.maxRequestLine : limits_.maxFieldLine);
}

std::size_t HttpHeadParser::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ == State::Reading) {
        char c = bytes[used++];
        ++taken_;
        if (cr_) {
            cr_ = false;
            if (c != '\n') {
                refuse(400, "A line holds a CR without LF.");
            } else if (requestLine_) {
                endRequestLine();
            } else {
                endFieldLine();
            }
            continue;
        }
        if (c == '\n') {
            refuse(400, "A line ends without CR.");
            continue;
        }
        if (c == '\r') {
            cr_ = true;
        } else {
            line_ += c;
        }
        // The method is checked as it comes, the rest of the line at its end.
        if (requestLine_ && !methodDone_ && c != '\r') {
            if (c == ' ') {
                methodDone_ = true;
            } else if (!isTokenChar(static_cast<unsigned char>(c))) {
                refuse(400, "Malformed request line.");
            } else if (line_.size() > kLongestMethod) {
                refuse(501, "Unknown method.");
            }
        }
        if (state_ != State::Reading) continue;
        if (taken_ + (cr_ ? 1 : 2) > limits_.maxHeadBytes) {
            refuse(431, "The request head is too large.");
        } else if (lineTooLong()) {
            if (requestLine_) {
                refuse(414, "The request target is too long.");
            } else {
                refuse(431, "A header field is too large.");
            }
        }
    }
    return used;
}

void HttpHeadParser::endRequestLine() {
    requestLine_ = false;
    std::string_view line = line_;
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        refuse(400, "Malformed request line.");
        return;
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!isToken(method) || target.empty() ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        refuse(400, "Malformed request line.");
        return;
    }
    // Known from here on, also when the method or the version is refused: its refusal may depend on it.
    target_ = target;
    bool versionForm = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
                       version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
    if (!versionForm) {
        refuse(400, "Malformed request line.");
    } else if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        refuse(505, "Only HTTP/1.0 and HTTP/1.1 are served.");
    } else if (!knownMethod(method)) {
        refuse(501, "Unknown method.");
    } else {
        method_ = method;
        version_ = version;
    }
    line_.clear();
}

void HttpHeadParser::endFieldLine() {
    if (line_.empty()) {
        finish();
        return;
    }
    std::string_view line = line_;
    auto colon = line.find(':');
    // A line opening with whitespace is an obs-fold (or whitespace before the
    // first field); whitespace before the colon fails the token test.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        refuse(400, "Malformed header field.");
        return;
    }
    std::string_view value = line.substr(colon + 1);
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            refuse(400, "A control character in a header field.");
            return;
        }
    }
    if (fields_.size() >= limits_.maxFields) {
        refuse(431, "Too many header fields.");
        return;
    }
    fields_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    line_.clear();
}

void HttpHeadParser::finish() {
    int hosts = 0, lengths = 0, codings = 0;
    std::string_view length;
    for (const auto& [name, value] : fields_) {
        if (sameName(name, "Host")) ++hosts;
        if (sameName(name, "Transfer-Encoding")) ++codings;
        if (sameName(name, "Content-Length")) {
            ++lengths;
            length = value;
        }
    }
    if (hosts > 1 || (hosts == 0 && version_ == "HTTP/1.1")) {
        refuse(400, "An HTTP/1.1 request needs exactly one Host.");
        return;
    }
    if (lengths > 1) {
        refuse(400, "Several Content-Length fields.");
        return;
    }
    if (lengths == 1 && (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos)) {
        refuse(400, "Bad Content-Length.");
        return;
    }
    if (codings > 0) {
        if (lengths > 0) {
            refuse(400, "Content-Length beside Transfer-Encoding.");
        } else {
            refuse(411, "A request body needs a Content-Length.");
        }
        return;
    }
    for (char c : length) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        bodyBytes_ = bodyBytes_ > (UINT64_MAX - digit) / 10 ? UINT64_MAX : bodyBytes_ * 10 + digit;
    }
    state_ = State::Complete;
}

namespace {
struct Route {
    std::uint64_t id;
    std::string method;
    std::regex pattern;
    HttpHandler handler;
    std::size_t maxBodyBytes;
    HttpRouteWork work;
    HttpGoesFirst goesFirst;
};

void setError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(HttpResponse::error(status, message).body, "application/json");
}

// The served back end's public address without a trailing slash; "" (the
// loopback address) for anything but an http(s) address.
std::string publicBaseUrlSetting(const pf::Json& section) {
    std::string url = section.value("public_base_url", std::string());
    while (!url.empty() && url.back() == '/') url.pop_back();
    bool usable = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    for (unsigned char c : url) usable = usable && c > 0x20 && c < 0x7f;
    if (usable || url.empty()) return url;
    pf::logLine("backend: http.public_base_url is not an http(s) address; the loopback address is used");
    return {};
}

// The one byte range asked for as [first, last] within size bytes; nothing
// when it cannot be served (several ranges, past the end, malformed).
std::optional<std::pair<std::int64_t, std::int64_t>> singleRange(const std::string& header, std::int64_t size) {
    const std::string prefix = "bytes=";
    if (header.rfind(prefix, 0) != 0 || size <= 0) return std::nullopt;
    std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos) return std::nullopt;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto number = [](const std::string& text) -> std::optional<std::int64_t> {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(text);
    };
    auto first = number(spec.substr(0, dash));
    auto last = number(spec.substr(dash + 1));
    if (!first) {  // "-n": the last n bytes
        if (!last || *last == 0) return std::nullopt;
        return std::pair{std::max<std::int64_t>(0, size - *last), size - 1};
    }
    if (*first >= size || (last && *last < *first)) return std::nullopt;
    return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}

using Clock = std::chrono::steady_clock;

// The body and reason phrase of a response the server writes itself, before
// or instead of the library, always closing the connection.
std::string refusalText(int status, const std::string& message) {
    const char* phrase = "Error";
    switch (status) {
        case 400: phrase = "Bad Request"; break;
        case 408: phrase = "Request Timeout"; break;
        case 411: phrase = "Length Required"; break;
        case 413: phrase = "Content Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 501: phrase = "Not Implemented"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        default: break;
    }
    std::string body = HttpResponse::error(status, message).body;
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One admitted connection, as the admission table sees it.
struct Connection {
    Connection(std::string key, int fd) : client(std::move(key)), sock(fd) {}
    const std::string client;
    const int sock;
    // True while its worker is blocked on the client (waiting for bytes, or
    // for room to write), so closing it costs the client only.
    std::atomic<bool> waiting{false};
    // When the exchange now under way began: admission, or the end of the
    // previous response.
    std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
    bool evicted = false;  // under the server's mutex
};

struct StreamLimits {
    Clock::duration readTimeout, writeTimeout, headTimeout, bodyTimeout;
    HttpHeadLimits head;
};

// A connection's socket as the library reads and writes it. Each request head
// is read and checked here first (HttpHeadParser, within the head deadline);
// the library then reads that head again from the buffer, and then exactly
// the body the head announced, within the body deadline, and nothing past it:
// where this server and the library might disagree on a message's end, the
// library sees the end of the stream instead.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(Connection& conn, const StreamLimits& limits) : conn_(conn), limits_(limits) {}

    enum class Head { Taken, Refused, Gone };
    // Reads and checks the next request head. When refused, status() and
    // reason() say what to answer.
    Head readHead() {
        if (off_ > 0) {
            in_.erase(0, off_);
            off_ = 0;
        }
        HttpHeadParser parser(limits_.head);
        auto deadline = Clock::now() + limits_.headTimeout;
        std::size_t scanned = 0;
        while (parser.state() == HttpHeadParser::State::Reading) {
            if (scanned == in_.size()) {
                Fill got = fill(deadline);
                if (got == Fill::TimedOut && !in_.empty()) {
                    refusal_ = {408, "The request head did not arrive in time."};
                    return Head::Refused;
                }
                if (got != Fill::Got) return Head::Gone;
            }
            scanned += parser.feed(std::string_view(in_).substr(scanned));
        }
        if (parser.state() == HttpHeadParser::State::Refused) {
            refusal_ = {parser.status(), parser.reason()};
            return Head::Refused;
        }
        left_ = parser.headBytes() + parser.bodyBytes();
        if (left_ < parser.bodyBytes()) left_ = UINT64_MAX;
        bodyDeadline_ = Clock::now() + limits_.bodyTimeout;
        return Head::Taken;
    }
    int status() const { return refusal_.first; }
    const std::string& reason() const { return refusal_.second; }

    // Waits up to `idle` for the first byte of the next request; gives up
    // early once `stopping` says so.
    bool awaitRequest(Clock::duration idle, const std::function<bool()>& stopping) {
        if (off_ < in_.size()) return true;
        auto end = Clock::now() + idle;
        WaitingOnClient mark(conn_);
        while (!stopping()) {
            pollfd p{conn_.sock, POLLIN, 0};
            int rc = ::poll(&p, 1, 10);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
            if (Clock::now() > end) return false;
        }
        return false;
    }

    // True when the library read the whole request and the connection may
    // carry another one.
    bool requestDone() const { return left_ == 0 && !broken_; }
    bool broken() const { return broken_; }

    // Answers a refused head, then closes in the polite order.
    void refuse(int status, const std::string& message) {
        std::string text = refusalText(status, message);
        write(text.data(), text.size());
        if (status != 408) linger();
    }

    // Ends our side after a response while the client may still be sending
    // (a refused body, say): unread bytes at close would make the kernel reset
    // the connection, which can destroy the response before the client reads
    // it. So drop what still comes of the request first: while it keeps
    // coming (a pause of kLingerIdle ends it), up to kLingerBytes and
    // kLingerTotal in all.
    void linger() {
        ::shutdown(conn_.sock, SHUT_WR);
        WaitingOnClient mark(conn_);
        const auto end = Clock::now() + kLingerTotal;
        // What the head announced and has not come yet (a refused head: unknown).
        std::uint64_t buffered = in_.size() - off_;
        std::uint64_t expected = left_ > buffered ? left_ - buffered : kLingerBytes;
        std::uint64_t budget = std::min<std::uint64_t>(expected, kLingerBytes);
        std::uint64_t dropped = 0;
        char sink[64 * 1024];
        while (dropped < budget) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::min(end - Clock::now(), Clock::duration(kLingerIdle)))
                            .count();
            pollfd p{conn_.sock, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
            ssize_t n = ::recv(conn_.sock, sink, sizeof sink, 0);
            if (n <= 0) return;
            dropped += static_cast<std::uint64_t>(n);
        }
    }
    static constexpr std::uint64_t kLingerBytes = 32 << 20;
    static constexpr auto kLingerIdle = std::chrono::seconds(1);
    static constexpr auto kLingerTotal = std::chrono::seconds(10);

    bool is_readable() const override {
        if (off_ < in_.size()) return true;
        if (left_ == 0) return false;
        WaitingOnClient mark(conn_);
        return waitFor(POLLIN, std::min(limits_.readTimeout, remaining(bodyDeadline_)));
    }
    bool is_writable() const override {
        WaitingOnClient mark(conn_);
        return waitFor(POLLOUT, limits_.writeTimeout) && peerOpen();
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (left_ == 0) return 0;  // the end of this request, whatever follows
        if (off_ == in_.size()) {
            in_.clear();
            off_ = 0;
            if (fill(bodyDeadline_) != Fill::Got) {
                broken_ = true;
                return -1;
            }
        }
        std::size_t n = std::min({size, in_.size() - off_, static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX))});
        std::memcpy(ptr, in_.data() + off_, n);
        off_ += n;
        left_ -= n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) {
            broken_ = true;
            return -1;
        }
        ssize_t n = ::send(conn_.sock, ptr, size, MSG_NOSIGNAL);
        if (n < 0) broken_ = true;
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return conn_.sock; }

private:
    // Marks the connection as blocked on its client for as long as it lives.
    struct WaitingOnClient {
        explicit WaitingOnClient(Connection& c) : conn(c) { conn.waiting = true; }
        ~WaitingOnClient() { conn.waiting = false; }
        Connection& conn;
    };

    static Clock::duration remaining(Clock::time_point deadline) {
        return std::max(Clock::duration::zero(), deadline - Clock::now());
    }

    enum class Fill { Got, TimedOut, Closed };
    // Appends what the socket has, waiting at most the read timeout and never
    // past the deadline: once it has passed nothing more is read, however many
    // bytes are waiting.
    Fill fill(Clock::time_point deadline) {
        Clock::duration wait = std::min(limits_.readTimeout, remaining(deadline));
        if (wait <= Clock::duration::zero()) return Fill::TimedOut;
        {
            WaitingOnClient mark(conn_);
            if (!waitFor(POLLIN, wait)) return Fill::TimedOut;
        }
        char chunk[16 * 1024];
        ssize_t n = ::recv(conn_.sock, chunk, sizeof chunk, 0);
        if (n <= 0) return Fill::Closed;
        in_.append(chunk, static_cast<std::size_t>(n));
        return Fill::Got;
    }
    bool waitFor(short events, Clock::duration wait) const {
        pollfd p{conn_.sock, events, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait + std::chrono::microseconds(999)).count();
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(ms));
        } while (rc < 0 && errno == EINTR);
        return rc > 0;
    }
    // False once the peer has closed (a read would return 0 at once).
    bool peerOpen() const {
        pollfd p{conn_.sock, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        char c;
        return ::recv(conn_.sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int rc = remote ? ::getpeername(conn_.sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(conn_.sock, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.ss_family != AF_INET) return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in->sin_port);
    }

    Connection& conn_;
    const StreamLimits limits_;
    std::string in_;       // bytes received and not yet read by the library, from off_
    std::size_t off_ = 0;
    std::uint64_t left_ = 0;  // bytes of the current request the library may still read
    Clock::time_point bodyDeadline_{};
    bool broken_ = false;
    std::pair<int, std::string> refusal_;
};

// Who is on the other end of a connection. Over the network that is the peer
// address; on loopback every process has the same address, so it is the local
// account that owns the client's socket (from the kernel's socket table).
std::string clientKey(int sock) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return std::string("ip:") + text;
    len = sizeof self;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
    auto hex = [](const sockaddr_in& a) {
        char out[16];
        std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
        return std::string(out);
    };
    // The client's end is listed with its address as local and ours as remote.
    const std::string local = hex(peer), remote = hex(self);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        char sl[16], loc[32], rem[32], st[8], queues[40], timer[40], retr[16];
        unsigned uid = 0;
        if (std::sscanf(line.c_str(), "%15s %31s %31s %7s %39s %39s %15s %u", sl, loc, rem, st, queues, timer, retr,
                        &uid) == 8 &&
            local == loc && remote == rem)
            return "uid:" + std::to_string(uid);
    }
    return std::string("ip:") + text;
}

// The library's server with each connection served through ConnectionStream
// and admitted by a rule that keeps the pool open to everyone:
// - A worker holds a connection from admission to close (the library reads a
//   request inside its worker), so at most maxAdmitted connections are
//   admitted, fewer than the pool has workers: a new connection always finds a
//   free worker to look at it.
// - One client holds at most maxPerClient of them; beyond that it gets 503.
// - When maxAdmitted are held, the admitted connection that has waited longest
//   on its client in its current exchange (trickling a head or a body, idle
//   between requests, not reading its response) is closed and the newcomer
//   takes its place; only when every one is busy in a handler does the
//   newcomer get 503. A request that arrives at a normal pace is done within
//   milliseconds, so it is never the oldest waiting one: slow and idle clients
//   lose their connections under pressure instead of anyone else, however many
//   addresses or local accounts they come from, and the pool never has to grow.
class GuardedServer final : public httplib::Server {
public:
    StreamLimits limits{};
    std::size_t maxPerClient = 16;
    std::size_t maxAdmitted = 56;

    // The library listens with a backlog of 5, so a burst of connections (a
    // few clients reconnecting at once) has the kernel drop connection
    // requests, which clients retry only a second or more later. Listening
    // again on the bound socket widens it.
    void widenBacklog() { ::listen(svr_sock_, 1024); }

    // The server is stopping: every connection is closed and no more are taken, so no worker waits on
    // its client (up to the read timeout, or a trickled body's deadline) and the stop is not held.
    void cutOffClients() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Connection* c : admitted_) ::shutdown(c->sock, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ret = false;
        Connection conn(clientKey(sock), sock);
        Admission admission = admit(conn);
        if (admission == Admission::Stopping) {
            ::close(sock);
            return false;
        }
        if (admission == Admission::Admitted) {
            int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ConnectionStream stream(conn, limits);
            auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
            for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
                if (!stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), stopping)) break;
                auto head = stream.readHead();
                if (head == ConnectionStream::Head::Gone) break;
                if (head == ConnectionStream::Head::Refused) {
                    stream.refuse(stream.status(), stream.reason());
                    break;
                }
                bool closed = false;
                ret = process_request(stream, left == 1, closed, nullptr);
                if (!stream.requestDone()) {
                    // A body left unread (refused from its head) or cut short.
                    if (!stream.broken()) stream.linger();
                    break;
                }
                if (!ret || closed) break;
                conn.since = Clock::now().time_since_epoch().count();
            }
            release(conn);
        } else {
            std::string busy = refusalText(503, "Too many connections from this client.");
            ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    // The admitted connection waiting longest on its client, if any.
    Connection* longestWaiting() const {
        Connection* best = nullptr;
        for (Connection* c : admitted_) {
            if (c->waiting && (!best || c->since < best->since)) best = c;
        }
        return best;
    }

    enum class Admission { Admitted, Busy, Stopping };
    Admission admit(Connection& conn) {
        std::lock_guard lock(mutex_);
        if (stopping_) return Admission::Stopping;
        auto& n = perClient_[conn.client];
        if (n >= maxPerClient) {
            if (n == 0) perClient_.erase(conn.client);
            return Admission::Busy;
        }
        if (admitted_.size() >= maxAdmitted) {
            Connection* victim = longestWaiting();
            if (!victim) {
                if (n == 0) perClient_.erase(conn.client);
                return Admission::Busy;
            }
            // Its socket stays open until its own worker has released it, so
            // this never touches a descriptor that was closed and reused.
            victim->evicted = true;
            ::shutdown(victim->sock, SHUT_RDWR);
            forget(*victim);
        }
        ++perClient_[conn.client];
        admitted_.push_back(&conn);
        return Admission::Admitted;
    }
    void release(Connection& conn) {
        std::lock_guard lock(mutex_);
        if (!conn.evicted) forget(conn);
    }
    void forget(Connection& conn) {
        std::erase(admitted_, &conn);
        if (--perClient_[conn.client] == 0) perClient_.erase(conn.client);
    }

    std::mutex mutex_;
    std::vector<Connection*> admitted_;
    std::map<std::string, std::size_t> perClient_;
    bool stopping_ = false;
};

}  // namespace

struct HttpServer::Impl {
    std::shared_ptr<SettingsFile> settings;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Route>> routes;
    std::uint64_t nextId = 1;
    std::unique_ptr<GuardedServer> server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> refusing{false};
    std::string publicBaseUrl;

    void dispatch(const httplib::Request& req, httplib::Response& res);
    httplib::Server::HandlerResponse checkHead(const httplib::Request& req, httplib::Response& res);
    // The route for method and path; pathKnown tells a 405 from a 404.
    std::shared_ptr<Route> findRoute(const std::string& method, const std::string& path, std::smatch* match,
                                     bool* pathKnown) const;
};

std::shared_ptr<Route> HttpServer::Impl::findRoute(const std::string& method, const std::string& path,
                                                   std::smatch* match, bool* pathKnown) const {
    std::smatch local;
    std::lock_guard lock(mutex);
    for (auto& r : routes) {
        if (!std::regex_match(path, match ? *match : local, r->pattern)) continue;
        if (pathKnown) *pathKnown = true;
        if (r->method == method || (method == "HEAD" && r->method == "GET")) return r;
    }
    return nullptr;
}

// Runs once the request head is read and before its body is.
httplib::Server::HandlerResponse HttpServer::Impl::checkHead(const httplib::Request& req, httplib::Response& res) {
    using Result = httplib::Server::HandlerResponse;
    // The library would serve any number of overlapping ranges; dispatch serves
    // one, from the Range header, so the parsed list is dropped. The request
    // object is the library's own mutable one, passed here as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto route = findRoute(req.method, req.path, nullptr, nullptr);
    std::size_t limit = route ? route->maxBodyBytes : 0;
    // The head was checked before the library read it: at most one
    // Content-Length, a plain decimal, and no Transfer-Encoding.
    std::string lengthText = req.get_header_value("Content-Length");
    std::size_t digits = lengthText.find_first_not_of('0');
    bool tooLarge = digits != std::string::npos &&
                    (lengthText.size() - digits > 18 || std::stoull(lengthText.substr(digits)) > limit);
    if (tooLarge) {
        // The body stays unread, so the connection is closed after this answer.
        res.set_header("Connection", "close");
        setError(res, 413, "The request body is too large.");
        return Result::Handled;
    }
    return Result::Unhandled;
}

void HttpServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    HttpResponse out;
    if (refusing.load()) {
        out = HttpResponse::error(503, "The back end is offline.");
    } else {
        std::smatch match;
        bool pathKnown = false;
        std::shared_ptr<Route> route = findRoute(req.method, req.path, &match, &pathKnown);
        if (!route) {
            out = pathKnown ? HttpResponse::error(405, "Method not allowed.") : HttpResponse::error(404, "Not found.");
        } else {
            HttpRequest request;
            request.method = req.method;
            request.path = req.path;
            for (std::size_t i = 1; i < match.size(); ++i) request.matches.push_back(match[i].str());
            for (const auto& p : req.params) request.params.emplace(p.first, p.second);
            for (const auto& h : req.headers) request.headers.emplace(h.first, h.second);
            request.body = req.body;
            request.remoteAddress = req.remote_addr;
            try {
                out = route->handler(request);
            } catch (const std::exception&) {
                out = HttpResponse::error(500, "Internal error.");
            }
        }
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.filePath.empty()) {
        std::shared_ptr<std::FILE> file(std::fopen(out.filePath.c_str(), "rb"), [](std::FILE* f) {
            if (f) std::fclose(f);
        });
        if (!file) {
            setError(res, 404, "Not found.");
            return;
        }
        std::int64_t start = 0;
        std::int64_t length = out.fileSize;
        res.set_header("Accept-Ranges", "bytes");
        if (std::string range = req.get_header_value("Range"); !range.empty() && out.status == 200) {
            auto span = singleRange(range, out.fileSize);
            if (!span) {
                res.set_header("Content-Range", "bytes */" + std::to_string(out.fileSize));
                setError(res, 416, "The range cannot be served.");
                return;
            }
            start = span->first;
            length = span->second - span->first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" + std::to_string(out.fileSize));
        }
        res.set_content_provider(static_cast<std::size_t>(length), out.contentType,
                                 [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     if (std::fseek(file.get(), static_cast<long>(start + static_cast<std::int64_t>(offset)),
                                                    SEEK_SET) != 0)
                                         return false;
                                     std::size_t want = std::min(length, sizeof buf);
                                     std::size_t n = std::fread(buf, 1, want, file.get());
                                     if (n == 0) return false;
                                     return sink.write(buf, n);
                                 });
    } else {
        res.set_content(out.body, out.contentType);
    }
}

HttpServer::HttpServer(std::shared_ptr<SettingsFile> settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
}

HttpServer::~HttpServer() { stop(); }

pf::OptError HttpServer::start() {
    if (running()) return std::nullopt;
    pf::Json section = impl_->settings->ensureSection("http", {{"port", 0},
                                                               {"read_timeout_ms", 2000},
                                                               {"write_timeout_ms", 5000},
                                                               {"worker_threads", 64},
                                                               {"keep_alive_max_count", 100},
                                                               {"head_timeout_ms", 4000},
                                                               {"body_timeout_ms", 60000},
                                                               {"max_request_line_bytes", 8192},
                                                               {"max_head_bytes", 64 * 1024},
                                                               {"max_header_fields", 100},
                                                               {"max_connections_per_client", 16},
                                                               {"max_body_bytes", std::int64_t{100} * 1024 * 1024},
                                                               {"public_base_url", ""}});
    int wanted = section.value("port", 0);
    auto millis = [&](const char* key, std::int64_t fallback) {
        return std::chrono::milliseconds(std::max<std::int64_t>(1, section.value(key, fallback)));
    };
    auto count = [&](const char* key, std::int64_t fallback, std::int64_t least, std::int64_t most) {
        return static_cast<std::size_t>(std::clamp(section.value(key, fallback), least, most));
    };
    auto server = std::make_unique<GuardedServer>();
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
    // Also on the library's own error responses.
    server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    server->set_pre_routing_handler(
        [impl](const httplib::Request& req, httplib::Response& res) { return impl->checkHead(req, res); });
    // The library says "100 Continue" before routing; a body refused from its
    // head is refused instead, so the client never sends it.
    server->set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
        return impl->checkHead(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
    });
    // A client that goes quiet longer than this loses its connection.
    server->set_read_timeout(millis("read_timeout_ms", 2000));
    server->set_write_timeout(millis("write_timeout_ms", 5000));
    // Head and body go out in separate writes; without this each response
    // waits for the client's delayed acknowledgement (about 40 ms).
    server->set_tcp_nodelay(true);
    StreamLimits& limits = server->limits;
    limits.readTimeout = millis("read_timeout_ms", 2000);
    limits.writeTimeout = millis("write_timeout_ms", 5000);
    // A request head, and then its body, must be complete this long after
    // they start, however steadily their bytes come.
    limits.headTimeout = millis("head_timeout_ms", 4000);
    limits.bodyTimeout = millis("body_timeout_ms", 60000);
    limits.head.maxHeadBytes = count("max_head_bytes", 64 * 1024, 256, std::int64_t{64} * 1024 * 1024);
    limits.head.maxRequestLine = std::min(limits.head.maxHeadBytes,
                                          count("max_request_line_bytes", 8192, 16, HttpHeadLimits::kLibraryLineLimit));
    limits.head.maxFieldLine = std::min(limits.head.maxHeadBytes, HttpHeadLimits::kLibraryLineLimit);
    limits.head.maxFields = count("max_header_fields", 100, 1, 100000);
    std::size_t workers = count("worker_threads", 64, 4, 1024);
    // Fewer connections than workers, so one is always free to look at a new
    // connection (and make room for it); see GuardedServer.
    server->maxAdmitted = workers - std::max<std::size_t>(2, workers / 8);
    server->maxPerClient = count("max_connections_per_client", 16, 1, 1 << 20);
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server->set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, section.value("keep_alive_max_count", 100))));
    // The largest body any route takes; each route's own limit is checked first.
    server->set_payload_max_length(static_cast<std::size_t>(
        std::max<std::int64_t>(0, section.value("max_body_bytes", std::int64_t{100} * 1024 * 1024))));
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    // Stopping waits for idle kept-alive connections; keep that wait short.
    server->set_keep_alive_timeout(1);
    int port = 0;
    if (wanted > 0 && wanted < 65536 && server->bind_to_port("127.0.0.1", wanted)) {
        port = wanted;
    } else {
        if (wanted > 0) pf::logLine("backend: HTTP port " + std::to_string(wanted) + " busy, choosing another");
        port = server->bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) return pf::Error{"backend", 2, "cannot bind the loopback HTTP server"};
    server->widenBacklog();
    if (port != wanted) impl_->settings->updateSection("http", {{"port", port}});
    GuardedServer* raw = server.get();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->port = port;
        // The setting is there before anything hands an address out (the demo data's files).
        if (std::string url = publicBaseUrlSetting(section); !url.empty()) impl_->publicBaseUrl = url;
        impl_->server = std::move(server);
    }
    impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it here.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::nullopt;
}

void HttpServer::stop() {
    std::unique_ptr<GuardedServer> server;
    {
        std::lock_guard lock(impl_->mutex);
        server = std::move(impl_->server);
    }
    if (!server) return;
    server->cutOffClients();
    server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server != nullptr;
}

int HttpServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

std::string HttpServer::baseUrl() const {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->publicBaseUrl.empty()) return impl_->publicBaseUrl;
    }
    return "http://127.0.0.1:" + std::to_string(port());
}

void HttpServer::setPublicBaseUrl(std::string url) {
    std::lock_guard lock(impl_->mutex);
    impl_->publicBaseUrl = std::move(url);
}

HttpResponse HttpServer::dispatch(HttpRequest request) const {
    if (impl_->refusing.load()) return HttpResponse::error(503, "The back end is offline.");
    std::smatch match;
    bool pathKnown = false;
    std::shared_ptr<Route> route = impl_->findRoute(request.method, request.path, &match, &pathKnown);
    if (!route) return pathKnown ? HttpResponse::error(405, "Method not allowed.") : HttpResponse::error(404, "Not found.");
    request.matches.clear();
    for (std::size_t i = 1; i < match.size(); ++i) request.matches.push_back(match[i].str());
    try {
        return route->handler(request);
    } catch (const std::exception&) {
        return HttpResponse::error(500, "Internal error.");
    }
}

HttpRouteTraits HttpServer::routeTraits(const std::string& method, const std::string& path) const {
    auto route = impl_->findRoute(method, path, nullptr, nullptr);
    return route ? HttpRouteTraits{route->maxBodyBytes, route->work, route->goesFirst} : HttpRouteTraits{};
}

std::optional<std::pair<std::int64_t, std::int64_t>> httpSingleRange(const std::string& header, std::int64_t size) {
    return singleRange(header, size);
}

std::uint64_t HttpServer::addRoute(const std::string& method, const std::string& pathPattern, HttpHandler handler,
                                   std::size_t maxBodyBytes, HttpRouteWork work, HttpGoesFirst goesFirst) {
    std::lock_guard lock(impl_->mutex);
    auto route = std::make_shared<Route>(Route{impl_->nextId++, method, std::regex(pathPattern), std::move(handler),
                                               maxBodyBytes, work, std::move(goesFirst)});
    impl_->routes.push_back(route);
    return route->id;
}

void HttpServer::removeRoute(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [id](const auto& r) { return r->id == id; });
}

void HttpServer::setRefusing(bool refusing) { impl_->refusing.store(refusing); }

}  // namespace backend
