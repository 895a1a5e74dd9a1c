#include "backend/post_counters.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"

namespace backend {

namespace {

bool flagIsYes(const db::NodePtr& flag) {
    return flag && flag->isLeaf() && flag->leafValue() == "YES";
}

std::int64_t storedCount(const db::NodePtr& counter) {
    if (!counter || !counter->isLeaf()) return 0;
    const pf::Json& v = counter->leafValue();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return std::llround(v.get<double>());
    return 0;
}

}  // namespace

PostCounters::PostCounters(DatabaseEngine& database) : database_(database) {
    trigger_ = database_.addTrigger(kLikeFlagPattern, [this](const TriggerChange& c) { likeWritten(c); });
}

PostCounters::~PostCounters() {
    database_.removeTrigger(trigger_);
}

void PostCounters::likeWritten(const TriggerChange& change) {
    const std::string& root = change.params.at("root");
    const std::string& uid = change.params.at("uid");
    const std::string& postId = change.params.at("postId");
    if (root == "apps") return;  // the chat engine's tree has no posts
    if (!change.writerUid || *change.writerUid != uid) return;
    bool was = flagIsYes(change.before);
    bool is = flagIsYes(change.after);
    if (was == is) return;
    const std::int64_t delta = is ? 1 : -1;
    auto post = db::Path::parse(root + "/posts/" + postId);
    if (!post) return;
    database_.runUpdateTransaction(
        *post,
        [delta](const db::NodePtr& node) -> std::optional<pf::Json> {
            // A flag never makes a post: only one with details is counted.
            if (!node || node->isLeaf() || !node->child("details")) return std::nullopt;
            auto counters = node->child("counters");
            std::int64_t now = storedCount(counters ? counters->child("counter_likes") : nullptr);
            std::int64_t next = std::max<std::int64_t>(0, now + delta);
            if (next == now) return std::nullopt;
            return pf::Json{{"counters/counter_likes", next},
                            {"counters/timestamp_update", {{".sv", "timestamp"}}}};
        },
        [postId](pf::OptError error) {
            if (error) pf::logLine("backend: like count of post " + postId + " not written: " + error->description);
        });
}

}  // namespace backend
