// Who answers a write, and when: only once its commit is done (refused when the commit failed), each on
// its own request (in order on an HTTP/1.1 connection, on its stream over HTTP/2), and a client gone
// before its answer leaves its turn to its other requests; a write taken on the I/O thread that finds the
// engine busy is handed to the thread that holds it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "backend/database_engine.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedWriteAnswers);

// The engine's commits: held while shut, failing (as on a full disk) while failing.
class WriteCommitGate {
public:
    std::function<pf::OptError()> fault() {
        return [this]() -> pf::OptError {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --held_;
            if (failing_) return backend::db::makeError(backend::db::kErrorUnavailable, "database or disk is full");
            return std::nullopt;
        };
    }
    void shut() { set(false, failing_); }
    void open(bool failing = false) { set(true, failing); }
    // A commit is held.
    bool holds() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_ > 0; });
    }

private:
    void set(bool open, bool failing) {
        std::lock_guard lock(mutex_);
        open_ = open;
        failing_ = failing;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true, failing_ = false;
    int held_ = 0;
};

// A write on a connection of its own, its answer read later.
class PendingWriteAnswer {
public:
    PendingWriteAnswer(int port, const std::string& target, const std::string& body) {
        if (currentTransport() == Transport::Http2) {
            h2_ = std::make_unique<h2_wire::Connection>(port);
            id_ = h2_->submit("PUT", target, body);
        } else {
            raw_ = std::make_unique<raw_http::RawConnection>(port);
            raw_->send("PUT " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
        }
    }
    // The answer's status; 0 when none came within limit.
    int status(std::chrono::milliseconds limit = 20s) {
        if (h2_) {
            h2_->pumpUntil([&] { return h2_->stream(id_).status != 0 || h2_->stream(id_).ended; }, limit);
            return h2_->stream(id_).status;
        }
        auto until = std::chrono::steady_clock::now() + limit;
        while (got_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
            got_ += raw_->readSome(10ms);
        return raw_http::statusOf(got_);
    }
    // The connection is lost, its answer not read.
    void drop() {
        h2_.reset();
        raw_.reset();
    }

private:
    std::unique_ptr<h2_wire::Connection> h2_;
    std::int32_t id_ = 0;
    std::unique_ptr<raw_http::RawConnection> raw_;
    std::string got_;
};

pf::Json writtenValue(ServedFixture& f, const std::string& path) {
    return f.backend().database().value(*pf::tree::Path::parse(path));
}

template <class Pred>
bool untilTrue(Pred pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_P(ServedWriteAnswers, AWriteIsAnsweredOnlyOnceItsCommitIsDoneAndRefusedWhenItFailed) {
    WriteCommitGate gate;
    ServedFixture f({}, ServedData::TestRules, ServedScheme::Http,
                    [&](backend::BackendOptions& options) { options.commitFault = gate.fault(); });
    const std::string target = "/public/a.json?auth=" + f.annaToken;
    gate.shut();
    PendingWriteAnswer first(f.port(), target, "1");
    ASSERT_TRUE(gate.holds());
    EXPECT_EQ(first.status(50ms), 0) << "answered before its commit";
    gate.open();
    EXPECT_EQ(first.status(), 200);
    gate.open(true);
    PendingWriteAnswer refused(f.port(), target, "2");
    EXPECT_EQ(refused.status(), 503);
    gate.open();
    EXPECT_EQ(writtenValue(f, "public/a"), 1);
}

// Two writes of one address while their commits are held: the client of one goes away; once the commits
// are done, its turn is free again (with two turns per address, two more writes then run at once).
TEST_P(ServedWriteAnswers, AClientGoneBeforeItsAnswerLeavesItsTurnToTheOthers) {
    WriteCommitGate gate;
    ServedFixture f(
        [](const std::string& folder) {
            backend::SettingsFile::open(folder)->updateSection("served", {{"max_handlers_per_client", 2}});
        },
        ServedData::TestRules, ServedScheme::Http,
        [&](backend::BackendOptions& options) { options.commitFault = gate.fault(); });
    const std::string auth = "?auth=" + f.annaToken;
    gate.shut();
    PendingWriteAnswer gone(f.port(), "/public/gone.json" + auth, "1");
    PendingWriteAnswer kept(f.port(), "/public/kept.json" + auth, "2");
    ASSERT_TRUE(untilTrue([&] { return writtenValue(f, "public/gone") == 1 && writtenValue(f, "public/kept") == 2; }));
    gone.drop();
    gate.open();
    EXPECT_EQ(kept.status(), 200);
    gate.shut();
    PendingWriteAnswer third(f.port(), "/public/third.json" + auth, "3");
    PendingWriteAnswer fourth(f.port(), "/public/fourth.json" + auth, "4");
    EXPECT_TRUE(untilTrue([&] { return writtenValue(f, "public/third") == 3 && writtenValue(f, "public/fourth") == 4; }))
        << "a turn was kept by the client gone";
    gate.open();
    EXPECT_EQ(third.status(), 200);
    EXPECT_EQ(fourth.status(), 200);
    EXPECT_EQ(writtenValue(f, "public/gone"), 1);
}

// Writes sent at once on one connection (pipelined over HTTP/1.1, streams over HTTP/2): each answer is its
// own write's, and over HTTP/1.1 they come in the order asked.
TEST_P(ServedWriteAnswers, WritesSentAtOnceOnOneConnectionAreEachAnsweredAsTheirOwn) {
    ServedFixture f;
    constexpr int kWrites = 40;
    auto target = [&](int i) { return "/public/many/" + std::to_string(i % 3) + ".json?auth=" + f.annaToken; };
    std::vector<std::string> bodies;
    if (currentTransport() == Transport::Http2) {
        h2_wire::Connection c(f.port());
        std::vector<std::int32_t> ids;
        for (int i = 0; i < kWrites; ++i) ids.push_back(c.submit("PUT", target(i), std::to_string(i)));
        ASSERT_TRUE(c.pumpUntil([&] {
            return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return c.stream(id).ended; });
        }));
        for (auto id : ids) bodies.push_back(std::to_string(c.stream(id).status) + " " + c.stream(id).body);
    } else {
        raw_http::RawConnection c(f.port());
        std::string burst;
        for (int i = 0; i < kWrites; ++i)
            burst += "PUT " + target(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(std::to_string(i).size()) +
                     (i + 1 == kWrites ? "\r\nConnection: close" : "") + "\r\n\r\n" + std::to_string(i);
        ASSERT_TRUE(c.send(burst));
        std::string all = c.readUntilClosed(20s);
        for (std::size_t at = 0; at < all.size() && bodies.size() < kWrites;) {
            auto reply = parseReply(all.substr(at));
            auto end = all.find("\r\n\r\n", at);
            if (reply.status == 0 || end == std::string::npos) break;
            bodies.push_back(std::to_string(reply.status) + " " + reply.body);
            at = end + 4 + reply.body.size();
        }
    }
    ASSERT_EQ(bodies.size(), std::size_t(kWrites));
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(bodies[std::size_t(i)], "200 " + std::to_string(i));
}

// Writes taken on the I/O thread (one here) while another thread holds the engine's tree lock are handed
// to that thread, to be applied as it lets go: the I/O thread meanwhile answers another write, refused at
// once; once the lock is free they are answered, in the order asked over HTTP/1.1, and applied in it.
TEST_P(ServedWriteAnswers, WritesThatFindTheTreeLockHeldAreAnsweredInTheirOrderOnceItIsFree) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"io_threads", 1}});
    });
    auto target = [&](const std::string& name) { return "/public/" + name + ".json?auth=" + f.annaToken; };
    std::promise<void> held, release;
    std::thread holder([&] {
        f.backend().database().runTransaction(*pf::tree::Path::parse("public/held"),
                                              [&](const pf::Json&) -> std::optional<pf::Json> {
                                                  held.set_value();
                                                  release.get_future().wait();
                                                  return 1;
                                              });
    });
    held.get_future().wait();
    int refusedMeanwhile = 0;
    std::vector<std::string> answers;
    if (currentTransport() == Transport::Http2) {
        h2_wire::Connection c(f.port());
        std::vector<std::int32_t> ids{c.submit("PUT", target("order"), "1"), c.submit("PUT", target("order"), "2")};
        auto bad = c.submit("PUT", target("bad"), "{");
        c.pumpUntil([&] { return c.stream(bad).ended; }, 20s);
        refusedMeanwhile = c.stream(bad).status;
        release.set_value();
        c.pumpUntil([&] { return c.stream(ids[0]).ended && c.stream(ids[1]).ended; }, 20s);
        for (auto id : ids) answers.push_back(std::to_string(c.stream(id).status) + " " + c.stream(id).body);
    } else {
        raw_http::RawConnection c(f.port());
        auto put = [&](const std::string& body, const char* more) {
            return "PUT " + target("order") + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                   more + "\r\n\r\n" + body;
        };
        c.send(put("1", "") + put("2", "\r\nConnection: close"));
        PendingWriteAnswer bad(f.port(), target("bad"), "{");
        refusedMeanwhile = bad.status();
        release.set_value();
        std::string all = c.readUntilClosed(20s);
        for (std::size_t at = 0; at < all.size();) {
            auto reply = parseReply(all.substr(at));
            auto end = all.find("\r\n\r\n", at);
            if (reply.status == 0 || end == std::string::npos) break;
            answers.push_back(std::to_string(reply.status) + " " + reply.body);
            at = end + 4 + reply.body.size();
        }
    }
    holder.join();
    EXPECT_EQ(refusedMeanwhile, 400) << "the I/O thread waited for the lock";
    EXPECT_EQ(answers, (std::vector<std::string>{"200 1", "200 2"}));
    // (Streams of one connection are not ordered among themselves.)
    if (currentTransport() != Transport::Http2) {
        EXPECT_EQ(writtenValue(f, "public/order"), 2);
    }
}

}  // namespace
