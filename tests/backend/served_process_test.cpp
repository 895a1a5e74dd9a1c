// `pendrake-backend serve` as a real child process: it says where it listens,
// serves, stops cleanly on SIGTERM with every acknowledged write kept, holds its
// data folder against a second process, serves TLS, and knows after a kill -9
// the writes it committed, so that a client sending one again does not apply it twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "backend/demo.h"
#include "backend/video_hub.h"
#include "lost_answer.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// A child process with its standard output and error read through pipes.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv;
            std::string tool = PENDRAKE_BACKEND_TOOL;
            argv.push_back(tool.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServeProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }

    // The first line on standard output (without its newline), or "" when none comes in time.
    std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (outText_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "";
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            outText_.append(buf, std::size_t(n));
        }
        return outText_.substr(0, outText_.find('\n'));
    }
    // The exit status once it ends (within limit); -1 when it does not, -2 when killed by a signal.
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string errorText() {
        std::string text;
        char buf[4096];
        int flags = ::fcntl(err_, F_GETFL);
        ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_;
    bool exited_ = false;
};

int portOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// A data folder with one member; their ID token (the key stays in the folder's settings).
struct PreparedFolder {
    testing_support::TempDir dir;
    std::string folder = dir.path() + "/backend";
    std::string uid, token;
    PreparedFolder() {
        backend::useFastPasswordHashing(folder);
        auto b = backend::Backend::open(folder);
        if (!b) return;
        auto s = b->services().accounts().createUser("dora@example.com", "dora-password");
        if (!s) return;
        uid = s->account.uid;
        token = s->idToken;
    }
};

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

// The server commits a write and is killed before its answer reaches the
// client; the client sends the write again to the server started anew.
TEST(ServedProcess, AWriteCommittedBeforeAKillIsNotAppliedAgainWhenSentAgain) {
    PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    auto serve = std::make_unique<ServeProcess>(std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = serve->firstLine();
    ASSERT_FALSE(line.empty()) << serve->errorText();
    int port = portOf(line);
    AnswerLosingProxy proxy(port);
    auto db = connectedNetworkMember(proxy.url(), data.uid, data.token);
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
    EXPECT_EQ(proxy.writesSeen(), 2);
    EXPECT_EQ(request(port, "GET", mine + "/count.json?auth=" + data.token).json(), pf::Json(1));
    db.reset();
    pf::MainRunLoop::drain();
}

TEST(ServedProcess, RefusesANetworkAddressWithoutTls) {
    PreparedFolder data;
    ServeProcess serve({"serve", "--listen", "0.0.0.0:0", data.folder});
    EXPECT_EQ(serve.waitExit(), 2);
    EXPECT_NE(serve.errorText().find("without TLS"), std::string::npos);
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

    // The video hub it published speaks wss with the same certificate.
    backend::BackendOptions options;
    options.rulesEnabled = false;
    options.create = false;
    auto b = backend::Backend::open(data.folder, options);
    ASSERT_TRUE(b);
    auto published = b->database().value(*pf::tree::Path::parse(std::string("demo/constants/") +
                                                                backend::kVideoHubUrlConstant + "/details/value"));
    EXPECT_EQ(published, pf::Json(b->services().videoHub().address()));
    EXPECT_EQ(b->services().videoHub().address().rfind("wss://127.0.0.1:", 0), 0u) << published.dump();
}

}  // namespace
