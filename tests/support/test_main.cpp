// Shared main of every test program: an isolated app data folder per run, the
// calling thread as the main thread, and a silent log unless PENDRAKE_TEST_LOG=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    // Screens run headless, whoever starts the program (ctest, a shell, a debugger).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PENDRAKE_TEST", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const char* verbose = std::getenv("PENDRAKE_TEST_LOG");
    if (!verbose || std::string(verbose) != "1") pf::setLogSink({});
    testing_support::TempDir dataDir;
    // Pool work stops before the data folder is removed and before static destruction.
    pf::QueueShutdown queueShutdown;
    pf::setAppDataFolderOverride(dataDir.path());
    pf::MainRunLoop::bindToCurrentThread();
    int rc = RUN_ALL_TESTS();
    pf::MainRunLoop::drain();
    return rc;
}
