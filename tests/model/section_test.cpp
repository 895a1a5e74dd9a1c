/*
 * Checks how section records load from dictionaries, write themselves back for a given mode, build
 * a display title and fetch pictures. Most tests fill a record through setFromDictionary and read
 * it back through getters, getDictionary or a completion callback. The title and picture tests
 * first put fake managers behind the record, since those results depend on known specializations,
 * the logged user's role and cached media. The fakes are shared with the test, which changes their
 * fields to steer the record or inspects what reached them.
 */
#include <gtest/gtest.h>

#include "model/MyHV_Section.h"
#include "model/MyHV_ServerValue.h"
#include "model_fakes.h"

using model_test::ScopedHook;
using pf::Json;

namespace {

TEST(SectionDetails, DescriptionKeyAndColoursReset) {
    MyHV_Section_Details d;
    d.setFromDictionary({{"description", "About"}, {"color_title_text", "#fff"}, {"color_desc_back", "TRASPARENT"}});
    EXPECT_EQ(d.desc(), "About");
    EXPECT_EQ(d.color_title_text(), "#fff");
    // The second load names neither colour, yet both must be cleared: a load resets fields whose
    // keys are absent instead of keeping earlier values. The key is "description", although the
    // getter is desc(), so the entry "desc" is ignored and the description falls back to empty.
    d.setFromDictionary({{"desc", "ignored"}, {"sequence", 0}, {"timestamp_creation", 0}});
    EXPECT_EQ(d.desc(), "");
    EXPECT_EQ(d.color_title_text(), "");
    EXPECT_EQ(d.color_desc_back(), "");
    EXPECT_EQ(d.sequence(), 0);
    Json out = d.getDictionary(MyHV_Mode::Database);
    EXPECT_TRUE(out.contains("description"));
    EXPECT_FALSE(out.contains("desc"));
    // The record writes its whole key set even where values are empty, so a field added to or
    // removed from the dictionary changes this count.
    EXPECT_EQ(out.size(), 15u);
}

TEST(Section, CountersOnlyAndUpdatePlaceholders) {
    MyHV_Section s;
    s.setFromDictionary({{"details", {{"sectionId", "s1"}, {"timestamp_creation", 5}}}});
    // Unlike the details record, the composite touches just the parts named in the dictionary.
    // This load carries counters alone, so sectionId "s1" from the first load survives.
    s.setFromDictionary({{"counters", {{"counter_post_likes", 2}}}});
    EXPECT_EQ(s.details()->sectionId(), "s1");
    Json update = s.getDictionary(MyHV_Mode::ServerUpdate);
    // In update mode the server fills in the two update times, while the stored creation time 5
    // goes out unchanged.
    EXPECT_EQ(model_test::placeholderPaths(update),
              (std::set<std::string>{"/details/timestamp_update", "/counters/timestamp_update"}));
    EXPECT_EQ(update["details"]["timestamp_creation"], 5);
    // A zero does not overwrite a counter, and a value given under another name does not land in
    // this one, so counter_post_likes stays 2.
    s.counters()->setSingleCounter("counter_post_likes", 0);
    s.counters()->setSingleCounter("counter_likes", 4);
    EXPECT_EQ(s.counters()->counter_post_likes(), 2);
}

struct FakeSpecializations : MyHV_RecordInterfaces::SpecializationManager {
    std::vector<std::string> getAllSpecializationIds() override { return ids; }
    std::string getSpecializationNameWithId(const std::string& id) override {
        if (id == "ALL") return "ALL";
        // An id that is not known gives an empty name; the "unknown id" title case below depends
        // on that.
        return id == "CARDIO" ? "Cardiology" : (id == "NEURO" ? "Neurology" : "");
    }
    std::vector<std::string> ids;
};

TEST(SectionDetails, TitleWithSpecialization) {
    struct Case {
        const char* name;
        std::vector<std::string> known;
        bool admin;
        bool sponsor;
        const char* specialization;
        std::string expected;
    };
    // The specialization prefix appears for an admin or a sponsor, and for a member when more than
    // one specialization is known and the section's own is not "ALL". So a member sees "News" for
    // CARDIO while it is the sole known id, but "Neurology > News" once NEURO is known beside it.
    // An unknown id keeps the separator after its empty name, giving " > News".
    const Case cases[] = {
        {"one known, member, ALL", {"CARDIO"}, false, false, "ALL", "News"},
        {"one known, member, own", {"CARDIO"}, false, false, "CARDIO", "News"},
        {"one known, admin, ALL", {"CARDIO"}, true, false, "ALL", "ALL > News"},
        {"one known, admin, own", {"CARDIO"}, true, false, "CARDIO", "Cardiology > News"},
        {"one known, sponsor, own", {"CARDIO"}, false, true, "CARDIO", "Cardiology > News"},
        {"two known, member, ALL", {"CARDIO", "NEURO"}, false, false, "ALL", "News"},
        {"two known, member, own", {"CARDIO", "NEURO"}, false, false, "NEURO", "Neurology > News"},
        {"admin, unknown id", {"CARDIO"}, true, false, "X", " > News"},
    };
    auto specs = std::make_shared<FakeSpecializations>();
    auto logged = std::make_shared<model_test::FakeUserLoggedManager>();
    // The hooks are set up once. Each case then edits the same fake objects, so the record sees
    // the new ids and roles without being hooked again.
    ScopedHook<MyHV_RecordInterfaces::SpecializationManager> h1(specs);
    ScopedHook<MyHV_RecordInterfaces::UserLoggedManager> h2(logged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        specs->ids = c.known;
        logged->admin = c.admin;
        logged->sponsor = c.sponsor;
        MyHV_Section_Details d;
        model_test::wire(d);
        d.setFromDictionary({{"title", "News"}, {"section_specialization", c.specialization}});
        EXPECT_EQ(d.getTitleWithSpecialization(), c.expected);
    }
}

TEST(SectionDetails, TitleOfASessionThatHasGoneIsPlain) {
    auto services = std::make_shared<MyHV_RecordServices>();
    {
        // The session's managers: gone once it has shut down.
        auto specs = std::make_shared<FakeSpecializations>();
        // With live managers these settings would give "Cardiology > News", as in the admin case
        // above. Both shared pointers end with this block, and the plain title shows that the
        // services do not keep the managers alive and that the record copes with their absence.
        specs->ids = {"CARDIO"};
        auto logged = std::make_shared<model_test::FakeUserLoggedManager>();
        logged->admin = true;
        services->wire<MyHV_RecordInterfaces::SpecializationManager>(specs);
        services->wire<MyHV_RecordInterfaces::UserLoggedManager>(logged);
    }
    MyHV_Section_Details d;
    d.setRecordServices(services);
    d.setFromDictionary({{"title", "News"}, {"section_specialization", "CARDIO"}});
    EXPECT_EQ(d.getTitleWithSpecialization(), "News");
}

class SectionPicture : public ::testing::Test {
protected:
    std::shared_ptr<model_test::FakeMediaManager> media = std::make_shared<model_test::FakeMediaManager>();
    // Declared after media because members are initialised in declaration order and this
    // initialiser reads media. Destruction runs in reverse, so the hook goes before the test's own
    // reference to the fake.
    ScopedHook<MyHV_RecordInterfaces::MediaManager> hook{media};
    model_test::EventRecorder events{"MyHV_EVENT_SECTIONS_UPDATED_DETAILS_MEDIA"};
};

TEST_F(SectionPicture, NoAddressNoQuestionCachedAtOnceDownloadWithEvent) {
    MyHV_Section_Details d;
    model_test::wire(d);
    d.setFromDictionary({{"sectionId", "s1"}});
    pf::OptError error;
    // Without an image address the callback gets generic error 0 and the media manager is not
    // asked to download.
    d.getImageWithCompletion([&](auto, pf::OptError e) { error = e; });
    EXPECT_EQ(error, pf::Error::generic(0));
    EXPECT_TRUE(media->downloads.empty());

    // The cache key is "section_details_" followed by the section id. The 7-pixel-wide picture
    // stored under it is handed over during the call itself, and no update event is posted for it.
    media->add("section_details_s1", model_test::gifBytes(7, 3));
    d.setImage_url("https://x/i");
    d.setThumbnail_url("https://x/t");
    std::shared_ptr<const MyHV_Picture> picture;
    d.getImageWithCompletion([&](auto p, pf::OptError) { picture = p; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 7);
    EXPECT_TRUE(events.userInfos.empty());

    d.getThumbnailWithCompletion([&](auto p, pf::OptError) { picture = p; });
    // The thumbnail has to be downloaded, so its callback waits for finish. The width moving from
    // 7 to 2 shows that the new bytes arrived, and the single event carries the section id for
    // listeners.
    media->finish(model_test::gifBytes(2, 2));
    EXPECT_EQ(picture->width, 2);
    ASSERT_EQ(events.userInfos.size(), 1u);
    EXPECT_EQ(events.userInfos[0], (Json{{"MyHV_EVENT_USERINFO_SECTION_ID", "s1"}}));
}

}  // namespace
