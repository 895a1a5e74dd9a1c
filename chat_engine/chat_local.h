#pragma once
// The engine's texts: the string table "Chat" (resources/strings/chat, the
// current locale's language over English). A key without a text reads as itself.
#include <string>

#include <cstdint>

#include "platform/foundation/json.h"

namespace chat {

class ChatLocal {
public:
    static std::string translate(const std::string& key);
    // Reads the files again on the next use (after a change of locale).
    static void reload();
    // Replaces the table with this one object (tests); null restores the files.
    static void setTableOverride(pf::Json table);
};

// Relative time of a conversation list row (date in seconds since 1970).
std::string timeFromNowToStringFormattedForConversation(double date);
// Relative time of a "last seen" line.
std::string timeFromNowToString(double date);
// First letter of every word upper case (letters outside ASCII stay).
std::string capitalizedWords(const std::string& text);
// Whether date lies in yesterday, local time.
bool isYesterday(double date);
// Whole calendar days from the day of `from` to the day of `to` (local time).
std::int64_t daysBetweenDates(double from, double to);

// The relative-time texts of the chat screens under one name; each is the free function of the same name.
struct ChatStringUtil {
    static constexpr auto& timeFromNowToString = chat::timeFromNowToString;
    static constexpr auto& daysBetweenDates = chat::daysBetweenDates;
};

}  // namespace chat
