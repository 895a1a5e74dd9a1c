// Runs or inspects a back end data folder on its own.
//
//   pendrake-backend dump <data folder> [path]   prints the database tree (or the
//                                                subtree at path) as JSON
//   pendrake-backend accounts <data folder>      lists accounts (never hashes or tokens)
//   pendrake-backend topics <data folder>        lists topic subscriptions and sent topic messages
//   pendrake-backend files <data folder>         lists stored files
//   pendrake-backend serve [--listen HOST:PORT] [--create] [--tls-cert F --tls-key F]
//                          [--public-url URL] <data folder>
//                                                serves the back end to members on other
//                                                devices (docs/served_backend.md) until
//                                                SIGINT/SIGTERM; prints "listening on <url>"
//                                                once ready, followed by " (members:
//                                                <public url>)" when members reach it by
//                                                another address. Loopback by default; another
//                                                address needs TLS. The video hub is served
//                                                on the same port (/video/hub, wss under
//                                                TLS); when it cannot open, the rest serves
//                                                and a line says live video is off. A folder without a
//                                                back end is refused unless --create
//                                                makes a new one there
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/statvfs.h>

#include "backend/account_settings.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_database.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pendrake-backend dump <data folder> [path]\n"
                 "       pendrake-backend accounts|topics|files <data folder>\n"
                 "       pendrake-backend serve [--listen HOST:PORT] [--create] [--tls-cert FILE --tls-key FILE]\n"
                 "                              [--public-url URL] <data folder>\n");
    return 2;
}

std::shared_ptr<backend::Backend> openForInspection(const std::string& folder) {
    pf::OptError error;
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(folder, options, &error);
    if (!b) std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), error ? error->description.c_str() : "");
    return b;
}

int listAccounts(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    pf::Json out = pf::Json::array();
    for (const auto& a : b->services().accounts().listAccounts())
        out.push_back({{"uid", a.uid}, {"email", a.email}, {"emailVerified", a.emailVerified},
                       {"created", a.createdMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

int listTopics(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    auto& messaging = b->services().messaging();
    pf::Json out = {{"subscriptions", messaging.registry()}, {"sent", pf::Json::array()}};
    for (const auto& m : messaging.sentMessages())
        out["sent"].push_back({{"topic", m.topic}, {"messageId", m.messageId}, {"payload", m.payload},
                               {"sent", m.sentMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

int listFiles(const std::string& folder) {
    auto b = openForInspection(folder);
    if (!b) return 1;
    pf::Json out = pf::Json::array();
    // Download tokens grant access to the bytes, so they stay out of the listing.
    for (const auto& o : b->services().storage().listObjects())
        out.push_back({{"bucket", o.bucket}, {"path", o.path}, {"contentType", o.contentType}, {"size", o.size},
                       {"sha256", o.sha256}, {"updated", o.updatedMillis}});
    std::cout << out.dump(2) << std::endl;
    return 0;
}

// Set by SIGINT or SIGTERM, which any of the process's threads may take: a lock-free atomic, not a
// volatile sig_atomic_t (which holds only within the thread the handler interrupts).
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct ServeOptions {
    std::string folder;
    std::string host = "127.0.0.1";
    int port = 0;
    bool create = false;
    std::string tlsCert, tlsKey, publicUrl;
};

// "HOST:PORT", "[V6]:PORT", "PORT" or "HOST"; false when malformed.
bool parseListen(const std::string& text, ServeOptions& o) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else if (text.find_first_not_of("0123456789") == std::string::npos) {
        host.clear();
        port = text;
    }
    if (!host.empty()) o.host = host;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        o.port = std::stoi(port);
        if (o.port > 65535) return false;
    }
    return true;
}

std::optional<ServeOptions> parseServe(const std::vector<std::string>& args) {
    ServeOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--create") {
            o.create = true;
        } else if (a == "--listen" || a == "--tls-cert" || a == "--tls-key" || a == "--public-url") {
            auto v = value();
            if (!v) return std::nullopt;
            if (a == "--listen" && !parseListen(*v, o)) {
                std::fprintf(stderr, "pendrake-backend: --listen takes HOST:PORT, not %s\n", v->c_str());
                return std::nullopt;
            }
            if (a == "--tls-cert") o.tlsCert = *v;
            if (a == "--tls-key") o.tlsKey = *v;
            if (a == "--public-url") o.publicUrl = *v;
        } else if (!a.empty() && a[0] != '-' && o.folder.empty()) {
            o.folder = a;
        } else {
            return std::nullopt;
        }
    }
    if (o.folder.empty() || o.tlsCert.empty() != o.tlsKey.empty()) return std::nullopt;
    return o;
}

// The video hub is carried on the served port (its WebSocket upgrade relayed to it,
// with the served TLS), so its own listener stays on loopback, plain ws, for this
// machine only. Written before the back end opens, which starts the hub.
pf::OptError configureServedVideoHub(const ServeOptions& o) {
    // A folder the back end will refuse gets nothing written into it.
    if (!o.create && !backend::Backend::isDataFolder(o.folder)) return std::nullopt;
    const pf::Json wanted = {{"listen_address", "127.0.0.1"}, {"tls_certificate_file", ""}, {"tls_key_file", ""}};
    auto settings = backend::SettingsFile::open(o.folder);
    // Written only when it changes: serve starts again on a full disk.
    const pf::Json now = settings->section("video_hub");
    pf::Json then = now;
    then.update(wanted);
    if (then == now) return std::nullopt;
    return settings->updateSection("video_hub", wanted);
}

// A full disk refuses writes (503) until there is room again; reads go on. Said at the start, so
// whoever starts serve knows why writes fail.
void sayWhenTheDiskIsFull(const std::string& folder) {
    constexpr unsigned long long kFullBelowBytes = 1024 * 1024;
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return;
    unsigned long long free = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    if (free >= kFullBelowBytes) return;
    std::fprintf(stderr,
                 "pendrake-backend: the disk holding %s is full (%llu KiB free): reads are served, writes are "
                 "refused until there is room\n",
                 folder.c_str(), free / 1024);
}

// A certificate made for "localhost" and served on a loopback address it does not name: members on this
// machine reach the server as https://localhost:PORT, and the addresses handed out must say so too.
bool certificateNamesLocalhostOnly(const std::string& certificateFile, const std::string& host) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(certificateFile.c_str(), "r"), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    return certificate && X509_check_host(certificate.get(), "localhost", 0, 0, nullptr) == 1 &&
           X509_check_ip_asc(certificate.get(), host.c_str(), 0) != 1;
}

int serve(const ServeOptions& o) {
    // The allocator gives threads that meet contention arenas of their own (up to eight per core),
    // and an arena keeps the pages of its peak: with sixteen handlers, large writes leave their peak
    // in one arena after another, near a gigabyte after a few. Four arenas bound that.
    ::mallopt(M_ARENA_MAX, 4);
    in_addr v4{};
    in6_addr v6{};
    bool loopback = false;
    if (::inet_pton(AF_INET, o.host.c_str(), &v4) == 1) {
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, o.host.c_str(), &v6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        std::fprintf(stderr, "pendrake-backend: %s is not a numeric IP address\n", o.host.c_str());
        return 2;
    }
    bool tls = !o.tlsCert.empty();
    if (!loopback && !tls) {
        std::fprintf(stderr,
                     "pendrake-backend: refusing to serve on %s without TLS: passwords and ID tokens would "
                     "cross the network in clear text. Give --tls-cert and --tls-key, or listen on 127.0.0.1.\n",
                     o.host.c_str());
        return 2;
    }
    // Every connection is a descriptor: the caps below follow from what the process may open.
    backend::OpenFilesLimit files = backend::raiseOpenFilesLimit();
    if (auto e = configureServedVideoHub(o)) {
        std::fprintf(stderr, "pendrake-backend: cannot configure the video hub: %s\n", e->description.c_str());
        return 1;
    }
    pf::OptError error;
    backend::BackendOptions options;
    options.create = o.create;
    auto b = backend::Backend::open(o.folder, options, &error);
    if (!b) {
        std::fprintf(stderr, "pendrake-backend: cannot open %s: %s\n", o.folder.c_str(),
                     error ? error->description.c_str() : "");
        return 1;
    }
    if (!b->services().hasVideoHub())
        std::fprintf(stderr, "pendrake-backend: live video is off: %s\n", b->services().videoHubProblem().c_str());
    sayWhenTheDiskIsFull(o.folder);
    int rc = 0;
    {
        backend::ServedLimits limits = backend::ServedLimits::fromSettings(b->services().settings());
        limits.fitToOpenFiles(files.now);
        pf::logLine("served: open files " + std::to_string(files.now) +
                    (files.now != files.before ? " (raised from " + std::to_string(files.before) + ")" : "") +
                    "; at most " + std::to_string(limits.maxConnections) + " connections, " +
                    std::to_string(limits.maxConnectionsPerClient) + " per client; " +
                    std::to_string(files.now - std::min(files.now, limits.maxConnections)) +
                    " kept for files, the database and the video hub");
        backend::ServedServer server(limits, &b->services().httpServer());
        backend::ServedDatabase database(*b, server);
        b->services().servedRoutes().attachToServedServer(server, b->services());
        std::optional<backend::ServedServer::Tls> certificate;
        if (tls) certificate = backend::ServedServer::Tls{o.tlsCert, o.tlsKey};
        if (auto e = server.start(o.host, o.port, certificate)) {
            std::fprintf(stderr, "pendrake-backend: %s\n", e->description.c_str());
            rc = 1;
        } else {
            std::string url = !o.publicUrl.empty() ? o.publicUrl
                              : loopback && tls && certificateNamesLocalhostOnly(o.tlsCert, o.host)
                                  ? "https://localhost:" + std::to_string(server.port())
                                  : server.baseUrl();
            // Download, chat and video hub addresses handed out name the served address.
            b->services().httpServer().setPublicBaseUrl(url);
            // The constants and demo file addresses in the tree name this run's addresses, as the app's back end does.
            if (auto e = backend::publishLiveStreamConstants(*b))
                std::fprintf(stderr, "pendrake-backend: cannot publish the live-stream constants: %s\n",
                             e->description.c_str());
            std::signal(SIGINT, [](int) { g_stop = true; });
            std::signal(SIGTERM, [](int) { g_stop = true; });
            // The address to give members (the login screen's Server field) when it is not the one served on.
            std::printf("listening on %s%s\n", server.baseUrl().c_str(),
                        url == server.baseUrl() ? "" : (" (members: " + url + ")").c_str());
            std::fflush(stdout);
            pf::MainRunLoop::runUntil([] { return g_stop.load(); }, pf::Millis(24LL * 3600 * 1000 * 365));
            // Sessions end first (their on-disconnect writes run), then writes in flight finish.
            server.stop();
        }
    }
    b->database().flush();
    b.reset();
    return rc;
}

int dump(const std::string& folder, const std::string& pathText) {
    pf::OptError error;
    auto path = pf::tree::Path::parse(pathText, &error);
    if (!path) {
        std::fprintf(stderr, "invalid path: %s\n", error ? error->description.c_str() : "");
        return 2;
    }
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(folder, options, &error);
    if (!b) {
        std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), error ? error->description.c_str() : "");
        return 1;
    }
    std::cout << b->database().value(*path).dump(2) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pf::QueueShutdown queueShutdown;  // pool work stops before static destruction
    pf::setLogSink([](std::string_view line) { std::cerr << line << '\n'; });
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "dump" && (argc == 3 || argc == 4)) return dump(argv[2], argc == 4 ? argv[3] : "");
    if (command == "serve") {
        auto o = parseServe(std::vector<std::string>(argv + 2, argv + argc));
        return o ? serve(*o) : usage();
    }
    if (argc != 3) return usage();
    if (command == "accounts") return listAccounts(argv[2]);
    if (command == "topics") return listTopics(argv[2]);
    if (command == "files") return listFiles(argv[2]);
    return usage();
}
