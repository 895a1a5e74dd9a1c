#pragma once
// Access rules of the realtime tree database, written in the hosted service's
// rule language (a JSON file with ".read", ".write" and ".validate" per
// location, "$name" wildcards and JavaScript-like expressions over auth,
// now, root, data, newData and the wildcards). docs/database_rules.md lists
// the supported subset.
//
// Semantics, as the hosted service has them:
// - a read or write granted at a location holds for everything below it; one
//   refused at a location can still be granted further down, but rules are not
//   filters: a read or a write is granted only by a rule at or above its
//   location, never by rules below it;
// - each path of a multi-path write is a write at that location;
// - .validate does not cascade: every one on the written location, its
//   ancestors and the changed locations below must hold, and none is checked
//   where the new data is absent.
// A method, property or argument type the language does not have stops the
// rules from loading; an expression that fails to evaluate on the data (wrong
// types, missing values) is false.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/database_tree.h"

namespace backend::db {

struct RuleNode;

// One look a read decision took at the stored tree. The decision can change
// only when one of its looks gives something else.
struct RuleObservation {
    enum class Kind { Exists, IsInterior, LeafValue };
    Path path;
    Kind kind = Kind::Exists;
    // What the look gave: a bool, or the leaf's value (null when absent, {} for a map).
    pf::Json seen;

    static pf::Json look(const NodePtr& root, const Path& path, Kind kind);
    static bool same(const pf::Json& a, const pf::Json& b);
};

// Who is asking: the connection's uid (nothing when signed out) and the server time.
struct RuleAuth {
    std::optional<std::string> uid;
    std::int64_t nowMillis = 0;
};

class Ruleset {
public:
    // Parses rules text. On malformed input: nullptr, and *error says what is
    // wrong and on which line ("line 12: ...").
    static std::shared_ptr<const Ruleset> parse(std::string_view text, std::string* error);
    // Reads and parses a rules file; *error starts with the file name.
    static std::shared_ptr<const Ruleset> load(const std::string& file, std::string* error);
    ~Ruleset();

    // observed, when given, gets every look the decision took at the tree.
    bool canRead(const NodePtr& root, const RuleAuth& auth, const Path& path,
                 std::vector<RuleObservation>* observed = nullptr) const;
    // ops: the locations one write replaces (none above another) with their new nodes.
    bool canWrite(const NodePtr& root, const RuleAuth& auth, const std::vector<std::pair<Path, NodePtr>>& ops) const;

private:
    Ruleset();
    std::unique_ptr<RuleNode> root_;
};

}  // namespace backend::db
