// Posts manager on the embedded back end: flags written for the signed-in member, likes shown at once and
// stored only as the server counts them, favourites joining the post's discussion group, refusals for posts
// that are not stored, and the media rows of a saved post.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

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

// A post without a discussion (none to join or leave): the favourite is marked and taken back all the same.
TEST_F(PostsManagerTest, APostWithoutADiscussionIsFavouritedAndUnfavouritedWithoutJoiningAnything) {
    writePost("pAlone", "");
    signInAnna();
    ASSERT_TRUE(waitFor([&] { return db()->postsDBManager()->getPostById("pAlone") != nullptr; }));
    const pf::Json membershipsBefore = tree("users/" + std::string(kAnna) + "/private/conversations");
    EXPECT_FALSE(await([&](auto done) { posts()->setFavorite("pAlone", done); }));
    EXPECT_EQ(flagsNode("pAlone")["status"], "FAVORITE");
    EXPECT_EQ(posts()->getAllPostsFavorite().size(), 1u);
    EXPECT_FALSE(await([&](auto done) { posts()->setNotFavorite("pAlone", done); }));
    EXPECT_EQ(flagsNode("pAlone")["status"], "NONE");
    EXPECT_TRUE(posts()->getAllPostsFavorite().empty());
    EXPECT_EQ(tree("users/" + std::string(kAnna) + "/private/conversations"), membershipsBefore);
}

// The demo posts are what the post editor makes: each has its discussion, a public group as creating a post
// makes it (details, the creator's entry and membership, the message that starts it), and counts its
// discussion's members' messages.
TEST_F(PostsManagerTest, EveryDemoPostHasTheDiscussionThePostEditorMakes) {
    signInAnna();
    auto made = posts()->createNewEmptyPostWithType("TYPE_NORMAL");
    made->details()->setSectionId("demoSectionClinicalCases");
    int calls = 0;
    posts()->createNewPost(made, "Made here", "By the editor's flow", {}, [&](auto, pf::OptError error) {
        EXPECT_FALSE(error);
        ++calls;
    });
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    settle();
    const std::string madeId = MyHV_Json::text(made->details()->postId());
    const std::string madeTalk = tree("posts/" + madeId + "/details/conversationId").get<std::string>();
    const pf::Json model = tree("conversations/" + madeTalk);
    const pf::Json modelMembership = tree("users/" + std::string(kAnna) + "/private/conversations/" + madeTalk);
    ASSERT_EQ(model["messages"].size(), 1u);
    const pf::Json modelStart = model["messages"].begin().value();
    auto keys = [](const pf::Json& node) {
        std::set<std::string> names;
        if (node.is_object())
            for (const auto& [key, value] : node.items()) names.insert(key);
        return names;
    };
    int demoPosts = 0;
    const pf::Json demoTree = tree("posts");
    for (const auto& [pid, post] : demoTree.items()) {
        if (pid == madeId) continue;
        ++demoPosts;
        SCOPED_TRACE(pid);
        const std::string creator = post["details"].value("creatorId", "");
        const std::string cid = post["details"].value("conversationId", "");
        ASSERT_FALSE(cid.empty());
        const pf::Json talk = tree("conversations/" + cid);
        const pf::Json& details = talk["info"]["details"];
        EXPECT_EQ(keys(details), keys(model["info"]["details"]));
        for (const char* same : {"conversation_type", "with_admin"}) EXPECT_EQ(details[same], model["info"]["details"][same]);
        EXPECT_EQ(details["conversationId"], cid);
        EXPECT_EQ(details["postId"], pid);
        EXPECT_EQ(details["name"], post["main"]["title"]);
        EXPECT_EQ(details["creatorId"], creator);
        EXPECT_EQ(details["adminId"], creator);
        EXPECT_EQ(keys(talk["info"]["counters"]), keys(model["info"]["counters"]));
        const pf::Json& entry = talk["info"]["users"][creator];
        EXPECT_EQ(keys(entry), keys(model["info"]["users"][kAnna]));
        EXPECT_EQ(entry["status"], "ACTIVE");
        // It starts with the creator's system message, as creating it sends; the members' messages are its count.
        ASSERT_TRUE(talk["messages"].is_object());
        std::vector<pf::Json> messages;
        for (const auto& [mid, message] : talk["messages"].items()) messages.push_back(message);
        std::sort(messages.begin(), messages.end(), [](const pf::Json& a, const pf::Json& b) {
            // An int default would read the milliseconds as an int and cut them.
            const std::int64_t none = 0;
            return a["details"].value("timestamp_creation", none) < b["details"].value("timestamp_creation", none);
        });
        EXPECT_EQ(keys(messages.front()["details"]), keys(modelStart["details"]));
        EXPECT_EQ(keys(messages.front()["media"]), keys(modelStart["media"]));
        for (const char* same : {"message_type", "text", "conversation_type"})
            EXPECT_EQ(messages.front()["details"][same], modelStart["details"][same]) << same;
        EXPECT_EQ(messages.front()["details"]["senderId"], creator);
        const auto comments = std::count_if(messages.begin(), messages.end(),
                                            [](const pf::Json& m) { return m["details"]["message_type"] != "SYSTEM"; });
        EXPECT_EQ(post["counters"].value("counter_messages_sent", -1), comments);
        const pf::Json membership = tree("users/" + creator + "/private/conversations/" + cid);
        EXPECT_EQ(keys(membership), keys(modelMembership));
        for (const char* same : {"conversation_type", "status", "status_notifications"})
            EXPECT_EQ(membership[same], modelMembership[same]) << same;
    }
    EXPECT_EQ(demoPosts, 4);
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
