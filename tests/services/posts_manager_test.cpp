// Posts manager on the embedded back end: flags written for the signed-in member, likes shown at once and
// stored only as the server counts them, favourites joining the post's discussion group, refusals for posts
// that are not stored, and the media rows of a saved post.
#include <gtest/gtest.h>

#include <atomic>

#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "services/MyHV_Media_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Media_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"

using namespace services_testing;

namespace {

class PostsManagerTest : public MemberFixture {
protected:
    void writePost(const std::string& pid, const std::string& cid, int likes = 0) {
        writeTree("posts/" + pid, {{"details",
                                    {{"postId", pid},
                                     {"sectionId", "demoSectionCongresses"},
                                     {"creatorId", kCarla},
                                     {"post_type", "TYPE_NORMAL"},
                                     {"conversationId", cid},
                                     {"timestamp_creation", 2000},
                                     {"timestamp_update", 2000},
                                     {"availability_status", "ENABLED"}}},
                                   {"main", {{"title", pid}, {"message", "m"}}},
                                   {"counters", {{"counter_likes", likes}}}});
    }
    pf::OptError await(const std::function<void(MyHV_Posts_Manager::Completion)>& op) {
        int calls = 0;
        pf::OptError error;
        op([&](pf::OptError e) {
            ++calls;
            error = e;
        });
        EXPECT_TRUE(waitFor([&] { return calls > 0; }));
        settle();
        EXPECT_EQ(calls, 1);
        return error;
    }
    std::int64_t storedLikes(const std::string& pid) {
        auto post = db()->postsDBManager()->getPostById(pid);
        return post && post->counters() ? MyHV_Json::int64(post->counters()->counter_likes()) : -1;
    }
    pf::Json flagsNode(const std::string& pid) { return tree("users/" + std::string(kAnna) + "/private/posts/" + pid); }
};

TEST_F(PostsManagerTest, LikeOnAPostWithoutFlagsWritesTheEntryTwiceAndShowsOneMore) {
    writePost("pLike", "", 4);
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return db()->postsDBManager()->getPostById("pLike") != nullptr; }));
    ASSERT_TRUE(flagsNode("pLike").is_null());
    posts()->synchPost("pLike");
    std::atomic<int> writes{0};
    auto trigger = server->database().addTrigger("demo/users/" + std::string(kAnna) + "/private/posts/{pid}",
                                                 [&](const backend::TriggerChange&) { ++writes; });

    std::shared_ptr<MyHV_Post> shown;
    auto error = await([&](auto done) {
        shown = posts()->setLike("pLike", done);
        EXPECT_EQ(storedLikes("pLike"), 4);  // the manager never writes the count
    });
    server->database().removeTrigger(trigger);
    EXPECT_FALSE(error);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->counters()->counter_likes(), 5);
    EXPECT_EQ(writes.load(), 2);  // the new entry as it is, then with the like
    EXPECT_EQ(flagsNode("pLike")["like"], "YES");
    EXPECT_TRUE(posts()->isLike("pLike"));
    EXPECT_FALSE(posts()->isFavorite("pLike"));

    // The server counts the like and the database sends the count; the unlike goes back to where it was.
    ASSERT_TRUE(waitFor([&] { return storedLikes("pLike") == 5; }));
    auto unliked = posts()->setNotLike("pLike", nullptr);
    EXPECT_EQ(unliked->counters()->counter_likes(), 4);
    EXPECT_TRUE(waitFor([&] { return storedLikes("pLike") == 4; }));
}

TEST_F(PostsManagerTest, TheCountShownIsTheStoredOneOnceTheDatabaseSendsItAndALikeNeverCountsTwice) {
    writePost("pShown", "", 0);
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return db()->postsDBManager()->getPostById("pShown") != nullptr; }));
    posts()->synchPost("pShown");
    settle();
    auto stale = db()->postsDBManager()->getPostById("pShown");  // what a screen holds from before the like
    auto shownNow = [&] { return posts()->likesToShow(db()->postsDBManager()->getPostById("pShown")); };

    auto liked = posts()->setLike("pShown", nullptr);
    ASSERT_TRUE(liked);
    EXPECT_EQ(liked->counters()->counter_likes(), 1);
    EXPECT_EQ(posts()->likesToShow(liked), 1);
    EXPECT_EQ(posts()->likesToShow(stale), 1);  // the store has not counted it yet: the like is shown
    EXPECT_EQ(posts()->setLike("pShown", nullptr)->counters()->counter_likes(), 1);  // a second like adds nothing
    ASSERT_TRUE(waitFor([&] { return storedLikes("pShown") == 1; }));
    settle();
    EXPECT_EQ(shownNow(), 1);  // the stored count, not one more on top of it
    EXPECT_EQ(tree("posts/pShown/counters/counter_likes"), 1);

    auto unliked = posts()->setNotLike("pShown", nullptr);
    EXPECT_EQ(unliked->counters()->counter_likes(), 0);
    EXPECT_EQ(shownNow(), 0);
    ASSERT_TRUE(waitFor([&] { return storedLikes("pShown") == 0; }));
    settle();
    EXPECT_EQ(shownNow(), 0);
    EXPECT_EQ(tree("posts/pShown/counters/counter_likes"), 0);
    // An unlike of a post no one likes shows 0, never -1.
    EXPECT_EQ(posts()->setNotLike("pShown", nullptr)->counters()->counter_likes(), 0);
}

TEST_F(PostsManagerTest, FavouriteJoinsThePostsGroupAndUnfavouriteLeavesIt) {
    writeConversation("cPostGroup", "PUBLIC_GROUP", {{kCarla, "ACTIVE"}});
    writePost("pFav", "cPostGroup");
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return db()->postsDBManager()->getPostById("pFav") != nullptr; }));

    EXPECT_FALSE(await([&](auto done) { posts()->setFavorite("pFav", done); }));
    EXPECT_EQ(flagsNode("pFav")["status"], "FAVORITE");
    const auto membership = tree("users/" + std::string(kAnna) + "/private/conversations/cPostGroup");
    EXPECT_EQ(membership["status"], "OPEN");
    EXPECT_EQ(membership["status_notifications"], "ENABLED");
    EXPECT_EQ(membership["timestamp_invited"], membership["timestamp_joined"]);  // a public group
    EXPECT_TRUE(conversations()->isToSynch("cPostGroup"));
    EXPECT_EQ(posts()->getAllPostsFavorite().size(), 1u);

    EXPECT_FALSE(await([&](auto done) { posts()->setNotFavorite("pFav", done); }));
    EXPECT_EQ(flagsNode("pFav")["status"], "NONE");
    EXPECT_EQ(tree("users/" + std::string(kAnna) + "/private/conversations/cPostGroup/status"), "LEFT");
    EXPECT_TRUE(tree("conversations/cPostGroup/messages").is_null());  // public groups get no system message
}

TEST_F(PostsManagerTest, FavouritingAPostThatIsNotStoredRefusesAndWritesNothing) {
    signInAnna();
    auto error = await([&](auto done) { posts()->setFavorite("pMissing", done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_TRUE(flagsNode("pMissing").is_null());
    auto empty = await([&](auto done) { posts()->setFavorite("", done); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, 0);
}

TEST_F(PostsManagerTest, SavedPostGetsAMediaRowPerItemAndChangedAddressesInvalidateOnlyTheirPart) {
    signInAnna();
    auto post = std::make_shared<MyHV_Post>();
    post->setFromDictionary(
        {{"details", {{"postId", "pMedia"}, {"creatorId", kCarla}}},
         {"main",
          {{"title", "t"},
           {"medias",
            {{"a", {{"mediaId", "a"}, {"file_type", "IMAGE"}, {"file_url", "u1"}, {"thumbnail_url", "t1"}}},
             {"b", {{"mediaId", "b"}, {"file_type", "PDF"}, {"file_url", "u2"}, {"thumbnail_url", "t2"}}}}}}}});
    posts()->savePost(post);
    auto media = data()->mediaManager();
    for (const char* id : {"a", "b"}) {
        auto row = media->getMedia(MyHV_Media_Manager::getPost_MediaId("pMedia", id));
        ASSERT_TRUE(row) << id;
        EXPECT_FALSE(row->isDataValid());
        EXPECT_FALSE(row->isThumbnailValid());
    }
    auto rowA = media->getMedia(MyHV_Media_Manager::getPost_MediaId("pMedia", "a"));
    rowA->setNewData(std::vector<std::uint8_t>{1});
    rowA->setNewThumbnail(std::vector<std::uint8_t>{2});
    db()->mediaDBManager()->insertUpdateMedia(*rowA);
    post->main()->medias()->getByMediaId("a")->setFile_url("u1-new");
    posts()->savePostMain(post->main(), "pMedia");
    rowA = media->getMedia(MyHV_Media_Manager::getPost_MediaId("pMedia", "a"));
    EXPECT_FALSE(rowA->isDataValid());
    EXPECT_TRUE(rowA->isThumbnailValid());
    EXPECT_EQ(rowA->media_type(), "IMAGE");
}

}  // namespace
