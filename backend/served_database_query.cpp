#include "backend/served_database_query.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "platform/foundation/json_parse.h"

namespace backend {

std::optional<pf::Json> dbParseJsonText(const std::string& text) {
    pf::Json v = pf::parseJsonWithin(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The parameters every database request may carry that change what it does: a text saying what is
// wrong when one of them is not served. (Those that change only the presentation, print=pretty and
// download, are taken and ignored.)
std::optional<std::string> dbRefusedParameter(const HttpRequest& r) {
    if (r.hasParam("print") && r.param("print") != "pretty" && r.param("print") != "silent")
        return std::string("print must be pretty or silent");
    if (r.hasParam("callback")) return std::string("callback is not supported: JSONP is not served");
    if (r.hasParam("format") && r.param("format") != "export") return std::string("format must be export");
    if (r.hasParam("writeSizeLimit") && r.param("writeSizeLimit") != "unlimited")
        return std::string(
            "writeSizeLimit is not supported: writes are not refused for their size estimate, "
            "only unlimited is served");
    return std::nullopt;
}

namespace {

// The timeout parameter: a positive number of ms, s or min, at most 15 min.
std::optional<std::chrono::milliseconds> dbParseTimeout(const std::string& t) {
    std::size_t digits = t.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || digits > 9) return std::nullopt;
    std::int64_t n = std::stoll(t.substr(0, digits));
    std::string unit = t.substr(digits);
    std::int64_t ms = unit == "ms" ? n : unit == "s" ? n * 1000 : unit == "min" ? n * 60000 : -1;
    if (ms <= 0 || ms > 15 * 60000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

// Reads the query parameters; a text saying what is wrong when they do not make a query.
std::variant<DbQuery, std::string> dbParseQuery(const HttpRequest& r) {
    DbQuery q;
    q.exportFormat = r.param("format") == "export";
    if (r.hasParam("timeout")) {
        q.timeout = dbParseTimeout(r.param("timeout"));
        if (!q.timeout) return std::string("timeout must be a positive number of ms, s or min, at most 15min");
    }
    if (r.hasParam("shallow")) {
        std::string s = r.param("shallow");
        if (s != "true" && s != "false") return std::string("shallow must be true or false");
        q.shallow = s == "true";
    }
    if (r.hasParam("orderBy")) {
        auto v = dbParseJsonText(r.param("orderBy"));
        if (!v || !v->is_string()) return std::string("orderBy must be a valid JSON encoded path");
        std::string o = v->get<std::string>();
        db::OrderSpec spec;
        if (o == "$key") {
            spec.kind = db::OrderSpec::Kind::Key;
        } else if (o == "$value") {
            spec.kind = db::OrderSpec::Kind::Value;
        } else if (o == "$priority") {
            return std::string("orderBy \"$priority\" is not supported: priorities are not stored");
        } else {
            pf::OptError e;
            auto p = db::Path::parse(o, &e);
            if (!p || p->empty()) return std::string("orderBy must be a valid JSON encoded path");
            spec.kind = db::OrderSpec::Kind::Child;
            spec.childPath = *p;
        }
        q.order = spec;
    }
    auto bound = [&](const char* name, std::optional<pf::Json>& out) -> std::optional<std::string> {
        if (!r.hasParam(name)) return std::nullopt;
        auto v = dbParseJsonText(r.param(name));
        if (!v || !(v->is_null() || v->is_boolean() || v->is_number() || v->is_string()))
            return std::string(name) + " must be a JSON null, boolean, number or string";
        if (v->is_string() && v->get_ref<const std::string&>().size() > db::kMaxKeyBytes)
            return std::string(name) + " is too long";
        out = *v;
        return std::nullopt;
    };
    for (auto [name, slot] : {std::pair{"startAt", &q.startAt},
                              {"startAfter", &q.startAfter},
                              {"endAt", &q.endAt},
                              {"endBefore", &q.endBefore},
                              {"equalTo", &q.equalTo}})
        if (auto why = bound(name, *slot)) return *why;
    auto limit = [&](const char* name, std::optional<std::int64_t>& out) -> std::optional<std::string> {
        if (!r.hasParam(name)) return std::nullopt;
        std::string t = r.param(name);
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::string(name) + " must be a non-negative integer";
        out = std::stoll(t);
        return std::nullopt;
    };
    for (auto [name, slot] : {std::pair{"startKey", &q.startKey}, {"endKey", &q.endKey}}) {
        if (!r.hasParam(name)) continue;
        auto v = dbParseJsonText(r.param(name));
        if (!v || !v->is_string() || v->get_ref<const std::string&>().size() > db::kMaxKeyBytes)
            return std::string(name) + " must be a JSON string of a key";
        *slot = v->get<std::string>();
    }
    if (auto why = limit("limitToFirst", q.limitFirst)) return *why;
    if (auto why = limit("limitToLast", q.limitLast)) return *why;
    bool starts = q.startAt || q.startAfter, ends = q.endAt || q.endBefore;
    bool filters = starts || ends || q.equalTo || q.limitFirst || q.limitLast;
    if (filters && !q.order) return std::string("orderBy must be defined when other query parameters are defined");
    if (q.limitFirst && q.limitLast) return std::string("limitToFirst and limitToLast cannot both be set");
    if (q.startAt && q.startAfter) return std::string("startAt and startAfter cannot both be set");
    if (q.endAt && q.endBefore) return std::string("endAt and endBefore cannot both be set");
    if (q.equalTo && (starts || ends))
        return std::string("equalTo cannot be set with startAt, startAfter, endAt or endBefore");
    if (q.startKey && !starts) return std::string("startKey needs startAt or startAfter");
    if (q.endKey && !ends) return std::string("endKey needs endAt or endBefore");
    if ((q.startKey || q.endKey) && q.order && q.order->kind == db::OrderSpec::Kind::Key)
        return std::string("orderBy \"$key\" takes no startKey or endKey");
    if (q.shallow && q.order) return std::string("shallow cannot be combined with other query parameters");
    if (q.order && q.order->kind == db::OrderSpec::Kind::Key)
        for (const auto* b : {&q.startAt, &q.startAfter, &q.endAt, &q.endBefore, &q.equalTo})
            if (*b && !(*b)->is_string()) return std::string("orderBy \"$key\" takes string bounds only");
    return q;
}

// The value a query shows of the node at its location.
pf::Json dbQueryView(const db::NodePtr& node, const DbQuery& q) { return DbView(node, q).json(); }

namespace {

// A child of a location as a window orders it.
struct ViewEntry {
    db::SortValue value;
    std::string key;
    db::NodePtr child;
};
using EntryPtr = std::shared_ptr<const ViewEntry>;

// (value, key): for $key every value is the same, so the key order.
bool orderLess(const ViewEntry& a, const ViewEntry& b) {
    int c = db::SortValue::compare(a.value, b.value);
    return c != 0 ? c < 0 : db::KeyLess::compareKeys(a.key, b.key) < 0;
}
bool keyLess(const ViewEntry& a, const ViewEntry& b) { return db::KeyLess::compareKeys(a.key, b.key) < 0; }

// A persistent treap: a change copies the nodes on its way (about the log of the size) and shares the
// rest with the tree it was made from, which never changes.
struct TreeNode;
using Tree = std::shared_ptr<const TreeNode>;
struct TreeNode {
    EntryPtr entry;
    std::uint64_t priority;
    std::size_t size;
    Tree left, right;
};

std::size_t treeSize(const Tree& t) { return t ? t->size : 0; }

Tree treeMake(const TreeNode& n, Tree left, Tree right) {
    std::size_t size = 1 + treeSize(left) + treeSize(right);
    return std::make_shared<const TreeNode>(TreeNode{n.entry, n.priority, size, std::move(left), std::move(right)});
}

// Priorities from the key with a seed of this process: keys a client picks do not pick the tree's shape.
std::uint64_t treePriority(const std::string& key) {
    static const std::uint64_t seed = std::random_device{}() * 0x9e3779b97f4a7c15ull ^ std::random_device{}();
    std::uint64_t x = std::hash<std::string>{}(key) ^ seed;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

Tree treeMerge(const Tree& a, const Tree& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) return treeMake(*a, a->left, treeMerge(a->right, b));
    return treeMake(*b, treeMerge(a, b->left), b->right);
}

// The entries for which left(entry) holds (a prefix), and the rest.
template <class Left>
std::pair<Tree, Tree> treeSplit(const Tree& t, const Left& left) {
    if (!t) return {};
    if (left(*t->entry)) {
        auto [l, r] = treeSplit(t->right, left);
        return {treeMake(*t, t->left, std::move(l)), std::move(r)};
    }
    auto [l, r] = treeSplit(t->left, left);
    return {std::move(l), treeMake(*t, std::move(r), t->right)};
}

template <class Less>
Tree treeInsert(const Tree& t, const EntryPtr& e, const Less& less) {
    auto [l, r] = treeSplit(t, [&](const ViewEntry& x) { return less(x, *e); });
    Tree single = std::make_shared<const TreeNode>(TreeNode{e, treePriority(e->key), 1, nullptr, nullptr});
    return treeMerge(treeMerge(l, single), r);
}

template <class Less>
Tree treeErase(const Tree& t, const ViewEntry& e, const Less& less) {
    auto [l, rest] = treeSplit(t, [&](const ViewEntry& x) { return less(x, e); });
    auto [same, r] = treeSplit(rest, [&](const ViewEntry& x) { return !less(e, x); });
    return treeMerge(l, r);
}

// How many entries come before the first for which before(entry) fails (a prefix holds it).
template <class Before>
std::size_t treeCount(const Tree& t, const Before& before) {
    std::size_t n = 0;
    for (const TreeNode* at = t.get(); at;) {
        if (before(*at->entry)) {
            n += treeSize(at->left) + 1;
            at = at->right.get();
        } else {
            at = at->left.get();
        }
    }
    return n;
}

const ViewEntry& treeAt(const Tree& t, std::size_t i) {
    const TreeNode* at = t.get();
    for (;;) {
        std::size_t left = treeSize(at->left);
        if (i == left) return *at->entry;
        if (i < left) {
            at = at->left.get();
        } else {
            i -= left + 1;
            at = at->right.get();
        }
    }
}

EntryPtr treeFindKey(const Tree& t, std::string_view key) {
    for (const TreeNode* at = t.get(); at;) {
        int c = db::KeyLess::compareKeys(key, at->entry->key);
        if (c == 0) return at->entry;
        at = c < 0 ? at->left.get() : at->right.get();
    }
    return nullptr;
}

// Calls f on the entries of ranks [from, to), in order.
template <class F>
void treeEach(const Tree& t, std::size_t from, std::size_t to, const F& f) {
    if (!t || from >= to) return;
    std::size_t left = treeSize(t->left);
    if (from < left) treeEach(t->left, from, std::min(to, left), f);
    if (from <= left && left < to) f(*t->entry);
    if (to > left + 1) treeEach(t->right, from > left + 1 ? from - left - 1 : 0, to - left - 1, f);
}

// The tree of entries already in order, in one pass (a treap's shape by a stack of its right edge).
Tree treeBuild(const std::vector<EntryPtr>& sorted) {
    std::vector<std::shared_ptr<TreeNode>> edge;
    auto close = [](TreeNode& n) { n.size = 1 + treeSize(n.left) + treeSize(n.right); };
    for (const auto& e : sorted) {
        auto n = std::make_shared<TreeNode>(TreeNode{e, treePriority(e->key), 1, nullptr, nullptr});
        std::shared_ptr<TreeNode> last;
        while (!edge.empty() && edge.back()->priority < n->priority) {
            last = std::move(edge.back());
            edge.pop_back();
            close(*last);
        }
        n->left = std::move(last);
        if (!edge.empty()) edge.back()->right = n;
        edge.push_back(std::move(n));
    }
    while (edge.size() > 1) {
        close(*edge.back());
        edge.pop_back();
    }
    if (edge.empty()) return nullptr;
    close(*edge.front());
    return edge.front();
}

db::SortValue boundValue(const pf::Json& b, const db::OrderSpec& order) {
    // By key a bound is a key: every child's value is the same (none).
    return order.kind == db::OrderSpec::Kind::Key ? db::SortValue{} : db::SortValue::ofJson(b);
}

db::IndexProbe boundProbe(const pf::Json& b, const db::OrderSpec& order, int keyMode,
                          const std::optional<std::string>& key) {
    db::IndexProbe p;
    p.value = boundValue(b, order);
    if (order.kind == db::OrderSpec::Kind::Key) {
        // The bound is the key itself.
        p.key = b.get<std::string>();
    } else if (key) {
        p.key = *key;
    } else {
        p.keyMode = keyMode;
    }
    return p;
}

}  // namespace

struct DbView::Ordered {
    db::OrderSpec order;
    Tree byKey;
    Tree byValue;  // (value, key); by $key the same tree as byKey
};

namespace {

// The window's ranks in the value order: those within the bounds, then the limit's part of them.
std::pair<std::size_t, std::size_t> windowRanks(const Tree& byValue, const DbQuery& q) {
    const db::OrderSpec& order = *q.order;
    auto before = [&](const db::IndexProbe& p, bool orAt) {
        return treeCount(byValue, [&](const ViewEntry& e) {
            int c = db::compareToProbe(e.value, e.key, p);
            return orAt ? c <= 0 : c < 0;
        });
    };
    std::size_t from = 0, to = treeSize(byValue);
    if (q.equalTo) {
        from = before(boundProbe(*q.equalTo, order, -1, std::nullopt), false);
        to = before(boundProbe(*q.equalTo, order, 1, std::nullopt), true);
    }
    if (q.startAt) from = before(boundProbe(*q.startAt, order, -1, q.startKey), false);
    if (q.startAfter) from = before(boundProbe(*q.startAfter, order, 1, q.startKey), true);
    if (q.endAt) to = before(boundProbe(*q.endAt, order, 1, q.endKey), true);
    if (q.endBefore) to = before(boundProbe(*q.endBefore, order, -1, q.endKey), false);
    to = std::max(from, to);
    if (q.limitFirst) to = std::min(to, from + static_cast<std::size_t>(*q.limitFirst));
    if (q.limitLast) from = std::max(from, to - std::min(to - from, static_cast<std::size_t>(*q.limitLast)));
    return {from, to};
}

std::shared_ptr<const DbView::Ordered> orderedOf(const db::NodePtr& location, const db::OrderSpec& order) {
    auto o = std::make_shared<DbView::Ordered>();
    o->order = order;
    std::vector<EntryPtr> entries;
    entries.reserve(location->childCount());
    for (const auto& [k, c] : location->children())
        entries.push_back(std::make_shared<const ViewEntry>(ViewEntry{db::sortValueFor(c.get(), order), k, c}));
    o->byKey = treeBuild(entries);
    if (order.kind == db::OrderSpec::Kind::Key) {
        o->byValue = o->byKey;
    } else {
        std::sort(entries.begin(), entries.end(), [](const EntryPtr& a, const EntryPtr& b) { return orderLess(*a, *b); });
        o->byValue = treeBuild(entries);
    }
    return o;
}

}  // namespace

DbView::DbView(db::NodePtr node, const DbQuery& q) {
    location_ = std::move(node);
    shallow_ = q.shallow;
    if (!location_ || q.shallow || !q.order || location_->isLeaf()) return;
    windowed_ = true;
    const db::ChildMap& children = location_->children();
    std::size_t limit = q.limitFirst   ? static_cast<std::size_t>(*q.limitFirst)
                        : q.limitLast ? static_cast<std::size_t>(*q.limitLast)
                                      : std::numeric_limits<std::size_t>::max();
    auto byKey = [](const Shown& a, const Shown& b) { return db::KeyLess::compareKeys(*a.key, *b.key) < 0; };
    if (q.order->kind == db::OrderSpec::Kind::Key) {
        // Children are kept in key order: the bounds are a range of them, found without a walk.
        auto text = [](const std::optional<pf::Json>& b) -> const std::string& {
            return b->get_ref<const std::string&>();
        };
        auto first = children.begin(), last = children.end();
        if (q.equalTo) {
            first = children.lower_bound(text(q.equalTo));
            last = children.upper_bound(text(q.equalTo));
        }
        if (q.startAt) first = children.lower_bound(text(q.startAt));
        if (q.startAfter) first = children.upper_bound(text(q.startAfter));
        if (q.endAt) last = children.upper_bound(text(q.endAt));
        if (q.endBefore) last = children.lower_bound(text(q.endBefore));
        bool crossed = first != children.end() && last != children.end() &&
                       db::KeyLess::compareKeys(first->first, last->first) > 0;
        if (!crossed)
            for (auto it = first; it != last && it != children.end(); ++it)
                shown_.push_back(Shown{&it->first, it->second.get()});
        if (limit < shown_.size()) {
            if (q.limitFirst)
                shown_.resize(limit);
            else
                shown_.erase(shown_.begin(), shown_.end() - static_cast<std::ptrdiff_t>(limit));
        }
        return;
    }
    struct Entry {
        db::SortValue value;
        Shown shown;
    };
    auto sortValue = [](const std::optional<pf::Json>& b) {
        return b ? std::optional<db::SortValue>(db::SortValue::ofJson(*b)) : std::nullopt;
    };
    const auto equalTo = sortValue(q.equalTo), startAt = sortValue(q.startAt), startAfter = sortValue(q.startAfter),
               endAt = sortValue(q.endAt), endBefore = sortValue(q.endBefore);
    auto within = [&](const Entry& e) {
        if (equalTo) return db::SortValue::compare(e.value, *equalTo) == 0;
        auto tied = [&](const db::SortValue& bound, const std::optional<std::string>& key) {
            int c = db::SortValue::compare(e.value, bound);
            return c == 0 && key ? db::KeyLess::compareKeys(*e.shown.key, *key) : c;
        };
        if (startAt && tied(*startAt, q.startKey) < 0) return false;
        if (startAfter && tied(*startAfter, q.startKey) <= 0) return false;
        if (endAt && tied(*endAt, q.endKey) > 0) return false;
        if (endBefore && tied(*endBefore, q.endKey) >= 0) return false;
        return true;
    };
    // In key order as the children are; only a limit that leaves some out orders them by value.
    std::vector<Entry> entries;
    for (const auto& [k, c] : children) {
        Entry e{db::sortValueFor(c.get(), *q.order), Shown{&k, c.get()}};
        if (within(e)) entries.push_back(std::move(e));
    }
    const bool cut = limit < entries.size();
    if (cut) {
        auto before = [](const Entry& a, const Entry& b) {
            int c = db::SortValue::compare(a.value, b.value);
            return c != 0 ? c < 0 : db::KeyLess::compareKeys(*a.shown.key, *b.shown.key) < 0;
        };
        // The limit's part chosen, not the whole ordered.
        auto at = q.limitFirst ? entries.begin() + static_cast<std::ptrdiff_t>(limit)
                               : entries.end() - static_cast<std::ptrdiff_t>(limit);
        std::nth_element(entries.begin(), at, entries.end(), before);
        if (q.limitFirst)
            entries.erase(at, entries.end());
        else
            entries.erase(entries.begin(), at);
    }
    shown_.reserve(entries.size());
    for (const auto& e : entries) shown_.push_back(e.shown);
    if (cut) std::sort(shown_.begin(), shown_.end(), byKey);
}

pf::Json DbView::json() const {
    if (!windowed_) {
        if (!shallow_ || !location_ || location_->isLeaf()) return dbNodeJson(location_);
        pf::Json out = pf::Json::object();
        for (const auto& [k, c] : location_->children()) out[k] = true;
        return out;
    }
    if (ordered_ ? from_ == to_ : shown_.empty()) return nullptr;
    pf::Json out = pf::Json::object();
    if (ordered_) {
        treeEach(ordered_->byValue, from_, to_, [&](const ViewEntry& e) { out[e.key] = e.child->toJson(); });
        return out;
    }
    for (const auto& s : shown_) out[*s.key] = s.child->toJson();
    return out;
}

std::vector<DbView::Shown> DbView::windowByKey() const {
    if (!ordered_) return shown_;
    std::vector<Shown> out;
    out.reserve(to_ - from_);
    treeEach(ordered_->byValue, from_, to_, [&](const ViewEntry& e) { out.push_back(Shown{&e.key, e.child.get()}); });
    std::sort(out.begin(), out.end(),
              [](const Shown& a, const Shown& b) { return db::KeyLess::compareKeys(*a.key, *b.key) < 0; });
    return out;
}

namespace {

bool sameChildren(const Tree& t, const db::NodePtr& location) {
    if (!location || location->isLeaf() || location->childCount() != treeSize(t)) return false;
    auto it = location->children().begin();
    bool same = true;
    treeEach(t, 0, treeSize(t), [&](const ViewEntry& e) {
        same = same && it->first == e.key && db::nodesEqual(it->second, e.child);
        ++it;
    });
    return same;
}

bool sameChildren(const Tree& a, const Tree& b) {
    if (a == b) return true;
    if (treeSize(a) != treeSize(b)) return false;
    std::vector<const ViewEntry*> theirs;
    theirs.reserve(treeSize(b));
    treeEach(b, 0, treeSize(b), [&](const ViewEntry& e) { theirs.push_back(&e); });
    std::size_t i = 0;
    bool same = true;
    treeEach(a, 0, treeSize(a), [&](const ViewEntry& e) {
        same = same && e.key == theirs[i]->key && db::nodesEqual(e.child, theirs[i]->child);
        ++i;
    });
    return same;
}

}  // namespace

bool DbView::sameData(const db::NodePtr& location) const {
    if (!ordered_) return db::nodesEqual(location_, location);
    return sameChildren(ordered_->byKey, location);
}

bool DbView::sameData(const DbView& other) const {
    if (this == &other) return true;
    if (!ordered_) return other.sameData(location_);
    if (!other.ordered_) return sameData(other.location_);
    return sameChildren(ordered_->byKey, other.ordered_->byKey);
}

DbView::Step DbView::next(const std::shared_ptr<const DbView>& before,
                          const std::vector<std::pair<db::Path, db::NodePtr>>& changes, const DbQuery& q,
                          const DbOrderedShare& share) {
    if (auto step = nextByChildren(*before, changes, q, share)) return std::move(*step);
    // The location's node, then the changes in turn (a write that replaced it whole starts afresh).
    db::NodePtr location = before->location_;
    auto whole = std::find_if(changes.rbegin(), changes.rend(), [](const auto& c) { return c.first.empty(); });
    auto c = changes.begin();
    bool changed = false;
    if (whole != changes.rend()) {
        c = whole.base();
        location = whole->second;
        changed = !before->sameData(location);  // (a view kept ordered holds no node to compare)
    }
    for (; c != changes.end(); ++c) {
        if (db::nodesEqual(db::getNode(location, c->first), c->second)) continue;
        db::setNode(location, c->first, c->second);
        changed = true;
    }
    if (!changed) return Step{};
    return diff(*before, std::make_shared<const DbView>(location, q), q);
}

struct DbOrderedStep {
    std::shared_ptr<const DbView::Ordered> before, after;
    std::vector<std::string> touched;  // the children the commit changed
};

namespace {

// The trees after the changes (paths below the location, none at it), each changed child taken out and
// put back with its ordered value.
void applyToOrdered(DbOrderedStep& step, const std::vector<std::pair<db::Path, db::NodePtr>>& changes,
                    const db::OrderSpec& order) {
    const DbView::Ordered& was = *step.before;
    struct Child {
        db::NodePtr now;
        bool touched = false;
    };
    std::unordered_map<std::string_view, Child> now;
    for (const auto& [rel, node] : changes) {
        auto [it, fresh] = now.try_emplace(rel[0]);
        Child& c = it->second;
        if (fresh) {
            auto e = treeFindKey(was.byKey, rel[0]);
            c.now = e ? e->child : nullptr;
        }
        if (db::nodesEqual(db::getNode(c.now, rel, 1), node)) continue;
        db::setNode(c.now, rel, node, 1);
        if (!c.touched) step.touched.push_back(rel[0]);
        c.touched = true;
    }
    const bool byKeyOnly = order.kind == db::OrderSpec::Kind::Key;
    auto next = std::make_shared<DbView::Ordered>();
    next->order = order;
    next->byKey = was.byKey;
    next->byValue = was.byValue;
    for (const auto& key : step.touched) {
        if (auto e = treeFindKey(was.byKey, key)) {
            next->byKey = treeErase(next->byKey, *e, keyLess);
            if (!byKeyOnly) next->byValue = treeErase(next->byValue, *e, orderLess);
        }
        const db::NodePtr& child = now[key].now;
        if (!child) continue;
        auto e = std::make_shared<const ViewEntry>(ViewEntry{db::sortValueFor(child.get(), order), key, child});
        next->byKey = treeInsert(next->byKey, e, keyLess);
        if (!byKeyOnly) next->byValue = treeInsert(next->byValue, e, orderLess);
    }
    if (byKeyOnly) next->byValue = next->byKey;
    step.after = std::move(next);
}

}  // namespace

std::optional<DbView::Step> DbView::nextByChildren(const DbView& before,
                                                   const std::vector<std::pair<db::Path, db::NodePtr>>& changes,
                                                   const DbQuery& q, const DbOrderedShare& share) {
    if (!before.windowed_) return std::nullopt;
    if (std::any_of(changes.begin(), changes.end(), [](const auto& c) { return c.first.empty(); })) return std::nullopt;
    auto make = [&] {
        auto s = std::make_shared<DbOrderedStep>();
        s->before = before.ordered_ ? before.ordered_ : orderedOf(before.location_, *q.order);
        applyToOrdered(*s, changes, *q.order);
        return std::shared_ptr<const DbOrderedStep>(std::move(s));
    };
    auto fits = [&](const DbOrderedStep& s) {
        if (!before.ordered_) return sameChildren(s.before->byKey, before.location_);
        return s.before == before.ordered_ || sameChildren(s.before->byKey, before.ordered_->byKey);
    };
    const std::shared_ptr<const DbOrderedStep> shared = share ? share(fits, make) : make();
    if (shared->touched.empty()) return Step{};
    const std::shared_ptr<const Ordered>& ordered = shared->before;
    std::size_t from = before.from_, to = before.to_;
    if (!before.ordered_) std::tie(from, to) = windowRanks(ordered->byValue, q);
    struct Changed {
        EntryPtr was, is;
    };
    std::unordered_map<std::string_view, Changed> changed;
    for (const auto& key : shared->touched)
        changed[key] = Changed{treeFindKey(ordered->byKey, key), treeFindKey(shared->after->byKey, key)};
    const std::shared_ptr<const Ordered>& next = shared->after;
    auto after = std::shared_ptr<DbView>(new DbView());
    after->shallow_ = q.shallow;
    if (!next->byKey) {
        // The last child left: nothing is there.
        after->location_ = nullptr;
    } else {
        after->windowed_ = true;
        std::tie(after->from_, after->to_) = windowRanks(next->byValue, q);
        after->ordered_ = next;
    }
    if (!after->windowed_ || after->from_ == after->to_ || from == to) {
        // Shown as a put or nothing, as the values tell.
        DbView was;
        was.windowed_ = true;
        was.ordered_ = ordered;
        was.from_ = from;
        was.to_ = to;
        return diff(was, std::move(after), q);
    }
    // Children the commit left as they were keep their places: they enter or leave only at the edges.
    const Tree &oldTree = ordered->byValue, &newTree = after->ordered_->byValue;
    const std::size_t newFrom = after->from_, newTo = after->to_;
    pf::Json data = pf::Json::object();
    auto rankIn = [](const Tree& t, const ViewEntry& e) {
        return treeCount(t, [&](const ViewEntry& x) { return orderLess(x, e); });
    };
    for (const auto& [key, c] : changed) {
        std::size_t wasAt = c.was ? rankIn(oldTree, *c.was) : 0, isAt = c.is ? rankIn(newTree, *c.is) : 0;
        bool wasIn = c.was && wasAt >= from && wasAt < to, isIn = c.is && isAt >= newFrom && isAt < newTo;
        if (isIn && (!wasIn || !db::nodesEqual(c.was->child, c.is->child)))
            data[std::string(key)] = dbShown(c.is->child->toJson(), q.exportFormat);
        else if (!isIn && wasIn)
            data[std::string(key)] = nullptr;
    }
    auto untouched = [&](const std::string& key) { return changed.find(key) == changed.end(); };
    auto edges = [&](const Tree& t, std::size_t first, std::size_t end, const ViewEntry& lowest,
                     const ViewEntry& highest, const std::function<void(const ViewEntry&)>& out) {
        std::size_t i = first;
        for (; i < end && orderLess(treeAt(t, i), lowest); ++i)
            if (untouched(treeAt(t, i).key)) out(treeAt(t, i));
        for (std::size_t j = end; j > i && orderLess(highest, treeAt(t, j - 1)); --j)
            if (untouched(treeAt(t, j - 1).key)) out(treeAt(t, j - 1));
    };
    const ViewEntry &oldLowest = treeAt(oldTree, from), &oldHighest = treeAt(oldTree, to - 1);
    const ViewEntry &newLowest = treeAt(newTree, newFrom), &newHighest = treeAt(newTree, newTo - 1);
    edges(oldTree, from, to, newLowest, newHighest, [&](const ViewEntry& e) { data[e.key] = nullptr; });
    edges(newTree, newFrom, newTo, oldLowest, oldHighest,
          [&](const ViewEntry& e) { data[e.key] = dbShown(e.child->toJson(), q.exportFormat); });
    Step step;
    step.view = std::move(after);
    if (!data.empty()) {
        step.kind = Step::Kind::Patch;
        step.data = std::move(data);
    }
    return step;
}

DbView::Step DbView::diff(const DbView& before, std::shared_ptr<const DbView> after, const DbQuery& q) {
    Step step;
    if (after->windowed_ && before.windowed_) {
        auto was = before.windowByKey(), is = after->windowByKey();
        if (!was.empty() && !is.empty()) {
            // Both in key order: one walk. A child the commit did not touch is the very same node.
            pf::Json data = pf::Json::object();
            auto w = was.begin(), i = is.begin();
            while (w != was.end() || i != is.end()) {
                int c = w == was.end() ? 1 : i == is.end() ? -1 : db::KeyLess::compareKeys(*w->key, *i->key);
                if (c < 0) {
                    data[*w->key] = nullptr;
                    ++w;
                    continue;
                }
                if (c > 0 || !db::nodesEqual(w->child, i->child)) data[*i->key] = dbShown(i->child->toJson(), q.exportFormat);
                if (c == 0) ++w;
                ++i;
            }
            if (!data.empty()) {
                step.kind = Step::Kind::Patch;
                step.data = std::move(data);
            }
            step.view = std::move(after);
            return step;
        }
    }
    pf::Json now = after->json(), was = before.json();
    step.view = std::move(after);
    if (now == was) return step;
    if (now.is_object() && was.is_object()) {
        pf::Json data = pf::Json::object();
        for (auto it = now.begin(); it != now.end(); ++it) {
            auto old = was.find(it.key());
            if (old == was.end() || *old != it.value()) data[it.key()] = dbShown(it.value(), q.exportFormat);
        }
        for (auto it = was.begin(); it != was.end(); ++it)
            if (!now.contains(it.key())) data[it.key()] = nullptr;
        step.kind = Step::Kind::Patch;
        step.data = std::move(data);
        return step;
    }
    step.kind = Step::Kind::Put;
    step.data = dbShown(std::move(now), q.exportFormat);
    return step;
}

pf::Json dbNodeJson(const db::NodePtr& node) { return node ? node->toJson() : pf::Json(nullptr); }

namespace {

// The index a key names when its object is read as an array: "0", or digits without a leading zero.
// (Longer keys never qualify: more than half of the indexes below them would have to be present.)
std::optional<std::size_t> dbArrayIndex(const std::string& key) {
    if (key.empty() || key.size() > 9 || (key[0] == '0' && key.size() > 1)) return std::nullopt;
    if (key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(key));
}

// A stored value as a read shows it: an object whose keys are all array indexes, with more than half
// of the indexes up to the largest present, is an array (null where one is missing), as the public
// protocol reads it. Values are stored as objects (an array written is kept keyed "0", "1", ...).
void dbShowArrays(pf::Json& v) {
    if (!v.is_object() || v.empty()) return;
    bool indexes = true;
    std::size_t largest = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
        dbShowArrays(it.value());
        auto index = indexes ? dbArrayIndex(it.key()) : std::nullopt;
        if (!index) indexes = false;
        if (index) largest = std::max(largest, *index);
    }
    if (!indexes || largest >= 2 * v.size()) return;
    pf::Json array(pf::Json::value_t::array);
    array.get_ref<pf::Json::array_t&>().resize(largest + 1);
    for (auto it = v.begin(); it != v.end(); ++it) array[*dbArrayIndex(it.key())] = std::move(it.value());
    v = std::move(array);
}

}  // namespace

namespace {

// The escapes pf::Json's text uses: quotes, backslashes and control characters; UTF-8 as it is.
std::size_t escapedBytes(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

void appendJsonString(std::string_view s, std::string& out) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (escapedBytes(c) == 1) continue;
        out.append(s.substr(from, i - from));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        from = i + 1;
    }
    out.append(s.substr(from));
    out += '"';
}

std::uint64_t jsonStringBytes(std::string_view s) {
    std::uint64_t n = 2;
    for (char c : s) n += escapedBytes(static_cast<unsigned char>(c));
    return n;
}

void appendLeafText(const pf::Json& v, std::string& out) {
    if (v.is_string()) return appendJsonString(v.get_ref<const std::string&>(), out);
    out += v.dump();
}

using ChildEntry = std::pair<const std::string, db::NodePtr>;

// largest: the largest index when every key is one (an array when below twice the children).
bool showsAsArray(const db::Node* n, bool exportFormat, std::size_t* largest) {
    if (exportFormat) return false;
    *largest = 0;
    for (const auto& [key, child] : n->children()) {
        auto index = dbArrayIndex(key);
        if (!index) return false;
        *largest = std::max(*largest, *index);
    }
    return *largest < 2 * n->childCount();
}

// The length of a node's text, without writing it.
std::uint64_t nodeTextBytes(const db::Node* n, bool exportFormat) {
    if (!n) return 4;
    if (n->isLeaf()) {
        const pf::Json& v = n->leafValue();
        return v.is_string() ? jsonStringBytes(v.get_ref<const std::string&>()) : v.dump().size();
    }
    std::uint64_t bytes = 2 + n->childCount() - 1;  // brackets and commas
    std::size_t largest = 0;
    if (showsAsArray(n, exportFormat, &largest)) {
        bytes += (largest + 1 - n->childCount()) * 5;  // a missing index: "null" and its comma
        for (const auto& [key, child] : n->children()) bytes += nodeTextBytes(child.get(), exportFormat);
        return bytes;
    }
    for (const auto& [key, child] : n->children())
        bytes += jsonStringBytes(key) + 1 + nodeTextBytes(child.get(), exportFormat);
    return bytes;
}

// Writes a node's text in pieces, where it left off each time: the nodes open on the way down, each
// with its next child. A read shows an interior node as an array (the array rule, as dbShowArrays: the
// tree holds index keys in their numeric order) or as an object of its children in byte order of their
// keys, as a JSON object's text has them; the tree's order is that unless keys are numbers (or texts
// whose order differs in UTF-16), and only then are the children put in order, apart.
class NodeTextWriter {
public:
    NodeTextWriter(const db::Node* root, bool exportFormat) : root_(root), exportFormat_(exportFormat) {}

    // Writes until out holds `until` bytes or the text ends.
    void write(std::string& out, std::size_t until) {
        if (!started_) {
            started_ = true;
            open(root_, out);
        }
        while (!open_.empty() && out.size() < until) {
            Open& o = open_.back();
            if (o.written == o.count) {
                out += o.array ? ']' : '}';
                open_.pop_back();
                continue;
            }
            if (o.written++ > 0) out += ',';
            const ChildEntry* entry = o.sorted.empty() ? &*o.next++ : o.sorted[o.written - 1];
            if (o.array) {
                // A missing index reads as null; the child waits for its own.
                if (*dbArrayIndex(entry->first) != o.written - 1) {
                    --o.next;
                    out += "null";
                    continue;
                }
            } else {
                appendJsonString(entry->first, out);
                out += ':';
            }
            open(entry->second.get(), out);  // (o is gone once a node opens)
        }
    }

private:
    struct Open {
        bool array = false;
        std::size_t count = 0, written = 0;  // values (an array's slots)
        db::ChildMap::const_iterator next;
        std::vector<const ChildEntry*> sorted;  // in byte order, when the tree's is not
    };
    void open(const db::Node* n, std::string& out) {
        if (!n) {
            out += "null";
            return;
        }
        if (n->isLeaf()) return appendLeafText(n->leafValue(), out);
        Open o;
        std::size_t largest = 0;
        o.array = showsAsArray(n, exportFormat_, &largest);
        o.count = o.array ? largest + 1 : n->childCount();
        o.next = n->children().begin();
        auto byBytes = [](const ChildEntry& a, const ChildEntry& b) { return a.first < b.first; };
        if (!o.array && !std::is_sorted(n->children().begin(), n->children().end(), byBytes)) {
            o.sorted.reserve(n->childCount());
            for (const auto& entry : n->children()) o.sorted.push_back(&entry);
            std::sort(o.sorted.begin(), o.sorted.end(),
                      [&](const ChildEntry* a, const ChildEntry* b) { return byBytes(*a, *b); });
        }
        out += o.array ? '[' : '{';
        open_.push_back(std::move(o));
    }

    const db::Node* root_;
    bool exportFormat_;
    bool started_ = false;
    std::vector<Open> open_;
};

class NodeTextSource : public HttpBodySource {
public:
    NodeTextSource(db::NodePtr node, bool exportFormat)
        : node_(std::move(node)), writer_(node_.get(), exportFormat), size_(nodeTextBytes(node_.get(), exportFormat)) {}
    std::uint64_t size() const override { return size_; }
    bool next(std::string& out, std::size_t about) override {
        writer_.write(out, out.size() + about);
        return true;
    }

private:
    db::NodePtr node_;  // the snapshot written, which never changes
    NodeTextWriter writer_;
    std::uint64_t size_;
};

}  // namespace

bool dbNodeLarge(const db::NodePtr& node) {
    // Bounded: at most kNodes nodes are looked at, so telling costs far less than building.
    constexpr std::size_t kNodes = 16384, kBytes = 1024 * 1024;
    std::size_t nodes = 0, bytes = 0;
    std::vector<const db::Node*> left;
    if (node) left.push_back(node.get());
    while (!left.empty()) {
        const db::Node* n = left.back();
        left.pop_back();
        if (++nodes > kNodes || bytes > kBytes) return true;
        if (n->isLeaf()) {
            const pf::Json& v = n->leafValue();
            bytes += v.is_string() ? v.get_ref<const std::string&>().size() + 2 : 8;
            continue;
        }
        for (const auto& [key, child] : n->children()) {
            bytes += key.size() + 4;
            left.push_back(child.get());
        }
    }
    return bytes > kBytes;
}

std::string dbNodeText(const db::NodePtr& node, bool exportFormat) {
    std::string out;
    out.reserve(nodeTextBytes(node.get(), exportFormat));
    NodeTextWriter(node.get(), exportFormat).write(out, std::string::npos);
    return out;
}

std::shared_ptr<HttpBodySource> dbNodeTextSource(db::NodePtr node, bool exportFormat) {
    return std::make_shared<NodeTextSource>(std::move(node), exportFormat);
}

// What a query's answer shows of a value (format=export: the objects as stored).
pf::Json dbShown(pf::Json v, bool exportFormat) {
    if (!exportFormat) dbShowArrays(v);
    return v;
}

// The database path of a request path ("/a/b.json" -> /a/b); nothing when it is not one.
std::optional<db::Path> dbPathOf(const std::string& requestPath, std::string* why) {
    const std::string suffix = ".json";
    if (requestPath.size() < suffix.size() + 1 ||
        requestPath.compare(requestPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
        *why = "Database paths end in .json";
        return std::nullopt;
    }
    std::string text = requestPath.substr(0, requestPath.size() - suffix.size());
    pf::OptError e;
    auto p = db::Path::parse(text, &e);
    if (!p) *why = e ? e->description : "Invalid path";
    return p;
}

// The text naming a listen's path and the query parameters that shape its view.
std::string dbViewKey(const db::Path& path, const HttpRequest& r) {
    std::string key = path.toString();
    for (const char* name : {"orderBy", "startAt", "startAfter", "endAt", "endBefore", "equalTo", "startKey",
                             "endKey", "limitToFirst", "limitToLast", "shallow", "format"}) {
        if (!r.hasParam(name)) continue;
        std::string value = r.param(name);
        // Lengths keep one parameter's value from reading as another's.
        key += '\n';
        key += name;
        key += '=';
        key += std::to_string(value.size());
        key += ':';
        key += value;
    }
    return key;
}


}  // namespace backend
