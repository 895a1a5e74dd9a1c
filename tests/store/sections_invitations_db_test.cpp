// Sections (shared), invitations (per signed-in member) and constants (shared).
#include <gtest/gtest.h>

#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Invitations_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

// The accessors fetch the manager from db on every call, and the store helpers write through the
// same insertUpdate calls the tests check, as whichever member is signed in at that moment. A
// signIn between two calls is therefore enough to switch from writer to reader.
class SharedTablesTest : public StoreFixture {
protected:
    MyHV_Sections_DBManager& sections() { return *db->sectionsDBManager(); }
    MyHV_Invitations_DBManager& invitations() { return *db->invitationsDBManager(); }
    MyHV_Constants_DBManager& constants() { return *db->constantsDBManager(); }

    // A sequence of 0 leaves the key out altogether, so a section stored with 0 has no sequence
    // rather than one saved as 0.
    void storeSection(const std::string& id, const std::string& type, const std::string& specialization,
                      std::int64_t sequence, const std::string& availability = "ENABLED") {
        pf::Json details{{"sectionId", id},
                         {"section_type", type},
                         {"section_specialization", specialization},
                         {"availability_status", availability}};
        if (sequence) details["sequence"] = sequence;
        sections().insertUpdateSection(id, {{"details", details}});
    }
    void storeInvitation(const std::string& id, std::int64_t time, const std::string& status = "PENDING") {
        invitations().insertUpdateInvitation(
            id, {{"details", {{"invitationId", id}, {"status", status}, {"timestamp_creation", time}}}});
    }
    template <class List>
    static std::vector<std::string> sectionIds(const List& list) {
        std::vector<std::string> out;
        for (auto& s : list) out.push_back(MyHV_Json::text(s->details()->sectionId()));
        return out;
    }
    template <class List>
    static std::vector<std::string> invitationIds(const List& list) {
        std::vector<std::string> out;
        for (auto& i : list) out.push_back(MyHV_Json::text(i->details()->invitationId()));
        return out;
    }
};

TEST_F(SharedTablesTest, NothingStored) {
    EXPECT_FALSE(sections().getSectionById("s1"));
    EXPECT_FALSE(invitations().getInvitationById("i1"));
    EXPECT_FALSE(constants().getConstantsById("K"));
    EXPECT_TRUE(sections().getAllSectionsOfType("SECTION_TYPE_NORMAL").empty());
    EXPECT_TRUE(sections().getAllSectionsOfType("SECTION_TYPE_NORMAL", "ALL").empty());
    EXPECT_TRUE(invitations().getPendingInvitations().empty());
    EXPECT_EQ(invitations().getInvitationMaxTimestamp("alice"), 0);
}

// Seven sections are stored out of order, and each of x, d and a differs from the CARDIO group in
// one respect, so a filter that is dropped shows up as an extra id.
TEST_F(SharedTablesTest, SectionListsFilterByTypeSpecializationAndAvailabilityInSequenceOrder) {
    storeSection("s3", "SECTION_TYPE_NORMAL", "CARDIO", 3);
    storeSection("s1", "SECTION_TYPE_NORMAL", "CARDIO", 1);
    storeSection("s2", "SECTION_TYPE_NORMAL", "CARDIO", 2);
    storeSection("s0", "SECTION_TYPE_NORMAL", "CARDIO", 0);  // no sequence: first
    storeSection("x", "SECTION_TYPE_NORMAL", "NEURO", 1);
    storeSection("d", "SECTION_TYPE_NORMAL", "CARDIO", 1, "DISABLED");
    storeSection("a", "SECTION_TYPE_ADMIN", "CARDIO", 1);
    EXPECT_EQ(sectionIds(sections().getAllSectionsOfType("SECTION_TYPE_NORMAL", "CARDIO")),
              (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    // Without a specialization the list spans all of them: s0 to s3 plus x makes 5, while d
    // (disabled) and a (another type) stay out.
    auto all = sectionIds(sections().getAllSectionsOfType("SECTION_TYPE_NORMAL"));
    EXPECT_EQ(all.size(), 5u);
    EXPECT_NE(std::find(all.begin(), all.end(), "x"), all.end());
    // The type is compared with case, so the small-letter spelling finds nothing.
    EXPECT_TRUE(sections().getAllSectionsOfType("section_type_normal").empty());
    // Lookup by id does not look at availability; the disabled d that the lists hide is still
    // found.
    EXPECT_TRUE(sections().getSectionById("d"));
    // Shared: another member sees the same sections.
    signIn("bob");
    EXPECT_EQ(sectionIds(sections().getAllSectionsOfType("SECTION_TYPE_ADMIN")), (std::vector<std::string>{"a"}));
}

TEST_F(SharedTablesTest, ASectionPartWritesTheWholeSection) {
    MyHV_Section_Counters counters;
    counters.setFromDictionary({{"counter_post_created", 4}});
    // No section "new" exists yet, so this counters-only write has to create the row and put the
    // id into its details.
    sections().insertUpdateSectionCounters(counters, "new");
    auto read = sections().getSectionById("new");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->details()->sectionId(), "new");
    EXPECT_EQ(read->counters()->counter_post_created(), 4);
    EXPECT_TRUE(sections().getAllSectionsOfType("SECTION_TYPE_SPONSOR").empty());
    // Writing the details must keep the counter of 4 and make the section appear under its new
    // type, all in the one row counted at the end.
    sections().insertUpdateSectionDetails("new", {{"sectionId", "new"}, {"section_type", "SECTION_TYPE_SPONSOR"}});
    EXPECT_EQ(sections().getSectionById("new")->counters()->counter_post_created(), 4);
    EXPECT_EQ(sectionIds(sections().getAllSectionsOfType("SECTION_TYPE_SPONSOR")), (std::vector<std::string>{"new"}));
    EXPECT_EQ(core->countEntitiesOfType<DB_Sections>(pd::store::Predicate{}), 1);
}

TEST_F(SharedTablesTest, PendingInvitationsNewestFirstAndTheStatusColumnFollowsTheDetails) {
    storeInvitation("i1", 1);
    storeInvitation("i3", 3);
    storeInvitation("i2", 2);
    EXPECT_EQ(invitationIds(invitations().getPendingInvitations()), (std::vector<std::string>{"i3", "i2", "i1"}));

    auto accepted = invitations().getInvitationById("i3");
    EXPECT_EQ(accepted->status(), "PENDING");
    // Only the details are changed; storing the record has to carry ACCEPTED over to the value
    // read by status() and take i3 off the pending list.
    accepted->details()->setStatus("ACCEPTED");
    invitations().insertUpdateInvitation(*accepted);
    EXPECT_EQ(invitationIds(invitations().getPendingInvitations()), (std::vector<std::string>{"i2", "i1"}));
    auto read = invitations().getInvitationById("i3");
    EXPECT_EQ(read->status(), "ACCEPTED");
    EXPECT_EQ(read->details()->status(), "ACCEPTED");
    // The newest time counts invitations whatever their status: accepted i3 gives 3, though the
    // newest pending one is i2 with 2.
    EXPECT_EQ(invitations().getInvitationMaxTimestamp("alice"), 3);
}

TEST_F(SharedTablesTest, InvitationsOfAnotherMemberAreNeverReturnedButCountForTheirNewestTime) {
    signIn("bob");
    storeInvitation("i1", 50);
    signIn("alice");
    EXPECT_FALSE(invitations().getInvitationById("i1"));
    EXPECT_TRUE(invitations().getPendingInvitations().empty());
    // The member id passed in picks the rows, not the sign-in: alice has none and gets 0, while
    // bob's row gives 50 although alice is signed in.
    EXPECT_EQ(invitations().getInvitationMaxTimestamp("alice"), 0);
    EXPECT_EQ(invitations().getInvitationMaxTimestamp("bob"), 50);
    EXPECT_EQ(invitations().getDBInvitationById("i1"), std::nullopt);

    // The reads below are run for their cost alone. The counter must not move, which shows that
    // lookups finding nothing for alice avoid full table scans as well.
    std::int64_t before = core->fullScanSteps();
    invitations().getPendingInvitations();
    invitations().getInvitationMaxTimestamp("bob");
    invitations().getInvitationById("i1");
    EXPECT_EQ(core->fullScanSteps(), before);
}

TEST_F(SharedTablesTest, ConstantsAreSharedAndReturnedWhateverTheirAvailability) {
    auto stored = constants().insertUpdateConstant(
        "STREAMING_ENABLED",
        {{"details", {{"constantId", "STREAMING_ENABLED"}, {"value", "DISABLED"}, {"availability_status", "DISABLED"}}}});
    EXPECT_EQ(stored->details()->constantId(), "STREAMING_ENABLED");
    signIn("bob");
    auto read = constants().getConstantsById("STREAMING_ENABLED");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->details()->value(), "DISABLED");
    // The second write omits availability_status and comes from bob, yet it updates the row alice
    // created, so the value changes and the count stays 1.
    constants().insertUpdateConstant("STREAMING_ENABLED",
                                     {{"details", {{"constantId", "STREAMING_ENABLED"}, {"value", "ENABLED"}}}});
    EXPECT_EQ(constants().getConstantsById("STREAMING_ENABLED")->details()->value(), "ENABLED");
    EXPECT_EQ(core->countEntitiesOfType<DB_Constants>(pd::store::Predicate{}), 1);
}

}  // namespace
