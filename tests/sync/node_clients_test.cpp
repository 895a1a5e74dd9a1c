// The constants, sections and invitations node clients against the embedded back end, with recording
// domain managers and tables.
#include <gtest/gtest.h>

#include <set>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_Sections_NetworkManager.h"
#include "sync/sync_fakes.h"
#include "sync/sync_fixture.h"

namespace {

using namespace sync_testing;
using MyHV_Events::MyHV_EVENT_CONSTANTS_UPDATED;
using MyHV_Events::MyHV_EVENT_INVITATION_ADDED;
using MyHV_Events::MyHV_EVENT_INVITATION_UPDATED;
using MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED;
using MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_COUNTERS;

const pf::Error kClientsGeneric = MyHV_Utils::createGenericErrorWithCode(0);

class NodeClientTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        hooks.data->setUser("u1");
        startNetwork();
        network->initialize();
        hooks.install(*network);
    }

    template <class T>
    static T locked(std::mutex& m, const std::function<T()>& f) {
        std::lock_guard lock(m);
        return f();
    }

    NodeClientFakes hooks;
    EventRecorder events{{MyHV_EVENT_CONSTANTS_UPDATED, MyHV_EVENT_SECTIONS_UPDATED,
                          MyHV_EVENT_SECTIONS_UPDATED_COUNTERS, MyHV_EVENT_INVITATION_ADDED,
                          MyHV_EVENT_INVITATION_UPDATED}};
};

pf::Json constant(const std::string& id, const std::string& value) {
    return {{"details", {{"constantId", id}, {"value", value}, {"timestamp_update", 5}}}};
}

// MARK: - Constants

TEST_F(NodeClientTest, ConstantsAreStoredWholeOnEveryChangeAndKeptWhenDeleted) {
    serverSet("demo/constants", {{"A", constant("A", "1")}, {"B", constant("B", "2")}, {"C", constant("C", "3")}});
    auto constants = network->constantsNetworkManager();
    constants->synchConstants();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONSTANTS_UPDATED) == 1; }));
    EXPECT_EQ(hooks.constants->saveCount(), 3u);
    EXPECT_EQ(hooks.constants->getConstantValue("B"), "2");
    EXPECT_EQ(events.events()[0].userInfo, pf::Json::object());

    serverSet("demo/constants/B/details/value", "20");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONSTANTS_UPDATED) == 2; }));
    EXPECT_EQ(hooks.constants->saveCount(), 6u);
    EXPECT_EQ(hooks.constants->getConstantValue("B"), "20");

    backend->database().setValue(path("demo/constants/C"), nullptr);
    backend->database().flush();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONSTANTS_UPDATED) == 3; }));
    EXPECT_EQ(hooks.constants->getConstantValue("C"), "3");
}

TEST_F(NodeClientTest, AMalformedConstantIsSkippedWithALogLine) {
    serverSet("demo/constants", {{"A", constant("A", "1")}, {"BROKEN", "just text"}});
    network->constantsNetworkManager()->synchConstants();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONSTANTS_UPDATED) == 1; }));
    EXPECT_EQ(hooks.constants->saveCount(), 1u);
    EXPECT_TRUE(log.contains("skipping malformed constant BROKEN"));
}

TEST_F(NodeClientTest, CheckConstantReadsOneConstant) {
    serverSet("demo/constants/A", constant("A", "x"));
    auto constants = network->constantsNetworkManager();
    struct Case {
        std::string id;
        bool found;
        bool atOnce;
    };
    for (const Case& c :
         std::vector<Case>{{"A", true, false}, {"missing", false, false}, {"", false, true}, {"a/b", false, true}}) {
        std::mutex m;
        bool done = false;
        pf::OptError error;
        std::shared_ptr<MyHV_Constant> record;
        constants->checkConstant(c.id, [&](std::shared_ptr<MyHV_Constant> r, pf::OptError e) {
            std::lock_guard lock(m);
            record = r;
            error = e;
            done = true;
            wakeMainLoop();
        });
        if (c.atOnce) { EXPECT_TRUE(done) << c.id; }
        ASSERT_TRUE(waitFor([&] { return locked<bool>(m, [&] { return done; }); })) << c.id;
        if (c.found) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->details()->value(), "x");
        } else {
            EXPECT_EQ(error, kClientsGeneric) << c.id;
            EXPECT_FALSE(record);
        }
    }
}

TEST_F(NodeClientTest, RefusedReadsAndObserversAreLoggedAndReportCodeZero) {
    backend->database().setRulesEnabled(true);
    backend->database().setRule("demo/constants", backend::Access::Denied, backend::Access::Denied);
    backend->database().setRule("demo/sections", backend::Access::Denied, backend::Access::Denied);
    backend::signInDatabase(*backend, *database, "u1");

    auto constants = network->constantsNetworkManager();
    constants->synchConstants();
    ASSERT_TRUE(waitFor([&] { return log.contains("MyHV_Constants_NetworkManager:synchConstants with error: "); }));
    EXPECT_EQ(constants->handlerCount(), 0u);  // the database ended the listen: its entry goes with it

    std::mutex m;
    bool done = false;
    pf::OptError error;
    network->sectionsNetworkManager()->checkSection("s1", [&](std::shared_ptr<MyHV_Section> s, pf::OptError e) {
        EXPECT_FALSE(s);
        std::lock_guard lock(m);
        error = e;
        done = true;
        wakeMainLoop();
    });
    ASSERT_TRUE(waitFor([&] { return locked<bool>(m, [&] { return done; }); }));
    EXPECT_EQ(error, kClientsGeneric);
    EXPECT_TRUE(log.contains("MyHV_Sections_NetworkManager:checkSection s1 with error: "));
    EXPECT_EQ(events.count(MyHV_EVENT_CONSTANTS_UPDATED), 0u);
}

// MARK: - Sections

pf::Json section(const std::string& id, const std::string& title) {
    return {{"details", {{"sectionId", id}, {"title", title}, {"timestamp_creation", 10}}},
            {"counters", {{"counter_post_created", 4}, {"counter_post_likes", 7}}}};
}

struct ListCalls {
    std::mutex mutex;
    std::vector<std::vector<std::string>> lists;  // section ids per call
    std::vector<pf::OptError> errors;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return lists.size();
    }
};

TEST_F(NodeClientTest, SectionsLoadOnceThenEachAgainAndNewOnesLater) {
    serverSet("demo/sections", {{"s1", section("s1", "One")}, {"s2", section("s2", "Two")}});
    auto sections = network->sectionsNetworkManager();
    ListCalls calls;
    sections->initializeSectionsWithCompletion(
        [&](std::optional<std::vector<std::shared_ptr<MyHV_Section>>> list, pf::OptError error) {
            std::vector<std::string> ids;
            if (list) {
                for (const auto& s : *list) {
                    std::string id = s->details()->sectionId().get<std::string>();
                    ids.push_back(id);
                    sections->synchSection(id);  // as the sections manager does
                }
            }
            std::lock_guard lock(calls.mutex);
            calls.lists.push_back(ids);
            calls.errors.push_back(error);
            wakeMainLoop();
        });
    ASSERT_TRUE(waitFor([&] { return calls.size() == 3; }));
    {
        std::lock_guard lock(calls.mutex);
        // The whole list once and each section once more (the database decides which comes first).
        std::multiset<std::size_t> sizes;
        for (const auto& l : calls.lists) sizes.insert(l.size());
        EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 1, 2}));
        for (const auto& e : calls.errors) EXPECT_FALSE(e);
    }
    // One new-section observer, and one details and one counters observer per section.
    EXPECT_EQ(sections->handlerCount(), 5u);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_SECTIONS_UPDATED) == 2; }));

    serverSet("demo/sections/s3", section("s3", "Three"));
    ASSERT_TRUE(waitFor([&] { return calls.size() == 4; }));
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.lists[3], std::vector<std::string>{"s3"});
    }
    EXPECT_EQ(sections->handlerCount(), 7u);

    // After logout nothing runs: a section created now is not reported.
    network->removeAllHandlers();
    EXPECT_EQ(sections->handlerCount(), 0u);
    serverSet("demo/sections/s4", section("s4", "Four"));
    serverSet("demo/sections/s1/details/title", "Renamed");
    settle();
    EXPECT_EQ(calls.size(), 4u);
    std::lock_guard lock(hooks.sections->mutex);
    EXPECT_EQ(hooks.sections->rows.count("s4"), 0u);
    EXPECT_EQ(hooks.sections->rows["s1"]->details()->title(), "One");
}

TEST_F(NodeClientTest, NoSectionsOnTheServerIsCodeZero) {
    ListCalls calls;
    network->sectionsNetworkManager()->initializeSectionsWithCompletion(
        [&](std::optional<std::vector<std::shared_ptr<MyHV_Section>>> list, pf::OptError error) {
            EXPECT_FALSE(list);
            std::lock_guard lock(calls.mutex);
            calls.errors.push_back(error);
            calls.lists.emplace_back();
            wakeMainLoop();
        });
    ASSERT_TRUE(waitFor([&] { return calls.size() == 1; }));
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.errors[0], kClientsGeneric);
}

TEST_F(NodeClientTest, ACounterChangeUpdatesOnlyThatCounter) {
    serverSet("demo/sections/s1", section("s1", "One"));
    auto sections = network->sectionsNetworkManager();
    ListCalls calls;
    sections->initializeSectionsWithCompletion(
        [&](std::optional<std::vector<std::shared_ptr<MyHV_Section>>>, pf::OptError) {
            std::lock_guard lock(calls.mutex);
            calls.lists.emplace_back();
            wakeMainLoop();
        });
    ASSERT_TRUE(waitFor([&] { return calls.size() == 2; }));
    sections->synchSection("s1");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_SECTIONS_UPDATED) == 1; }));

    serverSet("demo/sections/s1/counters/counter_post_likes", 8);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_SECTIONS_UPDATED_COUNTERS) == 1; }));
    auto e = events.events().back();
    EXPECT_EQ(e.userInfo, (pf::Json{{"MyHV_EVENT_USERINFO_SECTION_ID", "s1"}}));
    auto stored = hooks.sections->getSectionById("s1");
    EXPECT_EQ(stored->counters()->counter_post_likes(), 8);
    EXPECT_EQ(stored->counters()->counter_post_created(), 4);

    // The details observer reports a change with the section's id.
    serverSet("demo/sections/s1/details/title", "Renamed");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_SECTIONS_UPDATED) == 2; }));
    EXPECT_EQ(hooks.sections->getSectionById("s1")->details()->title(), "Renamed");
}

TEST_F(NodeClientTest, ACounterChangeOfASectionNotStoredIsSkipped) {
    serverSet("demo/sections/s9/counters", {{"counter_post_likes", 1}});
    auto sections = network->sectionsNetworkManager();
    sections->synchSectionsCounters("s9");
    settle();  // the observer is registered; no initial read
    serverSet("demo/sections/s9/counters/counter_post_likes", 2);
    ASSERT_TRUE(waitFor([&] { return log.contains("s9 is not stored"); }));
    EXPECT_EQ(events.count(MyHV_EVENT_SECTIONS_UPDATED_COUNTERS), 0u);
    std::lock_guard lock(hooks.sections->mutex);
    EXPECT_TRUE(hooks.sections->savedCounters.empty());
}

TEST_F(NodeClientTest, UnusableSectionIdsStartNothing) {
    auto sections = network->sectionsNetworkManager();
    for (const std::string id : {"", "a/b", "x.y", "$s"}) {
        sections->synchSection(id);
        bool done = false;
        pf::OptError error;
        sections->checkSection(id, [&](std::shared_ptr<MyHV_Section>, pf::OptError e) {
            done = true;
            error = e;
        });
        EXPECT_TRUE(done) << id;
        EXPECT_EQ(error, kClientsGeneric) << id;
    }
    EXPECT_EQ(sections->handlerCount(), 0u);
}

TEST_F(NodeClientTest, LivestreamingSecondsAreAddedToTheCounter) {
    serverSet("demo/sections/s1", section("s1", "One"));
    network->sectionsNetworkManager()->addLivestreamingSeconds("s1", 30, nullptr);
    network->sectionsNetworkManager()->addLivestreamingSeconds("s1", 12, nullptr);
    EXPECT_TRUE(waitFor([&] { return serverValue("demo/sections/s1/counters/counter_livestreaming_seconds") == 42; }));
}

// MARK: - Invitations

pf::Json invitation(const std::string& id, const std::string& status, std::int64_t created) {
    return {{"details",
             {{"invitationId", id},
              {"conversationId", "c1"},
              {"invited_UserId", "u1"},
              {"invited_by_UserId", "u2"},
              {"status", status},
              {"timestamp_creation", created}}}};
}

TEST_F(NodeClientTest, InvitationsArriveOnceAndChangesAreStored) {
    // One already stored from an earlier session: not reported as added again.
    hooks.invitations->insertUpdateInvitation("old", invitation("old", "PENDING", 100));
    serverSet("demo/mailbox/u1/invitations/old", invitation("old", "PENDING", 100));
    auto invitations = network->invitationsNetworkManager();
    invitations->synchInvitations();
    invitations->synchInvitations();  // a second call starts nothing
    EXPECT_EQ(invitations->handlerCount(), 2u);

    serverSet("demo/mailbox/u1/invitations/i1", invitation("i1", "PENDING", 200));
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_INVITATION_ADDED) == 1; }));
    EXPECT_EQ(events.events().back().userInfo, (pf::Json{{"MyHV_EVENT_USERINFO_INVITATION_ID", "i1"}}));
    EXPECT_EQ(hooks.invitations->status("i1"), "PENDING");

    // Accepted on another device: stored and announced, the invitations manager is not called.
    serverSet("demo/mailbox/u1/invitations/i1/details/status", "ACCEPTED");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_INVITATION_UPDATED) == 1; }));
    EXPECT_EQ(hooks.invitations->status("i1"), "ACCEPTED");
    std::lock_guard lock(hooks.invitations->mutex);
    EXPECT_EQ(hooks.invitations->received, std::vector<std::string>{"i1"});
}

TEST_F(NodeClientTest, ChangesOfOneInvitationAreAppliedInArrivalOrder) {
    serverSet("demo/mailbox/u1/invitations/i1", invitation("i1", "S0", 200));
    network->invitationsNetworkManager()->synchInvitations();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_INVITATION_ADDED) == 1; }));
    constexpr int kChanges = 30;
    for (int i = 1; i <= kChanges; ++i) {
        backend->database().setValue(path("demo/mailbox/u1/invitations/i1/details/status"), "S" + std::to_string(i));
    }
    backend->database().flush();
    const std::string last = "S" + std::to_string(kChanges);
    ASSERT_TRUE(waitFor([&] { return hooks.invitations->status("i1") == last; }));
    // Whatever the back end coalesced, the statuses were applied in the order they were written.
    std::lock_guard lock(hooks.invitations->mutex);
    int previous = -1;
    for (const auto& s : hooks.invitations->appliedStatuses) {
        int n = std::stoi(s.substr(1));
        EXPECT_GE(n, previous);
        previous = n;
    }
}

TEST_F(NodeClientTest, LogoutStopsTheMailboxQueryAndTheNextSignInStartsItOnce) {
    auto invitations = network->invitationsNetworkManager();
    invitations->synchInvitations();
    serverSet("demo/mailbox/u1/invitations/i1", invitation("i1", "PENDING", 200));
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_INVITATION_ADDED) == 1; }));

    network->removeAllHandlers();
    EXPECT_EQ(invitations->handlerCount(), 0u);
    // Removal through the plain reference also stopped the observer of the query.
    serverSet("demo/mailbox/u1/invitations/i2", invitation("i2", "PENDING", 300));
    serverSet("demo/mailbox/u1/invitations/i1/details/status", "REJECTED");
    settle();
    EXPECT_EQ(events.count(MyHV_EVENT_INVITATION_ADDED), 1u);
    EXPECT_EQ(events.count(MyHV_EVENT_INVITATION_UPDATED), 0u);

    // Next sign-in: both observers once; only what is newer than the stored invitations is added.
    invitations->synchInvitations();
    invitations->synchInvitations();
    EXPECT_EQ(invitations->handlerCount(), 2u);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_INVITATION_ADDED) == 2; }));
    EXPECT_EQ(events.events().back().userInfo, (pf::Json{{"MyHV_EVENT_USERINFO_INVITATION_ID", "i2"}}));
    settle();
    EXPECT_EQ(events.count(MyHV_EVENT_INVITATION_ADDED), 2u);
}

TEST_F(NodeClientTest, NoMailboxIsObservedWithoutASignedInMember) {
    hooks.data->setUser(std::nullopt);
    network->invitationsNetworkManager()->synchInvitations();
    EXPECT_EQ(network->invitationsNetworkManager()->handlerCount(), 0u);
}

TEST_F(NodeClientTest, CreateInvitationWritesIntoTheInvitedMembersMailbox) {
    auto record = std::make_shared<MyHV_Invitation>();
    record->setFromDictionary(invitation("", "PENDING", 0));
    record->details()->setInvited_UserId("u7");
    record->details()->setInvited_by_UserId("u1");
    std::optional<pf::OptError> result;
    network->invitationsNetworkManager()->createInvitation(record, [&](pf::OptError e) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    std::string id = record->details()->invitationId().get<std::string>();
    ASSERT_FALSE(id.empty());
    auto written = serverValue("demo/mailbox/u7/invitations/" + id + "/details");
    EXPECT_EQ(written["invitationId"], id);
    EXPECT_EQ(written["invited_UserId"], "u7");
    EXPECT_TRUE(written["timestamp_creation"].is_number());
    EXPECT_TRUE(serverValue("demo/mailbox/u1").is_null());
}

TEST_F(NodeClientTest, InvitationWritesAreRefusedOfflineAndForUnusableIds) {
    auto invitations = network->invitationsNetworkManager();
    auto record = std::make_shared<MyHV_Invitation>();
    record->setFromDictionary(invitation("i1", "REJECTED", 5));

    std::optional<pf::OptError> noInvited;
    auto nobody = std::make_shared<MyHV_Invitation>();
    invitations->createInvitation(nobody, [&](pf::OptError e) { noInvited = e; });
    ASSERT_TRUE(noInvited.has_value());
    EXPECT_EQ(*noInvited, kClientsGeneric);
    std::optional<pf::OptError> noId;
    invitations->updateInvitations(nobody, [&](pf::OptError e) { noId = e; });
    ASSERT_TRUE(noId.has_value());
    EXPECT_EQ(*noId, kClientsGeneric);

    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return !network->isConnected(); }));
    std::optional<pf::OptError> offline;
    invitations->updateInvitations(record, [&](pf::OptError e) { offline = e; });
    ASSERT_TRUE(offline.has_value());  // at once, before the call returned
    EXPECT_EQ(*offline, kClientsGeneric);
    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    settle();
    EXPECT_TRUE(serverValue("demo/mailbox").is_null());

    std::optional<pf::OptError> online;
    invitations->updateInvitations(record, [&](pf::OptError e) { online = e; });
    ASSERT_TRUE(waitFor([&] { return online.has_value(); }));
    EXPECT_FALSE(*online);
    EXPECT_EQ(serverValue("demo/mailbox/u1/invitations/i1/details/status"), "REJECTED");
}

}  // namespace
