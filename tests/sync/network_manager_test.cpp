/*
 * Tests the network manager, mostly against an in-process back end: the connection state and the
 * writes it holds back, the version watch and the single version read, the handler registry,
 * counter transactions and logout. A test acts on the manager, uses waitFor until a completion or
 * a posted event shows up, and then compares the outcome with what the server holds. Some
 * completions run off the main thread, so what they share with the test is guarded by a mutex or
 * atomic. Where something must not happen, the test first waits for a later delivery or settles,
 * so that the absence means something.
 */
#include "sync/MyHV_NetworkManager.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>

#include "backend/inprocess_transport.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/sync_fakes.h"
#include "sync/sync_fixture.h"

namespace {

using sync_testing::EventRecorder;
using sync_testing::NodeClientFakes;
using sync_testing::SyncFixture;

// The error the manager answers with on its own account. Comparing with it tells a write the
// manager gave up from one the database refused, whose error is passed on as it came.
const pf::Error kNetworkGeneric = MyHV_Utils::createGenericErrorWithCode(0);

// Tests that need only a working connection call startNetwork. Those that look at the time before
// the first connection report, or bring another database, call makeNetwork and wait for the
// connection themselves.
class NetworkManagerTest : public SyncFixture {};

// Only the database is set, so the manager would have no notification centre to post its events
// to; create must throw instead of returning it.
TEST_F(NetworkManagerTest, AManagerWithoutItsMembersNotificationCentreFailsAtStartUp) {
    MyHV_NetworkManager::Services services;
    services.database = database;
    EXPECT_THROW(MyHV_NetworkManager::create(std::move(services)), std::logic_error);
}

// One write in each of three states: "a" before the first report, "b" after the connection is
// lost, "c" once it is back. Only "c" may reach the server, so the final value of demo/things
// checks both refusals as well as the success.
TEST_F(NetworkManagerTest, ConnectionWatchFollowsTheBackEndAndGuardsWrites) {
    // Made before the manager, so that the first connected event cannot be missed.
    EventRecorder events({MyHV_Events::MyHV_EVENT_CONNECTED, MyHV_Events::MyHV_EVENT_DISCONNECTED});
    network = makeNetwork();
    // Before the first report the manager counts as offline: the write is refused before the call returns.
    EXPECT_FALSE(network->isConnected());
    // The outer optional tells whether the completion has run, the inner one whether it carried an
    // error. A filled outer value with an empty inner one is therefore a successful write.
    std::optional<pf::OptError> early;
    auto ref = network->rootReference().child("things");
    network->updateChildValuesOnRef(ref, {{"a", 1}}, [&](pf::OptError e, cloud::DatabaseReference r) {
        early = e;
        EXPECT_EQ(r, ref);
    });
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(*early, kNetworkGeneric);

    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_CONNECTED) == 1; }));
    EXPECT_TRUE(network->isConnected());

    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_DISCONNECTED) >= 1; }));
    EXPECT_FALSE(network->isConnected());
    std::optional<pf::OptError> offline;
    network->updateChildValuesOnRef(ref, {{"b", 2}}, [&](pf::OptError e, cloud::DatabaseReference) { offline = e; });
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(*offline, kNetworkGeneric);

    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    std::optional<pf::OptError> online;
    network->updateChildValuesOnRef(ref, {{"c", 3}}, [&](pf::OptError e, cloud::DatabaseReference) { online = e; });
    EXPECT_FALSE(online.has_value());  // reported later, by the database
    ASSERT_TRUE(waitFor([&] { return online.has_value(); }));
    EXPECT_FALSE(*online);
    // The refused writes were not queued or replayed.
    EXPECT_EQ(serverValue("demo/things"), (pf::Json{{"c", 3}}));
    // Connection events carry no user info, unlike the version event, which brings the new value.
    for (const auto& e : events.events()) EXPECT_TRUE(e.userInfo.is_null()) << e.name;
}

// The manager is connected, so its own guard lets the write through and the database's rules turn
// it down. The caller must get the database's error and not code 0, or a denied write would look
// like one made while offline.
TEST_F(NetworkManagerTest, AWriteRefusedByTheDatabasePassesItsErrorOn) {
    startNetwork();
    backend->database().setRulesEnabled(true);
    backend->database().setRule("demo/locked", backend::Access::Denied, backend::Access::Denied);
    backend::signInDatabase(*backend, *database, "u1");
    std::optional<pf::OptError> result;
    network->updateChildValuesOnRef(network->rootReference().child("locked"), {{"x", 1}},
                                    [&](pf::OptError e, cloud::DatabaseReference) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    // The error slot has to be filled before the next line reads the error itself through the
    // second dereference.
    ASSERT_TRUE(*result);
    EXPECT_NE(**result, kNetworkGeneric);
    EXPECT_TRUE(serverValue("demo/locked").is_null());
}

// Connects at once and keeps every write unanswered; the test drops the connection or makes the back end
// available again.
class SilentDatabase : public cloud::DatabaseTransport {
public:
    std::string databaseUrl() const override { return "https://silent.test"; }
    void setReceiver(std::weak_ptr<cloud::DatabaseReceiver> receiver) override { receiver_ = std::move(receiver); }
    // Each connection gets a new number, starting at 1, and deliver puts the latest one on its
    // messages so that they belong to the connection in use.
    std::optional<std::uint64_t> connect(std::optional<std::string>) override { return ++connection; }
    void send(cloud::DatabaseRequest request) override {
        // Requests of other kinds are swallowed too, without being counted.
        if (request.kind == cloud::DatabaseRequest::Kind::Write) ++writes;
    }
    // Plays the back end's part: hands the receiver a message of the given kind on the calling
    // thread. The receiver is held weakly, so a message delivered after it has gone is dropped.
    void deliver(cloud::DatabaseServerMessage::Kind kind) {
        cloud::DatabaseServerMessage m;
        m.kind = kind;
        m.connection = connection;
        if (auto r = receiver_.lock()) r->receive(m);
    }
    std::uint64_t connection = 0;
    std::atomic<int> writes{0};

private:
    std::weak_ptr<cloud::DatabaseReceiver> receiver_;
};

// A guarded write on its way when the connection drops fails with code 0 (once the back end could no
// longer apply it: its deadline, here of a short bound) and is not sent again on the next connection:
// nothing is queued or retried.
TEST_F(NetworkManagerTest, AGuardedWriteWhoseConnectionDropsFailsWithCodeZeroAndIsNotSentAgain) {
    auto transport = std::make_shared<SilentDatabase>();
    auto silent = cloud::Database::open(transport);
    network = makeNetwork(silent);
    network->setGuardedWriteBound(std::chrono::seconds(2));
    ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    std::optional<pf::OptError> result;
    network->updateChildValuesOnRef(network->rootReference().child("things"), {{"a", 1}},
                                    [&](pf::OptError e, cloud::DatabaseReference) { result = e; });
    // The write has gone out by the time the call returns. This count must still be 1 at the end.
    EXPECT_EQ(transport->writes, 1);
    // With the connection up and no answer given, the write has to stay pending; an early
    // completion would show here.
    settle();
    EXPECT_FALSE(result.has_value());
    transport->deliver(cloud::DatabaseServerMessage::Kind::ConnectionLost);
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(*result, kNetworkGeneric);
    // Brings up a new connection. A write that had been queued for a retry would go out on it and
    // raise the count to 2.
    transport->deliver(cloud::DatabaseServerMessage::Kind::BackendAvailable);
    ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    settle();
    EXPECT_EQ(transport->writes, 1);
    // This database is the test's own, so the test takes it down: deliveries finish first, the
    // manager goes before the database it works on, and the drain runs what is still queued while
    // the captured locals exist.
    network->waitForDeliveries();
    network.reset();
    silent.reset();
    pf::MainRunLoop::drain();
}

// Follows one node through absent, 101 and deleted. The watch posts an event for 101 alone, while
// checkVersion answers in all three states, with code 0 and a null value when there is nothing to
// read.
TEST_F(NetworkManagerTest, VersionWatchAndVersionRead) {
    EventRecorder events({MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED});
    startNetwork();

    // Filled by the completion off the main thread and polled by the test, hence the mutex. It is
    // shared, so an answer that comes after the wait has given up still finds it alive.
    struct Read {
        std::mutex mutex;
        bool done = false;
        pf::Json value;
        pf::OptError error;
    };
    auto readVersion = [&] {
        auto read = std::make_shared<Read>();
        network->checkVersion([read](pf::Json value, pf::OptError error) {
            EXPECT_FALSE(pf::isMainThread());
            std::lock_guard lock(read->mutex);
            read->value = value;
            read->error = error;
            read->done = true;
            // The empty block wakes the main loop, so that waitFor looks at its condition again.
            pf::mainQueue().async([] {});
        });
        // EXPECT and not ASSERT: ASSERT returns without a value, which a lambda that returns the
        // read cannot do.
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(read->mutex);
            return read->done;
        }));
        return read;
    };

    auto missing = readVersion();
    EXPECT_EQ(missing->error, kNetworkGeneric);
    EXPECT_TRUE(missing->value.is_null());

    serverSet("demo/public/APP_MIN_VERSION_ALLOWED", 101);
    // An event for the earlier absence would be counted first and then fail the check of the user
    // info below.
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED) == 1; }));
    EXPECT_EQ(events.events()[0].userInfo, (pf::Json{{"APP_MIN_VERSION_ALLOWED", 101}}));
    auto present = readVersion();
    EXPECT_FALSE(present->error);
    EXPECT_EQ(present->value, 101);

    // Deleted on the server: no event, and the next read reports code 0. The read's answer comes after
    // the watch's delivery of the deletion, so the count below is final.
    backend->database().setValue(sync_testing::path("demo/public/APP_MIN_VERSION_ALLOWED"), nullptr);
    backend->database().flush();
    auto deleted = readVersion();
    EXPECT_EQ(deleted->error, kNetworkGeneric);
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED), 1u);
}

// A denied read ends in code 0, the same answer as for a missing version, whereas a denied write
// passes on the database's own error.
TEST_F(NetworkManagerTest, ARefusedVersionReadStillAnswers) {
    startNetwork();
    backend->database().setRulesEnabled(true);
    backend->database().setRule("demo/public", backend::Access::Denied, backend::Access::Denied);
    backend::signInDatabase(*backend, *database, "u1");
    std::mutex m;
    bool done = false;
    pf::OptError error;
    network->checkVersion([&](pf::Json value, pf::OptError e) {
        EXPECT_TRUE(value.is_null());
        std::lock_guard lock(m);
        error = e;
        done = true;
        pf::mainQueue().async([] {});
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return done;
    }));
    EXPECT_EQ(error, kNetworkGeneric);
}

// The handles 11 to 14 are plain numbers with no observer behind them, so this test covers the
// entries of the list only; the next one covers the stopping of a real observer.
TEST_F(NetworkManagerTest, RegistryKeepsOneEntryPerPathAndType) {
    startNetwork();
    MyHV_HandlerList list;
    auto a = network->rootReference().child("a");
    auto b = network->rootReference().child("b");

    // Path and type together form the key. Adding 12 under the same pair returns the entry made
    // for 11, while 13 (another type) and 14 (another path) get their own, which makes three.
    auto first = MyHV_NetworkManager::addHandlerToList(list, 11, a, MyHV_HANDLER_TYPE_UPDATE);
    auto again = MyHV_NetworkManager::addHandlerToList(list, 12, a, MyHV_HANDLER_TYPE_UPDATE);
    EXPECT_EQ(first, again);
    EXPECT_EQ(again->handler(), 11u);  // the second handle is not recorded
    MyHV_NetworkManager::addHandlerToList(list, 13, a, MyHV_HANDLER_TYPE_ADDED);
    MyHV_NetworkManager::addHandlerToList(list, 14, b, MyHV_HANDLER_TYPE_UPDATE);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(first->absolutePath(), a.description());
    EXPECT_EQ(first->refPath(), a);

    // Both parts of the key must match: b is listed for UPDATE only, so asking for ADDED gives
    // null, as an empty list does.
    EXPECT_EQ(MyHV_NetworkManager::getHandlerFromList(list, a.description(), MyHV_HANDLER_TYPE_ADDED)->handler(), 13u);
    EXPECT_FALSE(MyHV_NetworkManager::getHandlerFromList(list, b.description(), MyHV_HANDLER_TYPE_ADDED));
    EXPECT_FALSE(MyHV_NetworkManager::getHandlerFromList({}, a.description(), MyHV_HANDLER_TYPE_UPDATE));

    // Unknown path: nothing happens. By path: both types of that path go, the other path stays.
    MyHV_NetworkManager::removeHandlerFromList(list, "https://nowhere/x");
    EXPECT_EQ(list.size(), 3u);
    MyHV_NetworkManager::removeHandlerFromList(list, a.description());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->absolutePath(), b.description());
    // This overload empties the one list it is given; the one without arguments, called at logout,
    // ends the observers of the node clients.
    MyHV_NetworkManager::removeAllHandlers(list);
    EXPECT_TRUE(list.empty());
}

TEST_F(NetworkManagerTest, RemovingAnEntryStopsItsObserver) {
    startNetwork();
    MyHV_HandlerList list;
    auto ref = network->rootReference().child("watched");
    std::atomic<int> values{0};
    auto handle = ref.observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot&) { ++values; });
    MyHV_NetworkManager::addHandlerToList(list, handle, ref, MyHV_HANDLER_TYPE_UPDATE);
    ASSERT_TRUE(waitFor([&] { return values == 1; }));  // the initial value

    MyHV_NetworkManager::removeHandlerFromList(list, ref.description(), MyHV_HANDLER_TYPE_UPDATE);
    EXPECT_TRUE(list.empty());
    // A marker observer that sees the same write shows that the removed one was not called.
    std::atomic<bool> marker{false};
    auto markerHandle = ref.observeEventType(cloud::DataEventType::Value, [&](const cloud::DataSnapshot& s) {
        // The marker's own first value is the still empty node. Counting it would end the wait
        // before the write had been delivered.
        if (!s.value().is_null()) marker = true;
    });
    serverSet("demo/watched", 1);
    ASSERT_TRUE(waitFor([&] { return marker.load(); }));
    EXPECT_EQ(values, 1);
    // The marker was never put in a list, so it is removed by hand; it captures a local by
    // reference and must not outlive it.
    ref.removeObserverWithHandle(markerHandle);
}

TEST_F(NetworkManagerTest, CounterTransactionFromTwoClients) {
    startNetwork();
    auto otherDb = cloud::Database::open(backend::inProcessDatabase(backend));
    backend::signInDatabase(*backend, *otherDb, "otherMember");
    auto other = makeNetwork(otherDb);
    // makeNetwork does not wait for the connection, so the second client's is awaited before both
    // start counting.
    ASSERT_TRUE(waitFor([&] { return other->isConnected(); }));

    auto mine = network->rootReference().child("sections/s1/counters/counter_livestreaming_seconds");
    auto theirs = other->rootReference().child("sections/s1/counters/counter_livestreaming_seconds");
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; ++i) {
        network->addValueToCounter(mine, 3);
        other->addValueToCounter(theirs, -1);
    }
    // 20 steps of 3 and 20 of -1 come to 60 - 20 = 40, the sum when each step of both clients is
    // applied once. Until the first step lands the node is null, and is_number keeps get from
    // being called on it.
    ASSERT_TRUE(waitFor([&] {
        auto v = serverValue("demo/sections/s1/counters/counter_livestreaming_seconds");
        return v.is_number() && v.get<int>() == kEach * 3 - kEach;
    })) << serverValue("demo/sections/s1/counters/counter_livestreaming_seconds");
}

TEST_F(NetworkManagerTest, CounterTransactionReadsItsNode) {
    struct Case {
        pf::Json before;
        std::int32_t add;
        pf::Json after;
    };
    // In the last case 2147483647 + 1 is 2147483648, which is 2^32 more than the expected
    // -2147483648: the sum is kept in 32 signed bits.
    const std::vector<Case> cases = {
        {nullptr, 5, 5},  // a missing node stores the increment itself
        {7, -2, 5},
        {"12", 1, 13},                   // numeric text reads as its number
        {2147483647, 1, -2147483648LL},  // 32-bit counter wraps
    };
    startNetwork();
    int n = 0;
    for (const auto& c : cases) {
        std::string at = "demo/counters/c" + std::to_string(n++);
        if (!c.before.is_null()) serverSet(at, c.before);
        // The root reference already stands at "demo", so its five characters with the slash are
        // cut off: "demo/counters/c0" becomes "counters/c0". Each case has a node of its own and
        // cannot see an earlier result.
        network->addValueToCounter(network->rootReference().child(at.substr(5)), c.add);
        EXPECT_TRUE(waitFor([&] { return serverValue(at) == c.after; })) << at << " " << serverValue(at);
    }
}

// Observers of node clients end with the member's sign-in; the connection and version watches
// belong to the manager and go on across it.
TEST_F(NetworkManagerTest, LogoutStopsEveryObserverWhileTheWatchesKeepRunning) {
    EventRecorder events({MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED, MyHV_Events::MyHV_EVENT_DISCONNECTED,
                          MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED});
    startNetwork();
    network->initialize();
    NodeClientFakes fakes;
    fakes.install(*network);
    auto constants = network->constantsNetworkManager();
    serverSet("demo/constants/A", {{"details", {{"constantId", "A"}, {"value", "1"}}}});
    constants->synchConstants();
    constants->synchConstants();  // a second call in the same sign-in starts nothing
    EXPECT_EQ(constants->handlerCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED) == 1; }));

    network->removeAllHandlers();
    EXPECT_EQ(constants->handlerCount(), 0u);

    // The version watch still reports; a constant change after it is not delivered any more.
    serverSet("demo/constants/A", {{"details", {{"constantId", "A"}, {"value", "2"}}}});
    // Written after the constant, so when this event arrives the change to A has already had its
    // chance to be delivered.
    serverSet("demo/public/APP_MIN_VERSION_ALLOWED", 102);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED) == 1; }));
    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_DISCONNECTED) == 1; }));
    // Coming back online is part of the check: an observer that was merely paused could be started
    // again by the new connection and report the value "2".
    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    settle();
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED), 1u);

    // The next sign-in starts the observer again, once.
    constants->synchConstants();
    // Logout must also clear the mark that made the second call above do nothing, or this call
    // would start no observer and the member signing in next would get no constants.
    EXPECT_EQ(constants->handlerCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED) == 2; }));
}

}  // namespace
