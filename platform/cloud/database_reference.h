#pragma once
// A location in the database. Copies are cheap; two references to the same
// location compare equal and have the same description().
//
// Writes apply locally at once (observers see them before the back end does)
// and are sent in order; offline they wait and are sent on reconnect. Each
// completion runs once on the main queue after the back end stored or refused
// the write, after the events the write caused. Invalid keys or values fail the
// completion (also on the main queue) and write nothing.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/cloud/database_query.h"

namespace cloud {

class DatabaseReference;
using WriteCompletion = std::function<void(const pf::OptError& error, const DatabaseReference& ref)>;
using TransactionBlock = std::function<TransactionResult(MutableData& currentData)>;
using TransactionCompletion =
    std::function<void(const pf::OptError& error, bool committed, const std::optional<DataSnapshot>& snapshot)>;

class DatabaseReference : public DatabaseQuery {
public:
    DatabaseReference() = default;

    // path may hold several segments; leading, trailing and double '/' are
    // ignored. An empty or invalid path gives an invalid reference (error()).
    DatabaseReference child(const std::string& path) const;
    // The parent location; nothing for the root.
    std::optional<DatabaseReference> parent() const;
    DatabaseReference root() const;
    // Last key ("" for the root).
    std::string key() const;
    // Full text form: database URL plus the percent-encoded path. Stable, so it
    // can key a registry.
    std::string description() const;
    std::string url() const { return description(); }
    // A child with a fresh time-ordered key; nothing is written.
    DatabaseReference childByAutoId() const;

    void setValue(const pf::Json& value, WriteCompletion completion = {}) const;
    // Each key is a path relative to this location; its value replaces that
    // child whole (null removes it). All entries apply as one write.
    void updateChildValues(const pf::Json& values, WriteCompletion completion = {}) const;
    // The same update, never queued nor sent again: it goes out only on the
    // current connection, and when there is none, when the connection drops
    // before the back end answers, or when no answer comes within `bound`, it
    // is undone and forgotten and the completion gets kErrorDisconnected. (The
    // back end may still apply what it had received of it; its data then shows.)
    void updateChildValuesWhileConnected(const pf::Json& values, std::chrono::milliseconds bound,
                                         WriteCompletion completion = {}) const;
    void removeValue(WriteCompletion completion = {}) const;

    // block reads the current local value (null when unknown) and returns the
    // new one or abort; it may run several times (on conflicts) under the
    // client's lock, on any thread, and must not call the database.
    void runTransactionBlock(TransactionBlock block, TransactionCompletion completion = {},
                             bool applyLocally = true) const;

    // Run by the back end when this client's connection ends.
    void onDisconnectSetValue(const pf::Json& value, WriteCompletion completion = {}) const;
    void onDisconnectUpdateChildValues(const pf::Json& values, WriteCompletion completion = {}) const;
    void onDisconnectRemoveValue(WriteCompletion completion = {}) const;
    void cancelDisconnectOperations(WriteCompletion completion = {}) const;

    bool operator==(const DatabaseReference& o) const { return repo_ == o.repo_ && path_ == o.path_; }

    // Internal.
    DatabaseReference(std::shared_ptr<detail::Repo> repo, pf::tree::Path path, pf::OptError error = {});

private:
    void update(const pf::Json& values, std::optional<std::chrono::milliseconds> bound,
                WriteCompletion completion) const;
};

}  // namespace cloud
