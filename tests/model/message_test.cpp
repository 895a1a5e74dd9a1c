/*
 * Checks how message records parse dictionaries, write them back in each mode and fetch their
 * media bytes. Most tests fill a record, change it through its own methods or a second dictionary,
 * then read it back through getters or getDictionary. Questions about the signed-in member and the
 * media cache go through the services that wire() hands to the record, so a fake must be hooked
 * into those shared services before such a question is asked. The media tests start a fetch,
 * complete the fake download by hand, and compare what the completion and the event recorder
 * received.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/MyHV_Message.h"
#include "model/MyHV_ServerValue.h"
#include "model_fakes.h"
#include "support/test_support.h"

using model_test::SignedIn;
using pf::Json;

namespace {

// The default time of 5 serves tests that don't compare times; the test of the maximum passes its
// own.
Json recipient(const std::string& id, const std::string& status, std::int64_t ts = 5) {
    return Json{{"userId", id}, {"status", status}, {"timestamp_update", ts}};
}

// Fills the recipient through its own parser, as incoming data would. It is shared because the
// recipient list stores the very object it is given.
std::shared_ptr<MyHV_Message_Recipient> makeRecipient(const std::string& id, const std::string& status) {
    auto r = std::make_shared<MyHV_Message_Recipient>();
    r->setFromDictionary(recipient(id, status));
    return r;
}

// Each case is parsed over a record already filled with other values, then read from the Database
// dictionary. An expected empty text or 0 therefore shows that the earlier value was replaced, not
// merely that the field was never set.
TEST(MessageDetails, ResetRulesOfEachKey) {
    struct Case {
        const char* name;
        Json dictionary;
        const char* field;
        Json expected;
    };
    // The word null counts as no id in any mix of capitals, but only as the whole text: " null"
    // with its leading blank is kept. A time that arrives as text is stored as text, not converted
    // to a number.
    const Case cases[] = {
        {"empty id stays default", {{"messageId", ""}}, "messageId", ""},
        {"null id in capitals", {{"messageId", "NULL"}}, "messageId", ""},
        {"null id mixed case", {{"messageId", "nUlL"}}, "messageId", ""},
        {"id with a blank is taken", {{"messageId", " null"}}, "messageId", " null"},
        {"absent creation time", {{"text", "x"}}, "timestamp_creation", 0},
        {"zero update time not taken", {{"timestamp_update", 0}}, "timestamp_update", 0},
        {"empty text is taken", {{"text", ""}}, "text", ""},
        {"empty sender name is taken", {{"sender_fullname", ""}}, "sender_fullname", ""},
        {"number as text stays text", {{"timestamp_creation", "1700000000000"}}, "timestamp_creation", "1700000000000"},
        {"nested dictionary counts as absent", {{"text", Json{{"a", 1}}}}, "text", ""},
        {"list counts as absent", {{"messageId", Json::array({1, 2})}}, "messageId", ""},
        {"unknown key ignored", {{"bogus", "x"}}, "text", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyHV_Message_Details details;
        // Earlier values must not survive: every parse starts from the defaults.
        details.setFromDictionary({{"messageId", "m0"},
                                   {"text", "old"},
                                   {"timestamp_creation", 9},
                                   {"timestamp_update", 9},
                                   {"sender_fullname", "Old"}});
        details.setFromDictionary(c.dictionary);
        EXPECT_EQ(details.getDictionary(MyHV_Mode::Database).at(c.field), c.expected);
    }
}

// The id m1 is set first, so the empty id afterwards proves that a text, list, number or null
// resets the details. A whole MyHV_Message behaves differently: a dictionary of the wrong kind
// leaves it as it was.
TEST(MessageDetails, DictionaryOfTheWrongKindGivesDefaults) {
    for (const Json& input : {Json("text"), Json::array({1}), Json(5), Json(nullptr)}) {
        MyHV_Message_Details details;
        details.setFromDictionary({{"messageId", "m1"}});
        details.setFromDictionary(input);
        EXPECT_EQ(details.messageId(), "");
    }
}

// A fresh record counts as available, and so does ENABLED. The date is cut down to whole seconds,
// not rounded: 1999 ms becomes 1000 ms, where rounding would give 2000. Text that is no number
// gives the date 0.
TEST(MessageDetails, AvailabilityAndDates) {
    MyHV_Message_Details d;
    EXPECT_TRUE(d.isStatusAvailable());
    d.setAvailability_status("ENABLED");
    EXPECT_TRUE(d.isStatusAvailable());
    d.setAvailability_status("DISABLED");
    EXPECT_FALSE(d.isStatusAvailable());
    d.setTimestamp_creation(1999);
    EXPECT_EQ(d.timestamp_creation_AsDate().millis, 1000);
    d.setTimestamp_creation("oops");
    EXPECT_EQ(d.timestamp_creation_AsDate().millis, 0);
}

TEST(Message, CompositeReplacesOnlyThePartsPresent) {
    MyHV_Message m;
    m.setFromDictionary({{"details", {{"messageId", "m1"}}},
                         {"media", {{"file_type", "IMAGE"}}},
                         {"recipients", {{"a", recipient("a", "SENT")}}}});
    // Kept to compare the pointer later: a dictionary without a media part must leave the same
    // object in place, not an equal copy.
    auto media = m.media();
    m.setFromDictionary({{"details", {{"messageId", "m2"}}}});
    EXPECT_EQ(m.details()->messageId(), "m2");
    EXPECT_EQ(m.media(), media);
    EXPECT_EQ(m.media()->file_type(), "IMAGE");
    ASSERT_EQ(m.recipients()->elements().size(), 1u);

    // A recipients part that is present replaces the whole list instead of merging into it, so "a"
    // is gone and only "b" and "c" remain. The details, absent this time, keep m2.
    m.setFromDictionary({{"recipients", {{"b", recipient("b", "READ")}, {"c", recipient("c", "PENDING")}}}});
    ASSERT_EQ(m.recipients()->elements().size(), 2u);
    EXPECT_EQ(m.recipients()->elements()[0]->userId(), "b");
    EXPECT_EQ(m.recipients()->elements()[1]->userId(), "c");
    EXPECT_EQ(m.details()->messageId(), "m2");

    // A null part or a dictionary of the wrong kind changes nothing.
    m.setFromDictionary({{"details", nullptr}});
    m.setFromDictionary(Json::array({1, 2}));
    // Text that can't be parsed must neither throw nor empty the record.
    m.setFromJson("{not json");
    EXPECT_EQ(m.details()->messageId(), "m2");
    EXPECT_EQ(m.recipients()->elements().size(), 2u);
}

// The status lives only in this object: an incoming READ is ignored while the details beside it
// are taken, and no mode writes the key. Only setStatus changes it, and reset brings back SENDING
// along with empty details.
TEST(Message, LocalStatusIsNeverReadNorWritten) {
    MyHV_Message m;
    EXPECT_TRUE(m.isSending());
    m.setFromDictionary({{"status", "READ"}, {"details", {{"messageId", "m1"}}}});
    EXPECT_EQ(m.status(), "SENDING");
    m.setStatus("FAILED");
    EXPECT_TRUE(m.isStatusFailed());
    for (MyHV_Mode mode : model_test::allModes()) EXPECT_FALSE(m.getDictionary(mode).contains("status"));
    m.reset();
    EXPECT_EQ(m.status(), "SENDING");
    EXPECT_EQ(m.details()->messageId(), "");
}

// In the creation mode the times are written as server-timestamp placeholders, although the record
// holds 0. The InvitationCreated mode writes the stored 0 itself. An empty recipient list is still
// written, as an empty object.
TEST(Message, FreshMessageInCreationAndInvitationModes) {
    MyHV_Message m;
    Json creation = m.getDictionary(MyHV_Mode::ServerCreation);
    EXPECT_TRUE(MyHV_ServerValue::isTimestamp(creation["details"]["timestamp_creation"]));
    EXPECT_TRUE(MyHV_ServerValue::isTimestamp(creation["details"]["timestamp_update"]));
    EXPECT_TRUE(MyHV_ServerValue::isTimestamp(creation["media"]["timestamp_update"]));
    EXPECT_EQ(creation["media"]["file_url"], "");
    EXPECT_EQ(creation["media"]["thumbnail_width"], 0);
    EXPECT_EQ(creation["recipients"], Json::object());

    Json invitation = m.getDictionary(MyHV_Mode::InvitationCreated);
    EXPECT_EQ(invitation["details"]["timestamp_creation"], 0);
    EXPECT_EQ(invitation["details"]["timestamp_update"], 0);
}

// A field set to null differs from one at its default: null drops the key from the dictionary,
// while the untouched messageId is written even though it is empty. A null creation time also gets
// no placeholder in the server modes.
TEST(Message, FieldSetToNothingIsLeftOutInEveryMode) {
    MyHV_Message m;
    m.details()->setTimestamp_creation(nullptr);
    m.details()->setText(nullptr);
    for (MyHV_Mode mode : model_test::allModes()) {
        Json d = m.getDictionary(mode)["details"];
        EXPECT_FALSE(d.contains("timestamp_creation"));
        EXPECT_FALSE(d.contains("text"));
        EXPECT_TRUE(d.contains("messageId"));
    }
}

// The outer key never stands in for a missing userId: key2 yields an element with an empty id, and
// looking up "key1" finds nothing. Four keys give three elements. Writing back uses the userId as
// key, so the two elements with empty ids share the single key "".
TEST(MessageRecipients, ChildrenTakeTheirIdFromTheirOwnDictionary) {
    MyHV_Message_Recipients r;
    r.setFromDictionary({{"key1", recipient("inner1", "SENT")},
                         {"key2", {{"status", "READ"}}},
                         {"key3", nullptr},
                         {"key4", "not a dictionary"}});
    ASSERT_EQ(r.elements().size(), 3u);
    EXPECT_EQ(r.elements()[0]->userId(), "inner1");
    EXPECT_EQ(r.elements()[1]->userId(), "");
    EXPECT_EQ(r.elements()[2]->userId(), "");
    EXPECT_TRUE(r.getUserById("inner1"));
    EXPECT_FALSE(r.getUserById("key1"));
    Json out = r.getDictionary(MyHV_Mode::Database);
    EXPECT_TRUE(out.contains("inner1"));
    EXPECT_TRUE(out.contains(""));

    // A list is not a dictionary of recipients, so it empties the elements even though the entry
    // inside it is well formed.
    r.setFromDictionary(Json::array({recipient("x", "SENT")}));
    EXPECT_TRUE(r.elements().empty());
}

// An unknown id appends the given object itself; a known id copies the new values into the object
// already stored. Pointers held elsewhere, like "first" here, therefore stay in the list and see
// the update.
TEST(MessageRecipients, InsertUpdateKeepsTheStoredObject) {
    MyHV_Message_Recipients r;
    auto first = makeRecipient("u1", "PENDING");
    r.insertUpdateRecipient(first);
    EXPECT_EQ(r.elements().front(), first);  // the very object is appended

    auto update = makeRecipient("u1", "READ");
    update->setTimestamp_update(nullptr);
    r.insertUpdateRecipient(update);
    ASSERT_EQ(r.elements().size(), 1u);
    EXPECT_EQ(r.elements().front(), first);
    EXPECT_EQ(first->status(), "READ");
    EXPECT_TRUE(first->timestamp_update().is_null());  // copy takes empty values too

    // A new id makes the list grow from one to two, and the null pointer after it is ignored
    // instead of being stored.
    r.insertUpdateRecipient(makeRecipient("u2", "SENT"));
    r.insertUpdateRecipient(nullptr);
    EXPECT_EQ(r.elements().size(), 2u);
}

// The search starts from 0, which is also the answer for an empty list. Of 7, 12, "30" and -4 the
// text "30" wins, since it is compared as a number.
TEST(MessageRecipients, MaxTimestampUpdate) {
    MyHV_Message_Recipients r;
    EXPECT_EQ(r.getMaxTimestampUpdate(), 0);
    r.setFromDictionary({{"a", recipient("a", "SENT", 7)},
                         {"b", recipient("b", "SENT", 12)},
                         {"c", {{"userId", "c"}, {"timestamp_update", "30"}}},
                         {"d", recipient("d", "SENT", -4)}});
    EXPECT_EQ(r.getMaxTimestampUpdate(), 30);  // a time that arrived as text compares by its number
    // Callers can reach the list directly and put a null pointer in it, so the search has to skip
    // such an entry.
    r.elements().push_back(nullptr);
    EXPECT_EQ(r.getMaxTimestampUpdate(), 30);
}

// The signed-in member's own entry doesn't count. Read by all asks that every other recipient is
// READ, which also holds when there is no other; received asks for at least one other at exactly
// RECEIVED, so READ doesn't satisfy it. The same PENDING entry for "me" gives true while "me" is
// signed in and false when nobody is. States are compared with regard to capitals.
TEST(MessageRecipients, ReadAndReceivedStates) {
    struct Case {
        const char* name;
        std::optional<std::string> me;
        std::vector<std::pair<std::string, std::string>> recipients;
        bool readByAll;
        bool receivedByOne;
    };
    const Case cases[] = {
        {"empty", "me", {}, true, false},
        {"only me", "me", {{"me", "PENDING"}}, true, false},
        {"other received", "me", {{"me", "SENT"}, {"o", "RECEIVED"}}, false, true},
        {"others read", "me", {{"o1", "READ"}, {"o2", "READ"}, {"me", "PENDING"}}, true, false},
        {"read is not received", "me", {{"o1", "READ"}}, true, false},
        {"nobody signed in", std::nullopt, {{"me", "PENDING"}}, false, false},
        {"read in small letters", "me", {{"o", "read"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session lasts for one turn of the loop, so each case is judged with its own
        // signed-in member.
        SignedIn session(c.me);
        MyHV_Message m;
        model_test::wire(m);
        for (const auto& [id, status] : c.recipients) m.recipients()->insertUpdateRecipient(makeRecipient(id, status));
        EXPECT_EQ(m.isReadByAll(), c.readByAll);
        EXPECT_EQ(m.isReceived(), c.receivedByOne);
    }
}

// Two situations must not be confused: a data manager that reports no signed-in member gives
// false, while having no data manager to ask throws. The sender id stays u1 throughout; only the
// session changes.
TEST(Message, SentByMe) {
    MyHV_Message m;
    m.details()->setSenderId("u1");
    EXPECT_THROW(m.isSentByMe(), std::logic_error);  // nothing wired the record
    model_test::wire(m);
    {
        // The braces around each session matter: its end unwires the data manager, so the next
        // session starts clean and the last check finds none.
        SignedIn session(std::nullopt);
        EXPECT_FALSE(m.isSentByMe());
    }
    {
        SignedIn session("u1");
        EXPECT_TRUE(m.isSentByMe());
    }
    {
        SignedIn session("u2");
        EXPECT_FALSE(m.isSentByMe());
    }
    EXPECT_THROW(m.isSentByMe(), std::logic_error);  // no data manager wired
}

TEST(Message, JsonThatCannotBeWrittenGivesEmptyTextAndALogLine) {
    testing_support::LogCapture log;
    MyHV_Message m;
    // These two bytes are not valid UTF-8, which JSON text requires. The record accepts them, and
    // the failure appears only when the text is written, where it has to be caught and logged
    // instead of thrown.
    m.details()->setText(std::string("\xff\xfe", 2));
    EXPECT_EQ(m.getJson(MyHV_Mode::Database), "");
    EXPECT_TRUE(log.contains("Error: "));
}

// One call to setFromJson must leave a trace line for itself, for the message's own parse and for
// every part present in the text, down to the single recipient.
TEST(Message, TraceLabels) {
    testing_support::LogCapture log;
    MyHV_Message m;
    m.setFromJson(R"({"details":{"messageId":"m"},"recipients":{"a":{"userId":"a"}}})");
    EXPECT_TRUE(log.contains("method:MyHV_Message:setFromJson"));
    EXPECT_TRUE(log.contains("method:MyHV_Message:setFromDictionary"));
    EXPECT_TRUE(log.contains("method:MyHV_Message_Details:setFromDictionary"));
    EXPECT_TRUE(log.contains("method:MyHV_Message_Recipients:setFromDictionary"));
    EXPECT_TRUE(log.contains("method:MyHV_Message_Recipient:setFromDictionary"));
    // The label has to end with the bare method name; a colon after it would change the text the
    // log is searched for.
    EXPECT_FALSE(log.contains("setFromDictionary:"));
}

}  // namespace

namespace {

using model_test::EventRecorder;
using model_test::FakeMediaManager;
using model_test::ScopedHook;

// Prepares a media record with both addresses, wired to a fake cache that starts empty. The hook
// is declared after the fake it wires, and members are destroyed in reverse order, so the fake is
// unwired before the fixture lets go of it.
class MessageMediaFetch : public ::testing::Test {
protected:
    std::shared_ptr<FakeMediaManager> media = std::make_shared<FakeMediaManager>();
    ScopedHook<MyHV_RecordInterfaces::MediaManager> hook{media};
    EventRecorder events{"MyHV_EVENT_MESSAGE_UPDATED_MEDIA"};
    MyHV_Message_Media record;

    void SetUp() override {
        model_test::wire(record);
        record.setFile_url("https://files.example/data");
        record.setThumbnail_url("https://files.example/thumb");
    }
};

// A fetch needs three things before it may download: an address in the record, a cached item under
// "conversation_media_" plus the message id, and an address in that item. Each case removes one of
// them. The answer must come during the call, exactly once, with no download started and no event
// posted.
TEST_F(MessageMediaFetch, FailuresBeforeAnyDownloadAreCode0) {
    struct Case {
        const char* name;
        Json fileUrl;
        bool cached;
        bool itemHasUrl;
    };
    const Case cases[] = {
        {"empty address", "", true, true},
        {"null address in capitals", "NULL", true, true},
        {"address set to nothing", nullptr, true, true},
        {"no cached item", "https://files.example/data", false, true},
        {"cached item without an address of its own", "https://files.example/data", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media->items.clear();
        if (c.cached) {
            auto item = media->add("conversation_media_m1");
            // add() gives every item an address, so the case without one has to clear it again.
            if (!c.itemHasUrl) item->setData_url("");
        }
        record.setFile_url(c.fileUrl);
        int calls = 0;
        record.getDataMessageId("m1", [&](MyHV_MediaData data, pf::OptError error) {
            ++calls;
            EXPECT_FALSE(data);
            // ASSERT_TRUE leaves only this lambda when it fails, which is enough to keep the next
            // line from reading an empty optional.
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, pf::Error::generic(0));
        });
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(media->downloads.empty());
    }
    EXPECT_TRUE(events.userInfos.empty());
}

// Valid bytes in the cache are handed over before the call returns. A thumbnail arrives twice, as
// the return value and through the completion, and its size is read from the GIF header: 3 by 2.
// Nothing was downloaded, so no event is due.
TEST_F(MessageMediaFetch, ValidBytesAnswerAtOnceWithoutEvent) {
    media->add("conversation_media_m1", std::vector<std::uint8_t>{1, 2, 3}, model_test::gifBytes(3, 2));
    int calls = 0;
    record.getDataMessageId("m1", [&](MyHV_MediaData data, pf::OptError error) {
        ++calls;
        ASSERT_TRUE(data.bytes);
        EXPECT_EQ(*data.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_FALSE(error);
    });
    EXPECT_EQ(calls, 1);

    std::shared_ptr<const MyHV_Picture> delivered;
    auto returned = record.getThumbnailMessageId("m1", [&](auto picture, pf::OptError error) {
        delivered = picture;
        EXPECT_FALSE(error);
    });
    ASSERT_TRUE(returned);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(returned->width, 3);
    EXPECT_EQ(returned->height, 2);
    EXPECT_TRUE(media->downloads.empty());
    EXPECT_TRUE(events.userInfos.empty());
}

// Without cached bytes the call returns nothing and the download waits in the fake. finish()
// stores the bytes, marks them valid and runs the record's handler, which must call the completion
// first and post the event afterwards.
TEST_F(MessageMediaFetch, DownloadThenCompletionThenEvent) {
    media->add("conversation_media_m1");
    std::vector<std::string> order;
    EventRecorder ordered("MyHV_EVENT_MESSAGE_UPDATED_MEDIA");
    auto returned = record.getThumbnailMessageId("m1", [&](auto picture, pf::OptError error) {
        order.push_back("completion");
        EXPECT_TRUE(picture);
        EXPECT_FALSE(error);
        EXPECT_TRUE(events.userInfos.empty());  // the event follows the completion
    });
    EXPECT_FALSE(returned);
    ASSERT_EQ(media->downloads.size(), 1u);
    EXPECT_TRUE(media->downloads[0].thumbnail);
    media->finish(model_test::gifBytes());
    EXPECT_EQ(order, std::vector<std::string>{"completion"});
    ASSERT_EQ(events.userInfos.size(), 1u);
    // The event names the cache item's id, not the bare message id "m1" passed to the fetch.
    EXPECT_EQ(events.userInfos[0], (Json{{"MyHV_EVENT_USERINFO_MEDIA_ID", "conversation_media_m1"}}));
}

// A reported success is not enough: the handler looks at the item again and answers with code 0 if
// its bytes are still not valid. Neither kind of failure posts an event.
TEST_F(MessageMediaFetch, FailedOrStillInvalidDownloadIsCode0WithoutEvent) {
    media->add("conversation_media_m1");
    std::vector<pf::OptError> errors;
    auto collect = [&](MyHV_MediaData data, pf::OptError error) {
        EXPECT_FALSE(data);
        errors.push_back(error);
    };
    record.getDataMessageId("m1", collect);
    media->finish(std::nullopt);
    record.getDataMessageId("m1", collect);
    // Calling the completion directly bypasses finish(), which would have stored bytes. The first
    // download has already been removed, so the front one belongs to the second fetch.
    media->downloads.front().completion(std::nullopt);  // reports success, bytes still not valid
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], pf::Error::generic(0));
    EXPECT_EQ(errors[1], pf::Error::generic(0));
    EXPECT_TRUE(events.userInfos.empty());
}

// A caller may pass no completion and rely on the event alone, so the handler must check before
// calling it.
TEST_F(MessageMediaFetch, WithoutCompletionTheDownloadStillPostsTheEvent) {
    media->add("conversation_media_m1");
    record.getDataMessageId("m1", nullptr);
    media->finish(std::vector<std::uint8_t>{9});
    EXPECT_EQ(events.userInfos.size(), 1u);
}

// The thumbnail is marked valid in the cache, yet its three bytes can't be read as a picture. The
// completion still runs once, with neither a picture nor an error, so a caller can't take a
// missing error as proof of a picture.
TEST_F(MessageMediaFetch, ThumbnailBytesThatAreNoPictureGiveNothingWithoutError) {
    media->add("conversation_media_m1", std::nullopt, std::vector<std::uint8_t>{1, 2, 3});
    int calls = 0;
    auto returned = record.getThumbnailMessageId("m1", [&](auto picture, pf::OptError error) {
        ++calls;
        EXPECT_FALSE(picture);
        EXPECT_FALSE(error);
    });
    EXPECT_FALSE(returned);
    EXPECT_EQ(calls, 1);
}

// A record that was never given services throws, since that is a mistake in the program. One whose
// media manager has been released answers with code 0, because a fetch may outlive its session.
TEST(MessageMediaFetchOfASessionThatHasGone, AnswersNothingFound) {
    MyHV_Message_Media record;
    record.setFile_url("https://files.example/data");
    EXPECT_THROW(record.getDataMessageId("m1", [](auto, pf::OptError) {}), std::logic_error);  // unwired
    record.setRecordServices(model_test::goneSession<MyHV_RecordInterfaces::MediaManager, FakeMediaManager>());
    pf::OptError error;
    record.getDataMessageId("m1", [&](auto, pf::OptError e) { error = e; });
    EXPECT_EQ(error, pf::Error::generic(0));
}

}  // namespace
