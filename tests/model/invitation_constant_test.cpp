/*
 * Checks what is particular to invitations and constants, beyond the behaviour shared by all
 * records. Dictionaries are fed in, then the details part is read back directly or through the
 * output of a chosen mode. Repeated reads into one object matter here: they show which values are
 * replaced, which stay, and that a dictionary without "details" changes nothing. The date test
 * swaps the process-wide clock and the log tests capture output, so both depend on setup made
 * before the calls.
 */
#include <gtest/gtest.h>

#include "model/MyHV_Constant.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_ServerValue.h"
#include "model_fakes.h"
#include "platform/foundation/date.h"
#include "support/test_support.h"

using pf::Json;

namespace {

// The record holds a status apart from the one in its details. It is neither read from a
// dictionary nor written to one, and only setStatus and reset change it here.
TEST(Invitation, RecordStatusIsLocalOnly) {
    MyHV_Invitation inv;
    // The two statuses differ on purpose: ACCEPTED must land in the details, while the outer
    // REJECTED must be ignored.
    inv.setFromDictionary({{"details", {{"invitationId", "i1"}, {"status", "ACCEPTED"}}}, {"status", "REJECTED"}});
    EXPECT_EQ(inv.details()->status(), "ACCEPTED");
    EXPECT_EQ(inv.status(), "PENDING");
    for (MyHV_Mode mode : model_test::allModes()) {
        Json d = inv.getDictionary(mode);
        EXPECT_EQ(d.size(), 1u);
        EXPECT_TRUE(d.contains("details"));
    }
    inv.setStatus("ACCEPTED");
    inv.setFromDictionary({{"details", {{"invitationId", "i1"}}}});
    EXPECT_EQ(inv.status(), "ACCEPTED");
    inv.reset();
    EXPECT_EQ(inv.status(), "PENDING");
}

TEST(Invitation, CreationPlaceholderAndIds) {
    MyHV_Invitation inv;
    inv.setFromDictionary({{"details", {{"invited_UserId", "null"}, {"timestamp_creation", 12}}}});
    // The text "null" in an id field is read as an empty id.
    EXPECT_EQ(inv.details()->invited_UserId(), "");
    EXPECT_TRUE(
        MyHV_ServerValue::isTimestamp(inv.getDictionary(MyHV_Mode::ServerCreation)["details"]["timestamp_creation"]));
    EXPECT_EQ(inv.getDictionary(MyHV_Mode::ServerUpdate)["details"]["timestamp_creation"], 12);
    inv.setFromDictionary({{"other", 1}});
    EXPECT_EQ(inv.details()->timestamp_creation(), 12);  // no "details": the part is left as it was
}

TEST(Invitation, CreationDateAndText) {
    const std::int64_t now = 1'700'000'000'000;
    // The clock source is shared by the whole process, so the empty source set at the end of the
    // test is needed to keep the fixed time from reaching later tests.
    pf::setNowSource([now] { return pf::Date::fromMillis(now); });
    MyHV_Invitation inv;
    for (const Json& ts : {Json(0), Json(-1), Json(nullptr)}) {
        inv.details()->setTimestamp_creation(ts);
        EXPECT_FALSE(inv.timestamp_creation_asDate());
        EXPECT_EQ(inv.timestamp_creation_asString(), "");
    }
    // 180,000 ms is three minutes before the fixed time. The text is checked only for its shape,
    // such as "22:10", because the digits depend on the time zone.
    inv.details()->setTimestamp_creation(now - 180'000);
    ASSERT_TRUE(inv.timestamp_creation_asDate());
    std::string text = inv.timestamp_creation_asString();
    EXPECT_EQ(text.size(), 5u);
    EXPECT_EQ(text[2], ':');
    // 1 is the smallest time that gives a date, next to the 0 rejected above.
    inv.details()->setTimestamp_creation(1);
    EXPECT_TRUE(inv.timestamp_creation_asDate());
    pf::setNowSource({});
}

TEST(Constant, ResetRulesAndPlaceholder) {
    MyHV_Constant c;
    c.setFromDictionary(
        {{"details", {{"constantId", "ARCHITECTURE_MODE"}, {"value", "TABBAR"}, {"timestamp_update", 9}}}});
    // Reads an empty value and a zero time over "TABBAR" and 9. Both must replace the old values
    // and not count as absent.
    c.setFromDictionary({{"details", {{"constantId", "ARCHITECTURE_MODE"}, {"value", ""}, {"timestamp_update", 0}}}});
    EXPECT_EQ(c.details()->value(), "");
    EXPECT_EQ(c.details()->timestamp_update(), 0);
    EXPECT_TRUE(MyHV_ServerValue::isTimestamp(c.getDictionary(MyHV_Mode::ServerUpdate)["details"]["timestamp_update"]));
    c.setFromDictionary({{"value", "x"}});
    EXPECT_EQ(c.details()->constantId(), "ARCHITECTURE_MODE");
    // No availability was ever given, and an unset one counts as available.
    EXPECT_TRUE(c.details()->isStatusAvailable());
    c.details()->setAvailability_status("DISABLED");
    EXPECT_FALSE(c.details()->isStatusAvailable());
}

TEST(Constant, TraceLabelsKeepTheColonInBothClasses) {
    testing_support::LogCapture log;
    MyHV_Constant c;
    // One round trip on the record and one on its details make all eight labels appear.
    c.setFromJson(c.getJson(MyHV_Mode::Database));
    c.details()->setFromJson(c.details()->getJson(MyHV_Mode::Database));
    for (const char* label :
         {"MyHV_Constant:setFromDictionary:", "MyHV_Constant:getDictionary:", "MyHV_Constant:setFromJson:",
          "MyHV_Constant:getJson:", "MyHV_Constant_Details:setFromDictionary:", "MyHV_Constant_Details:getDictionary:",
          "MyHV_Constant_Details:setFromJson:", "MyHV_Constant_Details:getJson:"}) {
        EXPECT_TRUE(log.contains(std::string("method:") + label)) << label;
    }
}

TEST(Constant, PrintOnLog) {
    testing_support::LogCapture log;
    MyHV_Constant c;
    c.details()->setConstantId("X");
    c.printOnLog();
    // Only the start of the line is compared; the keys come in alphabetical order, so
    // availability_status precedes constantId.
    EXPECT_TRUE(log.contains("MyHV_Constant: {\"details\":{\"availability_status\":\"\",\"constantId\":\"X\""));
}

}  // namespace
