#include "model/MyHV_Utils.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/crypto/crypto.h"
#include "platform/foundation/log.h"
#include "platform/foundation/unicode.h"

namespace {

bool equalsNullIgnoringCase(const std::string& text) {
    if (text.size() != 4) return false;
    static constexpr char kNull[] = "null";
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kNull[i]) return false;
    return true;
}

// The integer value a number object reports: numbers truncate toward zero,
// booleans are 0 or 1, texts are read like a decimal integer prefix
// (leading blanks, an optional sign, digits; anything else reads as 0).
bool integerValueIsZero(const pf::Json& value) {
    switch (value.type()) {
        case pf::Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case pf::Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case pf::Json::value_t::number_float: {
            double d = value.get<double>();
            return std::isnan(d) || std::trunc(d) == 0.0;
        }
        case pf::Json::value_t::boolean:
            return !value.get<bool>();
        case pf::Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            std::size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
                if (s[i] != '0') return false;
            return true;
        }
        default:
            // Dictionaries and arrays have no integer value; they pass through
            // unchanged like any other kind the setters do not check.
            return false;
    }
}

bool isAbsent(const pf::Json& value) {
    return value.is_null() || value.is_discarded();
}

std::vector<std::uint8_t> asciiBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> aesKey(const std::string& key) {
    return asciiBytes(MyHV_Utils::sha256HashFor(key).substr(0, 32));
}

std::vector<std::uint8_t> aesIv(const std::string& iv) {
    return asciiBytes(MyHV_Utils::sha256HashFor(iv).substr(0, 16));
}

}  // namespace

void MyHV_Utils::logCurrentMethod(const std::string& label) {
    // Nearly every data-layer call traces; formatting costs more than the call itself.
    if (!pf::isLogEnabled()) return;
    std::string line = "\n[";
    line += pf::formatDate(pf::now(), "HH:mm:ss");
    line += "] thread:";
    line += pf::currentThreadDescription();
    line += " - method:";
    line += label;
    pf::logLine(line);
}

pf::Error MyHV_Utils::createGenericErrorWithCode(std::int64_t code) {
    return pf::Error::generic(code);
}

bool MyHV_Utils::isStringEmptyOrNull(const std::optional<std::string>& text) {
    return !text || text->empty() || equalsNullIgnoringCase(*text);
}

bool MyHV_Utils::isStringEmptyOrNull(const std::string& text) {
    return text.empty() || equalsNullIgnoringCase(text);
}

bool MyHV_Utils::isStringEmptyOrNull(const char* text) {
    return !text || isStringEmptyOrNull(std::string(text));
}

bool MyHV_Utils::isStringEmptyOrNull(const pf::Json& value) {
    if (isAbsent(value)) return true;
    if (!value.is_string()) return false;
    return isStringEmptyOrNull(std::optional<std::string>(value.get<std::string>()));
}

pf::Json MyHV_Utils::setCorrectValue_String(const pf::Json& value, const pf::Json& old) {
    return isAbsent(value) ? old : value;
}

pf::Json MyHV_Utils::setCorrectValue_Number(const pf::Json& value, const pf::Json& old) {
    return isAbsent(value) ? old : value;
}

pf::Json MyHV_Utils::setCorrectValue_String_NotEmpty(const pf::Json& value, const pf::Json& old) {
    return isStringEmptyOrNull(value) ? old : value;
}

pf::Json MyHV_Utils::setCorrectValue_Number_Not0(const pf::Json& value, const pf::Json& old) {
    if (isAbsent(value) || integerValueIsZero(value)) return old;
    return value;
}

std::string MyHV_Utils::getCurrentTimestampString() {
    return std::to_string(getCurrentTimestampNumber());
}

std::int64_t MyHV_Utils::getCurrentTimestampNumber() {
    return pf::now().millis;
}

pf::Date MyHV_Utils::getDateFromTimestamp(std::int64_t millis) {
    // Whole seconds only: the remainder is dropped, not rounded.
    return pf::Date::fromMillis((millis / 1000) * 1000);
}

bool MyHV_Utils::isPlausibleDate(pf::Date date) {
    constexpr std::int64_t kCentury = 100LL * 366 * 86'400'000;
    const std::int64_t now = pf::now().millis;
    return date.millis >= 0 && date.millis > now - kCentury && date.millis < now + kCentury;
}

std::string MyHV_Utils::timeFromNowToString(pf::Date date) {
    if (!isPlausibleDate(date)) return {};
    const pf::Date current = pf::now();
    const double elapsed = static_cast<double>(current.millis - date.millis) / 1000.0;
    if (elapsed <= 44400.0) return minutesHours(date);
    if (elapsed <= 86400.0 && date >= pf::startOfDay(current)) return minutesHours(date);
    if (pf::toCivil(date).year == pf::toCivil(current).year) return hourDayMonth(date);
    return hourDayMonthYear(date);
}

std::string MyHV_Utils::minutesHours(pf::Date date) {
    return pf::formatDate(date, "HH:mm");
}

std::string MyHV_Utils::hourDayMonth(pf::Date date) {
    return pf::formatDate(date, "HH:mm MMM d");
}

std::string MyHV_Utils::hourDayMonthYear(pf::Date date) {
    return pf::formatDate(date, "HH:mm dd/MM/YY");
}

std::string MyHV_Utils::dayMonthYear(pf::Date date) {
    return pf::formatDate(date, "dd/MM/YY");
}

std::string MyHV_Utils::dayMinutesHours(pf::Date date) {
    return pf::formatDate(date, "dd MMM, HH:mm");
}

std::string MyHV_Utils::dayLongMinutesHours(pf::Date date) {
    return pf::formatDate(date, "dd MMMM, HH:mm");
}

std::string MyHV_Utils::getDefaultLanguage() {
    const auto languages = pf::currentLocale().preferredLanguages;
    if (languages.empty()) return "ENGLISH";
    const std::string& first = languages.front();
    const std::string code = first.substr(0, first.find('-'));
    if (code == "en") return "ENGLISH";
    if (code == "it") return "ITALIAN";
    if (code == "fr") return "FRENCH";
    if (code == "de") return "GERMAN";
    if (code == "es") return "SPANISH";
    return "ENGLISH";
}

std::string MyHV_Utils::trimLowerString(const std::optional<std::string>& text) {
    if (!text) return "";
    return pf::unicode::trimWhitespaceAndNewlines(pf::unicode::toLower(*text));
}

std::string MyHV_Utils::sha256HashFor(const std::string& text) {
    // The digest covers the text up to a NUL character, should it contain one.
    return pf::crypto::sha256Hex(std::string_view(text.c_str()));
}

std::optional<std::vector<std::uint8_t>> MyHV_Utils::AES256Decrypt(const std::vector<std::uint8_t>& data,
                                                                   const std::string& key, const std::string& iv) {
    return pf::crypto::aes256CbcDecrypt(data, aesKey(key), aesIv(iv));
}

std::optional<std::vector<std::uint8_t>> MyHV_Utils::AES256Encrypt(const std::vector<std::uint8_t>& data,
                                                                   const std::string& key, const std::string& iv) {
    return pf::crypto::aes256CbcEncrypt(data, aesKey(key), aesIv(iv));
}
