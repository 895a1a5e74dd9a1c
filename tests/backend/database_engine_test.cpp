// The back end's database engine: durability across restarts and kill -9,
// triggers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "backend/backend.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

using backend::Backend;
using backend::db::Path;

namespace {

Path P(const std::string& s) { return *Path::parse(s); }

std::shared_ptr<Backend> openBackend(const std::string& dir) {
    pf::OptError e;
    auto b = Backend::open(dir, {}, &e);
    EXPECT_TRUE(b) << (e ? e->description : "");
    return b;
}

}  // namespace

// Every kind of edit survives a restart: sets, removals, a leaf replaced by a
// map and a map replaced by a leaf, plain values beside server values.
TEST(DatabaseEngine, TreeSurvivesRestart) {
    testing_support::TempDir dir;
    {
        auto b = openBackend(dir.path());
        auto& db = b->database();
        db.setValue(P("a"), {{"x", 1}, {"y", {{"z", "t"}}}});
        db.setValue(P("leaf"), 5);
        db.setValue(P("leaf/child"), true);
        db.setValue(P("map"), {{"k", 1}});
        db.setValue(P("map"), "now a leaf");
        db.updateChildValues(P("a"), {{"y/z", nullptr}, {"w", 2.5}});
        db.setValue(P("gone"), {{"q", 1}});
        db.setValue(P("gone/q"), nullptr);
        db.setValue(P("count"), 1);
        db.setValue(P("count"), {{".sv", {{"increment", 2}}}});
        db.updateChildValues(P("count2"), {{"plain", 1}, {"n", {{".sv", {{"increment", 4}}}}}});
        db.flush();
    }
    auto b = openBackend(dir.path());
    EXPECT_EQ(b->database().value(Path{}),
              pf::Json::parse(R"({"a":{"x":1,"w":2.5},"leaf":{"child":true},"map":"now a leaf","count":3,"count2":{"plain":1,"n":4}})"));
}

// A writer process is killed with SIGKILL in the middle of a burst; every
// write it acknowledged (reported through a pipe) is there after reopening.
TEST(DatabaseEngine, AcknowledgedWritesSurviveKill) {
    if (const char* spec = std::getenv("PENDRAKE_DB_WRITER")) {
        // Child side: write until killed; report each acknowledgement.
        std::string s(spec);
        auto comma = s.find(',');
        std::string folder = s.substr(0, comma);
        int fd = std::atoi(s.c_str() + comma + 1);
        auto b = Backend::open(folder);
        if (!b) _exit(2);
        for (int i = 0;; ++i) {
            b->database().setValue(P("burst/k" + std::to_string(i)), {{"n", i}, {"t", {{".sv", "timestamp"}}}},
                                   [fd, i](pf::OptError e) {
                                       if (e) return;
                                       std::int32_t acked = i + 1;
                                       (void)!write(fd, &acked, sizeof acked);
                                   });
            if (i % 64 == 0) usleep(100);
        }
    }
    testing_support::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string spec = dir.path() + "," + std::to_string(fds[1]);
        setenv("PENDRAKE_DB_WRITER", spec.c_str(), 1);
        execl("/proc/self/exe", "writer", "--gtest_filter=DatabaseEngine.AcknowledgedWritesSurviveKill", nullptr);
        _exit(3);
    }
    close(fds[1]);
    std::int32_t acked = 0, v;
    while (acked < 3000 && read(fds[0], &v, sizeof v) == sizeof v) acked = v;
    kill(pid, SIGKILL);
    // Acknowledgements already in the pipe count too.
    while (read(fds[0], &v, sizeof v) == sizeof v) acked = std::max(acked, v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(acked, 3000);

    auto b = openBackend(dir.path());
    auto burst = b->database().value(P("burst"));
    for (int i = 0; i < acked; ++i) {
        auto& entry = burst["k" + std::to_string(i)];
        ASSERT_EQ(entry["n"], i) << "acknowledged write " << i << " of " << acked << " is missing";
        ASSERT_TRUE(entry["t"].is_number());
    }
}

// Triggers see each changed location matching their pattern once per write,
// in write order, outside the tree lock, and may write themselves.
TEST(DatabaseEngine, TriggersRunInWriteOrder) {
    testing_support::TempDir dir;
    auto b = openBackend(dir.path());
    auto& db = b->database();
    std::mutex m;
    std::vector<std::string> seen;
    db.addTrigger("apps/{app}/conversations/{id}", [&](const backend::TriggerChange& c) {
        // Reading the tree here would deadlock if triggers ran under the lock.
        (void)db.value(c.path);
        {
            std::lock_guard lock(m);
            seen.push_back(c.params.at("app") + ":" + c.params.at("id") + (c.after ? "" : " removed"));
        }
        db.runTransaction(P("counts/" + c.params.at("id")), [](const pf::Json& cur) -> std::optional<pf::Json> {
            return (cur.is_number() ? cur.get<int>() : 0) + 1;
        });
    });
    db.setValue(P("apps/x/conversations/c1/messages/m1"), {{"text", "hi"}});
    db.setValue(P("apps/x/conversations/c1/messages/m1/text"), "hi");  // no change: no trigger
    db.setValue(P("apps/x"), {{"conversations", {{"c1", {{"a", 1}}}, {"c2", {{"a", 2}}}}}});
    db.updateChildValues(P("apps/y/conversations"), {{"c3/a", 1}, {"c3/b", 2}, {"c4", {{"a", 1}}}});
    db.setValue(P("apps/x/conversations/c2"), nullptr);
    db.setValue(P("other/x/conversations/c9"), 1);
    db.flush();
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"x:c1", "x:c1", "x:c2", "y:c3", "y:c4", "x:c2 removed"}));
    EXPECT_EQ(db.value(P("counts")), pf::Json({{"c1", 2}, {"c2", 2}, {"c3", 1}, {"c4", 1}}));
}

// Text that is not UTF-8 is refused with an error from the engine itself (no
// client check in front of it), and the engine goes on serving.
TEST(DatabaseEngine, TextThatIsNotUtf8IsRefused) {
    testing_support::TempDir dir;
    auto b = openBackend(dir.path());
    auto& db = b->database();
    const pf::Json values[] = {"caf\xe9", {{"text", "ok"}, {"more", {"\xff"}}}, {{"caf\xe9", 1}}, "\xed\xa0\x80"};
    for (const auto& v : values) {
        std::promise<pf::OptError> done;
        db.setValue(P("x"), v, [&](pf::OptError e) { done.set_value(e); });
        auto e = done.get_future().get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain, backend::db::kErrorDomain);
    }
    std::promise<pf::OptError> done;
    db.updateChildValues(P("x"), {{"a/caf\xe9", 1}}, [&](pf::OptError e) { done.set_value(e); });
    EXPECT_TRUE(done.get_future().get());
    db.setValue(P("x"), "caf\xc3\xa9");
    db.flush();
    EXPECT_EQ(db.value(P("x")), "caf\xc3\xa9");
    b.reset();
    EXPECT_EQ(openBackend(dir.path())->database().value(P("x")), "caf\xc3\xa9");
}
