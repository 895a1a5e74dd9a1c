// Every record family in every dictionary mode: where the server-timestamp placeholder appears, that
// every other value is written as held, and that dictionary -> record -> dictionary -> record is stable.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User.h"
#include "model_fakes.h"

using pf::Json;
using Paths = std::set<std::string>;

namespace {

// One record type with everything the shared tests need to drive it. The tests loop over these
// entries and reach the records only through MyHV_Record, so a new record type is covered in all
// of them by adding one entry to families().
struct Family {
    std::string name;
    // Builds a new record on each call, so nothing read in one mode or from one input can carry
    // over into the next check.
    std::function<std::shared_ptr<MyHV_Record>()> make;
    // Also serves as the expected output, compared as a whole. A key the record writes but this
    // value lacks therefore shows up as a difference.
    Json input;                               // a complete record: every key of every part
    // The paths are JSON pointers from the root, such as "/details/timestamp_update". Each must
    // also exist in input, because the first test fetches the held value there with at(), which
    // throws on a missing path.
    std::map<MyHV_Mode, Paths> placeholders;  // modes not listed: none
    // Removed from the expected shape in modes other than Database. The removal is by top-level
    // key, so a nested path here would have no effect.
    Paths storeOnly;                          // top-level keys written only in DATA_FOR_DATABASE
};

// Hides the concrete type: the lambda makes a T and returns it as a pointer to the base, which
// lets differing records sit in one vector.
template <class T>
std::function<std::shared_ptr<MyHV_Record>()> maker() {
    return [] { return std::make_shared<T>(); };
}

// Takes the base set by value, so the caller's set stays as it was and can be used again for
// ServerUpdate. For a message, the four update paths plus the creation path give five for
// ServerCreation.
Paths with(Paths base, std::initializer_list<std::string> more) {
    base.insert(more);
    return base;
}

// The id is passed in because the caller uses the same text as the key of the surrounding map, and
// the two should agree.
Json recipientJson(const std::string& id, std::int64_t ts) {
    return {{"userId", id}, {"status", "RECEIVED"}, {"timestamp_update", ts}};
}

// The four times differ (11 to 14), so a field written under a neighbour's key cannot pass as
// correct.
Json memberJson(const std::string& id) {
    return {{"userId", id},
            {"status", "ACTIVE"},
            {"timestamp_lastWriting", 11},
            {"timestamp_status_update", 12},
            {"timestamp_invited", 13},
            {"timestamp_joined", 14}};
}

// The id and sequence run through the values to keep two items apart: item "a" with sequence 0
// gets update time 700, item "b" with sequence 1 gets 701.
Json postMedia(const std::string& id, int sequence) {
    return {{"mediaId", id},
            {"sequence", sequence},
            {"file_type", "PDF"},
            {"file_url", "https://f/" + id},
            {"file_size", "3 MB"},
            {"caption", "doc " + id},
            {"thumbnail_url", "https://t/" + id},
            {"thumbnail_width", 64},
            {"thumbnail_height", 48},
            {"timestamp_update", 700 + sequence}};
}

// Builds the table anew on each call. In the nested braces a list whose elements are all pairs
// starting with a string becomes a JSON object, so the layout mirrors the dictionaries the records
// read and write.
std::vector<Family> families() {
    std::vector<Family> f;

    // Each part carries its own update time, and the recipients are stamped one by one, so the
    // paths must name the same ids, u2 and u3, as the input below.
    Paths messageUpdate{"/details/timestamp_update", "/media/timestamp_update", "/recipients/u2/timestamp_update",
                        "/recipients/u3/timestamp_update"};
    // The empty caption has to come back as an empty string and not be left out. The last member
    // is empty because a message writes the same top-level keys in every mode.
    f.push_back({"message",
                 maker<MyHV_Message>(),
                 {{"details",
                   {{"messageId", "m1"},
                    {"conversationId", "c1"},
                    {"conversation_type", "PRIVATE_GROUP"},
                    {"message_type", "MEDIA"},
                    {"senderId", "u1"},
                    {"sender_fullname", "Ann Alba"},
                    {"timestamp_creation", 1000},
                    {"text", "hello"},
                    {"timestamp_update", 2000},
                    {"availability_status", "ENABLED"}}},
                  {"media",
                   {{"file_type", "IMAGE"},
                    {"file_url", "https://f/1"},
                    {"file_size", "12 KB"},
                    {"caption", ""},
                    {"thumbnail_url", "https://t/1"},
                    {"thumbnail_width", 320},
                    {"thumbnail_height", "240"},  // a number that arrives as text stays text
                    {"timestamp_update", 3000}}},
                  {"recipients", {{"u2", recipientJson("u2", 4000)}, {"u3", recipientJson("u3", 4001)}}}},
                 {{MyHV_Mode::ServerCreation, with(messageUpdate, {"/details/timestamp_creation"})},
                  {MyHV_Mode::ServerUpdate, messageUpdate}},
                 {}});

    // The family with the most modes. ServerCreation stamps nine places: three in details and
    // counters, and three for each of the two members, whose timestamp_lastWriting keeps its held
    // value. The two invitation modes and UserWriting touch only the members, so details and
    // counters keep 100, 200 and 300 there. The last_message part is expected only in Database,
    // which is why its own creation time appears in no list.
    f.push_back({"conversation",
                 maker<MyHV_Conversation>(),
                 {{"details",
                   {{"conversationId", "c1"},
                    {"conversation_type", "PUBLIC_GROUP"},
                    {"creatorId", "u1"},
                    {"postId", "p1"},
                    {"with_admin", "DISABLED"},
                    {"adminId", ""},
                    {"name", "Post talk"},
                    {"streamingId", "s-1"},
                    {"image_url", "https://i"},
                    {"thumbnail_url", "https://t"},
                    {"timestamp_creation", 100},
                    {"timestamp_update", 200},
                    {"availability_status", "ENABLED"}}},
                  {"counters", {{"counter_messages", 7}, {"timestamp_update", 300}}},
                  {"users", {{"u1", memberJson("u1")}, {"u2", memberJson("u2")}}},
                  {"last_message",
                   {{"messageId", "m9"},
                    {"message_type", "TEXT"},
                    {"senderId", "u2"},
                    {"sender_fullname", "Bob"},
                    {"timestamp_creation", 900},
                    {"text", "last"},
                    {"file_type", ""}}}},
                 {{MyHV_Mode::ServerCreation,
                   {"/details/timestamp_creation", "/details/timestamp_update", "/counters/timestamp_update",
                    "/users/u1/timestamp_invited", "/users/u1/timestamp_joined", "/users/u1/timestamp_status_update",
                    "/users/u2/timestamp_invited", "/users/u2/timestamp_joined", "/users/u2/timestamp_status_update"}},
                  {MyHV_Mode::ServerUpdate,
                   {"/details/timestamp_update", "/counters/timestamp_update", "/users/u1/timestamp_status_update",
                    "/users/u2/timestamp_status_update"}},
                  {MyHV_Mode::InvitationCreated,
                   {"/users/u1/timestamp_invited", "/users/u1/timestamp_status_update", "/users/u2/timestamp_invited",
                    "/users/u2/timestamp_status_update"}},
                  {MyHV_Mode::InvitationAccepted,
                   {"/users/u1/timestamp_joined", "/users/u1/timestamp_status_update", "/users/u2/timestamp_joined",
                    "/users/u2/timestamp_status_update"}},
                  {MyHV_Mode::UserWriting, {"/users/u1/timestamp_lastWriting", "/users/u2/timestamp_lastWriting"}}},
                 {"last_message"}});

    // The last online time is stamped along with the update times although its key is named
    // differently. The invited, joined and last-read times of a conversation entry are not listed,
    // so they must stay 50, 51 and 53 in every mode.
    Paths userUpdate{"/public/details/timestamp_update",   "/public/status/last_online_timestamp",
                     "/public/counters/timestamp_update",  "/private/conversations/c1/timestamp_update",
                     "/private/posts/p1/timestamp_update", "/private/counters/timestamp_update"};
    // The key "details" occurs at three places here: as a part under "public", as a text field
    // inside that part, and as a part under "private". The placeholder paths therefore need their
    // full prefix, and the private one, having no time, has no path.
    f.push_back({"user",
                 maker<MyHV_User>(),
                 {{"public",
                   {{"details",
                     {{"userId", "u1"},
                      {"firstname", "Ann"},
                      {"lastname", "Alba"},
                      {"nickname", "annie"},
                      {"email", "ann@example.org"},
                      {"details", "About me"},
                      {"specialization", "SPEC_1"},
                      {"affiliation", "Clinic"},
                      {"city", "Turin"},
                      {"image_url", "https://i"},
                      {"thumbnail_url", "https://t"},
                      {"timestamp_creation", 10},
                      {"timestamp_update", 20},
                      {"availability_status", "ENABLED"}}},
                    {"status", {{"last_online_timestamp", 30}}},
                    {"counters",
                     {{"counter_public_messages_sent", 1},
                      {"counter_post_created", 2},
                      {"counter_post_likes", 3},
                      {"counter_post_visualizations", 4},
                      {"counter_public_livestreaming_seconds", 5},
                      {"timestamp_update", 40}}}}},
                  {"private",
                   {{"conversations",
                     {{"c1",
                       {{"conversationId", "c1"},
                        {"conversation_type", "1_V_1"},
                        {"status", "OPEN"},
                        {"status_notifications", "ENABLED"},
                        {"timestamp_invited", 50},
                        {"timestamp_joined", 51},
                        {"timestamp_update", 52},
                        {"last_message_readId", "m3"},
                        {"last_message_read_timestamp", 53}}}}},
                    {"posts",
                     {{"p1",
                       {{"postId", "p1"},
                        {"status", "FAVORITE"},
                        {"like", "YES"},
                        {"visualized", "NO"},
                        {"preview_visualized", "YES"},
                        {"timestamp_update", 60}}}}},
                    {"counters",
                     {{"counter_private_messages_sent", 6},
                      {"counter_private_livestreaming_seconds", 7},
                      {"counter_private_conversation_created", 8},
                      {"timestamp_update", 70}}},
                    {"details", {{"language", "ITALIAN"}, {"push_token", "tok"}}}}}},
                 {{MyHV_Mode::ServerCreation, with(userUpdate, {"/public/details/timestamp_creation"})},
                  {MyHV_Mode::ServerUpdate, userUpdate}},
                 {}});

    // The main part has an update time of its own besides those of its medias, so two medias make
    // five paths in total.
    Paths postUpdate{"/details/timestamp_update", "/counters/timestamp_update", "/main/timestamp_update",
                     "/main/medias/a/timestamp_update", "/main/medias/b/timestamp_update"};
    // Medias are keyed by the same id that postMedia puts into the item, and those keys, a and b,
    // are what the paths above refer to.
    f.push_back({"post",
                 maker<MyHV_Post>(),
                 {{"details",
                   {{"postId", "p1"},
                    {"sectionId", "s1"},
                    {"creatorId", "u1"},
                    {"post_type", "TYPE_NORMAL"},
                    {"conversationId", "c1"},
                    {"timestamp_creation", 100},
                    {"timestamp_update", 200},
                    {"availability_status", "ENABLED"}}},
                  {"counters",
                   {{"counter_likes", 1},
                    {"counter_visualizations", 2},
                    {"counter_messages_sent", 3},
                    {"counter_streaming_seconds", 4},
                    {"timestamp_update", 300}}},
                  {"main",
                   {{"title", "Title"},
                    {"message", "Body"},
                    {"timestamp_update", 400},
                    {"medias", {{"a", postMedia("a", 0)}, {"b", postMedia("b", 1)}}}}}},
                 {{MyHV_Mode::ServerCreation, with(postUpdate, {"/details/timestamp_creation"})},
                  {MyHV_Mode::ServerUpdate, postUpdate}},
                 {}});

    // Only the two parts carry update times, as a section holds no keyed children.
    Paths sectionUpdate{"/details/timestamp_update", "/counters/timestamp_update"};
    // The sequence of 0 and the empty color_desc_back check that zero and empty values are written
    // like others. A writer that skipped such values would fail the whole-dictionary comparison.
    f.push_back({"section",
                 maker<MyHV_Section>(),
                 {{"details",
                   {{"sectionId", "s1"},
                    {"section_type", "SECTION_TYPE_NORMAL"},
                    {"section_specialization", "ALL"},
                    {"title", "News"},
                    {"description", "What happens"},
                    {"image_url", "https://i"},
                    {"thumbnail_url", "https://t"},
                    {"timestamp_creation", 1},
                    {"timestamp_update", 2},
                    {"sequence", 0},
                    {"availability_status", "ENABLED"},
                    {"color_title_text", "#FFFFFF"},
                    {"color_title_back", "TRASPARENT"},
                    {"color_desc_text", "#000000"},
                    {"color_desc_back", ""}}},
                  {"counters",
                   {{"counter_post_created", 1},
                    {"counter_post_likes", 2},
                    {"counter_post_visualizations", 3},
                    {"counter_messages_sent", 4},
                    {"counter_livestreaming_seconds", 5},
                    {"timestamp_update", 6}}}},
                 {{MyHV_Mode::ServerCreation, with(sectionUpdate, {"/details/timestamp_creation"})},
                  {MyHV_Mode::ServerUpdate, sectionUpdate}},
                 {}});

    // An invitation has a creation time but no update time. ServerUpdate is therefore not listed,
    // and the first test then expects no placeholder at all in that mode.
    f.push_back({"invitation",
                 maker<MyHV_Invitation>(),
                 {{"details",
                   {{"invitationId", "i1"},
                    {"conversationId", "c1"},
                    {"invited_UserId", "u2"},
                    {"invited_by_UserId", "u1"},
                    {"status", "PENDING"},
                    {"timestamp_creation", 5}}}},
                 {{MyHV_Mode::ServerCreation, {"/details/timestamp_creation"}}},
                 {}});

    // A constant has no creation time, so creating one stamps timestamp_update instead, and both
    // server modes expect the same single path.
    f.push_back({"constant",
                 maker<MyHV_Constant>(),
                 {{"details",
                   {{"constantId", "ADMIN_EMAILS"},
                    {"value", "a@x.org,b@x.org"},
                    {"timestamp_update", 5},
                    {"availability_status", "ENABLED"}}}},
                 {{MyHV_Mode::ServerCreation, {"/details/timestamp_update"}},
                  {MyHV_Mode::ServerUpdate, {"/details/timestamp_update"}}},
                 {}});
    return f;
}

// Gives Other a text of its own, since the first test turns the text back into a mode and expects
// an unknown text to come out as Other. The remaining modes use the name from MyHV_ModeName.
std::string modeText(MyHV_Mode mode) {
    return mode == MyHV_Mode::Other ? std::string("SOMETHING_ELSE") : std::string(MyHV_ModeName(mode));
}

// Checks each output in two steps: first that the placeholders sit at exactly the listed paths,
// then, with the held values restored there, that the whole dictionary equals the input. A
// timestamp that is wrongly stamped, wrongly left alone or altered fails one of the two.
TEST(RecordModes, PlaceholdersWhereTheModeSaysAndValuesAsHeldElsewhere) {
    for (const auto& family : families()) {
        for (MyHV_Mode mode : model_test::allModes()) {
            SCOPED_TRACE(family.name + " in " + modeText(mode));
            // Stops the test if the name and the mode do not match, because the results below
            // would otherwise be reported under the wrong mode.
            ASSERT_EQ(MyHV_ModeFromString(modeText(mode)), mode);
            auto record = family.make();
            record->setFromDictionary(family.input);
            Json out = record->getDictionary(mode);
            // The text is parsed before comparing, so this checks that both outputs carry the same
            // content, whatever the spacing or key order of the text.
            EXPECT_EQ(Json::parse(record->getJson(mode)), out);

            // A mode without an entry gives an empty set, which makes the next check demand that
            // no placeholder appears anywhere.
            auto it = family.placeholders.find(mode);
            Paths expected = it == family.placeholders.end() ? Paths{} : it->second;
            // Equality of the sets catches surplus placeholders as well as absent ones. It has to
            // come before the restoring loop, which overwrites the placeholders and would also
            // create a path that the output lacks.
            EXPECT_EQ(model_test::placeholderPaths(out), expected);

            // Put the held values back where the placeholders are: the rest must be the input itself.
            for (const auto& path : expected) out[Json::json_pointer(path)] = family.input.at(Json::json_pointer(path));
            // For a conversation in ServerUpdate this drops last_message from the copy, so the
            // record must leave that key out. In Database the shape stays the full input.
            Json shape = family.input;
            if (mode != MyHV_Mode::Database) {
                for (const auto& key : family.storeOnly) shape.erase(key);
            }
            // Kinds count here as well as values: a message's thumbnail_height of "240" written as
            // the number 240 would not be equal.
            EXPECT_EQ(out, shape);
        }
    }
}

// Passes the data through three records: the first reads the input, the second reads the first
// one's dictionary, and the third reads the second one's text. Database mode is used because it
// writes the store-only keys and has no placeholders in place of held values.
TEST(RecordModes, RoundTripGivesAnEqualRecord) {
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        auto first = family.make();
        first->setFromDictionary(family.input);
        Json d1 = first->getDictionary(MyHV_Mode::Database);
        EXPECT_EQ(d1, family.input);

        auto second = family.make();
        second->setFromDictionary(d1);
        // Writing what was just read must change nothing, so repeated load and store cycles cannot
        // drift.
        EXPECT_EQ(second->getDictionary(MyHV_Mode::Database), d1);

        auto third = family.make();
        third->setFromJson(second->getJson(MyHV_Mode::Database));
        // Compares the raw text without parsing, so key order and formatting must agree too, not
        // only the values.
        EXPECT_EQ(third->getJson(MyHV_Mode::Database), first->getJson(MyHV_Mode::Database));
    }
}

TEST(RecordModes, WrongKindsGiveTheEmptyResultNeverACrash) {
    // The first nine values put each JSON kind at the root, where an object with parts is
    // expected. The last two have familiar keys over the wrong kinds: text, a list or a number
    // instead of a part, then an object instead of a time and a list instead of an id.
    const Json odd[] = {nullptr,
                        0,
                        -1,
                        1.5,
                        true,
                        "text",
                        Json::array(),
                        Json::array({1, "a", nullptr}),
                        Json::object(),
                        Json{{"details", "x"}, {"users", Json::array({1})}, {"main", 5}},
                        Json{{"details", {{"timestamp_creation", {{".sv", "timestamp"}}}, {"messageId", {1, 2}}}}}};
    for (const auto& family : families()) {
        for (const auto& value : odd) {
            SCOPED_TRACE(family.name + " with " + value.dump());
            auto record = family.make();
            // An exception thrown here would fail the test, so a record must ignore what it cannot
            // use.
            record->setFromDictionary(value);
            // Writing is tried in every mode because each chooses its output differently, and all
            // must cope with a record whose fields were never filled.
            for (MyHV_Mode mode : model_test::allModes()) {
                Json out = record->getDictionary(mode);
                EXPECT_TRUE(out.is_object());
                EXPECT_FALSE(record->getJson(mode).empty());
            }
            // A nested value is never taken into a field, so a placeholder read back is dropped.
            EXPECT_EQ(record->getDictionary(MyHV_Mode::Database).dump().find(".sv"), std::string::npos);
        }
    }
}

// Uses nesting deep enough that a step recursing once per level could exhaust the stack, whether
// while parsing, copying or destroying the value.
TEST(RecordModes, DeeplyNestedInputNeitherCrashesNorIsTaken) {
    const std::size_t depth = 100000;
    // Well-formed JSON: a depth of 3 would give "[[[]]]". The nesting, not a syntax error, is what
    // the reader has to handle.
    std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // Places the same nesting under a known part and key, so the outer layers look like an
    // ordinary record.
    std::string underDetails = "{\"details\":{\"text\":" + nested + "}}";
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        for (const std::string& text : {nested, underDetails}) {
            auto record = family.make();
            record->setFromJson(text);
            auto fresh = family.make();
            // Comparing with an untouched record shows that nothing was taken over, not even
            // partly.
            EXPECT_EQ(record->getJson(MyHV_Mode::Database), fresh->getJson(MyHV_Mode::Database));
        }
    }
}

}  // namespace
