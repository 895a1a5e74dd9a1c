#include "platform/cloud/database_query.h"

#include <string>
#include <string_view>

#include "platform/cloud/database_reference.h"
#include "platform/cloud/database_repo_p.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/unicode.h"

namespace cloud {

namespace db = pf::tree;

namespace {
// A text quoted as JSON writes it.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char* kHex = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xf];
            out += kHex[c & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}
}  // namespace

// The text of {"e": end, "l": [limit, last], "o": order, "s": start} in JSON, put together directly: each
// observer added or removed asks for it.
std::string detail::QueryParams::id() const {
    if (isDefault()) return "default";
    auto bound = [](std::string& out, const Bound& b) {
        out += b.inclusive ? R"({"i":true,"k":)" : R"({"i":false,"k":)";
        if (b.key) {
            appendQuoted(out, *b.key);
        } else {
            out += "null";
        }
        out += R"(,"v":)";
        out += b.value.dump();
        out += '}';
    };
    std::string out = "{";
    if (end) {
        out += R"("e":)";
        bound(out, *end);
        out += ',';
    }
    if (limit) {
        out += R"("l":[)";
        out += std::to_string(*limit);
        out += limitLast ? ",true]," : ",false],";
    }
    out += R"("o":)";
    appendQuoted(out, orderSet ? order.id() : std::string());
    if (start) {
        out += R"(,"s":)";
        bound(out, *start);
    }
    out += '}';
    return out;
}

DatabaseQuery::DatabaseQuery(std::shared_ptr<detail::Repo> repo, db::Path path, detail::QueryParams params,
                             pf::OptError error)
    : repo_(std::move(repo)), path_(std::move(path)), params_(std::move(params)), error_(std::move(error)) {}

DatabaseQuery DatabaseQuery::withError(pf::Error e) const {
    DatabaseQuery q = *this;
    if (!q.error_) q.error_ = std::move(e);
    return q;
}

namespace {

pf::Error invalidQuery(const std::string& what) { return db::makeError(db::kErrorInvalidQuery, what); }

// Bound values allowed by the ordering.
bool boundTypeAllowed(const detail::QueryParams& p, const pf::Json& v, const std::optional<std::string>& key) {
    if (p.orderSet && p.order.kind == db::OrderSpec::Kind::Key) return v.is_string() && !key;
    if (!p.orderSet) return v.is_null() || v.is_number() || v.is_string();
    return v.is_null() || v.is_boolean() || v.is_number() || v.is_string();
}

}  // namespace

DatabaseQuery DatabaseQuery::withBound(bool start, const pf::Json& value, std::optional<std::string> key,
                                       bool inclusive) const {
    if (params_.equalTo) return withError(invalidQuery("equalTo cannot be combined with another bound"));
    if (start ? params_.start.has_value() : params_.end.has_value())
        return withError(invalidQuery(start ? "Query already has a start bound" : "Query already has an end bound"));
    if (key) {
        if (auto e = db::validateKey(*key)) return withError(*e);
    }
    if (!boundTypeAllowed(params_, value, key)) return withError(invalidQuery("Bound value not allowed by the ordering"));
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return withError(invalidQuery("Bound value must be finite"));
    // Bounds travel as JSON text, which has no form for broken UTF-8.
    if (value.is_string() && !pf::unicode::isValidUtf8(value.get_ref<const std::string&>()))
        return withError(invalidQuery("Bound text must be UTF-8"));
    DatabaseQuery q = *this;
    detail::QueryParams::Bound b{value, std::move(key), inclusive};
    (start ? q.params_.start : q.params_.end) = std::move(b);
    return q;
}

DatabaseQuery DatabaseQuery::queryOrderedByChild(const std::string& path) const {
    if (params_.orderSet) return withError(invalidQuery("Query already has an ordering"));
    if (path == "$key" || path == "$value" || path == "$priority" || path == ".key" || path == ".value" ||
        path == ".priority")
        return withError(invalidQuery("Use the matching ordering instead of " + path));
    pf::OptError e;
    auto p = db::Path::parse(path, &e);
    if (!p || p->empty()) return withError(e ? *e : invalidQuery("Order path must not be empty"));
    DatabaseQuery q = *this;
    q.params_.orderSet = true;
    q.params_.order = db::OrderSpec{db::OrderSpec::Kind::Child, *p};
    return q;
}

DatabaseQuery DatabaseQuery::queryOrderedByKey() const {
    if (params_.orderSet) return withError(invalidQuery("Query already has an ordering"));
    for (const auto* b : {&params_.start, &params_.end})
        if (*b && (!(*b)->value.is_string() || (*b)->key))
            return withError(invalidQuery("Key ordering needs text bounds without a key"));
    DatabaseQuery q = *this;
    q.params_.orderSet = true;
    q.params_.order = db::OrderSpec{db::OrderSpec::Kind::Key, {}};
    return q;
}

DatabaseQuery DatabaseQuery::queryOrderedByValue() const {
    if (params_.orderSet) return withError(invalidQuery("Query already has an ordering"));
    DatabaseQuery q = *this;
    q.params_.orderSet = true;
    q.params_.order = db::OrderSpec{db::OrderSpec::Kind::Value, {}};
    return q;
}

DatabaseQuery DatabaseQuery::queryStartingAtValue(const pf::Json& value, std::optional<std::string> childKey) const {
    return withBound(true, value, std::move(childKey), true);
}
DatabaseQuery DatabaseQuery::queryStartingAfterValue(const pf::Json& value, std::optional<std::string> childKey) const {
    return withBound(true, value, std::move(childKey), false);
}
DatabaseQuery DatabaseQuery::queryEndingAtValue(const pf::Json& value, std::optional<std::string> childKey) const {
    return withBound(false, value, std::move(childKey), true);
}
DatabaseQuery DatabaseQuery::queryEndingBeforeValue(const pf::Json& value, std::optional<std::string> childKey) const {
    return withBound(false, value, std::move(childKey), false);
}
DatabaseQuery DatabaseQuery::queryEqualToValue(const pf::Json& value, std::optional<std::string> childKey) const {
    if (params_.start || params_.end) return withError(invalidQuery("equalTo cannot be combined with another bound"));
    DatabaseQuery q = withBound(true, value, childKey, true);
    if (q.error_) return q;
    q = q.withBound(false, value, childKey, true);
    q.params_.equalTo = true;
    return q;
}

DatabaseQuery DatabaseQuery::queryLimitedToFirst(std::size_t limit) const {
    if (params_.limit) return withError(invalidQuery("Query already has a limit"));
    if (limit == 0 || limit >= (1u << 31)) return withError(invalidQuery("Limit must be a positive integer"));
    DatabaseQuery q = *this;
    q.params_.limit = limit;
    q.params_.limitLast = false;
    return q;
}

DatabaseQuery DatabaseQuery::queryLimitedToLast(std::size_t limit) const {
    if (params_.limit) return withError(invalidQuery("Query already has a limit"));
    if (limit == 0 || limit >= (1u << 31)) return withError(invalidQuery("Limit must be a positive integer"));
    DatabaseQuery q = *this;
    q.params_.limit = limit;
    q.params_.limitLast = true;
    return q;
}

DatabaseReference DatabaseQuery::ref() const { return DatabaseReference(repo_, path_, error_); }

DatabaseHandle DatabaseQuery::observeEventType(DataEventType type, SnapshotBlock block, CancelBlock cancel) const {
    SnapshotPrevBlock b;
    if (block) b = [block = std::move(block)](const DataSnapshot& s, const std::optional<std::string>&) { block(s); };
    return observeEventType_andPreviousSiblingKey(type, std::move(b), std::move(cancel));
}

DatabaseHandle DatabaseQuery::observeEventType_andPreviousSiblingKey(DataEventType type, SnapshotPrevBlock block,
                                                                     CancelBlock cancel) const {
    if (!repo_) return 0;
    if (error_) {
        if (cancel) pf::mainQueue().async([cancel, e = *error_] { cancel(e); });
        return 0;
    }
    return repo_->observe(path_, params_, type, std::move(block), std::move(cancel), false);
}

DatabaseHandle DatabaseQuery::observeSingleEventOfType(DataEventType type, SnapshotBlock block,
                                                       CancelBlock cancel) const {
    if (!repo_) return 0;
    if (error_) {
        if (cancel) pf::mainQueue().async([cancel, e = *error_] { cancel(e); });
        return 0;
    }
    SnapshotPrevBlock b;
    if (block) b = [block = std::move(block)](const DataSnapshot& s, const std::optional<std::string>&) { block(s); };
    return repo_->observe(path_, params_, type, std::move(b), std::move(cancel), true);
}

void DatabaseQuery::removeObserverWithHandle(DatabaseHandle handle) const {
    if (repo_ && !error_) repo_->removeObserver(path_, params_, handle);
}

void DatabaseQuery::removeAllObservers() const {
    if (repo_ && !error_) repo_->removeAllObservers(path_, params_);
}

void DatabaseQuery::keepSynced(bool keep) const {
    if (repo_ && !error_) repo_->keepSynced(path_, keep);
}

}  // namespace cloud
