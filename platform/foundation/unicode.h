#pragma once
// UTF-8 text measured and cut the way the UI kit counts characters: in UTF-16
// code units. Invalid UTF-8 never crashes: each byte of a malformed sequence
// counts as one unit (a replacement character) and is kept as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace pf::unicode {

// Number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most maxUnits UTF-16 code units; it never ends
// inside a surrogate pair nor inside a UTF-8 sequence.
std::string utf16Prefix(std::string_view utf8, std::size_t maxUnits);

// Byte range of a UTF-16 range. Positions inside a surrogate pair move
// outwards (start back to the pair, end forward past it); positions past the
// end are clamped to the end.
struct ByteRange {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const ByteRange&) const = default;
};
ByteRange utf16RangeToUtf8(std::string_view utf8, std::size_t location, std::size_t length);

// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view utf8);

// Unicode lower case (simple case mapping); malformed bytes are kept.
std::string toLower(std::string_view utf8);

// True for white space and line breaks (Unicode Z* categories, U+0009-U+000D, U+0085).
bool isWhitespaceOrNewline(char32_t cp);

// The text without white space and line breaks at both ends.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Decodes one code point at pos; returns the number of bytes it takes (1 for a
// malformed byte, which decodes as U+FFFD). pos must be < text.size().
std::size_t decode(std::string_view utf8, std::size_t pos, char32_t& cp);

// Appends the UTF-8 encoding of cp.
void encode(char32_t cp, std::string& out);

}  // namespace pf::unicode
