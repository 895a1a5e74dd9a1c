// `pendrake-backend serve` as a real child process: it says where it listens,
// serves, stops cleanly on SIGTERM with every acknowledged write kept, holds its
// data folder against a second process, serves TLS, and knows after a kill -9
// the writes it committed, so that a client sending one again does not apply it twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backend/database_store.h"
#include "backend/demo.h"
#include "backend/video_hub.h"
#include "lost_answer.h"
#include "platform/foundation/file_util.h"
#include "platform/http/http_client.h"
#include "serve_process.h"
#include "served_wire.h"
#include "support/small_disk.h"
#include "support/tls_certificates.h"

using namespace served_wire;

namespace {

using serve_process::PreparedFolder;
using serve_process::ServeProcess;
using serve_process::portOf;

TEST(ServedProcess, StopsCleanlyOnSigtermAndKeepsEveryAcknowledgedWrite) {
    PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    std::string auth = "?auth=" + data.token;
    std::string mine = "/apps/chat/users/" + data.uid;
    std::string session;
    {
        ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder});
        std::string line = serve.firstLine();
        ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve.errorText();
        int port = portOf(line);
        EventReader stream(port, mine + "/notes.json" + auth);
        ASSERT_TRUE(stream.nextData());
        EventReader presence(port, "/.session" + auth);
        auto hello = presence.nextData();
        ASSERT_TRUE(hello);
        session = hello->json().value("id", "");
        ASSERT_EQ(request(port, "PUT", mine + "/online.json" + auth, "true").status, 200);
        ASSERT_EQ(request(port, "PUT", mine + "/online.json" + auth + "&onDisconnect=" + session, "false").status, 200);
        for (int i = 0; i < 20; ++i) {
            auto r = request(port, "PUT", mine + "/notes/n" + std::to_string(i) + ".json" + auth, std::to_string(i));
            ASSERT_EQ(r.status, 200) << r.body;
        }
        auto change = stream.nextData();
        ASSERT_TRUE(change);
        EXPECT_EQ(change->json()["path"], "/n0");

        // A second process on the folder is refused and names the first.
        ServeProcess second({"serve", "--listen", "127.0.0.1:0", data.folder});
        EXPECT_NE(second.waitExit(), 0);
        std::string why = second.errorText();
        EXPECT_NE(why.find("pid " + std::to_string(serve.pid())), std::string::npos) << why;
        EXPECT_NE(why.find("another data folder"), std::string::npos) << why;
        EXPECT_EQ(request(port, "GET", mine + "/notes/n0.json" + auth).json(), pf::Json(0));

        ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
        EXPECT_EQ(serve.waitExit(), 0) << serve.errorText();
        EXPECT_TRUE(stream.endsWithin(std::chrono::seconds(5)));
    }
    ServeProcess again({"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = again.firstLine();
    ASSERT_FALSE(line.empty()) << again.errorText();
    int port = portOf(line);
    auto notes = request(port, "GET", mine + "/notes.json" + auth).json();
    ASSERT_TRUE(notes.is_object()) << notes.dump();
    EXPECT_EQ(notes.size(), 20u);
    // The session ended with the server: its on-disconnect write ran before the exit.
    EXPECT_EQ(request(port, "GET", mine + "/online.json" + auth).json(), pf::Json(false));
    ::kill(again.pid(), SIGINT);
    EXPECT_EQ(again.waitExit(), 0);
}

// A member's client reaches a served child through a proxy that loses answers, over HTTP/1.1 or HTTP/2.
class ServedProcessThroughProxy : public testing::TestWithParam<ProxyWire> {};
INSTANTIATE_TEST_SUITE_P(Wire, ServedProcessThroughProxy, testing::Values(ProxyWire::Http1, ProxyWire::Http2),
                         proxyWireName);

// The server commits a write and is killed before its answer reaches the
// client; the client sends the write again to the server started anew.
TEST_P(ServedProcessThroughProxy, AWriteCommittedBeforeAKillIsNotAppliedAgainWhenSentAgain) {
    PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    auto serve = std::make_unique<ServeProcess>(std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = serve->firstLine();
    ASSERT_FALSE(line.empty()) << serve->errorText();
    int port = portOf(line);
    AnswerLosingProxy proxy(port, GetParam());
    auto db = memberThrough(proxy, data.uid, data.token);
    ASSERT_TRUE(db);
    std::string mine = "/apps/chat/users/" + data.uid;
    auto killAndStartAgain = [&] {
        ::kill(serve->pid(), SIGKILL);
        EXPECT_EQ(serve->waitExit(), -2);
        serve = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(port), data.folder});
        EXPECT_FALSE(serve->firstLine().empty()) << serve->errorText();
    };
    EXPECT_EQ(writeWithLostAnswer(proxy, db->referenceWithPath(mine + "/count"), {{".sv", {{"increment", 1}}}}, false,
                                  killAndStartAgain),
              "");
    // Sent again at least once (more on a loaded machine, while the new server starts), applied once.
    EXPECT_GE(proxy.writesSeen(), 2);
    EXPECT_EQ(request(port, "GET", mine + "/count.json?auth=" + data.token).json(), pf::Json(1));
    db.reset();
    pf::MainRunLoop::drain();
}

// The kill test's proxy closes connections while a served child starts: a connection the test closes
// must reach its peer as closed, not stay open in the child (a client would wait out its 45 s idle limit).
TEST(ServedProcess, AConnectionTheTestClosesIsClosedForItsPeerWhileAServedChildRuns) {
    PreparedFolder data;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder});
    ASSERT_FALSE(serve.firstLine().empty()) << serve.errorText();
    ::close(pair[0]);
    pollfd peer{pair[1], POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&peer, 1, 5000) == 1 && ::recv(pair[1], &byte, 1, 0) == 0);
    ::close(pair[1]);
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0);
}

// Raises this process's soft open-files limit to its hard one, for the thousands of connections a test
// holds; `mayOpen` is then what it may open.
void raiseOwnOpenFilesLimit(rlim_t& mayOpen) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    mayOpen = own.rlim_cur;
}

// Idle connections past the open-files limit never keep another client out: serve raises its soft
// limit to the hard one, fits its caps to it, and closes a connection that has sent no request when it
// is full. Each case holds 1,000 idle connections from each of its addresses, then another address asks.
// Gives this process's loopback (in a network namespace of its own) these IPv6 addresses, each in a /64.
bool loopbackWith(const std::vector<const char*>& addresses) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    bool done = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    done = done && ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
    for (const char* a : addresses) {
        struct {
            in6_addr addr;
            std::uint32_t prefixLength;
            int ifindex;
        } request{};  // the kernel's in6_ifreq
        done = done && ::inet_pton(AF_INET6, a, &request.addr) == 1;
        request.prefixLength = 64;
        request.ifindex = int(::if_nametoindex("lo"));
        done = done && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    }
    if (fd >= 0) ::close(fd);
    return done;
}

// Every per-address bound counts an IPv6 peer by its /64, as the sign-in throttle does: with two
// connections per address, a third from another address of the same /64 is refused, one from another
// /64 served. Run in a child in a user and network namespace of its own (skipped where the system
// gives none), whose loopback carries addresses of two /64s; the child says what it was answered.
TEST(ServedProcess, AnIPv6SlashSixtyFourIsOneClient) {
    PreparedFolder data;
    backend::SettingsFile::open(data.folder)->updateSection("served", {{"max_connections_per_client", 2}});
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string said = [&]() -> std::string {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "skip: no namespace";
            if (!loopbackWith({"2001:db8:1:2::2", "2001:db8:1:2::9", "2001:db8:1:3::5"}))
                return "skip: no IPv6 addresses";
            ServeProcess serve({"serve", "--listen", "[::1]:0", data.folder});
            std::string line = serve.firstLine();
            const int port = portOf(line);
            if (port == 0) return "no server: " + line + serve.errorText();
            std::vector<int> open;
            // A GET from the address, on a connection kept open: its status.
            auto getFrom = [&](const char* from) {
                int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                open.push_back(fd);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, from, &a.sin6_addr);
                sockaddr_in6 to{};
                to.sin6_family = AF_INET6;
                to.sin6_port = htons(std::uint16_t(port));
                to.sin6_addr = in6addr_loopback;
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                    return -1;
                const std::string get = "GET /v1/config HTTP/1.1\r\nHost: h\r\n\r\n";
                ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
                pollfd p{fd, POLLIN, 0};
                char buf[4096];
                ssize_t n = ::poll(&p, 1, 20000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : 0;
                return n > 0 ? raw_http::statusOf(std::string(buf, std::size_t(n))) : 0;
            };
            std::string statuses;
            for (const char* from : {"2001:db8:1:2::2", "2001:db8:1:2::2", "2001:db8:1:2::9", "2001:db8:1:3::5"})
                statuses += std::to_string(getFrom(from)) + " ";
            for (int fd : open) ::close(fd);
            return statuses;
        }();
        ::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
    EXPECT_EQ(said, "200 200 503 200 ") << "the two from one address, a third of its /64, one of another /64";
}

TEST(ServedProcess, IdleConnectionsPastTheOpenFilesLimitNeverKeepAnotherClientOut) {
    // This process holds the idle connections.
    rlim_t mayOpen = 0;
    ASSERT_NO_FATAL_FAILURE(raiseOwnOpenFilesLimit(mayOpen));
    struct Case {
        const char* what;
        serve_process::OpenFiles limit;
        int addresses;
        const char* said;  // in the log line
    };
    const Case cases[] = {
        {"one address under 1,024 descriptors", {1024, 1024}, 1, "open files 1024;"},
        {"eight addresses under a soft limit of 1,024 and a hard one of 4,096", {1024, 4096}, 8,
         "open files 4096 (raised from 1024)"},
    };
    for (const auto& c : cases) {
        if (mayOpen < rlim_t(c.addresses) * 1000 + 256)
            GTEST_SKIP() << "this process may open " << mayOpen << " files, too few for " << c.what;
        PreparedFolder data;
        ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder}, c.limit);
        std::string line = serve.firstLine();
        ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << c.what << ": " << line << serve.errorText();
        int port = portOf(line);
        EXPECT_NE(serve.errorText().find(c.said), std::string::npos) << c.what;
        std::vector<std::unique_ptr<raw_http::RawConnection>> idle;
        for (int a = 0; a < c.addresses; ++a) {
            std::string from = "127.0.5." + std::to_string(a + 1);
            for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<raw_http::RawConnection>(port, from.c_str()));
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto asked = std::chrono::steady_clock::now();
            raw_http::RawConnection member(port, "127.0.0.10");
            ASSERT_TRUE(member.send("GET /v1/config HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
            auto left = std::chrono::seconds(2) - (std::chrono::steady_clock::now() - asked);
            std::string answer = member.readUntilClosed(
                std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(left)));
            EXPECT_EQ(raw_http::statusOf(answer), 200) << c.what << ", attempt " << attempt;
        }
        idle.clear();
        ::kill(serve.pid(), SIGTERM);
        EXPECT_EQ(serve.waitExit(), 0) << c.what;
    }
}

// Signed-out event streams never keep a member out: an address holds a few, and a full server closes
// them (the oldest first) before it refuses a member's connection or closes her stream. Each case
// floods serve with signed-out sessions from several addresses; then another member is answered
// within 2 s, 8 times in a row, and a member's stream opened before the flood gets the next write.
TEST(ServedProcess, SignedOutStreamsFromManyAddressesNeverKeepAMemberOut) {
    rlim_t mayOpen = 0;
    ASSERT_NO_FATAL_FAILURE(raiseOwnOpenFilesLimit(mayOpen));
    struct Case {
        const char* what;
        serve_process::OpenFiles limit;
        int addresses, perAddress;
    };
    const Case cases[] = {
        {"2 addresses x 288 under 1,024 descriptors", {1024, 1024}, 2, 288},
        {"16 addresses x 1,024 under the default limit", {}, 16, 1024},
    };
    for (const auto& c : cases) {
        if (mayOpen < rlim_t(c.addresses) * rlim_t(c.perAddress) + 256)
            GTEST_SKIP() << "this process may open " << mayOpen << " files, too few for " << c.what;
        PreparedFolder data;
        ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder}, c.limit);
        std::string line = serve.firstLine();
        ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << c.what << ": " << line << serve.errorText();
        int port = portOf(line);
        std::string auth = "?auth=" + data.token, mine = "/apps/chat/users/" + data.uid;
        EventReader hers(port, mine + "/notes.json" + auth);
        ASSERT_TRUE(hers.nextData()) << c.what;

        std::vector<std::unique_ptr<raw_http::RawConnection>> flood;
        for (int a = 0; a < c.addresses; ++a) {
            std::string from = "127.0.6." + std::to_string(a + 1);
            for (int i = 0; i < c.perAddress; ++i) {
                flood.push_back(std::make_unique<raw_http::RawConnection>(port, from.c_str()));
                flood.back()->send("GET /.session HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n");
            }
        }
        // Each is answered (a stream's head, or a refusal) before a member asks.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (auto& f : flood) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{f->fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
        }

        int answered = 0;
        std::chrono::milliseconds slowest{0};
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto asked = std::chrono::steady_clock::now();
            raw_http::RawConnection member(port, "127.0.0.10");
            ASSERT_TRUE(member.send("GET " + mine + ".json" + auth + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
            auto left = std::chrono::seconds(2) - (std::chrono::steady_clock::now() - asked);
            std::string answer = member.readUntilClosed(
                std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(left)));
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            slowest = std::max(slowest, took);
            bool ok = raw_http::statusOf(answer) == 200 && took <= std::chrono::seconds(2);
            answered += ok ? 1 : 0;
            EXPECT_TRUE(ok) << c.what << ", attempt " << attempt << ": " << raw_http::statusOf(answer) << " after "
                            << took.count() << " ms";
        }
        std::printf("%s: a member answered %d of 8, the slowest in %lld ms\n", c.what, answered,
                    static_cast<long long>(slowest.count()));
        auto wrote = request(port, "PUT", mine + "/notes/after.json" + auth, "1");
        EXPECT_EQ(wrote.status, 200) << c.what << ": " << wrote.body;
        auto change = hers.nextData();
        ASSERT_TRUE(change) << c.what;
        EXPECT_EQ(change->json()["path"], "/after") << c.what;
        flood.clear();
        ::kill(serve.pid(), SIGTERM);
        EXPECT_EQ(serve.waitExit(), 0) << c.what;
    }
}

// A full disk: serve starts all the same, says so, serves reads and refuses writes, and takes them
// again once there is room. Its folder, served before, is copied onto a small disk of its own with a
// write in the journal not folded yet (as a kill before the fold leaves it), and the disk is filled to
// the last byte.
TEST(ServedProcess, StartsOnAFullDiskServingReadsAndRefusingWrites) {
    PreparedFolder data;
    std::string auth = "?auth=" + data.token, mine = "/apps/chat/users/" + data.uid;
    {
        ServeProcess first({"serve", "--listen", "127.0.0.1:0", data.folder});
        int port = portOf(first.firstLine());
        ASSERT_EQ(request(port, "PUT", mine + "/kept.json" + auth, "1").status, 200) << first.errorText();
        ::kill(first.pid(), SIGTERM);
        ASSERT_EQ(first.waitExit(), 0);
    }
    testing_support::SmallDisk disk(data.dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.whyNot();
    std::string folder = disk.path() + "/backend";
    std::filesystem::copy(data.folder, folder, std::filesystem::copy_options::recursive);
    {
        pf::OptError e;
        auto store = backend::db::DatabaseStore::open(folder + "/database/database.sqlite", true, e);
        ASSERT_TRUE(store) << e->description;
        ASSERT_FALSE(store->commit({{backend::db::StoreOp::Kind::Put, mine + "/late", "2"}}));
    }
    ASSERT_TRUE(disk.fill());

    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", folder});
    std::string line = serve.firstLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve.errorText();
    int port = portOf(line);
    EXPECT_EQ(request(port, "GET", mine + ".json" + auth).json(), pf::Json({{"kept", 1}, {"late", 2}}));
    EXPECT_EQ(request(port, "PUT", mine + "/refused.json" + auth, "3").status, 503);
    // A write answered as failed is not read either.
    EXPECT_EQ(request(port, "GET", mine + ".json" + auth).json(), pf::Json({{"kept", 1}, {"late", 2}}));
    disk.free();
    EXPECT_EQ(request(port, "PUT", mine + "/more.json" + auth, "4").status, 200);
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0) << serve.errorText();
    std::string said = serve.errorText();
    EXPECT_NE(said.find("the disk holding " + folder + " is full"), std::string::npos) << said;

    // Nothing acknowledged was lost.
    ServeProcess again({"serve", "--listen", "127.0.0.1:0", folder});
    port = portOf(again.firstLine());
    EXPECT_EQ(request(port, "GET", mine + ".json" + auth).json(), pf::Json({{"kept", 1}, {"late", 2}, {"more", 4}}))
        << again.errorText();
    ::kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.waitExit(), 0) << again.errorText();
}

TEST(ServedProcess, RefusesANetworkAddressWithoutTls) {
    PreparedFolder data;
    ServeProcess serve({"serve", "--listen", "0.0.0.0:0", data.folder});
    EXPECT_EQ(serve.waitExit(), 2);
    EXPECT_NE(serve.errorText().find("without TLS"), std::string::npos);
}

// The video hub address a stopped serve left published in its folder.
pf::Json publishedHubAddress(const std::string& folder) {
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(folder, options);
    if (!b) return "no back end in " + folder;
    return b->database().value(
        *pf::tree::Path::parse(std::string("demo/constants/") + backend::kVideoHubUrlConstant + "/details/value"));
}

TEST(ServedProcess, ServesTlsWithTheGivenCertificate) {
    PreparedFolder data;
    std::string cert = data.dir.file("cert.pem"), key = data.dir.file("key.pem");
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                       " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, data.folder});
    std::string line = serve.firstLine();
    ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line << serve.errorText();
    int port = portOf(line);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    raw_http::RawConnection tcp(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string req = "GET /apps/chat/users/" + data.uid + ".json?auth=" + data.token +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    std::string answer;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    auto reply = parseReply(answer);
    EXPECT_EQ(reply.status, 200) << answer;
    EXPECT_EQ(reply.body, "null");
    // Plain HTTP on the TLS port gets nothing served.
    auto plain = request(port, "GET", "/apps/chat/users/" + data.uid + ".json?auth=" + data.token);
    EXPECT_NE(plain.status, 200);
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0);

    // The video hub it published is on the served port, wss with the same certificate.
    EXPECT_EQ(publishedHubAddress(data.folder),
              pf::Json("wss://127.0.0.1:" + std::to_string(port) + backend::kVideoHubServedPath));
}

// A certificate made for "localhost" only, served on loopback: the line also gives the address members
// reach it by (to paste into the Server field), and the addresses handed out name it, as the certificate does.
TEST(ServedProcess, ACertificateForLocalhostIsAnnouncedWithTheMembersAddress) {
    PreparedFolder data;
    auto files = tls_files::makeSelfSignedCertificate(data.dir.path(), "local", "DNS:localhost");
    ASSERT_FALSE(files.certificate.empty());
    ServeProcess serve(
        {"serve", "--listen", "127.0.0.1:0", "--tls-cert", files.certificate, "--tls-key", files.key, data.folder});
    std::string line = serve.firstLine();
    int port = portOf(line);
    EXPECT_EQ(line, "listening on https://127.0.0.1:" + std::to_string(port) +
                        " (members: https://localhost:" + std::to_string(port) + ")")
        << serve.errorText();
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0);
    EXPECT_EQ(publishedHubAddress(data.folder),
              pf::Json("wss://localhost:" + std::to_string(port) + backend::kVideoHubServedPath));
}

// A hub that cannot open (its service key is damaged) leaves live video off: serve says so and why
// before it is ready, and serves everything else.
TEST(ServedProcess, ServesWithLiveVideoOffWhenTheHubCannotOpen) {
    PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    backend::SettingsFile::open(data.folder)->updateSection("video_hub", {{"service_key", "short"}});
    ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = serve.firstLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve.errorText();
    int port = portOf(line);
    std::string said = serve.errorText();
    EXPECT_NE(said.find("pendrake-backend: live video is off: the video hub's service key"), std::string::npos) << said;
    EXPECT_NE(said.find("ERROR: live video is off"), std::string::npos) << said;
    auto written = request(port, "PUT", "/apps/chat/users/" + data.uid + "/note.json?auth=" + data.token, "1");
    EXPECT_EQ(written.status, 200) << written.body;
    auto hub = request(port, "GET", backend::kVideoHubServedPath, "",
                       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(hub.status, 503);
    EXPECT_NE(hub.body.find("Live video is off: the video hub's service key"), std::string::npos) << hub.body;
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0);
}

// A folder first opened embedded (the demo files' addresses name that run's loopback server) and
// later served under another address hands out addresses of the served one: a member downloads a
// demo file by the address the database gives.
TEST(ServedProcess, DemoFileAddressesFollowTheServedAddress) {
    testing_support::TempDir dir;
    const std::string folder = dir.path() + "/backend";
    const std::string picture = "demo/posts/-DemoPost0000000001/main/medias/-DemoPostMedia00001/file_url";
    std::string token, embedded;
    {
        backend::useFastPasswordHashing(folder);
        auto b = backend::Backend::open(folder);
        ASSERT_TRUE(b);
        ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder()));
        ASSERT_FALSE(backend::publishLiveStreamConstants(*b));
        auto& accounts = b->services().accounts();
        auto anna = accounts.signInWithCustomToken(accounts.createCustomToken("demoAnnaRossi"));
        ASSERT_TRUE(anna);
        token = anna->idToken;
        embedded = b->database().value(*pf::tree::Path::parse(picture)).get<std::string>();
        ASSERT_EQ(embedded.rfind(b->services().baseUrl() + "/v0/b/", 0), 0u) << embedded;
    }
    const int port = testing_support::freeLoopbackPort();
    const std::string publicUrl = "http://localhost:" + std::to_string(port);
    ServeProcess serve({"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--public-url", publicUrl, folder});
    ASSERT_FALSE(serve.firstLine().empty()) << serve.errorText();

    auto address = request(port, "GET", "/" + picture + ".json?auth=" + token).json();
    ASSERT_TRUE(address.is_string()) << address.dump();
    const std::string url = address.get<std::string>();
    EXPECT_EQ(url.rfind(publicUrl + "/v0/b/", 0), 0u) << url;
    pf::http::Client client;
    pf::http::Request get(url);
    get.timeout = std::chrono::seconds(10);
    auto file = client.perform(get);
    EXPECT_EQ(file.statusCode, 200) << url;
    auto expected = pf::readWholeFile(backend::defaultDemoFolder() + "/files/echo-finding.png");
    ASSERT_TRUE(expected);
    EXPECT_TRUE(file.text() == std::string(expected->begin(), expected->end()));
    // The reference note's server constant follows too.
    auto note = request(port, "GET", "/demo/constants/UTILS_REFERENCE_PDF_URL/details/value.json?auth=" + token).json();
    EXPECT_EQ(note.get<std::string>().rfind(publicUrl + "/v0/b/", 0), 0u) << note.dump();
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0);
}

}  // namespace
