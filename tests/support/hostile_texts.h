#pragma once
// Texts a member may write that are costly to shape and lay out, each about 225 KB (twelve make 2.7 MB):
// a Hangul syllable of thousands of jamo (one character), runs of prepended marks, Devanagari consonants
// joined by viramas, runs of zero-width and direction controls, emoji joined into one character, flags,
// variation selectors, combining marks, and a letter of another script at each step among 24.
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

// The pattern repeated until the text holds `bytes`.
inline std::string repeated(const std::string& pattern, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + pattern.size());
    while (out.size() < bytes) out += pattern;
    return out;
}

inline std::string codepoints(std::initializer_list<char32_t> cps) {
    std::string out;
    for (char32_t cp : cps) out += utf8(cp);
    return out;
}

// (name, text) pairs.
inline std::vector<std::pair<std::string, std::string>> hostileTexts(std::size_t bytes = 225 * 1024) {
    std::vector<std::pair<std::string, std::string>> out;
    // One syllable: leading, then vowel, then trailing jamo, each a third.
    out.emplace_back("hangul_one_cluster", repeated(utf8(0x1100), bytes / 3) + repeated(utf8(0x1161), bytes / 3) +
                                               repeated(utf8(0x11A8), bytes / 3));
    out.emplace_back("prepend_runs",
                     repeated(repeated(codepoints({0x0600, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605, 0x06DD, 0x070F,
                                                   0x08E2, 0x110BD}),
                                       400) +
                                  "1",
                              bytes));
    out.emplace_back("virama_chains", repeated(codepoints({0x0915, 0x094D}), bytes));
    out.emplace_back("zero_width_runs",
                     repeated("a" + repeated(codepoints({0x200B, 0x2060, 0xFEFF, 0x200E, 0x200F}), 2000), bytes));
    out.emplace_back("bidi_runs", repeated(codepoints({0x202E, 'a', 0x202D, 'b', 0x2067, 'c', 0x2066, 'd', 0x202B,
                                                       0x05D0, 0x202A, 'e', 0x2068}),
                                           bytes));
    out.emplace_back("zwj_chain", repeated(codepoints({0x1F469, 0x200D, 0x1F4BB, 0x200D}), bytes));
    out.emplace_back("flags", repeated(codepoints({0x1F1EB, 0x1F1F7, 0x1F1E9, 0x1F1EA, 0x1F1EF}), bytes));
    out.emplace_back("variation_selectors",
                     repeated(codepoints({0x263A, 0xFE0F, 0xFE0E, 0xE0100, 0xE0101, 0xFE00, 0x2764, 0xFE0F}), bytes));
    out.emplace_back("marks", repeated("a" + repeated(utf8(0x0301), 2 * 3000), bytes));
    out.emplace_back("letters_of_marks", repeated("e" + codepoints({0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0306}),
                                                  bytes));
    out.emplace_back("hangul_jamo_words",
                     repeated(codepoints({0x1100, 0x1161, 0x11A8, 0x1102, 0x1162, 0x1103, 0x1163, 0x11AB, ' '}), bytes));
    // A letter of each of 24 scripts in turn, no spaces.
    out.emplace_back("scripts_24", repeated(codepoints({'a', 0x03B1, 0x0430, 0x0561, 0x05D0, 0x0627, 0x0710, 0x0780,
                                                        0x0915, 0x0995, 0x0A15, 0x0A95, 0x0B15, 0x0B95, 0x0C15, 0x0C95,
                                                        0x0D15, 0x0D9A, 0x0E01, 0x0E81, 0x0F40, 0x1000, 0x10D0, 0xAC00}),
                                            bytes));
    return out;
}

}  // namespace testing_support
