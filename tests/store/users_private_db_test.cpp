// Private users tables: rows keyed by the member id passed in, memberships and
// post flags one row per id, newest update times.
#include <gtest/gtest.h>

#include <set>

#include "store/MyHV_Users_Private_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

// Passing 0 for updated leaves timestamp_update out, giving a membership without an update time.
pf::Json membership(const std::string& id, const std::string& status, std::int64_t updated) {
    pf::Json m{{"conversationId", id}, {"status", status}, {"conversation_type", "PRIVATE_GROUP"}};
    if (updated) m["timestamp_update"] = updated;
    return m;
}

class UsersPrivateDBTest : public StoreFixture {
protected:
    MyHV_Users_Private_DBManager& users() { return *db->usersPrivateDBManager(); }
    // A set drops the order of the elements, since these tests check which memberships exist and
    // not how they are sorted.
    static std::set<std::string> conversationIds(const std::shared_ptr<MyHV_User_Private_Conversations>& c) {
        std::set<std::string> out;
        for (auto& e : c->elements()) out.insert(MyHV_Json::text(e->conversationId()));
        return out;
    }
};

TEST_F(UsersPrivateDBTest, NothingStored) {
    EXPECT_FALSE(users().getUserPrivateById("u1"));
    EXPECT_FALSE(users().getUserPrivateConversationById("u1", "c1"));
    EXPECT_FALSE(users().getUserPrivatePostById("u1", "p1"));
    // For a member with no rows the single lookups above give an empty pointer, but the collection
    // calls give a real, empty collection, so a caller can loop over elements() without a null
    // check.
    auto conversations = users().getUserPrivateConversationsById("u1");
    ASSERT_TRUE(conversations);
    EXPECT_TRUE(conversations->elements().empty());
    auto posts = users().getUserPrivatePostsById("u1");
    ASSERT_TRUE(posts);
    EXPECT_TRUE(posts->elements().empty());
    EXPECT_EQ(users().getUserPrivateConversationMaxTimestamp("u1"), 0);
    EXPECT_EQ(users().getUserPrivatePostMaxTimestamp("u1"), 0);
}

TEST_F(UsersPrivateDBTest, ThePrivateNodeStoresDetailsAndCountersOnly) {
    auto merged = users().insertUpdateUserPrivate(
        "u1", {{"details", {{"language", "ITALIAN"}}},
               {"counters", {{"counter_private_messages_sent", 3}}},
               {"conversations", {{"c1", membership("c1", "OPEN", 5)}}}});
    EXPECT_EQ(merged->conversations()->elements().size(), 1u);  // merged into the record...
    EXPECT_TRUE(users().getUserPrivateConversationsById("u1")->elements().empty());  // ...but not stored

    // Each part is written separately over the first write (ITALIAN, 3). The details write comes
    // last and must leave the counter at 4, and all of it stays in one row.
    users().insertUpdateUserPrivateCounters("u1", {{"counter_private_messages_sent", 4}});
    users().insertUpdateUserPrivateDetails("u1", {{"language", "FRENCH"}, {"push_token", "t"}});
    auto read = users().getUserPrivateById("u1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->details()->language(), "FRENCH");
    EXPECT_EQ(read->counters()->counter_private_messages_sent(), 4);
    EXPECT_TRUE(read->conversations()->elements().empty());
    EXPECT_EQ(core->countEntitiesOfType<DB_Users_Private>(pd::store::Predicate{}), 1);
}

TEST_F(UsersPrivateDBTest, OneRowPerMembershipWhicheverFormWritesIt) {
    MyHV_User_Private_Conversations collection;
    // c2 gets the newest time, 30, although its status is LEFT; the maximum checked below shows
    // that status plays no part in it.
    collection.setFromDictionary({{"c1", membership("c1", "OPEN", 10)}, {"c2", membership("c2", "LEFT", 30)}});
    users().insertUpdateUserPrivateConversations("u1", collection);

    // The record form meets the row the collection form created: c1 goes from OPEN at 10 to LEFT
    // at 20, and the row count stays 2.
    MyHV_User_Private_Conversation record;
    record.setFromDictionary(membership("c1", "LEFT", 20));
    users().insertUpdateUserPrivateConversation("u1", record);

    EXPECT_EQ(core->countEntitiesOfType<DB_Users_Private_Conversations>(pd::store::Predicate{}), 2);
    auto c1 = users().getUserPrivateConversationById("u1", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->status(), "LEFT");
    EXPECT_EQ(users().getDBUser_withConversation("u1", "c1")->timestamp_update, 20);
    EXPECT_EQ(users().getUserPrivateConversationMaxTimestamp("u1"), 30);

    // The record form stores the record as given: no merge with the stored one.
    MyHV_User_Private_Conversation bare;
    bare.setFromDictionary({{"conversationId", "c1"}});
    users().insertUpdateUserPrivateConversation("u1", bare);
    // With only the id in the record, the old LEFT and 20 are gone: status reads as empty text and
    // the update column falls back to 0.
    EXPECT_EQ(users().getUserPrivateConversationById("u1", "c1")->status(), "");
    EXPECT_EQ(users().getDBUser_withConversation("u1", "c1")->timestamp_update, 0);
}

TEST_F(UsersPrivateDBTest, TheDictionaryFormWritesTheRowOfItsOwnId) {
    users().insertUpdateUserPrivateConversation("u1", "c1", membership("c1", "OPEN", 5));
    // Found by c1, but the merged record says c2: the c2 row is written.
    users().insertUpdateUserPrivateConversation("u1", "c1", membership("c2", "OPEN", 6));
    EXPECT_EQ(conversationIds(users().getUserPrivateConversationsById("u1")), (std::set<std::string>{"c1", "c2"}));
    EXPECT_EQ(users().getDBUser_withConversation("u1", "c1")->timestamp_update, 5);

    // The keyed dictionary form of the whole collection.
    users().insertUpdateUserPrivateConversations("u1", {{"c3", membership("c3", "OPEN", 7)}});
    // Writing a collection adds or updates the rows it names and removes none: c1 and c2 are still
    // there after a write that holds only c3.
    EXPECT_EQ(conversationIds(users().getUserPrivateConversationsById("u1")),
              (std::set<std::string>{"c1", "c2", "c3"}));
}

TEST_F(UsersPrivateDBTest, MembersKeepSeparateRowsWhoeverIsSignedIn) {
    // All three writes happen as alice, so the rows are told apart only by the member id argument.
    users().insertUpdateUserPrivateConversation("u1", "c1", membership("c1", "OPEN", 5));
    users().insertUpdateUserPrivateConversation("u2", "c9", membership("c9", "OPEN", 50));
    users().insertUpdateUserPrivatePost("u2", "p1", {{"postId", "p1"}, {"like", "YES"}, {"timestamp_update", 8}});
    signIn("someone-else");  // the private tables do not filter on the signed-in member
    EXPECT_EQ(conversationIds(users().getUserPrivateConversationsById("u1")), (std::set<std::string>{"c1"}));
    EXPECT_EQ(conversationIds(users().getUserPrivateConversationsById("u2")), (std::set<std::string>{"c9"}));
    EXPECT_EQ(users().getUserPrivateConversationMaxTimestamp("u1"), 5);
    EXPECT_EQ(users().getUserPrivatePostMaxTimestamp("u2"), 8);
    // u1 has no post rows, so the answer is 0 and not the 8 that belongs to u2.
    EXPECT_EQ(users().getUserPrivatePostMaxTimestamp("u1"), 0);
}

TEST_F(UsersPrivateDBTest, PostFlagsAndThePlaceholderRows) {
    // The placeholder id is stored like any other, so it turns up in the collection and counts as
    // an element. Code that lists posts has to expect it.
    users().insertUpdateUserPrivatePost("u1", "___INITIALIZATION___",
                                        {{"postId", "___INITIALIZATION___"}, {"status", "NONE"}});
    users().insertUpdateUserPrivateConversation("u1", "___INITIALIZATION___",
                                                membership("___INITIALIZATION___", "DELETED", 0));
    users().insertUpdateUserPrivatePosts("u1", {{"p1", {{"postId", "p1"}, {"status", "FAVORITE"}}},
                                                {"p2", {{"postId", "p2"}, {"like", "YES"}}}});
    MyHV_User_Private_Post flags;
    // The record form replaces p1's FAVORITE with NONE and gives it the only update time among the
    // posts, which is why the maximum is 9.
    flags.setFromDictionary({{"postId", "p1"}, {"status", "NONE"}, {"timestamp_update", 9}});
    users().insertUpdateUserPrivatePost("u1", flags);

    auto posts = users().getUserPrivatePostsById("u1");
    ASSERT_EQ(posts->elements().size(), 3u);
    EXPECT_EQ(posts->getPostById("p1")->status(), "NONE");
    EXPECT_EQ(posts->getPostById("p2")->like(), "YES");
    EXPECT_TRUE(posts->getPostById("___INITIALIZATION___"));
    EXPECT_EQ(users().getUserPrivatePostMaxTimestamp("u1"), 9);
    // A membership marked DELETED is still returned; the lookup by id does not filter on status.
    EXPECT_EQ(users().getUserPrivateConversationById("u1", "___INITIALIZATION___")->status(), "DELETED");
}

TEST_F(UsersPrivateDBTest, LookupsAndNewestTimesUseIndexes) {
    // Fifty memberships, c0 to c49, whose times equal their index; c0 has none because
    // membership() drops a 0.
    for (int i = 0; i < 50; ++i)
        users().insertUpdateUserPrivateConversation("u1", "c" + std::to_string(i),
                                                    membership("c" + std::to_string(i), "OPEN", i));
    // Taken after the inserts so that only the reads are measured. u1 has no posts and no private
    // details row, so the last two calls check that an empty answer needs no full scan either.
    std::int64_t before = core->fullScanSteps();
    users().getUserPrivateConversationById("u1", "c7");
    users().getUserPrivateConversationsById("u1");
    users().getUserPrivateConversationMaxTimestamp("u1");
    users().getUserPrivatePostMaxTimestamp("u1");
    users().getUserPrivateById("u1");
    EXPECT_EQ(core->fullScanSteps(), before);
}

}  // namespace
