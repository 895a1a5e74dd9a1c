// The users node client against the embedded back end, two members' devices each with its own store.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Users_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace sync_testing;
using namespace MyHV_Events;

// The two errors the tests tell apart. Code 0 comes when the client gives up by itself: an
// unusable id, no connection, or a member who changed before the reply. Code 99 comes when the
// server was asked and had nothing there.
const pf::Error kUsersCode0 = MyHV_Utils::createGenericErrorWithCode(0);
const pf::Error kCode99 = MyHV_Utils::createGenericErrorWithCode(99);

// A complete public node with the three parts the client saves and observes separately. Tests rely
// on its fixed numbers: times of 100, a last online time of 500, 3 likes and 1 created post.
pf::Json publicNode(const std::string& id, const std::string& first, const std::string& last) {
    return {{"details", {{"userId", id}, {"firstname", first}, {"lastname", last}, {"city", "Torino"},
                         {"timestamp_creation", 100}, {"timestamp_update", 100}}},
            {"status", {{"last_online_timestamp", 500}}},
            {"counters", {{"counter_post_likes", 3}, {"counter_post_created", 1}}}};
}

// Catches the answer of one write. It must outlive the request, because the block it hands out
// points back to it.
struct WriteReply {
    std::mutex mutex;
    bool done = false;
    pf::OptError error;
    MyHV_Users_NetworkManager::Completion block() {
        return [this](pf::OptError e) {
            std::lock_guard lock(mutex);
            error = std::move(e);
            // Set under the same lock as the error, so a waiter that sees `done` also sees the
            // error. The empty task below makes the waiting loop look again.
            done = true;
            pf::mainQueue().async([] {});
        };
    }
    // Returns false when the loop's default time limit passes without an answer. Tests that expect
    // an answer at once read `done` directly and skip this call.
    bool wait() {
        return pf::MainRunLoop::runUntil([this] {
            std::lock_guard lock(mutex);
            return done;
        });
    }
};

// Gives the tests short ways to a device's users client and to what that device has stored, so
// that saves are checked in the store and not only in the call log.
class UsersNetworkTest : public TwoMembersFixture {
protected:
    std::shared_ptr<MyHV_Users_NetworkManager> users(MemberDevice& device) {
        return device.network->usersNetworkManager();
    }
    std::shared_ptr<MyHV_User_Public> storedPublic(MemberDevice& device, const std::string& id) {
        return device.db->usersPublicDBManager()->getUserPublicById(id);
    }

    // A change that should go unannounced shows up here as a count that stays the same, which
    // works only for the names listed.
    EventRecorder events{{MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS, MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS,
                          MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS, MyHV_EVENT_USER_UPDATED_PRIVATE_DETAILS,
                          MyHV_EVENT_USER_UPDATED_PRIVATE_COUNTERS, MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS,
                          MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS}};
};

// MARK: - Public node

TEST_F(UsersNetworkTest, CheckRoutesTheOwnNodeToTheSignedInManagerAndOthersToThePublicManager) {
    serverSet("demo/users/alice/public", publicNode("alice", "Alice", "Rossi"));
    serverSet("demo/users/bob/public", publicNode("bob", "Bob", "Bianchi"));
    // `calls` is the exact expected log, order included: details, status, counters.
    struct Case {
        std::string id;
        std::vector<std::string> calls;
    };
    // Both nodes are checked from alice's device. Her own id must reach the signed-in manager,
    // logged as "own." with no id, and bob's must reach the users manager, logged as "users." with
    // his id at the end.
    for (const Case& c : std::vector<Case>{
             {"alice", {"own.saveUserPublicDetails", "own.saveUserPublicStatus", "own.saveUserPublicCounters"}},
             {"bob",
              {"users.saveUserPublicDetails:bob", "users.saveUserPublicStatus:bob", "users.saveUserPublicCounters:bob"}},
         }) {
        // Empties the log, so that the comparison below sees the calls of this case alone.
        alice->managers->clear();
        Reply<MyHV_User_Public> reply;
        users(*alice)->checkUser(c.id, reply.block());
        ASSERT_TRUE(reply.wait()) << c.id;
        EXPECT_FALSE(reply.error) << c.id;
        ASSERT_TRUE(reply.record);
        EXPECT_EQ(reply.record->details()->userId(), c.id);
        EXPECT_EQ(alice->managers->calls(), c.calls) << c.id;
        // The managers must also have passed the data on to the store: the 3 likes come from
        // publicNode.
        auto stored = storedPublic(*alice, c.id);
        ASSERT_TRUE(stored) << c.id;
        EXPECT_EQ(stored->counters()->counter_post_likes(), 3);
    }
    EXPECT_EQ(events.events().size(), 0u);  // checks post nothing
}

TEST_F(UsersNetworkTest, CheckOfAMissingNodeReportsCode99AndStoresNothing) {
    Reply<MyHV_User_Public> reply;
    users(*alice)->checkUser("nobody", reply.block());
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(reply.error, kCode99);
    EXPECT_FALSE(reply.record);
    EXPECT_TRUE(alice->managers->calls().empty());

    Reply<MyHV_User_Public> unusable;
    // The slash would split the id into two path steps, so it cannot name a member. It is refused
    // before anything is sent, and the answer is there without running the loop.
    users(*alice)->checkUser("a/b", unusable.block());
    EXPECT_TRUE(unusable.done);  // at once
    EXPECT_EQ(unusable.error, kUsersCode0);
}

TEST_F(UsersNetworkTest, OwnCheckRewritesTheSearchCopyOnlyAfterASuccessfulRead) {
    Reply<MyHV_User_Public> missing;
    // The server has no node for alice yet, so the read fails and the search copy must not be
    // touched.
    users(*alice)->checkMyUserPublicWithCompletion(missing.block());
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.error, kCode99);
    // Gives a wrongly sent search copy time to arrive. Without the pause the null check could pass
    // too early.
    settle();
    EXPECT_TRUE(serverValue("demo/users_search/alice").is_null());

    // The spaces and capitals are there to be removed: "  Alice" becomes "alice", "ROSSI " becomes
    // "rossi" and "Torino" becomes "torino" in the search copy.
    serverSet("demo/users/alice/public", publicNode("alice", "  Alice", "ROSSI "));
    Reply<MyHV_User_Public> found;
    users(*alice)->checkMyUserPublicWithCompletion(found.block());
    ASSERT_TRUE(found.wait());
    EXPECT_FALSE(found.error);
    // The search copy is a write of its own, so it may reach the server after the reply to the
    // check.
    ASSERT_TRUE(waitFor([&] { return !serverValue("demo/users_search/alice").is_null(); }));
    pf::Json copy = serverValue("demo/users_search/alice");
    EXPECT_EQ(copy["lastname"], "rossi");
    EXPECT_EQ(copy["firstname"], "alice");
    EXPECT_EQ(copy["city"], "torino");
    EXPECT_TRUE(copy["timestamp_update"].is_number_integer());  // the server's time
}

TEST_F(UsersNetworkTest, CreatingTheOwnNodeWritesTheStoredRecordAndItsSearchCopy) {
    MyHV_User_Public user;
    user.setFromDictionary(publicNode("alice", "Alice", "Rossi"));
    // The create call takes no record. It sends what the store holds for the signed-in member, so
    // the record must be saved first.
    alice->db->usersPublicDBManager()->insertUpdateUserPublic(user, "alice");

    WriteReply reply;
    users(*alice)->createMyUserPublicWithCompletion(reply.block());
    ASSERT_TRUE(reply.wait());
    EXPECT_FALSE(reply.error);
    // The reply answers for the public node; the search copy is awaited separately.
    ASSERT_TRUE(waitFor([&] { return !serverValue("demo/users_search/alice").is_null(); }));
    pf::Json node = serverValue("demo/users/alice/public");
    EXPECT_EQ(node["details"]["lastname"], "Rossi");
    EXPECT_EQ(node["counters"]["counter_post_likes"], 3);
    // Creation times are the server's, not the stored 100.
    EXPECT_GT(node["details"]["timestamp_creation"].get<std::int64_t>(), 100);
    EXPECT_TRUE(node.contains("status"));
}

TEST_F(UsersNetworkTest, WritesWhileNotConnectedFailAtOnceWithCode0AndWriteNoSearchCopy) {
    MyHV_User_Public user;
    user.setFromDictionary(publicNode("alice", "Alice", "Rossi"));
    alice->db->usersPublicDBManager()->insertUpdateUserPublic(user, "alice");
    backend->setOnline(false);
    // The client refuses writes by its own view of the connection, so the test waits until alice's
    // manager has noticed the loss.
    ASSERT_TRUE(waitFor([&] { return !alice->network->isConnected(); }));

    WriteReply reply;
    users(*alice)->createMyUserPublicWithCompletion(reply.block());
    // Checked without running the loop, which shows that the refusal comes within the call itself.
    EXPECT_TRUE(reply.done);
    EXPECT_EQ(reply.error, kUsersCode0);

    WriteReply nothingStored;
    users(*bob)->createMyUserPublicWithCompletion(nothingStored.block());  // bob has no stored record
    EXPECT_TRUE(nothingStored.done);
    EXPECT_EQ(nothingStored.error, kUsersCode0);

    // Back online, a write that had only been held back would now reach the server. The settle
    // gives it time, and the two null checks show that nothing was queued.
    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return alice->network->isConnected(); }));
    settle();
    EXPECT_TRUE(serverValue("demo/users/alice").is_null());
    EXPECT_TRUE(serverValue("demo/users_search/alice").is_null());
}

TEST_F(UsersNetworkTest, ObserversStartOnceAndAnnounceEachPartWithTheMemberId) {
    serverSet("demo/users/bob/public", publicNode("bob", "Bob", "Bianchi"));
    auto client = users(*alice);
    // The second call must find bob already observed: three handlers, one for each part, and not
    // six.
    client->synchUser("bob");
    client->synchUser("bob");
    EXPECT_EQ(client->handlerCount(), 3u);
    // Each part is announced once for its first load. A doubled observer would push a count to 2.
    ASSERT_TRUE(waitFor([&] {
        return events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS) == 1 &&
               events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS) == 1 &&
               events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS) == 1;  // the one first read
    }));
    for (const auto& e : events.events()) {
        // Public events carry the member id and nothing else. The extra parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(e.userInfo, (pf::Json{{MyHV_EVENT_USERINFO_USER_ID, "bob"}})) << e.name;
    }
    auto stored = storedPublic(*alice, "bob");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->details()->lastname(), "Bianchi");
    EXPECT_EQ(stored->status()->last_online_timestamp(), 500);

    // Changing a single child announces the details part again, so its count goes from 1 to 2.
    serverSet("demo/users/bob/public/details/lastname", "Verdi");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS) == 2; }));
    EXPECT_EQ(storedPublic(*alice, "bob")->details()->lastname(), "Verdi");

    // From here on the server's changes must pass unnoticed: it now says "Neri" while the store
    // keeps "Verdi".
    client->desynchUser("bob");
    EXPECT_EQ(client->handlerCount(), 0u);
    serverSet("demo/users/bob/public/details/lastname", "Neri");
    settle();
    EXPECT_EQ(storedPublic(*alice, "bob")->details()->lastname(), "Verdi");
}

TEST_F(UsersNetworkTest, CounterChangesApplyOneCounterAndKeepTheOthers) {
    pf::Json node = publicNode("bob", "Bob", "Bianchi");
    node["counters"]["counter_unknown"] = 1;  // a key the record does not know
    serverSet("demo/users/bob/public", node);
    users(*alice)->synchUser("bob");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS) == 1; }));

    // One write of one counter, with both stored counters expected after it. The steps build on
    // each other.
    struct Case {
        std::string key;
        pf::Json value;
        std::int64_t likes, created;
    };
    // Starts at 1 for the first load, which has been announced already.
    std::size_t expectedEvents = 1;
    // From 3 likes and 1 created, the steps lead to 9 and 1, then 9 and 4, and then stay there:
    // the unknown key has no field to go to, and a 0 does not overwrite the 9.
    for (const Case& c : std::vector<Case>{{"counter_post_likes", 9, 9, 1},
                                           {"counter_post_created", 4, 9, 4},
                                           {"counter_unknown", 7, 9, 4},  // stored unchanged, still announced
                                           {"counter_post_likes", 0, 9, 4}}) {  // 0 keeps the old value
        serverSet("demo/users/bob/public/counters/" + c.key, c.value);
        ++expectedEvents;
        // Every step must raise the count by exactly one, even when the stored counters stay the
        // same. Waiting for this also makes sure the save is done before the store is read.
        ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS) == expectedEvents; }))
            << c.key;
        auto counters = storedPublic(*alice, "bob")->counters();
        EXPECT_EQ(counters->counter_post_likes(), c.likes) << c.key;
        EXPECT_EQ(counters->counter_post_created(), c.created) << c.key;
    }
}

TEST_F(UsersNetworkTest, OnlineStampAndCounterIncrementsUseTheServer) {
    users(*alice)->setOnline();
    // setOnline has no completion, so the test polls the server for the result.
    ASSERT_TRUE(waitFor([&] { return !serverValue("demo/users/alice/public/status").is_null(); }));
    auto stamp = serverValue("demo/users/alice/public/status/last_online_timestamp");
    ASSERT_TRUE(stamp.is_number_integer());
    // The stored stamp is a plain number and does not lie ahead of the server's clock.
    EXPECT_LE(stamp.get<std::int64_t>(), backend->serverTimeMillis());

    auto client = users(*alice);
    // Two increments sent without waiting must add up to 2, so neither may overwrite the other.
    // Empty completions are accepted.
    client->addPublicMessageSentWithCompletion({});
    client->addPublicMessageSentWithCompletion({});
    client->addPublicLivestreaming(30, {});
    // This counter belongs to the private node, while the message and streaming counters go to the
    // public one.
    client->addPrivateConversationCreatedWithCompletion({});
    ASSERT_TRUE(waitFor([&] {
        return serverValue("demo/users/alice/public/counters/counter_public_messages_sent") == 2 &&
               serverValue("demo/users/alice/public/counters/counter_public_livestreaming_seconds") == 30 &&
               serverValue("demo/users/alice/private/counters/counter_private_conversation_created") == 1;
    }));
}

TEST_F(UsersNetworkTest, AReplyForAMemberWhoSignedOutIsDroppedNotStoredUnderTheNext) {
    serverSet("demo/users/bob/public", publicNode("bob", "Bob", "Bianchi"));
    Reply<MyHV_User_Public> reply;
    users(*alice)->checkUser("bob", reply.block());
    // The reply waits on the main queue; the member changes before it is delivered.
    alice->logout();
    // The request was made as alice, and its answer finds carol signed in. Saving it would put
    // data read by one member into the store of the next.
    alice->session->signIn("carol");
    ASSERT_TRUE(reply.wait());
    // The caller still gets an answer, but with code 0 in place of the record.
    EXPECT_EQ(reply.error, kUsersCode0);
    EXPECT_TRUE(alice->managers->calls().empty());
    EXPECT_FALSE(storedPublic(*alice, "bob"));  // asked as carol
}

// MARK: - Private node

pf::Json membership(const std::string& cid, std::int64_t updated, const std::string& status = "OPEN") {
    // `updated` matters most: the newest stored value decides from which time on the observers ask
    // for entries.
    return {{"conversationId", cid}, {"conversation_type", "1_V_1"}, {"status", status}, {"timestamp_update", updated}};
}

TEST_F(UsersNetworkTest, FirstSignInReportsCode99ThenTheStoredPrivateNodeIsWrittenAndReadBack) {
    Reply<MyHV_User_Private> missing;
    // A member without a private node gets code 99 and no manager is called, so nothing empty is
    // saved.
    users(*alice)->checkMyUserPrivateWithCompletion(missing.block());
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.error, kCode99);
    EXPECT_TRUE(alice->managers->calls().empty());

    // The signed-in-user manager's bootstrap, then the chain's write of it.
    auto table = alice->db->usersPrivateDBManager();
    // Fills details, one conversation and one post straight in the table. The update below takes
    // no record and sends whatever is stored here.
    table->insertUpdateUserPrivateDetails("alice", {{"language", "ITALIAN"}});
    table->insertUpdateUserPrivateConversation("alice", "c1", membership("c1", 10));
    table->insertUpdateUserPrivatePost("alice", "p1", {{"postId", "p1"}, {"like", "YES"}, {"timestamp_update", 5}});
    WriteReply written;
    users(*alice)->updateMyUserPrivateWithCompletion(written.block());
    ASSERT_TRUE(written.wait());
    EXPECT_FALSE(written.error);
    pf::Json node = serverValue("demo/users/alice/private");
    EXPECT_EQ(node["details"]["language"], "ITALIAN");
    EXPECT_EQ(node["conversations"]["c1"]["status"], "OPEN");
    EXPECT_EQ(node["posts"]["p1"]["like"], "YES");

    // Drops what was logged so far, so that the list below holds only the calls of the second
    // check.
    alice->managers->clear();
    Reply<MyHV_User_Private> found;
    users(*alice)->checkMyUserPrivateWithCompletion(found.block());
    ASSERT_TRUE(found.wait());
    EXPECT_FALSE(found.error);
    // A check hands over the four parts in this order, each as a whole. Conversations and posts
    // are not saved one by one here, as the observers do.
    EXPECT_EQ(alice->managers->calls(),
              (std::vector<std::string>{"own.saveUserPrivateDetails", "own.saveUserPrivateCounters",
                                        "own.saveUserPrivateConversations", "own.saveUserPrivatePosts"}));
}

TEST_F(UsersNetworkTest, PrivateObserversStartOnceAndLogoutLeavesNoneRunning) {
    auto client = users(*alice);
    client->synchMyUserPrivate();
    client->synchMyUserPrivate();  // a second call in the same session starts nothing more
    // Six handlers belong to one start. If the second call were not ignored, the count would be
    // 12.
    EXPECT_EQ(client->handlerCount(), 6u);

    serverSet("demo/users/alice/private/conversations/c1", membership("c1", 10));
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS) == 1; }));
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateConversation:c1"), 1u);

    alice->logout();
    EXPECT_EQ(client->handlerCount(), 0u);
    // The same member signs in again without calling synchMyUserPrivate. A handler that had
    // survived the logout would find a fitting member and save the changes below.
    alice->session->signIn("alice");
    serverSet("demo/users/alice/private/conversations/c1", membership("c1", 20, "LEFT"));
    serverSet("demo/users/alice/private/details", {{"language", "FRENCH"}});
    // Time for a leftover observer to show itself. The conversation count must stay at 1 and the
    // details count at 0.
    settle();
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateConversation:c1"), 1u);
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateDetails"), 0u);
}

TEST_F(UsersNetworkTest, MembershipsStartAfterTheNewestStoredAndEachChangeIsAnnounced) {
    // The stored time of 50 is the starting point: on the server "old" with 50 must not come
    // again, and "new" with 51 must.
    alice->db->usersPrivateDBManager()->insertUpdateUserPrivateConversation("alice", "old", membership("old", 50));
    serverSet("demo/users/alice/private/conversations",
              {{"old", membership("old", 50)}, {"new", membership("new", 51)}});
    users(*alice)->synchMyUserPrivate();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS) == 1; }));
    // The awaited event may come from "new" alone, so the loop runs on to let a wrong delivery of
    // "old" show up before the counts are checked.
    settle();
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateConversation:new"), 1u);
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateConversation:old"), 0u);
    // Conversation events name the conversation next to the member, unlike the post events checked
    // below.
    EXPECT_EQ(events.events()[0].userInfo, (pf::Json{{MyHV_EVENT_USERINFO_USER_ID, "alice"},
                                                     {MyHV_EVENT_USERINFO_CONVERSATION_ID, "new"}}));

    // Only the status changes and the time stays 50, so this entry is not newer than the starting
    // point. It must still arrive because it changed.
    serverSet("demo/users/alice/private/conversations/old/status", "LEFT");  // a change comes back
    ASSERT_TRUE(waitFor([&] { return alice->managers->count("own.saveUserPrivateConversation:old") == 1; }));
    auto stored = alice->db->usersPrivateDBManager()->getUserPrivateConversationById("alice", "old");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status(), "LEFT");

    serverSet("demo/users/alice/private/posts/p1", {{"postId", "p1"}, {"like", "YES"}, {"timestamp_update", 3}});
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS) == 1; }));
    // The recorder holds conversation events as well, so the post event is picked out by name. It
    // carries the member id but no post id.
    for (const auto& e : events.events()) {
        if (e.name == MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS) {
            EXPECT_EQ(e.userInfo, (pf::Json{{MyHV_EVENT_USERINFO_USER_ID, "alice"}}));
        }
    }
}

// An entry stored before the observers start and changed afterwards enters the added-query too: its
// change is still saved and announced once.
TEST_F(UsersNetworkTest, TheFirstChangeOfAnEntryStoredBeforeTheStartIsSavedAndAnnouncedOnce) {
    auto table = alice->db->usersPrivateDBManager();
    table->insertUpdateUserPrivateConversation("alice", "old", membership("old", 50));
    // The same value goes into the store and onto the server, so the start finds nothing new.
    const pf::Json post{{"postId", "p0"}, {"like", "NO"}, {"timestamp_update", 50}};
    table->insertUpdateUserPrivatePost("alice", "p0", post);
    serverSet("demo/users/alice/private/conversations/old", membership("old", 50));
    serverSet("demo/users/alice/private/posts/p0", post);
    users(*alice)->synchMyUserPrivate();
    // Lets the observers finish starting before the change is made. Otherwise the new values could
    // arrive as part of the first load.
    settle();
    ASSERT_EQ(events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS), 0u);

    // The time moves from 50 to 60 and passes the starting point. The write is now both a change
    // of a known entry and a new result of the query for later entries, so it can be seen on two
    // paths.
    serverSet("demo/users/alice/private/conversations/old", membership("old", 60, "LEFT"));
    serverSet("demo/users/alice/private/posts/p0", {{"postId", "p0"}, {"like", "YES"}, {"timestamp_update", 60}});
    // Waits for at least one save of each kind, not exactly one, so that a second save is caught
    // by the counts after the settle.
    ASSERT_TRUE(waitFor([&] {
        return alice->managers->count("own.saveUserPrivateConversation:old") > 0 &&
               alice->managers->count("own.saveUserPrivatePost:p0") > 0;
    }));
    settle();
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateConversation:old"), 1u);
    EXPECT_EQ(events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS), 1u);
    EXPECT_EQ(alice->managers->count("own.saveUserPrivatePost:p0"), 1u);
    EXPECT_EQ(events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS), 1u);
}

TEST_F(UsersNetworkTest, DetailsChangesOfTheOwnPrivateNodeAreSavedAndAnnounced) {
    users(*alice)->synchMyUserPrivate();
    // The observers must be running first, so that the write below reaches them as a change.
    settle();
    serverSet("demo/users/alice/private/details", {{"language", "FRENCH"}, {"timestamp_update", 70}});
    // The write sets two children of `details`, so one or more announcements are accepted. What
    // counts is that it was saved and that the language in the store is the new one.
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_DETAILS) >= 1; }));
    settle();
    EXPECT_GE(alice->managers->count("own.saveUserPrivateDetails"), 1u);
    auto stored = alice->db->usersPrivateDBManager()->getUserPrivateById("alice");
    ASSERT_TRUE(stored && stored->details());
    EXPECT_EQ(stored->details()->language(), "FRENCH");
}

TEST_F(UsersNetworkTest, PostFlagsStartAfterTheNewestStoredTime) {
    // The same rule as for conversations, applied to posts: 50 is stored, so "pOld" with 50 is
    // left out and "pNew" with 51 is delivered.
    const pf::Json oldFlags{{"postId", "pOld"}, {"like", "YES"}, {"timestamp_update", 50}};
    alice->db->usersPrivateDBManager()->insertUpdateUserPrivatePost("alice", "pOld", oldFlags);
    serverSet("demo/users/alice/private/posts",
              {{"pOld", oldFlags}, {"pNew", {{"postId", "pNew"}, {"like", "YES"}, {"timestamp_update", 51}}}});
    users(*alice)->synchMyUserPrivate();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS) == 1; }));
    // Gives "pOld" time to arrive by mistake before its count is checked for 0.
    settle();
    EXPECT_EQ(alice->managers->count("own.saveUserPrivatePost:pNew"), 1u);
    EXPECT_EQ(alice->managers->count("own.saveUserPrivatePost:pOld"), 0u);
}

TEST_F(UsersNetworkTest, CheckOfAnotherMembersPrivateNodeStoresItUnderThatMember) {
    serverSet("demo/users/bob/private",
              {{"details", {{"language", "ITALIAN"}}}, {"counters", {{"counter_private_messages_sent", 7}}}});
    Reply<MyHV_User_Private> reply;
    // Asked from alice's device for bob. The result must be stored under bob's id, without passing
    // through the manager of the signed-in member.
    users(*alice)->checkUserPrivate("bob", reply.block());
    ASSERT_TRUE(reply.wait());
    ASSERT_FALSE(reply.error);
    auto stored = alice->db->usersPrivateDBManager()->getUserPrivateById("bob");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->counters()->counter_private_messages_sent(), 7);
    EXPECT_EQ(stored->details()->language(), "ITALIAN");
    EXPECT_EQ(alice->managers->count("own.saveUserPrivateDetails"), 0u);  // never taken for the signed-in member
}

TEST_F(UsersNetworkTest, PrivateCounterChangesApplyToTheStoredCounters) {
    // The store starts with the same counters as the server, so the later write of 5 is the only
    // difference.
    alice->db->usersPrivateDBManager()->insertUpdateUserPrivateCounters(
        "alice", {{"counter_private_messages_sent", 4}, {"counter_private_conversation_created", 2}});
    serverSet("demo/users/alice/private/counters",
              {{"counter_private_messages_sent", 4}, {"counter_private_conversation_created", 2}});
    users(*alice)->synchMyUserPrivate();
    settle();
    serverSet("demo/users/alice/private/counters/counter_private_messages_sent", 5);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_USER_UPDATED_PRIVATE_COUNTERS) == 1; }));
    // Messages go from 4 to 5, and the 2 created conversations stay, since a change of one counter
    // must not reset the others.
    auto counters = alice->db->usersPrivateDBManager()->getUserPrivateById("alice")->counters();
    EXPECT_EQ(counters->counter_private_messages_sent(), 5);
    EXPECT_EQ(counters->counter_private_conversation_created(), 2);
}

// MARK: - Member search

struct SearchCalls {
    std::mutex mutex;
    std::vector<std::pair<std::set<std::string>, pf::OptError>> answers;
    MyHV_Users_NetworkManager::SearchCompletion block() {
        return [this](std::optional<std::vector<std::string>> ids, pf::OptError error) {
            std::lock_guard lock(mutex);
            std::set<std::string> set;
            // A missing list and an empty list both leave an empty set. Only the error beside it
            // tells a query that found nothing from one whose entries did not contain the keyword.
            if (ids) set.insert(ids->begin(), ids->end());
            answers.emplace_back(set, error);
            pf::mainQueue().async([] {});
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

// Texts are in lower case, as in the search copies the client writes. Affiliation and
// specialization are the same for everyone, so tests steer by names and city.
pf::Json searchEntry(const std::string& id, const std::string& first, const std::string& last,
                     const std::string& city) {
    return {{"userId", id}, {"firstname", first}, {"lastname", last}, {"city", city}, {"affiliation", "asl"},
            {"specialization", "cardiology"}};
}

TEST_F(UsersNetworkTest, MemberSearchAnswersOncePerQueryWithCode99ForAQueryThatFindsNothing) {
    serverSet("demo/users_search", {{"u1", searchEntry("u1", "mario", "rossi", "roma")},
                                    {"u2", searchEntry("u2", "anna", "rossetti", "milano")},
                                    {"u3", searchEntry("u3", "luca", "bianchi", "rovigo")}});
    // A multiset, so the four answers are compared without regard to their order, while equal
    // answers still count separately.
    struct Case {
        std::string keyword;
        // Per query: last name, first name, city, specialization (nothing: code 99).
        std::multiset<std::string> answers;
    };
    // Turns an answer into text that can be compared: an error gives "99", the ids u1 and u2 give
    // "u1,u2," and an empty list gives an empty string.
    auto text = [](const std::set<std::string>& ids, const pf::OptError& error) {
        if (error) return std::string("99");
        std::string out;
        for (const auto& id : ids) out += id + ",";
        return out;
    };
    for (const Case& c : std::vector<Case>{
             // "ross": last names from "ross" on (rossetti, rossi) match; no first name or specialization sorts
             // at or after it; the city query holds rovigo, which does not contain it: an empty list.
             {"ROSS", {"u1,u2,", "99", "", "99"}},
             // "ro": last names from "ro" (rossetti, rossi); cities from "ro" (roma, rovigo) all contain "ro".
             {"Ro", {"u1,u2,", "99", "u1,u3,", "99"}},
             // Nothing sorts after "zz".
             {"zz", {"99", "99", "99", "99"}},
             // An empty keyword matches nobody, though every query returns entries.
             {"", {"", "", "", ""}},
         }) {
        // A new collector for each keyword, so the answers of one search are not counted for the
        // next.
        SearchCalls calls;
        users(*alice)->getUsersWithKeyword(c.keyword, calls.block());
        ASSERT_TRUE(waitFor([&] { return calls.size() == 4; })) << c.keyword;
        std::multiset<std::string> got;
        for (const auto& [ids, error] : calls.answers) {
            if (error) {
                // Needed because the text form shows "99" for whatever error came; here the real
                // code is checked.
                EXPECT_EQ(*error, kCode99);
            }
            got.insert(text(ids, error));
        }
        EXPECT_EQ(got, c.answers) << c.keyword;
    }
}

// The four queries go out in the written order (last name, first name, city, specialization), each limited
// to 10: a keyword only a specialization matches finds nothing in the first three and ten of twelve in the last.
TEST_F(UsersNetworkTest, SearchAsksTheFourChildrenInOrderWithALimitOfTen) {
    // Twelve entries, two more than the limit, with the same texts in all of them, so that only
    // the ids tell them apart.
    pf::Json directory = pf::Json::object();
    for (int i = 0; i < 12; ++i) {
        // The padding gives u00 to u11, which sorts as text in the same order as the numbers.
        // Unpadded, "u10" would come before "u2" and the first ten would be others.
        const std::string id = "u" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        // All three texts sort before "cardio", so the first three queries find nothing from the
        // keyword on. Only "cardiology" lies after it and contains it.
        directory[id] = searchEntry(id, "aldo", "abate", "asti");
    }
    serverSet("demo/users_search", directory);
    SearchCalls calls;
    users(*alice)->getUsersWithKeyword("Cardio", calls.block());
    ASSERT_TRUE(waitFor([&] { return calls.size() == 4; }));
    // Here the position matters: the answers arrive in the order the queries were sent, so the
    // first three are the empty ones.
    for (int query = 0; query < 3; ++query) EXPECT_EQ(calls.answers[query].second, kCode99) << query;
    std::set<std::string> firstTen;
    for (int i = 0; i < 10; ++i) firstTen.insert("u0" + std::to_string(i));
    EXPECT_FALSE(calls.answers[3].second);
    // With equal specializations the entries rank by id, so the limit keeps u00 to u09 and leaves
    // out u10 and u11.
    EXPECT_EQ(calls.answers[3].first, firstTen);
}

TEST_F(UsersNetworkTest, AnEmptyKeywordOnAnEmptyDirectoryReportsCode99FromEveryQuery) {
    SearchCalls calls;
    users(*alice)->getUsersWithKeyword("", calls.block());
    ASSERT_TRUE(waitFor([&] { return calls.size() == 4; }));
    // With entries present, an empty keyword gives four empty lists. Here the queries themselves
    // return nothing, which is reported as code 99 instead.
    for (const auto& [ids, error] : calls.answers) EXPECT_EQ(error, kCode99);
}

}  // namespace
