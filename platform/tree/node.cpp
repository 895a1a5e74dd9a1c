/*
 * Builds, orders, compares and edits trees of shared nodes. JSON enters through Converter, which
 * checks it and builds nodes from the bottom up; SortValue then gives each child its place in an
 * index. Writes pass through TreeOps, which walks down a path, gives shared nodes on it a copy of
 * their own and mends indexes and emptied maps on the way back up. The copying rests on reference
 * counts, so a NodePtr held during a write costs a copy. Index entries are found again by sort
 * value, so an entry has to go before its child changes.
 */
#include "platform/tree/node.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/foundation/unicode.h"

namespace pf::tree {

std::string OrderSpec::id() const {
    switch (kind) {
        case Kind::Key: return "$key";
        case Kind::Value: return "$value";
        case Kind::Child: return "child:" + childPath.toString();
    }
    return {};
}

// Null, and any type not tested here, keeps rank 0. Numbers set d as well as i, but compare()
// reads d only when isInt is false.
SortValue SortValue::ofJson(const pf::Json& v) {
    SortValue s;
    if (v.is_boolean()) {
        s.rank = v.get<bool>() ? 2 : 1;
    } else if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        s.rank = 3;
        // An unsigned number past the signed range, such as 9223372036854775808, keeps isInt false
        // and is ordered by its double.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            s.isInt = true;
            s.i = static_cast<std::int64_t>(u);
        }
        s.d = static_cast<double>(u);
    } else if (v.is_number_integer()) {
        s.rank = 3;
        s.isInt = true;
        s.i = v.get<std::int64_t>();
        s.d = static_cast<double>(s.i);
    } else if (v.is_number_float()) {
        s.rank = 3;
        s.d = v.get<double>();
    } else if (v.is_string()) {
        s.rank = 4;
        s.s = v.get<std::string>();
    } else if (v.is_object() || v.is_array()) {
        s.rank = 5;
    }
    return s;
}

// An absent node sorts like a null. All interior nodes get the same bare rank 5, so two maps tie
// here and their order is left to their keys.
SortValue SortValue::of(const Node* node) {
    if (!node) return SortValue{};
    if (!node->isLeaf()) {
        SortValue s;
        s.rank = 5;
        return s;
    }
    return ofJson(node->leafValue());
}

int SortValue::compare(const SortValue& a, const SortValue& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.rank == 3) {
        // Two integers are compared as integers: 9007199254740992 and 9007199254740993 differ
        // here, though both round to the same double.
        if (a.isInt && b.isInt) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        // For an integer against a fraction, long double keeps all 64 bits of the integer where
        // the platform's type is wide enough; elsewhere the integer is rounded first.
        long double x = a.isInt ? static_cast<long double>(a.i) : a.d;
        long double y = b.isInt ? static_cast<long double>(b.i) : b.d;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.rank == 4) return compareUtf16(a.s, b.s);
    return 0;
}

// Follows childPath down from the child. A missing key, or a leaf before the path ends, gives rank
// 0, so children without the value sort first, along with nulls.
SortValue sortValueFor(const Node* child, const OrderSpec& spec) {
    switch (spec.kind) {
        case OrderSpec::Kind::Key: return SortValue{};
        case OrderSpec::Kind::Value: return SortValue::of(child);
        case OrderSpec::Kind::Child: {
            const Node* n = child;
            for (const auto& k : spec.childPath.keys()) {
                if (!n || n->isLeaf()) return SortValue{};
                auto it = n->children().find(k);
                if (it == n->children().end()) return SortValue{};
                n = it->second.get();
            }
            return SortValue::of(n);
        }
    }
    return SortValue{};
}

// The key breaks ties, so the set can hold many children of equal value; by value alone it would
// keep just one of them.
bool IndexLess::operator()(const IndexEntry& a, const IndexEntry& b) const {
    int c = SortValue::compare(a.value, b.value);
    if (c != 0) return c < 0;
    return KeyLess::compareKeys(a.key, b.key) < 0;
}

// The sign tells where the entry lies relative to the probe. With keyMode -1 an entry of equal
// value returns 1, so it comes after the probe; with keyMode 1 it returns -1 and comes before.
int compareToProbe(const SortValue& value, std::string_view key, const IndexProbe& probe) {
    int c = SortValue::compare(value, probe.value);
    if (c != 0) return c;
    if (probe.keyMode != 0) return -probe.keyMode;
    return KeyLess::compareKeys(key, probe.key);
}

namespace {
// allocate_shared puts the node and its reference count in one block, obtained through the pool's
// allocator.
NodePtr makeNode() { return std::allocate_shared<Node>(node_pool::Allocator<Node>()); }
}  // namespace

NodePtr Node::makeLeaf(pf::Json value) {
    auto n = makeNode();
    n->leaf_ = true;
    n->value_ = std::move(value);
    return n;
}

// The result is empty, which a finished tree does not allow: the caller has to add a child or drop
// the node, as TreeOps::set does.
NodePtr Node::makeInterior() { return makeNode(); }

// An empty map becomes nullptr, so a written {} is the same as no value.
NodePtr Node::fromChildren(ChildMap children) {
    if (children.empty()) return nullptr;
    auto n = makeNode();
    n->children_ = std::move(children);
    return n;
}

NodePtr Node::child(std::string_view key) const {
    if (leaf_) return nullptr;
    auto it = children_.find(key);
    return it == children_.end() ? nullptr : it->second;
}

const Index* Node::findIndex(const OrderSpec& spec) const {
    for (const auto& ix : indexes_)
        if (ix->spec() == spec) return ix.get();
    return nullptr;
}

// A map made from an array comes back as an object with the keys "0", "1" and so on, not as an
// array.
pf::Json Node::toJson() const {
    if (leaf_) return value_;
    pf::Json obj = pf::Json::object();
    for (const auto& [k, c] : children_) obj[k] = c->toJson();
    return obj;
}

// Copying children_ adds an owner to each child, so a write that goes on below the copy finds the
// next node shared and clones it too. Only the nodes along the path are copied; the subtrees
// beside it stay shared. Indexes are changed in place and therefore need copies of their own.
NodePtr Node::clone() const {
    auto n = makeNode();
    n->leaf_ = leaf_;
    n->value_ = value_;
    n->children_ = children_;
    for (const auto& ix : indexes_) n->indexes_.push_back(std::make_unique<Index>(*ix));
    return n;
}

// The entry is found by working out its sort value again, so oldChild must still be as it was when
// inserted. After a change the search would miss and leave a stale entry.
void Node::indexRemove(const std::string& key, const Node* oldChild) {
    for (auto& ix : indexes_) ix->entries_.erase(IndexEntry{sortValueFor(oldChild, ix->spec_), key});
}

void Node::indexInsert(const std::string& key, const Node* newChild) {
    for (auto& ix : indexes_) ix->entries_.insert(IndexEntry{sortValueFor(newChild, ix->spec_), key});
}

struct TreeOps {
    // A node held by one owner may change in place once the reads of the last other owner happen
    // before our writes: use_count() reads the count relaxed, and the fence pairs it with that owner's
    // release. ThreadSanitizer does not see fences, so there a hold taken and dropped gives the same
    // order as an acquire on the count itself (two locked instructions a level, kept out of other builds).
    static void makeUnique(NodePtr& slot) {
        if (slot.use_count() > 1) {
            slot = slot->clone();
        } else {
#if defined(__SANITIZE_THREAD__)
            NodePtr{slot}.reset();
#else
            std::atomic_thread_fence(std::memory_order_acquire);
#endif
        }
    }

    // old: receives what path held; leafDepth: the depth of a leaf above path
    // that a map replaces, and leaf that leaf.
    static void set(NodePtr& slot, const Path& path, std::size_t i, NodePtr& value, NodePtr* old = nullptr,
                    std::size_t* leafDepth = nullptr, NodePtr* leaf = nullptr) {
        // The value is moved into place here and value is empty from then on, so the levels above
        // test it before they recurse.
        if (i == path.size()) {
            if (old) *old = std::move(slot);
            slot = std::move(value);
            return;
        }
        const std::string& key = path[i];
        if (!slot || slot->leaf_) {
            if (!value) return;  // removing below a leaf or nothing changes nothing
            // For path a/b/c with a leaf at a, i is 1 here. Depth and leaf are recorded before
            // slot gets its new map.
            if (slot && leafDepth) *leafDepth = i;
            if (slot && leaf) *leaf = std::move(slot);
            slot = Node::makeInterior();
        } else {
            // Removing a key that is not there returns before this node is copied. The nodes above
            // it have already been made unique by then.
            if (!value && slot->children_.find(key) == slot->children_.end()) return;
            makeUnique(slot);
        }
        Node& n = *slot;
        // One search of a map that may hold many children, also for a new key.
        auto it = n.children_.lower_bound(key);
        if (it == n.children_.end() || n.children_.key_comp()(key, it->first)) {
            NodePtr child;
            set(child, path, i + 1, value, old, leafDepth, leaf);
            if (child) {
                // The index reads the child first, because the next step moves the pointer away.
                n.indexInsert(key, child.get());
                n.children_.emplace_hint(it, key, std::move(child));
            }
        } else {
            // The entry goes before the recursion, which may change the child in place. Ordered by
            // a child "score" going from 5 to 7, the entry for 5 is erased here and the one for 7
            // is inserted afterwards.
            if (!n.indexes_.empty()) n.indexRemove(key, it->second.get());
            set(it->second, path, i + 1, value, old, leafDepth, leaf);
            if (!it->second) {
                n.children_.erase(it);
            } else if (!n.indexes_.empty()) {
                n.indexInsert(key, it->second.get());
            }
        }
        // An emptied map turns into nullptr, which makes the level above erase its key in turn.
        // Removing the only leaf at a/b/c thus clears b, then a, then the root itself.
        if (n.children_.empty()) slot = nullptr;
    }

    // The interior node at path, made this tree's own on the way; nullptr when there is none.
    static Node* uniqueAt(NodePtr& root, const Path& path) {
        NodePtr* slot = &root;
        for (std::size_t i = 0; i <= path.size(); ++i) {
            if (!*slot || (*slot)->leaf_) return nullptr;
            // The copy has to come before the search: the next slot must point into this tree's
            // own map, not into the one still shared with others.
            makeUnique(*slot);
            if (i == path.size()) break;
            auto it = (*slot)->children_.find(path[i]);
            if (it == (*slot)->children_.end()) return nullptr;
            slot = &it->second;
        }
        return slot->get();
    }

    static void dropIndex(NodePtr& root, const Path& path, const OrderSpec& spec) {
        Node* n = uniqueAt(root, path);
        if (!n) return;
        std::erase_if(n->indexes_, [&](const std::unique_ptr<Index>& ix) { return ix->spec() == spec; });
    }

    // Adds an index without looking for an existing one, so the caller checks with findIndex
    // first. It is filled from the present children; later writes keep it up to date.
    static void ensureIndex(NodePtr& root, const Path& path, const OrderSpec& spec) {
        Node* at = uniqueAt(root, path);
        if (!at) return;
        Node& n = *at;
        auto ix = std::make_unique<Index>(spec);
        for (const auto& [k, c] : n.children_) ix->entries_.insert(IndexEntry{sortValueFor(c.get(), spec), k});
        n.indexes_.push_back(std::move(ix));
    }
};

// Keys before from are skipped, as already walked by the caller. With no keys left the loop does
// not run and root itself is returned, whether map, leaf or nullptr.
NodePtr getNode(const NodePtr& root, const Path& path, std::size_t from) {
    const Node* n = root.get();
    NodePtr result = root;
    for (std::size_t i = from; i < path.size(); ++i) {
        if (!n || n->isLeaf()) return nullptr;
        auto it = n->children().find(path[i]);
        if (it == n->children().end()) return nullptr;
        n = it->second.get();
        if (i + 1 == path.size()) return it->second;
    }
    return result;
}

void setNode(NodePtr& slot, const Path& path, NodePtr value, std::size_t from) {
    TreeOps::set(slot, path, from, value);
}

std::size_t replaceNode(NodePtr& root, const Path& path, NodePtr value, NodePtr& old, NodePtr* leaf) {
    std::size_t leafDepth = kNoLeafAbove;
    // set() fills old only if it reaches the end of path, so old is cleared first. *leaf is not
    // cleared: it keeps its content when no leaf is replaced.
    old.reset();
    TreeOps::set(root, path, 0, value, &old, &leafDepth, leaf);
    return leafDepth;
}

void ensureIndex(NodePtr& root, const Path& path, const OrderSpec& spec) {
    // The children map is already sorted by key, so key order needs no index.
    if (spec.kind == OrderSpec::Kind::Key) return;
    NodePtr n = getNode(root, path);
    // This check only reads, so asking for an index that exists copies nothing.
    if (!n || n->isLeaf() || n->findIndex(spec)) return;
    // Our own hold would count as a second owner and make makeUnique clone the node for nothing.
    n.reset();
    TreeOps::ensureIndex(root, path, spec);
}

void dropIndex(NodePtr& root, const Path& path, const OrderSpec& spec) {
    NodePtr n = getNode(root, path);
    if (!n || n->isLeaf() || !n->findIndex(spec)) return;
    // Released for the same reason as in ensureIndex: a hold kept here would force a copy.
    n.reset();
    TreeOps::dropIndex(root, path, spec);
}

// Numbers use the comparison that orders the indexes, so two numbers equal here also tie there.
bool leafValuesEqual(const pf::Json& a, const pf::Json& b) {
    if (a.is_number() && b.is_number()) return SortValue::compare(SortValue::ofJson(a), SortValue::ofJson(b)) == 0;
    return a == b;
}

bool nodesEqual(const Node* a, const Node* b) {
    // Trees that differ by a few writes share most nodes, and this test skips each shared subtree
    // without walking it.
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->isLeaf() != b->isLeaf()) return false;
    if (a->isLeaf()) return leafValuesEqual(a->leafValue(), b->leafValue());
    // Equal counts let the loop test only ia for the end. Both maps have the same key order, so
    // equal maps pair up key by key.
    if (a->childCount() != b->childCount()) return false;
    auto ia = a->children().begin();
    auto ib = b->children().begin();
    for (; ia != a->children().end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        if (!nodesEqual(ia->second.get(), ib->second.get())) return false;
    }
    return true;
}

namespace {

// The limit is 10485760 bytes, counted in UTF-8 bytes rather than characters; a text of exactly
// that size passes.
constexpr std::size_t kMaxStringBytes = 10 * 1024 * 1024;

struct Converter {
    const ValueContext* ctx = nullptr;  // nullptr: validate only
    pf::OptError& error;
    std::size_t maxPathBytes = kMaxPathBytes;

    // The first error is kept, so a later failure cannot hide the cause.
    bool fail(ErrorCode code, std::string what) {
        if (!error) error = makeError(code, std::move(what));
        return false;
    }

    NodePtr serverValue(const pf::Json& sv, const NodePtr& current) {
        if (sv.is_string() && sv.get<std::string>() == "timestamp") {
            return ctx ? Node::makeLeaf(pf::Json(ctx->nowMillis)) : Node::makeLeaf(pf::Json(0));
        }
        if (sv.is_object() && sv.size() == 1 && sv.contains("increment") && sv["increment"].is_number()) {
            const pf::Json& d = sv["increment"];
            if (d.is_number_float() && !std::isfinite(d.get<double>())) {
                fail(kErrorInvalidValue, "Invalid server value: numbers must be finite");
                return nullptr;
            }
            if (!ctx) return Node::makeLeaf(d);
            // With no number to add to, be it nothing, a text or a map, the increment itself
            // becomes the value, as if counting from 0.
            if (!current || !current->isLeaf() || !current->leafValue().is_number()) return Node::makeLeaf(d);
            const pf::Json& c = current->leafValue();
            // Parsed JSON holds a non-negative integer as unsigned: ofJson takes it as the integer it is.
            if (auto x = SortValue::ofJson(c), y = SortValue::ofJson(d); x.isInt && y.isInt) {
                std::int64_t r;
                // On overflow the sum falls through to doubles: 9223372036854775807 plus 1 is
                // stored as 9223372036854775808.0.
                if (!__builtin_add_overflow(x.i, y.i, &r)) return Node::makeLeaf(pf::Json(r));
            }
            // A sum past the largest double would be stored as null and read back as nothing.
            double sum = c.get<double>() + d.get<double>();
            if (!std::isfinite(sum)) {
                fail(kErrorInvalidValue, "Invalid server value: the increment leaves no finite number");
                return nullptr;
            }
            return Node::makeLeaf(pf::Json(sum));
        }
        fail(kErrorInvalidValue, "Invalid server value");
        return nullptr;
    }

    // Returns the node (nullptr for absent); sets error on failure.
    NodePtr convert(const pf::Json& v, std::size_t depth, std::size_t pathBytes, const NodePtr& current) {
        if (error) return nullptr;
        // Depth and path length are tested before the type, so even a null placed too deep is an
        // error.
        if (depth > kMaxDepth) {
            fail(kErrorInvalidValue, "Invalid value: deeper than 32 levels");
            return nullptr;
        }
        if (pathBytes > maxPathBytes) {
            fail(kErrorInvalidValue, "Invalid value: a path is longer than 768 bytes");
            return nullptr;
        }
        switch (v.type()) {
            case pf::Json::value_t::null:
            case pf::Json::value_t::discarded: return nullptr;
            case pf::Json::value_t::boolean:
            case pf::Json::value_t::number_integer:
            case pf::Json::value_t::number_unsigned: return Node::makeLeaf(v);
            case pf::Json::value_t::number_float:
                if (!std::isfinite(v.get<double>())) {
                    fail(kErrorInvalidValue, "Invalid value: numbers must be finite");
                    return nullptr;
                }
                return Node::makeLeaf(v);
            case pf::Json::value_t::string:
                if (v.get_ref<const std::string&>().size() > kMaxStringBytes) {
                    fail(kErrorInvalidValue, "Invalid value: text longer than 10 MiB");
                    return nullptr;
                }
                if (!pf::unicode::isValidUtf8(v.get_ref<const std::string&>())) {
                    fail(kErrorInvalidValue, "Invalid value: text is not UTF-8");
                    return nullptr;
                }
                return Node::makeLeaf(v);
            case pf::Json::value_t::binary: fail(kErrorInvalidValue, "Invalid value: binary data"); return nullptr;
            case pf::Json::value_t::array: {
                ChildMap kids;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    std::string key = std::to_string(i);
                    // The extra 1 is for the separator: index 12 below a path of 10 bytes gives
                    // 13. The current child goes along, so that a nested increment finds the
                    // number at its own place.
                    NodePtr c = convert(v[i], depth + 1, pathBytes + key.size() + 1,
                                        current ? current->child(key) : nullptr);
                    // A null entry also returns nullptr, so only error tells a failure from an
                    // absent child. [5, null, 7] passes and keeps the keys "0" and "2".
                    if (error) return nullptr;
                    if (c) kids.emplace(std::move(key), std::move(c));
                }
                return Node::fromChildren(std::move(kids));
            }
            case pf::Json::value_t::object: {
                // Placeholders and wrappers are recognised before the loop below, which would
                // treat their keys as children.
                if (v.contains(".sv")) {
                    if (v.size() != 1) {
                        fail(kErrorInvalidValue, "Invalid value: \".sv\" must be the only key");
                        return nullptr;
                    }
                    return serverValue(v[".sv"], current);
                }
                if (v.contains(".value")) {
                    for (auto it = v.begin(); it != v.end(); ++it) {
                        if (it.key() != ".value" && it.key() != ".priority") {
                            fail(kErrorInvalidValue, "Invalid value: \".value\" mixed with children");
                            return nullptr;
                        }
                    }
                    const pf::Json& inner = v[".value"];
                    // This also rejects a placeholder or a second wrapper inside ".value", since
                    // both are objects.
                    if (inner.is_object() || inner.is_array()) {
                        fail(kErrorInvalidValue, "Invalid value: \".value\" must hold a leaf");
                        return nullptr;
                    }
                    // The wrapper adds no level and no key, so depth and pathBytes stay the same:
                    // {".value": 5, ".priority": 1} becomes the leaf 5.
                    return convert(inner, depth, pathBytes, current);
                }
                ChildMap kids;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    const std::string& key = it.key();
                    if (key == ".priority") continue;  // priorities are not kept
                    if (auto e = validateKey(key)) {
                        fail(kErrorInvalidKey, e->description);
                        return nullptr;
                    }
                    NodePtr c = convert(it.value(), depth + 1, pathBytes + key.size() + 1,
                                        current ? current->child(key) : nullptr);
                    if (error) return nullptr;
                    if (c) kids.emplace(key, std::move(c));
                }
                return Node::fromChildren(std::move(kids));
            }
        }
        return nullptr;
    }
};

}  // namespace

// A nullptr result with no error means the value is absent, as for null or {}. An error already
// set on entry stops the conversion at once.
NodePtr nodeFromJson(const pf::Json& value, const Path& base, const ValueContext& ctx, pf::OptError& error) {
    Converter c{&ctx, error, ctx.maxPathBytes};
    NodePtr n = c.convert(value, base.size(), base.storageKey().size(), ctx.current);
    return error ? nullptr : n;
}

// Runs the same conversion and discards the nodes. Without a current value no increment is summed,
// so a sum too large for a double is reported only by nodeFromJson.
pf::OptError validateValue(const pf::Json& value, const Path& base, std::size_t maxPathBytes) {
    pf::OptError error;
    Converter c{nullptr, error, maxPathBytes};
    c.convert(value, base.size(), base.storageKey().size(), nullptr);
    return error;
}

// Goes depth first in key order. f receives base followed by the keys below it: base a with {b: 1}
// calls f with a/b and 1, and a lone leaf is reported at base itself.
void forEachLeaf(const NodePtr& node, const Path& base, const std::function<void(const Path&, const pf::Json&)>& f) {
    if (!node) return;
    if (node->isLeaf()) {
        f(base, node->leafValue());
        return;
    }
    for (const auto& [k, c] : node->children()) forEachLeaf(c, base.child(k), f);
}

}  // namespace pf::tree
