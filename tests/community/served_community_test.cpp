// Members on separate devices: a served back end (`pendrake-backend serve`) and the app's command-line
// client, each in a process of its own, talking over HTTP(S) only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/json.h"
#include "support/test_support.h"
#include "support/tiny_picture.h"
#include "support/tls_certificates.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAnna = "anna.rossi@pendrake.demo";
constexpr const char* kAnnaPassword = "anna-demo-1";
constexpr const char* kBruno = "bruno.bianchi@pendrake.demo";
constexpr const char* kBrunoPassword = "bruno-demo-2";
constexpr const char* kCarla = "carla.admin@pendrake.demo";
constexpr const char* kCarlaPassword = "carla-demo-3";
constexpr const char* kGroup = "-DemoConvPublic0001";
constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kBrunoId = "demoBrunoBianchi";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process whose output (stdout and stderr) goes to a file; optionally fed on its standard input.
class Process {
public:
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env, std::string output,
            bool feedInput = false)
        : output_(std::move(output)) {
        int pipeFds[2] = {-1, -1};
        if (feedInput && ::pipe(pipeFds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) {
                if (v.empty()) ::unsetenv(k.c_str());
                else ::setenv(k.c_str(), v.c_str(), 1);
            }
            int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (feedInput) {
                ::dup2(pipeFds[0], 0);
                ::close(pipeFds[1]);
            } else {
                int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (feedInput) {
            ::close(pipeFds[0]);
            input_ = pipeFds[1];
        }
    }
    ~Process() {
        if (input_ >= 0) ::close(input_);
        kill(SIGKILL);
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Sends the signal without waiting for the process (a stop or a continue).
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    void kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit status, once it ends within the timeout; -1 otherwise.
    int wait(std::chrono::seconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    std::string output() const { return readFile(output_); }
    bool waitForOutput(const std::function<bool(const std::string&)>& found, std::chrono::seconds timeout) const {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (found(output())) return true;
            std::this_thread::sleep_for(100ms);
        }
        return found(output());
    }
    bool waitForText(const std::string& text, std::chrono::seconds timeout) const {
        return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string output_;
};

// The tab-separated fields of the first output line that starts with the tag (the tag itself first).
std::vector<std::string> fieldsOf(const std::string& output, const std::string& tag) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(tag + "\t", 0) != 0) continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        return fields;
    }
    return {};
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ServedCommunityTest : public ::testing::Test {
protected:
    // One back end folder with the demo data for the whole suite (the first embedded run makes it).
    static void SetUpTestSuite() {
        seed_ = new testing_support::TempDir();
        Process made({PENDRAKE_APP_PROGRAM, "cli", "dump", "/demo/constants"}, {{"PENDRAKE_DATA_DIR", seed_->path()}},
                     seed_->file("seed.log"));
        ASSERT_EQ(made.wait(120s), 0) << made.output();
        // Every member's process here comes from one address, and each keeps one connection per listen
        // (about forty for a member): the default cap per address would admit one member.
        std::string settingsPath = seed_->path() + "/backend/settings.json";
        auto settings = pf::Json::parse(readFile(settingsPath), nullptr, false);
        ASSERT_TRUE(settings.is_object());
        settings["served"]["max_connections_per_client"] = 1024;
        std::ofstream(settingsPath) << settings.dump(2);
    }
    static void TearDownTestSuite() {
        delete seed_;
        seed_ = nullptr;
    }

    void SetUp() override {
        // Each test serves its own copy, so what one test writes does not meet another.
        folder_ = dir_.file("backend");
        ASSERT_EQ(std::system(("cp -a '" + seed_->path() + "/backend' '" + folder_ + "'").c_str()), 0);
        port_ = testing_support::freeLoopbackPort();
    }

    void startServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {PENDRAKE_BACKEND_PROGRAM, "serve", "--listen",
                                         "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(folder_);
        for (int attempt = 0;; ++attempt) {
            server_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{},
                                                dir_.file("server" + std::to_string(++serverRuns_) + ".log"));
            const bool listening = server_->waitForOutput(
                [](const std::string& out) {
                    return out.find("listening on ") != std::string::npos ||
                           out.find("Address already in use") != std::string::npos;
                },
                60s);
            // The port was free when picked; a test running beside this one may take it before the first
            // start. A restart keeps its port: the members' devices know it.
            if (listening && server_->output().find("Address already in use") != std::string::npos &&
                serverRuns_ == attempt + 1 && attempt < 5) {
                server_->wait(10s);
                port_ = testing_support::freeLoopbackPort();
                argv[3] = "127.0.0.1:" + std::to_string(port_);
                continue;
            }
            ASSERT_TRUE(server_->output().find("listening on ") != std::string::npos) << server_->output();
            return;
        }
    }

    std::string url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

    // The app's command-line client as one member on a device of its own.
    std::unique_ptr<Process> member(const std::string& name, std::vector<std::string> args,
                                    std::map<std::string, std::string> env = {}, bool feedInput = false) {
        std::vector<std::string> argv = {PENDRAKE_APP_PROGRAM, "cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("PENDRAKE_DATA_DIR", dir_.file(name));
        env.emplace("PENDRAKE_BACKEND_URL", url());
        env.emplace("QT_QPA_PLATFORM", "offscreen");
        return std::make_unique<Process>(argv, env, dir_.file(name + "-" + std::to_string(++runs_) + ".log"),
                                         feedInput);
    }

    // A command of the client run to its end on that member's device; its output.
    std::string finishedRun(const std::string& name, std::vector<std::string> args, int expected = 0) {
        auto run = member(name, std::move(args));
        int rc = run->wait(120s);
        EXPECT_EQ(rc, expected) << run->output();
        return run->output();
    }

    // Bruno listening and Anna talking, each on a device of their own, once a first message has crossed.
    struct Talk {
        std::unique_ptr<Process> anna, bruno;
    };
    void startTalk(Talk& talk, const std::string& first) {
        talk.bruno = member("bruno", {"listen", "150", kBruno, kBrunoPassword});
        talk.anna = member("anna", {"talk", "150", kAnna, kAnnaPassword}, {}, true);
        ASSERT_TRUE(talk.bruno->waitForText("Listening for", 90s)) << talk.bruno->output();
        ASSERT_TRUE(talk.anna->waitForText("Listening for", 90s)) << talk.anna->output();
        talk.anna->send(first);
        ASSERT_TRUE(talk.bruno->waitForText("\t" + first, 30s)) << talk.bruno->output();
    }

    // After an outage the members reconnect by themselves: what Anna sends (again while it is refused)
    // reaches Bruno.
    void sendWhenBack(Talk& talk, const std::string& text) {
        for (int attempt = 0; attempt < 30 && talk.bruno->output().find("\t" + text) == std::string::npos; ++attempt) {
            if (talk.anna->output().find("sent\t" + text) == std::string::npos) talk.anna->send(text);
            std::this_thread::sleep_for(2s);
        }
        ASSERT_TRUE(talk.bruno->waitForText("\t" + text, 30s)) << talk.bruno->output() << talk.anna->output();
    }

    // A private group of Anna and Bruno (the demo's group has Carla invited too), made on Anna's device and
    // accepted on Bruno's; its id, or nothing when it was not made.
    std::string groupOfAnnaAndBruno(const std::string& name) {
        auto opened = fieldsOf(finishedRun("anna", {"new-group", name, kBrunoId, kAnna, kAnnaPassword}), "group");
        EXPECT_EQ(opened.size(), 2u);
        if (opened.size() != 2u) return {};
        finishedRun("bruno", {"accept", opened[1], kBruno, kBrunoPassword});
        return opened[1];
    }

    static inline testing_support::TempDir* seed_ = nullptr;
    testing_support::TempDir dir_;
    std::string folder_;
    int port_ = 0;
    int serverRuns_ = 0;
    int runs_ = 0;
    std::unique_ptr<Process> server_;
};

TEST_F(ServedCommunityTest, AMessageAnnaSendsReachesBrunoListeningOnAnotherProcess) {
    startServer();
    auto bruno = member("bruno", {"listen", "90", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("Listening for", 90s)) << bruno->output();
    auto anna = member("anna", {"send", "Hello from another device", kAnna, kAnnaPassword});
    ASSERT_EQ(anna->wait(90s), 0) << anna->output();
    EXPECT_TRUE(bruno->waitForText(std::string(kGroup) + "\tdemoAnnaRossi\tHello from another device", 30s))
        << bruno->output();
}

// The server is killed mid-conversation and started again: both members' processes reconnect by
// themselves. A message sent while it is away is refused at once by the data layer (it sends only while
// connected and marks the message failed), never sent later behind the member's back; what is sent after
// the restart arrives once. (Queued writes of the database client itself arriving once, in order, after
// an outage: tests/network.)
TEST_F(ServedCommunityTest, MembersReconnectByThemselvesAfterTheServerIsKilled) {
    startServer();
    Talk talk;
    ASSERT_NO_FATAL_FAILURE(startTalk(talk, "before the outage"));
    auto& [anna, bruno] = talk;

    server_->kill(SIGKILL);
    std::this_thread::sleep_for(1s);
    anna->send("while the server is away");
    EXPECT_TRUE(anna->waitForText("not sent: while the server is away", 30s)) << anna->output();
    startServer();
    // Reconnected by themselves: what Anna sends now reaches Bruno, once.
    ASSERT_NO_FATAL_FAILURE(sendWhenBack(talk, "after the outage"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(countOf(bruno->output(), "\tafter the outage"), 1u) << bruno->output();
    EXPECT_EQ(countOf(bruno->output(), "\tbefore the outage"), 1u) << bruno->output();
    EXPECT_EQ(countOf(bruno->output(), "while the server is away"), 0u) << bruno->output();
}

// The server freezes mid-conversation (kill -STOP: alive, its sockets open, nothing answered). A message
// Anna sends 3 s into the freeze is told not sent within 25 s, and is never sent later behind her back: once
// the server resumes, Bruno has it at most once, and what Anna sends next reaches him.
TEST_F(ServedCommunityTest, AMessageSentWhileTheServerIsFrozenIsToldNotSentInTime) {
    startServer();
    Talk talk;
    ASSERT_NO_FATAL_FAILURE(startTalk(talk, "before the freeze"));
    auto& [anna, bruno] = talk;

    server_->signal(SIGSTOP);
    std::this_thread::sleep_for(3s);
    anna->send("while the server is frozen");
    bool told = anna->waitForText("not sent: while the server is frozen", 25s);
    server_->signal(SIGCONT);
    EXPECT_TRUE(told) << anna->output();
    ASSERT_NO_FATAL_FAILURE(sendWhenBack(talk, "after the freeze"));
    EXPECT_LE(countOf(bruno->output(), "while the server is frozen"), 1u) << bruno->output();
    EXPECT_EQ(countOf(bruno->output(), "\tafter the freeze"), 1u) << bruno->output();
}

// Certificates are always verified: a self-signed server is refused until its certificate is given.
TEST_F(ServedCommunityTest, ASelfSignedServerIsRefusedWithoutItsCertificateAndAcceptedWithIt) {
    auto files = tls_files::makeSelfSignedCertificate(dir_.path(), "community", "IP:127.0.0.1");
    ASSERT_FALSE(files.certificate.empty());
    const std::string& cert = files.certificate;
    startServer({"--tls-cert", cert, "--tls-key", files.key});

    // Refused, saying why: the certificate is not trusted, and which one it is.
    auto refused = member("refused", {"signin", kAnna, kAnnaPassword}, {{"PENDRAKE_BACKEND_URL", url("https")}});
    EXPECT_NE(refused->wait(90s), 0) << refused->output();
    EXPECT_NE(refused->output().find("The certificate of 127.0.0.1:" + std::to_string(port_) + " is not trusted"),
              std::string::npos)
        << refused->output();
    std::string fingerprint = tls_files::sha256Fingerprint(cert);
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_NE(refused->output().find(fingerprint), std::string::npos) << refused->output();

    auto accepted = member("accepted", {"signin", kAnna, kAnnaPassword},
                           {{"PENDRAKE_BACKEND_URL", url("https")}, {"PENDRAKE_BACKEND_CA", cert}});
    EXPECT_EQ(accepted->wait(90s), 0) << accepted->output();
    EXPECT_NE(accepted->output().find("Signed in as demoAnnaRossi"), std::string::npos) << accepted->output();

    // The server and certificate the login screen remembered for the device serve the command-line client
    // too, with nothing in the environment.
    ASSERT_EQ(std::system(("mkdir -p '" + dir_.file("remembered") + "'").c_str()), 0);
    std::ofstream(dir_.file("remembered/UserDefaults.json"))
        << pf::Json{{"PENDRAKE_SERVER_URL", url("https")}, {"PENDRAKE_SERVER_CA", cert}}.dump();
    auto remembered = member("remembered", {"signin", kAnna, kAnnaPassword}, {{"PENDRAKE_BACKEND_URL", ""}});
    EXPECT_EQ(remembered->wait(90s), 0) << remembered->output();
    EXPECT_NE(remembered->output().find("Signed in as demoAnnaRossi"), std::string::npos) << remembered->output();
}

// A picture crosses through storage: Bruno's device gets the message, and his token reads the bytes the
// message names; Carla, who is not in the conversation, is refused them.
TEST_F(ServedCommunityTest, APictureAnnaSendsReachesBrunoAndOnlyTheConversationsMembersReadIt) {
    startServer();
    const std::string conversationId = groupOfAnnaAndBruno("Echo pictures");
    ASSERT_FALSE(conversationId.empty());
    auto bruno = member("bruno", {"listen", "120", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("Listening for", 90s)) << bruno->output();

    const std::string picture(testing_support::tinyPng().begin(), testing_support::tinyPng().end());
    std::ofstream(dir_.file("picture.png"), std::ios::binary) << picture;
    auto sent = fieldsOf(finishedRun("anna", {"send-picture", dir_.file("picture.png"), conversationId, kAnna,
                                              kAnnaPassword}),
                         "picture");
    ASSERT_EQ(sent.size(), 3u);
    const std::string storagePath = sent[2];
    ASSERT_FALSE(storagePath.empty());
    EXPECT_TRUE(bruno->waitForText(conversationId + "\t" + kAnnaId + "\t[MEDIA]", 30s)) << bruno->output();

    // Bruno's data folder belongs to his listening process: his token read from a second device.
    finishedRun("bruno-reader", {"read-storage", storagePath, dir_.file("bruno.png"), kBruno, kBrunoPassword});
    EXPECT_EQ(readFile(dir_.file("bruno.png")), picture);
    std::string refused = finishedRun("carla", {"read-storage", storagePath, dir_.file("carla.png"), kCarla,
                                                kCarlaPassword},
                                      1);
    EXPECT_NE(refused.find("ermission"), std::string::npos) << refused;
    EXPECT_NE(readFile(dir_.file("carla.png")), picture);
}

// A like is counted by the back end and reaches another member's store; the unlike takes it back.
TEST_F(ServedCommunityTest, AnnasLikeAndUnlikeMoveTheCountBrunoSees) {
    const std::string post = "-DemoPost0000000001";
    startServer();
    auto bruno = member("bruno", {"likes", post, "120", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("likes\t", 90s)) << bruno->output();
    auto first = fieldsOf(bruno->output(), "likes");
    ASSERT_EQ(first.size(), 3u);
    const int before = std::atoi(first[1].c_str());

    finishedRun("anna", {"like", post, kAnna, kAnnaPassword});
    EXPECT_TRUE(bruno->waitForText("likes\t" + std::to_string(before + 1) + "\t#2", 30s)) << bruno->output();
    finishedRun("anna", {"unlike", post, kAnna, kAnnaPassword});
    EXPECT_TRUE(bruno->waitForText("likes\t" + std::to_string(before) + "\t#3", 30s)) << bruno->output();
}

// The post's other counters are the back end's too: a comment in the post's discussion and a member's first
// opening of the post raise them, and Bruno's device sees both change; a second opening does not count again.
TEST_F(ServedCommunityTest, AnnasCommentAndOpeningMoveTheCountsBrunoSees) {
    const std::string post = "-DemoPost0000000001";  // its discussion is the demo group
    startServer();
    struct Watch {
        const char* counter;
        std::unique_ptr<Process> bruno;
        int before = 0;
    };
    std::vector<Watch> watches;
    for (const char* counter : {"comments", "views"})
        watches.push_back({counter, member(std::string("bruno-") + counter, {counter, post, "150", kBruno, kBrunoPassword})});
    for (auto& w : watches) {
        ASSERT_TRUE(w.bruno->waitForText(std::string(w.counter) + "\t", 90s)) << w.bruno->output();
        auto first = fieldsOf(w.bruno->output(), w.counter);
        ASSERT_EQ(first.size(), 3u);
        w.before = std::atoi(first[1].c_str());
    }
    finishedRun("anna", {"send", "A comment from another device", kAnna, kAnnaPassword});
    finishedRun("anna", {"open", post, kAnna, kAnnaPassword});
    finishedRun("anna", {"open", post, kAnna, kAnnaPassword});
    for (auto& w : watches)
        EXPECT_TRUE(w.bruno->waitForText(std::string(w.counter) + "\t" + std::to_string(w.before + 1) + "\t#2", 30s))
            << w.bruno->output();
    // Another member's first opening is another view.
    finishedRun("carla", {"open", post, kCarla, kCarlaPassword});
    EXPECT_TRUE(watches[1].bruno->waitForText("views\t" + std::to_string(watches[1].before + 2) + "\t#3", 30s))
        << watches[1].bruno->output();
    finishedRun("anna", {"send", "A second comment", kAnna, kAnnaPassword});
    EXPECT_TRUE(watches[0].bruno->waitForText("comments\t" + std::to_string(watches[0].before + 2) + "\t#3", 30s))
        << watches[0].bruno->output();
    EXPECT_EQ(watches[1].bruno->output().find("\t#4"), std::string::npos) << watches[1].bruno->output();
}

// Bruno leaves a private group on his device: the message that says so reaches Anna's device.
TEST_F(ServedCommunityTest, WhenBrunoLeavesAGroupAnnaSeesTheMessageThatSaysSo) {
    startServer();
    const std::string conversationId = groupOfAnnaAndBruno("Short stay");
    ASSERT_FALSE(conversationId.empty());
    auto anna = member("anna", {"listen", "120", kAnna, kAnnaPassword});
    ASSERT_TRUE(anna->waitForText("Listening for", 90s)) << anna->output();
    finishedRun("bruno", {"leave", conversationId, kBruno, kBrunoPassword});
    EXPECT_TRUE(anna->waitForText(conversationId + "\t" + kBrunoId + "\t[SYSTEM] Bruno Bianchi left the group", 30s))
        << anna->output();
}

// A group's messages are read only by its active members: invited, Bruno's device asks for none of them (and
// meets no refusal); once he accepts, what Anna sends reaches him, on the device that accepted.
TEST_F(ServedCommunityTest, BrunoReadsAGroupsMessagesOnceHeHasAcceptedItsInvitation) {
    startServer();
    auto group = fieldsOf(finishedRun("anna", {"new-group", "Invited first", kBrunoId, kAnna, kAnnaPassword}), "group");
    ASSERT_EQ(group.size(), 2u);
    const std::string conversationId = group[1];
    finishedRun("anna", {"send-to", conversationId, "Before Bruno accepts", kAnna, kAnnaPassword});
    std::string invited = finishedRun("bruno", {"-v", "invitations", "5", kBruno, kBrunoPassword});
    EXPECT_NE(invited.find("invitation\t" + conversationId), std::string::npos) << invited;
    EXPECT_EQ(invited.find("ermission denied"), std::string::npos) << invited;

    auto bruno = member("bruno", {"-v", "accept-listen", conversationId, "120", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("Listening for", 90s)) << bruno->output();
    finishedRun("anna", {"send-to", conversationId, "After Bruno accepts", kAnna, kAnnaPassword});
    EXPECT_TRUE(bruno->waitForText(conversationId + "\t" + kAnnaId + "\tAfter Bruno accepts", 30s)) << bruno->output();
    EXPECT_EQ(bruno->output().find("ermission denied"), std::string::npos) << bruno->output();
}

// Anna creates a private group with Bruno as the app does: the invitation reaches his mailbox live.
TEST_F(ServedCommunityTest, AnnasInvitationReachesBrunosMailbox) {
    startServer();
    auto bruno = member("bruno", {"invitations", "120", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("Watching for", 90s)) << bruno->output();
    auto group = fieldsOf(finishedRun("anna", {"new-group", "Night shift", kBrunoId, kAnna, kAnnaPassword}), "group");
    ASSERT_EQ(group.size(), 2u);
    EXPECT_TRUE(bruno->waitForText("invitation\t" + group[1] + "\t" + kAnnaId, 30s)) << bruno->output();
}

// The chat engine's own conversations cross too: Anna's engine message reaches Bruno's engine.
TEST_F(ServedCommunityTest, AnnasChatEngineMessageReachesBrunosEngine) {
    startServer();
    auto bruno = member("bruno", {"chat-listen", "120", kBruno, kBrunoPassword});
    ASSERT_TRUE(bruno->waitForText("Listening to the chat engine", 90s)) << bruno->output();
    finishedRun("anna", {"chat", kBrunoId, "Ciao from the engine", kAnna, kAnnaPassword});
    EXPECT_TRUE(bruno->waitForText(std::string("\t") + kAnnaId + "\tCiao from the engine", 30s)) << bruno->output();
}

}  // namespace
