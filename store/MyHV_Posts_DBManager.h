#pragma once
// Every post the signed-in member has received (DB_Posts, one row per post and
// signed-in member): one post by id, all available posts or those of one
// section newest first, and the newest stored creation time.
//
// Synchronous on the caller's thread, under the store lock, signed-in member
// read inside it on every call; no errors reported; rows never deleted. Every
// write stores the whole post again, whichever part it merged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Post.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;
namespace pd::store {
struct Predicate;
}

class MyHV_Posts_DBManager {
public:
    using PostPtr = std::shared_ptr<MyHV_Post>;

    explicit MyHV_Posts_DBManager(MyHV_DBManager& db);

    PostPtr getPostById(const std::string& postId);
    // The stored post's timestamp_creation, read without its texts; nothing when it is not stored.
    std::optional<std::int64_t> getPostCreationTime(const std::string& postId);
    std::optional<DB_Posts> getDBPostById(const std::string& postId);
    PostPtr postFromDB(const DB_Posts& row);
    // Available posts, newest creation first; with detailsOnly, no texts nor counters are read.
    std::vector<PostPtr> getAllPosts(MyHV_PostParts parts = MyHV_PostParts::whole);
    std::vector<PostPtr> getAllPostsForSection(const std::string& sectionId,
                                               MyHV_PostParts parts = MyHV_PostParts::whole);
    // Newest timestamp_creation among the rows of that owner (not necessarily the
    // signed-in member), 0 when none.
    std::int64_t getPostMaxTimestampCreation(const std::string& ownerId);

    PostPtr insertUpdatePost(const std::string& postId, const pf::Json& dictionary);
    PostPtr insertUpdatePost(const MyHV_Post& post);
    std::shared_ptr<MyHV_Post_Details> insertUpdatePostDetails(const std::string& postId, const pf::Json& dictionary);
    std::shared_ptr<MyHV_Post_Details> insertUpdatePostDetails(const MyHV_Post_Details& details);
    std::shared_ptr<MyHV_Post_Main> insertUpdatePostMain(const std::string& postId, const pf::Json& dictionary);
    std::shared_ptr<MyHV_Post_Main> insertUpdatePostMain(const MyHV_Post_Main& main, const std::string& postId);
    std::shared_ptr<MyHV_Post_Counters> insertUpdatePostCounters(const std::string& postId,
                                                                 const pf::Json& dictionary);
    std::shared_ptr<MyHV_Post_Counters> insertUpdatePostCounters(const MyHV_Post_Counters& counters,
                                                                 const std::string& postId);
    void save(const MyHV_Post& post);

private:
    PostPtr loadOrNew(const std::string& postId);
    std::vector<PostPtr> list(const pd::store::Predicate& predicate, MyHV_PostParts parts);

    MyHV_DBManager& db_;
};
