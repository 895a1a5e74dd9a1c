// The node clients writing into the real local store, and the live-stream client reading its
// configuration from the constants the constants client stored.
#include <gtest/gtest.h>

#include <atomic>

#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "model/MyHV_Events.h"
#include "platform/http/http_client.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_Sections_NetworkManager.h"
#include "sync/MyHV_StoreTables.h"
#include "sync/sync_fakes.h"
#include "sync/sync_fixture.h"

namespace {

using namespace sync_testing;

// The sections manager's saves, straight into the store's table.
class StoringSectionsManager : public MyHV_NodeClientInterfaces::SectionsManager {
public:
    // Shares ownership of the store, so whoever holds this manager, such as the services bundle,
    // keeps the store alive too.
    explicit StoringSectionsManager(std::shared_ptr<MyHV_DBManager> db) : db_(std::move(db)) {}
    std::shared_ptr<MyHV_Section> saveSection(std::shared_ptr<MyHV_Section> section) override {
        return db_->sectionsDBManager()->insertUpdateSection(*section);
    }
    void saveSectionDetails(std::shared_ptr<MyHV_Section_Details> details) override {
        db_->sectionsDBManager()->insertUpdateSectionDetails(*details);
    }
    void saveSectionCounters(std::shared_ptr<MyHV_Section_Counters> counters, const std::string& id) override {
        db_->sectionsDBManager()->insertUpdateSectionCounters(*counters, id);
    }

private:
    std::shared_ptr<MyHV_DBManager> db_;
};

// Runs the three node clients of `hooks` over a store on disk. Their saves go into that store,
// while calls with no store behind them, such as a received invitation, still land in the
// recording fakes.
class StoreWiringTest : public SyncFixture {
protected:
    // The base set-up comes first because it opens the back end and the database client used
    // below. The store is then built and told its user, its tables replace the fakes in the
    // bundle, and only after that are the clients installed with the bundle.
    void SetUp() override {
        SyncFixture::SetUp();
        core = std::make_unique<MyHV_CoreDataManager>(dir.file("store/demo_MyPendrakeDataBase.sqlite"));
        db = std::make_shared<MyHV_DBManager>(*core);
        // The store and the data manager fake must name the same member. "u1" is also the id in
        // the mailbox path and the invitations of the tests below.
        db->setLoggedUserSource([] { return std::optional<std::string>("u1"); });
        db->initialize();
        hooks.data->setUser("u1");
        MyHV_NodeClientInterfaces::useStoreTables(*hooks.services, db);
        // Replaces the sections manager fake, so that what the sections client saves can be read
        // back with getSectionById.
        hooks.services->set<MyHV_NodeClientInterfaces::SectionsManager>(std::make_shared<StoringSectionsManager>(db));

        // The manager is put together here and not with makeNetwork, because that helper passes no
        // HTTP client.
        MyHV_NetworkManager::Services services;
        services.database = database;
        services.notifications = testing_support::defaultCenter();
        services.http = http;
        network = MyHV_NetworkManager::create(std::move(services));
        ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
        network->initialize();
        hooks.install(*network);
    }
    // The base tear-down waits for deliveries, drops the network manager and drains the main loop,
    // so no client work is left to reach the store. The remaining owners then go from the outside
    // in, with `core` last.
    void TearDown() override {
        SyncFixture::TearDown();
        hooks.services.reset();  // it holds the store, which needs `core`
        http.reset();
        db.reset();
        core.reset();
    }

    // The live-stream constants as the server keeps them.
    void putConstantsOnServer() {
        auto& services = backend->services();
        pf::Json node = pf::Json::object();
        // Each constant becomes a node under its own id, with the id repeated inside `details`.
        // The values are built from this back end's base URL, so the stored addresses lead to the
        // server the test is running.
        for (const auto& [id, value] : services.liveStream().constants(services.baseUrl()))
            node[id] = {{"details", {{"constantId", id}, {"value", value}}}};
        serverSet("demo/constants", node);
    }
    // A member signed in on a manager of her own over this device's store; nothing when she cannot.
    std::pair<std::shared_ptr<MyHV_NetworkManager>, std::string> signedInManager(const std::string& email) {
        auto auth = cloud::Auth::open(backend::inProcessAuth(backend));
        // Stays without a value until the sign-up answers. A refused sign-up stores an empty
        // string, which ends the wait at once and gives an empty pair instead of a full time-out.
        std::optional<std::string> uid;
        auth->createUserWithEmail(email, "secret1", [&](std::optional<cloud::User> u, pf::OptError) {
            uid = u ? u->uid : "";
        });
        if (!waitFor([&] { return uid.has_value(); }) || uid->empty()) return {};
        MyHV_NetworkManager::Services withAuth;
        // Shares the fixture's database client but has its own auth client, so this manager has a
        // signed-in member for live-stream requests while `network` has none.
        withAuth.database = database;
        withAuth.notifications = testing_support::defaultCenter();
        withAuth.http = http;
        withAuth.auth = auth;
        auto signedIn = MyHV_NetworkManager::create(std::move(withAuth));
        signedIn->setNodeClientServices(network->nodeClientServices());  // the same stored constants
        return {signedIn, *uid};
    }
    // A live session asked for conversation c1: its value and error, told once.
    std::pair<std::optional<std::string>, pf::OptError> askSession(MyHV_NetworkManager& manager,
                                                                   const std::string& uid) {
        // Both are shared with the callback, not captured by reference, because an answer may come
        // after the wait has timed out and this function has returned.
        auto outcome = std::make_shared<std::pair<std::optional<std::string>, pf::OptError>>();
        auto told = std::make_shared<std::atomic<int>>(0);
        manager.streaming_getSessionForConversation("c1", "1_V_1", uid,
                                                    [outcome, told](std::optional<std::string> v, pf::OptError e) {
                                                        *outcome = {v, e};
                                                        // Counted only after the outcome is written, so a
                                                        // waiter that sees a count above zero also sees the
                                                        // finished outcome.
                                                        told->fetch_add(1);
                                                        wakeMainLoop();
                                                    });
        EXPECT_TRUE(waitFor([&] { return told->load() > 0; }));
        EXPECT_EQ(told->load(), 1);
        return *outcome;
    }

    NodeClientFakes hooks;  // fakes for what is not the store (replaced above where the store answers)
    std::unique_ptr<MyHV_CoreDataManager> core;
    std::shared_ptr<MyHV_DBManager> db;
    std::shared_ptr<pf::http::Client> http = std::make_shared<pf::http::Client>();
    // Only the names listed here are recorded: a test that counts another event would wait for it
    // in vain.
    EventRecorder events{{MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED, MyHV_Events::MyHV_EVENT_INVITATION_ADDED,
                          MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED, MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_COUNTERS}};
};

// Follows a constant the whole way: server node, constants client, store, and then a live-stream
// request that finds its address there.
TEST_F(StoreWiringTest, LiveStreamRequestsUseTheStoredConstants) {
    auto& services = backend->services();
    putConstantsOnServer();
    // The event is awaited before the store is read, since the constants arrive in the background.
    network->constantsNetworkManager()->synchConstants();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED) == 1; }));
    auto stored = db->constantsDBManager()->getConstantsById("CREATE_TOKEN_URL");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->details()->value(), services.baseUrl() + "/livestream/token");

    // The endpoints serve signed-in members: this device's member signs in.
    auto [signedIn, uid] = signedInManager("wiring@example.com");
    ASSERT_TRUE(signedIn);
    // This manager had no clients installed. It finds the token address only through the bundle it
    // shares with `network`.
    auto [session, error] = askSession(*signedIn, uid);
    EXPECT_FALSE(error);
    EXPECT_EQ(session, services.liveStream().sessionFor("c1"));
}

// Right after a sign-in the constants may not have reached the store yet: a live-stream request then
// reads them from the database once and goes ahead; without them there either, it fails as before.
TEST_F(StoreWiringTest, ALiveStreamRequestBeforeTheConstantsArriveReadsThemOnce) {
    auto [signedIn, uid] = signedInManager("early@example.com");
    ASSERT_TRUE(signedIn);
    // Installs the clients on this manager too, so the read made on demand has a constants client
    // to go through.
    hooks.install(*signedIn);

    // Neither the store nor the server has the constants yet, so the request ends with code 0 and
    // no session.
    auto none = askSession(*signedIn, uid);
    EXPECT_FALSE(none.first);
    ASSERT_TRUE(none.second);
    EXPECT_EQ(none.second->code, 0);

    putConstantsOnServer();
    // Putting the constants on the server does not fill the store, as no synchConstants was
    // called. The session asked for next can therefore only come from the read made by the request
    // itself.
    ASSERT_FALSE(db->constantsDBManager()->getConstantsById("CREATE_TOKEN_URL"));
    auto session = askSession(*signedIn, uid);
    EXPECT_FALSE(session.second);
    EXPECT_EQ(session.first, backend->services().liveStream().sessionFor("c1"));
    // The read also saves what it found, so later requests find the constants in the store.
    EXPECT_TRUE(db->constantsDBManager()->getConstantsById("CREATE_TOKEN_URL"));
}

pf::Json invitationJson(const std::string& id, std::int64_t created) {
    return {{"details",
             {{"invitationId", id},
              {"conversationId", "c1"},
              {"invited_UserId", "u1"},
              {"invited_by_UserId", "u2"},
              {"status", "PENDING"},
              {"timestamp_creation", created}}}};
}

TEST_F(StoreWiringTest, OnlyInvitationsNewerThanTheStoredOnesAreReportedAsAdded) {
    // The stored invitation sets the mark at 100. On the server "old" has exactly 100 and must not
    // be reported again, while "new" with 200 lies past the mark.
    db->invitationsDBManager()->insertUpdateInvitation("old", invitationJson("old", 100));
    serverSet("demo/mailbox/u1/invitations",
              {{"old", invitationJson("old", 100)}, {"new", invitationJson("new", 200)}});
    network->invitationsNetworkManager()->synchInvitations();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_INVITATION_ADDED) == 1; }));
    {
        // The fake adds to `received` under this mutex. The inner block releases it before the
        // store is asked.
        std::lock_guard lock(hooks.invitations->mutex);
        EXPECT_EQ(hooks.invitations->received, std::vector<std::string>{"new"});
    }
    auto stored = db->invitationsDBManager()->getInvitationById("new");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->details()->timestamp_creation(), 200);
    // Saving the new invitation moves the mark from 100 to 200.
    EXPECT_EQ(db->invitationsDBManager()->getInvitationMaxTimestamp("u1"), 200);
}

TEST_F(StoreWiringTest, SectionCountersAreMergedIntoTheStoredSection) {
    serverSet("demo/sections/s1", {{"details", {{"sectionId", "s1"}, {"title", "One"}}},
                                   {"counters", {{"counter_post_created", 4}, {"counter_post_likes", 7}}}});
    auto sections = network->sectionsNetworkManager();
    // Two runs of the completion are awaited. A run may come without a list, so observers are
    // started only for the sections of a run that has one.
    std::atomic<int> calls{0};
    sections->initializeSectionsWithCompletion([&](auto list, pf::OptError) {
        if (list) {
            for (const auto& s : *list) sections->synchSection(s->details()->sectionId().template get<std::string>());
        }
        ++calls;
        wakeMainLoop();
    });
    ASSERT_TRUE(waitFor([&] { return calls == 2 && events.count(MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED) == 1; }));
    // Writes one counter and not the whole node. The stored section must go from 7 to 8 likes and
    // keep its 4 created posts and its title.
    serverSet("demo/sections/s1/counters/counter_post_likes", 8);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_COUNTERS) == 1; }));
    auto stored = db->sectionsDBManager()->getSectionById("s1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->counters()->counter_post_likes(), 8);
    EXPECT_EQ(stored->counters()->counter_post_created(), 4);
    EXPECT_EQ(stored->details()->title(), "One");
}

// The member's session goes (network manager, then the store's manager, then its stack) while a read is
// still unanswered: the database client, which goes last, must hold nothing of the store by then.
TEST_F(StoreWiringTest, AReadUnansweredWhenTheNetworkGoesLeavesNothingOfTheStoreBehind) {
    // Going offline before the read keeps it pending. The settle below gives an answer time to
    // show up, so `answered` still being false means the request is really open.
    database->goOffline();
    bool answered = false;
    network->sectionsNetworkManager()->checkSection("s1", [&](auto, pf::OptError) { answered = true; });
    settle();
    ASSERT_FALSE(answered);
    // A weak pointer watches the store without keeping it alive.
    std::weak_ptr<MyHV_DBManager> store = db;
    // Same order as the tear-down, but the database client stays. Draining runs the tasks already
    // queued, which could still hold the store, and the bundle goes before `db` because its
    // sections manager owns the store too.
    network->waitForDeliveries();
    network.reset();
    pf::MainRunLoop::drain();
    hooks.services.reset();
    db.reset();
    // Fails if the pending read kept a callback that owns the store.
    EXPECT_TRUE(store.expired());
}

}  // namespace
