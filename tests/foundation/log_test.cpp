/*
 * Checks the log's replaceable sink, its formatting limit and the text that describes a thread.
 * The sink is shared by all threads, so each test that reads lines puts a LogCapture in place
 * first and compares what it collected.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/log.h"
#include "support/test_support.h"

namespace {

TEST(Log, CaptureSeesLinesFromEveryThread) {
    testing_support::LogCapture capture;
    pf::logLine("one");
    // Joining before the next check fixes the order of the two lines.
    std::thread([] { pf::logf("two %d", 2); }).join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"one", "two 2"}));
}

TEST(Log, EmptySinkSilencesAndPreviousSinkComesBack) {
    testing_support::LogCapture capture;
    // setLogSink hands back the sink it replaces, here the capture's, so it can be put back
    // afterwards.
    pf::LogSink previous = pf::setLogSink({});
    pf::logLine("dropped");
    pf::setLogSink(previous);
    pf::logLine("kept");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"kept"});
}

TEST(Log, LongFormattedLinesAreCutNotOverrun) {
    testing_support::LogCapture capture;
    std::string big(5000, 'x');
    pf::logf("%s", big.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    // Of 5000 characters the first 1023 are kept, and the cut line still arrives as one line.
    EXPECT_EQ(capture.lines()[0].size(), 1023u);
}

TEST(Log, ThreadDescriptionNamesAndNumbersThreads) {
    const std::regex shape(R"(<Thread: 0x[0-9a-f]+>\{number = (\d+), name = (.+)\})");
    // The match results point into the matched strings, so each description is kept in a named
    // variable that outlives them.
    std::smatch m;
    const std::string mainText = pf::currentThreadDescription();
    ASSERT_TRUE(std::regex_match(mainText, m, shape)) << mainText;
    EXPECT_EQ(m[2], "main");

    std::string unnamed, named;
    std::thread([&] { unnamed = pf::currentThreadDescription(); }).join();
    std::thread([&] {
        pf::setCurrentThreadName("worker");
        named = pf::currentThreadDescription();
    }).join();
    std::smatch u, n;
    ASSERT_TRUE(std::regex_match(unnamed, u, shape)) << unnamed;
    ASSERT_TRUE(std::regex_match(named, n, shape)) << named;
    EXPECT_EQ(u[2], "(null)");
    EXPECT_EQ(n[2], "worker");
    EXPECT_EQ(std::set<std::string>({m[1], u[1], n[1]}).size(), 3u);  // distinct numbers
}

// Passes if nothing crashes or hangs: one thread logs without pause while this one installs and
// removes a capture 200 times.
TEST(Log, SinkSwapWhileLogging) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) pf::logLine("busy");
    });
    for (int i = 0; i < 200; ++i) {
        testing_support::LogCapture capture;
    }
    stop = true;
    writer.join();
}

}  // namespace
