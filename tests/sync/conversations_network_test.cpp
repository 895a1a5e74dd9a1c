// The conversations node client against the embedded back end.
#include <gtest/gtest.h>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace sync_testing;
using namespace MyHV_Events;

const pf::Error kCode0 = MyHV_Utils::createGenericErrorWithCode(0);

pf::Json member(const std::string& id, const std::string& status, std::int64_t updated) {
    return {{"userId", id}, {"status", status}, {"timestamp_status_update", updated}, {"timestamp_joined", 5}};
}

pf::Json info(const std::string& id) {
    return {{"details", {{"conversationId", id}, {"conversation_type", "PRIVATE_GROUP"}, {"name", "Team"}}},
            {"counters", {{"counter_messages", 2}, {"timestamp_update", 7}}},
            {"users", {{"alice", member("alice", "ACTIVE", 50)}, {"bob", member("bob", "ACTIVE", 40)}}}};
}

class ConversationsNetworkTest : public TwoMembersFixture {
protected:
    std::shared_ptr<MyHV_Conversations_NetworkManager> conversations(MemberDevice& device) {
        return device.network->conversationsNetworkManager();
    }
    std::shared_ptr<MyHV_Conversation> stored(MemberDevice& device, const std::string& id) {
        return device.db->conversationsDBManager()->getConversationById(id);
    }

    EventRecorder events{{MyHV_EVENT_CONVERSATION_UPDATED_DETAILS, MyHV_EVENT_CONVERSATION_UPDATED_USERS,
                          MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS}};
};

TEST_F(ConversationsNetworkTest, CreationWritesTheWholeInfoNodeUnderAFreshOrGivenId) {
    for (const std::string given : {"", "chosen"}) {
        auto conversation = std::make_shared<MyHV_Conversation>();
        conversation->setFromDictionary(info(given));
        if (given.empty()) conversation->details()->setConversationId("");
        conversation->last_message()->setText("kept on the device");
        Reply<MyHV_Conversation> reply;
        conversations(*alice)->createConversation(conversation, reply.block());
        ASSERT_TRUE(reply.wait());
        EXPECT_FALSE(reply.error);
        EXPECT_EQ(reply.record, conversation);
        const std::string id = MyHV_Json::text(conversation->details()->conversationId());
        if (given.empty()) {
            EXPECT_FALSE(id.empty());
        } else {
            EXPECT_EQ(id, given);
        }
        pf::Json node = serverValue("demo/conversations/" + id + "/info");
        EXPECT_EQ(node["details"]["name"], "Team");
        EXPECT_TRUE(node["details"]["timestamp_creation"].is_number_integer());
        EXPECT_TRUE(node["users"]["bob"]["timestamp_joined"].is_number_integer());
        EXPECT_FALSE(node.contains("last_message"));
    }
    EXPECT_TRUE(alice->managers->calls().empty());  // nothing stored here

    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return !alice->network->isConnected(); }));
    Reply<MyHV_Conversation> offline;
    auto conversation = std::make_shared<MyHV_Conversation>();
    conversation->setFromDictionary(info("offline"));
    conversations(*alice)->createConversation(conversation, offline.block());
    EXPECT_TRUE(offline.done);
    EXPECT_EQ(offline.error, kCode0);
}

TEST_F(ConversationsNetworkTest, CheckSavesAnExistingConversationAndReportsCode0ForAMissingOne) {
    serverSet("demo/conversations/c1/info", info("c1"));
    Reply<MyHV_Conversation> found;
    conversations(*alice)->checkConversation("c1", found.block());
    ASSERT_TRUE(found.wait());
    EXPECT_FALSE(found.error);
    EXPECT_EQ(alice->managers->calls(), std::vector<std::string>{"saveConversation:c1"});
    ASSERT_TRUE(stored(*alice, "c1"));
    EXPECT_EQ(stored(*alice, "c1")->users()->elements().size(), 2u);

    Reply<MyHV_Conversation> missing;
    conversations(*alice)->checkConversation("nothing", missing.block());
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.error, kCode0);
    settle();
    EXPECT_EQ(events.events().size(), 0u);
}

TEST_F(ConversationsNetworkTest, ObserversStartOnceMembersAfterTheNewestStoredAndDesynchStopsThemAll) {
    auto stored0 = std::make_shared<MyHV_Conversation>();
    stored0->setFromDictionary(info("c1"));
    stored0->users()->setFromDictionary({{"alice", member("alice", "ACTIVE", 50)}});
    alice->db->conversationsDBManager()->insertUpdateConversation(*stored0);
    pf::Json node = info("c1");
    node["users"]["carol"] = member("carol", "PENDING", 60);
    serverSet("demo/conversations/c1/info", node);

    auto client = conversations(*alice);
    client->synchConversation("c1");
    client->synchConversation("c1");
    EXPECT_EQ(client->handlerCount(), 4u);
    ASSERT_TRUE(waitFor([&] {
        return events.count(MyHV_EVENT_CONVERSATION_UPDATED_DETAILS) == 1 &&
               events.count(MyHV_EVENT_CONVERSATION_UPDATED_USERS) == 1 &&
               events.count(MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS) == 1;
    }));
    settle();
    // Only the member changed after the newest stored change (50) arrives as added.
    EXPECT_EQ(alice->managers->countPrefix("saveConversationUser:"), 1u);
    EXPECT_EQ(alice->managers->count("saveConversationUser:c1:carol"), 1u);
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.userInfo, (pf::Json{{MyHV_EVENT_USERINFO_CONVERSATION_ID, "c1"}})) << e.name;
    }

    serverSet("demo/conversations/c1/info/users/bob/status", "LEFT");  // a change of a member not added
    ASSERT_TRUE(waitFor([&] { return alice->managers->count("saveConversationUser:c1:bob") == 1; }));
    EXPECT_EQ(stored(*alice, "c1")->users()->getUserById("bob")->status(), "LEFT");

    client->desynchConversation("c1");
    EXPECT_EQ(client->handlerCount(), 0u);
    serverSet("demo/conversations/c1/info/details/name", "Renamed");
    settle();
    EXPECT_EQ(events.count(MyHV_EVENT_CONVERSATION_UPDATED_DETAILS), 1u);
}

TEST_F(ConversationsNetworkTest, CountersChangingTogetherAreBothApplied) {
    serverSet("demo/conversations/c1/info", info("c1"));
    alice->db->conversationsDBManager()->insertUpdateConversation("c1", info("c1"));
    conversations(*alice)->synchConversation("c1");
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS) == 1; }));
    backend->database().updateChildValues(path("demo/conversations/c1/info/counters"),
                               {{"counter_messages", 3}, {"timestamp_update", 9}});
    backend->database().flush();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_CONVERSATION_UPDATED_COUNTERS) == 3; }));
    auto counters = stored(*alice, "c1")->counters();
    EXPECT_EQ(counters->counter_messages(), 3);
    EXPECT_EQ(counters->timestamp_update(), 9);
}

TEST_F(ConversationsNetworkTest, MemberWritesChangeOnlyTheirOwnFields) {
    serverSet("demo/conversations/c1/info/users/bob", {{"userId", "bob"}, {"status", "ACTIVE"},
                                                       {"timestamp_joined", 5}, {"custom", "kept"}});
    struct Case {
        std::string operation, status;
        std::vector<std::string> placeholders;  // times the server filled in
    };
    for (const Case& c : std::vector<Case>{{"invite", "PENDING", {"timestamp_invited", "timestamp_status_update"}},
                                           {"join", "ACTIVE", {"timestamp_joined", "timestamp_status_update"}},
                                           {"update", "LEFT", {"timestamp_status_update"}}}) {
        auto user = std::make_shared<MyHV_Conversation_User>();
        user->setUserId("bob");
        user->setStatus(c.status);
        Reply<MyHV_Conversation_User> reply;
        auto client = conversations(*alice);
        if (c.operation == "invite") client->inviteUser(user, "c1", reply.block());
        if (c.operation == "join") client->joinUser(user, "c1", reply.block());
        if (c.operation == "update") client->updateUser(user, "c1", reply.block());
        ASSERT_TRUE(reply.wait()) << c.operation;
        EXPECT_FALSE(reply.error) << c.operation;
        EXPECT_EQ(reply.record, user);
        pf::Json entry = serverValue("demo/conversations/c1/info/users/bob");
        EXPECT_EQ(entry["status"], c.status) << c.operation;
        EXPECT_EQ(entry["custom"], "kept") << c.operation;
        for (const auto& key : c.placeholders) EXPECT_GT(entry[key].get<std::int64_t>(), 5) << c.operation << key;
    }
    conversations(*alice)->updateWritingFlagForUser("bob", "c1");
    ASSERT_TRUE(waitFor([&] {
        return serverValue("demo/conversations/c1/info/users/bob/timestamp_lastWriting").is_number_integer();
    }));
    EXPECT_EQ(serverValue("demo/conversations/c1/info/users/bob/status"), "LEFT");
}

TEST_F(ConversationsNetworkTest, AReadForAMemberWhoSignedOutStoresNothing) {
    serverSet("demo/conversations/c1/info", info("c1"));
    Reply<MyHV_Conversation> reply;
    conversations(*alice)->checkConversation("c1", reply.block());
    alice->logout();
    alice->session->signIn("carol");
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(reply.error, kCode0);
    EXPECT_TRUE(alice->managers->calls().empty());
    EXPECT_FALSE(stored(*alice, "c1"));
}

}  // namespace
