/*
 * Turns millisecond timestamps into local calendar fields and formatted text, and holds the clock
 * source, locale and time zone that the shorter overloads fall back on. Those three settings sit
 * in one mutex-guarded object, and readers take copies out of it. A formatting call splits the
 * locale identifier into language and region, finds the zone's UTC offset for the instant,
 * converts the shifted milliseconds to a day number and civil date, then walks the pattern. The
 * day-number arithmetic also carries the start-of-day and week-based-year calculations. No setup
 * call is needed: the locale is read from the environment on first use unless one was set before.
 */
#include "platform/foundation/date.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

namespace pf {
namespace {

// ---- process-wide settings ------------------------------------------------------

struct Settings {
    // Guards the three fields below. It is not recursive, so code holding it must not call back
    // into the getters or setters here.
    std::mutex mutex;
    // Null means the system clock. Shared ownership lets now() keep a source alive while it runs,
    // even if another thread replaces it.
    std::shared_ptr<const std::function<Date()>> nowSource;
    // Null until the first currentLocale() or setCurrentLocale().
    std::shared_ptr<const Locale> locale;
    TimeZone timeZone = TimeZone::system();
};

// The object is created on the first call, which the language makes safe against concurrent first
// callers, and is never freed.
Settings& settings() {
    static auto* s = new Settings();  // used by threads that may outlive static destruction
    return *s;
}

// The cast cuts off anything finer than a millisecond, the resolution of Date.
Date systemNow() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration_cast<std::chrono::milliseconds>(d).count()};
}

// "it_IT.UTF-8@euro" -> "it_IT"; "C", "POSIX" and empty -> "".
std::string identifierFromPosix(const char* value) {
    // Null is accepted because firstSetEnv() returns it when no variable is set.
    if (!value || !*value) return {};
    std::string id(value);
    if (auto cut = id.find_first_of(".@"); cut != std::string::npos) id.erase(cut);
    if (id == "C" || id == "POSIX") return {};
    return id;
}

// Returns the first variable that is set and not empty, so the order of the list is the order of
// precedence. The pointer belongs to the environment; callers copy from it at once.
const char* firstSetEnv(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) return v;
    return nullptr;
}

// LC_TIME comes before LANG, so a user with LANG=en_US and LC_TIME=it_IT gets Italian dates. With
// no usable identifier the default Locale is returned straight away and LANGUAGE is not looked at.
Locale localeFromEnvironment() {
    std::string id = identifierFromPosix(firstSetEnv({"LC_ALL", "LC_TIME", "LANG"}));
    if (id.empty()) return Locale{};
    Locale locale = Locale::withIdentifier(id);
    // LANGUAGE is the user's ordered list of message languages ("it:en_GB").
    if (const char* list = std::getenv("LANGUAGE"); list && *list && std::getenv("LC_ALL") == nullptr) {
        std::vector<std::string> langs;
        std::string_view rest(list);
        // Takes one colon-separated item per pass and keeps the user's order. Empty items and "C"
        // are dropped: "it::C:en_GB" gives {"it", "en-GB"}.
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string item = identifierFromPosix(std::string(rest.substr(0, colon)).c_str());
            if (!item.empty()) langs.push_back(Locale::languageTagFor(item));
            // Without a colon this was the last item; going on would compute npos + 1, which wraps
            // to 0, and the loop would not advance.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // If nothing usable was listed, the single language set by withIdentifier() stays.
        if (!langs.empty()) locale.preferredLanguages = std::move(langs);
    }
    // The identifier still comes from the LC_ALL, LC_TIME or LANG value; LANGUAGE changes just the
    // preferred languages.
    return locale;
}

// ---- calendar arithmetic (proleptic Gregorian) ------------------------------------

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, which would put instants just before 1970 on the wrong day.
    // For a = -1 and b = 86400000 the quotient is 0 and the correction makes it -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from 1 March, so January and February belong to the year before and the
    // leap day comes last, where it shifts no other month.
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. The factor 153/5 reproduces the 31/30-day pattern of
    // the months from March on: for 1 January it is (153 * 10 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era 4
    // and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil(), through the same March-based years and 400-year eras. The floor
// division keeps doe within 0 to 146096 for days before 1970 too.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365, so the last day of a leap year does not
    // spill into the next one. For day 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Uses m, so it must come after the month is set: January and February go back to the
    // following calendar year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int weekdayFromDays(std::int64_t z) {  // 0 = Sunday; 1970-01-01 was a Thursday
    // The remainder can be as low as -6, and adding 11 (7 plus Thursday's 4) keeps the sum
    // positive. Day 0 gives 4, day -1 gives 10 % 7 = 3, a Wednesday.
    return static_cast<int>(((z % 7) + 11) % 7);
}

// Offset from UTC, in seconds, of the zone at the given instant.
int offsetAt(Date date, const TimeZone& tz) {
    if (!tz.useSystem) return tz.offsetSeconds;
    // Rounds down so that -1 ms falls in second -1, not in second 0.
    std::time_t t = static_cast<std::time_t>(floorDiv(date.millis, 1000));
    std::tm local{};
    // If the system cannot convert the time, the instant is treated as UTC.
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

// Shifts the instant by the offset and then reads it as if it were UTC. With offset 0, -1 ms
// becomes day -1 with 86399999 ms elapsed, which is 1969-12-31 23:59:59.999.
CivilTime civilAt(Date date, int offsetSeconds) {
    const std::int64_t localMillis = date.millis + static_cast<std::int64_t>(offsetSeconds) * 1000;
    const std::int64_t days = floorDiv(localMillis, 86'400'000);
    const std::int64_t msOfDay = localMillis - days * 86'400'000;
    CivilTime c{};
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(msOfDay / 3'600'000);
    c.minute = static_cast<int>(msOfDay / 60'000 % 60);
    c.second = static_cast<int>(msOfDay / 1000 % 60);
    c.millisecond = static_cast<int>(msOfDay % 1000);
    c.weekday = weekdayFromDays(days);
    return c;
}

// ---- locale data ------------------------------------------------------------------

struct Names {
    std::array<const char*, 12> monthsShort;
    std::array<const char*, 12> monthsLong;
    std::array<const char*, 7> weekdaysShort;  // Sunday first
    std::array<const char*, 7> weekdaysLong;
    const char* am;
    const char* pm;
};

const Names kEnglish{{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
                     {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
                      "November", "December"},
                     {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
                     {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
                     "AM",
                     "PM"};

const Names kItalian{{"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"},
                     {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
                      "ottobre", "novembre", "dicembre"},
                     {"dom", "lun", "mar", "mer", "gio", "ven", "sab"},
                     {"domenica", "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato"},
                     "AM",
                     "PM"};

const Names kFrench{{"janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.", "oct.", "nov.", "déc."},
                    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
                     "novembre", "décembre"},
                    {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."},
                    {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"},
                    "AM",
                    "PM"};

const Names kGerman{{"Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.", "Nov.", "Dez."},
                    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
                     "November", "Dezember"},
                    {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."},
                    {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"},
                    "AM",
                    "PM"};

const Names kSpanish{{"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sept", "oct", "nov", "dic"},
                     {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
                      "noviembre", "diciembre"},
                     {"dom", "lun", "mar", "mié", "jue", "vie", "sáb"},
                     {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"},
                     "a. m.",
                     "p. m."};

// Expects the lower-case code that splitIdentifier() produces. The tables live as long as the
// process, so the reference can be kept.
const Names& namesFor(const std::string& language) {
    if (language == "it") return kItalian;
    if (language == "fr") return kFrench;
    if (language == "de") return kGerman;
    if (language == "es") return kSpanish;
    return kEnglish;
}

// Week rules of the locale's region, as the Gregorian calendar applies them to
// the week-based year: the first day of the week and the minimal number of days
// of the year's first week.
struct WeekRules {
    int firstWeekday;  // 0 = Sunday
    int minimalDays;
};

// Expects an upper-case region. A region in neither list, including the "001" of an unlisted
// language, gets Monday-first weeks where the week containing 1 January is week 1.
WeekRules weekRulesFor(const std::string& region) {
    static constexpr std::string_view kSundayFirst[] = {"US", "CA", "MX", "BR", "JP", "IL", "PH", "ZA", "IN",
                                                        "KR", "TW", "HK", "SA", "PE", "CO", "VE", "AR"};
    static constexpr std::string_view kIsoWeeks[] = {"AD", "AT", "AX", "BE", "BG", "CH", "CZ", "DE", "DK", "EE", "ES",
                                                     "FI", "FJ", "FO", "FR", "GB", "GF", "GG", "GI", "GP", "GR", "HU",
                                                     "IE", "IM", "IS", "IT", "JE", "LI", "LT", "LU", "MC", "MQ", "NL",
                                                     "NO", "PL", "PT", "RE", "RU", "SE", "SJ", "SK", "SM", "VA"};
    for (auto r : kIsoWeeks)
        if (region == r) return {1, 4};
    for (auto r : kSundayFirst)
        if (region == r) return {0, 1};
    return {1, 1};
}

// Matters for the week rules: plain "en" counts weeks as in the US, plain "de" as in Germany.
std::string defaultRegionFor(const std::string& language) {
    if (language == "en") return "US";
    if (language == "it") return "IT";
    if (language == "fr") return "FR";
    if (language == "de") return "DE";
    if (language == "es") return "ES";
    return "001";
}

// Language and region of an identifier such as "en_US", "zh_Hans_CN" or "it".
void splitIdentifier(const std::string& id, std::string& language, std::string& region) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : id) {
        if (ch == '_' || ch == '-') {
            parts.push_back(cur);
            cur.clear();
        } else if (ch == '@' || ch == '.') {
            break;
        } else {
            cur += ch;
        }
    }
    // The last part has no separator after it, so it is added here; this also means there is at
    // least one part, possibly empty.
    parts.push_back(cur);
    language = parts.empty() ? std::string() : parts[0];
    for (char& ch : language) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    region.clear();
    // Starts after the language so that "it" is not taken for a region. Parts of other lengths,
    // such as the script "Hans", are passed over, and if several parts qualify the last one wins.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        bool twoLetters = p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) &&
                          std::isalpha(static_cast<unsigned char>(p[1]));
        bool threeDigits = p.size() == 3 && std::isdigit(static_cast<unsigned char>(p[0]));
        if (twoLetters || threeDigits) {
            region = p;
            for (char& ch : region) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
    }
    if (region.empty()) region = defaultRegionFor(language);
}

// Day number (since 1970) on which week 1 of the given week-based year starts.
std::int64_t firstWeekStart(int year, const WeekRules& rules) {
    const std::int64_t jan1 = daysFromCivil(year, 1, 1);
    // Days to step back from 1 January to the first day of its week, 0 to 6. In 2025 it is a
    // Wednesday, so Monday-first weeks give (3 - 1 + 7) % 7 = 2.
    const int back = (weekdayFromDays(jan1) - rules.firstWeekday + 7) % 7;
    const std::int64_t start = jan1 - back;
    // Days of that week falling in the new year.
    const int inYear = 7 - back;
    // If too few days of that week lie in the new year, it belongs to the old one and week 1
    // starts seven days later. For 2025 with a minimum of 4, 7 - 2 = 5 days are enough and week 1
    // starts on 30 December 2024. For 2023, whose 1 January is a Sunday, 1 day is not, so it
    // starts on 2 January.
    return inYear >= rules.minimalDays ? start : start + 7;
}

// The result differs from the calendar year by at most one, near its ends. Under the {1, 4} rules
// 2024-12-30 belongs to 2025 and 2023-01-01 to 2022.
int weekBasedYear(const CivilTime& c, const WeekRules& rules) {
    const std::int64_t day = daysFromCivil(c.year, c.month, c.day);
    if (day >= firstWeekStart(c.year + 1, rules)) return c.year + 1;
    if (day < firstWeekStart(c.year, rules)) return c.year - 1;
    return c.year;
}

// The width is a minimum for the digits: longer numbers are not cut, and a minus sign is not
// counted, so -5 with width 3 gives "-005".
void appendPadded(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
}

void appendYear(std::string& out, int year, int count) {
    if (count == 2) {
        // Two letters mean the last two digits, as in 2024 to "24". The extra + 100 keeps the
        // result in 0 to 99 for negative years.
        appendPadded(out, ((year % 100) + 100) % 100, 2);
    } else {
        appendPadded(out, year, count);
    }
}

// First character of a UTF-8 name, upper-cased when it is ASCII.
std::string narrow(const char* name) {
    std::string s(name);
    if (s.empty()) return s;
    std::size_t len = 1;
    // The lead byte of a UTF-8 sequence tells its length, so a multi-byte letter is taken whole.
    // The unsigned cast is needed for the comparisons and for toupper().
    auto lead = static_cast<unsigned char>(s[0]);
    if (lead >= 0xF0)
        len = 4;
    else if (lead >= 0xE0)
        len = 3;
    else if (lead >= 0xC0)
        len = 2;
    std::string first = s.substr(0, len);
    // The Italian, French and Spanish tables are in lower case, so "gennaio" gives "G" here.
    if (len == 1) first[0] = static_cast<char>(std::toupper(lead));
    return first;
}

}  // namespace

// ---- clock -------------------------------------------------------------------------

Date now() {
    std::shared_ptr<const std::function<Date()>> source;
    {
        auto& s = settings();
        std::lock_guard lock(s.mutex);
        source = s.nowSource;
    }
    // Called after the lock is released, so a source may itself use the getters and setters of
    // this module without deadlocking. Several threads may be inside it at once.
    if (source && *source) return (*source)();
    return systemNow();
}

void setNowSource(std::function<Date()> source) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (source) {
        s.nowSource = std::make_shared<const std::function<Date()>>(std::move(source));
    } else {
        // An empty function is stored as null, which sends now() back to the system clock.
        s.nowSource.reset();
    }
}

// ---- locale ------------------------------------------------------------------------

std::string Locale::languageTagFor(const std::string& identifier) {
    std::string tag = identifier;
    if (auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.erase(cut);
    for (char& ch : tag)
        if (ch == '_') ch = '-';
    return tag;
}

Locale Locale::withIdentifier(std::string identifier) {
    Locale locale;
    // Must come before the next line, which moves the identifier away.
    locale.preferredLanguages = {languageTagFor(identifier)};
    locale.identifier = std::move(identifier);
    return locale;
}

std::string Locale::languageCode() const {
    std::string language, region;
    splitIdentifier(identifier, language, region);
    return language;
}

std::string Locale::regionCode() const {
    std::string language, region;
    splitIdentifier(identifier, language, region);
    return region;
}

// Reads the environment once, on the first call with no locale set; later changes to the variables
// are not seen. The caller gets its own copy, unaffected by setCurrentLocale().
Locale currentLocale() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (!s.locale) s.locale = std::make_shared<const Locale>(localeFromEnvironment());
    return *s.locale;
}

// Called before the first currentLocale(), this keeps the environment from being consulted at all.
void setCurrentLocale(Locale locale) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.locale = std::make_shared<const Locale>(std::move(locale));
}

// ---- time zone ---------------------------------------------------------------------

TimeZone currentTimeZone() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.timeZone;
}

void setCurrentTimeZone(TimeZone tz) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.timeZone = tz;
}

// The offset is looked up for this very instant, so with the system zone summer and winter dates
// each get their own.
CivilTime toCivil(Date date, const TimeZone& tz) {
    return civilAt(date, offsetAt(date, tz));
}

CivilTime toCivil(Date date) {
    return toCivil(date, currentTimeZone());
}

Date startOfDay(Date date) {
    return startOfDay(date, currentTimeZone());
}

// Finds the local date, takes its midnight as if it were UTC, and subtracts the zone's offset. A
// fixed offset needs one subtraction; the system zone needs the search below because its offset
// can change within the day.
Date startOfDay(Date date, const TimeZone& tz) {
    const CivilTime c = toCivil(date, tz);
    const std::int64_t midnightLocal = daysFromCivil(c.year, c.month, c.day) * 86'400'000;
    if (!tz.useSystem) return Date{midnightLocal - static_cast<std::int64_t>(tz.offsetSeconds) * 1000};
    // The zone's offset at midnight may differ from the one at the date (a
    // daylight-saving change during the day); where midnight does not exist
    // the day starts at the first instant after the gap.
    std::int64_t guess = midnightLocal - static_cast<std::int64_t>(offsetAt(date, tz)) * 1000;
    // Example: a zone goes from +1 h to +2 h at 01:00 UTC. From noon the first guess uses +2 h and
    // gives 22:00 UTC, where the offset is +1 h; the next guess, 23:00 UTC, repeats itself and
    // ends the loop. When midnight is skipped two guesses can alternate for ever, hence the limit
    // of three passes.
    for (int i = 0; i < 3; ++i) {
        std::int64_t next = midnightLocal - static_cast<std::int64_t>(offsetAt(Date{guess}, tz)) * 1000;
        if (next == guess) break;
        guess = next;
    }
    CivilTime g = toCivil(Date{guess}, tz);
    if (g.day != c.day) {
        // Landed on the previous day (a gap at midnight): move to the gap's end.
        std::int64_t lo = guess, hi = date.millis;
        // Bisects with lo on the previous day and hi on the wanted one, which holds at the start
        // because hi is the date itself. It stops once they are at most one second apart.
        while (hi - lo > 1000) {
            std::int64_t mid = lo + (hi - lo) / 2;
            if (toCivil(Date{mid}, tz).day == c.day)
                hi = mid;
            else
                lo = mid;
        }
        guess = hi - hi % 1000;
        if (toCivil(Date{guess}, tz).day != c.day) guess = hi;
    }
    return Date{guess};
}

// Just the region part of the locale matters here; the language counts only when the identifier
// names no region and its usual one is used.
int weekBasedYear(Date date, const Locale& locale, const TimeZone& tz) {
    return weekBasedYear(toCivil(date, tz), weekRulesFor(locale.regionCode()));
}

// ---- formatting --------------------------------------------------------------------

std::string formatDate(Date date, const std::string& pattern) {
    // Locale and zone are copied before formatting starts, so a change made by another thread
    // meanwhile does not mix into the result.
    return formatDate(date, pattern, currentLocale(), currentTimeZone());
}

std::string formatDate(Date date, const std::string& pattern, const Locale& locale, const TimeZone& tz) {
    std::string language, region;
    splitIdentifier(locale.identifier, language, region);
    const Names& names = namesFor(language);
    const CivilTime c = toCivil(date, tz);

    std::string out;
    out.reserve(pattern.size() + 16);
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    // Each pass consumes a quoted section, one literal byte, or a whole run of the same letter.
    // For example "HH 'o''clock'" at 09:05 gives "09 o'clock".
    while (i < n) {
        const char ch = pattern[i];
        if (ch == '\'') {
            // '' is a literal quote; 'text' is literal text ('' inside it is a quote).
            if (i + 1 < n && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            ++i;
            // A quote that is never closed makes the rest of the pattern literal.
            while (i < n) {
                if (pattern[i] == '\'') {
                    if (i + 1 < n && pattern[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pattern[i++];
            }
            continue;
        }
        // Tests ASCII ranges directly, so the bytes of UTF-8 text in a pattern are copied
        // unchanged and the C locale has no influence.
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) {
            out += ch;
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && pattern[i + run] == ch) ++run;
        // Moves past the run before the switch, so no case has to advance the index.
        i += run;
        const int count = static_cast<int>(run);
        switch (ch) {
            case 'y':
                appendYear(out, c.year, count);
                break;
            case 'Y':
                // Near New Year this can differ from 'y': in an Italian locale 2024-12-30 gives
                // 2025 for "YYYY" and 2024 for "yyyy".
                appendYear(out, weekBasedYear(c, weekRulesFor(region)), count);
                break;
            case 'M':
            case 'L':
                if (count <= 2)
                    appendPadded(out, c.month, count);
                else if (count == 3)
                    out += names.monthsShort[c.month - 1];
                else if (count == 4)
                    out += names.monthsLong[c.month - 1];
                else
                    out += narrow(names.monthsLong[c.month - 1]);
                break;
            case 'd':
                appendPadded(out, c.day, count);
                break;
            case 'H':
                appendPadded(out, c.hour, count);
                break;
            // The four hour letters differ in range: H is 0 to 23, k 1 to 24, h 1 to 12 and K 0 to
            // 11. Midnight is therefore 0, 24, 12 and 0, and 13:00 is 13, 13, 1 and 1.
            case 'k':
                appendPadded(out, c.hour == 0 ? 24 : c.hour, count);
                break;
            case 'h':
                appendPadded(out, c.hour % 12 == 0 ? 12 : c.hour % 12, count);
                break;
            case 'K':
                appendPadded(out, c.hour % 12, count);
                break;
            case 'm':
                appendPadded(out, c.minute, count);
                break;
            case 's':
                appendPadded(out, c.second, count);
                break;
            case 'S': {
                // Fraction of the second, truncated to `count` digits.
                std::string ms;
                // Padded to three digits first so that the leading zeros count: 7 ms is "007",
                // which gives "00" for SS and "00700" for SSSSS.
                appendPadded(ms, c.millisecond, 3);
                if (count <= 3)
                    out += ms.substr(0, count);
                else
                    out += ms + std::string(count - 3, '0');
                break;
            }
            case 'a':
                out += c.hour < 12 ? names.am : names.pm;
                break;
            case 'E':
                if (count <= 3)
                    out += names.weekdaysShort[c.weekday];
                else if (count == 4)
                    out += names.weekdaysLong[c.weekday];
                else
                    out += narrow(names.weekdaysLong[c.weekday]);
                break;
            default:
                // A letter without a meaning here is copied as written, with its full run, so it
                // shows up in the output.
                out.append(run, ch);
                break;
        }
    }
    return out;
}

}  // namespace pf
