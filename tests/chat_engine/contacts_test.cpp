// Contacts: the record factory, the contacts store, and Bob's engine keeping
// its store in step with the tenant's contact directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "backend/backend.h"
#include "backend/chat_functions.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "chat_engine/chat_contacts_db.h"
#include "chat_engine/chat_group.h"
#include "chat_engine/chat_contacts_synchronizer.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

using chat::ChatContactsSynchronizer;
using chat::ChatUser;

// Keeps the order of the input, so comparing the result with a list checks the sorting of a query
// as well as its content.
std::vector<std::string> names(const std::vector<ChatUser>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.fullname());
    return out;
}

// createdon is in seconds here, the unit the store keeps; the factory test below shows the
// directory's milliseconds being divided down to it.
ChatUser contact(const std::string& id, const std::string& first, const std::string& last, std::int64_t createdon) {
    ChatUser c;
    c.userId = id;
    c.firstname = first;
    c.lastname = last;
    c.email = id + "@example.com";
    c.createdon = createdon;
    return c;
}

TEST(ChatContactFactoryTest, ContactValues) {
    struct Case {
        const char* value;
        bool valid;
        const char* first;
        std::int64_t createdon;
    };
    // A timestamp in milliseconds becomes whole seconds, rounded down: 1500 gives 1, and
    // 9000000000000 gives 9000000000, which no longer fits 32 bits. A first name of the wrong type
    // is read as empty and the contact kept, but a uid that is absent or not a string rejects the
    // whole record, as does JSON that is not an object.
    const Case cases[] = {
        {R"({"uid":"a","firstname":"Anna","lastname":"Rossi","timestamp":1500})", true, "Anna", 1},
        {R"({"uid":"a","firstname":7})", true, "", 0},
        {R"({"uid":"a","timestamp":9000000000000})", true, "", 9000000000},
        {R"("a plain string")", false, "", 0},
        {R"({"firstname":"No uid"})", false, "", 0},
        {R"({"uid":12})", false, "", 0},
        {R"(42)", false, "", 0},
        {R"(["uid"])", false, "", 0},
    };
    for (const auto& c : cases) {
        auto user = ChatContactsSynchronizer::contactFromDictionaryFactory(pf::Json::parse(c.value));
        ASSERT_EQ(user.has_value(), c.valid) << c.value;
        // A rejected value has no contact behind it, so the field checks would dereference an
        // empty optional.
        if (!user) continue;
        EXPECT_EQ(user->firstname, c.first) << c.value;
        EXPECT_EQ(user->createdon, c.createdon) << c.value;
        EXPECT_FALSE(user->storedFullname) << c.value;
    }
}

// Each test starts from the same six contacts. Their ids and names carry quotes, a percent sign
// and an underscore, which mean something in SQL text or in a LIKE pattern and must count as plain
// characters here.
class ChatContactsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The refused name comes first on the same object, so the setup also shows that a refusal
        // leaves the store able to open a proper file afterwards.
        ASSERT_FALSE(store.createDBWithName("../evil", dir.path()));
        ASSERT_TRUE(store.createDBWithName("me", dir.path()));
        // The last date, 5'000'000'000, is above the 32-bit signed maximum of 2147483647, so a
        // narrowing anywhere on the way to the file and back would change it.
        for (const auto& c : {contact("anna", "Anna", "Rossi", 10), contact("jo", "Joanna", "Bell", 20),
                              contact("q\"", "Quote", "\"Q\"", 30), contact("pct", "100%", "Sure", 40),
                              contact("us", "Under_score", "Man", 50), contact("x", "Big", "Time", 5'000'000'000)}) {
            store.insertOrUpdateContactSyncronized(c);
        }
        // Inserts are queued. The direct reads in the tests do not wait for them, so the rows have
        // to be in place before a test body begins.
        store.waitForWrites();
    }
    // Turns the queued search into a plain call. The callback writes to locals by reference, so
    // the wait has to come before the return; it also shows that the answer arrives without the
    // main loop running.
    std::vector<ChatUser> searchQueued(const std::string& text) {
        std::vector<ChatUser> found;
        std::atomic<bool> done = false;
        store.searchContactsByFullnameSynchronized(text, [&](const std::vector<ChatUser>& r) {
            found = r;
            done = true;
        });
        store.waitForWrites();
        EXPECT_TRUE(done);
        return found;
    }

    testing_support::TempDir dir;
    chat::ChatContactsDB store;
};

TEST_F(ChatContactsStoreTest, SearchTextIsLiteral) {
    struct Case {
        std::string text;
        std::vector<std::string> found;
    };
    // A match may fall anywhere in the full name and ignores case, so "ann" finds Joanna as well
    // as Anna. Empty text matches all six rows, and results come in ascending name order, digits
    // before letters.
    const Case cases[] = {
        {"ann", {"Anna Rossi", "Joanna Bell"}},
        {"ANN", {"Anna Rossi", "Joanna Bell"}},
        {"\"", {"Quote \"Q\""}},
        {"\" OR 1=1 --", {}},
        {"%", {"100% Sure"}},
        {"0%", {"100% Sure"}},
        {"_", {"Under_score Man"}},
        {"a_n", {}},  // as a wildcard it would match Anna and Joanna
        {"\\", {}},
        {"", {"100% Sure", "Anna Rossi", "Big Time", "Joanna Bell", "Quote \"Q\"", "Under_score Man"}},
    };
    for (const auto& c : cases) {
        // The queued and the direct search must give the same list, since callers may use either
        // one.
        EXPECT_EQ(names(searchQueued(c.text)), c.found) << c.text;
        EXPECT_EQ(names(store.searchContactsByFullname(c.text)), c.found) << c.text;
    }
}

// A group's members are completed from the store: those it holds, none it does not, then the
// completion on the main queue; the owner's name comes from them. The list changes on the main queue
// only, never on the store's while a screen draws it.
TEST_F(ChatContactsStoreTest, GroupMembersAreCompletedFromTheStore) {
    auto group = std::make_shared<chat::ChatGroup>("g1", "Team");
    group->owner = "anna";
    group->members = chat::ChatGroup::membersArray2Dictionary({"anna", "jo", "nobody"});
    EXPECT_EQ(group->ownerFullname(), "anna");  // not completed yet: the id stands in
    bool done = false;
    // The completion is posted to the main queue, so the group fills only when that queue runs.
    // Two entries are expected from three ids because "nobody" has no row in the store.
    chat::ChatGroup::completeGroupMembersMetadata(group, store, [&] {
        EXPECT_TRUE(pf::mainQueue().isCurrent());
        EXPECT_EQ(group->membersFull.size(), 2u);
        done = true;
    });
    store.waitForWrites();  // the store has answered; the main queue has not run yet
    EXPECT_TRUE(group->membersFull.empty());
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    std::vector<std::string> ids;
    for (const auto& m : group->membersFull) ids.push_back(m.userId.value_or(""));
    // Sorted first because the order in which members are completed is not part of what is
    // checked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"anna", "jo"}));
    EXPECT_EQ(group->ownerFullname(), "Anna Rossi");
}

TEST_F(ChatContactsStoreTest, RowsByIdUpdatesAndRemovals) {
    // Seconds past 2038 survive.
    auto newest = store.getMostRecentContact();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->userId, "x");
    EXPECT_EQ(newest->createdon, 5'000'000'000);

    ASSERT_TRUE(store.getContactById("q\""));
    EXPECT_EQ(store.getContactById("q\"")->fullname(), "Quote \"Q\"");
    // An id that would widen a spliced statement to match every row has to be compared as a value,
    // and so finds nothing.
    EXPECT_FALSE(store.getContactById("\" or 1=1 or \""));
    EXPECT_TRUE(store.getMultipleContactsByIds({}).empty());
    // Only "anna" and the id holding a quote exist; the unknown id and the one shaped like SQL add
    // no row and do not spoil the lookup of the others.
    EXPECT_EQ(store.getMultipleContactsByIds({"anna", "q\"", "nobody", "') or 1=1 --"}).size(), 2u);

    // An update keeps one row and takes the new name.
    store.insertOrUpdateContactSyncronized(contact("anna", "Anna", "Verdi", 60));
    std::optional<ChatUser> byQueue;
    std::atomic<bool> done = false;
    store.getContactByIdSyncronized("anna", [&](const std::optional<ChatUser>& c) {
        byQueue = c;
        done = true;
    });
    store.waitForWrites();
    ASSERT_TRUE(done && byQueue);
    EXPECT_EQ(byQueue->fullname(), "Anna Verdi");
    EXPECT_EQ(byQueue->createdon, 60);
    EXPECT_EQ(store.getAllContacts().size(), 6u);
    // This is the last of the six by name, and neither the newest (x) nor the oldest (jo), so the
    // full list runs in descending name order, the opposite of the search.
    EXPECT_EQ(store.getAllContacts().front().fullname(), "Under_score Man");

    store.removeContactSynchronized("q\"");
    bool removed = false;
    // Removing an id that no row has still calls the completion. The count below, 6 - 1 = 5, shows
    // that only the earlier removal took a row.
    store.removeContactSynchronized("\" or 1=1 or \"", [&] { removed = true; });
    store.waitForWrites();
    EXPECT_TRUE(removed);
    EXPECT_FALSE(store.getContactById("q\""));
    EXPECT_EQ(store.getAllContacts().size(), 5u);

    store.dropDatabase();
    EXPECT_FALSE(std::filesystem::exists(dir.file("me_contacts.db")));
}

// Notes the time and the number of stored rows at each end of a synchronization. Both lists grow
// together, so the same index in each describes the same end.
struct EndCounter : chat::ChatSynchDelegate {
    std::vector<std::chrono::steady_clock::time_point> ends;
    std::vector<std::size_t> storedAtEnd;
    // Must be set before the first end arrives, because synchEnd reads through it without a check.
    std::shared_ptr<chat::ChatContactsDB> store;
    void synchStart() override {}
    void synchEnd() override {
        ends.push_back(std::chrono::steady_clock::now());
        storedAtEnd.push_back(store->getAllContacts().size());
    }
};

// Runs Bob's chat manager against the embedded back end. Tests write to the directory on the
// server side and then turn the main loop until the change shows in Bob's store.
class ChatContactsSyncTest : public chat_testing::BackendFixture {
protected:
    // The waits in the tests are multiples of this, so they follow if it changes: half is 200 ms,
    // double 800 ms and triple 1200 ms. It must stay long enough for a test to act inside one
    // quiet period.
    static constexpr pf::Millis kQuiet{400};

    void SetUp() override {
        BackendFixture::SetUp();
        // The demo members loaded here are part of the row counts and lookups in the tests below.
        ASSERT_FALSE(backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()));
        std::filesystem::create_directories(dir.file("bob"));
        db = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *db, "bob");
        chat::ChatManager::Services services;
        services.database = db;
        services.documentsFolder = dir.file("bob");
        // Passed by address, so the defaults must outlive the manager. They are declared before
        // it, and TearDown releases the manager first.
        services.defaults = &defaults;
        services.contactsQuietTime = kQuiet;
        manager = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, services);
        ASSERT_TRUE(manager->startWithUser(chat::ChatUser("bob", "Bob")));
        ends->store = manager->contactsDB();
    }
    // The manager goes first so it stops reacting, then the server's pending work is flushed, and
    // the drain runs what that left on the main queue while the fixture's members still exist.
    void TearDown() override {
        manager.reset();
        server->database().flush();
        pf::MainRunLoop::drain();
    }
    void put(const std::string& uid, const std::string& first, const std::string& last) {
        server->services().chatFunctions().putContact(uid, first, last, uid + "@example.com", "");
    }
    // Returns false if the condition still fails after 20 seconds, which is why callers wrap it in
    // an assertion.
    bool until(const std::function<bool()>& done) { return pf::MainRunLoop::runUntil(done, pf::Millis(20000)); }
    std::size_t stored() { return manager->contactsDB()->getAllContacts().size(); }

    pf::UserDefaults defaults{dir.file("defaults.json")};
    std::shared_ptr<cloud::Database> db;
    std::shared_ptr<chat::ChatManager> manager;
    std::shared_ptr<EndCounter> ends = std::make_shared<EndCounter>();
};

TEST_F(ChatContactsSyncTest, DirectoryFillsBobsStoreAndOneEndFollowsTheQuietTime) {
    const auto before = std::chrono::steady_clock::now();
    const std::int64_t serverBefore = server->database().serverTimeMillis() / 1000;
    put("quote", "Quote", "\"Q\"");
    put("percent", "100%", "Sure");
    manager->initContactsSynchronizer();
    auto sync = manager->contactsSynchronizer();
    ASSERT_TRUE(sync);
    sync->addSynchSubscriber(ends);
    EXPECT_TRUE(sync->synchronizing());

    // The three demo members and the two above.
    ASSERT_TRUE(until([&] { return !ends->ends.empty(); }));
    EXPECT_TRUE(std::filesystem::exists(dir.file("bob/bob_contacts.db")));
    // Three demo members and two added ones make 5, already in the store when the end is
    // announced: a listener may read the store from synchEnd.
    EXPECT_EQ(ends->storedAtEnd.front(), 5u);
    EXPECT_GE(ends->ends.front() - before, kQuiet);
    EXPECT_FALSE(sync->synchronizing());
    // Three quiet periods without a write leave time for a repeated end to show itself.
    pf::MainRunLoop::runFor(kQuiet * 3);
    EXPECT_EQ(ends->ends.size(), 1u);
    // The flag is kept per member, with the id at the end of the key; the bare key staying unset
    // shows that it was not written before the id was known.
    EXPECT_TRUE(defaults.boolForKey("first-contacts-synchro-bob"));
    EXPECT_FALSE(defaults.boolForKey("first-contacts-synchro-"));

    auto anna = manager->contactsDB()->getContactById("demoAnnaRossi");
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->email, "anna.rossi@pendrake.demo");
    // The demo record was stamped in SetUp, before serverBefore was taken, and both are rounded
    // down. A stamp at 999.9 s is stored as 999 while serverBefore at 1000.1 s is 1000, hence the
    // extra second.
    EXPECT_GE(anna->createdon + 1, serverBefore);  // stamped by the server, in seconds
    EXPECT_LE(anna->createdon, server->database().serverTimeMillis() / 1000);

    // The search callbacks may run on the store's queue while the main thread polls the map, so
    // both sides lock. The reads after the wait need no lock, as all three answers are in by then.
    std::mutex m;
    std::map<std::string, std::vector<std::string>> found;
    for (std::string text : {"ann", "\"", "%"}) {
        // The text is captured by value because the loop variable is gone by the time a queued
        // callback runs.
        manager->contactsDB()->searchContactsByFullnameSynchronized(text, [&, text](const std::vector<ChatUser>& r) {
            std::lock_guard lock(m);
            found[text] = names(r);
        });
    }
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(m);
        return found.size() == 3;
    }));
    EXPECT_EQ(found["ann"], std::vector<std::string>{"Anna Rossi"});
    EXPECT_EQ(found["\""], std::vector<std::string>{"Quote \"Q\""});
    EXPECT_EQ(found["%"], std::vector<std::string>{"100% Sure"});

    // One contact, from the store or read once from the directory.
    std::optional<std::optional<ChatUser>> local, remote, missing;
    manager->getContactLocalDB("demoCarlaAdmin", [&](const std::optional<ChatUser>& c) { local = c; });
    manager->getUserInfoRemote("demoBrunoBianchi", [&](const std::optional<ChatUser>& c) { remote = c; });
    manager->getUserInfoRemote("nobody", [&](const std::optional<ChatUser>& c) { missing = c; });
    ASSERT_TRUE(until([&] { return local && remote && missing; }));
    ASSERT_TRUE(*local && *remote);
    EXPECT_EQ((*local)->fullname(), "Carla Admin");
    EXPECT_EQ((*remote)->fullname(), "Bruno Bianchi");
    EXPECT_FALSE(*missing);

    // Writes spread over more than the quiet time restart it: one end, after the last write.
    put("dario", "Dario", "Neri");
    ASSERT_TRUE(until([&] { return stored() == 6; }));
    // Puts the next write about 200 ms into the 400 ms quiet time. A timer that was not restarted
    // would fire some 200 ms after lastWrite and fail the check below.
    pf::MainRunLoop::runFor(kQuiet / 2);
    const auto lastWrite = std::chrono::steady_clock::now();
    put("elena", "Elena", "Blu");
    ASSERT_TRUE(until([&] { return ends->ends.size() == 2; }));
    EXPECT_GE(ends->ends.back() - lastWrite, kQuiet);
    EXPECT_EQ(ends->storedAtEnd.back(), 7u);

    // A change and a removal reach the store; a removal alone ends nothing.
    put("elena", "Elena", "Verdi");
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("elena")->lastname == "Verdi"; }));
    ASSERT_TRUE(until([&] { return ends->ends.size() == 3; }));
    // Writing null deletes the node, which reaches Bob's synchronizer as a removal.
    server->database().setValue(*backend::db::Path::parse("apps/chat/contacts/dario"), nullptr);
    ASSERT_TRUE(until([&] { return !manager->contactsDB()->getContactById("dario"); }));
    pf::MainRunLoop::runFor(kQuiet * 2);
    EXPECT_EQ(ends->ends.size(), 3u);
}

TEST_F(ChatContactsSyncTest, DisposeStopsTheQuietTimerAndTheObservers) {
    manager->initContactsSynchronizer();
    manager->contactsSynchronizer()->addSynchSubscriber(ends);
    ASSERT_TRUE(until([&] { return ends->ends.size() == 1; }));

    put("late", "Late", "Comer");
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("late").has_value(); }));
    // The row for "late" has only just arrived, so the quiet timer is still counting when the
    // manager is disposed. The unchanged count of ends below shows that the timer was stopped, and
    // the absent "after" that the observers were.
    manager->dispose();
    EXPECT_FALSE(manager->contactsSynchronizer());
    put("after", "After", "Dispose");
    pf::MainRunLoop::runFor(kQuiet * 3);
    EXPECT_EQ(ends->ends.size(), 1u);
    EXPECT_FALSE(manager->contactsDB()->getContactById("after"));

    // A restart resumes from the newest stored contact and picks up what was missed.
    ASSERT_TRUE(manager->startWithUser(chat::ChatUser("bob", "Bob")));
    manager->initContactsSynchronizer();
    // The new synchronizer knows this before the main loop has run, so the finished first
    // synchronization is remembered across the restart.
    EXPECT_TRUE(manager->contactsSynchronizer()->getFirstSynchroOver());
    EXPECT_GE(manager->contactsSynchronizer()->lastQueryTime(), 1000);
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("after").has_value(); }));
}

TEST_F(ChatContactsSyncTest, ARecordNamingAnotherMemberIsIgnored) {
    server->services().chatFunctions().putContact("anna", "Anna", "Rossi", "anna@example.com",
                                                  "https://files.example/anna.png");
    manager->initContactsSynchronizer();
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("anna").has_value(); }));
    ASSERT_EQ(manager->imageCache()->profileSource("anna"), "https://files.example/anna.png");

    // Mallory writes her own node as Anna's record, added and then changed; then a member comes after her.
    auto mallory = *backend::db::Path::parse("apps/chat/contacts/mallory");
    // The first pass adds the node and the second changes it, so both kinds of event carry a uid
    // (anna) that differs from the node's key (mallory).
    for (const char* picture : {"https://elsewhere.example/m1.png", "https://elsewhere.example/m2.png"}) {
        ASSERT_FALSE(server->database().setValueAndWait(
            mallory, {{"uid", "anna"}, {"firstname", "Mallory"}, {"lastname", "M"}, {"imageurl", picture},
                      {"timestamp", server->database().serverTimeMillis()}}));
    }
    put("zed", "Zed", "Last");
    // Nothing signals that a record was ignored, so a later valid one serves as the marker: once
    // zed is stored, the events written before it have had their turn. The short run after it lets
    // remaining queued work finish.
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("zed").has_value(); }));
    pf::MainRunLoop::runFor(pf::Millis(100));
    EXPECT_EQ(manager->contactsDB()->getContactById("anna")->firstname, "Anna");
    EXPECT_EQ(manager->imageCache()->profileSource("anna"), "https://files.example/anna.png");
    EXPECT_FALSE(manager->contactsDB()->getContactById("mallory"));

    // Removing her node removes nobody.
    ASSERT_FALSE(server->database().setValueAndWait(mallory, nullptr));
    put("zoe", "Zoe", "Later");
    ASSERT_TRUE(until([&] { return manager->contactsDB()->getContactById("zoe").has_value(); }));
    EXPECT_TRUE(manager->contactsDB()->getContactById("anna"));

    std::optional<std::optional<ChatUser>> read;
    // The single read from the directory applies the same rule as the observers: the callback does
    // run, but with no contact, because the record's uid is not the id asked for.
    ASSERT_FALSE(server->database().setValueAndWait(mallory, {{"uid", "anna"}, {"firstname", "Mallory"}}));
    manager->getUserInfoRemote("mallory", [&](const std::optional<ChatUser>& c) { read = c; });
    ASSERT_TRUE(until([&] { return read.has_value(); }));
    EXPECT_FALSE(*read);
}

}  // namespace
