// Conversations manager on the embedded back end: a one-to-one conversation created from a member id
// (live-stream session first), its failure writing nothing, the refusals without a membership, invitations
// seen by the other member, the picture update whose upload fails, and tables of the listing of private
// conversations, the one-to-one found for a member, the three kinds of creation, joins and server reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_User_Private.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "sync/MyHV_Conversations_NetworkManager.h"

using namespace services_testing;

namespace {

// Signs in one member, Anna, and compares three places: the server's tree, read with tree(); the
// local store, read with db(); and what the completions hand back. writeConversation() and
// writeTree() prepare the server, storeConversation() the local store, so a test can make the two
// differ on purpose.
class ConversationsManagerTest : public MemberFixture {
protected:
    struct Answer {
        std::atomic<bool> done{false};  // set last: the completion may run on a worker
        // Tests compare this with 1 at their end, which catches a completion that runs twice, for
        // instance once for an error and again for a result.
        int calls = 0;
        std::shared_ptr<MyHV_Conversation> conversation;
        pf::OptError error;
    };
    // The completion holds its own reference to the answer, so one that arrives after the test has
    // given up still writes to live memory. The answer may already be done on return, when the
    // conversation was found in the store; tests rely on that to tell a local answer from one that
    // needed the server.
    std::shared_ptr<Answer> openWith(const std::string& userId) {
        auto answer = std::make_shared<Answer>();
        conversations()->createOrOpenConversationWithUserId(
            userId, [answer](std::shared_ptr<MyHV_Conversation> c, pf::OptError e) {
                ++answer->calls;
                answer->conversation = c;
                answer->error = e;
                answer->done = true;
            });
        return answer;
    }
    // Two levels of optional: the outer one is empty until a completion has run, the inner one is
    // empty when that completion reported success. With the pointer on top, **error is the error
    // itself and is to be read only after the completion.
    std::shared_ptr<std::optional<pf::OptError>> errorSlot() { return std::make_shared<std::optional<pf::OptError>>(); }

    // A conversation in the signed-in member's store: members {id: status}, its last message's time and
    // availability ("" leaves it out).
    void storeConversation(const std::string& cid, const std::string& type,
                           const std::vector<std::pair<std::string, std::string>>& members,
                           std::int64_t lastMessage = 100, const std::string& availability = "ENABLED") {
        pf::Json details = {{"conversationId", cid}, {"conversation_type", type}, {"name", cid}};
        if (!availability.empty()) details["availability_status"] = availability;
        pf::Json users = pf::Json::object();
        // Members are keyed by their id and repeat it inside, so a lookup by key and one by field
        // agree.
        for (const auto& [id, status] : members) users[id] = {{"userId", id}, {"status", status}};
        db()->conversationsDBManager()->insertUpdateConversation(
            cid, {{"details", details},
                  {"users", users},
                  {"last_message", {{"messageId", cid + "_m"}, {"timestamp_creation", lastMessage}}}});
    }
    static std::vector<std::string> idsOf(const std::vector<MyHV_Conversations_Manager::ConversationPtr>& list,
                                          const std::string& prefix) {
        std::vector<std::string> ids;
        for (const auto& c : list) {
            const auto id = MyHV_Json::text(c->details()->conversationId());
            // The prefix keeps the demo conversations of the signed-in member out of the
            // comparison. The order of the list is kept, so comparing two results also compares
            // their order.
            if (id.rfind(prefix, 0) == 0) ids.push_back(id);
        }
        return ids;
    }
    // The system messages the signed-in member sent to a conversation, as the server holds them.
    int systemMessagesOf(const std::string& cid) {
        int n = 0;
        // Held in a named value so that it stays alive while items() is walked.
        const auto messages = tree("conversations/" + cid + "/messages");
        for (const auto& [id, m] : messages.items())
            n += m["details"]["message_type"] == "SYSTEM" && m["details"]["senderId"] == kAnna;
        return n;
    }
    // A conversation's push topic is its plain id, which is what the join test passes in.
    bool subscribed(const std::string& topic) {
        auto topics = MyPendrake::pushManager()->subscriptions();
        return std::find(topics.begin(), topics.end(), topic) != topics.end();
    }
    // The membership is the member's own record of a conversation, apart from the member's entry
    // under the conversation's info/users. The two have different states: a joined member is
    // "OPEN" here and "ACTIVE" there.
    std::string annaMembership(const std::string& cid) {
        return "users/" + std::string(kAnna) + "/private/conversations/" + cid;
    }
};

// Follows one creation through all it writes: the conversation with its session, both members'
// entries, the invitation in Bruno's mailbox, Anna's membership and the opening message. Then the
// same request is made again to show that the stored conversation is reused.
TEST_F(ConversationsManagerTest, OneToOneFromAMemberIdIsCreatedWithItsSessionAndInvitesTheOther) {
    signInAnna();
    auto answer = openWith(kBruno);
    ASSERT_TRUE(waitFor([&] { return answer->done.load(); }));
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
    // The invitation is waited for separately from the pending entry: they lie in different parts
    // of the tree, and the test assumes no order between them.
    ASSERT_TRUE(waitFor([&] { return tree("mailbox/" + std::string(kBruno) + "/invitations").is_object(); }));
    bool invited = false;
    const auto mailbox = tree("mailbox/" + std::string(kBruno) + "/invitations");
    for (const auto& [id, invitation] : mailbox.items()) {
        // All three fields must match in one invitation, so a mailbox with other entries neither
        // hides the right one nor makes up for it.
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
    for (const auto& [id, m] : sent.items()) {
        system = system || m["details"]["message_type"] == "SYSTEM";
        // A conversation of two is no group: its lines say so.
        EXPECT_EQ(m["details"].value("text", "").find("group"), std::string::npos) << m["details"].value("text", "");
    }
    EXPECT_TRUE(system);

    // Asking again answers at once with the stored conversation.
    auto again = openWith(kBruno);
    // Checked without waiting: the second request has to be answered from the store before the
    // call returns.
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->conversation->details()->conversationId(), cid);
    // Still one after the second request, which must answer only its own completion.
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(ConversationsManagerTest, FailedLiveStreamSessionWritesNothing) {
    signInAnna();
    // Signing in acknowledges Bruno's last message in the demo group; that write is not this test's.
    ASSERT_TRUE(waitFor([&] {
        return !tree("conversations/-DemoConvGroup0001/messages/-DemoMsgGroup000002/recipients/demoAnnaRossi").is_null();
    }));
    // The snapshot below is compared as a whole, so writes still under way from the sign-in have
    // to land before it is taken.
    settle();
    const auto before = tree("conversations");
    // The session endpoint cannot be reached.
    db()->constantsDBManager()->insertUpdateConstant(
        "STREAMING_CREATE_SESSION_1V1_URL",
        {{"details", {{"constantId", "STREAMING_CREATE_SESSION_1V1_URL"}, {"value", "http://127.0.0.1:9/none"}}}});
    auto answer = openWith(kBruno);
    ASSERT_TRUE(waitFor([&] { return answer->done.load(); }));
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, 0);
    EXPECT_FALSE(answer->conversation);
    settle();
    // Comparing the whole subtree catches any trace of the failed creation, such as a conversation
    // left without its session, without knowing the id it would have had.
    EXPECT_EQ(tree("conversations"), before);
    EXPECT_TRUE(tree("mailbox/" + std::string(kBruno)).is_null());
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(ConversationsManagerTest, WithoutAMembershipLeavingAndVisitsRefuseAndWriteNothing) {
    signInAnna();
    std::vector<pf::OptError> errors;
    // The five calls below are counted right after they are made, with no wait, so each of these
    // refusals has to run its completion before it returns. An answer that came later would leave
    // the size short of five.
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
    // The answers came at once, but a write could still be on its way; the tree is read only after
    // things have settled.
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

// A visitor gets a membership that already says "LEFT", with notifications off. That record lets
// the visit be told from a real join, which gives "OPEN" and "ENABLED".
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
    // The visit's record must not make the conversation one of those that are kept in step with
    // the server.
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
    // The store gets the same old addresses as the server, so that the checks at the end can tell
    // on both sides whether either was lost.
    db()->conversationsDBManager()->insertUpdateConversation(cid, {{"details",
                                                                    {{"conversationId", cid},
                                                                     {"conversation_type", "PRIVATE_GROUP"},
                                                                     {"name", "Old"},
                                                                     {"image_url", "https://old/i.jpg"},
                                                                     {"thumbnail_url", "https://old/t.jpg"}}}});
    // The new details carry no picture addresses at all. An update that replaced the whole details
    // node would therefore wipe the old ones, which the test would notice.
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
    // The failed picture does not hold back the rest: the new name is written although the caller
    // is given an error. The name is waited for first, so the addresses are read after the update
    // has reached the server.
    ASSERT_TRUE(waitFor([&] { return tree("conversations/" + cid + "/info/details/name") == "New"; }));
    EXPECT_EQ(tree("conversations/" + cid + "/info/details/image_url"), "https://old/i.jpg");
    EXPECT_EQ(tree("conversations/" + cid + "/info/details/thumbnail_url"), "https://old/t.jpg");
    auto stored = db()->conversationsDBManager()->getConversationById(cid);
    EXPECT_EQ(stored->details()->image_url(), "https://old/i.jpg");
    EXPECT_EQ(stored->details()->name(), "New");
}

// Tries every mix of five statuses, three types, stored or not, and three availabilities: 90
// conversations, list0 to list89. The list is asked for twice, since the first call itself starts
// the reads whose results the second one shows.
TEST_F(ConversationsManagerTest, PrivateListingKeepsOpenStoredAvailableConversationsThatAreNotPublicGroups) {
    signInAnna();
    struct Case {
        std::string id;
        std::string status;
        std::string type;
        bool stored;
        std::string availability;
    };
    // The id is built before the entry is added, so it equals the entry's index: list0 is open,
    // one-to-one, stored and enabled, and list3 is the same but not stored.
    std::vector<Case> cases;
    for (const char* status : {"OPEN", "LEFT", "PENDING", "REJECTED", "ARCHIVED"})
        for (const char* type : {"1_V_1", "PRIVATE_GROUP", "PUBLIC_GROUP"})
            for (bool stored : {true, false})
                for (const char* availability : {"ENABLED", "DISABLED", ""})
                    cases.push_back({"list" + std::to_string(cases.size()), status, type, stored, availability});
    for (const auto& c : cases) {
        writeConversation(c.id, c.type, {{kAnna, "ACTIVE"}});
        writeTree("conversations/" + c.id + "/info/details/availability_status",
                  c.availability.empty() ? pf::Json() : pf::Json(c.availability));
        // Left out of the store on purpose for half the cases; the server holds all of them.
        if (c.stored) storeConversation(c.id, c.type, {{kAnna, "ACTIVE"}}, 100, c.availability);
        storeMembership(c.id, c.type, c.status);
    }
    // Works out the expected ids from the table but walks the memberships in the manager's own
    // order, so the comparison covers the order too. Stored ones alone give 4 ids (list0, list2,
    // list6 and list8); with the others read it is 8. A missing availability counts as available.
    auto listed = [&](bool onlyStored) {
        std::vector<std::string> ids;
        auto memberships = data()->userLoggedManager()->getUserLoggedPrivateConversations();
        for (const auto& m : memberships->snapshot()) {
            const auto id = MyHV_Json::text(m->conversationId());
            auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.id == id; });
            if (c != cases.end() && c->status == "OPEN" && c->type != "PUBLIC_GROUP" && c->availability != "DISABLED" &&
                (c->stored || !onlyStored))
                ids.push_back(id);
        }
        return ids;
    };
    // Not stored yet: left out, and read from the server for the next listing.
    EXPECT_EQ(idsOf(conversations()->getAllPrivateConversations(), "list"), listed(true));
    for (const auto& c : cases) {
        // A disabled conversation is waited for as well: its availability is known only once it
        // has been read. Six are expected to arrive, three for each of the two types that are not
        // public.
        if (c.stored || c.status != "OPEN" || c.type == "PUBLIC_GROUP") continue;
        ASSERT_TRUE(waitFor([&] { return db()->conversationsDBManager()->getConversationById(c.id) != nullptr; }))
            << c.id;
    }
    EXPECT_EQ(idsOf(conversations()->getAllPrivateConversations(), "list"), listed(false));
    // Memberships that are not listed cause no server read.
    for (const auto& c : cases) {
        // The remaining 39 conversations that were not stored must still be absent. This runs
        // after the second listing, so neither call may have asked for them.
        if (!c.stored && (c.status != "OPEN" || c.type == "PUBLIC_GROUP")) {
            EXPECT_FALSE(db()->conversationsDBManager()->getConversationById(c.id)) << c.id;
        }
    }
}

// The entries' status does not matter for the choice, only that both members have one. Type and
// availability narrow the choice, and the time of the last message decides between those left.
TEST_F(ConversationsManagerTest, TheOneToOneWithAMemberIsTheNewestAvailableOneHoldingBothWhateverTheirStatus) {
    signInAnna();
    struct Stored {
        std::string id;
        std::string type;
        std::vector<std::pair<std::string, std::string>> members;
        std::int64_t lastMessage;
        std::string availability = "ENABLED";
    };
    struct Case {
        const char* name;
        std::string other;
        std::vector<Stored> stored;
        std::string expected;  // "" when none
    };
    const std::string me = kAnna;
    // For uMany the times are 100, 300 and 200, so oNew wins although it is neither first nor last
    // in the table. For uOff the newest, at 500, is disabled, and oOn at 100 is the answer.
    const Case cases[] = {
        {"the other member left", "uLeft", {{"oLeft", "1_V_1", {{me, "ACTIVE"}, {"uLeft", "LEFT"}}, 100}}, "oLeft"},
        {"the signed-in member left", "uMe", {{"oMe", "1_V_1", {{me, "LEFT"}, {"uMe", "ACTIVE"}}, 100}}, "oMe"},
        {"the newest last message wins",
         "uMany",
         {{"oOld", "1_V_1", {{me, "ACTIVE"}, {"uMany", "ACTIVE"}}, 100},
          {"oNew", "1_V_1", {{"uMany", "ACTIVE"}, {me, "ACTIVE"}}, 300},
          {"oMid", "1_V_1", {{me, "ACTIVE"}, {"uMany", "LEFT"}}, 200}},
         "oNew"},
        {"a newer disabled one is passed over",
         "uOff",
         {{"oOn", "1_V_1", {{me, "ACTIVE"}, {"uOff", "ACTIVE"}}, 100},
          {"oOff", "1_V_1", {{me, "ACTIVE"}, {"uOff", "ACTIVE"}}, 500, "DISABLED"}},
         "oOn"},
        {"only a group with the member",
         "uGroup",
         {{"oGroup", "PRIVATE_GROUP", {{me, "ACTIVE"}, {"uGroup", "ACTIVE"}}, 100}},
         ""},
        {"the member with someone else",
         "uElse",
         {{"oElse", "1_V_1", {{kCarla, "ACTIVE"}, {"uElse", "ACTIVE"}}, 100}},
         ""},
    };
    // All nine conversations are stored before the first lookup, so each lookup also has to pass
    // over those of the other cases.
    for (const auto& c : cases)
        for (const auto& s : c.stored) storeConversation(s.id, s.type, s.members, s.lastMessage, s.availability);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = conversations()->getConversationWithUser(c.other);
        EXPECT_EQ(found ? MyHV_Json::text(found->details()->conversationId()) : std::string(), c.expected);
        // Without a conversation to find, opening one would create it on the server, so the rest
        // is only for cases that expect one.
        if (c.expected.empty()) continue;
        // Opening a chat with the member answers at once with it and writes nothing.
        auto answer = openWith(c.other);
        ASSERT_TRUE(answer->done);
        EXPECT_FALSE(answer->error);
        EXPECT_EQ(MyHV_Json::text(answer->conversation->details()->conversationId()), c.expected);
    }
    settle();
    // Bruno's place is taken here by uLeft, who has left: reusing the conversation must not send
    // that member a fresh invitation.
    EXPECT_TRUE(tree("mailbox").is_null() || !tree("mailbox").contains("uLeft"));
}

// Runs each kind of creation through the same checks, so a difference between kinds has to be
// stated in the table. Kinds that invite are expected to have two system messages from Anna, a
// pending entry for Bruno and an invitation in his mailbox; the public ones have a single message
// and neither of the others.
TEST_F(ConversationsManagerTest, CreationsWriteTheirKindAndOnlyNonPublicOnesInviteAndAnnounceTheJoin) {
    signInAnna();
    // Conversation pictures can be made to fail: their objects vanish as soon as they are stored, so no
    // download address can be had for them.
    auto failPictures = std::make_shared<std::atomic<bool>>(false);
    auto& storage = server->services().storage();
    // The hook stays with the storage after it is added, so it shares ownership of the flag, which
    // each case sets before its creation starts. Only paths with "/conversations/" are touched;
    // other uploads go through.
    storage.addFinalizeHook([failPictures, &storage](const backend::ObjectMetadata& meta) {
        if (*failPictures && meta.path.find("/conversations/") != std::string::npos)
            storage.deleteObject(meta.bucket, meta.path);
    });
    enum Kind { OneToOne, Group, GroupWithPicture, GroupWithFailedPicture, Post, PublicGroupGivenMembers };
    // BytesOnly is the outcome of a failed upload: the device keeps the picture, and the
    // conversation has no address for it.
    enum Picture { None, Addresses, BytesOnly };
    struct Case {
        const char* name;
        Kind kind;
        std::string type;
        std::string withAdmin;
        bool invitesAndAnnounces;
        Picture picture;
    };
    const Case cases[] = {
        {"one-to-one", OneToOne, "1_V_1", "DISABLED", true, None},
        {"group without picture", Group, "PRIVATE_GROUP", "ENABLED", true, None},
        {"group with picture", GroupWithPicture, "PRIVATE_GROUP", "ENABLED", true, Addresses},
        {"group whose picture upload fails", GroupWithFailedPicture, "PRIVATE_GROUP", "ENABLED", true, BytesOnly},
        {"post conversation", Post, "PUBLIC_GROUP", "DISABLED", false, None},
        {"public group handed members", PublicGroupGivenMembers, "PUBLIC_GROUP", "DISABLED", false, None},
    };
    const std::vector<std::uint8_t> image = {9, 9, 9};
    const std::vector<std::uint8_t> thumbnail = {8, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *failPictures = c.kind == GroupWithFailedPicture;
        // A fresh answer for each case, shared with its completion, so a late call from an earlier
        // case cannot be counted in this one.
        auto answer = std::make_shared<Answer>();
        auto record = [answer](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError e) {
            ++answer->calls;
            answer->conversation = conversation;
            answer->error = e;
            answer->done = true;
        };
        switch (c.kind) {
            case OneToOne:
                // openWith() brings its own answer and completion, which take the place of the
                // ones made above.
                answer = openWith(kBruno);
                break;
            case Group:
                conversations()->createNewConversationWithName(c.name, {kBruno}, std::nullopt, std::nullopt, record);
                break;
            case GroupWithPicture:
            case GroupWithFailedPicture:
                conversations()->createNewConversationWithName(c.name, {kBruno}, image, thumbnail, record);
                break;
            case Post: {
                auto post = std::make_shared<MyHV_Post>();
                post->details()->setPostId("pTalk");
                post->main()->setTitle(c.name);
                conversations()->createConversationForPost(post, record);
                break;
            }
            case PublicGroupGivenMembers: {
                auto conversation = std::make_shared<MyHV_Conversation>();
                conversation->details()->setConversation_type("PUBLIC_GROUP");
                conversation->details()->setCreatorId(kAnna);
                conversation->details()->setAdminId(kAnna);
                conversation->details()->setWith_admin("DISABLED");
                conversation->details()->setName(c.name);
                // Bruno is handed over although the group is public; the checks below expect that
                // he is neither entered nor invited.
                conversations()->createNewConversation(conversation, {kBruno}, record);
                break;
            }
        }
        ASSERT_TRUE(waitFor([&] { return answer->done.load(); }));
        ASSERT_FALSE(answer->error) << answer->error->description;
        const std::string cid = MyHV_Json::text(answer->conversation->details()->conversationId());
        ASSERT_TRUE(waitFor([&] { return tree(annaMembership(cid) + "/status") == "OPEN"; }));
        // Waiting for the exact number gets past the moment when only the first of two messages is
        // there. The number is checked again after settling, because one message too many could
        // still come.
        ASSERT_TRUE(waitFor([&] { return systemMessagesOf(cid) == (c.invitesAndAnnounces ? 2 : 1); }));
        ASSERT_TRUE(waitFor([&] {
            return !c.invitesAndAnnounces ||
                   tree("conversations/" + cid + "/info/users/" + std::string(kBruno) + "/status") == "PENDING";
        }));
        settle();

        const auto info = tree("conversations/" + cid + "/info");
        EXPECT_EQ(info["details"]["conversation_type"], c.type);
        EXPECT_EQ(info["details"]["with_admin"], c.withAdmin);
        EXPECT_EQ(info["details"]["creatorId"], kAnna);
        EXPECT_EQ(info["details"]["adminId"], kAnna);
        EXPECT_EQ(info["users"][kAnna]["status"], "ACTIVE");
        // The one-to-one was opened with no name given, so there is none to compare.
        if (c.kind != OneToOne) {
            EXPECT_EQ(info["details"]["name"], c.name);
        }
        if (c.kind == Post) {
            EXPECT_EQ(info["details"]["postId"], "pTalk");
        }
        EXPECT_EQ(systemMessagesOf(cid), c.invitesAndAnnounces ? 2 : 1);
        bool invited = false;
        const auto mailbox = tree("mailbox/" + std::string(kBruno) + "/invitations");
        for (const auto& [id, invitation] : mailbox.items())
            invited = invited || invitation["details"]["conversationId"] == cid;
        EXPECT_EQ(invited, c.invitesAndAnnounces);
        // The entry and the invitation go together: Bruno must have both or neither.
        EXPECT_EQ(info["users"].contains(kBruno), c.invitesAndAnnounces);
        const auto membership = tree(annaMembership(cid));
        if (c.type == "PUBLIC_GROUP") {
            // Nobody invited Anna to a public group, so the moment she joined serves for both
            // times.
            EXPECT_EQ(membership["timestamp_invited"], membership["timestamp_joined"]);
        }

        const auto imageUrl = info["details"]["image_url"];
        const bool hasAddress = imageUrl.is_string() && !imageUrl.get<std::string>().empty();
        // Only the case whose upload goes through may show an address; a failed picture must not
        // leave one that leads nowhere.
        EXPECT_EQ(hasAddress, c.picture == Addresses);
        auto row = data()->mediaManager()->getMedia(MyHV_Media_Manager::getConversation_MediaId(cid));
        if (c.picture == None) {
            EXPECT_TRUE(!row || !row->data());
        } else {
            // The picture's bytes stay on the device whatever the upload's outcome.
            ASSERT_TRUE(row && row->data());
            EXPECT_EQ(*row->data(), image);
            // The device's row has to name the same addresses as the server, in the failed case
            // too, where no usable address exists.
            EXPECT_EQ(row->data_url(), info["details"]["image_url"]);
            EXPECT_EQ(row->thumbnail_url(), info["details"]["thumbnail_url"]);
            // Shown as they are only when they are what the addresses hold.
            EXPECT_EQ(row->isDataValid() && row->isThumbnailValid(), c.picture == Addresses);
        }
        EXPECT_EQ(answer->calls, 1);
    }
}

// The flag asks for the member's own entry to be made active along with the membership. In a
// private group without such an entry that fails as a whole; a public group does not need one, and
// without the flag the entry is not asked for.
TEST_F(ConversationsManagerTest, JoinOpensTheMembershipAndOnlyAMissingOwnEntryWithTheFlagFails) {
    signInAnna();
    struct Case {
        const char* name;
        std::string type;
        bool ownEntry;  // a "PENDING" entry of the signed-in member
        bool flag;
        bool fails;
        std::optional<int> joinMessages;  // unchecked where the server refuses a non-member's message
    };
    const Case cases[] = {
        {"flag with a pending own entry", "PRIVATE_GROUP", true, true, false, 1},
        {"flag without an own entry", "PRIVATE_GROUP", false, true, true, 0},
        {"flag in a public group without an own entry", "PUBLIC_GROUP", false, true, false, 0},
        {"no flag without an own entry", "PRIVATE_GROUP", false, false, false, std::nullopt},
    };
    // A value no clock would give, so finding it in the membership proves that it was passed
    // through and not replaced by the time of joining.
    const std::int64_t invitedAt = 4242;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cid = "join" + std::to_string(n++);
        std::vector<std::pair<std::string, std::string>> members = {{kBruno, "ACTIVE"}};
        if (c.ownEntry) members.push_back({kAnna, "PENDING"});
        writeConversation(cid, c.type, members);
        // Store and server start with the same members, so the outcome depends on the flag and the
        // entry, not on a difference between the two.
        storeConversation(cid, c.type, members);
        int calls = 0;
        pf::OptError error;
        conversations()->joinConversation(cid, invitedAt, c.flag, [&](pf::OptError e) {
            ++calls;
            error = e;
        });
        ASSERT_TRUE(waitFor([&] { return calls > 0; }));
        EXPECT_EQ(bool(error), c.fails);
        if (error) {
            EXPECT_EQ(error->code, 0);
        }
        // A join that fails writes nothing: the membership opens with the entry or not at all.
        if (c.fails) {
            // Settling comes before the checks that something is absent; otherwise they could pass
            // simply by being early.
            settle();
            EXPECT_TRUE(tree(annaMembership(cid)).is_null());
            EXPECT_FALSE(subscribed(cid));
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return tree(annaMembership(cid) + "/status") == "OPEN"; }));
        const auto membership = tree(annaMembership(cid));
        EXPECT_EQ(membership["status_notifications"], "ENABLED");
        if (c.type == "PUBLIC_GROUP") {
            // The 4242 passed in is not used for a public group: both times are the moment of
            // joining.
            EXPECT_EQ(membership["timestamp_invited"], membership["timestamp_joined"]);
        } else {
            EXPECT_EQ(membership["timestamp_invited"], invitedAt);
        }
        if (c.ownEntry && c.flag) {
            EXPECT_TRUE(
                waitFor([&] { return tree("conversations/" + cid + "/info/users/" + kAnna + "/status") == "ACTIVE"; }));
        }
        // Only a number above zero can be waited for. An expected zero is true from the start, so
        // it is checked after settling, and an empty value is not checked at all.
        if (c.joinMessages && *c.joinMessages > 0) {
            EXPECT_TRUE(waitFor([&] { return systemMessagesOf(cid) == *c.joinMessages; }));
        }
        if (!c.fails) {
            EXPECT_TRUE(waitFor([&] { return subscribed(cid); }));
        }
        settle();
        EXPECT_EQ(subscribed(cid), !c.fails);
        if (c.joinMessages) {
            EXPECT_EQ(systemMessagesOf(cid), *c.joinMessages);
        }
        if (!c.ownEntry) {
            // Joining without an entry opens the membership only; it must not add Anna to the
            // conversation's members.
            EXPECT_FALSE(tree("conversations/" + cid + "/info/users").contains(kAnna));
        }
        EXPECT_EQ(calls, 1);
    }
}

// After a sign-in on a new device the messages and the conversation's own read start together; a read
// answered after the messages came leaves the conversation's last message as they set it.
TEST_F(ConversationsManagerTest, AConversationReadAfterItsMessagesKeepsItsLastMessage) {
    signInAnna();
    writeConversation("readLate", "1_V_1", {{kBruno, "ACTIVE"}, {kAnna, "ACTIVE"}});
    // A system message at 2000 and a plain one at 3000: the later of them has to end up as the
    // last message.
    writeMessage("readLate", "-late1", "1_V_1", kBruno, 2000, "SYSTEM");
    writeMessage("readLate", "-late2", "1_V_1", kBruno, 3000);
    auto lastMessageId = [] {
        auto stored = db()->conversationsDBManager()->getConversationById("readLate");
        return stored ? MyHV_Json::text(stored->last_message()->messageId()) : std::string();
    };
    messages()->synchMessagesForConversation("readLate");
    // The messages must have set the last message before the conversation is read, as this order
    // is the one under test.
    ASSERT_TRUE(waitFor([&] { return lastMessageId() == "-late2"; }));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    MyPendrake::networkManager()->conversationsNetworkManager()->checkConversation(
        "readLate", [answered](std::shared_ptr<MyHV_Conversation>, pf::OptError) { *answered = true; });
    ASSERT_TRUE(waitFor([&] { return answered->load(); }));
    settle();
    // The name shows that the conversation's details are in the store, so the check below is made
    // on a full row and not on one that holds only a last message.
    EXPECT_EQ(db()->conversationsDBManager()->getConversationById("readLate")->details()->name(), "readLate");
    EXPECT_EQ(lastMessageId(), "-late2");
}

// Covers a read that succeeds, one that finds nothing and one the server refuses. The caller
// cannot tell the last two apart: both give code 0, no conversation and nothing stored.
TEST_F(ConversationsManagerTest, AConversationNotStoredIsReadFromTheServerAndAnyFailureIsCode0) {
    signInAnna();
    writeConversation("readMine", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "ACTIVE"}});
    // Anna is missing from the members, which is why the server does not show it to her.
    writeConversation("readOthers", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kCarla, "ACTIVE"}});
    struct Case {
        const char* name;
        std::string id;
        bool found;
    };
    const Case cases[] = {
        {"a conversation of the member", "readMine", true},
        {"no such conversation", "readNone", false},
        {"a conversation the server will not show", "readOthers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        std::shared_ptr<MyHV_Conversation> conversation;
        pf::OptError error;
        auto returned =
            conversations()->getConversation(c.id, [&](std::shared_ptr<MyHV_Conversation> r, pf::OptError e) {
                ++calls;
                conversation = r;
                error = e;
            });
        EXPECT_FALSE(returned);  // not stored: answered only after the server
        ASSERT_TRUE(waitFor([&] { return calls > 0; }));
        // The first answer ends the wait; settling leaves room for a second one to show up in the
        // count.
        settle();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(bool(conversation), c.found);
        // A failed read must not leave an empty row behind, since a later call would take that for
        // a stored conversation.
        EXPECT_EQ(bool(db()->conversationsDBManager()->getConversationById(c.id)), c.found);
        if (c.found) {
            EXPECT_FALSE(error);
            EXPECT_EQ(MyHV_Json::text(conversation->details()->conversationId()), c.id);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, "");
            EXPECT_EQ(error->code, 0);
        }
    }
    // The conversation read is observed from then on.
    writeTree("conversations/readMine/info/details/name", "Renamed");
    // No further read is asked for: the new name can reach the store only through the observation
    // that the successful read started.
    EXPECT_TRUE(waitFor([&] {
        auto stored = db()->conversationsDBManager()->getConversationById("readMine");
        return stored && stored->details()->name() == "Renamed";
    }));
}

// An invitation made with a copy of the conversation read earlier stores the invitee's entry alone: what the
// store learnt of the other members meanwhile (Bruno accepted) is kept, not put back as the old copy has it.
TEST_F(ConversationsManagerTest, AnInvitationFromAnOlderCopyKeepsTheMembersStoredSince) {
    signInAnna();
    auto created = std::make_shared<Answer>();
    conversations()->createNewConversationWithName(
        "Case review", {kBruno}, std::nullopt, std::nullopt,
        [created](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError e) {
            created->conversation = conversation;
            created->error = e;
            created->done = true;
        });
    ASSERT_TRUE(waitFor([&] { return created->done.load(); }));
    ASSERT_FALSE(created->error) << created->error->description;
    const std::string cid = MyHV_Json::text(created->conversation->details()->conversationId());
    auto table = db()->conversationsDBManager();
    auto storedStatus = [&](const char* userId) -> std::string {
        auto stored = table->getConversationById(cid);
        auto entry = stored ? stored->users()->getUserById(userId) : nullptr;
        return entry ? MyHV_Json::text(entry->status()) : "<none>";
    };
    // Bruno's pending entry has to be in the store before it is overwritten below; arriving later,
    // it would undo the acceptance.
    ASSERT_TRUE(waitFor([&] { return storedStatus(kBruno) == "PENDING"; }));
    // The copy made at creation still says Bruno is invited; the store has heard that he accepted.
    auto accepted = db()->makeRecord<MyHV_Conversation_User>();
    accepted->setUserId(kBruno);
    accepted->setStatus("ACTIVE");
    // Changes the store alone. The server still has Bruno as pending, and so does the copy in
    // created->conversation.
    table->insertUpdateConversationUser(*accepted, cid);

    auto invited = std::make_shared<std::atomic<bool>>(false);
    auto error = errorSlot();
    // The old copy is passed on purpose: storing its whole member list would set Bruno back to
    // "PENDING".
    conversations()->inviteUsers({kCarla}, created->conversation, [invited, error](pf::OptError e) {
        *error = e;
        *invited = true;
    });
    ASSERT_TRUE(waitFor([&] { return invited->load(); }));
    ASSERT_FALSE(**error) << (**error)->description;
    // Carla's new entry shows that the invitation was stored; the other two show that nothing else
    // was changed with it.
    EXPECT_EQ(storedStatus(kCarla), "PENDING");
    EXPECT_EQ(storedStatus(kBruno), "ACTIVE");
    EXPECT_EQ(storedStatus(kAnna), "ACTIVE");
}

}  // namespace
