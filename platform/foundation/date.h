#pragma once
// Dates, the clock, locale and time zone.
//
// A Date is a point in time in milliseconds since 1970 UTC (sub-millisecond
// precision is not needed anywhere). The clock, locale and time zone are
// process-wide and injectable so tests can fix them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pf {

struct Date {
    std::int64_t millis = 0;  // since 1970-01-01 UTC
    static Date fromMillis(std::int64_t ms) { return Date{ms}; }
    static Date fromSeconds(double s) { return Date{static_cast<std::int64_t>(s * 1000.0)}; }
    double secondsSince1970() const { return static_cast<double>(millis) / 1000.0; }
    auto operator<=>(const Date&) const = default;
};

// Current time. Tests may replace the source; an empty function restores the system clock.
Date now();
void setNowSource(std::function<Date()> source);

// Locale: identifier such as "en_US" or "it_IT"; preferred languages such as
// {"en-US", "it-IT"}. Default: derived from LANG/LC_ALL, else "en_US".
struct Locale {
    std::string identifier = "en_US";
    std::vector<std::string> preferredLanguages{"en-US"};

    // A locale whose only preferred language is the identifier's ("it_IT" -> "it-IT").
    static Locale withIdentifier(std::string identifier);
    // "it_IT" -> "it-IT".
    static std::string languageTagFor(const std::string& identifier);
    // "it" of "it_IT"; the region ("IT"), or the language's usual one when absent.
    std::string languageCode() const;
    std::string regionCode() const;
};
Locale currentLocale();
void setCurrentLocale(Locale locale);

// Time zone as a fixed offset from UTC in seconds, or the system's local zone.
struct TimeZone {
    bool useSystem = true;
    int offsetSeconds = 0;
    static TimeZone system() { return TimeZone{true, 0}; }
    static TimeZone fixed(int offsetSeconds) { return TimeZone{false, offsetSeconds}; }
};
TimeZone currentTimeZone();
void setCurrentTimeZone(TimeZone tz);

// Broken-down local time of a date in the current (or given) zone.
struct CivilTime {
    int year, month /*1-12*/, day, hour, minute, second, millisecond, weekday /*0=Sunday*/;
};
CivilTime toCivil(Date date, const TimeZone& tz);
CivilTime toCivil(Date date);  // current zone
// Start of the calendar day (Gregorian) containing date, in the current (or given) zone.
Date startOfDay(Date date);
Date startOfDay(Date date, const TimeZone& tz);
// The week-based year of date ("Y"), by the week rules of the locale's region:
// Monday-first weeks with at least 4 days in the year's first week across most
// of Europe (ISO 8601), Sunday-first weeks with 1 day in the US and similar.
int weekBasedYear(Date date, const Locale& locale, const TimeZone& tz);

// Formats a date with a Unicode (ICU-style) pattern: supports the letters
// y, Y (week-based year), M/MM/MMM/MMMM, d/dd, H/HH, h/hh, m/mm, s/ss, S, a, E/EEEE
// (also L, k, K) and quoted literals, with month and weekday names of the current locale
// (English, Italian, French, German, Spanish; others fall back to English).
std::string formatDate(Date date, const std::string& pattern);
std::string formatDate(Date date, const std::string& pattern, const Locale& locale, const TimeZone& tz);

}  // namespace pf
