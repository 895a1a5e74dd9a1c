/*
 * Looks texts up in one process-wide table, loaded on first use, and builds the relative times of
 * the chat screens from them. A reload or an override only drops the loaded table under the mutex;
 * the next lookup builds the new one. Both relative times share the steps below 90 minutes and
 * then part, one into clock times and weekdays, the other into hours and a full date.
 */
#include "chat_engine/chat_local.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/foundation/date.h"
#include "platform/foundation/resources.h"
#include "platform/foundation/string_table.h"

namespace chat {

namespace {

// The mutex guards both fields. A null table means it is loaded at the next use; a null override_
// means it is loaded from the files.
struct Table {
    std::mutex mutex;
    std::shared_ptr<const pf::StringTable> table;
    pf::Json override_;
};

Table& chatTable() {
    static Table t;
    return t;
}

// Loads under the lock, so two threads never build the table twice. The shared pointer keeps a
// table alive for a lookup still using it when a reload drops it.
std::shared_ptr<const pf::StringTable> currentTable() {
    auto& t = chatTable();
    std::lock_guard lock(t.mutex);
    if (!t.table) {
        t.table = t.override_.is_null()
                      ? pf::StringTable::fromFolder(pf::resourcesFolder() + "/strings/chat",
                                                    pf::currentLocale().languageCode())
                      : std::make_shared<pf::StringTable>(t.override_);
    }
    return t.table;
}

pf::Date dateOf(double seconds) { return pf::Date::fromSeconds(seconds); }

double secondsAgo(double date) { return pf::now().secondsSince1970() - date; }

// The texts shared by both relative times below an hour and a half; empty above.
std::string recentText(double d) {
    // A date in the future gives a negative d and lands here too.
    if (d < 60) return ChatLocal::translate("FewSecondsAgoLKey");
    if (d < 120) return ChatLocal::translate("AboutAMinuteAgoLKey");
    // The cast cuts the fraction off: 150 seconds give 2 minutes, 3599 give 59.
    if (d < 3600) return std::to_string(static_cast<long long>(d / 60)) + " " + ChatLocal::translate("MinutesAgoLKey");
    if (d < 5400) return ChatLocal::translate("AboutAnHourAgoLKey");
    return {};
}

}  // namespace

std::string capitalizedWords(const std::string& text) {
    std::string out = text;
    bool atStart = true;
    for (char& c : out) {
        // The character functions are undefined for negative values, which a plain char may hold
        // for bytes above 127.
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u)) {
            atStart = true;
        } else {
            if (atStart && u < 0x80) c = static_cast<char>(std::toupper(u));
            atStart = false;
        }
    }
    return out;
}

std::string ChatLocal::translate(const std::string& key) { return currentTable()->localized(key); }

void ChatLocal::reload() {
    auto& t = chatTable();
    std::lock_guard lock(t.mutex);
    t.table.reset();
}

void ChatLocal::setTableOverride(pf::Json table) {
    auto& t = chatTable();
    std::lock_guard lock(t.mutex);
    t.override_ = std::move(table);
    t.table.reset();
}

// Counts calendar days, not hours: at 00:10 a date of 23:50 is yesterday after only 20 minutes.
bool isYesterday(double date) { return daysBetweenDates(date, pf::now().secondsSince1970()) == 1; }

std::int64_t daysBetweenDates(double from, double to) {
    // Whole days between the two local midnights; rounding absorbs a daylight-saving hour.
    auto a = pf::startOfDay(dateOf(from)).millis;
    auto b = pf::startOfDay(dateOf(to)).millis;
    // A day of 23 hours gives 82800000 / 86400000, about 0.96, and still counts as 1.
    return static_cast<std::int64_t>(std::llround(static_cast<double>(b - a) / 86400000.0));
}

std::string timeFromNowToStringFormattedForConversation(double date) {
    double d = secondsAgo(date);
    if (auto recent = recentText(d); !recent.empty()) return recent;
    if (d <= 86400) return isYesterday(date) ? ChatLocal::translate("yesterday") : pf::formatDate(dateOf(date), "HH:mm");
    // 518400 seconds are six days, short enough that a weekday name cannot mean the same day a
    // week earlier.
    if (d <= 518400) return isYesterday(date) ? ChatLocal::translate("yesterday") : pf::formatDate(dateOf(date), "EEEE");
    return pf::formatDate(dateOf(date), ChatLocal::translate("ShortDateFormat"));
}

std::string timeFromNowToString(double date) {
    double d = secondsAgo(date);
    if (auto recent = recentText(d); !recent.empty()) return recent;
    if (d <= 86400) return std::to_string(static_cast<long long>(d / 3600)) + " " + ChatLocal::translate("HoursAgoLKey");
    return capitalizedWords(pf::formatDate(dateOf(date), ChatLocal::translate("TimeToStringDateFormat")));
}

}  // namespace chat
