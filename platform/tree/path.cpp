#include "platform/tree/path.h"

#include <charconv>
#include <cstdint>

#include "platform/foundation/unicode.h"

namespace pf::tree {

pf::Error makeError(ErrorCode code, std::string description) {
    return pf::Error{kErrorDomain, code, std::move(description)};
}

pf::OptError validateKey(std::string_view key) {
    if (key.empty()) return makeError(kErrorInvalidKey, "Invalid key: empty");
    if (key.size() > kMaxKeyBytes) return makeError(kErrorInvalidKey, "Invalid key: longer than 768 bytes");
    // Stored and sent as JSON text, which has no form for broken UTF-8.
    if (!pf::unicode::isValidUtf8(key)) return makeError(kErrorInvalidKey, "Invalid key: not UTF-8 text");
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7f || c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/')
            return makeError(kErrorInvalidKey, "Invalid key \"" + std::string(key) +
                                                   "\": keys must not contain . # $ [ ] / or control characters");
    }
    return std::nullopt;
}

namespace {

// Integer-like: optional '-', digits, at most 11 characters, within 32 bits.
std::optional<std::int64_t> integerKey(std::string_view k) {
    if (k.empty() || k.size() > 11) return std::nullopt;
    std::size_t i = k[0] == '-' ? 1 : 0;
    if (i == k.size()) return std::nullopt;
    for (std::size_t j = i; j < k.size(); ++j)
        if (k[j] < '0' || k[j] > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(k.data() + i, k.data() + k.size(), v);
    if (ec != std::errc()) return std::nullopt;
    if (i) v = -v;
    if (v < -2147483648LL || v > 2147483647LL) return std::nullopt;
    return v;
}

// Decodes the code point starting at byte i (lenient on malformed input).
char32_t decodeAt(std::string_view s, std::size_t i) {
    unsigned char c = s[i];
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 3 ? (c & 0x07) : extra == 2 ? (c & 0x0F) : extra == 1 ? (c & 0x1F) : c;
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// The code point's first and second UTF-16 units (second 0 when single).
std::pair<std::uint32_t, std::uint32_t> utf16Units(char32_t cp) {
    if (cp < 0x10000) return {cp, 0};
    cp -= 0x10000;
    return {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)};
}

}  // namespace

int compareUtf16(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    unsigned char ca = a[i], cb = b[i];
    if (ca < 0x80 && cb < 0x80) return ca < cb ? -1 : 1;
    // Back up to the start of the differing code point (the prefix is shared).
    while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
    auto ua = utf16Units(decodeAt(a, i));
    auto ub = utf16Units(decodeAt(b, i));
    if (ua != ub) return ua < ub ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// At least one of the keys may be an integer key (compareKeys orders the others as text alone).
int KeyLess::compareMixedKeys(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    auto ia = integerKey(a);
    auto ib = integerKey(b);
    if (ia && ib) {
        if (*ia != *ib) return *ia < *ib ? -1 : 1;
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : compareUtf16(a, b);
    }
    if (ia) return -1;
    if (ib) return 1;
    return compareUtf16(a, b);
}

std::optional<Path> Path::parse(std::string_view text, pf::OptError* error, bool allowInfo) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view seg = text.substr(start, end - start);
        if (!seg.empty()) {
            bool info = allowInfo && keys.empty() && seg == ".info";
            if (!info) {
                if (auto e = validateKey(seg)) {
                    if (error) *error = e;
                    return std::nullopt;
                }
            }
            keys.emplace_back(seg);
        }
        start = end + 1;
    }
    if (keys.size() > kMaxDepth) {
        if (error) *error = makeError(kErrorInvalidKey, "Invalid path: deeper than 32 levels");
        return std::nullopt;
    }
    return Path(std::move(keys));
}

// Sized once: a copy then a push would allocate twice (a snapshot per child of a window takes one).
Path Path::child(std::string key) const {
    Path p;
    p.keys_.reserve(keys_.size() + 1);
    p.keys_.insert(p.keys_.end(), keys_.begin(), keys_.end());
    p.keys_.push_back(std::move(key));
    return p;
}

Path Path::child(const Path& rel) const {
    Path p;
    p.keys_.reserve(keys_.size() + rel.keys_.size());
    p.keys_.insert(p.keys_.end(), keys_.begin(), keys_.end());
    p.keys_.insert(p.keys_.end(), rel.keys_.begin(), rel.keys_.end());
    return p;
}

Path Path::parent() const {
    Path p = *this;
    if (!p.keys_.empty()) p.keys_.pop_back();
    return p;
}

Path Path::sub(std::size_t from) const {
    if (from >= keys_.size()) return Path{};
    return Path(std::vector<std::string>(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end()));
}

bool Path::isAncestorOrEqual(const Path& other) const {
    if (keys_.size() > other.keys_.size()) return false;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] != other.keys_[i]) return false;
    return true;
}

std::string Path::toString() const {
    if (keys_.empty()) return "/";
    return storageKey();
}

std::string Path::storageKey() const {
    std::string s;
    for (const auto& k : keys_) {
        s += '/';
        s += k;
    }
    return s;
}

}  // namespace pf::tree
