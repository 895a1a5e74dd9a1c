/*
 * Covers the public side of a user and the user record that joins public and private parts. It
 * follows values from dictionary or setter through the reset rules and out again as mode-dependent
 * dictionaries, a full name, a lower-cased search copy, a last-online text or a picture. Equality
 * and copying are checked on the details and on the whole user. Tests that need a clock, a string
 * table, specialization names, media or a log sink install a substitute first, because the records
 * reach these through services or global settings.
 */
#include <gtest/gtest.h>

#include "model/MyHV_RecordServices.h"
#include "model/MyHV_ServerValue.h"
#include "model/MyHV_User.h"
#include "model_fakes.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"
#include "platform/foundation/string_table.h"

using model_test::ScopedHook;
using pf::Json;

namespace {

// The ids and names are parallel lists, so each id needs a name at the same index. The padding and
// capitals in the name give the search copy something to trim and lower.
struct UserFakeSpecializations : MyHV_RecordInterfaces::SpecializationManager {
    std::vector<std::string> getAllSpecializationIds() override { return ids; }
    std::string getSpecializationNameWithId(const std::string& id) override {
        if (id == "ALL") return "ALL";
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return names[i];
        return "";
    }
    std::vector<std::string> ids{"SPEC_1"};
    std::vector<std::string> names{"  Cardio Logy "};
};

TEST(UserPublicStatus, ALastOnlineTimeOutOfAnySaneRangeIsUnknown) {
    const std::int64_t now = 1'700'000'000'000;
    pf::setNowSource([now] { return pf::Date::fromMillis(now); });
    auto services = std::make_shared<MyHV_RecordServices>();
    // The string table holds this one text, so a result of "unknown" can be told apart from a
    // formatted time.
    services->wireStrings(std::make_shared<pf::StringTable>(Json{{"strlocChat_Header_LastOnlineUnknown", "unknown"}}));
    struct Case {
        Json written;
        bool known;
    } cases[] = {
        {Json(1e308), false},          {Json(-1e308), false}, {Json(-5'000), false},
        {Json(9'000'000'000'000'000), false},
        {Json(now - 120'000), true},   {Json(now - 3 * 86'400'000LL), true},
    };
    for (const auto& c : cases) {
        MyHV_User_Public_Status status;
        status.setRecordServices(services);
        status.setLast_online_timestamp(c.written);
        const std::string shown = status.last_online_asString();
        EXPECT_EQ(shown == "unknown", !c.known) << c.written.dump() << " shows " << shown;
        // An unusable time must give the "unknown" text and not an empty one.
        EXPECT_FALSE(shown.empty()) << c.written.dump();
    }
    // Clears the fixed clock, which is global and would otherwise leak into later tests. The
    // checks above are EXPECTs, which do not leave the function early, so this line is reached
    // after a failed check too.
    pf::setNowSource({});
}

TEST(UserPublicDetails, FreshRecordEmitsAllKeysWithPlaceholdersByMode) {
    MyHV_User_Public_Details d;
    Json db = d.getDictionary(MyHV_Mode::Database);
    EXPECT_EQ(db.size(), 14u);
    EXPECT_EQ(db["firstname"], "");
    EXPECT_EQ(db["timestamp_creation"], 0);
    // On creation the server supplies both times; on update it supplies the update time alone, so
    // the creation time is not overwritten.
    EXPECT_EQ(model_test::placeholderPaths(d.getDictionary(MyHV_Mode::ServerCreation)),
              (std::set<std::string>{"/timestamp_creation", "/timestamp_update"}));
    EXPECT_EQ(model_test::placeholderPaths(d.getDictionary(MyHV_Mode::ServerUpdate)),
              (std::set<std::string>{"/timestamp_update"}));
    // In the remaining modes even unset times are written as plain values, because nothing on the
    // server would resolve a placeholder there.
    for (MyHV_Mode mode : {MyHV_Mode::Database, MyHV_Mode::InvitationCreated, MyHV_Mode::InvitationAccepted,
                           MyHV_Mode::UserWriting, MyHV_Mode::Other}) {
        EXPECT_TRUE(model_test::placeholderPaths(d.getDictionary(mode)).empty());
    }
}

TEST(UserPublicDetails, ResetRules) {
    struct Case {
        const char* name;
        Json dictionary;
        const char* field;
        Json expected;
    };
    // Each case is loaded over a fully filled record, so the expected value shows whether a field
    // was taken or reset. An id of "Null" counts as missing in any letter case, while a first name
    // of "null" is kept as text. The unknown key "color" changes nothing by itself, yet lastname
    // goes from "L" to empty because the second dictionary lacks it.
    const Case cases[] = {
        {"null id", {{"userId", "Null"}}, "userId", ""},
        {"empty id", {{"userId", ""}}, "userId", ""},
        {"empty first name taken", {{"firstname", ""}}, "firstname", ""},
        {"null first name taken as text", {{"firstname", "null"}}, "firstname", "null"},
        {"zero update keeps default", {{"timestamp_update", 0}}, "timestamp_update", 0},
        {"unknown key", {{"color", "red"}}, "lastname", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyHV_User_Public_Details d;
        // The update time starts at 5, so the expected 0 in the zero case means the field went
        // back to its default and did not keep the earlier value.
        d.setFromDictionary({{"userId", "u"}, {"firstname", "F"}, {"lastname", "L"}, {"timestamp_update", 5}});
        d.setFromDictionary(c.dictionary);
        EXPECT_EQ(d.getDictionary(MyHV_Mode::Database)[c.field], c.expected);
    }
}

TEST(UserPublic, CompositeMergesOnlyThePartsPresent) {
    MyHV_User_Public p;
    p.setFromDictionary({{"details", {{"userId", "u1"}}}, {"counters", {{"counter_post_likes", 3}}}});
    // Just the status is loaded here; the user id and the counter from the first load must still
    // be there.
    p.setFromDictionary({{"status", {{"last_online_timestamp", 77}}}});
    EXPECT_EQ(p.details()->userId(), "u1");
    EXPECT_EQ(p.counters()->counter_post_likes(), 3);
    EXPECT_EQ(p.status()->last_online_timestamp(), 77);
    // The last-online time becomes a placeholder in update mode even though 77 is stored: the
    // server's clock is written, not the loaded value.
    EXPECT_EQ(model_test::placeholderPaths(p.getDictionary(MyHV_Mode::ServerUpdate)),
              (std::set<std::string>{"/details/timestamp_update", "/status/last_online_timestamp",
                                     "/counters/timestamp_update"}));
}

TEST(UserPublicDetails, FullnameAndAvailability) {
    MyHV_User_Public_Details d;
    d.setFirstname("Ada");
    d.setLastname("");
    // The two parts are joined by one space whatever they hold, so an empty last name leaves a
    // trailing space and an empty first name a leading one. Callers that display the name must
    // expect both.
    EXPECT_EQ(d.fullname(), "Ada ");
    d.setFirstname("");
    d.setLastname("Lovelace");
    EXPECT_EQ(d.fullname(), " Lovelace");
    // A null first name counts as empty and does not appear as text.
    d.setFirstname(nullptr);
    EXPECT_EQ(d.fullname(), " Lovelace");
    // Only the exact text "DISABLED" makes a user unavailable. Empty, null and lower-case values
    // leave the user available, so a record without a status is not hidden.
    for (auto [status, available] : std::vector<std::pair<Json, bool>>{
             {"ENABLED", true}, {"", true}, {"DISABLED", false}, {"disabled", true}, {nullptr, true}}) {
        d.setAvailability_status(status);
        EXPECT_EQ(d.isStatusAvailable(), available) << status;
    }
}

TEST(UserPublicDetails, SearchCopy) {
    auto specs = std::make_shared<UserFakeSpecializations>();
    ScopedHook<MyHV_RecordInterfaces::SpecializationManager> hook(specs);
    MyHV_User_Public_Details d;
    model_test::wire(d);
    d.setFromDictionary({{"userId", "UsEr1"},
                         {"firstname", "  Maria"},
                         {"lastname", "ROSSI"},
                         {"email", "m@x.it"},
                         {"specialization", "SPEC_1"},
                         {"city", "Milano\n"},
                         {"affiliation", " Ospedale "},
                         {"availability_status", "ENABLED"},
                         {"timestamp_update", 123}});
    // The search copy is trimmed and lower-cased, apart from the user id, which must keep its
    // exact spelling to identify the record. The email is left out. The specialization id is
    // replaced by its looked-up name, so "  Cardio Logy " becomes "cardio logy" with the inner
    // space kept. The update time is a server placeholder, whatever is stored.
    Json expected{{"userId", "UsEr1"},
                  {"firstname", "maria"},
                  {"lastname", "rossi"},
                  {"specialization", "cardio logy"},
                  {"city", "milano"},
                  {"affiliation", "ospedale"},
                  {"availability_status", "enabled"},
                  {"timestamp_update", MyHV_ServerValue::timestamp()}};
    EXPECT_EQ(d.getDictionaryForUserSearch(), expected);
    // An id without a name gives an empty text; the raw id must not slip into the search copy.
    d.setSpecialization("UNKNOWN");
    EXPECT_EQ(d.getDictionaryForUserSearch()["specialization"], "");
    EXPECT_EQ(d.getSpecializationName(), "");
}

TEST(UserPublicCounters, SetSingleCounter) {
    MyHV_User_Public_Counters c;
    c.setSingleCounter("counter_post_likes", 4);
    // The zero is ignored, so the 4 set just before remains.
    c.setSingleCounter("counter_post_likes", 0);
    // A private counter's name is not accepted here, while timestamp_update can be set through the
    // same method although it is not a counter.
    c.setSingleCounter("counter_private_messages_sent", 9);
    c.setSingleCounter("timestamp_update", 11);
    Json d = c.getDictionary(MyHV_Mode::Database);
    EXPECT_EQ(d["counter_post_likes"], 4);
    EXPECT_EQ(d["timestamp_update"], 11);
    EXPECT_FALSE(d.contains("counter_private_messages_sent"));
}

TEST(UserPublicDetails, EqualityAndCopy) {
    MyHV_User_Public_Details a, b;
    Json base{{"userId", "u"}, {"firstname", "F"}, {"lastname", "L"}, {"email", "e"}};
    a.setFromDictionary(base);
    b.setFromDictionary(base);
    EXPECT_TRUE(a.isEqualToUser(b));
    EXPECT_TRUE(a.isEqual(&b));
    b.setEmail("other");
    EXPECT_FALSE(a.isEqualToUser(b));
    // Puts the email back so that the user id is the single difference left for the next
    // comparison.
    b.setEmail("e");
    b.setUserId(5);
    a.setUserId("5");
    EXPECT_FALSE(a.isEqualToUser(b));  // a text never equals a number
    // isEqual takes a pointer, so it must cope with a record of another type and with null; both
    // count as unequal.
    MyHV_User_Public_Status status;
    EXPECT_FALSE(a.isEqual(&status));
    EXPECT_FALSE(a.isEqual(nullptr));

    MyHV_User_Public_Details copy;
    copy.copy(a);
    EXPECT_EQ(copy.getDictionary(MyHV_Mode::Database), a.getDictionary(MyHV_Mode::Database));
}

TEST(User, EqualityNeedsTheUserId) {
    MyHV_User a, b;
    // Two users without an id are not equal even though their contents match, since nothing shows
    // they are the same person. A user is still equal to itself, so identity is accepted before
    // the id matters.
    EXPECT_FALSE(a.isEqualToUser(b));
    EXPECT_TRUE(a.isEqualToUser(a));
    EXPECT_TRUE(a.isEqual(&a));
    a.setUserId("u");
    b.setUserId("u");
    EXPECT_TRUE(a.isEqualToUser(b));
    // Equal ids are not enough: a difference deep in the public details also makes the users
    // unequal.
    b.userPublic()->details()->setLastname("X");
    EXPECT_FALSE(a.isEqualToUser(b));
    // The id given to the constructor weighs the same as one set later. Both users have default
    // contents here, so they compare equal.
    MyHV_User c("u");
    EXPECT_TRUE(a.isEqual(&c));
    EXPECT_FALSE(a.isEqual(c.userPublic().get()));
}

TEST(User, ComposesPublicAndPrivateWithoutTheId) {
    MyHV_User u("u1");
    // The id does not come from the dictionary: the "userId" entry is skipped, and the output has
    // just the "public" and "private" keys. Code that stores a user has to carry the id
    // separately.
    u.setFromDictionary({{"public", {{"details", {{"userId", "u1"}}}}},
                         {"private", {{"details", {{"language", "ITALIAN"}}}}},
                         {"userId", "ignored"}});
    Json d = u.getDictionary(MyHV_Mode::Database);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d["public"]["details"]["userId"], "u1");
    EXPECT_EQ(d["private"]["details"]["language"], "ITALIAN");
    // A reset empties the nested parts but keeps the user's own id, so the object still stands for
    // the same user afterwards.
    u.reset();
    EXPECT_EQ(u.userId(), "u1");
    EXPECT_EQ(u.userPublic()->details()->userId(), "");

    std::vector<std::string> lines;
    auto previous = pf::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    u.printOnLog();
    // The earlier sink goes back before the ASSERT below, which would leave the function on
    // failure. The temporary sink refers to the local vector, so it must not outlive this test.
    pf::setLogSink(previous);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests whether the line starts with this text. The private part comes
    // first in the log, although the public part was listed first when loading.
    EXPECT_EQ(lines.back().rfind("MyHV_User: {\"private\":", 0), 0u) << lines.back();
}

class UserPicture : public ::testing::Test {
protected:
    std::shared_ptr<model_test::FakeMediaManager> media = std::make_shared<model_test::FakeMediaManager>();
    // Reads media, so it has to be declared after it.
    ScopedHook<MyHV_RecordInterfaces::MediaManager> hook{media};
    model_test::EventRecorder events{"MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS_MEDIA"};
};

TEST_F(UserPicture, NullAddressFailsWithoutDownload) {
    media->add("user_details_u1");
    MyHV_User_Public_Details d;
    model_test::wire(d);
    // The address is the word "null", which counts as no address. The media entry is registered
    // just as in the next test, so the address alone decides that the call fails before a download
    // is requested.
    d.setFromDictionary({{"userId", "u1"}, {"image_url", "null"}});
    pf::OptError error;
    d.getImageWithCompletion([&](auto, pf::OptError e) { error = e; });
    EXPECT_EQ(error, pf::Error::generic(0));
    EXPECT_TRUE(media->downloads.empty());
}

TEST_F(UserPicture, DownloadedPicturePostsTheMemberEvent) {
    // Registering the key without bytes does not supply a picture, so the call below has to
    // download.
    media->add("user_details_u1");
    MyHV_User_Public_Details d;
    model_test::wire(d);
    d.setFromDictionary({{"userId", "u1"}, {"image_url", "https://x/i"}});
    std::shared_ptr<const MyHV_Picture> picture;
    d.getImageWithCompletion([&](auto p, pf::OptError) { picture = p; });
    // The request is recorded and stays open until finish is called. It must ask for the full
    // picture, not the thumbnail.
    ASSERT_EQ(media->downloads.size(), 1u);
    EXPECT_FALSE(media->downloads[0].thumbnail);
    media->finish(model_test::gifBytes(10, 20));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->height, 20);
    // One event is posted for the finished download, carrying the user id so that listeners can
    // tell whose picture changed.
    ASSERT_EQ(events.userInfos.size(), 1u);
    EXPECT_EQ(events.userInfos[0], (Json{{"MyHV_EVENT_USERINFO_USER_ID", "u1"}}));
}

}  // namespace
