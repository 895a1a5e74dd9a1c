/*
 * Checks pf's date formatting, civil-time conversion, start of day and locale identifiers. The
 * format table passes locale and zone explicitly, while the DateSettings tests go through the
 * current locale, zone and clock, shared settings that their fixture puts back. Instants are built
 * from UTC fields by one helper, so the expected values do not depend on the machine's own zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/foundation/date.h"

using namespace pf;

namespace {

// Milliseconds of a UTC civil time.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where mktime
    // would apply the local zone; instants before 1970 come out negative.
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&t)) * 1000 + ms;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits or underscores.
struct FormatCase {
    const char* name;
    std::int64_t millis;
    int offsetSeconds;
    const char* locale;
    const char* pattern;
    const char* expected;
};

class DateFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DateFormat, Formats) {
    const auto& c = GetParam();
    EXPECT_EQ(formatDate(Date{c.millis}, c.pattern, Locale::withIdentifier(c.locale), TimeZone::fixed(c.offsetSeconds)),
              c.expected);
}

// Fixed offsets in seconds, positive east of UTC, with no daylight saving: kRome stays one hour
// ahead in summer too.
const int kRome = 3600;
const int kNewYork = -5 * 3600;

// Capital YY is the year the week belongs to, yy the calendar year. Monday 30 December 2024 opens
// ISO week 1 of 2025, so one pattern yields "25" and "2024"; Friday 1 January 2021 still lies in
// the last ISO week of 2020. The zone is applied before any field is read: 23:30 UTC on the 7th
// plus 3600 seconds is 00:30 on the 8th.
INSTANTIATE_TEST_SUITE_P(
    Table, DateFormat,
    ::testing::Values(
        FormatCase{"TimeOfDay", utc(2025, 3, 7, 14, 5, 9), 0, "en_US", "HH:mm:ss", "14:05:09"},
        FormatCase{"ZoneShiftsDay", utc(2025, 3, 7, 23, 30), kRome, "it_IT", "dd/MM HH:mm", "08/03 00:30"},
        FormatCase{"NegativeZone", utc(2025, 3, 7, 3, 0), kNewYork, "en_US", "d MMM HH", "6 Mar 22"},
        FormatCase{"ShortMonthEnglish", utc(2025, 9, 1, 8, 0), 0, "en_US", "HH:mm MMM d", "08:00 Sep 1"},
        FormatCase{"ShortMonthItalian", utc(2025, 5, 12, 8, 0), 0, "it_IT", "HH:mm MMM d", "08:00 mag 12"},
        FormatCase{"LongMonthFrench", utc(2025, 8, 3, 9, 7), 0, "fr_FR", "dd MMMM, HH:mm", "03 août, 09:07"},
        FormatCase{"LongMonthGerman", utc(2025, 3, 3), 0, "de_DE", "dd MMMM", "03 März"},
        FormatCase{"ShortMonthSpanish", utc(2025, 1, 3), 0, "es_ES", "dd MMM", "03 ene"},
        FormatCase{"UnknownLanguageIsEnglish", utc(2025, 1, 3), 0, "pt_BR", "MMMM EEEE", "January Friday"},
        FormatCase{"Weekdays", utc(2025, 1, 5), 0, "it_IT", "EEE EEEE", "dom domenica"},
        FormatCase{"TwelveHour", utc(2025, 1, 5, 0, 15), 0, "en_US", "h:mm a", "12:15 AM"},
        FormatCase{"TwelveHourAfternoon", utc(2025, 1, 5, 13, 15), 0, "en_US", "hh:mm a", "01:15 PM"},
        FormatCase{"Fraction", utc(2025, 1, 5, 0, 0, 1, 47), 0, "en_US", "ss.SSS S", "01.047 0"},
        FormatCase{"QuotedLiterals", utc(2025, 1, 5, 10), 0, "en_US", "'at' HH 'o''clock' ''", "at 10 o'clock '"},
        FormatCase{"YearForms", utc(2005, 6, 1), 0, "en_US", "y yy yyyy", "2005 05 2005"},
        FormatCase{"DayMonthYearShort", utc(2025, 6, 1), 0, "it_IT", "dd/MM/YY", "01/06/25"},
        // Week-based year around new year: ISO weeks in Italy, Sunday-first weeks in the US.
        FormatCase{"WeekYearIsoNextYear", utc(2024, 12, 30, 12), 0, "it_IT", "dd/MM/YY yyyy", "30/12/25 2024"},
        FormatCase{"WeekYearIsoStillOld", utc(2024, 12, 29, 12), 0, "it_IT", "YY", "24"},
        FormatCase{"WeekYearUsSundayWeek", utc(2024, 12, 29, 12), 0, "en_US", "YY", "25"},
        FormatCase{"WeekYearIsoPreviousYear", utc(2021, 1, 1, 12), 0, "it_IT", "HH:mm dd/MM/YY", "12:00 01/01/20"},
        FormatCase{"WeekYearUsSameYear", utc(2021, 1, 1, 12), 0, "en_US", "dd/MM/YY", "01/01/21"},
        FormatCase{"WeekYearFollowsZone", utc(2024, 12, 29, 23, 30), kRome, "it_IT", "dd/MM/YY", "30/12/25"},
        FormatCase{"BeforeEpoch", utc(1969, 12, 31, 23, 59, 59), 0, "en_US", "yyyy-MM-dd HH:mm:ss",
                   "1969-12-31 23:59:59"}),
    [](const auto& info) { return std::string(info.param.name); });

// Saves the current locale and zone before each test and puts them back afterwards, so a changed
// setting does not leak into later tests. The clock is reset by passing an empty source.
class DateSettings : public ::testing::Test {
protected:
    void SetUp() override {
        locale_ = currentLocale();
        tz_ = currentTimeZone();
    }
    void TearDown() override {
        setNowSource({});
        setCurrentLocale(locale_);
        setCurrentTimeZone(tz_);
    }
    Locale locale_;
    TimeZone tz_;
};

TEST_F(DateSettings, NowSourceIsInjectableAndRestorable) {
    setNowSource([] { return Date{42}; });
    EXPECT_EQ(now().millis, 42);
    setNowSource({});
    EXPECT_GT(now().millis, utc(2020, 1, 1));
}

TEST_F(DateSettings, FormatUsesCurrentLocaleAndZone) {
    setCurrentLocale(Locale::withIdentifier("de_DE"));
    setCurrentTimeZone(TimeZone::fixed(2 * 3600));
    // 23:00 UTC on 31 October plus two hours is 01:00 on 1 November, so day, month and hour all
    // depend on the current zone.
    EXPECT_EQ(formatDate(Date{utc(2025, 10, 31, 23, 0)}, "dd MMM HH"), "01 Nov. 01");
}

TEST_F(DateSettings, StartOfDayInFixedZone) {
    setCurrentTimeZone(TimeZone::fixed(kRome));
    // 23:30 UTC is already 00:30 on the 8th at this offset, and that day began at 23:00 UTC on the
    // 7th. One minute before that boundary, 22:59 UTC still belongs to the 7th, which began at
    // 23:00 UTC on the 6th.
    EXPECT_EQ(startOfDay(Date{utc(2025, 3, 7, 23, 30)}).millis, utc(2025, 3, 7, 23, 0));
    EXPECT_EQ(startOfDay(Date{utc(2025, 3, 7, 22, 59)}).millis, utc(2025, 3, 6, 23, 0));
    setCurrentTimeZone(TimeZone::fixed(kNewYork));
    // Five hours behind, 03:00 UTC is 22:00 on the 6th, a day that began at 05:00 UTC.
    EXPECT_EQ(startOfDay(Date{utc(2025, 3, 7, 3, 0)}).millis, utc(2025, 3, 6, 5, 0));
}

TEST_F(DateSettings, SystemZoneHonoursDaylightSaving) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; afterwards old serves only
    // to tell an unset TZ from an empty one.
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Rome", 1);
    // Makes the C library reread TZ; it is called again after the variable is restored.
    tzset();
    setCurrentTimeZone(TimeZone::system());
    // 30 March 2025: clocks jump from 02:00 to 03:00; the day starts at 23:00 UTC the day before.
    EXPECT_EQ(startOfDay(Date{utc(2025, 3, 30, 20, 0)}).millis, utc(2025, 3, 29, 23, 0));
    // The same UTC hour reads 22 in summer time and 21 in winter, so the offset has to be looked
    // up for each instant.
    EXPECT_EQ(toCivil(Date{utc(2025, 3, 30, 20, 0)}).hour, 22);
    EXPECT_EQ(toCivil(Date{utc(2025, 1, 30, 20, 0)}).hour, 21);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(DateCivil, WeekdayAndFields) {
    CivilTime c = toCivil(Date{utc(2000, 2, 29, 13, 14, 15, 16)}, TimeZone::fixed(0));
    EXPECT_EQ(c.year, 2000);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.hour, 13);
    EXPECT_EQ(c.minute, 14);
    EXPECT_EQ(c.second, 15);
    EXPECT_EQ(c.millisecond, 16);
    EXPECT_EQ(c.weekday, 2);  // Tuesday
    // One millisecond before the epoch is 23:59:59.999 of the previous day; a plain remainder
    // would give -1 here.
    EXPECT_EQ(toCivil(Date{-1}, TimeZone::fixed(0)).millisecond, 999);
}

// The region is found even behind a script part, as in zh_Hans_CN, and a bare "fr" still yields
// "FR". Preferred languages use a hyphen where the identifier has an underscore.
TEST(DateLocale, IdentifierParts) {
    EXPECT_EQ(Locale::withIdentifier("it_IT").preferredLanguages, std::vector<std::string>{"it-IT"});
    EXPECT_EQ(Locale::withIdentifier("zh_Hans_CN").regionCode(), "CN");
    EXPECT_EQ(Locale::withIdentifier("fr").regionCode(), "FR");
    EXPECT_EQ(Locale::withIdentifier("de_AT").languageCode(), "de");
}

}  // namespace
