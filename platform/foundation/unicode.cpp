/*
 * Walks UTF-8 text one code point at a time to measure, cut, check, lower-case and trim it. The
 * walks share decode(), which returns at least one byte, so each loop advances. A malformed byte
 * comes back as U+FFFD with length 1; a real U+FFFD takes three bytes, and that length tells them
 * apart. Sizes are counted in UTF-16 units, but cuts fall on byte positions between decoded code
 * points.
 */
#include "platform/foundation/unicode.h"

#include <locale.h>
#include <clocale>
#include <cstdint>
#include <cwctype>

namespace pf::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A UTF-8 character-type locale for towlower_l; built once, never freed.
locale_t utf8CType() {
    // Null when neither locale is installed; toLower() then leaves letters outside ASCII
    // unchanged.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

std::size_t unitsOf(char32_t cp) {
    return cp >= 0x10000 ? 2 : 1;
}

}  // namespace

std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would pass U+10FFFF, so
    // they end in the malformed branch, as stray continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        cp = kReplacement;
        return 1;
    }
    // Checked before the loop reads ahead, which keeps s[pos + i] inside the text.
    if (pos + len > s.size()) {
        cp = kReplacement;
        return 1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On a wrong byte only
    // the lead is consumed, so C3 41 gives U+FFFD and then 'A'.
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            cp = kReplacement;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
        return 1;
    }
    return len;
}

// Takes cp unchecked: a surrogate would come out as three bytes that decode() rejects.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp;
        pos += decode(s, pos, cp);
        units += unitsOf(cp);
    }
    return units;
}

std::string utf16Prefix(std::string_view s, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        std::size_t len = decode(s, pos, cp);
        // Stops before a character that does not fit whole: "a" and U+1F600 with a limit of 2 give
        // "a", since the pair would bring the count to 3.
        if (units + unitsOf(cp) > maxUnits) break;
        units += unitsOf(cp);
        pos += len;
    }
    return std::string(s.substr(0, pos));
}

ByteRange utf16RangeToUtf8(std::string_view s, std::size_t location, std::size_t length) {
    // Saturates instead of wrapping, so a huge length means up to the end of the text.
    const std::size_t end = length > SIZE_MAX - location ? SIZE_MAX : location + length;
    std::size_t units = 0;
    std::size_t pos = 0;
    std::size_t startByte = s.size();
    bool startFound = false;
    // For "a", U+1F600, "b" with location 2 and length 1, the start lies inside the pair and moves
    // back to byte 1; the end, unit 3, is met at "b", byte 5, so the result is offset 1, length 4.
    while (pos < s.size()) {
        char32_t cp;
        std::size_t len = decode(s, pos, cp);
        // The start is tested before the end: an empty range can break out in the same round, and
        // its start must be set by then.
        std::size_t next = units + unitsOf(cp);
        // A start inside a pair moves back to the pair's first unit.
        if (!startFound && location < next) {
            startByte = pos;
            startFound = true;
        }
        // An end inside a pair moves forward past it.
        if (end <= units) break;
        units = next;
        pos += len;
    }
    if (!startFound) startByte = s.size();
    std::size_t endByte = pos;
    if (endByte < startByte) endByte = startByte;
    return ByteRange{startByte, endByte - startByte};
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, pos, cp);
        if (cp == kReplacement && len == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) return false;
        pos += len;
    }
    return true;
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const locale_t loc = utf8CType();
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, pos, cp);
        if (cp == kReplacement && len == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) {
            out += s[pos];  // malformed byte: kept as it is
        } else if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else {
            // towlower_l takes its locale as an argument, so the process locale neither matters
            // nor changes.
            char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
            encode(lower, out);
        }
        pos += len;
    }
    return out;
}

bool isWhitespaceOrNewline(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The run ends before the zero-width U+200B, which is therefore not trimmed.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t len = decode(s, begin, cp);
        if (!isWhitespaceOrNewline(cp)) break;
        begin += len;
    }
    // Scan forward to find the end of the last non-space code point.
    std::size_t end = begin;
    // Inner spaces move pos but not end: " a b " gives begin 1 and end 4, so "a b". Text of spaces
    // only leaves end at begin, an empty result.
    for (std::size_t pos = begin; pos < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, pos, cp);
        pos += len;
        if (!isWhitespaceOrNewline(cp)) end = pos;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace pf::unicode
