/*
 * Builds read-only views over a shared node tree: a snapshot pairs a node pointer with its
 * location, and going deeper yields further snapshots over nodes below it. A location is held
 * either whole in at_ or as a parent path in at_ plus key_, and fullPath() turns both forms into
 * one path for the methods that need it. A null node stands for a place without data.
 */
#include "platform/cloud/database_snapshot.h"

#include <algorithm>

#include "platform/cloud/database_reference.h"

namespace cloud {

namespace db = pf::tree;

// An empty path is stored as nullptr, the same form the root has elsewhere in the class.
DataSnapshot::DataSnapshot(std::shared_ptr<detail::Repo> repo, db::Path path, db::NodePtr node, db::OrderSpec order,
                           std::shared_ptr<const std::vector<std::string>> orderedKeys)
    : repo_(std::move(repo)),
      at_(path.empty() ? nullptr : std::make_shared<const db::Path>(std::move(path))),
      node_(std::move(node)),
      order_(std::move(order)),
      orderedKeys_(std::move(orderedKeys)) {}

// Takes no order, so children() of such a snapshot falls back to the default OrderSpec.
DataSnapshot::DataSnapshot(std::shared_ptr<detail::Repo> repo, std::shared_ptr<const db::Path> parent, std::string key,
                           db::NodePtr node)
    : repo_(std::move(repo)), at_(std::move(parent)), key_(std::move(key)), node_(std::move(node)) {}

db::Path DataSnapshot::fullPath() const {
    // An empty key_ means at_ is already the whole location. Otherwise parent /rooms with key "a"
    // gives /rooms/a, and a null parent gives /a.
    if (key_.empty()) return at_ ? *at_ : db::Path();
    return at_ ? at_->child(key_) : db::Path({key_});
}

std::string DataSnapshot::key() const {
    if (!key_.empty()) return key_;
    return at_ && !at_->empty() ? at_->back() : std::string();
}

pf::Json DataSnapshot::value() const { return node_ ? node_->toJson() : pf::Json(); }

std::size_t DataSnapshot::childrenCount() const { return node_ && !node_->isLeaf() ? node_->childCount() : 0; }

bool DataSnapshot::hasChild(const std::string& path) const { return childSnapshotForPath(path).exists(); }

DataSnapshot DataSnapshot::childSnapshotForPath(const std::string& path) const {
    auto rel = db::Path::parse(path);
    // An invalid path keeps this snapshot's own location but has a null node, so exists() is
    // false.
    if (!rel) return DataSnapshot(repo_, fullPath(), nullptr);
    return DataSnapshot(repo_, fullPath().child(*rel), db::getNode(node_, *rel));
}

std::vector<DataSnapshot> DataSnapshot::children() const {
    std::vector<DataSnapshot> out;
    if (!node_ || node_->isLeaf()) return out;
    out.reserve(node_->childCount());
    // Built once and shared by all the children. When key_ is set, at_ names only the parent, so
    // the full path has to be made first.
    auto at = key_.empty() ? at_ : std::make_shared<const db::Path>(fullPath());
    db::ChildLookup child(node_->children());
    auto add = [&](const std::string& k) { out.emplace_back(repo_, at, k, child(k)); };
    // A given key list wins over order_, and its sequence is taken as it stands.
    if (orderedKeys_) {
        for (const auto& k : *orderedKeys_) add(k);
    } else if (order_.kind == db::OrderSpec::Kind::Key) {
        for (const auto& [k, c] : node_->children()) out.emplace_back(repo_, at, k, c);
    } else if (const db::Index* ix = node_->findIndex(order_)) {
        // The index entries are walked in their stored order, which saves the sort below.
        for (const auto& e : ix->entries()) add(e.key);
    } else {
        // Without an index, each call computes the sort value of every child and sorts; the result
        // is not kept.
        std::vector<db::IndexEntry> entries;
        for (const auto& [k, c] : node_->children()) entries.push_back({db::sortValueFor(c.get(), order_), k});
        std::sort(entries.begin(), entries.end(), db::IndexLess{});
        for (const auto& e : entries) add(e.key);
    }
    return out;
}

DatabaseReference DataSnapshot::ref() const { return DatabaseReference(repo_, fullPath()); }

}  // namespace cloud
