// Conversations manager on the embedded back end: a one-to-one conversation created from a member id
// (live-stream session first), its failure writing nothing, the refusals without a membership, invitations
// seen by the other member, and the picture update whose upload fails.
#include <gtest/gtest.h>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_User_Private.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Conversations_DBManager.h"

using namespace services_testing;

namespace {

class ConversationsManagerTest : public MemberFixture {
protected:
    struct Answer {
        bool done = false;
        int calls = 0;
        std::shared_ptr<MyHV_Conversation> conversation;
        pf::OptError error;
    };
    std::shared_ptr<Answer> openWith(const std::string& userId) {
        auto answer = std::make_shared<Answer>();
        conversations()->createOrOpenConversationWithUserId(
            userId, [answer](std::shared_ptr<MyHV_Conversation> c, pf::OptError e) {
                ++answer->calls;
                answer->done = true;
                answer->conversation = c;
                answer->error = e;
            });
        return answer;
    }
    std::shared_ptr<std::optional<pf::OptError>> errorSlot() { return std::make_shared<std::optional<pf::OptError>>(); }
};

TEST_F(ConversationsManagerTest, OneToOneFromAMemberIdIsCreatedWithItsSessionAndInvitesTheOther) {
    signInAnna();
    auto answer = openWith(kBruno);
    ASSERT_TRUE(waitFor([&] { return answer->done; }));
    ASSERT_FALSE(answer->error) << answer->error->description;
    const std::string cid = MyHV_Json::text(answer->conversation->details()->conversationId());
    ASSERT_FALSE(cid.empty());

    const auto info = tree("conversations/" + cid + "/info");
    EXPECT_EQ(info["details"]["conversation_type"], "1_V_1");
    EXPECT_EQ(info["details"]["with_admin"], "DISABLED");
    EXPECT_TRUE(info["details"]["streamingId"].is_string() &&
                !info["details"]["streamingId"].get<std::string>().empty());
    EXPECT_EQ(info["users"][kAnna]["status"], "ACTIVE");
    // The other member: a pending entry and an invitation in that member's mailbox.
    ASSERT_TRUE(
        waitFor([&] { return tree("conversations/" + cid + "/info/users/" + kBruno + "/status") == "PENDING"; }));
    ASSERT_TRUE(waitFor([&] { return tree("mailbox/" + std::string(kBruno) + "/invitations").is_object(); }));
    bool invited = false;
    const auto mailbox = tree("mailbox/" + std::string(kBruno) + "/invitations");
    for (const auto& [id, invitation] : mailbox.items()) {
        invited = invited ||
                  (invitation["details"]["conversationId"] == cid && invitation["details"]["status"] == "PENDING" &&
                   invitation["details"]["invited_by_UserId"] == kAnna);
    }
    EXPECT_TRUE(invited);
    // The creator's membership is open and the initialization message was sent.
    ASSERT_TRUE(waitFor(
        [&] { return tree("users/" + std::string(kAnna) + "/private/conversations/" + cid + "/status") == "OPEN"; }));
    bool system = false;
    const auto sent = tree("conversations/" + cid + "/messages");
    for (const auto& [id, m] : sent.items()) system = system || m["details"]["message_type"] == "SYSTEM";
    EXPECT_TRUE(system);

    // Asking again answers at once with the stored conversation.
    auto again = openWith(kBruno);
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->conversation->details()->conversationId(), cid);
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(ConversationsManagerTest, FailedLiveStreamSessionWritesNothing) {
    signInAnna();
    const auto before = tree("conversations");
    // The session endpoint cannot be reached.
    db()->constantsDBManager()->insertUpdateConstant(
        "STREAMING_CREATE_SESSION_1V1_URL",
        {{"details", {{"constantId", "STREAMING_CREATE_SESSION_1V1_URL"}, {"value", "http://127.0.0.1:9/none"}}}});
    auto answer = openWith(kBruno);
    ASSERT_TRUE(waitFor([&] { return answer->done; }));
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, 0);
    EXPECT_FALSE(answer->conversation);
    settle();
    EXPECT_EQ(tree("conversations"), before);
    EXPECT_TRUE(tree("mailbox/" + std::string(kBruno)).is_null());
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(ConversationsManagerTest, WithoutAMembershipLeavingAndVisitsRefuseAndWriteNothing) {
    signInAnna();
    std::vector<pf::OptError> errors;
    auto record = [&](pf::OptError e) { errors.push_back(e); };
    conversations()->leaveConversation("cUnknown", record);
    conversations()->leaveTempPublicConversation("cUnknown", record);
    conversations()->leaveConversation("", record);
    conversations()->joinConversation("", 0, false, record);
    conversations()->kickUser(kBruno, "cUnknown", record);  // never offered: answers, writes nothing
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 0);
    }
    settle();
    EXPECT_TRUE(tree("users/" + std::string(kAnna) + "/private/conversations/cUnknown").is_null());

    // A visit of a conversation that is not a public group is refused too.
    writeConversation("cGroup", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}});
    pf::OptError visit;
    bool done = false;
    conversations()->joinTempPublicConversation("cGroup", [&](pf::OptError e) {
        visit = e;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(visit);
    EXPECT_TRUE(tree("users/" + std::string(kAnna) + "/private/conversations/cGroup").is_null());
}

TEST_F(ConversationsManagerTest, VisitingAPublicGroupWritesALeftMembershipWithoutNotifications) {
    signInAnna();
    writeConversation("cPublic", "PUBLIC_GROUP", {{kBruno, "ACTIVE"}});
    pf::OptError error;
    bool done = false;
    conversations()->joinTempPublicConversation("cPublic", [&](pf::OptError e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(error);
    ASSERT_TRUE(
        waitFor([&] { return tree("users/" + std::string(kAnna) + "/private/conversations/cPublic").is_object(); }));
    const auto membership = tree("users/" + std::string(kAnna) + "/private/conversations/cPublic");
    EXPECT_EQ(membership["status"], "LEFT");
    EXPECT_EQ(membership["status_notifications"], "DISABLED");
    EXPECT_FALSE(conversations()->isToSynch("cPublic"));
}

TEST_F(ConversationsManagerTest, PictureUpdateWhoseUploadFailsKeepsThePreviousPicture) {
    signInAnna();
    // A conversation id so long that its storage paths are refused, while its database paths are fine.
    const std::string cid = "c" + std::string(499, 'x');
    // Anna belongs to it on the server too: the rules let only its members change its details.
    writeConversation(cid, "PRIVATE_GROUP", {{kAnna, "ACTIVE"}});
    writeTree("conversations/" + cid + "/info/details/image_url", "https://old/i.jpg");
    writeTree("conversations/" + cid + "/info/details/thumbnail_url", "https://old/t.jpg");
    db()->conversationsDBManager()->insertUpdateConversation(cid, {{"details",
                                                                    {{"conversationId", cid},
                                                                     {"conversation_type", "PRIVATE_GROUP"},
                                                                     {"name", "Old"},
                                                                     {"image_url", "https://old/i.jpg"},
                                                                     {"thumbnail_url", "https://old/t.jpg"}}}});
    auto details = std::make_shared<MyHV_Conversation_Details>();
    details->setFromDictionary({{"conversationId", cid},
                                {"conversation_type", "PRIVATE_GROUP"},
                                {"creatorId", kAnna},
                                {"with_admin", "DISABLED"},
                                {"name", "New"}});
    bool done = false;
    int calls = 0;
    pf::OptError error;
    conversations()->updateConversation(details, std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>{4},
                                        [&](std::shared_ptr<MyHV_Conversation_Details>, pf::OptError e) {
                                            ++calls;
                                            error = e;
                                            done = true;
                                        });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(error);  // the upload's error reaches the caller
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(waitFor([&] { return tree("conversations/" + cid + "/info/details/name") == "New"; }));
    EXPECT_EQ(tree("conversations/" + cid + "/info/details/image_url"), "https://old/i.jpg");
    EXPECT_EQ(tree("conversations/" + cid + "/info/details/thumbnail_url"), "https://old/t.jpg");
    auto stored = db()->conversationsDBManager()->getConversationById(cid);
    EXPECT_EQ(stored->details()->image_url(), "https://old/i.jpg");
    EXPECT_EQ(stored->details()->name(), "New");
}

}  // namespace
