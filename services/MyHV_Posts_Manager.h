#pragma once
// Posts: the new-posts observer after sign-in, the stored lists of the feeds, a single post (store first,
// server otherwise, observed from then on), the signed-in member's flags (favourite with the post's
// discussion group joined or left, like, opened, preview opened), new-post test, creation and change with
// media uploads, and the saves of the posts node client.
//
// Keeps only the member's likes that the stored counters do not show yet (see likesToShow). Lists are the
// member's available stored posts, newest first. Completions run where the layer below answers and are
// called exactly once when given. A post that is not stored cannot be favourited:
// its discussion group is unknown, so nothing is written and the completion gets code 0.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Post.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Post;
class MyHV_Post_Details;
class MyHV_Post_Main;
class MyHV_Post_Main_Media;
class MyHV_Post_Counters;

class MyHV_Posts_Manager : public MyHV_Managers::PostsManager,
                           public MyHV_RecordInterfaces::PostsManager,
                           public MyHV_NodeClientInterfaces::PostsManager {
public:
    explicit MyHV_Posts_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using PostPtr = std::shared_ptr<MyHV_Post>;
    using Posts = std::vector<PostPtr>;
    using PostCompletion = std::function<void(PostPtr post, pf::OptError error)>;
    using MediaCompletion = std::function<void(std::shared_ptr<MyHV_Post_Main_Media> media, pf::OptError error)>;
    using Completion = std::function<void(pf::OptError error)>;
    using Bytes = std::vector<std::uint8_t>;

    void initializePosts() override;

    // MARK: Reading
    // A count reads the details only (MyHV_PostParts::detailsOnly): no texts nor counters.
    Posts getAllPosts(MyHV_PostParts parts = MyHV_PostParts::whole);
    Posts getAllPostsFavorite(MyHV_PostParts parts = MyHV_PostParts::whole);
    Posts getAllMyPosts(MyHV_PostParts parts = MyHV_PostParts::whole);
    Posts getPostsOfSection(const std::string& sectionId, MyHV_PostParts parts = MyHV_PostParts::whole);
    // Returns the stored post (the completion has then already run) or nothing (the completion follows the
    // server read); the post is observed from then on.
    PostPtr getPost(const std::string& postId, PostCompletion completion) override;
    std::optional<std::int64_t> getStoredPostCreationTime(const std::string& postId) override;
    // The stored post, or nothing; no read and no observer starts.
    PostPtr getStoredPost(const std::string& postId);
    void synchPost(const std::string& postId);
    bool isCreatorByPostId(const std::string& postId);
    bool isCreatorByPost(const PostPtr& post);

    // MARK: Flags
    bool isFavorite(const std::string& postId);
    bool isLike(const std::string& postId);
    bool isVisualized(const std::string& postId);
    bool isPreviewVisualized(const std::string& postId);
    bool isNew(const std::string& postId);
    void setFavorite(const std::string& postId, Completion completion);
    void setNotFavorite(const std::string& postId, Completion completion);
    // The stored post with its like count changed in the returned copy only (never below 0), or nothing
    // when not stored. The store changes only when the database sends the counted likes.
    PostPtr setLike(const std::string& postId, Completion completion);
    PostPtr setNotLike(const std::string& postId, Completion completion);
    // The like count to show for a post: its own count, or, while the store still holds the counters a like
    // or unlike of the member was made on, those counters' count moved by that change. A post whose
    // counters the database has changed since (the member's like counted) shows its own count, so the
    // change is never added twice.
    std::int64_t likesToShow(const PostPtr& post);
    void setVisualized(const std::string& postId, Completion completion);
    void setPreviewisualized(const std::string& postId, Completion completion);

    // MARK: Writing
    PostPtr createNewEmptyPostWithType(const std::string& type);
    void uploadData(Bytes data, Bytes thumbnail, const std::string& mediaType, const std::string& caption,
                    const std::string& postMediaId, const std::string& postId, std::int64_t sequence,
                    MediaCompletion completion);
    // Creates the post with its discussion in one update. The post names its discussion from the first try
    // on: a save of the same post after a failure first reads what the server holds and finishes that post
    // (same id, same discussion, its counters untouched) instead of creating it again.
    void createNewPost(PostPtr post, PostCompletion completion);
    // Writes the change in one update and stores it once the server has taken it: a change told failed is
    // never shown as made; one the server took after all arrives through the post's observers.
    void modifyPost(PostPtr post, PostCompletion completion);
    void createNewPost(PostPtr post, const std::string& title, const std::string& message,
                       const std::vector<std::shared_ptr<MyHV_Post_Main_Media>>& medias, PostCompletion completion);
    void modifyPost(PostPtr post, const std::string& title, const std::string& message,
                    const std::vector<std::shared_ptr<MyHV_Post_Main_Media>>& medias, PostCompletion completion);

    // MARK: Saves of the node client
    PostPtr savePost(PostPtr post) override;
    void savePostDetails(std::shared_ptr<MyHV_Post_Details> details) override;
    void savePostMain(std::shared_ptr<MyHV_Post_Main> main, const std::string& postId) override;
    void savePostCounters(std::shared_ptr<MyHV_Post_Counters> counters, const std::string& postId) override;
    void checkMain(const std::shared_ptr<MyHV_Post_Main>& main, const std::string& postId);
    void checkMedia(const std::shared_ptr<MyHV_Post_Main_Media>& media, const std::string& postId);

private:
    // The favourite flag and the membership of the post's discussion, written together.
    void changeFavorite(const std::string& postId, bool favorite, Completion completion);
    // A like or unlike the stored counters do not show yet: the stored counters it was made on, the
    // member's flag then and now. Keyed by member and post.
    struct LikeInFlight {
        pf::Json counters;
        bool likedBefore = false;
        bool likedNow = false;
    };
    struct LikesInFlight {
        std::mutex mutex;
        std::map<std::string, LikeInFlight> byPost;
    };
    PostPtr changeLike(const std::string& postId, bool like, Completion completion);
    std::optional<std::string> likeKey(const std::string& postId);

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
    std::shared_ptr<LikesInFlight> likesInFlight_ = std::make_shared<LikesInFlight>();
};
