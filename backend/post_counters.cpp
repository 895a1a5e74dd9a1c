/*
 * Keeps the like, view and message counters of posts, and the matching sums of their sections, in
 * step with what members write. The constructor registers three database triggers; flagWritten and
 * messageWritten decide whether a change counts, and both end in addToCounter, which updates the
 * post and its section in one transaction. No count is held in memory: the database tree is the
 * only record, including the markers under kCountedOnce. The engine must outlive this object,
 * since the destructor uses it to remove the triggers.
 */
#include "backend/post_counters.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"

namespace backend {

namespace {

bool flagIsYes(const db::NodePtr& flag) {
    return flag && flag->isLeaf() && flag->leafValue() == "YES";
}

// Reads a missing, nested or non-numeric counter as 0, so a post's first like writes 1. A fraction
// is rounded to the nearest whole number: 2.6 becomes 3.
std::int64_t storedCount(const db::NodePtr& counter) {
    if (!counter || !counter->isLeaf()) return 0;
    const pf::Json& v = counter->leafValue();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return std::llround(v.get<double>());
    return 0;
}

}  // namespace

PostCounters::PostCounters(DatabaseEngine& database) : database_(database) {
    triggers_.push_back(database_.addTrigger(
        kLikeFlagPattern, [this](const TriggerChange& c) { flagWritten(c, "counter_likes", true); }));
    // An opened post stays opened: a flag turned back is no view taken away.
    triggers_.push_back(database_.addTrigger(
        kOpenedFlagPattern, [this](const TriggerChange& c) { flagWritten(c, "counter_visualizations", false); }));
    triggers_.push_back(database_.addTrigger(kMessagePattern, [this](const TriggerChange& c) { messageWritten(c); }));
}

PostCounters::~PostCounters() {
    // The trigger callbacks hold this, so none may stay registered once the object is gone.
    for (auto id : triggers_) database_.removeTrigger(id);
}

void PostCounters::flagWritten(const TriggerChange& change, const char* counter, bool countsDown) {
    const std::string& root = change.params.at("root");
    const std::string& uid = change.params.at("uid");
    if (root == "apps") return;  // the chat engine's tree has no posts
    // Counts only a flag that members write under their own uid; writes with no uid, or for
    // somebody else, leave the counter alone.
    if (!change.writerUid || *change.writerUid != uid) return;
    bool was = flagIsYes(change.before);
    bool is = flagIsYes(change.after);
    // Only a switch to or from "YES" counts. For likes, off to on gives +1 and on to off gives -1;
    // for opened flags the second returns here. Writing "YES" over "YES" changes nothing.
    if (was == is || (!is && !countsDown)) return;
    // A flag that only counts up counts once per member, whatever the member writes after.
    addToCounter(root, change.params.at("postId"), counter, is ? 1 : -1, {}, countsDown ? std::string() : uid);
}

void PostCounters::messageWritten(const TriggerChange& change) {
    const std::string& root = change.params.at("root");
    if (root == "apps") return;
    // A message counts once, when a member sends it; its later changes (delivery states) do not.
    if (!change.writerUid || (change.before && !change.before->isLeaf()) || !change.after || change.after->isLeaf())
        return;
    auto details = change.after->child("details");
    auto type = details ? details->child("message_type") : nullptr;
    if (type && type->isLeaf() && type->leafValue() == "SYSTEM") return;
    const std::string& cid = change.params.at("cid");
    auto postIdPath = db::Path::parse(root + "/conversations/" + cid + "/info/details/postId");
    if (!postIdPath) return;
    auto postId = database_.node(*postIdPath);
    if (!postId || !postId->isLeaf() || !postId->leafValue().is_string()) return;
    const std::string id = postId->leafValue().get<std::string>();
    if (id.empty()) return;
    // The cid goes along so that addToCounter can check the link from the other side: the post's
    // details must name this same conversation.
    addToCounter(root, id, "counter_messages_sent", 1, cid);
}

void PostCounters::addToCounter(const std::string& root, const std::string& postId, const char* counter,
                                std::int64_t delta, const std::string& conversationId, const std::string& once) {
    auto rootPath = db::Path::parse(root);
    // postId may come from a stored value, so it is tried as a path before being joined into the
    // update keys below.
    if (!rootPath || !db::Path::parse(root + "/posts/" + postId)) return;
    const std::string key = counter;
    // The section's sum of the same counter over its posts.
    const std::string sectionKey = key == "counter_likes"            ? "counter_post_likes"
                                   : key == "counter_visualizations" ? "counter_post_visualizations"
                                                                     : key;
    // One update of the post and its section, decided on the tree as it is.
    database_.runUpdateTransaction(
        *rootPath,
        [delta, key, sectionKey, postId, conversationId, once](const db::NodePtr& top) -> std::optional<pf::Json> {
            auto posts = top && !top->isLeaf() ? top->child("posts") : nullptr;
            auto node = posts && !posts->isLeaf() ? posts->child(postId) : nullptr;
            // A flag or a message never makes a post: only one with details is counted.
            if (!node || node->isLeaf() || !node->child("details")) return std::nullopt;
            auto details = node->child("details");
            if (!conversationId.empty()) {
                auto named = details->child("conversationId");
                if (!named || !named->isLeaf() || named->leafValue() != conversationId) return std::nullopt;
            }
            const std::string marker = std::string(kCountedOnce) + "/" + postId + "/" + key + "/" + once;
            if (!once.empty()) {
                // Follows kCountedOnce, postId, key and once down the tree; a missing level gives
                // null and the count goes ahead. For an opened flag set, cleared and set again,
                // the second "YES" finds the marker and stops, so the view counts once.
                auto counted = top->child(kCountedOnce);
                for (const std::string& part : {postId, key, once})
                    counted = counted && !counted->isLeaf() ? counted->child(part) : nullptr;
                if (counted) return std::nullopt;
            }
            auto counters = node->child("counters");
            std::int64_t now = storedCount(counters ? counters->child(key) : nullptr);
            // Never goes below 0. Taking a like from a post at 0 gives next == now, so neither the
            // post nor its section is written.
            std::int64_t next = std::max<std::int64_t>(0, now + delta);
            if (next == now) return std::nullopt;
            const pf::Json stamp = {{".sv", "timestamp"}};
            pf::Json update = {{"posts/" + postId + "/counters/" + key, next},
                               {"posts/" + postId + "/counters/timestamp_update", stamp}};
            if (!once.empty()) update[marker] = true;
            auto sectionId = details->child("sectionId");
            auto sections = top->child("sections");
            if (sectionId && sectionId->isLeaf() && sectionId->leafValue().is_string() && sections &&
                !sections->isLeaf()) {
                const std::string sid = sectionId->leafValue().get<std::string>();
                auto section = sid.empty() ? nullptr : sections->child(sid);
                if (section && !section->isLeaf() && section->child("details")) {
                    auto sectionCounters = section->child("counters");
                    std::int64_t sum = storedCount(sectionCounters ? sectionCounters->child(sectionKey) : nullptr);
                    // Adds the post's real change, not a fresh total: a post going from 4 to 5
                    // takes a section sum of 10 to 11. The section's other posts are not read.
                    update["sections/" + sid + "/counters/" + sectionKey] =
                        std::max<std::int64_t>(0, sum + (next - now));
                    update["sections/" + sid + "/counters/timestamp_update"] = stamp;
                }
            }
            return update;
        },
        [postId, key](pf::OptError error) {
            if (error) pf::logLine("backend: " + key + " of post " + postId + " not written: " + error->description);
        });
}

}  // namespace backend
