// The posts node client against the embedded back end.
#include <gtest/gtest.h>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "sync/MyHV_Posts_NetworkManager.h"
#include "sync/member_device.h"

namespace {

using namespace sync_testing;
using namespace MyHV_Events;

const pf::Error kPostsCode0 = MyHV_Utils::createGenericErrorWithCode(0);

pf::Json postNode(const std::string& id, std::int64_t created) {
    return {{"details", {{"postId", id}, {"sectionId", "s1"}, {"creatorId", "bob"}, {"timestamp_creation", created}}},
            {"counters", {{"counter_likes", 1}, {"counter_visualizations", 2}}},
            {"main", {{"title", "T " + id}, {"message", "M"}, {"medias", {{"m1", {{"mediaId", "m1"}}},
                                                                           {"m2", {{"mediaId", "m2"}}}}}}}};
}

class PostsNetworkTest : public TwoMembersFixture {
protected:
    std::shared_ptr<MyHV_Posts_NetworkManager> posts(MemberDevice& device) {
        return device.network->postsNetworkManager();
    }
    EventRecorder events{{MyHV_EVENT_POST_ADDED, MyHV_EVENT_POST_UPDATED_DETAILS, MyHV_EVENT_POST_UPDATED_MAIN,
                          MyHV_EVENT_POST_UPDATED_COUNTERS}};
};

TEST_F(PostsNetworkTest, TheListObserverStartsAfterTheNewestStoredPostAndStartsOnce) {
    alice->db->postsDBManager()->insertUpdatePost("old", postNode("old", 100));
    serverSet("demo/posts", {{"old", postNode("old", 100)}, {"older", postNode("older", 50)},
                             {"new", postNode("new", 101)}});
    auto client = posts(*alice);
    client->initializePosts();
    client->initializePosts();
    EXPECT_EQ(client->handlerCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_POST_ADDED) == 1; }));
    settle();
    EXPECT_EQ(alice->managers->calls(), std::vector<std::string>{"savePost:new"});
    EXPECT_EQ(events.events()[0].userInfo, (pf::Json{{MyHV_EVENT_USERINFO_POST_ID, "new"}}));

    // Nothing stored: every post arrives.
    posts(*bob)->initializePosts();
    ASSERT_TRUE(waitFor([&] { return bob->managers->countPrefix("savePost:") == 3; }));
}

TEST_F(PostsNetworkTest, PostObserversStartOnceAndCountersChangingTogetherAreBothApplied) {
    serverSet("demo/posts/p1", postNode("p1", 10));
    Reply<MyHV_Post> reply;
    posts(*alice)->checkPost("p1", reply.block());
    ASSERT_TRUE(reply.wait());
    EXPECT_FALSE(reply.error);
    Reply<MyHV_Post> missing;
    posts(*alice)->checkPost("none", missing.block());
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.error, kPostsCode0);

    auto client = posts(*alice);
    client->synchPost("p1");
    client->synchPost("p1");
    EXPECT_EQ(client->handlerCount(), 4u);  // details, main, counters changed and added
    ASSERT_TRUE(waitFor([&] {
        return events.count(MyHV_EVENT_POST_UPDATED_DETAILS) == 1 && events.count(MyHV_EVENT_POST_UPDATED_MAIN) == 1 &&
               events.count(MyHV_EVENT_POST_UPDATED_COUNTERS) == 1;
    }));
    backend->database().updateChildValues(path("demo/posts/p1/counters"),
                                          {{"counter_likes", 5}, {"counter_visualizations", 9}});
    backend->database().flush();
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_POST_UPDATED_COUNTERS) == 3; }));
    auto counters = alice->db->postsDBManager()->getPostById("p1")->counters();
    EXPECT_EQ(counters->counter_likes(), 5);
    EXPECT_EQ(counters->counter_visualizations(), 9);
    for (const auto& e : events.events()) EXPECT_EQ(e.userInfo, (pf::Json{{MyHV_EVENT_USERINFO_POST_ID, "p1"}}));
}

TEST_F(PostsNetworkTest, EveryCounterTheDatabaseSendsReachesTheStoreAlsoZeroAndNewOnes) {
    // p1 has counters; p2 has none until its first like.
    pf::Json bare = postNode("p2", 11);
    bare.erase("counters");
    serverSet("demo/posts", {{"p1", postNode("p1", 10)}, {"p2", bare}});
    for (const char* id : {"p1", "p2"}) {
        Reply<MyHV_Post> read;
        posts(*alice)->checkPost(id, read.block());
        ASSERT_TRUE(read.wait());
        posts(*alice)->synchPost(id);
    }
    ASSERT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_POST_UPDATED_COUNTERS) >= 1; }));
    settle();
    auto likesStored = [&](const char* id) {
        auto post = alice->db->postsDBManager()->getPostById(id);
        return post && post->counters() ? MyHV_Json::int64(post->counters()->counter_likes()) : -1;
    };
    struct Step {
        const char* path;
        pf::Json value;
        const char* post;
        std::int64_t likes;
        const char* what;
    } steps[] = {
        {"demo/posts/p1/counters/counter_likes", 2, "p1", 2, "a raised count"},
        {"demo/posts/p1/counters/counter_likes", 0, "p1", 0, "a count back to 0"},
        {"demo/posts/p2/counters", {{"counter_likes", 1}, {"timestamp_update", 5}}, "p2", 1, "a first count"},
        {"demo/posts/p2/counters/counter_likes", 0, "p2", 0, "the first count taken back"},
    };
    for (const auto& s : steps) {
        std::size_t before = events.count(MyHV_EVENT_POST_UPDATED_COUNTERS);
        serverSet(s.path, s.value);
        EXPECT_TRUE(waitFor([&] { return likesStored(s.post) == s.likes; })) << s.what << ": " << likesStored(s.post);
        EXPECT_TRUE(waitFor([&] { return events.count(MyHV_EVENT_POST_UPDATED_COUNTERS) > before; })) << s.what;
    }
    EXPECT_EQ(MyHV_Json::int64(alice->db->postsDBManager()->getPostById("p1")->counters()->counter_visualizations()), 2);
}

TEST_F(PostsNetworkTest, CreationAndModificationWriteDetailsThenTheWholeMainPart) {
    auto post = std::make_shared<MyHV_Post>();
    post->setFromDictionary(postNode("", 0));
    post->details()->setPostId("");
    Reply<MyHV_Post> created;
    posts(*alice)->createPost(post, created.block());
    ASSERT_TRUE(created.wait());
    EXPECT_FALSE(created.error);
    const std::string id = MyHV_Json::text(post->details()->postId());
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(serverValue("demo/posts/" + id + "/details/timestamp_creation").is_number_integer());
    EXPECT_TRUE(serverValue("demo/posts/" + id + "/main/medias").contains("m2"));
    EXPECT_NE(posts(*alice)->createPostMediaID(id), posts(*alice)->createPostMediaID(id));

    // A media item removed from the record disappears from the server.
    post->main()->medias()->setFromDictionary({{"m1", {{"mediaId", "m1"}}}});
    post->main()->setTitle("Edited");
    Reply<MyHV_Post> modified;
    posts(*alice)->modifyPost(post, modified.block());
    ASSERT_TRUE(modified.wait());
    EXPECT_FALSE(modified.error);
    EXPECT_EQ(modified.record, post);
    pf::Json main = serverValue("demo/posts/" + id + "/main");
    EXPECT_EQ(main["title"], "Edited");
    EXPECT_FALSE(main["medias"].contains("m2"));

    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return !alice->network->isConnected(); }));
    post->main()->setTitle("Offline");
    Reply<MyHV_Post> offline;
    posts(*alice)->modifyPost(post, offline.block());
    EXPECT_TRUE(offline.done);
    EXPECT_EQ(offline.error, kPostsCode0);
    backend->setOnline(true);
    ASSERT_TRUE(waitFor([&] { return alice->network->isConnected(); }));
    settle();
    EXPECT_EQ(serverValue("demo/posts/" + id + "/main/title"), "Edited");
}

TEST_F(PostsNetworkTest, NewPostsForAMemberWhoSignedOutAreDropped) {
    posts(*alice)->initializePosts();
    settle();
    serverSet("demo/posts/p1", postNode("p1", 10));
    alice->logout();
    alice->session->signIn("carol");
    settle();
    EXPECT_TRUE(alice->managers->calls().empty());
    EXPECT_FALSE(alice->db->postsDBManager()->getPostById("p1"));
}

}  // namespace
