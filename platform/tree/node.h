#pragma once
// Nodes of the realtime tree: absent (nullptr), a leaf (bool, number, text) or
// an interior node (a non-empty map from key to node).
//
// Nodes are shared between the back end's tree, the clients' caches and
// snapshots. A node is changed in place only while one owner holds it
// (use_count() == 1); otherwise the writer copies it first, so a node that has
// been handed out never changes. Interior nodes may carry ordered indexes of
// their children (by a child path or by value), kept up to date on every change,
// so queries over large locations never re-sort.
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/tree/node_pool.h"
#include "platform/tree/path.h"

namespace pf::tree {

class Node;
using NodePtr = std::shared_ptr<Node>;
// Entries come from the node pool, as the nodes do.
using ChildMap = std::map<std::string, NodePtr, KeyLess, node_pool::Allocator<std::pair<const std::string, NodePtr>>>;

// How a query orders children.
struct OrderSpec {
    enum class Kind { Key, Value, Child };
    Kind kind = Kind::Key;
    Path childPath;  // Kind::Child only
    std::string id() const;
    bool operator==(const OrderSpec& o) const { return kind == o.kind && childPath == o.childPath; }
};

// A value's place in the value order: null, false, true, numbers, texts, maps.
struct SortValue {
    int rank = 0;  // 0 null, 1 false, 2 true, 3 number, 4 text, 5 map
    bool isInt = false;
    std::int64_t i = 0;
    double d = 0;
    std::string s;

    static SortValue of(const Node* node);
    static SortValue ofJson(const pf::Json& v);  // null, bool, number or text
    static int compare(const SortValue& a, const SortValue& b);
};

// Sort value of a child under an ordering (Key ordering: unused, rank 0).
SortValue sortValueFor(const Node* child, const OrderSpec& spec);

struct IndexEntry {
    SortValue value;
    std::string key;
};
// A position to search an index for: a value with a key, or with a key
// mode that puts it before (-1) or after (1) every child of that value.
struct IndexProbe {
    SortValue value;
    int keyMode = 0;
    std::string key;
};
int compareToProbe(const SortValue& value, std::string_view key, const IndexProbe& probe);

struct IndexLess {
    using is_transparent = void;
    bool operator()(const IndexEntry& a, const IndexEntry& b) const;
    bool operator()(const IndexEntry& a, const IndexProbe& b) const { return compareToProbe(a.value, a.key, b) < 0; }
    bool operator()(const IndexProbe& a, const IndexEntry& b) const { return compareToProbe(b.value, b.key, a) > 0; }
};

class Index {
public:
    explicit Index(OrderSpec spec) : spec_(std::move(spec)) {}
    const OrderSpec& spec() const { return spec_; }
    const std::set<IndexEntry, IndexLess>& entries() const { return entries_; }

private:
    friend class Node;
    friend struct TreeOps;
    OrderSpec spec_;
    std::set<IndexEntry, IndexLess> entries_;
};

class Node {
public:
    static NodePtr makeLeaf(pf::Json value);
    static NodePtr makeInterior();

    bool isLeaf() const { return leaf_; }
    const pf::Json& leafValue() const { return value_; }
    const ChildMap& children() const { return children_; }
    std::size_t childCount() const { return children_.size(); }
    NodePtr child(std::string_view key) const;

    // Index of this node's children, or nullptr when not built.
    const Index* findIndex(const OrderSpec& spec) const;
    std::size_t indexCount() const { return indexes_.size(); }

    // Value for reading: maps, texts, numbers, bools (maps stay maps).
    pf::Json toJson() const;

    // Shallow copy: children are shared, indexes copied.
    NodePtr clone() const;

    // Builds a fresh interior node from children (no index).
    static NodePtr fromChildren(ChildMap children);

private:
    friend struct TreeOps;
    bool leaf_ = false;
    pf::Json value_;
    ChildMap children_;
    std::vector<std::unique_ptr<Index>> indexes_;

    void indexRemove(const std::string& key, const Node* oldChild);
    void indexInsert(const std::string& key, const Node* newChild);
};

// Looks children of one map up by key, trying the neighbours of the last one found first: keys asked for
// in or against key order (an ordered window of pushed ids or times) cost a comparison each, not a search.
class ChildLookup {
public:
    explicit ChildLookup(const ChildMap& children) : children_(children), last_(children.end()) {}
    NodePtr operator()(std::string_view key) {
        if (last_ != children_.end()) {
            auto next = std::next(last_);
            if (next != children_.end() && next->first == key) return (last_ = next)->second;
            if (last_ != children_.begin()) {
                auto prev = std::prev(last_);
                if (prev->first == key) return (last_ = prev)->second;
            }
        }
        auto it = children_.find(key);
        if (it == children_.end()) return nullptr;
        return (last_ = it)->second;
    }

private:
    const ChildMap& children_;
    ChildMap::const_iterator last_;
};

// Node at path below root (nullptr when absent or below a leaf).
NodePtr getNode(const NodePtr& root, const Path& path, std::size_t from = 0);

// Replaces the node at path below slot (nullptr removes). Copies shared nodes
// on the way, turns a leaf on the way into a map, and removes maps left empty.
void setNode(NodePtr& slot, const Path& path, NodePtr value, std::size_t from = 0);

// setNode from the root that also hands back what path held (old), in the same
// walk. Returns the number of keys of path leading to a leaf that a map
// replaced on the way, or kNoLeafAbove; that leaf goes to *leaf when given.
inline constexpr std::size_t kNoLeafAbove = static_cast<std::size_t>(-1);
std::size_t replaceNode(NodePtr& root, const Path& path, NodePtr value, NodePtr& old, NodePtr* leaf = nullptr);

// Makes sure the interior node at path carries an index for spec (copying
// shared nodes on the way when the index has to be added).
void ensureIndex(NodePtr& root, const Path& path, const OrderSpec& spec);
// Drops the index for spec of the node at path, if it carries one (copying shared nodes on the way).
void dropIndex(NodePtr& root, const Path& path, const OrderSpec& spec);

// Deep equality; numbers by value (3 == 3.0), absent == nullptr.
bool nodesEqual(const Node* a, const Node* b);
inline bool nodesEqual(const NodePtr& a, const NodePtr& b) { return nodesEqual(a.get(), b.get()); }
bool leafValuesEqual(const pf::Json& a, const pf::Json& b);

// Converts a written value into a node. Keys, depth (counted from the root
// through `base`), string sizes and numbers are checked; empty maps and null
// entries are dropped; arrays become maps keyed "0", "1", ...; ".priority" is
// ignored and ".value" unwrapped. Server-value placeholders are resolved with
// `nowMillis` ({".sv":"timestamp"}) and against `current` ({".sv":{"increment":n}}).
struct ValueContext {
    std::int64_t nowMillis = 0;
    NodePtr current;  // node currently at the written location
    // Bytes of the whole path of any node written (a client's cap; kNoPathBytesCap on the back end and
    // for what a client reads).
    std::size_t maxPathBytes = kMaxPathBytes;
};
NodePtr nodeFromJson(const pf::Json& value, const Path& base, const ValueContext& ctx, pf::OptError& error);

// Checks a value without resolving anything (placeholders are accepted).
pf::OptError validateValue(const pf::Json& value, const Path& base, std::size_t maxPathBytes = kMaxPathBytes);

// Calls f(path, leaf value) for every leaf below node (path relative to base).
void forEachLeaf(const NodePtr& node, const Path& base, const std::function<void(const Path&, const pf::Json&)>& f);

}  // namespace pf::tree
