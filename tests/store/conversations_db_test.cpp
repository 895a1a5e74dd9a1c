// Conversations table: owner separation, parts merged into the whole row, the
// last-message rule, members replaced by id, list filter and order.
#include <gtest/gtest.h>

#include "store/MyHV_Conversations_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

pf::Json details(const std::string& id, const std::string& type, const std::string& availability = "ENABLED") {
    return {{"conversationId", id}, {"conversation_type", type}, {"name", "Room " + id},
            {"availability_status", availability}};
}

class ConversationsDBTest : public StoreFixture {
protected:
    MyHV_Conversations_DBManager& conversations() { return *db->conversationsDBManager(); }

    void storeConversation(const std::string& id, const std::string& type, std::int64_t lastTime,
                           const std::string& availability = "ENABLED") {
        pf::Json dictionary{{"details", details(id, type, availability)}};
        if (lastTime) dictionary["last_message"] = {{"messageId", "m" + id}, {"timestamp_creation", lastTime}};
        conversations().insertUpdateConversation(id, dictionary);
    }
    static MyHV_Conversation_LastMessage lastMessage(const std::string& messageId, std::int64_t time) {
        MyHV_Conversation_LastMessage m;
        m.setFromDictionary({{"messageId", messageId}, {"timestamp_creation", time}, {"text", "text " + messageId}});
        return m;
    }
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<MyHV_Conversation>>& list) {
        std::vector<std::string> out;
        for (auto& c : list) out.push_back(MyHV_Json::text(c->details()->conversationId()));
        return out;
    }
};

TEST_F(ConversationsDBTest, EachSignedInMemberSeesOnlyTheirOwnRows) {
    EXPECT_FALSE(conversations().getConversationById("c1"));
    storeConversation("c1", "1_V_1", 5);
    signIn("bob");
    EXPECT_FALSE(conversations().getConversationById("c1"));
    EXPECT_TRUE(conversations().getAllConversations().empty());
    storeConversation("c1", "PUBLIC_GROUP", 0);
    signIn("alice");
    auto mine = conversations().getConversationById("c1");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->details()->conversation_type(), "1_V_1");
    EXPECT_EQ(conversations().getDBConversationById("c1")->ownerId, "alice");
}

TEST_F(ConversationsDBTest, StoringOnePartKeepsTheOthers) {
    storeConversation("c1", "PRIVATE_GROUP", 7);
    conversations().insertUpdateConversationUser("c1", "bob", {{"userId", "bob"}, {"status", "ACTIVE"}});
    MyHV_Conversation_Counters counters;
    counters.setFromDictionary({{"counter_messages", 12}});
    auto stored = conversations().insertUpdateConversationCounters(counters, "c1");
    EXPECT_EQ(stored->counter_messages(), 12);

    auto read = conversations().getConversationById("c1");
    EXPECT_EQ(read->counters()->counter_messages(), 12);
    EXPECT_EQ(read->details()->name(), "Room c1");
    EXPECT_EQ(read->last_message()->timestamp_creation(), 7);
    ASSERT_TRUE(read->users()->getUserById("bob"));

    // Details alone: the members and counters stay, the type column follows.
    conversations().insertUpdateConversationDetails("c1", details("c1", "PUBLIC_GROUP"));
    read = conversations().getConversationById("c1");
    EXPECT_EQ(read->counters()->counter_messages(), 12);
    EXPECT_EQ(conversations().getDBConversationById("c1")->conversation_type, "PUBLIC_GROUP");
    EXPECT_EQ(ids(conversations().getAllConversationsOfType("PUBLIC_GROUP")), (std::vector<std::string>{"c1"}));
}

TEST_F(ConversationsDBTest, MembersAreInsertedOrReplacedById) {
    auto first = conversations().insertUpdateConversationUser("c1", "bob", {{"userId", "bob"}, {"status", "PENDING"}});
    EXPECT_EQ(first->status(), "PENDING");
    MyHV_Conversation_User carol;
    carol.setFromDictionary({{"userId", "carol"}, {"status", "ACTIVE"}});
    conversations().insertUpdateConversationUser(carol, "c1");
    auto again = conversations().insertUpdateConversationUser("c1", "bob", {{"userId", "bob"}, {"status", "ACTIVE"}});
    EXPECT_EQ(again->status(), "ACTIVE");
    auto users = conversations().getConversationById("c1")->users();
    EXPECT_EQ(users->elements().size(), 2u);
    EXPECT_EQ(users->getUserById("bob")->status(), "ACTIVE");

    // The collection form replaces the whole member list.
    conversations().insertUpdateConversationUsers("c1", {{"dave", {{"userId", "dave"}, {"status", "LEFT"}}}});
    users = conversations().getConversationById("c1")->users();
    ASSERT_EQ(users->elements().size(), 1u);
    EXPECT_EQ(users->getUserById("dave")->status(), "LEFT");
}

TEST_F(ConversationsDBTest, TheLastMessageOnlyMovesForwardButTakesItsOwnServerTime) {
    struct Step {
        const char* messageId;
        std::int64_t time;
        const char* expected;
        bool saved;
    } steps[] = {
        {"m1", 100, "m1", true},  // a conversation that is not stored gets a row
        {"m2", 100, "m2", true},  // the same time replaces
        {"m0", 99, "m2", false},  // an older one changes and saves nothing
        {"m3", 101, "m3", true},
        // An own message summed up with the device's estimate of the server's clock, which ran ahead: the
        // server's own time for it replaces the estimate, so an answer stamped between the two is last.
        {"m4", 180, "m4", true},
        {"m4", 150, "m4", true},
        {"m5", 160, "m5", true},
        // Of one millisecond's messages the last in key order is last, whichever comes first.
        {"m7", 160, "m7", true},
        {"m6", 160, "m7", false},
    };
    for (const Step& s : steps) {
        nowMillis += 10;
        std::int64_t before = db->lastWrite();
        conversations().insertUpdateConversationLastMessage(lastMessage(s.messageId, s.time), "c9");
        auto read = conversations().getConversationById("c9");
        ASSERT_TRUE(read) << s.messageId;
        EXPECT_EQ(read->last_message()->messageId(), s.expected) << s.messageId;
        EXPECT_EQ(read->details()->conversationId(), "c9");
        EXPECT_EQ(db->lastWrite() != before, s.saved) << s.messageId;
    }
    // The dictionary form takes an older summary without comparing.
    conversations().insertUpdateConversationLastMessage("c9", {{"messageId", "old"}, {"timestamp_creation", 1}});
    EXPECT_EQ(conversations().getConversationById("c9")->last_message()->messageId(), "old");
}

// A whole conversation saved from a copy that holds no summary or an older one (as read from the server,
// or taken before newer messages came) keeps the newer summary the device has.
TEST_F(ConversationsDBTest, AWholeConversationFromAnOlderCopyKeepsTheNewerLastMessage) {
    struct Case {
        const char* name;
        pf::Json lastMessage;  // null: none in the copy
        const char* expected;
    } cases[] = {
        {"a copy without a summary", pf::Json(), "m2"},
        {"a copy with an older summary", {{"messageId", "m1"}, {"timestamp_creation", 100}}, "m2"},
        {"a copy with the same time", {{"messageId", "m3"}, {"timestamp_creation", 200}}, "m3"},
        {"a copy with a newer summary", {{"messageId", "m4"}, {"timestamp_creation", 300}}, "m4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conversations().insertUpdateConversationLastMessage(lastMessage("m2", 200), "c5");
        MyHV_Conversation copy;
        pf::Json dictionary{{"details", details("c5", "1_V_1")}};
        if (!c.lastMessage.is_null()) dictionary["last_message"] = c.lastMessage;
        copy.setFromDictionary(dictionary);
        conversations().insertUpdateConversation(copy);
        auto read = conversations().getConversationById("c5");
        EXPECT_EQ(read->last_message()->messageId(), c.expected);
        EXPECT_EQ(read->details()->name(), "Room c5");
        conversations().insertUpdateConversationLastMessage("c5", pf::Json::object());  // the next case starts over
    }
}

// A conversation created on this device holds a summary with the device's time and no message; the
// first message, timed by the server's clock, takes its place even when the device's clock runs ahead.
TEST_F(ConversationsDBTest, ASummaryWithoutAMessageGivesWayToTheFirstMessage) {
    conversations().insertUpdateConversation("c6", {{"details", details("c6", "1_V_1")},
                                                    {"last_message", {{"timestamp_creation", 5000}}}});
    conversations().insertUpdateConversationLastMessage(lastMessage("m1", 4000), "c6");
    EXPECT_EQ(conversations().getConversationById("c6")->last_message()->messageId(), "m1");
    conversations().insertUpdateConversationLastMessage(lastMessage("m0", 3000), "c6");
    EXPECT_EQ(conversations().getConversationById("c6")->last_message()->messageId(), "m1");
}

TEST_F(ConversationsDBTest, ListsKeepAvailableConversationsNewestLastMessageFirst) {
    storeConversation("a", "1_V_1", 300);
    storeConversation("b", "1_V_1", 0);  // no last message: last
    storeConversation("c", "1_V_1", 500);
    storeConversation("d", "1_V_1", 400, "DISABLED");
    storeConversation("e", "PUBLIC_GROUP", 600);
    EXPECT_EQ(ids(conversations().getAllConversationsOfType("1_V_1")), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(ids(conversations().getAllConversations()), (std::vector<std::string>{"e", "c", "a", "b"}));
    EXPECT_TRUE(conversations().getAllConversationsOfType("NO_SUCH_TYPE").empty());
    EXPECT_TRUE(conversations().getAllConversationsOfType("1_v_1").empty());
    EXPECT_TRUE(conversations().getConversationById("d"));  // found by id, listed nowhere

    std::int64_t before = core->fullScanSteps();
    conversations().getAllConversationsOfType("1_V_1");
    conversations().getAllConversations();
    conversations().getConversationById("a");
    EXPECT_EQ(core->fullScanSteps(), before);
}

TEST_F(ConversationsDBTest, AWholeRecordRoundTrips) {
    MyHV_Conversation conversation;
    conversation.setFromDictionary({{"details", details("c1", "PRIVATE_GROUP")},
                                    {"counters", {{"counter_messages", 3}}},
                                    {"users", {{"bob", {{"userId", "bob"}, {"status", "ACTIVE"}}}}},
                                    {"last_message", {{"messageId", "m1"}, {"timestamp_creation", 9}}}});
    auto stored = conversations().insertUpdateConversation(conversation);
    auto read = conversations().getConversationById("c1");
    EXPECT_EQ(read->getDictionary(MyHV_Mode::Database), conversation.getDictionary(MyHV_Mode::Database));
    EXPECT_EQ(stored->getDictionary(MyHV_Mode::Database), conversation.getDictionary(MyHV_Mode::Database));
}

}  // namespace
