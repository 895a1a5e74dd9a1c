#pragma once
// The tree types the back end shares with the database clients. The back
// end's database code names them db::Path, db::Node, ...
#include "platform/tree/node.h"
#include "platform/tree/on_disconnect.h"
#include "platform/tree/path.h"

namespace backend::db {
using namespace pf::tree;
}  // namespace backend::db
