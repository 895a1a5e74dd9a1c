// Posts table: owner separation, whole post rewritten by every part write,
// section moves, list filter and newest-first order, newest creation time.
#include <gtest/gtest.h>

#include <functional>

#include "store/MyHV_Posts_DBManager.h"
#include "store_fixture.h"

namespace {

using store_test::StoreFixture;

// Tests that never call signIn still find their posts under "alice", so the fixture begins with
// her signed in. A post belongs to whoever is signed in when it is stored.
class PostsDBTest : public StoreFixture {
protected:
    MyHV_Posts_DBManager& posts() { return *db->postsDBManager(); }
    // Writes the details part only, leaving texts and counters to the tests that need them.
    // Storing the same id again updates its row.
    void storePost(const std::string& id, std::int64_t time, const std::string& section = "s1",
                   const std::string& availability = "ENABLED") {
        posts().insertUpdatePostDetails(id, {{"postId", id},
                                             {"sectionId", section},
                                             {"conversationId", "conv-" + id},
                                             {"timestamp_creation", time},
                                             {"availability_status", availability}});
    }
    // Keeps the order of the list, so comparing ids checks the sorting as well as the selection.
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<MyHV_Post>>& list) {
        std::vector<std::string> out;
        for (auto& p : list) out.push_back(MyHV_Json::text(p->details()->postId()));
        return out;
    }
};

TEST_F(PostsDBTest, NothingStored) {
    EXPECT_FALSE(posts().getPostById("p1"));
    EXPECT_TRUE(posts().getAllPosts().empty());
    EXPECT_TRUE(posts().getAllPostsForSection("s1").empty());
    // With nothing stored the newest time is 0, while the time of a single post is nullopt, which
    // keeps "no such post" apart from a real value.
    EXPECT_EQ(posts().getPostMaxTimestampCreation("alice"), 0);
    EXPECT_EQ(posts().getPostCreationTime("p1"), std::nullopt);
}

// The times 3, 1 and 2 give a, c, b. Post d is disabled, so the lists leave it out, but it is
// still found by id, and its 5 counts as the newest time.
TEST_F(PostsDBTest, ListsAreNewestFirstAndLeaveOutDisabledPosts) {
    storePost("a", 3);
    storePost("b", 1);
    storePost("c", 2, "s2");
    storePost("d", 5, "s1", "DISABLED");
    EXPECT_EQ(ids(posts().getAllPosts()), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(ids(posts().getAllPostsForSection("s1")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(posts().getPostById("d"));
    EXPECT_EQ(posts().getPostMaxTimestampCreation("alice"), 5);
    EXPECT_EQ(posts().getPostCreationTime("c"), 2);
    EXPECT_EQ(posts().getPostCreationTime("d"), 5);

    // The counter must not move over the five reads below, so each has to be answered through an
    // index. A changed filter or sort order that no index serves fails here.
    std::int64_t before = core->fullScanSteps();
    posts().getAllPosts();
    posts().getAllPostsForSection("s1");
    posts().getPostMaxTimestampCreation("alice");
    posts().getPostById("a");
    posts().getPostCreationTime("a");
    EXPECT_EQ(core->fullScanSteps(), before);
}

// The feed asks whether each post shown is new at every showing: the creation time comes from the key's index,
// never through the pages of a megabyte of text stored before it in the row.
TEST_F(PostsDBTest, TheCreationTimeIsReadWithoutTheRowsTexts) {
    storePost("a", 3);
    posts().insertUpdatePostMain("a", {{"title", std::string(500'000, 'T')}, {"message", std::string(1'500'000, 'M')}});
    const std::int64_t before = core->pagesRead();
    EXPECT_EQ(posts().getPostCreationTime("a"), 3);
    // Two million characters over about 500 pages is roughly 4,000 a page. The limit of 20 leaves
    // room for index pages but none for reading the texts.
    EXPECT_LT(core->pagesRead() - before, 20);  // the texts take about 500 pages
    EXPECT_EQ(posts().getPostCreationTime("b"), std::nullopt);
}

// A count's lists read the details only: the same posts in the same order, without their texts or counters.
TEST_F(PostsDBTest, DetailsOnlyListsAreTheWholeListsWithoutTexts) {
    storePost("a", 3);
    storePost("b", 1);
    storePost("c", 2, "s2");
    storePost("d", 5, "s1", "DISABLED");
    posts().insertUpdatePostMain("a", {{"title", std::string(100'000, 'T')}, {"message", "Body"}});
    posts().insertUpdatePostCounters("a", {{"counter_likes", 2}});
    using List = std::function<std::vector<std::shared_ptr<MyHV_Post>>(MyHV_PostParts)>;
    const List lists[] = {[&](MyHV_PostParts parts) { return posts().getAllPosts(parts); },
                          [&](MyHV_PostParts parts) { return posts().getAllPostsForSection("s1", parts); }};
    for (const auto& list : lists) {
        const auto whole = list(MyHV_PostParts::whole);
        const auto details = list(MyHV_PostParts::detailsOnly);
        ASSERT_EQ(ids(details), ids(whole));
        // One index serves both lists, which is sound because the ASSERT above stops the test
        // unless they have the same ids.
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(details[i]->details()->getDictionary(MyHV_Mode::Database),
                      whole[i]->details()->getDictionary(MyHV_Mode::Database));
            EXPECT_EQ(MyHV_Json::text(details[i]->main()->title()), "");
            // Post a has 2 likes stored, yet its counters must equal those of a newly made object,
            // so the part was left unread.
            EXPECT_EQ(details[i]->counters()->getDictionary(MyHV_Mode::Database),
                      MyHV_Post_Counters().getDictionary(MyHV_Mode::Database));
        }
    }
    // Read after the partial lists, this shows that they did not empty the stored title.
    EXPECT_EQ(MyHV_Json::text(posts().getPostById("a")->main()->title()).size(), 100'000u);
}

// Lookups by id and the lists take no owner and follow the signed-in one, so bob's p1 is hidden
// from alice. Only the newest time names its owner, which is why it still returns 40 for bob.
TEST_F(PostsDBTest, OwnerSeparationAndTheNewestTimeOfAnyOwner) {
    signIn("bob");
    storePost("p1", 40);
    signIn("alice");
    EXPECT_FALSE(posts().getPostById("p1"));
    EXPECT_TRUE(posts().getAllPosts().empty());
    EXPECT_EQ(posts().getPostMaxTimestampCreation("alice"), 0);
    EXPECT_EQ(posts().getPostMaxTimestampCreation("bob"), 40);  // the owner asked for, not the signed-in one
    EXPECT_EQ(posts().getPostCreationTime("p1"), std::nullopt);
}

// The new row has no section, creation time or availability. It is still listed, so a missing
// availability does not count as disabled, and it sorts after the post with time 3. No section
// list can contain it.
TEST_F(PostsDBTest, ACountersUpdateOfAnUnknownPostCreatesARowListedLast) {
    storePost("a", 3);
    posts().insertUpdatePostCounters("ghost", {{"counter_likes", 2}});
    auto ghost = posts().getPostById("ghost");
    ASSERT_TRUE(ghost);
    EXPECT_EQ(ghost->details()->postId(), "ghost");
    EXPECT_EQ(ghost->counters()->counter_likes(), 2);
    EXPECT_EQ(ids(posts().getAllPosts()), (std::vector<std::string>{"a", "ghost"}));
    EXPECT_EQ(ids(posts().getAllPostsForSection("s1")), (std::vector<std::string>{"a"}));
}

TEST_F(PostsDBTest, PartsMergeIntoOneRowAndDetailsMoveThePostBetweenSections) {
    storePost("p1", 7, "s1");
    MyHV_Post_Main main;
    main.setFromDictionary({{"title", "Title"}, {"message", "Body"}});
    posts().insertUpdatePostMain(main, "p1");
    MyHV_Post_Counters counters;
    counters.setFromDictionary({{"counter_visualizations", 9}});
    posts().insertUpdatePostCounters(counters, "p1");
    // Stored again with a new section after the other parts were written, so the title and the 9
    // views below must survive a write of the details.
    storePost("p1", 7, "s2");

    auto read = posts().getPostById("p1");
    EXPECT_EQ(read->main()->title(), "Title");
    EXPECT_EQ(read->counters()->counter_visualizations(), 9);
    EXPECT_TRUE(posts().getAllPostsForSection("s1").empty());
    EXPECT_EQ(ids(posts().getAllPostsForSection("s2")), (std::vector<std::string>{"p1"}));
    auto row = posts().getDBPostById("p1");
    EXPECT_EQ(row->conversationId, "conv-p1");
    EXPECT_EQ(row->timestamp_creation, 7);
    // The empty predicate matches every row, so a count of 1 proves that the four writes all went
    // to the same row.
    EXPECT_EQ(core->countEntitiesOfType<DB_Posts>(pd::store::Predicate{}), 1);

    // A whole post round-trips.
    auto stored = posts().insertUpdatePost(*read);
    EXPECT_EQ(posts().getPostById("p1")->getDictionary(MyHV_Mode::Database),
              stored->getDictionary(MyHV_Mode::Database));
}

}  // namespace
