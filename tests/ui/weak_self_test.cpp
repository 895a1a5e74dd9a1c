// Work posted for a screen runs on the main queue while the screen exists and is dropped once it is gone.
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/dispatch.h"
#include "platform/ui/weak_self.h"
#include "ui/ui_test_support.h"

namespace {

using ui_testing::RecordingController;

struct WeakSelfCase {
    const char* name;
    bool screenStays;      // the screen still exists when the main queue runs
    bool fromOtherThread;  // posted by a worker thread, as an answer of the store would be
    bool delayed;          // through onMainAfter
};

class WeakSelfTest : public ::testing::TestWithParam<WeakSelfCase> {};

TEST_P(WeakSelfTest, RunsOnlyWhileTheScreenExists) {
    const auto& c = GetParam();
    auto screen = std::make_shared<RecordingController>("screen", std::make_shared<std::vector<std::string>>());
    ui::WeakSelf weak(*screen);
    static_assert(std::is_same_v<decltype(weak.lock()), std::shared_ptr<RecordingController>>);

    std::vector<std::string> ran;
    auto post = [&] {
        auto work = [&ran](RecordingController& self) {
            EXPECT_TRUE(pf::isMainThread());
            ran.push_back(self.name());
        };
        if (c.delayed)
            weak.onMainAfter(pf::Millis(5), work);
        else
            weak.onMain(work);
    };
    if (c.fromOtherThread)
        std::thread(post).join();
    else
        post();
    EXPECT_TRUE(ran.empty()) << "posting never runs the work inline";

    if (!c.screenStays) screen.reset();
    EXPECT_EQ(weak.lock() != nullptr, c.screenStays);
    pf::MainRunLoop::runFor(pf::Millis(30));
    EXPECT_EQ(ran, c.screenStays ? std::vector<std::string>{"screen"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, WeakSelfTest,
                         ::testing::Values(WeakSelfCase{"Alive", true, false, false},
                                           WeakSelfCase{"Gone", false, false, false},
                                           WeakSelfCase{"AliveFromWorker", true, true, false},
                                           WeakSelfCase{"GoneFromWorker", false, true, false},
                                           WeakSelfCase{"AliveAfterDelay", true, false, true},
                                           WeakSelfCase{"GoneAfterDelay", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WeakSelfTest, AnEmptyReferenceFindsNothing) {
    ui::WeakSelf<RecordingController> none;
    EXPECT_EQ(none.lock(), nullptr);
}

}  // namespace
