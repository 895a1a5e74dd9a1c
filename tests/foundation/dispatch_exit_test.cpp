// Work left on the queues when main returns must neither run against destroyed statics nor hold up
// the exit: each case runs the probe program (tests/probes) as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

struct Exit {
    bool finished = false;
    int status = 0;
    std::string errors;
};

Exit runProbe(const std::string& mode) {
    testing_support::TempDir dir;
    std::string errFile = dir.file("stderr");
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads may hold stdio's locks.
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execl(PENDRAKE_DISPATCH_EXIT_PROBE, PENDRAKE_DISPATCH_EXIT_PROBE, mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Exit result;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &result.status, WNOHANG) == pid) {
            result.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

TEST(DispatchExit, WorkLeftOnTheQueuesNeverOutlivesMain) {
    // What each probe leaves behind when main returns.
    const char* modes[] = {
        "running",  // a task still running on the pool
        "queued",   // tasks queued behind busy workers
        "serial",   // a serial queue's backlog
        "delayed",  // work due only after main returned
        "sync",     // a running task that waits on a serial queue meanwhile
    };
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        Exit e = runProbe(mode);
        ASSERT_TRUE(e.finished) << "the probe did not exit";
        EXPECT_TRUE(WIFEXITED(e.status)) << "killed by signal " << (WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0);
        EXPECT_EQ(WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1, 0) << e.errors;
    }
}

}  // namespace
