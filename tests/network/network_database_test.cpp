// The network database transport against a small in-test server that speaks the event-stream protocol
// and lets each test put the faults where it wants them: an acknowledgement that overtakes its events,
// a session that ends while a write is on its way, a server that is away for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/loopback_server.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/json.h"

namespace {

using cloud::DatabaseRequest;
using cloud::DatabaseServerMessage;
using pf::tree::Path;
using namespace std::chrono_literals;

// One open event stream of the fake server.
struct FakeStream {
    std::string path;  // "/.session" or the listened location, "/a/b"
    std::deque<std::string> out;
    bool closed = false;
};

class FakeDatabaseServer {
public:
    // Answers a write; the default records it, commits it and sends its events at once.
    using WriteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeDatabaseServer() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& svr = loop_.server();
        // A thread per open stream: a member's forty listens and the session, with room for writes.
        svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
        svr.Get(R"(/\.session)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (down_) {
                res.status = 503;
                return;
            }
            auto stream = open("/.session");
            stream->out.push_back("event: session\ndata: {\"id\":\"s" + std::to_string(++sessions_) +
                                  "\",\"serverTime\":0,\"run\":\"r1\"}\n\n");
            serve(res, stream);
        });
        svr.Get(R"(/(.*)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            std::string path = "/" + std::string(req.matches[1]);
            if (down_) {
                res.status = 503;
                return;
            }
            if (int refusal = onListen ? onListen(path) : 0) {
                res.status = refusal;
                res.set_content(R"({"error":"refused here"})", "application/json");
                return;
            }
            auto stream = open(path);
            pf::Json data = values_.count(path) ? values_[path] : pf::Json();
            stream->out.push_back(event("put", "/", data, seq_));
            serve(res, stream);
        });
        auto write = [this](const httplib::Request& req, httplib::Response& res) {
            WriteHandler handler;
            {
                std::lock_guard lock(mutex_);
                if (down_) {
                    res.status = 503;
                    return;
                }
                handler = onWrite;
            }
            if (handler) return handler(req, res);
            commit(req, res);
        };
        svr.Put(R"(/(.*)\.json)", write);
        svr.Patch(R"(/(.*)\.json)", write);
        svr.Delete(R"(/(.*)\.json)", write);
        EXPECT_TRUE(loop_.start());
    }

    ~FakeDatabaseServer() {
        closeAll();
        loop_.stop();
    }

    std::string url() const { return loop_.url(""); }

    // Records the write and commits it: answers with its sequence number, and sends its put event to the
    // streams listening at its location, now or after eventDelay.
    void commit(const httplib::Request& req, httplib::Response& res, std::chrono::milliseconds eventDelay = 0ms) {
        std::string path = "/" + std::string(req.matches[1]);
        std::string text;
        std::uint64_t seq;
        {
            std::lock_guard lock(mutex_);
            seq = ++seq_;
            writes_.push_back(req.method + " " + path + " " + req.body);
            values_[path] = req.body.empty() ? pf::Json() : pf::Json::parse(req.body);
            text = event("put", "/", values_[path], seq);
        }
        auto send = [this, path, text] {
            std::lock_guard lock(mutex_);
            for (auto& s : streams_)
                if (s->path == path) s->out.push_back(text);
            changed_.notify_all();
        };
        if (eventDelay.count() == 0) {
            send();
        } else {
            std::thread([send, eventDelay] {
                std::this_thread::sleep_for(eventDelay);
                send();
            }).detach();
        }
        res.status = 204;
        res.set_header("X-Pendrake-Seq", std::to_string(seq));
    }

    // Ends the session streams (as when the server loses the client's connection).
    void endSessions() {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
            if (s->path == "/.session") s->closed = true;
        changed_.notify_all();
    }

    void setDown(bool down) {
        std::lock_guard lock(mutex_);
        down_ = down;
        if (down)
            for (auto& s : streams_) s->closed = true;
        changed_.notify_all();
    }

    void closeAll() { setDown(true); }

    // What a listen at path is sent first from now on.
    void setValue(const std::string& path, pf::Json value) {
        std::lock_guard lock(mutex_);
        values_[path] = std::move(value);
    }

    std::vector<std::string> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

    WriteHandler onWrite;
    // The status a listen's opening at path is answered with instead of its stream (0: the stream); called
    // under the server's lock.
    std::function<int(const std::string& path)> onListen;

private:
    static std::string event(const char* name, const char* path, const pf::Json& data, std::uint64_t seq) {
        return std::string("event: ") + name + "\nid: " + std::to_string(seq) +
               "\ndata: " + pf::Json{{"path", path}, {"data", data}}.dump() + "\n\n";
    }

    std::shared_ptr<FakeStream> open(const std::string& path) {
        auto s = std::make_shared<FakeStream>();
        s->path = path;
        streams_.push_back(s);
        return s;
    }

    void serve(httplib::Response& res, std::shared_ptr<FakeStream> stream) {
        res.set_chunked_content_provider("text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 50ms, [&] { return !stream->out.empty() || stream->closed; });
            while (!stream->out.empty()) {
                std::string text = std::move(stream->out.front());
                stream->out.pop_front();
                lock.unlock();
                if (!sink.write(text.data(), text.size())) return false;
                lock.lock();
            }
            if (stream->closed) {
                sink.done();
                return true;
            }
            return sink.is_writable();
        });
    }

    testing_support::LoopbackServer loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::map<std::string, pf::Json> values_;
    std::vector<std::string> writes_;
    std::uint64_t seq_ = 0;
    int sessions_ = 0;
    bool down_ = false;
};

// Plays the database client's part as the transport expects it: connects when the back end is
// available, listens again and sends its unanswered writes again, in order, on every new connection.
class ScriptedDatabaseClient : public cloud::DatabaseReceiver,
                               public std::enable_shared_from_this<ScriptedDatabaseClient> {
public:
    explicit ScriptedDatabaseClient(std::shared_ptr<cloud::DatabaseTransport> transport)
        : transport_(std::move(transport)) {}

    void start() {
        transport_->setReceiver(weak_from_this());
        std::lock_guard lock(mutex_);
        connectLocked();
    }

    void listen(const std::string& path) {
        std::lock_guard lock(mutex_);
        listens_.push_back(*Path::parse(path));
        if (connection_) sendListen(listens_.back());
    }

    // With a deadline, a write the client gives up then (and never sends again).
    void write(std::uint64_t id, const std::string& path, pf::Json value,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::lock_guard lock(mutex_);
        DatabaseRequest r;
        r.kind = DatabaseRequest::Kind::Write;
        r.requestId = id;
        r.ops = {{*Path::parse(path), std::move(value)}};
        r.deadline = deadline;
        pending_[id] = r;
        if (connection_) sendWrite(r);
    }

    void receive(const DatabaseServerMessage& m) override {
        std::lock_guard lock(mutex_);
        using K = DatabaseServerMessage::Kind;
        if (m.kind == K::BackendAvailable) {
            connectLocked();
        } else if (!connection_ || m.connection != *connection_) {
            // an earlier connection's
        } else if (m.kind == K::ConnectionLost) {
            connection_.reset();
            log_.push_back("lost");
        } else if (m.kind == K::Data) {
            if (m.listen) listenIdsSeen_.push_back(m.listen->toString() + " #" + std::to_string(m.listenId));
            for (const auto& [path, node] : m.changes)
                log_.push_back("data " + path.toString() + "=" + (node ? node->toJson().dump() : "null"));
        } else if (m.kind == K::ListenRevoked) {
            log_.push_back("revoked " + m.path.toString());
        } else if (m.kind == K::WriteResult) {
            pending_.erase(m.requestId);
            log_.push_back("ack " + std::to_string(m.requestId) + (m.error ? " " + m.error->description : ""));
        }
        changed_.notify_all();
    }

    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(log_); });
    }
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        return waitFor([&](const auto& log) { return std::find(log.begin(), log.end(), line) != log.end(); }, timeout);
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // "<listen> #<its number>" of each listen's data, as delivered.
    std::vector<std::string> listenIdsSeen() {
        std::lock_guard lock(mutex_);
        return listenIdsSeen_;
    }

private:
    void connectLocked() {
        if (connection_) return;
        connection_ = transport_->connect(std::nullopt);
        if (!connection_) return;
        log_.push_back("connected");
        for (const auto& p : listens_) sendListen(p);
        for (const auto& [id, r] : pending_) sendWrite(r);
    }
    void sendListen(const Path& p) {
        DatabaseRequest r;
        r.kind = DatabaseRequest::Kind::Listen;
        r.connection = *connection_;
        r.path = p;
        r.listenId = 100 + static_cast<std::uint64_t>(&p - listens_.data());
        transport_->send(r);
    }
    void sendWrite(DatabaseRequest r) {
        r.connection = *connection_;
        transport_->send(std::move(r));
    }

    std::shared_ptr<cloud::DatabaseTransport> transport_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint64_t> connection_;
    std::vector<Path> listens_;
    std::map<std::uint64_t, DatabaseRequest> pending_;
    std::vector<std::string> log_;
    std::vector<std::string> listenIdsSeen_;
};

class NetworkDatabaseTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedDatabaseClient> client(std::chrono::milliseconds ackWait = 3000ms) {
        cloud::NetworkOptions options;
        options.baseUrl = server_.url();
        options.ackWait = ackWait;
        options.reconnectMin = 50ms;
        options.reconnectMax = 200ms;
        auto made = std::make_shared<ScriptedDatabaseClient>(cloud::networkDatabase(options));
        made->start();
        return made;
    }

    FakeDatabaseServer server_;
};

std::size_t indexOf(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

// The server answers the write before its event reaches the stream: the client must still hear the data
// before the acknowledgement, or it drops its own write and shows the old value until the event comes.
TEST_F(NetworkDatabaseTest, AcknowledgementWaitsForTheEventsOfItsCommit) {
    server_.onWrite = [this](const httplib::Request& req, httplib::Response& res) { server_.commit(req, res, 300ms); };
    auto c = client();
    c->listen("/rooms/r1");
    ASSERT_TRUE(c->waitForLine("data /rooms/r1=null"));
    c->write(1, "/rooms/r1", "hello");
    ASSERT_TRUE(c->waitForLine("ack 1"));
    auto log = c->log();
    ASSERT_LT(indexOf(log, "data /rooms/r1=\"hello\""), log.size()) << ::testing::PrintToString(log);
    EXPECT_LT(indexOf(log, "data /rooms/r1=\"hello\""), indexOf(log, "ack 1")) << ::testing::PrintToString(log);
}

// Each listen's data names the listen it came by, with the number the client gave it: a client tells a
// stream it has ended from the one it holds now.
TEST_F(NetworkDatabaseTest, EachListensDataCarriesTheNumberItsListenWasGiven) {
    auto c = client();
    c->listen("/a");
    c->listen("/b");
    ASSERT_TRUE(c->waitForLine("data /a=null"));
    ASSERT_TRUE(c->waitForLine("data /b=null"));
    auto seen = c->listenIdsSeen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/a #100", "/b #101"}));
}

// A member's forty listens over HTTP/1.1, a connection each: all open at once (none waits for another's
// connection on the client's loop), and a write's acknowledgement waits for its listen's event.
TEST_F(NetworkDatabaseTest, FortyListensOpenAtOnceOverHttp11AndEachHearsItsWrites) {
    constexpr int kListens = 40;
    auto c = client();
    for (int i = 0; i < kListens; ++i) c->listen("/l/" + std::to_string(i));
    ASSERT_TRUE(c->waitFor(
        [&](const auto& log) {
            return std::count_if(log.begin(), log.end(), [](const std::string& line) {
                       return line.rfind("data /l/", 0) == 0 && line.find("=null") != std::string::npos;
                   }) == kListens;
        },
        30s))
        << ::testing::PrintToString(c->log());
    c->write(1, "/l/39", "last");
    ASSERT_TRUE(c->waitForLine("ack 1"));
    auto log = c->log();
    EXPECT_LT(indexOf(log, "data /l/39=\"last\""), indexOf(log, "ack 1")) << ::testing::PrintToString(log);
}

// A location whose data is larger than most events (a busy group's messages since the member last read)
// comes whole in its listen's first event, rather than failing the stream at every try.
TEST_F(NetworkDatabaseTest, AListensFirstDataLargerThanSixteenMegabytesComesWhole) {
    pf::Json messages = pf::Json::object();
    for (int i = 0; i < 20; ++i) messages["m" + std::to_string(100 + i)] = std::string(1024 * 1024, 'x');
    server_.setValue("/big", messages);
    auto c = client();
    c->listen("/big");
    EXPECT_TRUE(c->waitForLine("data /big=" + messages.dump(), 30s));
}

// A write to a location nobody listens to is acknowledged without waiting.
TEST_F(NetworkDatabaseTest, AcknowledgementOfAWriteNoListenSeesDoesNotWait) {
    auto c = client(5000ms);
    c->listen("/elsewhere");
    ASSERT_TRUE(c->waitForLine("data /elsewhere=null"));
    auto start = std::chrono::steady_clock::now();
    c->write(1, "/rooms/r1", "hello");
    ASSERT_TRUE(c->waitForLine("ack 1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The session ends while a write is on its way and the server then carries it out: the client, which
// sends it again on its next connection, must not have it carried out twice.
TEST_F(NetworkDatabaseTest, AWriteAnsweredAfterItsConnectionWasLostIsNotSentAgain) {
    std::atomic<int> writesSeen{0};
    server_.onWrite = [&](const httplib::Request& req, httplib::Response& res) {
        if (writesSeen++ == 0) {
            server_.endSessions();
            std::this_thread::sleep_for(500ms);  // the client hears the loss and connects again meanwhile
        }
        server_.commit(req, res);
    };
    auto c = client();
    ASSERT_TRUE(c->waitForLine("connected"));
    c->write(1, "/counter", 1);
    ASSERT_TRUE(c->waitForLine("lost"));
    ASSERT_TRUE(c->waitForLine("ack 1"));
    c->write(2, "/counter", 2);
    ASSERT_TRUE(c->waitForLine("ack 2"));
    EXPECT_EQ(server_.writes(), (std::vector<std::string>{"PUT /counter 1", "PUT /counter 2"}));
}

// While the server is away the client's writes wait; when it is back the client connects by itself,
// listens again and the writes arrive once each, in their order.
TEST_F(NetworkDatabaseTest, ReconnectsListensAgainAndSendsQueuedWritesOnceInOrder) {
    auto c = client();
    c->listen("/a");
    ASSERT_TRUE(c->waitForLine("data /a=null"));
    server_.setDown(true);
    ASSERT_TRUE(c->waitForLine("lost"));
    for (std::uint64_t id = 1; id <= 3; ++id) c->write(id, "/a", static_cast<int>(id));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(server_.writes().empty());
    server_.setDown(false);
    ASSERT_TRUE(c->waitForLine("ack 3"));
    EXPECT_EQ(server_.writes(), (std::vector<std::string>{"PUT /a 1", "PUT /a 2", "PUT /a 3"}));
    EXPECT_TRUE(c->waitForLine("data /a=3"));
    EXPECT_GE(server_.sessions(), 2);
}

// A write the client gives up at a deadline is not sent once the deadline has passed (it waited behind a
// slow one), and a slow answer to one is not waited for past it; neither costs the connection, and the
// writes after them go on. (What the server had received of one it may still apply.)
TEST_F(NetworkDatabaseTest, AWriteGivenUpAtItsDeadlineIsNotSentLateNorWaitedFor) {
    server_.onWrite = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.body == "1" || req.body == "4") std::this_thread::sleep_for(1500ms);
        server_.commit(req, res);
    };
    auto c = client();
    ASSERT_TRUE(c->waitForLine("connected"));
    auto soon = [] { return std::chrono::steady_clock::now() + 400ms; };
    c->write(1, "/w", 1);
    c->write(2, "/w", 2, soon());  // waits behind the slow first one past its deadline
    c->write(3, "/w", 3);
    ASSERT_TRUE(c->waitForLine("ack 3"));
    c->write(4, "/w", 4, soon());  // answered too late
    c->write(5, "/w", 5);
    ASSERT_TRUE(c->waitForLine("ack 5"));
    auto log = c->log();
    EXPECT_EQ(indexOf(log, "ack 2"), log.size()) << ::testing::PrintToString(log);
    EXPECT_EQ(indexOf(log, "ack 4"), log.size()) << ::testing::PrintToString(log);
    EXPECT_EQ(indexOf(log, "lost"), log.size()) << ::testing::PrintToString(log);
    // The fourth may still be being applied when the fifth is answered.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server_.writes().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto writes = server_.writes();
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, (std::vector<std::string>{"PUT /w 1", "PUT /w 3", "PUT /w 4", "PUT /w 5"}));
}

// A 503 to a write (the server cannot take it now, or the write's first sending is still being applied)
// is that write's answer, not the connection's: the client sends it again, with the same write id, on the
// same connection, whose listens stay open; one given a deadline is given up then, and the writes after it
// go on.
TEST_F(NetworkDatabaseTest, AWriteAnswered503GoesAgainOnTheSameConnection) {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> sendings;  // body: the write ids it was sent with
    server_.onWrite = [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            auto& ids = sendings[req.body];
            ids.push_back(req.get_header_value("X-Pendrake-Write-Id"));
            if (req.body == "2" || ids.size() < 3) {
                res.status = 503;
                res.set_content(R"({"error":"The back end is offline."})", "application/json");
                return;
            }
        }
        server_.commit(req, res);
    };
    auto c = client();
    c->listen("/a");
    ASSERT_TRUE(c->waitForLine("data /a=null"));
    c->write(1, "/a", 1);
    ASSERT_TRUE(c->waitForLine("ack 1"));
    c->write(2, "/a", 2, std::chrono::steady_clock::now() + 300ms);  // refused until its deadline
    c->write(3, "/a", 3);
    ASSERT_TRUE(c->waitForLine("ack 3"));
    auto log = c->log();
    EXPECT_EQ(indexOf(log, "lost"), log.size()) << ::testing::PrintToString(log);
    EXPECT_EQ(indexOf(log, "ack 2"), log.size()) << ::testing::PrintToString(log);
    EXPECT_EQ(server_.sessions(), 1);
    EXPECT_EQ(server_.writes(), (std::vector<std::string>{"PUT /a 1", "PUT /a 3"}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(sendings["1"].size(), 3u);
    EXPECT_FALSE(sendings["1"][0].empty());
    EXPECT_EQ(sendings["1"][0], sendings["1"][2]);
}

// A listen's opening answered "not now" (the request came too slowly, too many requests, the server failed
// or a proxy before it did) opens again: refused for good, one conversation's messages stopped coming on
// the device while every other listen went on. Only an answer that the listen itself is wrong or not
// allowed ends it.
TEST_F(NetworkDatabaseTest, AListenAnsweredNotNowOpensAgainAndOnlyARefusalEndsIt) {
    struct Case {
        int status;
        bool opensAgain;
    } cases[] = {{408, true}, {429, true}, {500, true}, {502, true}, {503, true}, {504, true},
                 {400, false}, {403, false}, {404, false}};
    std::mutex mutex;
    std::set<std::string> answered;  // listens refused once already
    server_.onListen = [&](const std::string& path) {
        std::lock_guard lock(mutex);
        if (path.rfind("/s", 0) != 0 || !answered.insert(path).second) return 0;
        return std::stoi(path.substr(2));
    };
    auto c = client();
    for (const auto& k : cases) c->listen("/s" + std::to_string(k.status));
    for (const auto& k : cases) {
        const std::string path = "/s" + std::to_string(k.status);
        if (k.opensAgain) {
            EXPECT_TRUE(c->waitForLine("data " + path + "=null")) << k.status << " " << ::testing::PrintToString(c->log());
        } else {
            EXPECT_TRUE(c->waitForLine("revoked " + path)) << k.status << " " << ::testing::PrintToString(c->log());
        }
    }
    // Later writes reach the listens that opened again.
    c->write(1, "/s408", "hello");
    EXPECT_TRUE(c->waitForLine("data /s408=\"hello\""));
    auto log = c->log();
    for (const auto& k : cases) {
        const std::string path = "/s" + std::to_string(k.status);
        EXPECT_EQ(indexOf(log, "revoked " + path) < log.size(), !k.opensAgain) << k.status;
        EXPECT_EQ(indexOf(log, "data " + path + "=null") < log.size(), k.opensAgain) << k.status;
    }
}

}  // namespace
