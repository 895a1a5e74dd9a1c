#pragma once
// Server-side counters of the app's posts: a member's like flag on a post
// (<root>/users/<uid>/private/posts/<postId>/like) that turns "YES" raises
// <root>/posts/<postId>/counters/counter_likes by one; one that stops being
// "YES" (turned "NO" or removed) lowers it by one, never below 0. Both stamp
// counters/timestamp_update with the server's time.
//
// Each flag change counts once (a write that leaves the flag as it was is no
// change), and each count is one update under the tree lock, so members
// liking at the same time are all counted. Only the member's own write of its
// own flag counts: server-side writes (demo data, tools) set counters
// themselves. A flag on a post that does not exist changes nothing and never
// creates a post node.
//
// The same way, a member's opened flag (.../posts/<postId>/visualized) that
// turns "YES" raises counters/counter_visualizations by one, and a new message
// of a post's discussion (<root>/conversations/<cid>/messages/<mid>, the
// conversation whose details name the post, and the post naming it back),
// other than a system message, raises counters/counter_messages_sent by one.
// A member's view counts once: the server marks it in the same update
// (<root>/counted_once/<postId>/counter_visualizations/<uid>, which no rule lets
// a member read or write), so a flag turned back and set again, or an entry
// removed and made again, is not a second view.
// Each change of a post's count moves its section's sum the same way, in the
// same update (counter_post_likes, counter_post_visualizations,
// counter_messages_sent of <root>/sections/<sectionId>/counters).
#include <cstdint>
#include <string>
#include <vector>

#include "backend/database_engine.h"

namespace backend {

class PostCounters {
public:
    explicit PostCounters(DatabaseEngine& database);
    ~PostCounters();
    PostCounters(const PostCounters&) = delete;
    PostCounters& operator=(const PostCounters&) = delete;

    static constexpr const char* kLikeFlagPattern = "{root}/users/{uid}/private/posts/{postId}/like";
    static constexpr const char* kOpenedFlagPattern = "{root}/users/{uid}/private/posts/{postId}/visualized";
    static constexpr const char* kMessagePattern = "{root}/conversations/{cid}/messages/{mid}";

private:
    void flagWritten(const TriggerChange& change, const char* counter, bool countsDown);
    void messageWritten(const TriggerChange& change);
    // Adds delta to one counter of the post and its section, never below 0; a post without details is
    // left alone.
    // conversationId, when given, must be the post's discussion.
    // once, when given, is the member whose change counts only the first time.
    void addToCounter(const std::string& root, const std::string& postId, const char* counter, std::int64_t delta,
                      const std::string& conversationId = {}, const std::string& once = {});
    static constexpr const char* kCountedOnce = "counted_once";

    DatabaseEngine& database_;
    std::vector<std::uint64_t> triggers_;
};

}  // namespace backend
