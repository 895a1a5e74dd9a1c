/*
 * Exercises the private side of a user: post flags, conversation memberships, the lists that hold
 * them, and the composite joining lists, details and counters. Records are loaded from
 * dictionaries or changed by setters, then compared through getters and getDictionary. The list
 * tests look at object identity as well as values, because inserting an entry whose id is already
 * present updates the stored object in place. The two lists differ in what such an update copies.
 */
#include <gtest/gtest.h>

#include "model/MyHV_ServerValue.h"
#include "model/MyHV_User_Private.h"
#include "model_fakes.h"
#include "support/test_support.h"

using pf::Json;

namespace {

// Builds a membership with every field used here filled in, varying just the id, read time and
// type. The other times are the distinct non-zero values 1, 2 and 3, so a mix-up between them
// shows. The read time is a Json value so that a test can pass text as well as a number.
std::shared_ptr<MyHV_User_Private_Conversation> membership(const std::string& id, const Json& readTime,
                                                           const std::string& type = "PRIVATE_GROUP") {
    auto m = std::make_shared<MyHV_User_Private_Conversation>();
    m->setFromDictionary({{"conversationId", id},
                          {"conversation_type", type},
                          {"status", "OPEN"},
                          {"status_notifications", "ENABLED"},
                          {"timestamp_invited", 1},
                          {"timestamp_joined", 2},
                          {"timestamp_update", 3},
                          {"last_message_readId", "m"},
                          {"last_message_read_timestamp", readTime}});
    return m;
}

TEST(UserPrivatePost, FreshFlags) {
    MyHV_User_Private_Post p;
    EXPECT_FALSE(p.isLike());
    EXPECT_FALSE(p.isOpened());
    EXPECT_FALSE(p.isPreviewOpened());
    EXPECT_FALSE(p.isFavorite());
    Json d = p.getDictionary(MyHV_Mode::Database);
    // The flags are stored as the texts "YES" and "NO", not as booleans, and a fresh record
    // already writes "NO" for each of them. The status starts empty, which is different from the
    // "NONE" set at the end.
    EXPECT_EQ(d, (Json{{"postId", ""},
                       {"status", ""},
                       {"like", "NO"},
                       {"visualized", "NO"},
                       {"preview_visualized", "NO"},
                       {"timestamp_update", 0}}));
    // The flag comparison is case-sensitive: "yes" does not count as opened, while "YES" counts as
    // liked.
    p.setFromDictionary({{"visualized", "yes"}, {"like", "YES"}});
    EXPECT_FALSE(p.isOpened());
    EXPECT_TRUE(p.isLike());
    EXPECT_EQ(p.preview_visualized(), "NO");  // absent: back to its default
    p.setOpened();
    p.setPreviewOpened();
    p.setStatusFavorite();
    p.setUnlike();
    EXPECT_TRUE(p.isOpened());
    EXPECT_TRUE(p.isPreviewOpened());
    EXPECT_TRUE(p.isFavorite());
    EXPECT_FALSE(p.isLike());
    // Favourite is a value of the status field and not a flag of its own, so setting "NONE"
    // replaces it.
    p.setStatusNone();
    EXPECT_EQ(p.status(), "NONE");
}

TEST(UserPrivateConversation, ResetRulesAndPerKeyTrace) {
    testing_support::LogCapture log;
    MyHV_User_Private_Conversation m;
    // The word "null" as an id is treated as no id. The dictionary holds three keys, and loading
    // it traces one numbered line per key: 0 to 2 exist and 3 does not.
    m.setFromDictionary({{"conversationId", "null"}, {"timestamp_joined", 0}, {"last_message_read_timestamp", 0}});
    EXPECT_EQ(m.conversationId(), "");
    EXPECT_EQ(m.status(), "");
    EXPECT_EQ(m.last_message_read_timestamp(), 0);
    EXPECT_TRUE(log.contains("method:MyHV_User_Private_Conversation:setFromDictionary:0"));
    EXPECT_TRUE(log.contains("method:MyHV_User_Private_Conversation:setFromDictionary:2"));
    EXPECT_FALSE(log.contains("method:MyHV_User_Private_Conversation:setFromDictionary:3"));
}

TEST(UserPrivateConversation, OwnTimesAreNeverPlaceholders) {
    auto m = membership("c1", 40);
    for (MyHV_Mode mode : model_test::allModes()) {
        Json d = m->getDictionary(mode);
        EXPECT_EQ(d["timestamp_invited"], 1);
        EXPECT_EQ(d["timestamp_joined"], 2);
        EXPECT_EQ(d["last_message_read_timestamp"], 40);
        // Only the update time is left to the server, and just in the creation and update modes.
        // The invited, joined and read times are facts about this member, so replacing them with
        // the server's clock on each write would lose them.
        bool server = mode == MyHV_Mode::ServerCreation || mode == MyHV_Mode::ServerUpdate;
        EXPECT_EQ(MyHV_ServerValue::isTimestamp(d["timestamp_update"]), server) << MyHV_ModeName(mode);
    }
}

TEST(UserPrivateConversations, InsertUpdateKeepsTheStoredType) {
    MyHV_User_Private_Conversations c;
    auto stored = membership("c1", 5, "1_V_1");
    c.insertUpdateConversation(stored);
    // The update differs from the stored entry in four fields, and three are copied: status,
    // notifications and read time. The type stays "1_V_1" although the update says "PUBLIC_GROUP".
    auto update = membership("c1", 9, "PUBLIC_GROUP");
    update->setStatus("LEFT");
    update->setStatus_notifications("DISABLED");
    c.insertUpdateConversation(update);
    ASSERT_EQ(c.elements().size(), 1u);
    // Compares pointers: the stored object itself is changed, so code already holding it sees the
    // new values.
    EXPECT_EQ(c.getConversationById("c1"), stored);
    EXPECT_EQ(stored->conversation_type(), "1_V_1");
    EXPECT_EQ(stored->status(), "LEFT");
    EXPECT_EQ(stored->status_notifications(), "DISABLED");
    EXPECT_EQ(stored->last_message_read_timestamp(), 9);
}

TEST(UserPrivateConversations, OrderByRecentActivity) {
    MyHV_User_Private_Conversations c;
    // Entry "d" has its time as text. It must still sort by its value, between 9 and 7, which
    // gives the order b (9), d ("8"), c (7), a (5).
    for (auto [id, t] : std::vector<std::pair<std::string, Json>>{{"a", 5}, {"b", 9}, {"c", 7}, {"d", "8"}}) {
        c.insertUpdateConversation(membership(id, t));
    }
    auto* list = &c.elements();
    c.orderByRecentActivity();
    // The list is sorted in place, so a reference to it taken before the call remains usable.
    EXPECT_EQ(&c.elements(), list);
    std::vector<std::string> order;
    for (const auto& m : c.elements()) order.push_back(MyHV_Json::text(m->conversationId()));
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST(UserPrivatePosts, InsertAppendsTheVeryObject) {
    MyHV_User_Private_Posts posts;
    auto flags = std::make_shared<MyHV_User_Private_Post>();
    flags->setPostId("p1");
    // For a new id the list keeps the given pointer and makes no copy, which is why the like set
    // afterwards is visible through getPostById.
    posts.insertUpdatePost(flags);
    flags->setLike();
    EXPECT_TRUE(posts.getPostById("p1")->isLike());
    // The update has its like flag at the default "NO", and that is copied too, so the stored post
    // loses its like. A caller must therefore pass a complete record, not just the fields that
    // changed.
    auto update = std::make_shared<MyHV_User_Private_Post>();
    update->setPostId("p1");
    update->setStatusFavorite();
    posts.insertUpdatePost(update);
    EXPECT_EQ(posts.elements().size(), 1u);
    EXPECT_FALSE(flags->isLike());  // all six fields are copied
    EXPECT_TRUE(flags->isFavorite());
}

TEST(UserPrivate, CompositeAndCounters) {
    MyHV_User_Private p;
    p.setFromDictionary({{"conversations", {{"x", {{"conversationId", "c1"}}}, {"y", {{"conversationId", "c2"}}}}},
                         {"posts", {{"p", {{"postId", "p1"}}}}}});
    // A load without "conversations" or "posts" leaves both lists as they were. The outer keys
    // such as "x" and "y" need not match the ids, which come from the inner dictionaries.
    p.setFromDictionary({{"details", {{"language", "ITALIAN"}}}});
    EXPECT_EQ(p.conversations()->elements().size(), 2u);
    EXPECT_EQ(p.posts()->elements().size(), 1u);
    // When the part is present, its list is replaced and not merged: c1 and c2 go, and c3 alone
    // remains.
    p.setFromDictionary({{"conversations", {{"z", {{"conversationId", "c3"}}}}}});
    ASSERT_EQ(p.conversations()->elements().size(), 1u);
    EXPECT_EQ(p.conversations()->elements()[0]->conversationId(), "c3");

    Json details = p.details()->getDictionary(MyHV_Mode::Database);
    // Private details have no value that depends on the mode, so each mode must give the same
    // dictionary as the database one.
    for (MyHV_Mode mode : model_test::allModes()) EXPECT_EQ(p.details()->getDictionary(mode), details);

    p.counters()->setSingleCounter("counter_private_messages_sent", 3);
    // The private counters do not take a name belonging to the public ones, so the key does not
    // show up in the output.
    p.counters()->setSingleCounter("counter_post_likes", 3);
    Json counters = p.counters()->getDictionary(MyHV_Mode::Database);
    EXPECT_EQ(counters["counter_private_messages_sent"], 3);
    EXPECT_FALSE(counters.contains("counter_post_likes"));
}

}  // namespace
