// Groups: the record's member encodings, the groups store, and Alice, Bob and
// Carol in one group on one embedded back end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_manager.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

using chat::ChatGroup;

// A group's members exist in three forms: comma-separated text, a dictionary from member id to
// number, and a plain array of ids. The first half checks the conversions between them, the second
// half how a record is read from the back end's tree and written back to it.
TEST(ChatGroupRecordTest, MemberEncodings) {
    // The text splits at its commas into " a ", " ", "b " and an empty end. Each piece is trimmed
    // and blank ones are dropped, so two ids remain, each stored with the value 1.
    EXPECT_EQ(ChatGroup::membersString2Dictionary(" a , ,b ,"), (pf::Json{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(ChatGroup::membersString2Dictionary(""), pf::Json::object());
    EXPECT_EQ(ChatGroup::membersDictionary2String(pf::Json::object()), "");
    auto text = ChatGroup::membersDictionary2String({{"a", 1}, {"b", 1}});
    // Both orders pass, because the order in which ids are written into the text is not part of
    // the contract.
    EXPECT_TRUE(text == "a,b" || text == "b,a") << text;
    EXPECT_EQ(ChatGroup::membersArray2Dictionary({"x"}), (pf::Json{{"x", 1}}));

    // The tree holds createdOn in milliseconds and the record in seconds, so 1000 is read as 1.0.
    // Member "m" has the value 7 to show that membership does not depend on the value being 1.
    auto g = ChatGroup::fromTree("g1", {{"owner", "o"}, {"name", "N"}, {"members", {{"o", 1}, {"m", 7}}}, {"createdOn", 1000}});
    EXPECT_EQ(g.groupId, "g1");
    EXPECT_DOUBLE_EQ(g.createdOn, 1.0);
    EXPECT_TRUE(g.isMember("m"));
    EXPECT_FALSE(g.isMember("z"));
    EXPECT_TRUE(g.imAdmin("o"));
    // Without full member records the owner's id stands in for the name. Once membersFull holds a
    // user with the owner's id, that user's full name is returned instead.
    EXPECT_EQ(g.ownerFullname(), "o");
    chat::ChatUser owner("o", "Olga Owner");
    g.membersFull = {owner};
    EXPECT_EQ(g.ownerFullname(), "Olga Owner");
    // A record without createdOn reads as 0 instead of failing.
    EXPECT_DOUBLE_EQ(ChatGroup::fromTree("g2", {{"owner", "o"}}).createdOn, 0.0);

    auto d = g.asDictionary();
    // The creation time read above is not written back. In its place goes the placeholder that the
    // database server replaces with its own clock, so a client's clock never decides it.
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d["createdOn"], (pf::Json{{".sv", "timestamp"}}));
}

TEST(ChatGroupsStoreTest, UpdatesKeepUserAndCreationAndIdsStayValues) {
    testing_support::TempDir dir;
    chat::ChatGroupsDB store;
    // A name that would lead out of the given folder is refused with false, so callers have to
    // check the result before they use the store.
    EXPECT_FALSE(store.createDBWithName("../evil", dir.path()));
    ASSERT_TRUE(store.createDBWithName("me", dir.path()));
    ChatGroup g("g1", "Team");
    g.user = "me";
    g.owner = "me";
    g.members = {{"me", 1}, {"you", 1}};
    g.createdOn = 42;
    store.insertOrUpdateGroup(g);
    // Same groupId, but every other field checked below differs. The second insert therefore takes
    // the update path, which replaces name and members and leaves the stored user and creation
    // time alone.
    ChatGroup changed = g;
    changed.user = "other";
    changed.createdOn = 99;
    changed.name = "Team 2";
    changed.members = {{"me", 1}};
    store.insertOrUpdateGroup(changed);
    // The quote belongs to the id. It must reach the database as a bound value: pasted into the
    // statement's text, it would end the literal and change what the query selects.
    ChatGroup quoted("\" or 1=1 --", "q");
    quoted.user = "me";
    store.insertOrUpdateGroup(quoted);
    auto read = store.getGroupById("g1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Team 2");
    EXPECT_EQ(read->user, "me");
    EXPECT_DOUBLE_EQ(read->createdOn, 42);
    EXPECT_EQ(read->members, (pf::Json{{"me", 1}}));
    EXPECT_EQ(store.getAllGroupsForUser("me").size(), 2u);
    // "groupId" and "user" are also names of the record's fields. Passed as values they must match
    // no row, and they would behave differently if the store took them for columns.
    EXPECT_TRUE(store.getAllGroupsForUser("groupId").empty());
    EXPECT_FALSE(store.getGroupById("user"));
    EXPECT_TRUE(store.getGroupById("\" or 1=1 --"));
    ChatGroup someoneElses("g2", "Theirs");
    someoneElses.user = "other";
    store.insertOrUpdateGroup(someoneElses);
    // getAllGroups does not filter by user: g1, the quoted id and g2 make three, while user "me"
    // had two.
    EXPECT_EQ(store.getAllGroups().size(), 3u);

    // Dropping deletes the file itself, not just its rows. The same store object can be opened
    // again afterwards and starts empty.
    store.dropDatabase();
    EXPECT_FALSE(std::filesystem::exists(dir.file("me_groups.db")));
    // Opened again, the file comes back with its table.
    ASSERT_TRUE(store.createDBWithName("me", dir.path()));
    EXPECT_TRUE(store.getAllGroups().empty());
}

// Three users run side by side against one server, each with a database connection, a manager and
// a folder of their own. Nothing is shared between them except through the server, so whatever one
// user sees of another has travelled through it.
class ChatGroupsTest : public chat_testing::BackendFixture {
protected:
    struct Member {
        std::shared_ptr<cloud::Database> db;
        std::shared_ptr<chat::ChatManager> manager;
        // Each delivered event is kept as its code and a copy of the conversation at that moment.
        // The list only grows until a test clears it, so an event that arrived before a wait began
        // still satisfies that wait.
        std::vector<std::pair<std::int64_t, chat::ChatConversation>> listEvents;
        std::shared_ptr<chat::ChatConversationsHandler> lists;
    };

    // start() uses the server and the folder that come from the base fixture, so the base has to
    // be set up first.
    void SetUp() override {
        BackendFixture::SetUp();
        for (const char* uid : {"alice", "bob", "carol"}) start(uid);
    }
    // The managers and connections go first, while the server they talk to still exists. Flushing
    // then finishes the work they left on the server, and draining runs the callbacks still queued
    // on the main loop before the fixture is destroyed.
    void TearDown() override {
        members.clear();
        server->database().flush();
        pf::MainRunLoop::drain();
    }

    void start(const std::string& uid) {
        std::filesystem::create_directories(dir.file(uid));
        // A reference into std::map stays valid when more users are added, because its nodes do
        // not move. The observers below rely on this: they capture m by reference and outlive this
        // call.
        Member& m = members[uid];
        m.db = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *m.db, uid);
        chat::ChatManager::Services services;
        services.database = m.db;
        services.documentsFolder = dir.file(uid);
        m.manager = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, services);
        // A failed assertion leaves only start(), so the loop in SetUp still goes on to the next
        // user. Googletest then skips the test body.
        ASSERT_TRUE(m.manager->startWithUser(chat::ChatUser(uid, uid)));
        m.manager->initGroupsHandler();
        m.manager->initPresenceHandler();
        m.lists = m.manager->getAndStartConversationsHandler();
        // The callback receives the conversation but not the code it was registered for. Each code
        // from 0 to 5 therefore gets its own observer, which captures that code by value.
        for (std::int64_t code = 0; code <= 5; ++code) {
            m.lists->events().observeEvent(code, [&m, code](const chat::ChatConversation& c) {
                m.listEvents.push_back({code, c});
            });
        }
    }
    bool sawListEvent(const std::string& uid, std::int64_t code, const std::string& cid) {
        for (const auto& [c, conv] : members[uid].listEvents)
            if (c == code && conv.conversationId == cid) return true;
        return false;
    }
    // Runs the main loop until the condition holds or 20 seconds have passed, and returns false on
    // timeout. The condition can be evaluated many times, so it should only read state.
    bool until(const std::function<bool()>& done) { return pf::MainRunLoop::runUntil(done, pf::Millis(20000)); }
    // Reads the server's own data, so a client's local copy cannot hide a write that never
    // arrived. The parsed path is dereferenced unchecked and must be valid.
    pf::Json tree(const std::string& path) { return server->database().value(*backend::db::Path::parse(path)); }

    std::map<std::string, Member> members;
};

TEST_F(ChatGroupsTest, AliceBobAndCarolInOneGroup) {
    auto& alice = *members["alice"].manager;
    ChatGroup team(alice.newGroupId(), "Team");
    team.owner = "alice";
    team.user = "alice";
    team.members = ChatGroup::membersArray2Dictionary({"alice", "bob", "carol"});
    // Two layers of optional: the outer one is empty until the callback has run, the inner one is
    // empty when there was no error. Hence the wait uses has_value() and success is
    // EXPECT_FALSE(*created).
    std::optional<pf::OptError> created;
    alice.createGroup(team, [&](const ChatGroup&, const pf::OptError& e) { created = e; });
    ASSERT_TRUE(until([&] { return created.has_value(); }));
    EXPECT_FALSE(*created);
    const std::string gid = *team.groupId;

    // Every member gets its copy and the group's conversation (event 0).
    for (const char* uid : {"alice", "bob", "carol"}) {
        ASSERT_TRUE(until([&] { return members[uid].manager->groupById(gid).has_value(); })) << uid;
        ASSERT_TRUE(until([&] { return sawListEvent(uid, chat::kConversationAdded, gid); })) << uid;
        EXPECT_EQ(members[uid].manager->groupById(gid)->name, "Team");
        EXPECT_EQ(members[uid].manager->allGroups().count(gid), 1u);
        EXPECT_EQ(members[uid].manager->groupsDB()->getGroupById(gid)->members.size(), 3u);
    }
    {
        testing_support::LogCapture log;
        alice.groupsHandler()->printAllGroupsInMemory();
        EXPECT_TRUE(log.contains("group id: " + gid + ", name: Team, members: "));
    }

    // A group message moves the conversation to the top for everyone (event 2).
    for (auto& [uid, m] : members) m.listEvents.clear();
    auto bobHandler = members["bob"].manager->getConversationHandlerForGroup(gid, "Team");
    bobHandler->connect();
    std::optional<pf::OptError> sent;
    auto aliceHandler = alice.getConversationHandlerForGroup(gid, "Team");
    aliceHandler->connect();
    aliceHandler->sendTextMessage("hello team", [&](const chat::ChatMessage&, const pf::OptError& e) { sent = e; });
    ASSERT_TRUE(until([&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);
    for (const char* uid : {"alice", "bob", "carol"}) {
        ASSERT_TRUE(until([&] { return sawListEvent(uid, chat::kConversationChanged, gid); })) << uid;
        EXPECT_EQ(members[uid].lists->conversations().front().conversationId, gid);
        EXPECT_EQ(members[uid].lists->conversations().front().last_message_text, "hello team");
    }
    // The same message leaves the sender's summary read and marks the receiver's as new.
    EXPECT_FALSE(members["alice"].lists->conversations().front().is_new);
    EXPECT_TRUE(members["bob"].lists->conversations().front().is_new);
    ASSERT_TRUE(until([&] { return bobHandler->messages().size() == 1; }));
    EXPECT_EQ(bobHandler->messages()[0].sender, "alice");
    // Messages are stored once per member, under that member's own branch. Carol has no
    // conversation handler here, yet her copy is on the server.
    EXPECT_EQ(tree("apps/chat/users/carol/messages/" + gid).size(), 1u);

    // Bob opens it: not new any more (event 3).
    members["bob"].lists->currentOpenConversationId = gid;
    members["bob"].lists->updateConversationIsNew(gid, false);
    ASSERT_TRUE(until([&] { return sawListEvent("bob", chat::kConversationReadStatusChanged, gid); }));
    EXPECT_FALSE(members["bob"].lists->conversations().front().is_new);

    // A rename by Bob stays his; Alice's reaches everyone.
    std::optional<pf::OptError> renamed;
    // Bob is a member but not the owner. The callback is awaited only to know that the attempt is
    // over; whether the name spread is judged from the server's tree below.
    members["bob"].manager->updateGroupName("Bob's", *members["bob"].manager->groupById(gid),
                                            [&](const pf::OptError& e) { renamed = e; });
    ASSERT_TRUE(until([&] { return renamed.has_value(); }));
    // Finishes pending server work first. Without it, an unchanged name could merely mean that the
    // write had not been applied yet.
    server->database().flush();
    EXPECT_EQ(tree("apps/chat/groups/" + gid + "/name"), "Team");
    EXPECT_EQ(tree("apps/chat/users/carol/groups/" + gid + "/name"), "Team");

    // Bob goes offline: Alice sees it, with his last-online time; he comes back.
    auto& presence = *alice.presenceHandler();
    // An empty value means no report so far. It equals neither true nor false, so the waits below
    // cannot succeed before the first callback.
    std::optional<bool> bobOnline;
    std::optional<double> bobLastOnline;
    auto onlineObserver = presence.onlineStatusForUser("bob", [&](bool online) { bobOnline = online; });
    auto lastObserver = presence.lastOnlineDateForUser("bob", [&](std::optional<double> d) { bobLastOnline = d; });
    ASSERT_TRUE(until([&] { return bobOnline == true; }));
    members["bob"].db->goOffline();
    ASSERT_TRUE(until([&] { return bobOnline == false && bobLastOnline.has_value(); }));
    members["bob"].db->goOnline();
    ASSERT_TRUE(until([&] { return bobOnline == true; }));
    // Disconnect writes are used up when they fire. The second drop therefore checks that coming
    // back online set them up anew; otherwise Alice would go on seeing Bob online.
    members["bob"].db->goOffline();
    ASSERT_TRUE(until([&] { return bobOnline == false; }));  // the disconnect writes were registered again
    members["bob"].db->goOnline();
    // Both observers write to local variables of this test, so they have to be removed before
    // those variables go out of scope.
    chat::ChatPresenceHandler::removeObserver(onlineObserver);
    chat::ChatPresenceHandler::removeObserver(lastObserver);

    // Alice removes Bob: his copy says so.
    std::optional<pf::OptError> removed;
    alice.removeMember("bob", team, [&](const pf::OptError& e) { removed = e; });
    ASSERT_TRUE(until([&] { return removed.has_value(); }));
    EXPECT_FALSE(*removed);
    // The removed member keeps a record of the group, and only his id is missing from its member
    // list. The condition depends on that, since it dereferences the record without a check.
    ASSERT_TRUE(until([&] { return !members["bob"].manager->groupById(gid)->isMember("bob"); }));

    std::optional<pf::OptError> aliceRenamed;
    alice.updateGroupName("Team 2", team, [&](const pf::OptError& e) { aliceRenamed = e; });
    ASSERT_TRUE(until([&] { return members["carol"].manager->groupById(gid)->name == "Team 2"; }));
    EXPECT_EQ(tree("apps/chat/groups/" + gid + "/name"), "Team 2");
    // The members' lists follow; Bob, no longer a member, keeps the old name.
    ASSERT_TRUE(until([&] { return tree("apps/chat/users/carol/conversations/" + gid + "/recipient_fullname") == "Team 2"; }));
    EXPECT_EQ(tree("apps/chat/users/bob/conversations/" + gid + "/recipient_fullname"), "Team");

    // Archiving moves Carol's summary without losing it.
    auto summary = tree("apps/chat/users/carol/conversations/" + gid);
    // One update carries both paths: null deletes the active entry, and the summary read just
    // before is written under the archive. Sent as two updates, there would be a moment with the
    // conversation in both lists or in neither.
    server->database().updateChildValues(*backend::db::Path::parse("apps/chat/users/carol"),
                                         {{"conversations/" + gid, nullptr}, {"archived_conversations/" + gid, summary}});
    auto& carolLists = *members["carol"].lists;
    ASSERT_TRUE(until([&] { return carolLists.archivedConversations().size() == 1 && carolLists.conversations().empty(); }));
    // The local store writes in the background, so the row could still be the unarchived one if it
    // were read before the queue is empty.
    members["carol"].manager->chatDB()->waitForWrites();
    auto stored = members["carol"].manager->chatDB()->getConversationById(gid);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->archived);
}

TEST_F(ChatGroupsTest, RefusedCreationLeavesTheFailureConversation) {
    auto& alice = *members["alice"].manager;
    ChatGroup group(alice.newGroupId(), "Refused");
    group.owner = "alice";
    group.members = ChatGroup::membersArray2Dictionary({"alice", "bob"});
    // The rule covers just this group's path, so everything else Alice writes is still accepted
    // and only the group record itself is refused.
    server->database().setRule("apps/chat/groups/" + *group.groupId, backend::Access::SignedIn, backend::Access::Denied);
    std::optional<pf::OptError> result;
    ChatGroup reported;
    alice.createGroup(group, [&](const ChatGroup& g, const pf::OptError& e) {
        reported = g;
        result = e;
    });
    ASSERT_TRUE(until([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // The callback hands the group back on failure too, with its id unchanged.
    EXPECT_EQ(reported.groupId, group.groupId);
    auto& lists = *members["alice"].lists;
    ASSERT_FALSE(lists.conversations().empty());
    // The failure appears as a conversation at the top of the list. It carries the group's id,
    // status 0 and a text with the group's name, although no group is kept in memory.
    const auto& failed = lists.conversations().front();
    EXPECT_EQ(failed.conversationId, group.groupId);
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.last_message_text, "Errore nella crazione del gruppo \"Refused\". Tocca per riprovare.");
    EXPECT_FALSE(alice.groupById(*group.groupId));
}

// Keeps one entry per call instead of a set of ids, so that being told twice about the same group
// is visible.
struct CountingSubscriber : chat::ChatGroupsSubscriber {
    std::vector<std::string> told;
    void groupAddedOrChanged(const ChatGroup& g) override { told.push_back(*g.groupId); }
};

TEST_F(ChatGroupsTest, SubscribersAreToldOnTheMainQueueAfterTheStoreWrote) {
    auto handler = members["alice"].manager->groupsHandler();
    auto subscriber = std::make_shared<CountingSubscriber>();
    handler->addSubscriber(subscriber);
    // Adding the same subscriber twice counts twice: one change later gives two entries. A single
    // removeSubscriber ends both, which is why the count stays at 2 after the second insert.
    handler->addSubscriber(subscriber);
    bool done = false;
    // The group is passed in without a user. The handler fills in its own, as the check for
    // "alice" shows.
    ChatGroup g("local", "Local");
    handler->insertOrUpdateGroup(g, [&] {
        done = true;
        // Stored before anyone hears of it.
        EXPECT_TRUE(members["alice"].manager->groupsDB()->getGroupById("local"));
    });
    EXPECT_TRUE(handler->groupById("local"));  // in memory at once
    EXPECT_EQ(handler->groupById("local")->user, "alice");
    // The main loop has not run since the insert, so no subscriber can have heard of the group
    // yet, although it can already be read from memory.
    EXPECT_TRUE(subscriber->told.empty());
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_EQ(subscriber->told, (std::vector<std::string>{"local", "local"}));
    handler->removeSubscriber(subscriber);
    // Reset first, or the next wait would return at once on the old value.
    done = false;
    handler->insertOrUpdateGroup(g, [&] { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_EQ(subscriber->told.size(), 2u);
    // Every word of the group's name is capitalised in the message: "the big team" becomes "The
    // Big Team".
    EXPECT_EQ(chat::ChatManager::groupCreatedMessage(ChatGroup("x", "the big team")), "You created the group The Big Team");
}

TEST_F(ChatGroupsTest, JoiningMemberGetsTheGroupAndOutsidersCannotPost) {
    auto& alice = *members["alice"].manager;
    ChatGroup pair(alice.newGroupId(), "Pair");
    pair.owner = "alice";
    pair.members = ChatGroup::membersArray2Dictionary({"alice", "bob"});
    std::optional<pf::OptError> done;
    alice.createGroup(pair, [&](const ChatGroup&, const pf::OptError& e) { done = e; });
    ASSERT_TRUE(until([&] { return done.has_value(); }));
    const std::string gid = *pair.groupId;

    // Carol is not in it: her message stays in her own branch.
    auto carolHandler = members["carol"].manager->getConversationHandlerForGroup(gid, "Pair");
    std::optional<pf::OptError> sent;
    carolHandler->sendTextMessage("let me in", [&](const chat::ChatMessage&, const pf::OptError& e) { sent = e; });
    // Only the end of the attempt is awaited. What became of the message is read from the server's
    // tree once its pending work is flushed.
    ASSERT_TRUE(until([&] { return sent.has_value(); }));
    server->database().flush();
    EXPECT_TRUE(tree("apps/chat/users/bob/messages/" + gid).is_null());
    // begin() needs an entry to point at, so Carol's copy must exist. What it lacks is the
    // "sender" field.
    EXPECT_FALSE(tree("apps/chat/users/carol/messages/" + gid).begin()->contains("sender"));

    // Added, she gets the group and a new summary.
    done.reset();
    alice.addMember("carol", pair, [&](const pf::OptError& e) { done = e; });
    ASSERT_TRUE(until([&] { return done.has_value(); }));
    EXPECT_FALSE(*done);
    ASSERT_TRUE(until([&] { return sawListEvent("carol", chat::kConversationAdded, gid); }));
    EXPECT_TRUE(members["carol"].lists->conversations().front().is_new);
    ASSERT_TRUE(until([&] { return members["carol"].manager->groupById(gid).has_value(); }));
    EXPECT_TRUE(members["carol"].manager->groupById(gid)->isMember("carol"));
    // The local pair was created with two members. The third one on the server comes from
    // addMember, with the value 1 like the others.
    EXPECT_EQ(tree("apps/chat/groups/" + gid + "/members"), (pf::Json{{"alice", 1}, {"bob", 1}, {"carol", 1}}));

    // Only the owner changes the member list.
    std::optional<pf::OptError> refused;
    // Bob is a member, so the refusal is about ownership and not about belonging to the group.
    members["bob"].manager->removeMember("alice", pair, [&](const pf::OptError& e) { refused = e; });
    ASSERT_TRUE(until([&] { return refused.has_value(); }));
    EXPECT_TRUE(*refused);
}

}  // namespace
