#include "platform/tree/on_disconnect.h"

namespace pf::tree {

namespace {

// Sets v at rel inside j (null removes), creating maps on the way.
void jsonSetAt(pf::Json& j, const Path& rel, std::size_t i, const pf::Json& v) {
    if (i == rel.size()) {
        j = v;
        return;
    }
    if (!j.is_object()) {
        if (v.is_null()) return;
        j = pf::Json::object();
    }
    if (i + 1 == rel.size() && v.is_null()) {
        j.erase(rel[i]);
        return;
    }
    jsonSetAt(j[rel[i]], rel, i + 1, v);
}

}  // namespace

void registerOnDisconnect(std::map<Path, pf::Json>& m, const Path& p, const pf::Json* v) {
    for (auto it = m.begin(); it != m.end();) {
        if (p.isAncestorOrEqual(it->first)) {
            it = m.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [at, value] : m) {
        if (at.isAncestorOrEqual(p)) {
            jsonSetAt(value, p.sub(at.size()), 0, v ? *v : pf::Json());
            return;
        }
    }
    if (v) m[p] = *v;
}

}  // namespace pf::tree
