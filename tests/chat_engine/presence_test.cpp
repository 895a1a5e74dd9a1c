// The connection state events and the member's presence entries.
#include <gtest/gtest.h>

#include <memory>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_presence.h"
#include "platform/foundation/dispatch.h"

namespace {

// Gives each test a cloud::Database joined in-process to the fixture's server and signed in as
// "bob". Tests act through the client side and then read the server's own tree, so they check what
// was stored and not what the client believes.
class ChatPresenceTest : public chat_testing::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        db = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *db, "bob");
    }
    void TearDown() override {
        db.reset();
        server->database().flush();
        pf::MainRunLoop::drain();
    }
    pf::Json tree(const std::string& path) { return server->database().value(*backend::db::Path::parse(path)); }
    // Runs the main loop until done() holds or 20 seconds pass. Callers wrap it in ASSERT_TRUE so
    // that a timeout ends the test before later lines read values that never came.
    bool until(const std::function<bool()>& done) { return pf::MainRunLoop::runUntil(done, pf::Millis(20000)); }

    std::shared_ptr<cloud::Database> db;
};

TEST_F(ChatPresenceTest, ConnectionEventsFollowTheClient) {
    auto status = std::make_shared<chat::ChatConnectionStatusHandler>(db);
    // Records 0 for connected and 1 for not connected, in order of arrival.
    std::vector<std::int64_t> events;
    EXPECT_EQ(status->events().observeEvent(chat::kConnected, [&](bool) { events.push_back(0); }), 1u);
    status->events().observeEvent(chat::kNotConnected, [&](bool) { events.push_back(1); });
    status->connect();
    status->connect();  // observed once
    // Looks at the last event only, because a not-connected event may come before the first
    // connected one.
    ASSERT_TRUE(until([&] { return !events.empty() && events.back() == 0; }));
    events.clear();
    db->goOffline();
    ASSERT_TRUE(until([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<std::int64_t>{1}));
    db->goOnline();
    // The list is now {1, 0}: going offline gave the 1, coming back the 0.
    ASSERT_TRUE(until([&] { return events.size() == 2; }));
    EXPECT_EQ(events.back(), 0);

    std::optional<bool> connected;
    status->isStatusConnected([&](bool c, const pf::OptError&) { connected = c; });
    ASSERT_TRUE(until([&] { return connected.has_value(); }));
    EXPECT_TRUE(*connected);

    status->dispose();
    pf::OptError unknown;
    connected.reset();
    status->isStatusConnected([&](bool c, const pf::OptError& e) {
        connected = c;
        unknown = e;
    });
    // There is no wait before this check: after dispose the answer must come within the call
    // itself, as false together with an error.
    EXPECT_EQ(connected, false);
    EXPECT_TRUE(unknown);
    // A surviving observer would push a third event here. Flushing and draining give it the chance
    // to arrive before the size is checked.
    db->goOffline();
    server->database().flush();
    pf::MainRunLoop::drain();
    EXPECT_EQ(events.size(), 2u);  // observers went with dispose
}

TEST_F(ChatPresenceTest, DeviceEntryAndLastOnline) {
    auto presence = std::make_shared<chat::ChatPresenceHandler>(db, chat::ChatPaths{"chat"}, chat::ChatUser("bob", "Bob"));
    presence->setupMyPresence();
    ASSERT_TRUE(until([&] { return presence->deviceConnectionKey().has_value(); }));
    std::string key = *presence->deviceConnectionKey();
    server->database().flush();
    ASSERT_TRUE(until([&] { return tree("apps/chat/presence/bob/connections/" + key) == true; }));
    EXPECT_EQ(tree("apps/chat/presence/bob/connections").size(), 1u);

    presence->goOffline();
    server->database().flush();
    // The device's entry was the only child, so removing it makes the whole connections node read
    // as null.
    ASSERT_TRUE(until([&] { return tree("apps/chat/presence/bob/connections").is_null(); }));
    EXPECT_TRUE(tree("apps/chat/presence/bob/lastOnline").is_number());

    // The key stays for the handler's life.
    presence->setupMyPresence();
    ASSERT_TRUE(until([&] { return tree("apps/chat/presence/bob/connections/" + key) == true; }));
}

TEST_F(ChatPresenceTest, LastOnlineReadsWholeSeconds) {
    // 2999 ms must read as 2.0 seconds: the fraction is dropped, not rounded up to 3.0.
    server->database().setValue(*backend::db::Path::parse("apps/chat/presence/carol/lastOnline"), 2999);
    auto presence = std::make_shared<chat::ChatPresenceHandler>(db, chat::ChatPaths{"chat"}, chat::ChatUser("bob", "Bob"));
    std::vector<std::optional<double>> seen;
    auto observer = presence->lastOnlineDateForUser("carol", [&](std::optional<double> d) { seen.push_back(d); });
    // "dave" has no entry, yet his callback still runs, with nullopt. The two answers may come in
    // either order, so they are searched for and not indexed.
    auto missing = presence->lastOnlineDateForUser("dave", [&](std::optional<double> d) { seen.push_back(d); });
    ASSERT_TRUE(until([&] { return seen.size() == 2; }));
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::optional<double>(2.0)) != seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::nullopt) != seen.end());
    // Removed through its handle: later changes are not heard.
    chat::ChatPresenceHandler::removeObserver(observer);
    chat::ChatPresenceHandler::removeObserver(missing);
    server->database().setValue(*backend::db::Path::parse("apps/chat/presence/carol/lastOnline"), 5000);
    server->database().flush();
    server->database().flush();
    pf::MainRunLoop::drain();
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
