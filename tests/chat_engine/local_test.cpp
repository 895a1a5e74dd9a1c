// Localised texts and relative times of the chat engine, on a fixed clock and zone.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_records.h"
#include "platform/foundation/date.h"

namespace {

// Gives each test a fixed text table and UTC as the zone, so the expected strings depend neither
// on the device's language nor on its settings. Table, zone and clock are process-wide, so
// TearDown puts them back for whatever test runs next; a test that needs a clock sets it through
// at().
class ChatLocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        chat::ChatLocal::setTableOverride({{"FewSecondsAgoLKey", "just now"},
                                           {"AboutAMinuteAgoLKey", "a minute ago"},
                                           {"MinutesAgoLKey", "min ago"},
                                           {"AboutAnHourAgoLKey", "an hour ago"},
                                           {"HoursAgoLKey", "h ago"},
                                           {"yesterday", "Yesterday"},
                                           {"ShortDateFormat", "dd/MM/yy"},
                                           {"TimeToStringDateFormat", "EEEE 'at' HH:mm"},
                                           {"You", "You"}});
        pf::setCurrentTimeZone(pf::TimeZone::fixed(0));
    }
    void TearDown() override {
        chat::ChatLocal::setTableOverride(nullptr);
        pf::setNowSource({});
        pf::setCurrentTimeZone(pf::TimeZone::system());
    }
    // now = the given UTC time of Tuesday 10 March 2026.
    static double at(int hour, int minute) {
        double t = 1773100800.0 + hour * 3600 + minute * 60;  // 2026-03-10T00:00:00Z
        // t is captured by value, so the clock stands still and the lambda stays valid after at()
        // returns.
        pf::setNowSource([t] { return pf::Date::fromSeconds(t); });
        return t;
    }
};

TEST_F(ChatLocalTest, ConversationListTimes) {
    double now = at(12, 0);
    // A negative age is a date ahead of now and still reads as just now. Minutes are cut, not
    // rounded: 150 s is 2 min and 3599 s is 59. With now at noon, 3 hours back is the same day, so
    // the clock time shows; 2 days back is Sunday the 8th, and 7 days back falls to the short
    // date.
    struct Case {
        double ago;
        const char* text;
    } cases[] = {
        {-30, "just now"},          {59, "just now"},       {90, "a minute ago"},
        {150, "2 min ago"},         {3599, "59 min ago"},   {4000, "an hour ago"},
        {3 * 3600, "09:00"},        {7 * 86400, "03/03/26"}, {2 * 86400, "Sunday"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::timeFromNowToStringFormattedForConversation(now - c.ago), c.text) << c.ago;

    now = at(1, 0);  // three hours ago is before midnight
    EXPECT_EQ(chat::timeFromNowToStringFormattedForConversation(now - 3 * 3600), "Yesterday");
    // 01:00 less 25 hours is 00:00 on Monday, the first moment that still counts as yesterday.
    EXPECT_EQ(chat::timeFromNowToStringFormattedForConversation(now - 86400 - 3600), "Yesterday");
}

TEST_F(ChatLocalTest, LastSeenTimes) {
    double now = at(12, 0);
    chat::ChatMessage m;
    m.date = now - 3 * 3600 - 60;
    EXPECT_EQ(m.dateFormattedForListView(), "08:59");
    EXPECT_EQ(chat::timeFromNowToString(now - 2 * 3600), "2 h ago");
    EXPECT_EQ(chat::timeFromNowToString(now - 150), "2 min ago");
    // The table's pattern has a small "at" and the expected text a capital one: the formatted text
    // is capitalised word by word.
    EXPECT_EQ(chat::timeFromNowToString(now - 2 * 86400), "Sunday At 12:00");
}

TEST_F(ChatLocalTest, CalendarDaysAndYesterday) {
    // The two times are 120 seconds apart but on different dates, so the count is 1: calendar days
    // are counted, not spans of 86400 seconds.
    double lateMonday = 1773100800.0 - 60;  // 23:59 on the 9th
    double earlyTuesday = 1773100800.0 + 60;
    EXPECT_EQ(chat::daysBetweenDates(lateMonday, earlyTuesday), 1);
    EXPECT_EQ(chat::daysBetweenDates(earlyTuesday, lateMonday), -1);
    EXPECT_EQ(chat::daysBetweenDates(earlyTuesday, earlyTuesday + 3600), 0);
    at(0, 5);
    EXPECT_TRUE(chat::isYesterday(lateMonday));
    EXPECT_FALSE(chat::isYesterday(earlyTuesday));
}

TEST_F(ChatLocalTest, MissingKeyReadsAsItselfAndLastMessageNamesTheMember) {
    EXPECT_EQ(chat::ChatLocal::translate("NoSuchKeyLKey"), "NoSuchKeyLKey");
    chat::ChatConversation c;
    c.sender = "me";
    c.last_message_text = "hello";
    EXPECT_EQ(c.textForLastMessage("me"), "You: hello");
    EXPECT_EQ(c.textForLastMessage("other"), "hello");
    c.last_message_text = "";
    EXPECT_EQ(c.textForLastMessage("other"), "");
}

// A new group's notices come from the server's functions in English; a member reads them in its language.
TEST_F(ChatLocalTest, AGroupsNoticesFromTheServerReadInTheMembersLanguage) {
    chat::ChatLocal::setTableOverride({{"GroupCreatedNotice", "Gruppo \"%@\" creato"},
                                       {"AddedToGroupNotice", "Aggiunto al gruppo \"%@\""},
                                       {"You", "Tu"}});
    chat::ChatConversation c;
    c.channel_type = chat::kChannelGroup;
    c.sender = "owner";
    // The %@ stands for the group's name between the quotes. An empty name still matches the
    // server's wording, while text without the quoted part is left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"Group \"Walk group G1\" created", "Gruppo \"Walk group G1\" creato"},
        {"Added to the group \"Walk\"", "Aggiunto al gruppo \"Walk\""},
        {"Group \"\" created", "Gruppo \"\" creato"},
        {"Group created", "Group created"},  // a member's own words stay as they are
    };
    for (const auto& [server, shown] : cases) {
        c.last_message_text = server;
        EXPECT_EQ(c.lastMessageTextShown(), shown) << server;
        EXPECT_EQ(c.textForLastMessage("owner"), std::string("Tu: ") + shown) << server;
    }
    // The same wording in a direct conversation is something a member typed, so it must not be
    // translated.
    c.channel_type = chat::kChannelDirect;
    c.last_message_text = "Group \"x\" created";
    EXPECT_EQ(c.lastMessageTextShown(), "Group \"x\" created");
}

}  // namespace
