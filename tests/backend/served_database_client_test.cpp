// Members' database clients over the network transport against the served back
// end: what the client promises about order and exactly-once holds end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "backend/inprocess_transport.h"
#include "platform/cloud/database_wire.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/date.h"
#include "platform/http/media_origins.h"
#include "platform/http/trust.h"
#include "raw_http.h"
#include "lost_answer.h"
#include "serve_process.h"
#include "support/open_connections.h"
#include "served_wire.h"

using namespace served_wire;

namespace {

// Over HTTP/1.1 on a plain port (a connection per stream), and over HTTP/2 on a TLS port (agreed in the
// handshake: one connection for all of a client's streams).
class ServedDatabaseClientOverEach : public testing::TestWithParam<ServedScheme> {
protected:
    static ServedScheme scheme() { return GetParam(); }
    // A member's client of the fixture's server, trusting its certificate.
    static std::shared_ptr<cloud::Database> member(const ServedFixture& f, const std::string& uid, const std::string& token) {
        return connectedNetworkMember(f.baseUrl(), uid, token,
                                      [&](cloud::NetworkOptions& o) { o.caFile = f.authority(); });
    }
};
INSTANTIATE_TEST_SUITE_P(Wire, ServedDatabaseClientOverEach, testing::Values(ServedScheme::Http, ServedScheme::Https),
                         [](const auto& info) { return info.param == ServedScheme::Http ? "Http1" : "Http2"; });

// A member's client reaches the server through a proxy that injects faults, over HTTP/1.1 or over HTTP/2.
class ServedDatabaseClientThroughProxy : public testing::TestWithParam<ProxyWire> {
protected:
    static ProxyWire wire() { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Wire, ServedDatabaseClientThroughProxy, testing::Values(ProxyWire::Http1, ProxyWire::Http2),
                         proxyWireName);

// /public/a and /public/a/b are each listened on a stream of their own while
// another member writes a/b 1..300: neither observer ever sees it go back.
TEST_P(ServedDatabaseClientOverEach, NestedListensNeverSeeAValueGoBack) {
    ServedFixture f({}, ServedData::TestRules, scheme());
    auto anna = member(f, f.annaUid, f.annaToken);
    auto bruno = member(f, f.brunoUid, f.brunoToken);
    ASSERT_TRUE(anna && bruno);
    auto number = [](const pf::Json& v) { return v.is_number() ? v.get<std::int64_t>() : -1; };
    std::vector<std::int64_t> atA, atB;
    auto a = anna->referenceWithPath("public/a");
    a.observeEventType(cloud::DataEventType::Value,
                       [&](const cloud::DataSnapshot& s) { atA.push_back(number(s.childSnapshotForPath("b").value())); });
    a.child("b").observeEventType(cloud::DataEventType::Value,
                                  [&](const cloud::DataSnapshot& s) { atB.push_back(number(s.value())); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !atA.empty() && !atB.empty(); }, std::chrono::seconds(20)));
    const int writes = 300;
    for (int n = 1; n <= writes; ++n) bruno->referenceWithPath("public/a/b").setValue(n);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return atA.back() == writes && atB.back() == writes; },
                                          std::chrono::seconds(60)));
    EXPECT_TRUE(std::is_sorted(atA.begin(), atA.end())) << ::testing::PrintToString(atA);
    EXPECT_TRUE(std::is_sorted(atB.begin(), atB.end())) << ::testing::PrintToString(atB);
    anna.reset();
    bruno.reset();
    pf::MainRunLoop::drain();
}

// A location larger than the largest event a listen takes (a group's texts past 64 MiB; here a bound of
// 64 KiB, pieces of 16 KiB): the server sends its first data in pieces and the client shows it whole, once.
// A member starts listening (or reads once) while another one writes into the location; or the listen's
// connection is cut in the middle of the pieces and opened again. Either way the first view holds every
// child, each once, and no view ever holds part of the first data.
constexpr std::size_t kListenBound = 64 * 1024;

void piecesOfSixteenKiB(const std::string& folder) {
    backend::SettingsFile::open(folder)->updateSection("served", {{"listen_piece_bytes", 16 * 1024}});
}

pf::Json textsOf(int count, std::size_t bytes) {
    pf::Json texts = pf::Json::object();
    for (int t = 1; t <= count; ++t)
        texts["m" + std::to_string(1000 + t)] = {{"t", t}, {"text", std::string(bytes, 'x')}};
    return texts;
}

TEST_P(ServedDatabaseClientThroughProxy, ALocationLargerThanAListensEventIsAnsweredWholeAndOnce) {
    enum class Meanwhile { Nothing, AnotherMemberWrites, ConnectionCut };
    struct Case {
        const char* name;
        int texts;
        Meanwhile meanwhile;
        bool once;  // a one-shot read rather than a listen
    };
    const Case cases[] = {
        {"a listen", 5, Meanwhile::Nothing, false},
        {"a one-shot read", 5, Meanwhile::Nothing, true},
        // 12 MiB: more than the sockets between hold, so the server is in the middle of its pieces.
        {"a listen while another member writes", 600, Meanwhile::AnotherMemberWrites, false},
        {"a listen cut in the middle of its pieces", 5, Meanwhile::ConnectionCut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedFixture f(piecesOfSixteenKiB);
        const pf::Json texts = textsOf(c.texts, 20 * 1024);
        f.backend().database().setValue(*pf::tree::Path::parse("public/chat"), texts);
        f.backend().database().flush();
        AnswerLosingProxy proxy(f.port(), wire());
        // Past the middle of the second piece (each text goes alone, being larger than a piece).
        if (c.meanwhile == Meanwhile::ConnectionCut) proxy.cutNextAnswerAfter("GET /public/chat.json", 30 * 1024);
        if (c.meanwhile == Meanwhile::AnotherMemberWrites)
            proxy.holdNextAnswerAfter("GET /public/chat.json", 30 * 1024);
        auto anna = memberThrough(proxy, f.annaUid, f.annaToken,
                                  [&](cloud::NetworkOptions& o) { o.maxListenEventBytes = kListenBound; });
        auto bruno = connectedNetworkMember("http://127.0.0.1:" + std::to_string(f.port()), f.brunoUid, f.brunoToken);
        ASSERT_TRUE(anna && bruno);
        auto chat = anna->referenceWithPath("public/chat");

        std::vector<pf::Json> views;
        std::map<std::string, int> added;
        auto record = [&](const cloud::DataSnapshot& s) { views.push_back(s.value()); };
        if (c.once) {
            chat.observeSingleEventOfType(cloud::DataEventType::Value, record);
        } else {
            chat.observeEventType(cloud::DataEventType::Value, record);
            chat.observeEventType(cloud::DataEventType::ChildAdded,
                                  [&](const cloud::DataSnapshot& s) { ++added[s.key()]; });
        }
        // Another member's texts, one after the other, while the pieces wait for the reader.
        const int written = c.meanwhile == Meanwhile::AnotherMemberWrites ? 30 : 0;
        if (written) {
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return proxy.answerHeld(); }, std::chrono::seconds(60)));
        }
        int answered = 0;
        for (int n = 1; n <= written; ++n)
            bruno->referenceWithPath("public/chat/w" + std::to_string(100 + n))
                .setValue({{"t", 1000 + n}, {"text", "hello"}},
                          [&](const pf::OptError&, const cloud::DatabaseReference&) { ++answered; });
        if (written) {
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answered == written; }, std::chrono::seconds(60)));
            EXPECT_TRUE(views.empty());
            proxy.releaseAnswer();
        }
        ASSERT_TRUE(
            pf::MainRunLoop::runUntil([&] { return !views.empty() && answered == written; }, std::chrono::seconds(60)));
        // The last of them, and then a last text, is what ends the wait: no timing is assumed.
        bruno->referenceWithPath("public/chat/z").setValue({{"t", 9999}, {"text", "last"}});
        if (!c.once) {
            ASSERT_TRUE(
                pf::MainRunLoop::runUntil([&] { return views.back().contains("z"); }, std::chrono::seconds(60)));
        }

        const pf::Json& first = views.front();
        ASSERT_TRUE(first.is_object());
        // Every text there was before the listen, none left out; another member's writes are a run from the
        // first (each commit is in the first data or comes after it, never lost between).
        for (const auto& [key, text] : texts.items()) EXPECT_EQ(first.value(key, pf::Json()), text) << key;
        int inFirst = 0;
        while (inFirst < written && first.contains("w" + std::to_string(101 + inFirst))) ++inFirst;
        EXPECT_EQ(first.size(), texts.size() + std::size_t(inFirst));
        if (written) {
            EXPECT_EQ(inFirst, 0);  // they came after its first piece had gone
        }
        if (c.once) {
            EXPECT_EQ(views.size(), 1u);
        } else {
            // One view of each commit after the first data, none of part of it.
            for (const auto& v : views) EXPECT_GE(v.size(), texts.size() + std::size_t(inFirst));
            EXPECT_EQ(views.size(), std::size_t(1 + written - inFirst + 1));
            EXPECT_EQ(views.back().size(), texts.size() + std::size_t(written) + 1);
            EXPECT_EQ(added.size(), texts.size() + std::size_t(written) + 1);
            for (const auto& [key, times] : added) EXPECT_EQ(times, 1) << key;
        }
        if (c.meanwhile == Meanwhile::ConnectionCut) {
            EXPECT_TRUE(proxy.answerCut());
            EXPECT_GE(proxy.requestsSeen("GET /public/chat.json"), 2);
        }
        anna.reset();
        bruno.reset();
        pf::MainRunLoop::drain();
    }
}

// A location shown through one bounded or limited query (a group's newest texts, a page before the oldest
// one shown) asks the server for that window only: its first data stays within the listen's bound (64 KiB)
// however large the location (800 KiB), children of one ordered value are told apart by key as on the
// device, and a change sends what entered or left the window.
TEST(ServedDatabaseClient, AListenOfOneQueryCarriesItsWindowOnly) {
    ServedFixture f;
    pf::Json texts = textsOf(80, 10 * 1024);
    for (const char* key : {"m1078", "m1079", "m1080"}) texts[key]["t"] = 78;  // one time, three keys
    f.backend().database().setValue(*pf::tree::Path::parse("public/chat"), texts);
    f.backend().database().flush();
    auto anna = connectedNetworkMember(f.baseUrl(), f.annaUid, f.annaToken,
                                       [&](cloud::NetworkOptions& o) { o.maxListenEventBytes = kListenBound; });
    auto bruno = connectedNetworkMember(f.baseUrl(), f.brunoUid, f.brunoToken);
    ASSERT_TRUE(anna && bruno);
    const auto byTime = anna->referenceWithPath("public/chat").queryOrderedByChild("t");
    using Keys = std::vector<std::string>;
    struct Case {
        const char* name;
        cloud::DatabaseQuery query;
        Keys first;
        bool showsNewOnes;
        Keys leaving;  // once a new one came
    };
    const Case cases[] = {
        {"the newest two", byTime.queryLimitedToLast(2), {"m1079", "m1080"}, true, {"m1079"}},
        // The first case's new text (n101) is there by now.
        {"after a key among equal times", byTime.queryStartingAfterValue(78, "m1078"), {"m1079", "m1080", "n101"},
         true, {}},
        {"a page before a key among equal times", byTime.queryEndingBeforeValue(78, "m1080").queryLimitedToLast(3),
         {"m1077", "m1078", "m1079"}, false, {}},
    };
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keys added, removed;
        bool cancelled = false;
        c.query.observeEventType(
            cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s) { added.push_back(s.key()); },
            [&](const pf::Error&) { cancelled = true; });
        c.query.observeEventType(cloud::DataEventType::ChildRemoved,
                                 [&](const cloud::DataSnapshot& s) { removed.push_back(s.key()); });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return added.size() >= c.first.size() || cancelled; },
                                              std::chrono::seconds(60)));
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(added, c.first);
        if (c.showsNewOnes) {
            const std::string key = "n" + std::to_string(100 + ++written);
            bruno->referenceWithPath("public/chat/" + key).setValue({{"t", 1000 + written}, {"text", "hello"}});
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return added.back() == key; }, std::chrono::seconds(60)));
            EXPECT_EQ(added.size(), c.first.size() + 1);
            EXPECT_EQ(removed, c.leaving);
        }
        c.query.removeAllObservers();
    }
    // A page read once while the newest are listened to is a read of that window: the listen stays one of
    // its own window (all of the location would pass its bound and end it).
    Keys newest;
    bool cancelled = false;
    const auto live = byTime.queryLimitedToLast(2);
    live.observeEventType(
        cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s) { newest.push_back(s.key()); },
        [&](const pf::Error&) { cancelled = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newest.size() >= 2 || cancelled; }, std::chrono::seconds(60)));
    std::optional<pf::Json> page;
    byTime.queryEndingBeforeValue(78, "m1079")
        .queryLimitedToLast(2)
        .observeSingleEventOfType(
            cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) { page = s.value(); },
            [&](const pf::Error&) { cancelled = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return page || cancelled; }, std::chrono::seconds(60)));
    ASSERT_TRUE(page && page->is_object());
    Keys paged;
    for (const auto& [key, text] : page->items()) paged.push_back(key);
    EXPECT_EQ(paged, (Keys{"m1077", "m1078"}));
    bruno->referenceWithPath("public/chat/z").setValue({{"t", 5000}, {"text", "last"}});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newest.back() == "z" || cancelled; }, std::chrono::seconds(60)));
    EXPECT_FALSE(cancelled);
    anna.reset();
    bruno.reset();
    pf::MainRunLoop::drain();
}

// Two queries of one location (a group's newest texts, and the receipts from the oldest text shown) are each
// a listen of its own window: neither passes the listen's bound (64 KiB) however large the location (800 KiB),
// a change of a child in one window only reaches its view, a child that left one window but not the other
// stays held, and the first window goes on when the second ends.
TEST_P(ServedDatabaseClientOverEach, QueriesOfOneLocationListenEachToItsOwnWindow) {
    ServedFixture f({}, ServedData::TestRules, scheme());
    f.backend().database().setValue(*pf::tree::Path::parse("public/chat"), textsOf(80, 10 * 1024));
    f.backend().database().flush();
    auto anna = connectedNetworkMember(f.baseUrl(), f.annaUid, f.annaToken, [&](cloud::NetworkOptions& o) {
        o.caFile = f.authority();
        o.maxListenEventBytes = kListenBound;
    });
    auto bruno = member(f, f.brunoUid, f.brunoToken);
    ASSERT_TRUE(anna && bruno);
    const auto byTime = anna->referenceWithPath("public/chat").queryOrderedByChild("t");
    using Keys = std::vector<std::string>;
    Keys newest, left, changed;
    std::map<std::string, pf::Json> receipts;
    bool cancelled = false;
    auto cancel = [&](const pf::Error&) { cancelled = true; };
    const auto live = byTime.queryLimitedToLast(2);
    live.observeEventType(
        cloud::DataEventType::ChildAdded, [&](const cloud::DataSnapshot& s) { newest.push_back(s.key()); }, cancel);
    live.observeEventType(cloud::DataEventType::ChildRemoved, [&](const cloud::DataSnapshot& s) { left.push_back(s.key()); });
    live.observeEventType(cloud::DataEventType::ChildChanged,
                          [&](const cloud::DataSnapshot& s) { changed.push_back(s.key()); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newest.size() >= 2 || cancelled; }, std::chrono::seconds(60)));
    const auto watched = byTime.queryStartingAtValue(78, "m1078");
    auto read = [&](const cloud::DataSnapshot& s) { receipts[s.key()] = s.childSnapshotForPath("read").value(); };
    auto added = watched.observeEventType(cloud::DataEventType::ChildAdded, read, cancel);
    auto updated = watched.observeEventType(cloud::DataEventType::ChildChanged, read, cancel);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return receipts.size() >= 3 || cancelled; }, std::chrono::seconds(60)));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(newest, (Keys{"m1079", "m1080"}));
    EXPECT_EQ(receipts.size(), 3u);

    // A receipt of a text older than the newest reaches the receipts only.
    bruno->referenceWithPath("public/chat/m1078/read").setValue(true);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return receipts["m1078"] == true; }, std::chrono::seconds(60)));
    // A new text: it enters both windows, and m1079 leaves the newest but stays in the receipts' window.
    bruno->referenceWithPath("public/chat/n101").setValue({{"t", 1001}, {"text", "hello"}});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newest.back() == "n101" && receipts.count("n101"); },
                                          std::chrono::seconds(60)));
    EXPECT_EQ(left, (Keys{"m1079"}));
    bruno->referenceWithPath("public/chat/m1079/read").setValue(true);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return receipts["m1079"] == true; }, std::chrono::seconds(60)));
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);

    watched.removeObserverWithHandle(added);
    watched.removeObserverWithHandle(updated);
    bruno->referenceWithPath("public/chat/n102").setValue({{"t", 1002}, {"text", "again"}});
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return newest.back() == "n102" || cancelled; }, std::chrono::seconds(60)));
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(left, (Keys{"m1079", "m1080"}));
    anna.reset();
    bruno.reset();
    pf::MainRunLoop::drain();
}

// A large compare-and-set (a transaction) is on its way when the connection is
// cut, 20 ms after the client handed it over: the client keeps it and sends it
// again under the same request id, so it completes once, successfully, and the
// back end applies it once.
TEST_P(ServedDatabaseClientThroughProxy, ATransactionCutOffOnItsWayCompletesOnceAndAppliesOnce) {
    ServedFixture f;
    AnswerLosingProxy proxy(f.port(), wire());
    struct Cut {
        const char* name;
        std::function<void(cloud::Database&)> cut;
    };
    std::vector<Cut> cuts = {
        {"going offline", [](cloud::Database& db) { db.goOffline(), db.goOnline(); }},
        {"the session ending", [&](cloud::Database&) { proxy.endSessions(); }},
    };
    const std::string blob(8 * 1024 * 1024, 'x');
    int n = 0;
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        auto db = memberThrough(proxy, f.annaUid, f.annaToken);
        ASSERT_TRUE(db);
        std::string path = "users/" + f.annaUid + "/t" + std::to_string(n++);
        int completions = 0;
        bool committed = false;
        pf::OptError error;
        db->referenceWithPath(path).runTransactionBlock(
            [&](cloud::MutableData& data) {
                std::int64_t runs = data.value().is_object() ? data.value().value("n", 0) : 0;
                data.setValue({{"n", runs + 1}, {"blob", blob}});
                return cloud::TransactionResult::successWithValue(data);
            },
            [&](const pf::OptError& e, bool ok, const std::optional<cloud::DataSnapshot>&) {
                ++completions;
                committed = ok;
                error = e;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.cut(*db);
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return completions > 0; }, std::chrono::seconds(60)));
        // A second completion would follow its first at once.
        pf::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(committed);
        EXPECT_FALSE(error) << error->description;
        EXPECT_EQ(f.backend().database().value(*pf::tree::Path::parse(path + "/n")), 1);
        db.reset();
        pf::MainRunLoop::drain();
    }
}

// A served back end whose process is frozen (kill -STOP: alive, its sockets
// open, nothing answered) is noticed within 20 s, and a write sent only while
// connected, made 3 s into the freeze, fails within 20 s and is never sent again.
// Once the server resumes, what it had received of it shows at most once, and the
// next write goes through.
TEST_P(ServedDatabaseClientThroughProxy, AFrozenServerIsNoticedAndAGuardedWriteFailsInTime) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    serve_process::PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    const std::string& uid = data.uid;
    const std::string& token = data.token;
    serve_process::ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = serve.firstLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve.errorText();
    int port = serve_process::portOf(line);
    AnswerLosingProxy proxy(port, wire());  // counts the writes sent
    auto writer = memberThrough(proxy, uid, token);
    auto reader = connectedNetworkMember("http://127.0.0.1:" + std::to_string(port), uid, token);
    ASSERT_TRUE(writer && reader);
    auto connected = std::make_shared<bool>(true);
    writer->referenceWithPath(".info/connected")
        .observeEventType(cloud::DataEventType::Value,
                          [connected](const cloud::DataSnapshot& s) { *connected = s.value() == true; });
    auto notes = "apps/chat/users/" + uid + "/notes";
    std::map<std::string, int> arrived;
    reader->referenceWithPath(notes).observeEventType(cloud::DataEventType::ChildAdded,
                                                      [&](const cloud::DataSnapshot& s) { ++arrived[s.key()]; });
    pf::MainRunLoop::runFor(pf::Millis(500));

    ASSERT_TRUE(serve.freeze());
    auto frozenAt = Clock::now();
    pf::MainRunLoop::runFor(pf::Millis(3000));
    auto first = writer->referenceWithPath(notes).childByAutoId();
    int writesBefore = proxy.writesSeen();
    std::optional<pf::OptError> failed;
    auto sentAt = Clock::now();
    first.updateChildValuesWhileConnected({{"text", "while frozen"}}, 15s,
                                          [&](const pf::OptError& e, const auto&) { failed = e; });
    bool told = pf::MainRunLoop::runUntil([&] { return failed.has_value(); }, 20s);
    auto toldAfter = Clock::now() - sentAt;
    bool noticed = pf::MainRunLoop::runUntil([&] { return !*connected; }, std::chrono::duration_cast<pf::Millis>(20s - (Clock::now() - frozenAt)));
    auto noticedAfter = Clock::now() - frozenAt;
    ::kill(serve.pid(), SIGCONT);
    ASSERT_TRUE(told) << "no failure 20 s after sending";
    ASSERT_TRUE(*failed);
    EXPECT_EQ((*failed)->code, pf::tree::kErrorDisconnected);
    EXPECT_TRUE(noticed) << "still connected 20 s into the freeze";
    std::printf("frozen server noticed after %.1f s; guarded write failed %.1f s after it was sent\n",
                std::chrono::duration<double>(noticedAfter).count(), std::chrono::duration<double>(toldAfter).count());

    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return *connected; }, 30s));
    auto second = writer->referenceWithPath(notes).childByAutoId();
    std::optional<pf::OptError> sent;
    second.updateChildValuesWhileConnected({{"text", "after"}}, 15s,
                                           [&](const pf::OptError& e, const auto&) { sent = e; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return sent.has_value() && arrived.count(second.key()); }, 30s));
    EXPECT_FALSE(*sent);
    EXPECT_LE(arrived[first.key()], 1);
    EXPECT_EQ(proxy.writesSeen() - writesBefore, 2);  // the one given up was never sent again
    writer.reset();
    reader.reset();
    pf::MainRunLoop::drain();
}

// A write that carries its deadline (X-Pendrake-Write-Deadline, the server's clock) and is taken whole by a
// server that is then frozen: resumed after the deadline, the server refuses it (408) and applies nothing,
// so a client that gave it up and told its member it failed was right; resumed before, it applies it.
TEST(ServedDatabaseClient, AWriteAFrozenServerTookIsRefusedWhenItResumesPastTheWritesDeadline) {
    serve_process::PreparedFolder data;
    ASSERT_FALSE(data.token.empty());
    serve_process::ServeProcess serve({"serve", "--listen", "127.0.0.1:0", data.folder});
    std::string line = serve.firstLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << serve.errorText();
    const int port = serve_process::portOf(line);
    const std::string notes = "/apps/chat/users/" + data.uid + "/notes";
    struct Case {
        const char* key;
        int deadlineInMs;  // from the moment the write is sent
        int frozenMs;
        int status;
        bool applied;
    };
    const Case cases[] = {{"late", 300, 1500, 408, false}, {"inTime", 30000, 300, 204, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        raw_http::RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(serve.freeze());
        // This process and the server read the same clock.
        const std::string body = pf::Json{{c.key, 1}}.dump();
        const std::string text = "PATCH " + notes + ".json?print=silent&auth=" + data.token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                    std::string(cloud::kDatabaseWriteDeadlineHeader) + ": " +
                                    std::to_string(pf::now().millis + c.deadlineInMs) +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(connection.send(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.frozenMs));  // the freeze itself
        ASSERT_EQ(::kill(serve.pid(), SIGCONT), 0);
        auto reply = parseReply(connection.readUntilClosed(std::chrono::seconds(20)));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        auto stored = request(port, "GET", notes + "/" + c.key + ".json?auth=" + data.token);
        EXPECT_EQ(stored.body, c.applied ? "1" : "null");
    }
}

// What the back end holds reaches the app over the network as it reaches it in process: objects the
// served back end shows as arrays come as the objects stored (keyed "0", "1", ...), so the app reads one
// shape whichever transport it uses, and paths past 768 bytes (keys of up to 768 bytes each) are taken.
TEST_P(ServedDatabaseClientOverEach, ValuesReachTheAppOverTheNetworkAsInProcess) {
    ServedFixture f({}, ServedData::TestRules, scheme());
    auto network = member(f, f.annaUid, f.annaToken);
    ASSERT_TRUE(network);
    auto local = cloud::Database::open(backend::inProcessDatabase(f.sharedBackend()));
    backend::signInDatabase(f.backend(), *local, f.annaUid);
    auto& db = f.backend().database();
    const auto at = [](const std::string& p) { return *pf::tree::Path::parse(p); };
    const std::string key(740, 'k');
    pf::Json value =
        pf::Json::parse(R"({"list":["a","b","c"],"holes":{"0":"a","2":"c"},"nested":[["p"],{"0":1,"k":2}]})");
    value["long"] = {{key, {{key, 1}}}};
    if (scheme() == ServedScheme::Http) {
        auto put = request(f.port(), "PUT", "/public/a.json?auth=" + f.annaToken, value.dump());
        ASSERT_EQ(put.status, 200) << put.body;
    } else {
        ASSERT_FALSE(db.setValueAndWait(at("public/a"), value));  // the raw request speaks plain http only
    }
    std::map<std::string, std::vector<pf::Json>> seen;  // per transport: each value observed
    std::vector<cloud::DatabaseHandle> handles;
    for (auto& [name, d] : {std::pair{"network", network}, std::pair{"in process", local}}) {
        auto& values = seen[name];
        handles.push_back(d->referenceWithPath("public/a")
                              .observeEventType(cloud::DataEventType::Value, [&values](const cloud::DataSnapshot& s) {
                                  values.push_back(s.value());
                              }));
    }
    auto settled = [&](const pf::Json& want) {
        return pf::MainRunLoop::runUntil(
            [&] {
                return !seen["network"].empty() && seen["network"].back() == want && !seen["in process"].empty() &&
                       seen["in process"].back() == want;
            },
            std::chrono::seconds(20));
    };
    EXPECT_TRUE(settled(db.value(at("public/a"))));
    // One commit changing several children reaches the network client as a patch of arrays.
    ASSERT_FALSE(db.updateChildValuesAndWait(at("public/a"), {{"list/1", nullptr}, {"holes/1", "b"}}));
    pf::Json after = db.value(at("public/a"));
    EXPECT_EQ(after["list"], pf::Json::parse(R"({"0":"a","2":"c"})"));
    EXPECT_TRUE(settled(after));
    network.reset();
    local.reset();
    pf::MainRunLoop::drain();
}

// A member's forty listens, her writes and her storage calls: over HTTP/2 one connection carries them all;
// over HTTP/1.1 each open stream holds its own.
TEST_P(ServedDatabaseClientOverEach, AMembersListensWritesAndStorageShareOneConnectionOverHttp2) {
    ServedFixture f({}, ServedData::TestRules, scheme());
    f.carryServedRoutes();
    auto anna = member(f, f.annaUid, f.annaToken);
    ASSERT_TRUE(anna);
    constexpr int kListens = 40;
    int loaded = 0;
    for (int i = 0; i < kListens; ++i)
        anna->referenceWithPath("public/l" + std::to_string(i))
            .observeSingleEventOfType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++loaded; });
    std::vector<cloud::DatabaseHandle> handles;
    int values = 0;
    for (int i = 0; i < kListens; ++i)
        handles.push_back(anna->referenceWithPath("users/" + f.annaUid + "/l" + std::to_string(i))
                              .observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++values; }));
    int written = 0;
    for (int i = 0; i < 10; ++i)
        anna->referenceWithPath("users/" + f.annaUid + "/l" + std::to_string(i))
            .setValue(i, [&](const pf::OptError& e, const cloud::DatabaseReference&) {
                EXPECT_FALSE(e) << e->description;
                ++written;
            });
    cloud::NetworkOptions options;
    options.baseUrl = f.baseUrl();
    options.caFile = f.authority();
    auto storage = cloud::networkStorage(options);
    std::optional<pf::OptError> answered;
    storage->metadata("nothing/here", f.annaToken,
                      [&](std::optional<cloud::StorageMetadata>, pf::OptError e) { answered = std::move(e); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return loaded == kListens && values >= kListens && written == 10 && answered; },
        std::chrono::seconds(30)))
        << loaded << " loaded, " << values << " values, " << written << " written, storage "
        << (answered ? "answered" : "unanswered");
    const std::size_t connections = testing_support::connectionsTo(f.port());
    std::printf("%s: %zu connections for %d listens, writes and a storage call\n",
                scheme() == ServedScheme::Http ? "HTTP/1.1" : "HTTP/2", connections, kListens);
    if (scheme() == ServedScheme::Https)
        EXPECT_EQ(connections, 1u);
    else
        EXPECT_GT(connections, std::size_t(kListens));
    handles.clear();
    anna.reset();
    storage.reset();
    pf::MainRunLoop::drain();
}

// Pictures of the member's storage downloaded (as the app does, media on Client::shared()) while her
// listens are open: over HTTP/2 they are streams of the listens' one connection; over HTTP/1.1 they come
// whole as before.
TEST_P(ServedDatabaseClientOverEach, PicturesDownloadOnTheConnectionOfTheListensOverHttp2) {
    ServedFixture f({}, ServedData::TestRules, scheme());
    f.carryServedRoutes();
    // As the app signs in: the community's authority is registered for its server, for every client.
    auto trusted = scheme() == ServedScheme::Https ? pf::http::trustAuthorityForServer(f.baseUrl(), f.authority())
                                                   : nullptr;
    auto anna = member(f, f.annaUid, f.annaToken);
    ASSERT_TRUE(anna);
    cloud::NetworkOptions options;
    options.baseUrl = f.baseUrl();
    options.caFile = f.authority();
    auto storage = cloud::networkStorage(options);  // as the app holds it: its downloads are media
    auto& services = f.backend().services();
    constexpr int kPictures = 12;
    std::vector<std::string> addresses;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < kPictures; ++i) {
        pictures.emplace_back(std::size_t(200 * 1024 + i), std::uint8_t(i));
        auto meta = services.storage().putObject(services.storage().defaultBucket(),
                                                 "demo/users/" + f.annaUid + "/details/image/p" + std::to_string(i) + ".jpg",
                                                 pictures.back(), "image/jpeg");
        ASSERT_TRUE(meta);
        addresses.push_back(services.downloadUrl(*meta));
    }
    constexpr int kListens = 20;
    std::vector<cloud::DatabaseHandle> handles;
    int values = 0;
    for (int i = 0; i < kListens; ++i)
        handles.push_back(anna->referenceWithPath("users/" + f.annaUid + "/l" + std::to_string(i))
                              .observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++values; }));
    std::vector<pf::http::Response> downloaded(kPictures);
    int done = 0;
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_TRUE(pf::http::mayFetchMedia(addresses[i])) << addresses[i];
        pf::http::Request request(addresses[i]);
        request.media = true;
        pf::http::Client::shared().download(std::move(request), nullptr, [&, i](pf::http::Response r) {
            downloaded[i] = std::move(r);
            ++done;
        });
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return values >= kListens && done == kPictures; },
                                          std::chrono::seconds(60)))
        << values << " values, " << done << " pictures";
    for (int i = 0; i < kPictures; ++i) {
        EXPECT_EQ(downloaded[i].statusCode, 200) << i;
        EXPECT_TRUE(downloaded[i].body == pictures[i]) << i << ": " << downloaded[i].body.size() << " bytes";
    }
    const std::size_t connections = testing_support::connectionsTo(f.port());
    std::printf("%s: %zu connections for %d listens and %d pictures\n",
                scheme() == ServedScheme::Http ? "HTTP/1.1" : "HTTP/2", connections, kListens, kPictures);
    if (scheme() == ServedScheme::Https) {
        EXPECT_EQ(connections, 1u);
    }
    handles.clear();
    anna.reset();
    storage.reset();
    pf::MainRunLoop::drain();
}

// A listen the rules refuse when it opens (a 401 answer) reaches its observer as the permission error,
// once, and the client does not open it again.
TEST_P(ServedDatabaseClientThroughProxy, AListenRefusedWhenItOpensCancelsItsObserverOnce) {
    ServedFixture f;
    AnswerLosingProxy proxy(f.port(), wire());
    auto anna = memberThrough(proxy, f.annaUid, f.annaToken);
    ASSERT_TRUE(anna);
    int values = 0;
    std::vector<pf::Error> cancels;
    anna->referenceWithPath("rooms/r1")
        .observeEventType(
            cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++values; },
            [&](const pf::Error& e) { cancels.push_back(e); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !cancels.empty(); }, std::chrono::seconds(20)));
    // The client's reconnection delay here is at most 300 ms: a second attempt would come well within this.
    pf::MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels.front().code, pf::tree::kErrorPermissionDenied);
    EXPECT_EQ(values, 0);
    EXPECT_EQ(proxy.requestsSeen("GET /rooms/r1.json"), 1);
    anna.reset();
    pf::MainRunLoop::drain();
}

}  // namespace
