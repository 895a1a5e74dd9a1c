#pragma once
// Helpers shared by every test program.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/log.h"

namespace pf {
class NotificationCenter;
}

namespace testing_support {

// The process's default notification centre as a shared object (never deleted), for what takes a
// session's centre in a test that observes the default one.
std::shared_ptr<pf::NotificationCenter> defaultCenter();

// A loopback TCP port that was free a moment ago, for a server that must be told its port before it
// starts (a child process, an address written into its settings).
int freeLoopbackPort();

// A listening TCP socket on a loopback port of the system's choosing, told in `port`.
int listenOnLoopback(int backlog, int& port);

// How a child process ended: `finished` false when it was still running at the limit (it is then killed).
struct ChildExit {
    bool finished = false;
    int status = 0;      // as waitpid gives it
    std::string errors;  // its standard error
    std::chrono::milliseconds took{0};
};

// Runs the program with one argument as a child process, waiting at most `limit` for it to end.
ChildExit runChild(const std::string& program, const std::string& argument, std::chrono::milliseconds limit);

// The running test again in a fresh process of this test binary, for a test whose child must be a
// process of its own (killed, or started clean). Only that test runs there, whatever filter or shard
// of the suite this process runs: the suite's sharding variables are not passed on (the child would
// otherwise pick its own share of a one-test filter, often nothing). Made before fork(), so the child
// only calls exec(); `env` is added to the child's environment.
class TestChildCommand {
public:
    explicit TestChildCommand(const std::vector<std::pair<std::string, std::string>>& env);
    [[noreturn]] void exec() const;

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// A fresh folder under the system temp folder, removed when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Captures every log line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& needle) const;
    // How often the data-layer operation ("Class:operation") logged its call, on the main thread or on
    // any other.
    int callsOf(const std::string& operation, bool onMainThread) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    pf::LogSink previous_;
};

}  // namespace testing_support
