#pragma once
// Queries: a location plus an ordering, bounds and a limit; the base of
// DatabaseReference. Observers are registered on queries.
//
// Callbacks run on the main queue, in the order the events were generated.
// A query built with invalid arguments carries the error: its observers get
// the cancel callback with it and register nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/database_snapshot.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/tree/node.h"

namespace cloud {

enum class DataEventType { Value, ChildAdded, ChildChanged, ChildRemoved, ChildMoved };
using DatabaseHandle = std::uint64_t;

namespace detail {
struct QueryParams {
    struct Bound {
        pf::Json value;
        std::optional<std::string> key;
        bool inclusive = true;
    };
    bool orderSet = false;
    pf::tree::OrderSpec order;  // Key when not set (default order = key order)
    std::optional<Bound> start;
    std::optional<Bound> end;
    bool equalTo = false;
    std::optional<std::size_t> limit;
    bool limitLast = false;

    bool isDefault() const { return !orderSet && !start && !end && !limit; }
    bool loadsAll() const { return !start && !end && !limit; }
    std::string id() const;
};
}  // namespace detail

class DatabaseReference;

class DatabaseQuery {
public:
    using SnapshotBlock = std::function<void(const DataSnapshot&)>;
    using SnapshotPrevBlock = std::function<void(const DataSnapshot&, const std::optional<std::string>& prevKey)>;
    using CancelBlock = std::function<void(const pf::Error&)>;

    // Returns a handle unique in the process (0 when nothing was registered).
    DatabaseHandle observeEventType(DataEventType type, SnapshotBlock block, CancelBlock cancel = {}) const;
    DatabaseHandle observeEventType_andPreviousSiblingKey(DataEventType type, SnapshotPrevBlock block,
                                                          CancelBlock cancel = {}) const;
    // Delivers the first event of the type, then stops observing; the handle removes it before that.
    DatabaseHandle observeSingleEventOfType(DataEventType type, SnapshotBlock block, CancelBlock cancel = {}) const;
    // On a plain reference: removes the observer from any query at this
    // location; on a query: only from an equivalent query. Never waits for
    // callbacks in flight; events not yet delivered are dropped.
    void removeObserverWithHandle(DatabaseHandle handle) const;
    // Every observer at this location (plain reference) or of this query.
    void removeAllObservers() const;
    // Keeps the data loaded and up to date without an observer (a flag).
    void keepSynced(bool keep) const;

    DatabaseQuery queryOrderedByChild(const std::string& path) const;
    DatabaseQuery queryOrderedByKey() const;
    DatabaseQuery queryOrderedByValue() const;
    DatabaseQuery queryStartingAtValue(const pf::Json& value, std::optional<std::string> childKey = {}) const;
    DatabaseQuery queryStartingAfterValue(const pf::Json& value, std::optional<std::string> childKey = {}) const;
    DatabaseQuery queryEndingAtValue(const pf::Json& value, std::optional<std::string> childKey = {}) const;
    DatabaseQuery queryEndingBeforeValue(const pf::Json& value, std::optional<std::string> childKey = {}) const;
    DatabaseQuery queryEqualToValue(const pf::Json& value, std::optional<std::string> childKey = {}) const;
    DatabaseQuery queryLimitedToFirst(std::size_t limit) const;
    DatabaseQuery queryLimitedToLast(std::size_t limit) const;

    DatabaseReference ref() const;
    // Set when the location or a query argument was invalid.
    const pf::OptError& error() const { return error_; }
    bool isValid() const { return !error_ && repo_ != nullptr; }

    // Internal.
    DatabaseQuery(std::shared_ptr<detail::Repo> repo, pf::tree::Path path, detail::QueryParams params,
                  pf::OptError error);
    DatabaseQuery() = default;
    const pf::tree::Path& path() const { return path_; }
    const detail::QueryParams& params() const { return params_; }

protected:
    DatabaseQuery withError(pf::Error e) const;
    DatabaseQuery withBound(bool start, const pf::Json& value, std::optional<std::string> key, bool inclusive) const;

    std::shared_ptr<detail::Repo> repo_;
    pf::tree::Path path_;
    detail::QueryParams params_;
    pf::OptError error_;
};

}  // namespace cloud
