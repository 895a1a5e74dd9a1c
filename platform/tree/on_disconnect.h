#pragma once
// The writes a connection leaves for the back end to run when it ends, kept
// alike on both sides: the back end runs them, the client shows them at once.
#include <map>

#include "platform/foundation/json.h"
#include "platform/tree/path.h"

namespace pf::tree {

// Adds an on-disconnect registration to a set of them (value nullptr cancels):
// a registration replaces those at and below its path, and one below an
// existing registration edits that registration's value.
void registerOnDisconnect(std::map<Path, pf::Json>& registrations, const Path& path, const pf::Json* value);

}  // namespace pf::tree
