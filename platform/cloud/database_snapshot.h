#pragma once
// Immutable views of database data handed to observers and transactions.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/tree/node.h"

namespace cloud {

class DatabaseReference;
namespace detail {
class Repo;
}

// The data at one location when an event was generated. Copies are cheap and
// never change. Children come in the order of the query that produced it.
class DataSnapshot {
public:
    DataSnapshot() = default;

    // Key of the location ("" for the root).
    std::string key() const;
    // The value: maps, texts, numbers, bools; null when nothing is there.
    // Maps keyed "0", "1", ... stay maps.
    pf::Json value() const;
    bool exists() const { return node_ != nullptr; }
    std::size_t childrenCount() const;
    bool hasChildren() const { return childrenCount() > 0; }
    // path may have several segments; an invalid path has no data.
    bool hasChild(const std::string& path) const;
    DataSnapshot childSnapshotForPath(const std::string& path) const;
    // Children in query order.
    std::vector<DataSnapshot> children() const;
    DatabaseReference ref() const;

    // Internal.
    DataSnapshot(std::shared_ptr<detail::Repo> repo, pf::tree::Path path, pf::tree::NodePtr node,
                 pf::tree::OrderSpec order = {}, std::shared_ptr<const std::vector<std::string>> orderedKeys = {});
    // The child key of the location parent (nullptr: the root): the children of one location share its path.
    DataSnapshot(std::shared_ptr<detail::Repo> repo, std::shared_ptr<const pf::tree::Path> parent, std::string key,
                 pf::tree::NodePtr node);
    const pf::tree::NodePtr& node() const { return node_; }

private:
    pf::tree::Path fullPath() const;

    std::shared_ptr<detail::Repo> repo_;
    // The location, or its parent when key_ is set (nullptr: the root).
    std::shared_ptr<const pf::tree::Path> at_;
    std::string key_;
    pf::tree::NodePtr node_;
    pf::tree::OrderSpec order_;
    std::shared_ptr<const std::vector<std::string>> orderedKeys_;
};

// The value a transaction block reads and replaces.
class MutableData {
public:
    explicit MutableData(pf::Json value) : value_(std::move(value)) {}
    // Current value; null when the location holds nothing (or nothing is cached yet).
    const pf::Json& value() const { return value_; }
    void setValue(pf::Json value) { value_ = std::move(value); }

private:
    pf::Json value_;
};

class TransactionResult {
public:
    static TransactionResult successWithValue(const MutableData& data) { return TransactionResult(true, data.value()); }
    static TransactionResult abort() { return TransactionResult(false, nullptr); }
    bool isSuccess() const { return success_; }
    const pf::Json& value() const { return value_; }

private:
    TransactionResult(bool success, pf::Json value) : success_(success), value_(std::move(value)) {}
    bool success_;
    pf::Json value_;
};

}  // namespace cloud
