#pragma once
// A path of the back end's tree from text the test knows to be valid.
#include <string>

#include "backend/database_tree.h"

inline backend::db::Path P(const std::string& text) {
    return *backend::db::Path::parse(text);
}
