#pragma once
// The database protocol's requests as the served database reads them: the
// database path of a request path, the query parameters, and the view a query
// shows of a location's data.
#include <chrono>
#include <functional>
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

// A query's view as a stream keeps it between commits. As first shown (or after a write that replaced
// the location whole), an ordered query's window is the children it shows (the location's own, which
// never change once handed out, kept alive with it); from the first commit that changes a child on, the
// location's children are kept ordered (by key, and by their ordered value and key), in trees shared
// with the views before, and a commit's new view and what it sends are worked out from the children it
// changed and the window's edges: a few searches of the location, not a walk. Any other view (shallow,
// a leaf, nothing there) is the location's node.
struct DbOrderedStep;
// Hands one commit's step of a location's ordered children to the views of that location ordered alike
// (other bounds and limits): the step another view made, when fits() says it was made from the same
// data; else make()'s, kept for the others.
using DbOrderedShare = std::function<std::shared_ptr<const DbOrderedStep>(
    const std::function<bool(const DbOrderedStep&)>& fits, const std::function<std::shared_ptr<const DbOrderedStep>()>& make)>;

class DbView {
public:
    DbView(db::NodePtr node, const DbQuery& q);
    pf::Json json() const;

    // What a stream sends for a commit: nothing new (a keep-alive), a patch at the root of the children
    // that entered or changed (as shown) and those that left (null), or a put of the whole view.
    struct Step {
        enum class Kind { KeepAlive, Patch, Put } kind = Kind::KeepAlive;
        pf::Json data;
        std::shared_ptr<const DbView> view;  // after the commit; nullptr when it changed nothing there
    };
    // changes: as the engine sends them, their paths relative to the location (none above it).
    static Step next(const std::shared_ptr<const DbView>& before,
                     const std::vector<std::pair<db::Path, db::NodePtr>>& changes, const DbQuery& q,
                     const DbOrderedShare& share = {});
    // Whether two views were made of the same data at the location (streams that share one commit's work).
    bool sameData(const DbView& other) const;
    bool sameData(const db::NodePtr& location) const;

    struct Ordered;  // the location's children kept ordered

private:
    struct Shown {
        const std::string* key;
        const db::Node* child;
    };
    DbView() = default;
    // The window's children in key order.
    std::vector<Shown> windowByKey() const;
    static Step diff(const DbView& before, std::shared_ptr<const DbView> after, const DbQuery& q);
    // The view with the commit's changes applied one child at a time; nothing when they replace the
    // location whole or it is not a window.
    static std::optional<Step> nextByChildren(const DbView& before,
                                              const std::vector<std::pair<db::Path, db::NodePtr>>& changes,
                                              const DbQuery& q, const DbOrderedShare& share);

    db::NodePtr location_;  // unless ordered_ holds it
    bool windowed_ = false;
    bool shallow_ = false;
    std::vector<Shown> shown_;  // windowed as first shown: in key order
    std::shared_ptr<const Ordered> ordered_;
    std::size_t from_ = 0, to_ = 0;  // with ordered_: the window's ranks in the value order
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
