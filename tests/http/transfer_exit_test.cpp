// A transfer under way when main returns, to a server that never answers, must neither hold up the exit
// for its timeout nor run on against destroyed statics: each case runs the probe program
// (tests/probes/transfer_exit_probe.cpp) as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "support/test_support.h"

namespace {

TEST(TransferExit, ARunningTransferIsCancelledAndWaitedForAtExit) {
    const char* modes[] = {
        "send",      // a request on the transfer threads
        "download",  // a download on the transfer threads
        "upload",    // an upload the server does not read
        "pool",      // a pool task blocked on the transfer
        "stream",    // a long-lived stream on a thread of its own
        "later",     // a transfer begun after the shutdown
    };
    // On threads of their own, or on a multiplexing client's loop.
    for (std::string kind : {"", ":loop"}) {
        for (const char* mode : modes) {
            SCOPED_TRACE(mode + kind);
            // The probe's transfers would wait 180 s for an answer; a sanitizer build takes seconds to exit.
            auto e = testing_support::runChild(PENDRAKE_TRANSFER_EXIT_PROBE, mode + kind, std::chrono::seconds(60));
            ASSERT_TRUE(e.finished) << "the probe did not exit within 60 s";
            EXPECT_TRUE(WIFEXITED(e.status)) << "killed by signal " << (WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0);
            EXPECT_EQ(WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1, 0) << e.errors;
        }
    }
}

}  // namespace
