#pragma once
// The database protocol's requests as the served database reads them: the
// database path of a request path, the query parameters, and the view a query
// shows of a location's data.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/database_tree.h"
#include "backend/http_server.h"
#include "platform/foundation/json.h"

namespace backend {

// What a query asks of a location's children.
struct DbQuery {
    std::optional<db::OrderSpec> order;
    std::optional<pf::Json> startAt, startAfter, endAt, endBefore, equalTo;
    std::optional<std::int64_t> limitFirst, limitLast;
    // Extension: among the children whose ordered value equals the start (end) bound, the key from which
    // (up to which) they are shown, as the hosted clients' bounds with a key.
    std::optional<std::string> startKey, endKey;
    bool shallow = false;
    // GET only: how long the read may take (the timeout parameter).
    std::optional<std::chrono::milliseconds> timeout;
    bool exportFormat = false;  // format=export: no object is shown as an array
    bool any() const { return order || limitFirst || limitLast; }
};

std::optional<pf::Json> dbParseJsonText(const std::string& text);

// The parameters every database request may carry that change what it does: a text saying what is
// wrong when one of them is not served. (Those that change only the presentation, print=pretty and
// download, are taken and ignored.)
std::optional<std::string> dbRefusedParameter(const HttpRequest& r);

// Reads the query parameters; a text saying what is wrong when they do not make a query.
std::variant<DbQuery, std::string> dbParseQuery(const HttpRequest& r);

// The value a query shows of the node at its location.
pf::Json dbQueryView(const db::NodePtr& node, const DbQuery& q);

// A query's view as a stream keeps it between commits: an ordered query's window as the children it
// shows (the location's own, which never change once handed out, kept alive with it), so a commit's
// new view is told from the old one child by child, without building either as JSON; any other view
// (shallow, a leaf, nothing there) as its value.
class DbView {
public:
    DbView(db::NodePtr node, const DbQuery& q);
    pf::Json json() const;
    // The patch's data from `before` to this view, the children that entered or changed (as shown) and
    // those that left (null); empty when nothing did. Nothing when either is not a window of children
    // (nor of any: an empty window shows null), which their values then tell.
    std::optional<pf::Json> patchFrom(const DbView& before, bool exportFormat) const;

private:
    struct Shown {
        const std::string* key;
        const db::Node* child;
    };
    db::NodePtr location_;
    bool windowed_ = false;
    std::vector<Shown> shown_;  // in key order
    pf::Json value_;            // when not windowed
};

pf::Json dbNodeJson(const db::NodePtr& node);

// What a query's answer shows of a value (format=export: the objects as stored): an object whose
// keys are array indexes, more than half of them present, reads as an array.
pf::Json dbShown(pf::Json v, bool exportFormat);
// The text of dbShown(dbNodeJson(node), exportFormat), written straight from the tree: a large
// location's answer is not first built as a JSON value, which takes many times its text's memory
// and time.
std::string dbNodeText(const db::NodePtr& node, bool exportFormat);
// The same text made a piece at a time as a connection takes it (the node, which never changes, is kept
// until then): a large answer is never whole in memory.
std::shared_ptr<HttpBodySource> dbNodeTextSource(db::NodePtr node, bool exportFormat);
// Whether a node's answer would be large (about a megabyte of text, or more than some thousands of
// nodes), told from a bounded part of it.
bool dbNodeLarge(const db::NodePtr& node);

// The database path of a request path ("/a/b.json" -> /a/b); nothing when it is not one.
std::optional<db::Path> dbPathOf(const std::string& requestPath, std::string* why);

// The text naming a listen's path and the query parameters that shape its view.
std::string dbViewKey(const db::Path& path, const HttpRequest& r);

}  // namespace backend
