/*
 * Pins down the shared helpers: trace lines, empty-text tests, setters that may keep an old value,
 * time formatting, default language, text trimming, hashing and encryption. Many tests are tables
 * of input and expected result run through one loop, with a label for failures. Time and language
 * results depend on a global clock, locale and zone, so those tests use FixedClock, which puts the
 * globals back afterwards. Its aliases let each group report under its own suite name while
 * sharing that fixture.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>
#include <thread>

#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "support/test_support.h"

using pf::Date;
using pf::Json;

namespace {

// Turns a UTC calendar time into milliseconds since 1970. The tm structure counts years from 1900
// and months from 0, hence the two subtractions. timegm ignores the machine's own zone, so the
// results are the same everywhere; utc(1970, 1, 2) gives 86,400,000.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

// Fixes the clock, locale and zone for a test and restores them afterwards.
class FixedClock : public ::testing::Test {
protected:
    // The current settings must be read before they are replaced, or TearDown would restore the
    // test's own values. The clock itself is not fixed here; a test does that through setNow.
    void SetUp() override {
        savedLocale_ = pf::currentLocale();
        savedZone_ = pf::currentTimeZone();
        pf::setCurrentLocale(pf::Locale::withIdentifier("en_US"));
        pf::setCurrentTimeZone(pf::TimeZone::fixed(0));
    }
    void TearDown() override {
        // There is no saved clock to restore, so an empty source is set to drop the test's one.
        pf::setNowSource({});
        pf::setCurrentLocale(savedLocale_);
        pf::setCurrentTimeZone(savedZone_);
    }
    void setNow(std::int64_t millis) {
        // The value is captured by copy because the source is called after setNow has returned.
        pf::setNowSource([millis] { return Date{millis}; });
    }
    pf::Locale savedLocale_;
    pf::TimeZone savedZone_;
};

// ---- trace line ---------------------------------------------------------------------

using TraceLine = FixedClock;

TEST_F(TraceLine, HasTimeThreadAndLabel) {
    // The extra 870 milliseconds must not show up or round the time up: the line still says
    // 14:05:09.
    setNow(utc(2025, 3, 7, 14, 5, 9) + 870);
    testing_support::LogCapture capture;
    MyHV_Utils::logCurrentMethod("MyHV_Message_Details:setFromDictionary");
    std::thread([] {
        pf::setCurrentThreadName("worker");
        // Joining at once makes sure the worker's line is written before the lines are read, and
        // that it comes second.
        MyHV_Utils::logCurrentMethod("MyHV_Conversation:getJson:");
    }).join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Thread address and number differ between runs, so they are matched by pattern, while time,
    // thread name and label must match exactly. Each trace line begins with a line break, which is
    // part of the expected text.
    const std::regex mainLine(
        R"(\n\[14:05:09\] thread:<Thread: 0x[0-9a-f]+>\{number = \d+, name = main\} - method:MyHV_Message_Details:setFromDictionary)");
    EXPECT_TRUE(std::regex_match(lines[0], mainLine)) << lines[0];
    const std::regex workerLine(
        R"(\n\[14:05:09\] thread:<Thread: 0x[0-9a-f]+>\{number = \d+, name = worker\} - method:MyHV_Conversation:getJson:)");
    EXPECT_TRUE(std::regex_match(lines[1], workerLine)) << lines[1];
}

TEST_F(TraceLine, TimeIsLocal) {
    // Three hours west of UTC, 01:02:03 becomes 22:02:03 on the previous day, so a line written in
    // UTC would fail.
    pf::setCurrentTimeZone(pf::TimeZone::fixed(-3 * 3600));
    setNow(utc(2025, 3, 7, 1, 2, 3));
    testing_support::LogCapture capture;
    MyHV_Utils::logCurrentMethod("X:y");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("\n[22:02:03] thread:", 0), 0u) << capture.lines()[0];
}

TEST(Utils, GenericErrorHasEmptyDomainAndNoText) {
    EXPECT_EQ(MyHV_Utils::createGenericErrorWithCode(99), (pf::Error{"", 99, ""}));
    EXPECT_EQ(MyHV_Utils::createGenericErrorWithCode(0), pf::Error::generic(0));
}

// ---- null-or-empty test ---------------------------------------------------------------

TEST(Utils, IsStringEmptyOrNull) {
    struct Case {
        std::optional<std::string> text;
        bool expected;
    };
    // The word "null" counts as empty in any letter case, but just as the whole text. Nothing is
    // trimmed first, so a single blank, " null" and "null " all count as real content.
    const Case cases[] = {
        {std::nullopt, true}, {"", true},       {"null", true}, {"NULL", true},  {"nUlL", true}, {" ", false},
        {" null", false},     {"null ", false}, {"nul", false}, {"word", false}, {"0", false},   {"nulls", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MyHV_Utils::isStringEmptyOrNull(c.text), c.expected) << (c.text ? "\"" + *c.text + "\"" : "nothing");
        // Every case also runs as a Json value, with a missing text turned into Json null, so that
        // both forms of the function keep the same rule.
        Json asJson = c.text ? Json(*c.text) : Json(nullptr);
        EXPECT_EQ(MyHV_Utils::isStringEmptyOrNull(asJson), c.expected) << asJson.dump();
    }
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull(std::string("Null")));
    EXPECT_FALSE(MyHV_Utils::isStringEmptyOrNull(std::string(" ")));
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull("NULL"));
    // The cast fixes the argument type, so this checks a null C string and not another form of
    // null.
    EXPECT_TRUE(MyHV_Utils::isStringEmptyOrNull(static_cast<const char*>(nullptr)));
    // A number or an empty object is not an empty text, so neither a counter of 0 nor an empty
    // dictionary is reported as missing.
    EXPECT_FALSE(MyHV_Utils::isStringEmptyOrNull(Json(0)));
    EXPECT_FALSE(MyHV_Utils::isStringEmptyOrNull(Json::object()));
}

// ---- keep-old-value setters -------------------------------------------------------------

enum class Setter { String, Number, StringNotEmpty, NumberNot0 };

// Lets one table drive four setters with the same shape: each gets the new value and the old one
// and returns whichever is to be kept.
Json apply(Setter s, const Json& value, const Json& old) {
    switch (s) {
        case Setter::String:
            return MyHV_Utils::setCorrectValue_String(value, old);
        case Setter::Number:
            return MyHV_Utils::setCorrectValue_Number(value, old);
        case Setter::StringNotEmpty:
            return MyHV_Utils::setCorrectValue_String_NotEmpty(value, old);
        case Setter::NumberNot0:
            return MyHV_Utils::setCorrectValue_Number_Not0(value, old);
    }
    // Reached if the value matches none of the cases; it gives the function a result on that path.
    return nullptr;
}

TEST(Utils, KeepOldValueSetters) {
    // No case uses "OLD" as its new value, so the result shows clearly which side was kept. It is
    // a text even for the number setters, as the old value is simply handed back.
    const Json old = "OLD";
    struct Case {
        const char* what;
        Setter setter;
        Json value;
        bool takesNew;
    };
    // The plain setters reject null alone and do not check the type, so 12 passes as a string. The
    // not-empty one also rejects an empty text and "null" in any case. The not-0 one looks at the
    // whole-number value: 0.4, false and "abc" come to 0 and keep the old value. " 42abc" reads as
    // 42, so it is taken, still as the original text. A dictionary passes, which lets a server
    // time placeholder through.
    const Case cases[] = {
        {"string: absent keeps", Setter::String, nullptr, false},
        {"string: empty taken", Setter::String, "", true},
        {"string: null word taken", Setter::String, "null", true},
        {"string: number passes unchecked", Setter::String, 12, true},
        {"number: absent keeps", Setter::Number, nullptr, false},
        {"number: zero taken", Setter::Number, 0, true},
        {"number: text passes unchecked", Setter::Number, "1700000000000", true},
        {"not empty: absent keeps", Setter::StringNotEmpty, nullptr, false},
        {"not empty: empty keeps", Setter::StringNotEmpty, "", false},
        {"not empty: null keeps", Setter::StringNotEmpty, "null", false},
        {"not empty: NULL keeps", Setter::StringNotEmpty, "NULL", false},
        {"not empty: NuLl keeps", Setter::StringNotEmpty, "NuLl", false},
        {"not empty: blank taken", Setter::StringNotEmpty, " ", true},
        {"not empty: word taken", Setter::StringNotEmpty, "OPEN", true},
        {"not empty: number passes unchecked", Setter::StringNotEmpty, 0, true},
        {"not 0: absent keeps", Setter::NumberNot0, nullptr, false},
        {"not 0: zero keeps", Setter::NumberNot0, 0, false},
        {"not 0: float zero keeps", Setter::NumberNot0, 0.0, false},
        {"not 0: fraction below one keeps", Setter::NumberNot0, 0.4, false},
        {"not 0: false keeps", Setter::NumberNot0, false, false},
        {"not 0: text zero keeps", Setter::NumberNot0, "0", false},
        {"not 0: non-numeric text keeps", Setter::NumberNot0, "abc", false},
        {"not 0: timestamp taken", Setter::NumberNot0, 1700000000000, true},
        {"not 0: negative taken", Setter::NumberNot0, -3, true},
        {"not 0: numeric text taken as text", Setter::NumberNot0, " 42abc", true},
        {"not 0: dictionary passes unchecked", Setter::NumberNot0, Json{{".sv", "timestamp"}}, true},
    };
    for (const auto& c : cases) {
        Json result = apply(c.setter, c.value, old);
        EXPECT_EQ(result, c.takesNew ? c.value : old) << c.what;
    }
}

// ---- timestamps -------------------------------------------------------------------------

using Timestamps = FixedClock;

TEST_F(Timestamps, CurrentTimestampInMilliseconds) {
    setNow(1700000000123);
    EXPECT_EQ(MyHV_Utils::getCurrentTimestampNumber(), 1700000000123);
    EXPECT_EQ(MyHV_Utils::getCurrentTimestampString(), "1700000000123");
}

TEST(Utils, DateFromTimestampDropsTheRemainder) {
    // Dates are cut down to whole seconds and not rounded, so 1999 ms becomes 1000 and 999 becomes
    // 0. A timestamp turned into a date and back may therefore be up to 999 ms smaller.
    EXPECT_EQ(MyHV_Utils::getDateFromTimestamp(1999).millis, 1000);
    EXPECT_EQ(MyHV_Utils::getDateFromTimestamp(999).millis, 0);
    EXPECT_EQ(MyHV_Utils::getDateFromTimestamp(1700000000999).millis, 1700000000000);
}

// ---- relative time text ------------------------------------------------------------------

using RelativeTime = FixedClock;

TEST_F(RelativeTime, Table) {
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t date;
        int zoneOffset;
        const char* expected;
    };
    const std::int64_t morning = utc(2025, 3, 7, 10, 0, 0);
    const std::int64_t lateEvening = utc(2025, 3, 7, 23, 0, 0);
    // January 1, 2025 shows which year is printed. December 31, 2024 lies in the week that holds
    // January 1, so its week-based year is 2025 and the text ends in "/25". December 27 falls in
    // the week before and gives "/24".
    const std::int64_t newYear = utc(2025, 1, 1, 10, 0, 0);
    // The time stands alone for future dates, for dates up to 44,400 seconds (12 h 20 min) back,
    // and for older ones on the same day. From 10:00, 44,400 seconds back is 21:40 the evening
    // before and stays bare, while one second more gives "21:39 Mar 6". Older dates get the month
    // and day, or a full date when the year differs. Dates before 1970 or centuries ahead give an
    // empty text.
    const Case cases[] = {
        {"two minutes in the future", morning, morning + 120'000, 0, "10:02"},
        {"far in the future", morning, utc(2026, 8, 1, 7, 30), 0, "07:30"},
        {"44,400 s ago, previous day", morning, morning - 44'400'000, 0, "21:40"},
        {"44,401 s ago, previous day", morning, morning - 44'401'000, 0, "21:39 Mar 6"},
        {"13 h ago, same day", lateEvening, lateEvening - 13 * 3'600'000, 0, "10:00"},
        {"20 h ago, previous day", morning, morning - 20 * 3'600'000, 0, "14:00 Mar 6"},
        {"25 h ago", lateEvening, lateEvening - 25 * 3'600'000, 0, "22:00 Mar 6"},
        {"20 h ago, previous year (week-based year)", newYear, newYear - 20 * 3'600'000, 0, "14:00 31/12/25"},
        {"earlier last year", newYear, utc(2024, 12, 27, 8, 15), 0, "08:15 27/12/24"},
        {"same instant", morning, morning, 0, "10:00"},
        {"past the end of time", morning, std::numeric_limits<std::int64_t>::max(), 0, ""},
        {"before 1970", morning, -5'000, 0, ""},
        {"two centuries ahead", morning, morning + 200LL * 365 * 86'400'000, 0, ""},
        // 13.9 h ago: the same day in UTC, the previous day three hours east.
        {"zone decides the day, UTC", utc(2025, 3, 7, 22, 0), utc(2025, 3, 7, 22, 0) - 50'000'000, 0, "08:06"},
        {"zone decides the day, +3h", utc(2025, 3, 7, 22, 0), utc(2025, 3, 7, 22, 0) - 50'000'000, 3 * 3600,
         "11:06 Mar 7"},
    };
    for (const auto& c : cases) {
        setNow(c.now);
        // Set in every round, so the shifted zone of one case cannot carry over to the next. Three
        // hours east, 22:00 UTC is already 01:00 on March 8, which puts the same date on the
        // previous day.
        pf::setCurrentTimeZone(pf::TimeZone::fixed(c.zoneOffset));
        EXPECT_EQ(MyHV_Utils::timeFromNowToString(Date{c.date}), c.expected) << c.what;
    }
}

TEST_F(RelativeTime, NeverTimeOnlyAfterADay) {
    const std::int64_t nowMs = utc(2025, 6, 15, 23, 59, 0);
    setNow(nowMs);
    // Walks back from 25 to almost 49 hours in steps of seven minutes. A bare time such as "22:59"
    // has five characters, so any other length means that a date is shown with it. Without the
    // date, a reader would take the time for today's.
    for (int minutes = 0; minutes < 24 * 60; minutes += 7) {
        std::int64_t date = nowMs - 25 * 3'600'000 - minutes * 60'000;
        EXPECT_NE(MyHV_Utils::timeFromNowToString(Date{date}).size(), 5u) << minutes;
    }
}

TEST_F(RelativeTime, MonthNamesFollowTheLocale) {
    // The month name comes from the locale, "mag" for May, while the order of time, month and day
    // stays as in English.
    pf::setCurrentLocale(pf::Locale::withIdentifier("it_IT"));
    const std::int64_t nowMs = utc(2025, 5, 20, 10, 0);
    setNow(nowMs);
    EXPECT_EQ(MyHV_Utils::timeFromNowToString(Date{utc(2025, 5, 12, 9, 5)}), "09:05 mag 12");
}

using FixedFormats = FixedClock;

TEST_F(FixedFormats, SixPatterns) {
    // Hour, minute, day and month are all single digits, so the expected texts show where a zero
    // is added: "Aug 3" has none, while "03 Aug" and "03/08/25" do. The last two formats differ
    // just in the short and long month name.
    const Date d{utc(2025, 8, 3, 9, 7)};
    EXPECT_EQ(MyHV_Utils::minutesHours(d), "09:07");
    EXPECT_EQ(MyHV_Utils::hourDayMonth(d), "09:07 Aug 3");
    EXPECT_EQ(MyHV_Utils::hourDayMonthYear(d), "09:07 03/08/25");
    EXPECT_EQ(MyHV_Utils::dayMonthYear(d), "03/08/25");
    EXPECT_EQ(MyHV_Utils::dayMinutesHours(d), "03 Aug, 09:07");
    EXPECT_EQ(MyHV_Utils::dayLongMinutesHours(d), "03 August, 09:07");
}

// ---- default language, search copy --------------------------------------------------------

using DefaultLanguage = FixedClock;

TEST_F(DefaultLanguage, FirstPreferredLanguage) {
    struct Case {
        std::vector<std::string> languages;
        const char* expected;
    };
    // Only the first preferred language counts, and its region or script is ignored. A language
    // without a match gives "ENGLISH" at once: for "pt-BR" followed by "it-IT" the search does not
    // go on to Italian. An empty list gives "ENGLISH" too.
    const Case cases[] = {
        {{"en-US"}, "ENGLISH"},
        {{"it-IT"}, "ITALIAN"},
        {{"it"}, "ITALIAN"},
        {{"fr-CA"}, "FRENCH"},
        {{"de"}, "GERMAN"},
        {{"es-419"}, "SPANISH"},
        {{"pt-BR"}, "ENGLISH"},
        {{"zh-Hans-CN"}, "ENGLISH"},
        {{}, "ENGLISH"},
        {{"pt-BR", "it-IT"}, "ENGLISH"},
        {{"de-CH", "en-US"}, "GERMAN"},
    };
    for (const auto& c : cases) {
        pf::Locale locale = pf::Locale::withIdentifier("en_US");
        locale.preferredLanguages = c.languages;
        pf::setCurrentLocale(locale);
        // The check for an empty list protects the failure message, since reading element 0 of an
        // empty vector is undefined.
        EXPECT_EQ(MyHV_Utils::getDefaultLanguage(), c.expected) << (c.languages.empty() ? "" : c.languages[0]);
    }
}

TEST(Utils, TrimLowerString) {
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string("  Milano\n")), "milano");
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::nullopt), "");
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string("\t New York \r\n")), "new york");
    // Trimming and lowering work on Unicode characters, not just ASCII: the no-break space U+00A0
    // and the wide space U+3000 are removed, and Ü and Greek capitals are lowered. Blanks inside
    // the text, as in "new york", are kept.
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string("  ZÜRICH\u00A0")), "zürich");
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string("\u3000Ελλάδα")), "ελλάδα");
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string(" \n ")), "");
    // Malformed bytes are kept, not dropped or crashed on.
    EXPECT_EQ(MyHV_Utils::trimLowerString(std::string(" A\xff"
                                                      "B ")),
              "a\xff"
              "b");
}

// ---- SHA-256 and AES ------------------------------------------------------------------------

TEST(Utils, Sha256Hex) {
    // These are the well-known digests of the empty text and of "abc", written as 64 lower-case
    // hex digits.
    EXPECT_EQ(MyHV_Utils::sha256HashFor(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(MyHV_Utils::sha256HashFor("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The digest stops at a NUL character.
    EXPECT_EQ(MyHV_Utils::sha256HashFor(std::string("abc\0def", 7)), MyHV_Utils::sha256HashFor("abc"));
}

TEST(Utils, AesUsesHashedKeyAndIvTexts) {
    // Reference made with: key = ASCII of the first 32 hex digits of SHA-256("server-key"),
    // IV = ASCII of the first 16 hex digits of SHA-256("server-iv"), AES-256-CBC, PKCS#7.
    const std::vector<std::uint8_t> cipher = {0x5f, 0x28, 0x22, 0x8d, 0x89, 0x7b, 0x1b, 0x27,
                                              0x60, 0xc5, 0x61, 0x3d, 0x76, 0xa7, 0xc3, 0xa7};
    const std::string plain = "session-1234";
    // Decrypting fixed bytes ties the key derivation to data made elsewhere. A round trip alone
    // would still pass if both directions changed in the same way, and stored data would then no
    // longer be readable.
    auto decrypted = MyHV_Utils::AES256Decrypt(cipher, "server-key", "server-iv");
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(std::string(decrypted->begin(), decrypted->end()), plain);

    // The 12 characters get 4 bytes of padding, which makes exactly one 16-byte block. With a
    // fixed IV the output is the same each time, so it can be compared byte for byte.
    auto encrypted = MyHV_Utils::AES256Encrypt({plain.begin(), plain.end()}, "server-key", "server-iv");
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(*encrypted, cipher);
}

TEST(Utils, AesFailuresGiveNothing) {
    const std::vector<std::uint8_t> cipher = {0x5f, 0x28, 0x22, 0x8d, 0x89, 0x7b, 0x1b, 0x27,
                                              0x60, 0xc5, 0x61, 0x3d, 0x76, 0xa7, 0xc3, 0xa7};
    // CBC itself does not notice a wrong key; the failure shows when the padding of the result
    // does not fit. The outcome therefore belongs to these bytes and this key, and a different
    // pair has to be tried out before it is used here.
    EXPECT_FALSE(MyHV_Utils::AES256Decrypt(cipher, "wrong-key", "server-iv").has_value());
    // Ten bytes are not a whole number of 16-byte blocks, so they cannot be decrypted.
    EXPECT_FALSE(MyHV_Utils::AES256Decrypt({cipher.begin(), cipher.begin() + 10}, "server-key", "server-iv"));
    // PKCS#7 adds padding even to an empty text, so real output has at least one block and an
    // empty input is a failure, not an empty result.
    EXPECT_FALSE(MyHV_Utils::AES256Decrypt({}, "server-key", "server-iv").has_value());
}

}  // namespace
