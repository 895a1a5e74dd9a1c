// The demo bot: one log line at start, routing on the bus, and the scenes' script with its pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "chat_kit/ORVDemoBot.h"
#include "support/test_support.h"

namespace {

// A partner on the bus that records what reaches it.
struct Partner : ORVClientDelegate {
    // The lock is needed because messages can arrive on a bus thread while the test thread reads
    // the list.
    void clientDidReceiveMessage(const ORVMessage& message) override {
        std::lock_guard lock(mutex);
        received.push_back(message);
    }
    // Returns a copy and leaves the list as it is, so the counts the tests wait for run on from
    // the start of the test.
    std::vector<ORVMessage> take() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::mutex mutex;
    std::vector<ORVMessage> received;
};

class DemoBotTest : public ::testing::Test {
protected:
    // The scheduler is replaced before play() so that no line is paced in real time: the wanted
    // delay is noted and the task runs at once. The partner is open by then too, so a message sent
    // at the start would be recorded.
    void SetUp() override {
        engine.setScheduler([this](double seconds, pf::Task task) {
            {
                std::lock_guard lock(mutex);
                delays.push_back(seconds);
            }
            engine.queue().async(std::move(task));  // at once, in order, on the engine's queue
        });
        partner = std::make_shared<ORVClient>("partner", dispatcher);
        partner->setDelegate(&inbox);
        partner->open();
        engine.play();
    }
    void say(const std::string& text, const std::string& from = "partner") {
        dispatcher.pushMessage({{"from", from}, {"to", ORVEngine::kUserId}, {"type", "Text"}, {"text", text}, {"ctype", "bot"}});
    }
    // Waits until the partner holds n messages.
    bool waitFor(std::size_t n) {
        // The test is "at least n", so surplus messages do not fail here; tests that care look at
        // the last message or the number of delays.
        for (int i = 0; i < 2000; ++i) {  // up to 10 s on a busy machine
            if (inbox.take().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Unlike take(), this empties the list, so a second call would return only newer delays.
    std::vector<double> takeDelays() {
        std::lock_guard lock(mutex);
        auto out = delays;
        delays.clear();
        return out;
    }

    // Comes first among the members so that it is already capturing when SetUp() calls play(),
    // whose log line a test counts.
    testing_support::LogCapture logs;
    ORVDispatcher dispatcher;
    ORVEngine engine{dispatcher};
    Partner inbox;
    std::shared_ptr<ORVClient> partner;
    std::mutex mutex;
    std::vector<double> delays;
};

TEST_F(DemoBotTest, PlayLogsOnceAndSendsNothing) {
    int starts = 0;
    for (const auto& line : logs.lines()) starts += line == ">>>>> game start";
    EXPECT_EQ(starts, 1);
    // Silence cannot be waited for, so the test gives a stray message 30 ms to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(inbox.take().empty());
}

TEST_F(DemoBotTest, StartYieldsTheOpeningSceneFromTheBotWithItsDelays) {
    say("/start");
    ASSERT_TRUE(waitFor(5));
    auto got = inbox.take();
    for (const auto& m : got) {
        EXPECT_EQ(m.at("from"), "89757");
        EXPECT_EQ(m.at("to"), "partner");
        EXPECT_EQ(m.at("type"), "Text");
        EXPECT_EQ(m.at("ctype"), "bot");
    }
    auto delays = takeDelays();
    ASSERT_EQ(delays.size(), 5u);
    // Delays count from one common moment, not from the previous line: line i waits 0.65 plus the
    // reading time of the lines before it. If the first text has 40 characters, the second line is
    // due at 0.65 + 1.25 = 1.90.
    double expected = 0.65;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(delays[i], expected, 1e-6) << "line " << i;
        expected += ORVEngine::delayOfText(got[i].at("text"));
    }
    // The lengths sit on both sides of the steps: below 30 characters 0.65, from 30 to 69 1.25,
    // from 70 on 2.0.
    EXPECT_EQ(ORVEngine::delayOfText(std::string(29, 'a')), 0.65f);
    EXPECT_EQ(ORVEngine::delayOfText(std::string(30, 'a')), 1.25f);
    EXPECT_EQ(ORVEngine::delayOfText(std::string(69, 'a')), 1.25f);
    EXPECT_EQ(ORVEngine::delayOfText(std::string(70, 'a')), 2.0f);
}

TEST_F(DemoBotTest, OthersAndWrongChannelsAreIgnored) {
    say("hello");  // the first partner becomes the target; not "/start", so nothing is said
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each of the three differs from a valid "/start" in one respect: the channel type, the
    // missing addressee, the sender. The valid one that follows shows that the bot was still
    // listening.
    dispatcher.pushMessage({{"from", "partner"}, {"to", ORVEngine::kUserId}, {"type", "Text"}, {"text", "/start"}, {"ctype", "chat"}});
    dispatcher.pushMessage({{"from", "partner"}, {"type", "Text"}, {"text", "/start"}, {"ctype", "bot"}});
    say("/start", "someone else");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(inbox.take().empty());
    say("/start");
    EXPECT_TRUE(waitFor(5));
}

TEST_F(DemoBotTest, TheWholeRunThroughTheShip) {
    say("/start");
    ASSERT_TRUE(waitFor(5));
    say("tell a joke");
    ASSERT_TRUE(waitFor(5 + 4 + 6));  // the joke, then the armory's entry
    std::string code;
    // The code differs from run to run, so it is read from the bot's log. rfind with position 0
    // tests for a prefix, and 26 is the length of that prefix; with no such line the code stays
    // empty and the size check fails.
    for (const auto& line : logs.lines())
        if (line.rfind("laser_weapon_armory code: ", 0) == 0) code = line.substr(26);
    ASSERT_EQ(code.size(), 3u);
    say(code);
    ASSERT_TRUE(waitFor(15 + 2 + 3));
    say("slowly place the bomb");
    ASSERT_TRUE(waitFor(20 + 4 + 5));
    std::string pod;
    for (const auto& line : logs.lines())
        if (line.rfind("escape_pod goodPod: ", 0) == 0) pod = line.substr(20);
    ASSERT_EQ(pod.size(), 1u);
    say(pod);
    // The sums are running totals: 5, 15, 20, 29 and now 34 messages since the start.
    ASSERT_TRUE(waitFor(29 + 5));
    EXPECT_EQ(inbox.take().back().at("text"), "*** GAME OVER ***");
    // Back in the corridor, waiting for "/start" again.
    say("/start");
    EXPECT_TRUE(waitFor(34 + 5));
}

TEST_F(DemoBotTest, TenWrongCodesBuzzAndTheEleventhKills) {
    say("/start");
    ASSERT_TRUE(waitFor(5));
    say("tell a joke");
    ASSERT_TRUE(waitFor(15));
    std::size_t count = 15;
    // Waiting for the reply before the next guess ties each buzz to one guess. The test counts on
    // "000" not being the drawn code. After ten buzzes the total is 25, and the last guess brings
    // it to 29.
    for (int i = 0; i < 10; ++i) {
        say("000");
        ASSERT_TRUE(waitFor(++count));
        EXPECT_EQ(inbox.take().back().at("text"), "BZZZZEDDD!");
    }
    say("000");
    ASSERT_TRUE(waitFor(count + 2 + 2));  // two lines, then a quip and the game-over marker
    EXPECT_EQ(inbox.take().back().at("text"), "*** GAME OVER ***");
}

}  // namespace
