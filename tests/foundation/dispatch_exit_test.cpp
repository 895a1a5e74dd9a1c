// Work left on the queues when main returns must neither run against destroyed statics nor hold up
// the exit: each case runs the probe program (tests/probes) as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "support/test_support.h"

namespace {

TEST(DispatchExit, WorkLeftOnTheQueuesNeverOutlivesMain) {
    // What each probe leaves behind when main returns.
    const char* modes[] = {
        "running",  // a task still running on the pool
        "queued",   // tasks queued behind busy workers
        "serial",   // a serial queue's backlog
        "delayed",  // work due only after main returned
        "sync",     // a running task that waits on a serial queue meanwhile
        "blocking", // a task running on a blocking queue's thread
    };
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        auto e = testing_support::runChild(PENDRAKE_DISPATCH_EXIT_PROBE, mode, std::chrono::seconds(30));
        ASSERT_TRUE(e.finished) << "the probe did not exit";
        EXPECT_TRUE(WIFEXITED(e.status)) << "killed by signal " << (WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0);
        EXPECT_EQ(WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1, 0) << e.errors;
    }
}

}  // namespace
