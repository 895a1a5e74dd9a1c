#pragma once
// Node client of "demo/posts": new posts (one observer of the whole list), a post read once, a post's
// details, main part and counters kept in step (each counter the database adds or changes, 0 included),
// creation in one write and modification in one (the details' children and the whole main part).
//
// Threads: received data is stored and announced on the client's serial background queue (the check's
// completion too); write completions run on the main queue, or at once on the caller's thread while not
// connected. Data that arrives after the member who started the read or observer signed out is dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_OwnedNodeClient.h"

class MyHV_Post;

class MyHV_Posts_NetworkManager : public MyHV_OwnedNodeClient {
public:
    using PostCompletion = std::function<void(std::shared_ptr<MyHV_Post> post, pf::OptError error)>;

    MyHV_Posts_NetworkManager(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services);

    cloud::DatabaseReference getPosts() const;
    cloud::DatabaseReference getPost(const std::string& postId) const;
    cloud::DatabaseReference getPostMainPath(const std::string& postId) const;
    cloud::DatabaseReference getPostDetailsPath(const std::string& postId) const;
    cloud::DatabaseReference getPostCountersPath(const std::string& postId) const;

    std::string createPostID();
    std::string createPostMediaID(const std::string& postId);

    // The posts-list observer, started once; it starts after the newest stored post.
    void initializePosts();
    // Reads the post once and saves it; code 0 when it does not exist. No event.
    void checkPost(const std::string& postId, PostCompletion completion);
    // What the server holds of the post, read once within the bound of a write: the post when it holds
    // one, nothing and no error when it holds none, an error when the read failed or did not come in time.
    // Stores nothing. The completion runs once, on the client's queue or where the bound ends.
    void findPost(const std::string& postId, PostCompletion completion);
    void synchPost(const std::string& postId);
    void synchPostDetails(const std::string& postId);
    void synchPostMain(const std::string& postId);
    void synchPostCounters(const std::string& postId);
    // Writes the whole post (an id is given when the details have none); nothing is stored here.
    void createPost(const std::shared_ptr<MyHV_Post>& post, PostCompletion completion);
    // Writes the details and replaces the main part whole, in one update.
    void modifyPost(const std::shared_ptr<MyHV_Post>& post, PostCompletion completion);
    // The completion is never called.
    void addLiveStreamingSecondsOnPost(const std::string& postId, std::int32_t seconds,
                                       std::function<void(pf::OptError)> completion);

private:
    // Stores one counter of the post as the database sent it and announces it, unless the store holds it
    // already.
    void applyCounter(const std::string& postId, const std::string& key, const pf::Json& value);

    std::recursive_mutex postCounterSynch_;
};
