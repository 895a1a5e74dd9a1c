#pragma once
// The data layer's toolbox: trace line, generic error, keep-old-value setters,
// timestamps, relative time texts, date formats, default language, search
// copies, SHA-256 and AES-256-CBC for the live-stream endpoints.
//
// Stateless; every operation is safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

class MyHV_Utils {
public:
    MyHV_Utils() = delete;

    // Writes "\n[HH:mm:ss] thread:<thread> - method:<label>" to the log sink.
    static void logCurrentMethod(const std::string& label);
    static pf::Error createGenericErrorWithCode(std::int64_t code);

    // YES for nothing (null JSON / nullopt), "" and "null" in any case; no trimming.
    static bool isStringEmptyOrNull(const std::optional<std::string>& text);
    static bool isStringEmptyOrNull(const pf::Json& value);  // non-strings other than null: NO
    // Plain texts would convert to both of the above.
    static bool isStringEmptyOrNull(const std::string& text);
    static bool isStringEmptyOrNull(const char* text);  // nullptr: YES

    // Keep-old-value setters: value first (null = absent), old value second.
    static pf::Json setCorrectValue_String(const pf::Json& value, const pf::Json& old);
    static pf::Json setCorrectValue_Number(const pf::Json& value, const pf::Json& old);
    static pf::Json setCorrectValue_String_NotEmpty(const pf::Json& value, const pf::Json& old);
    static pf::Json setCorrectValue_Number_Not0(const pf::Json& value, const pf::Json& old);

    static std::string getCurrentTimestampString();
    static std::int64_t getCurrentTimestampNumber();
    static pf::Date getDateFromTimestamp(std::int64_t millis);

    // Within a century of now, and not before 1970: a time another member wrote may be anything.
    static bool isPlausibleDate(pf::Date date);
    // "" for a date that is not plausible.
    static std::string timeFromNowToString(pf::Date date);
    static std::string minutesHours(pf::Date date);         // "HH:mm"
    static std::string hourDayMonth(pf::Date date);         // "HH:mm MMM d"
    static std::string hourDayMonthYear(pf::Date date);     // "HH:mm dd/MM/YY"
    static std::string dayMonthYear(pf::Date date);         // "dd/MM/YY"
    static std::string dayMinutesHours(pf::Date date);      // "dd MMM, HH:mm"
    static std::string dayLongMinutesHours(pf::Date date);  // "dd MMMM, HH:mm"

    static std::string getDefaultLanguage();
    static std::string trimLowerString(const std::optional<std::string>& text);

    static std::string sha256HashFor(const std::string& text);
    // Return nothing on any cipher error (wrong key, corrupt input, bad padding).
    static std::optional<std::vector<std::uint8_t>> AES256Decrypt(const std::vector<std::uint8_t>& data,
                                                                  const std::string& key, const std::string& iv);
    static std::optional<std::vector<std::uint8_t>> AES256Encrypt(const std::vector<std::uint8_t>& data,
                                                                  const std::string& key, const std::string& iv);
};
