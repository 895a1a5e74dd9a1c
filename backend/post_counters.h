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
#include <cstdint>
#include <string>

#include "backend/database_engine.h"

namespace backend {

class PostCounters {
public:
    explicit PostCounters(DatabaseEngine& database);
    ~PostCounters();
    PostCounters(const PostCounters&) = delete;
    PostCounters& operator=(const PostCounters&) = delete;

    static constexpr const char* kLikeFlagPattern = "{root}/users/{uid}/private/posts/{postId}/like";

private:
    void likeWritten(const TriggerChange& change);

    DatabaseEngine& database_;
    std::uint64_t trigger_ = 0;
};

}  // namespace backend
