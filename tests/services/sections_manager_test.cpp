// Sections manager on the demo sections: lists by type and specialization, the layout constant, and the
// media row of a section picture that changed.
#include <gtest/gtest.h>

#include "model/MyHV_Media.h"
#include "model/MyHV_Section.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Constants_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "store/MyHV_Sections_DBManager.h"

using namespace services_testing;

namespace {

std::vector<std::string> ids(const MyHV_Sections_Manager::Sections& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s->details()->sectionId().get<std::string>());
    return out;
}

pf::Json section(const std::string& id, const std::string& type, const std::string& specialization, int sequence,
                 const std::string& availability = "ENABLED") {
    return {{"details",
             {{"sectionId", id},
              {"section_type", type},
              {"section_specialization", specialization},
              {"title", id},
              {"sequence", sequence},
              {"timestamp_creation", 1000},
              {"timestamp_update", 1000},
              {"availability_status", availability}}},
            {"counters", {{"counter_post_created", 0}}}};
}

class SectionsManagerTest : public MemberFixture {};

TEST_F(SectionsManagerTest, ListsFollowTypeSpecializationAndAvailability) {
    // Extra sections before sign-in, so the initial load brings them with the demo ones.
    writeTree("sections/zSponsorOwn", section("zSponsorOwn", "SECTION_TYPE_SPONSOR", "Tarvessa_ID", 99));
    writeTree("sections/zHidden", section("zHidden", "SECTION_TYPE_NORMAL", "Tarvessa_ID", 0, "DISABLED"));
    signInAnna();
    auto manager = sections();
    ASSERT_TRUE(waitFor([&] { return manager->getSection("zHidden") != nullptr; }));

    // The member's own sponsor section comes before the one for every specialization, whatever the sequence.
    EXPECT_EQ(ids(manager->getAllSectionsTypeSponsor()),
              (std::vector<std::string>{"zSponsorOwn", "demoSectionSponsor"}));
    EXPECT_EQ(ids(manager->getAllSectionsTypeAdmin()), std::vector<std::string>{"demoSectionNews"});
    // A normal section for "ALL" only shows when "ALL" is asked for; a disabled one is stored but listed nowhere.
    EXPECT_EQ(ids(manager->getAllSectionsTypeNormal()), std::vector<std::string>{"demoSectionClinicalCases"});
    EXPECT_EQ(ids(manager->getAllSectionsTypeNormalWithSpecialization("ALL")),
              std::vector<std::string>{"demoSectionCongresses"});
    EXPECT_EQ(ids(manager->getAllSectionsForNewsPage()),
              (std::vector<std::string>{"demoSectionClinicalCases", "demoSectionNews"}));
    EXPECT_EQ(ids(manager->getAllSectionsToWriteOn()), std::vector<std::string>{"demoSectionClinicalCases"});
}

TEST_F(SectionsManagerTest, AdministratorWritesOnlyInAdministratorSections) {
    signIn("carla.admin@pendrake.demo", "carla-demo-3");
    ASSERT_TRUE(data()->userLoggedManager()->isAdmin());
    EXPECT_EQ(ids(sections()->getAllSectionsToWriteOn()), std::vector<std::string>{"demoSectionNews"});
}

TEST_F(SectionsManagerTest, VisualizationModeDefaultsWhenTheConstantIsNotStored) {
    EXPECT_EQ(sections()->getSectionVisualizationMode(), "VISUALIZATION_MODE_1");
    db()->constantsDBManager()->insertUpdateConstant(
        "SECTION_VISUALIZATION_MODE",
        pf::Json{{"details", {{"constantId", "SECTION_VISUALIZATION_MODE"}, {"value", "X"}}}});
    EXPECT_EQ(sections()->getSectionVisualizationMode(), "X");
}

TEST_F(SectionsManagerTest, ChangedPictureAddressInvalidatesTheCachedPicture) {
    signInAnna();
    // A section of its own: the demo's sections keep arriving from the sync and would change its addresses.
    auto manager = sections();
    auto details = std::make_shared<MyHV_Section_Details>();
    details->setFromDictionary({{"sectionId", "testSectionPictures"},
                                {"image_url", "https://a/1.jpg"},
                                {"thumbnail_url", "https://a/t1.jpg"},
                                {"timestamp_update", 5}});
    manager->saveSectionDetails(details);
    const auto mediaId = MyHV_Media_Manager::getSection_MediaId("testSectionPictures");
    auto row = data()->mediaManager()->getMedia(mediaId);
    ASSERT_TRUE(row);
    row->setNewData(std::vector<std::uint8_t>{1, 2});
    row->setNewThumbnail(std::vector<std::uint8_t>{3});
    db()->mediaDBManager()->insertUpdateMedia(*row);

    details->setImage_url("https://a/2.jpg");  // the thumbnail address stays
    manager->saveSectionDetails(details);
    row = data()->mediaManager()->getMedia(mediaId);
    EXPECT_EQ(row->data_url(), "https://a/2.jpg");
    EXPECT_FALSE(row->isDataValid());
    EXPECT_TRUE(row->isThumbnailValid());
    EXPECT_EQ(db()->sectionsDBManager()->getSectionById("testSectionPictures")->details()->image_url(), "https://a/2.jpg");
}

}  // namespace
