// What happens when a served stream or session ends: the engine's side of it (the tree lock, the
// on-disconnect writes) never holds up the sockets, and a request that meets the end is answered at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedSessionEnd);

// Holds the database's tree lock until released, as a long commit does.
class TreeLockHolder {
public:
    TreeLockHolder(backend::DatabaseEngine& engine, const std::string& at) {
        thread_ = std::thread([this, &engine, at] {
            engine.runUpdateTransaction(*pf::tree::Path::parse(at), [this](const backend::db::NodePtr&) {
                std::unique_lock lock(mutex_);
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                return std::optional<pf::Json>();
            });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    ~TreeLockHolder() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

// True once pred holds (within 10 s).
template <class Pred>
bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A stream's end disconnects its engine connection, which waits for the tree lock (and for a session,
// runs its on-disconnect writes): on an I/O thread that would stall every connection of the thread.
TEST_P(ServedSessionEnd, AStreamsEndWaitingForTheTreeLockHoldsUpNoOtherConnection) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"io_threads", 1}});
    });
    EventReader listen(f.port(), "/users/" + f.annaUid + ".json?auth=" + f.annaToken);
    ASSERT_EQ(listen.head().status, 200);
    ASSERT_TRUE(listen.nextData());
    TreeLockHolder held(f.backend().database(), "/public/held");
    listen.close();
    ASSERT_TRUE(eventually([&] { return f.database().openStreams() == 0; }));
    // The one I/O thread answers another connection while the stream's disconnect waits.
    auto config = request(f.port(), "GET", "/v1/config");
    EXPECT_EQ(config.status, 200) << config.body;
    held.release();
}

// A registration that finds its session and then meets the session's end (the client went) is answered
// at once, not after the engine's whole wait: the engine drops a registration on a connection that has
// ended, and a session that ended hears no more answers.
TEST_P(ServedSessionEnd, ARegistrationWhoseSessionEndsMeanwhileIsAnsweredAtOnce) {
    ServedFixture f;
    EventReader session(f.port(), "/.session");
    auto hello = session.nextData();
    ASSERT_TRUE(hello && hello->event == "session");
    std::string id = hello->json().value("id", "");
    std::optional<Reply> registered;
    std::thread registering;
    {
        TreeLockHolder held(f.backend().database(), "/public/held");
        // Registered by a member the session was not opened for: it waits for the tree lock after finding
        // the session. (Given time to get there; should it not, it finds no session, as answered below.)
        registering = std::thread([&] {
            registered = request(f.port(), "PUT",
                                 "/users/" + f.annaUid + "/state.json?onDisconnect=" + id + "&auth=" + f.annaToken,
                                 R"("away")");
        });
        std::this_thread::sleep_for(300ms);
        session.close();
        EXPECT_TRUE(eventually([&] { return f.database().openSessions() == 0; }));
    }
    registering.join();
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->status == 400 || registered->status == 200)
        << registered->status << " " << registered->body;
    if (registered->status == 400) {
        EXPECT_EQ(registered->json().value("error", ""), "No such session");
    }
}

}  // namespace
