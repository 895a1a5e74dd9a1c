#pragma once
// Locations and keys of the realtime tree database.
//
// A location is a list of keys from the root. Keys are compared in the
// database's key order: integer-like keys first by value, then every other key
// by UTF-16 code units.
#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace pf::tree {

// Error domain and codes of the database (client and back end alike).
inline constexpr const char* kErrorDomain = "pendrake.database";
enum ErrorCode : std::int64_t {
    kErrorInvalidKey = 1,
    kErrorInvalidValue = 2,
    kErrorInvalidQuery = 3,
    kErrorPermissionDenied = 4,
    kErrorDataStale = 5,
    kErrorMaxRetries = 6,
    kErrorOverriddenBySet = 7,
    kErrorDisconnected = 8,
    kErrorWriteCanceled = 9,
    kErrorUnavailable = 10,
    kErrorReadOnlyLocation = 11,
};
pf::Error makeError(ErrorCode code, std::string description);

// The back end's limits are per key and on the depth. A client also caps the bytes of the whole path
// of what it writes (kMaxPathBytes) before sending it; what it reads is never refused for it.
inline constexpr std::size_t kMaxKeyBytes = 768;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxPathBytes = 768;
inline constexpr std::size_t kNoPathBytesCap = static_cast<std::size_t>(-1);

// Empty error when the key may name a child; the reason otherwise.
pf::OptError validateKey(std::string_view key);

// Orders two texts by UTF-16 code units (the service's string order).
int compareUtf16(std::string_view a, std::string_view b);

// Key order. Transparent so maps can be searched with string_views.
struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return compareKeys(a, b) < 0; }
    // Inline for the keys of large maps (pushed ids, names): a map search compares many.
    static int compareKeys(std::string_view a, std::string_view b) {
        if (!integerStart(a) && !integerStart(b)) return compareText(a, b);
        return compareMixedKeys(a, b);
    }

private:
    // A key that may be an integer key starts with '-' or a digit.
    static bool integerStart(std::string_view k) { return !k.empty() && (k[0] == '-' || (k[0] >= '0' && k[0] <= '9')); }
    static int compareMixedKeys(std::string_view a, std::string_view b);
    // compareUtf16, with the texts' common prefix and a difference in ASCII handled here.
    static int compareText(std::string_view a, std::string_view b) {
        std::size_t n = a.size() < b.size() ? a.size() : b.size();
        std::size_t i = 0;
        while (i < n && a[i] == b[i]) ++i;
        if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
        unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca < 0x80 && cb < 0x80) return ca < cb ? -1 : 1;
        return compareUtf16(a, b);
    }
};

class Path {
public:
    Path() = default;
    explicit Path(std::vector<std::string> keys) : keys_(std::move(keys)) {}

    // Splits on '/', drops empty segments and validates each key and the depth
    // (not the whole path's bytes). A leading ".info" segment is accepted when allowInfo is set.
    static std::optional<Path> parse(std::string_view text, pf::OptError* error = nullptr, bool allowInfo = false);

    const std::vector<std::string>& keys() const { return keys_; }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const std::string& operator[](std::size_t i) const { return keys_[i]; }
    const std::string& back() const { return keys_.back(); }

    Path child(std::string key) const;
    Path child(const Path& rel) const;
    Path parent() const;
    Path sub(std::size_t from) const;  // keys from index `from` on
    // True when this path equals other or lies above it.
    bool isAncestorOrEqual(const Path& other) const;
    // True when this path is an ancestor of other, other an ancestor of this, or equal.
    bool overlaps(const Path& other) const { return isAncestorOrEqual(other) || other.isAncestorOrEqual(*this); }
    bool isInfo() const { return !keys_.empty() && keys_[0] == ".info"; }

    // "/a/b"; the root is "/".
    std::string toString() const;
    // "/a/b"; the root is "" (storage form: every descendant starts with this + "/").
    std::string storageKey() const;

    bool operator==(const Path& o) const { return keys_ == o.keys_; }
    bool operator<(const Path& o) const { return keys_ < o.keys_; }

private:
    std::vector<std::string> keys_;
};

// A map from locations to values, walkable along a path and below it.
template <class T>
class PathTrie {
public:
    struct Node {
        std::map<std::string, std::unique_ptr<Node>, std::less<>> kids;
        std::optional<T> value;
        Node* parent = nullptr;
        std::string key;
    };

    T* find(const Path& p) {
        Node* n = findNode(p);
        return n && n->value ? &*n->value : nullptr;
    }
    T& getOrCreate(const Path& p) {
        Node* n = &root_;
        for (const auto& k : p.keys()) {
            auto& slot = n->kids[k];
            if (!slot) {
                slot = std::make_unique<Node>();
                slot->parent = n;
                slot->key = k;
            }
            n = slot.get();
        }
        if (!n->value) n->value.emplace();
        return *n->value;
    }
    void erase(const Path& p) {
        Node* n = findNode(p);
        if (!n) return;
        n->value.reset();
        while (n != &root_ && !n->value && n->kids.empty()) {
            Node* parent = n->parent;
            parent->kids.erase(n->key);
            n = parent;
        }
    }
    // f(depth, T&) for every value at the root .. p, top down.
    template <class F>
    void forEachAncestorOrSelf(const Path& p, F&& f) {
        Node* n = &root_;
        for (std::size_t i = 0;; ++i) {
            if (n->value) f(i, *n->value);
            if (i == p.size()) break;
            auto it = n->kids.find(p[i]);
            if (it == n->kids.end()) break;
            n = it->second.get();
        }
    }
    // f(path, T&) for every value strictly below p (pre-order).
    template <class F>
    void forEachBelow(const Path& p, F&& f) {
        Node* n = findNode(p);
        if (!n) return;
        std::vector<std::string> keys = p.keys();
        walk(n, keys, f);
    }
    template <class F>
    void forEach(F&& f) {
        std::vector<std::string> keys;
        if (root_.value) f(Path{}, *root_.value);
        walk(&root_, keys, f);
    }
    bool hasBelow(const Path& p) {
        Node* n = findNode(p);
        return n && !n->kids.empty();
    }

private:
    Node* findNode(const Path& p) {
        Node* n = &root_;
        for (const auto& k : p.keys()) {
            auto it = n->kids.find(k);
            if (it == n->kids.end()) return nullptr;
            n = it->second.get();
        }
        return n;
    }
    template <class F>
    void walk(Node* n, std::vector<std::string>& keys, F& f) {
        // f must not add or erase entries while the walk runs.
        std::vector<Node*> kids;
        for (auto& [k, kid] : n->kids) kids.push_back(kid.get());
        for (Node* kid : kids) {
            keys.push_back(kid->key);
            Path p(keys);
            if (kid->value) f(p, *kid->value);
            walk(kid, keys, f);
            keys.pop_back();
        }
    }
    Node root_;
};

}  // namespace pf::tree
