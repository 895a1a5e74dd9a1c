// The served back end on this machine (ServedServer + ServedDatabase over a
// durable back end in this process, clients on loopback sockets):
//  (a) idle listening clients (10,000 unless --idle-streams says otherwise; held
//      by child processes of this program, so the two ends do not share one file
//      limit), spread as a member's app spreads them over forty locations holding
//      data: the server's resident memory per idle connection;
//  (b) one message fanned out to listeners (1,000 unless --fan-out says
//      otherwise; held by a child process): delivery latency p50/p99;
//  (c) acknowledged durable writes per second from 64 network clients beside 64
//      in-process writers, at once and each alone (--writers, --write-seconds).
// Clients connect from many loopback addresses (--streams-per-address each, from
// 127.1.0.1), as one address has only so many ephemeral ports. The server's
// connection caps are set to what each run opens, and this process's soft
// open-files limit is raised to the hard one; a run the hard limit has no room
// for measures the largest count it allows and says so in its label.
// And against `pendrake-backend serve` as a child process (the one built here, or
// others named by --serve-tool=NAME=PATH, repeated, to compare builds side by side
// in one run):
//  (d) another address's requests while addresses hold 1,000 idle connections each
//      under an open-files limit: how many answer within 2 s, the slowest;
//  (e) a member's reads during a sign-in flood from 16 addresses (p50/p99), and
//      beside no flood; and her sign-ins, one a second from another address,
//      during a flood of wrong passwords from 16 addresses x 4 connections: how
//      many are answered 200 within 3 s, the slowest;
//  (f) the resident memory of serve after rounds of a 200,000-key write and its
//      delete in a member's own node;
//  (g) a member's reads (p50/p99) while 16 addresses x 4 kept-alive connections GET a
//      200,000-key node, or PUT 2 MB values, without pause, and serve's memory after;
//  (h) the resident memory of serve after rounds of GETs of a 200,000-key node;
//  (i) the resident memory of serve after 50 listens, each ordered by its own child,
//      opened and closed on a node of 100,000 children;
//  (k) a member's client listening for what follows a group's texts of 1 MB: the time until a
//      new text shows, whole location or the query's window;
//  (l) writes into a location of 40,000 or 10,000 children (or one growing from empty, 10,000 writes)
//      heard by a query stream of it (bounded from a value with no limit, or limitToLast 64): the time
//      until the stream has the last one's event.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>
#include <fcntl.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/backend.h"
#include "backend/served_database.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "bench/temp_folder.h"
#include "tests/backend/h2_wire.h"
#include "platform/cloud/database.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

// This process's resident memory.
double selfResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using BenchClock = std::chrono::steady_clock;

// The sizes of (a)-(c), from the command line (see main).
struct Sizes {
    std::vector<std::int64_t> idleStreams{10000};
    std::vector<std::int64_t> fanOut{1000};
    std::int64_t fanOutWrites = 30;
    std::int64_t listenerThreads = 1;  // threads reading (b)'s listeners
    std::int64_t writers = 64;  // network clients, and as many in-process writers
    std::int64_t writeSeconds = 5;
    std::int64_t streamsPerAddress = 1000;
    std::int64_t ioThreads = 0;  // the server's I/O threads; 0: as shipped
    std::vector<std::int64_t> listeningDevices{1000};  // (j)'s devices
};
Sizes sizes;

// Descriptors a process keeps for what is not a client's socket (stores, pipes, epoll, the loader's).
constexpr std::size_t kFileReserve = 64;

std::size_t softFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    return r.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 30 : static_cast<std::size_t>(r.rlim_cur);
}

std::size_t openFileCount() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

double residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
}

// User and system time of a getrusage answer, in milliseconds.
double cpuMs(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double loadAverage() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// A connection to the loopback server from the loopback address `from` (its port chosen at connect,
// so one address serves every destination); -1 on failure.
int connectFrom(const std::string& from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int connectLoopback(int port) { return connectFrom("127.0.0.1", port); }

// The address client i connects from: perAddress clients to each of 127.1.0.1, 127.1.0.2, ...
std::string clientAddress(std::int64_t i, std::int64_t perAddress) {
    std::int64_t a = i / perAddress;
    return "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
}

bool sendAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += std::size_t(n);
    }
    return true;
}

// Whether a listen's answer so far holds its first event whole.
bool hasFirstEvent(const std::string& got) {
    auto put = got.find("event: put");
    return put != std::string::npos && got.find("\n\n", put) != std::string::npos;
}

// Opens the listens first .. first + count - 1 (listen i on path(i), from clientAddress(i)), up to 256
// opening at once; returns them, non-blocking, each once its first event has come. Stops at the first
// that cannot connect or is refused, or when none has progressed for 10 s.
std::vector<int> openListens(int port, std::int64_t first, std::int64_t count, std::int64_t perAddress,
                             const std::function<std::string(std::int64_t)>& path) {
    constexpr std::size_t kAtOnce = 256;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, std::string> opening;
    std::vector<int> open;
    std::vector<epoll_event> events(kAtOnce);
    char buf[4096];
    bool failed = false;
    for (std::int64_t next = first; !failed || !opening.empty();) {
        for (; !failed && next < first + count && opening.size() < kAtOnce; ++next) {
            int fd = connectFrom(clientAddress(next, perAddress), port);
            if (fd < 0 || !sendAll(fd, "GET " + path(next) + " HTTP/1.1\r\nHost: b\r\nAccept: text/event-stream\r\n\r\n")) {
                if (fd >= 0) ::close(fd);
                failed = true;
                break;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            opening[fd];
        }
        if (opening.empty()) break;
        int n = ::epoll_wait(ep, events.data(), int(events.size()), 10000);
        if (n <= 0) break;
        for (int k = 0; k < n; ++k) {
            int fd = events[k].data.fd;
            std::string& got = opening[fd];
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) got.append(buf, std::size_t(r));
            bool whole = hasFirstEvent(got);
            if (r > 0 && !whole) continue;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            opening.erase(fd);
            if (whole) {
                open.push_back(fd);
            } else {
                ::close(fd);
                failed = true;
            }
        }
    }
    for (const auto& [fd, got] : opening) ::close(fd);
    ::close(ep);
    return open;
}

// The same over HTTP/2 (prior knowledge): perDevice consecutive listens share one connection, as a device's
// do; its windows opened wide at once, so events never wait for the client's window updates. Returns the
// connections' sockets, non-blocking, once every listen on them has had its first event (any of its DATA).
// After that nothing reads them through the protocol: a reader takes their bytes as they come.
std::vector<int> openH2Listens(int port, std::int64_t first, std::int64_t count, std::int64_t perAddress,
                               std::int64_t perDevice, const std::function<std::string(std::int64_t)>& path) {
    struct Device {
        int fd = -1;
        nghttp2_session* session = nullptr;
        std::set<std::int32_t> heard;
        std::size_t streams = 0;
        bool failed = false;
    };
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, +[](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t, void* user) {
            static_cast<Device*>(user)->heard.insert(id);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
            static_cast<Device*>(user)->failed = true;  // a listen refused or ended
            return 0;
        });
    auto pump = [](Device& d) {
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(d.session, &data);
            if (n <= 0) return n == 0;
            if (!sendAll(d.fd, std::string(reinterpret_cast<const char*>(data), std::size_t(n)))) return false;
        }
    };
    constexpr std::size_t kAtOnce = 256;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, std::unique_ptr<Device>> opening;
    std::vector<int> open;
    std::vector<epoll_event> events(kAtOnce);
    std::vector<char> buf(64 * 1024);
    bool failed = false;
    auto drop = [&](int fd, bool keep) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        nghttp2_session_del(opening[fd]->session);
        opening.erase(fd);
        if (keep) {
            open.push_back(fd);
        } else {
            ::close(fd);
            failed = true;
        }
    };
    for (std::int64_t next = first; !failed || !opening.empty();) {
        for (; !failed && next < first + count && opening.size() < kAtOnce; next += perDevice) {
            auto d = std::make_unique<Device>();
            d->fd = connectFrom(clientAddress(next, perAddress), port);
            if (d->fd < 0) {
                failed = true;
                break;
            }
            nghttp2_session_client_new(&d->session, callbacks, d.get());
            nghttp2_settings_entry wide[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
            nghttp2_submit_settings(d->session, NGHTTP2_FLAG_NONE, wide, 1);
            nghttp2_submit_window_update(d->session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
            for (std::int64_t i = next; i < std::min(next + perDevice, first + count); ++i) {
                std::string target = path(i);
                std::string method = "GET", scheme = "http", authority = "b", accept = "text/event-stream";
                auto field = [](const char* name, std::string& value) {
                    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                                      reinterpret_cast<std::uint8_t*>(value.data()), std::strlen(name), value.size(),
                                      NGHTTP2_NV_FLAG_NONE};
                };
                nghttp2_nv nv[] = {field(":method", method), field(":scheme", scheme), field(":authority", authority),
                                   field(":path", target), field("accept", accept)};
                nghttp2_submit_request(d->session, nullptr, nv, 5, nullptr, nullptr);
                ++d->streams;
            }
            if (!pump(*d)) {
                nghttp2_session_del(d->session);
                ::close(d->fd);
                failed = true;
                break;
            }
            ::fcntl(d->fd, F_SETFL, ::fcntl(d->fd, F_GETFL) | O_NONBLOCK);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = d->fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, d->fd, &e);
            opening[d->fd] = std::move(d);
        }
        if (opening.empty()) break;
        int n = ::epoll_wait(ep, events.data(), int(events.size()), 10000);
        if (n <= 0) break;
        for (int k = 0; k < n; ++k) {
            int fd = events[k].data.fd;
            Device& d = *opening[fd];
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0 || nghttp2_session_mem_recv(d.session, reinterpret_cast<std::uint8_t*>(buf.data()), std::size_t(r)) < 0 ||
                !pump(d) || d.failed) {
                drop(fd, false);
                continue;
            }
            if (d.heard.size() == d.streams) drop(fd, true);
        }
    }
    for (auto& [fd, d] : opening) {
        nghttp2_session_del(d->session);
        ::close(fd);
    }
    nghttp2_session_callbacks_del(callbacks);
    ::close(ep);
    return open;
}

// Listens first .. first + count - 1 over HTTP/1.1 (a connection each) or HTTP/2 (perDevice a connection).
std::vector<int> openListensOver(int http, int port, std::int64_t first, std::int64_t count, std::int64_t perAddress,
                                 std::int64_t perDevice, const std::function<std::string(std::int64_t)>& path) {
    return http == 2 ? openH2Listens(port, first, count, perAddress, perDevice, path)
                     : openListens(port, first, count, perAddress, path);
}

// Takes and drops whatever comes on fds (events, keep-alives) until stop; one thread.
void drainUntil(const std::vector<int>& fds, const std::atomic<bool>& stop) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    std::vector<epoll_event> events(1024);
    std::vector<char> buf(64 * 1024);
    while (!stop.load()) {
        int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int k = 0; k < n; ++k)
            if (::recv(events[k].data.fd, buf.data(), buf.size(), 0) <= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
    }
    ::close(ep);
}

// One request on a kept-alive connection; the status, or 0.
int keptAliveRequest(int fd, const std::string& method, const std::string& path, const std::string& body,
                     std::string& buffer) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    if (!sendAll(fd, text)) return 0;
    char buf[4096];
    for (;;) {
        auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = buffer.find("Content-Length: ");
            // (Not the whole rest of the buffer: a large answer arrives in thousands of reads.)
            std::size_t length = cl != std::string::npos && cl < end ? std::stoul(buffer.substr(cl + 16, 20)) : 0;
            if (buffer.size() >= end + 4 + length) {
                int status = std::atoi(buffer.substr(9, 3).c_str());
                buffer.erase(0, end + 4 + length);
                return status;
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        buffer.append(buf, std::size_t(n));
    }
}

// A line from a descriptor (a pipe), without its newline; nothing at its end.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') return line;
        line += c;
    }
}

void waitForEnd(int fd) {
    while (readLine(fd)) {
    }
}

// This program run again as a child with args: the client side of a benchmark, under an open-files
// limit of its own. It talks a line at a time on its standard input and output.
class ClientChild {
public:
    explicit ClientChild(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        // Made before the fork: the child of a threaded process only execs.
        args.insert(args.begin(), "served_bench");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close_range(3, ~0U, 0);  // the server's sockets stay with the server
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ClientChild() { finish(); }
    ClientChild(const ClientChild&) = delete;
    ClientChild& operator=(const ClientChild&) = delete;

    bool say(const std::string& line) {
        std::string text = line + "\n";
        return to_ >= 0 && ::write(to_, text.data(), text.size()) == ssize_t(text.size());
    }
    std::optional<std::string> line() { return from_ >= 0 ? readLine(from_) : std::nullopt; }
    // Closes its input, which ends it, and waits for it: the lines it said meanwhile.
    std::vector<std::string> finish() {
        std::vector<std::string> lines;
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        while (auto l = line()) lines.push_back(*l);
        if (from_ >= 0) ::close(from_);
        from_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return lines;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The forty locations a member's app listens to, about (one stream each).
constexpr int kListensPerMember = 40;

// The tokens of a ServedWorld's tokensFile; listen i carries the (i / kListensPerMember)th.
std::vector<std::string> memberTokens(const std::string& file) {
    std::vector<std::string> tokens;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) tokens.push_back(line);
    return tokens;
}
std::string memberAuth(const std::vector<std::string>& tokens, std::int64_t i) {
    return tokens.empty() ? std::string() : "?auth=" + tokens[std::size_t(i / kListensPerMember) % tokens.size()];
}

// A durable back end served on a free loopback port, rules open below /public; the server's caps
// (its own, and per client address) set to `connections`, handlers lifted for the one address that
// most benchmarks here write from.
struct ServedWorld {
    bench_support::TempFolder dir;
    std::shared_ptr<backend::Backend> backend;
    std::unique_ptr<backend::ServedServer> server;
    std::unique_ptr<backend::ServedDatabase> database;

    // ID tokens of members, one per kListensPerMember listens, a line each in tokensFile: the streams are
    // members' (as an app's are once signed in), not strangers' (a few per address).
    std::string tokensFile;

    explicit ServedWorld(std::int64_t connections) {
        backend::useFastPasswordHashing(dir.path());
        // (Over HTTP/2 a stream takes a place of its address beside its connection's.)
        pf::Json served = {{"max_connections_per_client", 2 * connections}, {"max_connections", connections},
                           {"handler_threads", 64}, {"max_handlers_per_client", 64}};
        if (sizes.ioThreads > 0) served["io_threads"] = sizes.ioThreads;
        backend::SettingsFile::open(dir.path())->updateSection("served", served);
        backend::BackendOptions options;
        options.rulesText = R"({"rules": {"public": {".read": true, ".write": true}}})";
        backend = backend::Backend::open(dir.path(), options);
        server = std::make_unique<backend::ServedServer>(
            backend::ServedLimits::fromSettings(backend->services().settings()), &backend->services().httpServer());
        database = std::make_unique<backend::ServedDatabase>(*backend, *server);
        server->start("127.0.0.1", 0);
        tokensFile = dir.path() + "/tokens";
        std::ofstream tokens(tokensFile);
        auto& accounts = backend->services().accounts();
        for (std::int64_t m = 0; m * kListensPerMember < connections; ++m)
            if (auto member = accounts.createUser("member" + std::to_string(m) + "@example.com", "member-password"))
                tokens << member->idToken << "\n";
    }
    ~ServedWorld() {
        server->stop();
        database.reset();
        server.reset();
        backend.reset();
    }
    int port() const { return server->port(); }
};


// (a), (j) The child side: holds listens first .. first + count - 1, their bytes (events, keep-alives)
// taken and dropped as they come; says "ready <n>" and waits for its input to close.
int holdIdleListens(int http, int port, std::int64_t first, std::int64_t count, std::int64_t perAddress,
                    const std::string& tokensFile) {
    backend::raiseOpenFilesLimit();
    auto tokens = memberTokens(tokensFile);
    auto fds = openListensOver(http, port, first, count, perAddress, kListensPerMember, [&](std::int64_t i) {
        return "/public/idle/" + std::to_string(i % kListensPerMember) + ".json" + memberAuth(tokens, i);
    });
    std::atomic<bool> stop{false};
    std::thread drain(drainUntil, std::cref(fds), std::cref(stop));
    std::printf("ready %zu\n", http == 2 ? std::min<std::size_t>(fds.size() * kListensPerMember, std::size_t(count))
                                         : fds.size());
    std::fflush(stdout);
    waitForEnd(0);
    stop = true;
    drain.join();
    for (int fd : fds) ::close(fd);
    return 0;
}

void BM_IdleListeners(benchmark::State& state) {
    const std::int64_t asked = state.range(0);
    const int http = int(state.range(1));
    backend::raiseOpenFilesLimit();
    ServedWorld world(asked + 16);
    // Each location holds a little data, as a conversation's or a profile's does.
    for (int i = 0; i < kListensPerMember; ++i) {
        pf::Json value = pf::Json::object();
        for (int k = 0; k < 8; ++k) value["item" + std::to_string(k)] = {{"text", std::string(40, 'a' + char(k))}, {"at", k}};
        world.backend->database().setValueAndWait(*pf::tree::Path::parse("public/idle/" + std::to_string(i)), value);
    }
    // Warm up: the first stream's allocations are not per connection.
    auto warm = openListens(world.port(), 0, 1, sizes.streamsPerAddress, [&](std::int64_t) {
        return "/public/idle/0.json" + memberAuth(memberTokens(world.tokensFile), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Memory an earlier benchmark of this process freed and the allocator kept would hide part of the
    // new streams' cost: given back here, though not all of it (one size per process is exact).
    ::malloc_trim(0);
    double before = residentKiB();
    // The server's end of each stream is a descriptor of this process, a client's end one of a child's.
    const std::size_t limit = softFileLimit();
    const std::size_t used = openFileCount() + kFileReserve;
    // Over HTTP/2 a descriptor carries a member's forty.
    const std::int64_t perFile = http == 2 ? kListensPerMember : 1;
    const std::int64_t count = std::min<std::int64_t>(asked, limit > used ? std::int64_t(limit - used) * perFile : 0);
    const std::int64_t perChild =
        std::max<std::int64_t>(1, std::int64_t(limit) - std::int64_t(kFileReserve)) * perFile;
    if (count < asked)
        state.SetLabel("open-files limit " + std::to_string(limit) + ": room for " + std::to_string(count) + " of " +
                       std::to_string(asked));
    for (auto _ : state) {
        std::vector<std::unique_ptr<ClientChild>> children;
        std::int64_t held = 0;
        auto t0 = BenchClock::now();
        for (std::int64_t first = 0; first < count && held == first; first += perChild) {
            const std::int64_t n = std::min(perChild, count - first);
            children.push_back(std::make_unique<ClientChild>(std::vector<std::string>{
                "--hold-idle-listens", std::to_string(http), std::to_string(world.port()), std::to_string(first),
                std::to_string(n), std::to_string(sizes.streamsPerAddress), world.tokensFile}));
            auto ready = children.back()->line();
            held += ready && ready->rfind("ready ", 0) == 0 ? std::atoll(ready->c_str() + 6) : 0;
        }
        state.counters["open_s"] = std::chrono::duration<double>(BenchClock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double after = residentKiB();
        state.counters["asked"] = double(asked);
        state.counters["listens"] = double(held);
        state.counters["connections"] = double(world.server->connectionCount());
        state.counters["open_streams"] = double(world.database->openStreams());
        state.counters["rss_per_idle_KiB"] = held > 0 ? (after - before) / double(held) : 0;
        state.counters["rss_per_member_KiB"] = held > 0 ? (after - before) / double(held) * kListensPerMember : 0;
        state.counters["rss_total_MiB"] = after / 1024;
        // What the idle streams cost the server's threads (its keep-alives, its ticker) over two seconds.
        rusage usageBefore{}, usageAfter{};
        ::getrusage(RUSAGE_SELF, &usageBefore);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::getrusage(RUSAGE_SELF, &usageAfter);
        state.counters["idle_cpu_percent"] = (cpuMs(usageAfter) - cpuMs(usageBefore)) / 20;
        state.counters["load_average"] = loadAverage();
    }
    for (int fd : warm) ::close(fd);
}

// (b) The child side: `count` listens to /public/fan.json, read by `threads` threads (each its share of
// them), and a writer; says "ready <n>", then for each line it reads writes once and says "ok" when
// every listener has read the write's event ("missing" when one has not within 10 s); once its input
// closes, says its figures, "<name> <value>" a line each.
int fanOutClients(int http, int port, std::int64_t count, std::int64_t perAddress, std::int64_t threads,
                  const std::string& tokensFile) {
    backend::raiseOpenFilesLimit();
    auto tokens = memberTokens(tokensFile);
    // Each listener a device of its own: over HTTP/2 too, a connection each.
    std::vector<int> fds = openListensOver(http, port, 0, count, perAddress, 1,
                                           [&](std::int64_t i) { return "/public/fan.json" + memberAuth(tokens, i); });
    std::printf("ready %zu\n", fds.size());
    std::fflush(stdout);
    int writer = connectLoopback(port);
    if (std::int64_t(fds.size()) < count || writer < 0) {
        waitForEnd(0);
        return 1;
    }
    // The round under way and when its write went; each listener's event as (round, microseconds).
    std::atomic<std::uint32_t> round{0};
    std::atomic<std::int64_t> startNs{0};
    std::atomic<bool> stop{false};
    std::mutex doneMutex;
    std::condition_variable doneCv;
    std::int64_t sharesDone = 0;  // shares whose every listener has the current round's event
    std::vector<std::vector<std::pair<std::uint32_t, double>>> times(static_cast<std::size_t>(threads));
    // The listeners are as cheap as a client can be: per thread, level-triggered epoll, one recv per
    // readiness into one buffer, the marker looked for in the bytes just read (an event is one small
    // write, so it arrives whole).
    auto listen = [&](std::size_t share) {
        std::vector<int> mine;
        for (std::size_t i = share; i < fds.size(); i += std::size_t(threads)) mine.push_back(fds[i]);
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i], &e);
        }
        std::vector<std::uint32_t> gotRound(mine.size(), 0);
        std::vector<epoll_event> events(mine.size());
        std::vector<char> buf(64 * 1024);
        auto& at = times[share];
        at.reserve(mine.size() * 64);
        std::uint32_t current = 0;
        std::size_t got = 0;
        std::string marker;
        while (!stop.load()) {
            int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
            if (n <= 0) continue;
            auto now = BenchClock::now().time_since_epoch();
            // Read after the wait: an event of a round comes only after its round was set.
            if (std::uint32_t r = round.load(); r != current) {
                current = r;
                got = 0;
                marker = "\"m" + std::to_string(r) + "\"";
            }
            double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - startNs.load()) / 1e3;
            for (int k = 0; k < n; ++k) {
                std::size_t i = events[k].data.u64;
                ssize_t r = ::recv(mine[i], buf.data(), buf.size(), 0);
                if (r <= 0 || gotRound[i] == current) continue;
                if (std::string_view(buf.data(), std::size_t(r)).find(marker) == std::string_view::npos) continue;
                gotRound[i] = current;
                at.emplace_back(current, us);
                if (++got == mine.size()) {
                    std::lock_guard lock(doneMutex);
                    ++sharesDone;
                    doneCv.notify_all();
                }
            }
        }
        ::close(ep);
    };
    std::vector<std::thread> listeners;
    for (std::int64_t t = 0; t < threads; ++t) listeners.emplace_back(listen, std::size_t(t));
    rusage usageBefore{}, usageAfter{};
    ::getrusage(RUSAGE_SELF, &usageBefore);
    std::vector<char> buf(4096);
    std::uint32_t rounds = 0;
    while (readLine(0)) {
        {
            std::lock_guard lock(doneMutex);
            sharesDone = 0;
        }
        startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now().time_since_epoch()).count();
        round = ++rounds;
        // The write's answer is read after the events: it comes on its own connection.
        std::string body = "\"m" + std::to_string(rounds) + "\"";
        sendAll(writer, "PUT /public/fan.json HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
        bool whole;
        {
            std::unique_lock lock(doneMutex);
            whole = doneCv.wait_for(lock, std::chrono::seconds(10), [&] { return sharesDone == threads; });
        }
        std::string answer;
        for (;;) {
            ssize_t r = ::recv(writer, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            answer.append(buf.data(), std::size_t(r));
            auto end = answer.find("\r\n\r\n");
            if (end != std::string::npos && answer.size() >= end + 4 + body.size()) break;
        }
        std::printf(whole ? "ok\n" : "missing\n");
        std::fflush(stdout);
    }
    ::getrusage(RUSAGE_SELF, &usageAfter);
    stop = true;
    for (auto& t : listeners) t.join();
    std::vector<double> micros, firsts(rounds + 1, -1), spread;
    for (const auto& at : times)
        for (const auto& [r, us] : at) {
            micros.push_back(us);
            firsts[r] = firsts[r] < 0 ? us : std::min(firsts[r], us);
        }
    for (const auto& at : times)
        for (const auto& [r, us] : at) spread.push_back(us - firsts[r]);
    firsts.erase(std::remove(firsts.begin(), firsts.end(), -1.0), firsts.end());
    std::map<std::string, double> figures;
    // What the listeners' side costs (it shares the machine with the server).
    figures["client_cpu_ms_per_write"] = rounds > 0 ? (cpuMs(usageAfter) - cpuMs(usageBefore)) / rounds : 0;
    // The first listener's event: the commit (an fsync) and the hand-off, before any fan-out.
    std::sort(firsts.begin(), firsts.end());
    figures["first_p50_us"] = firsts.empty() ? 0 : firsts[firsts.size() / 2];
    figures["first_max_us"] = firsts.empty() ? 0 : firsts.back();
    // The fan-out itself: each listener's event after the first listener's.
    std::sort(spread.begin(), spread.end());
    auto spreadPct = [&](double p) { return spread.empty() ? 0 : spread[std::size_t(p * double(spread.size() - 1))]; };
    figures["spread_p50_us"] = spreadPct(0.50);
    figures["spread_p99_us"] = spreadPct(0.99);
    std::sort(micros.begin(), micros.end());
    auto pct = [&](double p) { return micros.empty() ? 0 : micros[std::size_t(p * double(micros.size() - 1))]; };
    figures["p50_us"] = pct(0.50);
    figures["p99_us"] = pct(0.99);
    figures["max_us"] = micros.empty() ? 0 : micros.back();
    for (const auto& [name, value] : figures) std::printf("%s %.17g\n", name.c_str(), value);
    ::close(writer);
    for (int fd : fds) ::close(fd);
    return 0;
}

// (b) One write to a location the listeners listen to: time until each has its event.
void BM_FanOut(benchmark::State& state) {
    const std::int64_t listeners = state.range(0);
    const int http = int(state.range(1));
    backend::raiseOpenFilesLimit();
    ServedWorld world(listeners + 16);
    if (openFileCount() + kFileReserve + std::size_t(listeners) > softFileLimit())
        return state.SkipWithError("the open-files limit has no room for the server's end of every listener");
    ClientChild clients({"--fan-out-clients", std::to_string(http), std::to_string(world.port()), std::to_string(listeners),
                         std::to_string(sizes.streamsPerAddress),
                         std::to_string(std::clamp<std::int64_t>(sizes.listenerThreads, 1, listeners)),
                         world.tokensFile});
    if (clients.line() != "ready " + std::to_string(listeners)) return state.SkipWithError("listen failed");
    for (auto _ : state)
        if (!clients.say("write") || clients.line() != "ok") return state.SkipWithError("events missing");
    for (const std::string& line : clients.finish())
        if (auto space = line.find(' '); space != std::string::npos)
            state.counters[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
    state.counters["load_average"] = loadAverage();
}

// (c) Network clients and in-process writers writing, each waiting for its acknowledgement: all at
// once, then the network clients alone and the in-process writers alone.
void BM_DurableWrites(benchmark::State& state) {
    const std::int64_t writers = state.range(0);
    const int http = int(state.range(1));
    ServedWorld world(writers + 16);
    std::atomic<std::uint64_t> failures{0};
    // Acknowledged writes per second of `network` clients and `local` in-process writers over the time set,
    // and the process's threads' sleeps per write (each a hand-off: one thread woken by another; the
    // network clients' own waits for their answers count too, one per write). Sleeps, unlike writes per
    // second, hardly depend on what else the machine runs.
    struct Rates {
        double network = 0, local = 0, sleepsPerWrite = 0;
    };
    auto run = [&](std::int64_t network, std::int64_t local) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> netDone{0}, localDone{0};
        std::vector<std::thread> threads;
        for (std::int64_t c = 0; c < network; ++c)
            threads.emplace_back([&, c] {
                // A kept-alive HTTP/1.1 connection, or an HTTP/2 one, each client its own.
                int fd = http == 2 ? -1 : connectLoopback(world.port());
                auto h2 = http == 2 ? std::make_unique<h2_wire::Connection>(world.port()) : nullptr;
                std::string buffer;
                for (std::uint64_t n = 0; !stop.load(); ++n) {
                    std::string path = "/public/net/" + std::to_string(c) + "/" + std::to_string(n % 64) + ".json";
                    int status = h2 ? h2->request("PUT", path, std::to_string(n)).status
                                    : keptAliveRequest(fd, "PUT", path, std::to_string(n), buffer);
                    if (status == 200) {
                        netDone.fetch_add(1);
                    } else {
                        failures.fetch_add(1);
                        break;
                    }
                }
                if (fd >= 0) ::close(fd);
            });
        for (std::int64_t w = 0; w < local; ++w)
            threads.emplace_back([&, w] {
                auto base = *pf::tree::Path::parse("public/local/" + std::to_string(w));
                for (std::uint64_t n = 0; !stop.load(); ++n) {
                    if (world.backend->database().setValueAndWait(base.child(std::to_string(n % 64)),
                                                                    static_cast<std::int64_t>(n)))
                        failures.fetch_add(1);
                    else
                        localDone.fetch_add(1);
                }
            });
        auto t0 = BenchClock::now();
        rusage usageBefore{}, usageAfter{};
        ::getrusage(RUSAGE_SELF, &usageBefore);
        const std::uint64_t doneBefore = netDone.load() + localDone.load();
        std::this_thread::sleep_for(std::chrono::seconds(sizes.writeSeconds));
        ::getrusage(RUSAGE_SELF, &usageAfter);
        const std::uint64_t writes = netDone.load() + localDone.load() - doneBefore;
        stop = true;
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
        // (Less the main thread's one sleep.)
        const double sleeps = double(usageAfter.ru_nvcsw - usageBefore.ru_nvcsw) - 1;
        return Rates{double(netDone.load()) / seconds, double(localDone.load()) / seconds,
                     writes > 0 ? sleeps / double(writes) : 0};
    };
    for (auto _ : state) {
        const Rates once = run(writers, writers);
        const double network = once.network, inProcess = once.local;
        state.counters["network_writes_per_s"] = network;
        state.counters["inprocess_writes_per_s"] = inProcess;
        state.counters["total_writes_per_s"] = network + inProcess;
        state.counters["network_vs_inprocess"] = inProcess > 0 ? network / inProcess : 0;
        const Rates networkRun = run(writers, 0), inProcessRun = run(0, writers);
        const double networkAlone = networkRun.network, inProcessAlone = inProcessRun.local;
        state.counters["network_alone_sleeps_per_write"] = networkRun.sleepsPerWrite;
        state.counters["inprocess_alone_sleeps_per_write"] = inProcessRun.sleepsPerWrite;
        state.counters["network_alone_per_s"] = networkAlone;
        state.counters["inprocess_alone_per_s"] = inProcessAlone;
        state.counters["network_vs_inprocess_alone"] = inProcessAlone > 0 ? networkAlone / inProcessAlone : 0;
    }
    state.counters["failures"] = double(failures.load());
    state.counters["load_average"] = loadAverage();
}

// ---- against `pendrake-backend serve` as a child process ----

// `serve` on a folder, with its standard output read for the address; standard error goes to a file.
class ServeChild {
public:
    ServeChild(const std::string& tool, const std::string& folder, rlim_t openFilesSoft = 0, rlim_t openFilesHard = 0) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::string log = folder + ".log";
        pid_ = ::fork();
        if (pid_ == 0) {
            if (openFilesSoft > 0) {
                rlimit limit{openFilesSoft, openFilesHard};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(out[1], 1);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::execl(tool.c_str(), tool.c_str(), "serve", "--listen", "127.0.0.1:0", folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (auto colon = line.rfind(':'); line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~ServeChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    double residentMiB() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
        return 0;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A data folder with a member and an account to sign in to (hashing as shipped); the member's uid and ID token.
struct MemberFolder {
    bench_support::TempFolder dir;
    std::string folder = dir.path() + "/backend";
    std::string uid, token;
    std::string floodUid, floodToken;  // the flooding member's
    MemberFolder() {
        auto b = backend::Backend::open(folder);
        if (!b) return;
        auto& accounts = b->services().accounts();
        auto member = accounts.createUser("member@example.com", "member-password");
        auto flood = accounts.createUser("flood@example.com", "flood-password");
        if (!member || !flood) return;
        uid = member->account.uid;
        token = member->idToken;
        floodUid = flood->account.uid;
        floodToken = flood->idToken;
    }
};

// One request on a fresh connection from `from`, closed after the answer: the status (0 when none
// came within the limit) and the milliseconds it took, the connect included.
std::pair<int, double> requestFrom(const std::string& from, int port, const std::string& method,
                                   const std::string& path, const std::string& body = {},
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto t0 = BenchClock::now();
    auto took = [&] { return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count(); };
    int fd = connectFrom(from, port);
    if (fd < 0) return {0, took()};
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string got;
    if (sendAll(fd, text)) {
        char buf[4096];
        for (;;) {
            auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(BenchClock::now() - t0);
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    return {got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0, took()};
}

// Nearest rank: the smallest value at least a fraction p of the values are at or below.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// (j) A member's reads of her small node, one each 5 ms for 10 s over a connection of the same protocol,
// while `devices` devices of forty listens each listen and one of the locations they listen to changes
// every 50 ms (each change heard by every device).
void BM_ReadsWhileDevicesListen(benchmark::State& state) {
    const std::int64_t devices = state.range(0);
    const int http = int(state.range(1));
    backend::raiseOpenFilesLimit();
    ServedWorld world(devices * kListensPerMember + 16);
    for (int i = 0; i < kListensPerMember; ++i)
        world.backend->database().setValueAndWait(*pf::tree::Path::parse("public/idle/" + std::to_string(i)),
                                                  pf::Json{{"at", i}});
    world.backend->database().setValueAndWait(*pf::tree::Path::parse("public/member"), pf::Json{{"name", "Anna"}});
    // Over HTTP/1.1 each listen is a descriptor of both processes: as many as the limit leaves room for.
    const std::size_t limit = softFileLimit(), used = openFileCount() + kFileReserve;
    const std::int64_t room = limit > used ? std::int64_t(limit - used) : 0;
    const std::int64_t listens = std::min(devices * kListensPerMember, http == 2 ? room * kListensPerMember : room) /
                                 kListensPerMember * kListensPerMember;
    if (listens < devices * kListensPerMember)
        state.SetLabel("open-files limit " + std::to_string(limit) + ": room for " +
                       std::to_string(listens / kListensPerMember) + " devices of " + std::to_string(devices));
    ClientChild holders({"--hold-idle-listens", std::to_string(http), std::to_string(world.port()), "0",
                         std::to_string(listens), std::to_string(sizes.streamsPerAddress), world.tokensFile});
    auto ready = holders.line();
    const std::int64_t held = ready && ready->rfind("ready ", 0) == 0 ? std::atoll(ready->c_str() + 6) : 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread changes([&] {
            for (std::int64_t n = 0; !stop.load(); ++n) {
                world.backend->database().setValueAndWait(*pf::tree::Path::parse("public/idle/0/at"), n);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        int fd = http == 2 ? -1 : connectLoopback(world.port());
        auto h2 = http == 2 ? std::make_unique<h2_wire::Connection>(world.port()) : nullptr;
        std::string buffer;
        std::vector<double> ms;
        int failed = 0;
        auto end = BenchClock::now() + std::chrono::seconds(10);
        while (BenchClock::now() < end) {
            auto t0 = BenchClock::now();
            int status = h2 ? h2->request("GET", "/public/member.json").status
                            : keptAliveRequest(fd, "GET", "/public/member.json", "", buffer);
            ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
            if (status != 200) ++failed;
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(5));
        }
        stop = true;
        changes.join();
        if (fd >= 0) ::close(fd);
        state.counters["devices"] = double(held / kListensPerMember);
        state.counters["listens"] = double(held);
        state.counters["reads"] = double(ms.size());
        state.counters["failed"] = failed;
        state.counters["read_p50_ms"] = percentile(ms, 0.50);
        state.counters["read_p99_ms"] = percentile(ms, 0.99);
        state.counters["read_max_ms"] = percentile(ms, 1.0);
        state.counters["load_average"] = loadAverage();
    }
}

// (d) Addresses holding 1,000 idle connections each, serve under an open-files limit; then another
// address asks eight times.
void BM_IdleConnectionsPastTheFileLimit(benchmark::State& state, std::string tool) {
    const int addresses = static_cast<int>(state.range(0));
    const auto soft = static_cast<rlim_t>(state.range(1)), hard = static_cast<rlim_t>(state.range(2));
    backend::raiseOpenFilesLimit();
    MemberFolder data;
    for (auto _ : state) {
        ServeChild serve(tool, data.folder, soft, hard);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        std::vector<int> idle;
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < 1000; ++i)
                if (int fd = connectFrom("127.0.5." + std::to_string(a + 1), serve.port()); fd >= 0) idle.push_back(fd);
        int answered = 0;
        double slowest = 0;
        for (int i = 0; i < 8; ++i) {
            auto [status, ms] = requestFrom("127.0.0.10", serve.port(), "GET", "/v1/config", {}, std::chrono::seconds(5));
            answered += status == 200 && ms <= 2000;
            slowest = std::max(slowest, ms);
        }
        for (int fd : idle) ::close(fd);
        state.counters["answered_in_2s_of_8"] = answered;
        state.counters["slowest_ms"] = slowest;
    }
    state.counters["load_average"] = loadAverage();
}

// (e) A member's reads, one every 5 ms on a kept-alive connection, 2 s with no flood and 10 s of a flood
// of sign-ins: 16 addresses, 4 at a time each, one fresh connection per sign-in.
void BM_ReadsDuringASignInFlood(benchmark::State& state, std::string tool) {
    MemberFolder data;
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        int member = connectFrom("127.0.0.2", serve.port());
        std::string buffer, path = "/apps/chat/users/" + data.uid + "/x.json?auth=" + data.token;
        // For a while (and at least 5), one read every 5 ms or as they come.
        auto reads = [&](std::chrono::seconds span) {
            std::vector<double> ms;
            for (auto end = BenchClock::now() + span; BenchClock::now() < end || ms.size() < 5;) {
                auto t0 = BenchClock::now();
                if (keptAliveRequest(member, "GET", path, "", buffer) != 200) return std::vector<double>{};
                ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return ms;
        };
        auto quiet = reads(std::chrono::seconds(2));
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> signedIn{0}, busy{0}, failed{0};
        std::string body = R"({"email":"flood@example.com","password":"flood-password"})";
        std::vector<std::thread> flood;
        for (int a = 0; a < 16; ++a)
            for (int k = 0; k < 4; ++k)
                flood.emplace_back([&, from = "127.0.1." + std::to_string(a + 1)] {
                    while (!stop.load()) {
                        int status = requestFrom(from, serve.port(), "POST", "/v1/accounts:signInWithPassword", body).first;
                        (status == 200 ? signedIn : status == 503 ? busy : failed).fetch_add(1);
                    }
                });
        // Until the flood has filled what it can.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto t0 = BenchClock::now();
        auto during = reads(std::chrono::seconds(10));
        double seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
        std::uint64_t okDuring = signedIn.load(), busyDuring = busy.load();
        stop = true;
        for (auto& t : flood) t.join();
        ::close(member);
        if (quiet.empty() || during.empty()) return state.SkipWithError("a read failed");
        state.counters["quiet_p50_ms"] = percentile(quiet, 0.5);
        state.counters["quiet_p99_ms"] = percentile(quiet, 0.99);
        state.counters["flood_p50_ms"] = percentile(during, 0.5);
        state.counters["flood_p99_ms"] = percentile(during, 0.99);
        state.counters["flood_max_ms"] = percentile(during, 1.0);
        state.counters["signins_200_per_s"] = double(okDuring) / seconds;
        state.counters["signins_503_per_s"] = double(busyDuring) / seconds;
        state.counters["signins_failed"] = double(failed.load());
    }
    state.counters["load_average"] = loadAverage();
}

// (e) A member's sign-ins from her own address, one a second, while 16 addresses sign in with wrong
// passwords at unknown accounts, 4 at a time each, one fresh connection per sign-in.
void BM_MemberSignInsDuringASignInFlood(benchmark::State& state, std::string tool) {
    constexpr int kSignIns = 10;
    MemberFolder data;
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> guesses{0}, busy{0};
        std::vector<std::thread> flood;
        for (int a = 0; a < 16; ++a)
            for (int k = 0; k < 4; ++k)
                flood.emplace_back([&, a, k, from = "127.0.1." + std::to_string(a + 1)] {
                    for (int n = 0; !stop.load(); ++n) {
                        std::string body = R"({"email":"guess-)" + std::to_string(a) + "-" + std::to_string(k) + "-" +
                                           std::to_string(n) + R"(@example.com","password":"wrong-password"})";
                        int status = requestFrom(from, serve.port(), "POST", "/v1/accounts:signInWithPassword", body).first;
                        (status == 503 ? busy : guesses).fetch_add(1);
                    }
                });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::string member = R"({"email":"member@example.com","password":"member-password"})";
        int answered = 0;
        std::vector<double> ms;
        for (int i = 0; i < kSignIns; ++i) {
            auto next = BenchClock::now() + std::chrono::seconds(1);
            auto [status, took] = requestFrom("127.0.0.2", serve.port(), "POST", "/v1/accounts:signInWithPassword",
                                              member, std::chrono::seconds(15));
            answered += status == 200 && took <= 3000;
            ms.push_back(status == 200 ? took : 15000);
            std::this_thread::sleep_until(next);
        }
        stop = true;
        for (auto& t : flood) t.join();
        state.counters["answered_200_in_3s_of_10"] = answered;
        state.counters["p50_ms"] = percentile(ms, 0.5);
        state.counters["slowest_ms"] = percentile(ms, 1.0);
        state.counters["flood_answers"] = double(guesses.load() + busy.load());
        state.counters["flood_503"] = double(busy.load());
    }
    state.counters["load_average"] = loadAverage();
}

// (f) Rounds of a 200,000-key write and its delete in the member's own node, each on a fresh
// connection; serve's resident memory at the start and after rounds 1, 3 and the last.
void BM_MemoryAfterLargeWrites(benchmark::State& state, std::string tool) {
    const int rounds = static_cast<int>(state.range(0));
    MemberFolder data;
    pf::Json big = pf::Json::object();
    for (int i = 0; i < 200000; ++i) big["k" + std::to_string(i)] = "a value of child " + std::to_string(i);
    const std::string text = big.dump();
    const std::string path = "/apps/chat/users/" + data.uid + "/big.json?auth=" + data.token + "&print=silent";
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        state.counters["rss_start_MiB"] = serve.residentMiB();
        for (int round = 1; round <= rounds; ++round) {
            if (requestFrom("127.0.0.2", serve.port(), "PUT", path, text).first != 204 ||
                requestFrom("127.0.0.2", serve.port(), "DELETE", path).first != 204)
                return state.SkipWithError("a write failed");
            if (round == 1 || round == 3 || round == rounds)
                state.counters["rss_round" + std::to_string(round) + "_MiB"] = serve.residentMiB();
        }
    }
    state.counters["load_average"] = loadAverage();
}

// A node of `keys` children, each a short text, as JSON text.
std::string manyKeys(int keys) {
    pf::Json big = pf::Json::object();
    for (int i = 0; i < keys; ++i) big["k" + std::to_string(i)] = "a value of child " + std::to_string(i);
    return big.dump();
}

// A member's reads of her own small node, one every 5 ms on a kept-alive connection from 127.0.0.2, for
// `span`: their times in ms (empty when one failed).
std::vector<double> memberReads(int port, const MemberFolder& data, std::chrono::seconds span) {
    int member = connectFrom("127.0.0.2", port);
    std::string buffer, path = "/apps/chat/users/" + data.uid + "/x.json?auth=" + data.token;
    std::vector<double> ms;
    for (auto end = BenchClock::now() + span; BenchClock::now() < end || ms.size() < 5;) {
        auto t0 = BenchClock::now();
        if (keptAliveRequest(member, "GET", path, "", buffer) != 200) {
            ms.clear();
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(member);
    return ms;
}

// (g) A member's reads while 16 addresses x 4 kept-alive connections ask without pause: range(0) 0, for
// GETs of a 200,000-key node (7 MB answers) in the flooder's own node; 1, for 2 MB PUTs into it; 2, for
// such GETs asked once on each of 16 connections per address and never read. Then the resident memory
// of serve once the flood has stopped (2: while it holds the unread answers); 3, for listens of that node
// while the flooder holds as many streams as he may (of a small node), each refused one asked again at
// once. The goal: the member's reads at p99 250 ms or less under each.
void BM_ReadsDuringALargeRequestFlood(benchmark::State& state, std::string tool) {
    const bool writes = state.range(0) == 1, unread = state.range(0) == 2, listens = state.range(0) == 3;
    MemberFolder data;
    const std::string floodAt = "/apps/chat/users/" + data.floodUid;
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        if (requestFrom("127.0.0.3", serve.port(), "PUT", floodAt + "/big.json?print=silent&auth=" + data.floodToken,
                        manyKeys(200000))
                .first != 204)
            return state.SkipWithError("the large node was not written");
        auto quiet = memberReads(serve.port(), data, std::chrono::seconds(2));
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> answered{0}, failed{0};
        const std::string two(2 << 20, 'w');
        std::vector<std::thread> flood;
        std::vector<int> unreadConnections;
        if (listens)
            unreadConnections = openListens(serve.port(), 0, backend::ServedLimits{}.maxStreamsPerMember, 16,
                                            [&](std::int64_t) { return floodAt + "/small.json?auth=" + data.floodToken; });
        for (int a = 0; unread && a < 16; ++a)
            for (int k = 0; k < 16; ++k) {
                int fd = connectFrom("127.0.1." + std::to_string(a + 1), serve.port());
                std::string ask = "GET " + floodAt + "/big.json?auth=" + data.floodToken + " HTTP/1.1\r\nHost: b\r\n\r\n";
                if (fd >= 0 && sendAll(fd, ask)) unreadConnections.push_back(fd);
            }
        for (int a = 0; listens && a < 16; ++a)
            for (int k = 0; k < 4; ++k)
                flood.emplace_back([&, from = "127.0.1." + std::to_string(a + 1)] {
                    const std::string ask = "GET " + floodAt + "/big.json?auth=" + data.floodToken +
                                            " HTTP/1.1\r\nHost: b\r\nAccept: text/event-stream\r\n\r\n";
                    char buf[4096];
                    while (!stop.load()) {
                        int fd = connectFrom(from, serve.port());
                        std::string got;
                        if (fd >= 0 && sendAll(fd, ask))
                            for (ssize_t r; got.size() < 12 && (r = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                                got.append(buf, std::size_t(r));
                        (got.compare(0, 12, "HTTP/1.1 503") == 0 ? answered : failed).fetch_add(1);
                        if (fd >= 0) ::close(fd);
                    }
                });
        for (int a = 0; !unread && !listens && a < 16; ++a)
            for (int k = 0; k < 4; ++k)
                flood.emplace_back([&, a, k, from = "127.0.1." + std::to_string(a + 1)] {
                    int fd = connectFrom(from, serve.port());
                    std::string buffer;
                    const std::string path =
                        writes ? floodAt + "/w" + std::to_string(a) + "_" + std::to_string(k) +
                                     ".json?print=silent&auth=" + data.floodToken
                               : floodAt + "/big.json?auth=" + data.floodToken;
                    const std::string body = writes ? pf::Json(two).dump() : std::string();
                    while (!stop.load()) {
                        int status = keptAliveRequest(fd, writes ? "PUT" : "GET", path, body, buffer);
                        (status == 200 || status == 204 ? answered : failed).fetch_add(1);
                        if (status == 0) {
                            ::close(fd);
                            buffer.clear();
                            fd = connectFrom(from, serve.port());
                        }
                    }
                    ::close(fd);
                });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto t0 = BenchClock::now();
        auto during = memberReads(serve.port(), data, std::chrono::seconds(10));
        double seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
        std::uint64_t floodDone = answered.load();
        stop = true;
        for (auto& t : flood) t.join();
        if (unread) state.counters["rss_unread_MiB"] = serve.residentMiB();
        for (int fd : unreadConnections) ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (quiet.empty() || during.empty()) return state.SkipWithError("a read failed");
        state.counters["quiet_p99_ms"] = percentile(quiet, 0.99);
        state.counters["flood_p50_ms"] = percentile(during, 0.5);
        state.counters["flood_p99_ms"] = percentile(during, 0.99);
        state.counters["flood_p99_within_250ms"] = percentile(during, 0.99) <= 250;
        state.counters["flood_max_ms"] = percentile(during, 1.0);
        state.counters["flood_answers_per_s"] = double(floodDone) / seconds;
        state.counters["flood_failed"] = double(failed.load());
        state.counters["rss_after_MiB"] = serve.residentMiB();
    }
    state.counters["load_average"] = loadAverage();
}

// (h) Rounds of one GET of a 200,000-key node, then 16 at once, each on a fresh connection; serve's
// resident memory after rounds 1, 3 and 9 and after the 16.
void BM_MemoryAfterLargeReads(benchmark::State& state, std::string tool) {
    MemberFolder data;
    const std::string path = "/apps/chat/users/" + data.uid + "/big.json?auth=" + data.token;
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        if (requestFrom("127.0.0.2", serve.port(), "PUT", path + "&print=silent", manyKeys(200000)).first != 204)
            return state.SkipWithError("the large node was not written");
        state.counters["rss_start_MiB"] = serve.residentMiB();
        for (int round = 1; round <= 9; ++round) {
            if (requestFrom("127.0.0.2", serve.port(), "GET", path).first != 200)
                return state.SkipWithError("a read failed");
            if (round == 1 || round == 3 || round == 9)
                state.counters["rss_round" + std::to_string(round) + "_MiB"] = serve.residentMiB();
        }
        std::vector<std::thread> sixteen;
        std::atomic<int> ok{0};
        for (int i = 0; i < 16; ++i)
            sixteen.emplace_back([&, i] {
                ok += requestFrom("127.0.2." + std::to_string(i + 1), serve.port(), "GET", path).first == 200;
            });
        for (auto& t : sixteen) t.join();
        if (ok != 16) return state.SkipWithError("a read failed");
        state.counters["rss_after_16_MiB"] = serve.residentMiB();
    }
}

// (i) A member's own node of 100,000 children; 50 listens opened and closed one after another, each
// ordered by its own child (orderBy="c<j>/x", limitToFirst=1): serve's resident memory before, after the
// first 8, and once all have closed.
void BM_MemoryAfterOrderedListens(benchmark::State& state, std::string tool) {
    MemberFolder data;
    const std::string at = "/apps/chat/users/" + data.uid + "/many";
    pf::Json many = pf::Json::object();
    for (int i = 0; i < 100000; ++i) many["k" + std::to_string(i)] = {{"c0", {{"x", i}}}};
    for (auto _ : state) {
        ServeChild serve(tool, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        if (requestFrom("127.0.0.2", serve.port(), "PUT", at + ".json?print=silent&auth=" + data.token, many.dump())
                .first != 204)
            return state.SkipWithError("the node was not written");
        state.counters["rss_start_MiB"] = serve.residentMiB();
        int opened = 0;
        for (int j = 0; j < 50; ++j) {
            auto fds = openListens(serve.port(), 0, 1, 1, [&](std::int64_t) {
                return at + ".json?orderBy=%22c" + std::to_string(j) + "%2Fx%22&limitToFirst=1&auth=" + data.token;
            });
            opened += int(fds.size());
            for (int fd : fds) ::close(fd);
            if (j == 7) state.counters["rss_after_8_MiB"] = serve.residentMiB();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["listens_opened"] = opened;
        state.counters["rss_after_50_closed_MiB"] = serve.residentMiB();
    }
}

// (k) A group of `texts` texts of 1 MB, then one more: a member's database client (network transport) starts
// listening to what comes after the newest text it holds, ordered by time; the time until the new text is
// shown, and the client's resident memory then. whole=1 listens to the whole location and picks on the
// device (what a client listening to locations does); whole=0 asks the server for the query's window.
// Past 64 MiB of texts the whole location is more than a listen's event takes, and nothing is ever shown.
// receipts=1 also observes the changes of the texts from the one before the newest on (the receipts of an own
// text), a second query of the same location.
void BM_NewTextAfterLargeTexts(benchmark::State& state) {
    const int texts = int(state.range(0));
    const bool whole = state.range(1) != 0;
    const bool receipts = state.range(2) != 0;
    MemberFolder data;
    const std::string at = "apps/chat/users/" + data.uid + "/group";
    for (auto _ : state) {
        ServeChild serve(PENDRAKE_BACKEND_TOOL, data.folder);
        if (!serve.port()) return state.SkipWithError("serve did not start");
        auto text = [](int t) { return pf::Json{{"t", t}, {"text", std::string(1000 * 1000, 'x')}}; };
        auto key = [](int t) { return "m" + std::to_string(1000 + t); };
        for (int t = 1; t <= texts; ++t)
            if (requestFrom("127.0.0.2", serve.port(), "PUT",
                            "/" + at + "/" + key(t) + ".json?print=silent&auth=" + data.token,
                            text(t).dump())
                    .first != 204)
                return state.SkipWithError("a text was not written");
        cloud::NetworkOptions options;
        options.baseUrl = "http://127.0.0.1:" + std::to_string(serve.port());
        auto db = cloud::Database::open(cloud::networkDatabase(options));
        db->setAuth(data.uid, data.token);
        const double rssBefore = selfResidentMiB();
        auto start = BenchClock::now();
        bool shown = false, cancelled = false;
        auto ref = db->referenceWithPath(at);
        auto query = whole ? cloud::DatabaseQuery(ref)
                           : ref.queryOrderedByChild("t").queryStartingAfterValue(texts, key(texts));
        query.observeEventType(
            cloud::DataEventType::ChildAdded,
            [&](const cloud::DataSnapshot& s) { shown |= s.key() == key(texts + 1); },
            [&](const pf::Error&) { cancelled = true; });
        const auto watched = ref.queryOrderedByChild("t").queryStartingAtValue(texts - 1, key(texts - 1));
        if (receipts)
            watched.observeEventType(
                cloud::DataEventType::ChildChanged, [](const cloud::DataSnapshot&) {},
                [&](const pf::Error&) { cancelled = true; });
        std::thread writer([&] {
            requestFrom("127.0.0.2", serve.port(), "PUT",
                        "/" + at + "/" + key(texts + 1) + ".json?print=silent&auth=" + data.token,
                        pf::Json{{"t", texts + 1}, {"text", "hello"}}.dump());
        });
        pf::MainRunLoop::runUntil([&] { return shown || cancelled; }, std::chrono::seconds(120));
        writer.join();
        state.counters["new_text_shown_ms"] =
            shown ? std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() : -1;
        state.counters["client_rss_growth_MiB"] = selfResidentMiB() - rssBefore;
        state.counters["shown"] = shown;
        query.removeAllObservers();
        watched.removeAllObservers();
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// (l) A location of `children` messages (40,000, 10,000, or none: it grows from empty as the app's group
// did) ordered by their time, heard by one query stream: from the middle one on with no limit (window=0,
// the receipts' window of a group's messages) or its last 64 (window=1, a list's); window=2 is the
// writes alone, no stream. Each iteration writes `written` new messages (50; 10,000: a member's burst
// into a group the app has open), one write each (batch=0, as a member's REST writes) or all in one
// (batch=1), and waits until the stream has the last one's event.
void BM_WritesHeardByAQueryStream(benchmark::State& state) {
    const std::int64_t window = state.range(0);
    const bool limited = window == 1;
    const bool batch = state.range(1) != 0;
    const int kChildren = int(state.range(2)), kWritten = int(state.range(3));
    ServedWorld world(64);
    auto& db = world.backend->database();
    auto message = [](int t) {
        return pf::Json{{"details", {{"timestamp_creation", t}, {"senderId", "s" + std::to_string(t % 7)}}},
                        {"text", "message " + std::to_string(t) + std::string(60, 'x')}};
    };
    auto key = [](int t) { return "m" + std::to_string(1000000 + t); };
    const auto at = *pf::tree::Path::parse("public/g");
    for (int from = 0; from < kChildren; from += 1000) {
        pf::Json part = pf::Json::object();
        for (int t = from; t < std::min(kChildren, from + 1000); ++t) part[key(t)] = message(t);
        if (db.updateChildValuesAndWait(at, part)) return state.SkipWithError("the location was not written");
    }
    int fd = window == 2 ? -1 : connectLoopback(world.port());
    std::string query = "orderBy=%22details%2Ftimestamp_creation%22&" +
                        (limited ? std::string("limitToLast=64") : "startAt=" + std::to_string(kChildren / 2));
    if (window != 2 && (fd < 0 || !sendAll(fd, "GET /public/g.json?" + query + " HTTP/1.1\r\nHost: b\r\nAccept: text/event-stream\r\n\r\n")))
        return state.SkipWithError("the stream did not open");
    std::string got;
    // Reads until `marker` has come (30 s without a byte: false).
    auto readUntil = [&](const std::string& marker) {
        char buf[65536];
        while (got.find(marker) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, std::size_t(n));
            // Only the tail is looked at again.
            if (got.size() > (1 << 20)) got.erase(0, got.size() - 4096);
        }
        return true;
    };
    if (window != 2 && (!readUntil("event: put") || !readUntil("\n\n"))) return state.SkipWithError("no first event");
    int next = kChildren;
    const double loadBefore = loadAverage();
    const auto start = BenchClock::now();
    for (auto _ : state) {
        got.clear();
        pf::Json part = pf::Json::object();
        for (int i = 0; i < kWritten; ++i, ++next) {
            if (batch) {
                part[key(next)] = message(next);
            } else if (db.setValueAndWait(at.child(key(next)), message(next))) {
                return state.SkipWithError("a message was not written");
            }
        }
        if (batch && db.updateChildValuesAndWait(at, part)) return state.SkipWithError("the messages were not written");
        if (window != 2 && !readUntil("\"" + key(next - 1) + "\"")) return state.SkipWithError("the last message was not heard");
    }
    state.counters["per_write_ms"] = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() /
                                     double(state.iterations() * (batch ? 1 : kWritten));
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
    if (fd >= 0) ::close(fd);
}

// --name=N or --name=N,N,... (a list where the size is one); false when arg is not --name=.
bool sizeFlag(const std::string& arg, const char* name, std::vector<std::int64_t>& into) {
    std::string prefix = std::string("--") + name + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    into.clear();
    for (std::size_t at = prefix.size(); at <= arg.size();) {
        std::size_t comma = std::min(arg.find(',', at), arg.size());
        into.push_back(std::max<std::int64_t>(1, std::atoll(arg.substr(at, comma - at).c_str())));
        at = comma + 1;
    }
    return true;
}
bool sizeFlag(const std::string& arg, const char* name, std::int64_t& into) {
    std::vector<std::int64_t> one;
    if (!sizeFlag(arg, name, one)) return false;
    into = one.front();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    pf::setLogSink({});
    std::signal(SIGPIPE, SIG_IGN);
    auto number = [&](int i) { return std::atoll(argv[i]); };
    if (argc == 8 && std::strcmp(argv[1], "--hold-idle-listens") == 0)
        return holdIdleListens(int(number(2)), int(number(3)), number(4), number(5), number(6), argv[7]);
    if (argc == 8 && std::strcmp(argv[1], "--fan-out-clients") == 0)
        return fanOutClients(int(number(2)), int(number(3)), number(4), number(5), number(6), argv[7]);
    // Beside Google Benchmark's own flags:
    //   --idle-streams=N[,N...]   (a)'s idle listens (10000)
    //   --fan-out=N[,N...]        (b)'s listeners (1000), --fan-out-writes=N its writes (30),
    //   --listener-threads=N      read by N threads of the client side (1)
    //   --writers=N               (c)'s network clients, and as many in-process writers (64)
    //   --write-seconds=N         each of (c)'s three runs (5)
    //   --streams-per-address=N   clients of (a) and (b) per loopback address (1000)
    //   --io-threads=N            the server's I/O threads in (a)-(c) (as shipped: half the cores, 2 to 8)
    //   --listening-devices=N[,N...]  (j)'s devices of forty listens (1000)
    //   --serve-tool=NAME=PATH    (repeated) the builds of serve that (d)-(f) run, each under its name;
    //                             the one built with this program by default
    std::vector<std::pair<std::string, std::string>> tools;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (auto eq = a.find('=', 13); a.rfind("--serve-tool=", 0) == 0 && eq != std::string::npos)
            tools.emplace_back(a.substr(13, eq - 13), a.substr(eq + 1));
        else if (!sizeFlag(a, "idle-streams", sizes.idleStreams) && !sizeFlag(a, "fan-out", sizes.fanOut) &&
                 !sizeFlag(a, "fan-out-writes", sizes.fanOutWrites) && !sizeFlag(a, "writers", sizes.writers) &&
                 !sizeFlag(a, "write-seconds", sizes.writeSeconds) &&
                 !sizeFlag(a, "streams-per-address", sizes.streamsPerAddress) &&
                 !sizeFlag(a, "listener-threads", sizes.listenerThreads) && !sizeFlag(a, "io-threads", sizes.ioThreads) &&
                 !sizeFlag(a, "listening-devices", sizes.listeningDevices))
            rest.push_back(argv[i]);
    }
    // Each of (a)-(c) and (j) over HTTP/1.1 (http:1) and HTTP/2 (http:2), side by side.
    for (std::int64_t n : sizes.idleStreams)
        benchmark::RegisterBenchmark("BM_IdleListeners", BM_IdleListeners)
            ->ArgNames({"", "http"})
            ->Args({n, 1})
            ->Args({n, 2})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (std::int64_t n : sizes.fanOut)
        benchmark::RegisterBenchmark("BM_FanOut", BM_FanOut)
            ->ArgNames({"", "http"})
            ->Args({n, 1})
            ->Args({n, 2})
            ->Iterations(sizes.fanOutWrites)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("BM_DurableWrites", BM_DurableWrites)
        ->ArgNames({"", "http"})
        ->Args({sizes.writers, 1})
        ->Args({sizes.writers, 2})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (std::int64_t n : sizes.listeningDevices)
        benchmark::RegisterBenchmark("BM_ReadsWhileDevicesListen", BM_ReadsWhileDevicesListen)
            ->ArgNames({"devices", "http"})
            ->Args({n, 1})
            ->Args({n, 2})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    if (tools.empty()) tools.emplace_back("this", PENDRAKE_BACKEND_TOOL);
    for (const auto& [name, path] : tools) {
        benchmark::RegisterBenchmark(("BM_IdleConnectionsPastTheFileLimit/" + name).c_str(),
                                     BM_IdleConnectionsPastTheFileLimit, path)
            ->Args({1, 1024, 1024})
            ->Args({8, 1024, 4096})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_ReadsDuringASignInFlood/" + name).c_str(), BM_ReadsDuringASignInFlood, path)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MemberSignInsDuringASignInFlood/" + name).c_str(),
                                     BM_MemberSignInsDuringASignInFlood, path)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_ReadsDuringALargeRequestFlood/" + name).c_str(),
                                     BM_ReadsDuringALargeRequestFlood, path)
            ->ArgName("flood")
            ->Arg(0)
            ->Arg(1)
            ->Arg(2)
            ->Arg(3)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MemoryAfterLargeReads/" + name).c_str(), BM_MemoryAfterLargeReads, path)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MemoryAfterOrderedListens/" + name).c_str(), BM_MemoryAfterOrderedListens,
                                     path)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_MemoryAfterLargeWrites/" + name).c_str(), BM_MemoryAfterLargeWrites, path)
            ->Arg(9)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_NewTextAfterLargeTexts", BM_NewTextAfterLargeTexts)
        ->ArgNames({"texts", "whole", "receipts"})
        ->Args({60, 1, 0})
        ->Args({60, 0, 0})
        ->Args({60, 0, 1})
        ->Args({70, 1, 0})
        ->Args({70, 0, 0})
        ->Args({70, 0, 1})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (std::int64_t children : {40000, 10000}) {
        auto* b = benchmark::RegisterBenchmark("BM_WritesHeardByAQueryStream", BM_WritesHeardByAQueryStream)
                      ->ArgNames({"window", "batch", "children", "written"});
        for (std::int64_t window : {2, 0, 1})
            for (std::int64_t batch : {0, 1}) b->Args({window, batch, children, 50});
        b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_WritesHeardByAQueryStream", BM_WritesHeardByAQueryStream)
        ->ArgNames({"window", "batch", "children", "written"})
        ->Args({2, 0, 0, 10000})
        ->Args({1, 0, 0, 10000})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    argc = int(rest.size());
    benchmark::Initialize(&argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
