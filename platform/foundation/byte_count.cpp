/*
 * Turns a signed byte count into display text using integer arithmetic only. It picks a unit by
 * magnitude, scales the count to an integer that includes the unit's fraction digits, and splits
 * that into whole part and fraction.
 */
#include "platform/foundation/byte_count.h"

namespace pf {
namespace {

using U128 = unsigned __int128;

std::string toDecimal(U128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

U128 pow10(int n) {
    U128 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// value * 10^digits / divisor, halves to even.
U128 scaledRounded(U128 value, int digits, U128 divisor) {
    // Needs 128 bits: a count near 2^63 times 100 does not fit in 64.
    const U128 num = value * pow10(digits);
    U128 q = num / divisor;
    const U128 r = num % divisor;
    // On an exact half only an odd quotient goes up: 12500 bytes give 12 KB, 13500 give 14 KB.
    if (r * 2 > divisor || (r * 2 == divisor && (q & 1) != 0)) ++q;
    return q;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Adding 1 before negating avoids overflow for the smallest int64, whose magnitude has no
    // positive int64.
    const U128 magnitude = negative ? static_cast<U128>(-(bytes + 1)) + 1 : static_cast<U128>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude == 1) return sign + "1 byte";
    if (magnitude < 1000) return sign + toDecimal(magnitude) + " bytes";

    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int kDigits[] = {0, 1, 2, 2, 2, 2};
    constexpr int kLast = 5;
    int unit = 0;
    while (unit < kLast && magnitude >= pow10(3 * (unit + 2))) ++unit;
    U128 scaled = scaledRounded(magnitude, kDigits[unit], pow10(3 * (unit + 1)));
    // Rounding up to 1000 of a unit reads as 1 of the next one.
    if (unit < kLast && scaled >= 1000 * pow10(kDigits[unit])) {
        // 999999 bytes round to 1000 KB, so they are scaled again as megabytes: 10 tenths, shown
        // as "1 MB".
        ++unit;
        scaled = scaledRounded(magnitude, kDigits[unit], pow10(3 * (unit + 1)));
    }
    const U128 scale = pow10(kDigits[unit]);
    std::string text = toDecimal(scaled / scale);
    std::string fraction = toDecimal(scaled % scale);
    if (kDigits[unit] > 0) {
        // Puts back leading zeros lost in toDecimal: 1050000000 bytes scale to 105, whose fraction
        // "5" must become "05" for "1.05 GB".
        fraction.insert(fraction.begin(), static_cast<std::size_t>(kDigits[unit]) - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
    }
    return sign + text + " " + kUnits[unit];
}

}  // namespace pf
