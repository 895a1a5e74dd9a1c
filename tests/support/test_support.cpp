#include "support/test_support.h"
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testing_support {

std::shared_ptr<pf::NotificationCenter> defaultCenter() {
    static const std::shared_ptr<pf::NotificationCenter> center(&pf::NotificationCenter::defaultCenter(),
                                                                [](pf::NotificationCenter*) {});
    return center;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pendrake-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
    previous_ = pf::setLogSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { pf::setLogSink(previous_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

int LogCapture::callsOf(const std::string& operation, bool onMainThread) const {
    const std::string tail = " - method:" + operation;
    std::lock_guard lock(mutex_);
    int calls = 0;
    for (auto& l : lines_) {
        if (l.size() < tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0) continue;
        if ((l.find("name = main}") != std::string::npos) == onMainThread) ++calls;
    }
    return calls;
}

// Below the system's range of ports for outgoing connections: a port the system picks (bind to port 0) is
// one every connection of a busy machine may take as its own end before the server binds it, and tests
// that open thousands of connections made that likely. A port chosen at random below the range is taken
// only by a bind.
int freeLoopbackPort() {
    int rangeStart = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> rangeStart;
    constexpr int kLowest = 10000;
    std::random_device seed;
    std::mt19937 pick(seed());
    auto freeForAll = [](int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);  // so that a server binding any address finds it free too
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    };
    if (rangeStart > kLowest + 1000) {
        std::uniform_int_distribution<int> ports(kLowest, rangeStart - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (int port = ports(pick); freeForAll(port)) return port;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

int listenOnLoopback(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

TestChildCommand::TestChildCommand(const std::vector<std::pair<std::string, std::string>>& env) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    args_ = {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced && name != "GTEST_SHARD_INDEX" && name != "GTEST_TOTAL_SHARDS" &&
            name != "GTEST_SHARD_STATUS_FILE")
            env_.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void TestChildCommand::exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
}

ChildExit runChild(const std::string& program, const std::string& argument, std::chrono::milliseconds limit) {
    TempDir dir;
    std::string errFile = dir.file("stderr");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads may hold stdio's locks.
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ChildExit result;
    while (std::chrono::steady_clock::now() < start + limit) {
        if (::waitpid(pid, &result.status, WNOHANG) == pid) {
            result.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!result.finished) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    result.errors = text.str();
    return result;
}

}  // namespace testing_support
