// Invitations manager with two members: Bruno's device invites Anna into its groups; Anna receives, accepts
// and rejects, and every node those steps own is checked in the back end's tree.
#include <gtest/gtest.h>

#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Utils.h"
#include "services_member_fixture.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Users_Private_DBManager.h"

using namespace services_testing;

namespace {

class InvitationsManagerTest : public MemberFixture {
protected:
    // Bruno's group with Anna pending, and the invitation in Anna's mailbox.
    // Without annaListed the conversation is not written: a member who is not listed may not read a
    // private conversation, so for Anna it is as missing as one that is not there.
    std::int64_t invite(const std::string& invitationId, const std::string& cid, bool annaListed = true) {
        if (annaListed) writeConversation(cid, "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "PENDING"}});
        const auto created = MyHV_Utils::getCurrentTimestampNumber();
        writeTree("mailbox/" + std::string(kAnna) + "/invitations/" + invitationId,
                  {{"details",
                    {{"invitationId", invitationId},
                     {"conversationId", cid},
                     {"invited_UserId", kAnna},
                     {"invited_by_UserId", kBruno},
                     {"status", "PENDING"},
                     {"timestamp_creation", created}}}});
        return created;
    }
    pf::Json membership(const std::string& cid) {
        return tree("users/" + std::string(kAnna) + "/private/conversations/" + cid);
    }
    std::shared_ptr<MyHV_Invitation> stored(const std::string& id) { return invitations()->getInvitation(id); }

    pf::OptError run(void (MyHV_Invitations_Manager::*op)(std::shared_ptr<MyHV_Invitation>,
                                                          MyHV_Invitations_Manager::Completion),
                     std::shared_ptr<MyHV_Invitation> invitation) {
        int calls = 0;
        pf::OptError error;
        ((*invitations()).*op)(invitation, [&](pf::OptError e) {
            ++calls;
            error = e;
        });
        EXPECT_TRUE(waitFor([&] { return calls > 0; }));
        settle();
        EXPECT_EQ(calls, 1);
        return error;
    }
};

TEST_F(InvitationsManagerTest, ReceivedThenAcceptedWritesMembershipMemberEntryAndInvitation) {
    signInAnna();
    // The placeholder is in the mailbox but never pending.
    EXPECT_EQ(tree("mailbox/" + std::string(kAnna) + "/invitations/___INITIALIZATION___/details/status"), "REJECTED");
    const auto created = invite("inv1", "cInv");
    ASSERT_TRUE(waitFor([&] { return membership("cInv").is_object(); }));
    EXPECT_EQ(membership("cInv")["status"], "PENDING");
    EXPECT_EQ(membership("cInv")["status_notifications"], "DISABLED");
    EXPECT_EQ(membership("cInv")["timestamp_invited"], created);
    auto pending = invitations()->getAllPendingInvitations();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->details()->invitationId(), "inv1");

    EXPECT_FALSE(run(&MyHV_Invitations_Manager::acceptInvitation, stored("inv1")));
    EXPECT_EQ(tree("mailbox/" + std::string(kAnna) + "/invitations/inv1/details/status"), "ACCEPTED");
    EXPECT_EQ(membership("cInv")["status"], "OPEN");
    EXPECT_EQ(membership("cInv")["status_notifications"], "ENABLED");
    EXPECT_EQ(tree("conversations/cInv/info/users/" + std::string(kAnna) + "/status"), "ACTIVE");
    EXPECT_TRUE(invitations()->getAllPendingInvitations().empty());

    // Accepting again: no longer pending, refused at once.
    auto again = run(&MyHV_Invitations_Manager::acceptInvitation, stored("inv1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 0);
}

TEST_F(InvitationsManagerTest, RejectedWritesInvitationMembershipAndMemberEntry) {
    signInAnna();
    invite("inv2", "cRej");
    ASSERT_TRUE(waitFor([&] { return membership("cRej").is_object() && stored("inv2"); }));
    EXPECT_FALSE(run(&MyHV_Invitations_Manager::rejectInvitation, stored("inv2")));
    EXPECT_EQ(tree("mailbox/" + std::string(kAnna) + "/invitations/inv2/details/status"), "REJECTED");
    EXPECT_EQ(membership("cRej")["status"], "REJECTED");
    EXPECT_EQ(membership("cRej")["status_notifications"], "DISABLED");
    EXPECT_EQ(tree("conversations/cRej/info/users/" + std::string(kAnna) + "/status"), "REJECT");
}

TEST_F(InvitationsManagerTest, ARejectionTheServerDidNotTakeLeavesTheInvitationPending) {
    signInAnna();
    invite("inv5", "cOffline");
    ASSERT_TRUE(waitFor([&] { return membership("cOffline").is_object() && stored("inv5"); }));
    MyPendrake::database()->goOffline();
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    auto error = run(&MyHV_Invitations_Manager::rejectInvitation, stored("inv5"));
    ASSERT_TRUE(error);
    EXPECT_EQ(stored("inv5")->status(), "PENDING");
    EXPECT_EQ(invitations()->getAllPendingInvitations().size(), 1u);
    EXPECT_EQ(membership("cOffline")["status"], "PENDING") << "the membership is left as it was";
}

TEST_F(InvitationsManagerTest, RejectingWhenNotAMemberStillWritesInvitationAndMembership) {
    // The rules keep a conversation that does not list Anna from her, so her membership was stored before.
    writeMembership(kAnna, "cMissing", "PRIVATE_GROUP", "PENDING");
    signInAnna();
    invite("inv3", "cMissing", false);
    ASSERT_TRUE(waitFor([&] { return membership("cMissing").is_object() && stored("inv3"); }));
    // No entry of hers to mark: invitation and membership are the whole change, and it is done.
    EXPECT_FALSE(run(&MyHV_Invitations_Manager::rejectInvitation, stored("inv3")));
    EXPECT_EQ(stored("inv3")->status(), "REJECTED");
    EXPECT_EQ(tree("mailbox/" + std::string(kAnna) + "/invitations/inv3/details/status"), "REJECTED");
    EXPECT_EQ(membership("cMissing")["status"], "REJECTED");
    EXPECT_TRUE(tree("conversations/cMissing/info/users/" + std::string(kAnna)).is_null());
}

TEST_F(InvitationsManagerTest, NewInvitationKeepsAnExistingMembershipStatus) {
    writeConversation("cBack", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "LEFT"}});
    writeMembership(kAnna, "cBack", "PRIVATE_GROUP", "LEFT");
    signInAnna();
    const auto created = invite("inv4", "cBack");
    ASSERT_TRUE(waitFor([&] { return membership("cBack")["timestamp_invited"] == created; }));
    EXPECT_EQ(membership("cBack")["status"], "LEFT");
    EXPECT_EQ(membership("cBack")["status_notifications"], "ENABLED");
}

TEST_F(InvitationsManagerTest, AnInvitationIntoAGroupSheIsInOrThatIsMissingIsNotListed) {
    writeConversation("cIn", "PRIVATE_GROUP", {{kBruno, "ACTIVE"}, {kAnna, "ACTIVE"}});
    writeMembership(kAnna, "cIn", "PRIVATE_GROUP", "OPEN");
    signInAnna();
    const auto created = invite("invIn", "cIn", false);
    EventRecorder told({MyHV_Events::MyHV_EVENT_INVITATION_UPDATED});
    invite("invNone", "cNone", false);
    // Taking the missing group's invitation in ends by telling the lists.
    ASSERT_TRUE(waitFor([&] {
        return membership("cIn")["timestamp_invited"] == created && told.count(MyHV_Events::MyHV_EVENT_INVITATION_UPDATED);
    }));
    ASSERT_EQ(stored("invIn")->status(), "PENDING");
    ASSERT_EQ(stored("invNone")->status(), "PENDING");
    EXPECT_TRUE(invitations()->getAllPendingInvitations().empty());

    // A real one beside them is listed.
    invite("invReal", "cReal");
    ASSERT_TRUE(waitFor([&] { return stored("invReal") && membership("cReal").is_object(); }));
    auto pending = invitations()->getAllPendingInvitations();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->details()->invitationId(), "invReal");
}

// Anna answers on another device while this one is still taking the invitation in: the accept lands on the
// server before this device writes, and this device has not heard of it yet.
TEST_F(InvitationsManagerTest, AnInvitationTakenInLateKeepsTheMembershipAcceptedOnAnotherDevice) {
    signInAnna();
    const auto created = invite("inv6", "cRace");
    ASSERT_TRUE(waitFor([&] { return membership("cRace")["status"] == "PENDING" && stored("inv6"); }));
    auto heldHere = stored("inv6");
    auto storedMembership = [&] { return db()->usersPrivateDBManager()->getUserPrivateConversationById(kAnna, "cRace"); };

    // The other device accepts.
    writeMembership(kAnna, "cRace", "PRIVATE_GROUP", "OPEN");
    writeTree("mailbox/" + std::string(kAnna) + "/invitations/inv6/details/status", "ACCEPTED");
    writeTree("conversations/cRace/info/users/" + std::string(kAnna) + "/status", "ACTIVE");
    ASSERT_TRUE(waitFor([&] {
        auto m = storedMembership();
        return m && m->status() == "OPEN" && stored("inv6")->status() == "ACCEPTED";
    }));
    // This device as it was before that reached it.
    db()->invitationsDBManager()->insertUpdateInvitation(*heldHere);
    storeMembership("cRace", "PRIVATE_GROUP", "PENDING");
    ASSERT_EQ(stored("inv6")->status(), "PENDING");

    EXPECT_FALSE(run(&MyHV_Invitations_Manager::newInvitationReceived, heldHere));
    EXPECT_EQ(membership("cRace")["status"], "OPEN");
    EXPECT_EQ(membership("cRace")["status_notifications"], "ENABLED");
    EXPECT_EQ(membership("cRace")["timestamp_invited"], created);
    ASSERT_TRUE(waitFor([&] { return storedMembership() && storedMembership()->status() == "OPEN"; }))
        << "this device never sees the membership open";
}

}  // namespace
