/*
 * Converts JSON values of unknown kind into strings and 64-bit integers, giving an empty or zero
 * result where the kind does not fit. The integer path branches on the stored kind in int64 and
 * hands fractions to fromDouble and texts to fromText, which both saturate at the 64-bit limits.
 * The string path is either strict (text, isText) or renders other kinds as JSON (formatted, and
 * keyText through it).
 */
#include "model/MyHV_Json.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace MyHV_Json {

const std::string& text(const pf::Json& value) {
    // Static, because the returned reference must outlive the call.
    static const std::string empty;
    return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

// A value that is no text never matches, even when the expected text is empty.
bool isText(const pf::Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

namespace {

std::int64_t fromDouble(double d) {
    if (std::isnan(d)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    // The maximum, 2^63 - 1, rounds up to 2^63 as a double, so d equal to hi must clamp too:
    // casting 2^63 is undefined.
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (d <= lo) return std::numeric_limits<std::int64_t>::min();
    if (d >= hi) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

std::int64_t fromText(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Accumulate as a negative number so that the minimum fits; saturate on overflow.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        int digit = s[i] - '0';
        // With acc at -922337203685477580, digit 8 passes and gives exactly the minimum; digit 9
        // moves the bound to -922337203685477579 and is flagged.
        if (acc < (min + digit) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (overflow) return negative ? min : std::numeric_limits<std::int64_t>::max();
    if (negative) return acc;
    // "9223372036854775808" without a minus ends at min, whose negation does not fit, so it
    // becomes the maximum.
    return acc == min ? std::numeric_limits<std::int64_t>::max() : -acc;
}

}  // namespace

std::int64_t int64(const pf::Json& value) {
    switch (value.type()) {
        case pf::Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case pf::Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        case pf::Json::value_t::number_float:
            return fromDouble(value.get<double>());
        case pf::Json::value_t::string:
            return fromText(value.get_ref<const std::string&>());
        case pf::Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            return 0;
    }
}

std::string formatted(const pf::Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_null()) return {};
    // Invalid UTF-8 is replaced here, where the default handler would throw.
    return value.dump(-1, ' ', false, pf::Json::error_handler_t::replace);
}

std::string keyText(const pf::Json& id) {
    return formatted(id);
}

}  // namespace MyHV_Json
