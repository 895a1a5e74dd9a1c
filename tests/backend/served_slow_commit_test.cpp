// A commit slower than the server waits for it: the server answers the write itself (503) well before the
// client's own limit, and the client, which takes that as the write's answer alone, sends it again on the
// same connection until the commit has come; it then completes once, applied once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lost_answer.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedSlowCommit);

// Stalls the engine's delivery thread (which answers every write once its commit is done) while held:
// a session of its own blocks in the delivery of a change it listens to.
class DeliveryStall : public backend::DatabaseSession {
public:
    static std::shared_ptr<DeliveryStall> hold(backend::DatabaseEngine& engine) {
        auto stall = std::make_shared<DeliveryStall>();
        auto connection = engine.connect(stall, std::nullopt);
        EXPECT_TRUE(connection);
        if (!connection) return stall;
        engine.listen(*connection, *pf::tree::Path::parse("public/stall"), {});
        stall->armed_ = true;
        engine.setValue(*pf::tree::Path::parse("public/stall"), 1);
        std::unique_lock lock(stall->mutex_);
        stall->changed_.wait(lock, [&] { return stall->stalled_; });
        return stall;
    }
    void receive(const backend::DatabaseMessage&) override {
        if (!armed_) return;
        std::unique_lock lock(mutex_);
        stalled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false, released_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_P(ServedSlowCommit, TheServerAnswersAWriteWhoseCommitOutlastsItsWait) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"answer_wait_ms", 300}});
    });
    auto stall = DeliveryStall::hold(f.backend().database());
    auto answer = request(f.port(), "PUT", "/users/" + f.annaUid + "/x.json?auth=" + f.annaToken, "1");
    stall->release();
    EXPECT_EQ(answer.status, 503) << answer.body;
}

// A read of a location no write in flight touches waits for no other member's commit nor its delivery.
TEST_P(ServedSlowCommit, AReadElsewhereIsAnsweredWhileAnotherWriteIsHeld) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"answer_wait_ms", 300}});
    });
    ASSERT_EQ(request(f.port(), "PUT", "/users/" + f.annaUid + "/x.json?auth=" + f.annaToken, "1").status, 200);
    auto stall = DeliveryStall::hold(f.backend().database());
    auto answer = request(f.port(), "GET", "/users/" + f.annaUid + "/x.json?auth=" + f.annaToken);
    auto refused = request(f.port(), "GET", "/users/" + f.annaUid + "/x.json?auth=" + f.brunoToken);
    stall->release();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "1");
    EXPECT_EQ(refused.status, 401) << refused.body;
}

TEST_P(ServedSlowCommit, TheClientSendsTheWriteAgainOnItsConnectionUntilItsCommitCame) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"answer_wait_ms", 300}});
    });
    // Over HTTP/2 the write's stream shares the one connection with the session's and the listens'.
    AnswerLosingProxy proxy(f.port(), GetParam() == Transport::Http2 ? ProxyWire::Http2 : ProxyWire::Http1);
    auto db = memberThrough(proxy, f.annaUid, f.annaToken);
    ASSERT_TRUE(db);
    ASSERT_EQ(proxy.requestsSeen("GET /.session"), 1);
    auto stall = DeliveryStall::hold(f.backend().database());
    int completions = 0;
    pf::OptError error;
    db->referenceWithPath("users/" + f.annaUid + "/n").setValue(7, [&](const pf::OptError& e, const cloud::DatabaseReference&) {
        ++completions;
        error = e;
    });
    // Answered 503 by the server twice: the second sending waited for the first one's commit.
    EXPECT_TRUE(eventually([&] { return proxy.writesSeen() >= 3; }));
    stall->release();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return completions > 0; }, 20s));
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(error) << error->description;
    EXPECT_EQ(f.backend().database().value(*pf::tree::Path::parse("users/" + f.annaUid + "/n")), 7);
    EXPECT_EQ(proxy.requestsSeen("GET /.session"), 1);
    db.reset();
    pf::MainRunLoop::drain();
}

}  // namespace
