/*
 * Checks post records: how their parts and media items are parsed, merged and written, how an
 * item's bytes are fetched, and when a post counts as new. Parsing tests feed one dictionary after
 * another to the same record to show what is kept and what is replaced. The fetch tests wire a
 * fake media cache and finish its downloads by hand. The test for new posts fixes the clock and
 * stores posts of chosen ages in a fake manager, so its clock source has to be cleared at the end.
 */
#include <gtest/gtest.h>

#include "model/MyHV_Media.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_ServerValue.h"
#include "model/MyHV_User_Private.h"
#include "model_fakes.h"
#include "platform/foundation/date.h"

using model_test::ScopedHook;
using pf::Json;

namespace {

Json mediaItem(const std::string& id, int sequence) {
    return {{"mediaId", id},
            {"sequence", sequence},
            {"file_type", "IMAGE"},
            {"file_url", "https://x/" + id},
            {"file_size", "1 KB"},
            {"caption", "c"},
            {"thumbnail_url", "https://x/t" + id},
            {"thumbnail_width", 10},
            {"thumbnail_height", 20},
            {"timestamp_update", 30}};
}

// A post takes only the parts present in the dictionary, so an update of the counters alone must
// keep the id, the title and the media list.
TEST(Post, CountersOnlyChangeTheCounters) {
    MyHV_Post post;
    post.setFromDictionary(
        {{"details", {{"postId", "p1"}}}, {"main", {{"title", "T"}, {"medias", {{"a", mediaItem("a", 1)}}}}}});
    post.setFromDictionary({{"counters", {{"counter_likes", 5}}}});
    EXPECT_EQ(post.details()->postId(), "p1");
    EXPECT_EQ(post.main()->title(), "T");
    EXPECT_EQ(post.main()->medias()->elements().size(), 1u);
    EXPECT_EQ(post.counters()->counter_likes(), 5);
}

// Unlike the post as a whole, the main part is parsed from its defaults: a dictionary without
// medias, or with medias of the wrong kind, empties the list. An item that lacks a mediaId keeps
// an empty one, even though it stood under "k3".
TEST(PostMain, MediasRebuiltFromTheItemsOwnIds) {
    MyHV_Post_Main main;
    main.setFromDictionary(
        {{"medias", {{"k2", mediaItem("b", 2)}, {"k1", mediaItem("a", 1)}, {"k3", {{"caption", "x"}}}}}});
    ASSERT_EQ(main.medias()->elements().size(), 3u);
    EXPECT_EQ(main.medias()->elements()[0]->mediaId(), "a");  // key order of the dictionary: k1, k2, k3
    EXPECT_EQ(main.medias()->elements()[1]->mediaId(), "b");
    EXPECT_EQ(main.medias()->elements()[2]->mediaId(), "");
    main.setFromDictionary({{"title", "no medias"}});
    EXPECT_TRUE(main.medias()->elements().empty());
    EXPECT_EQ(main.getDictionary(MyHV_Mode::Database)["medias"], Json::object());
    main.setFromDictionary({{"medias", "wrong kind"}});
    EXPECT_TRUE(main.medias()->elements().empty());
}

// The first dictionary sets non-zero values, so the zeros afterwards show that nothing of it is
// carried over.
TEST(PostMainMedia, ZeroRules) {
    MyHV_Post_Main_Media m;
    m.setFromDictionary({{"sequence", 7}, {"thumbnail_width", 9}, {"timestamp_update", 5}});
    m.setFromDictionary({{"sequence", 0}, {"thumbnail_width", 0}, {"timestamp_update", 0}});
    EXPECT_EQ(m.sequence(), 0);
    EXPECT_EQ(m.thumbnail_width(), 0);
    EXPECT_EQ(m.timestamp_update(), 0);
}

// Both server modes put a placeholder in every update time, including that of each media item.
// Only the creation mode also replaces the creation time; an update must send the stored 1, or the
// post would appear to be created anew.
TEST(Post, PlaceholdersInTheServerModes) {
    MyHV_Post post;
    post.setFromDictionary({{"details", {{"postId", "p"}, {"timestamp_creation", 1}, {"timestamp_update", 2}}},
                            {"main", {{"medias", {{"a", mediaItem("a", 1)}, {"b", mediaItem("b", 2)}}}}}});
    std::set<std::string> update{"/details/timestamp_update", "/main/timestamp_update", "/counters/timestamp_update",
                                 "/main/medias/a/timestamp_update", "/main/medias/b/timestamp_update"};
    std::set<std::string> creation = update;
    creation.insert("/details/timestamp_creation");
    EXPECT_EQ(model_test::placeholderPaths(post.getDictionary(MyHV_Mode::ServerCreation)), creation);
    EXPECT_EQ(model_test::placeholderPaths(post.getDictionary(MyHV_Mode::ServerUpdate)), update);
    EXPECT_EQ(post.getDictionary(MyHV_Mode::ServerUpdate)["details"]["timestamp_creation"], 1);
}

// A 0 is not taken, so the likes stay at 5. The name counter_post_likes neither changes them nor
// adds a key to the five that are written.
TEST(PostCounters, SetSingleCounter) {
    MyHV_Post_Counters c;
    c.setSingleCounter("counter_likes", 5);
    c.setSingleCounter("counter_likes", 0);
    c.setSingleCounter("counter_post_likes", 8);
    EXPECT_EQ(c.counter_likes(), 5);
    EXPECT_EQ(c.getDictionary(MyHV_Mode::Database).size(), 5u);
}

// The maximum is worked out from the current items each time: 3, 7 and 5 give 7, and once "b"
// drops to 1 the answer is 5. Updating a known id copies into the stored object, null caption
// included.
TEST(PostMainMedias, InsertUpdateAndMaxSequence) {
    MyHV_Post_Main_Medias medias;
    EXPECT_EQ(medias.getMaxSequence(), 0);
    medias.setFromDictionary({{"a", mediaItem("a", 3)}, {"b", mediaItem("b", 7)}, {"c", mediaItem("c", 5)}});
    EXPECT_EQ(medias.getMaxSequence(), 7);
    auto existing = medias.getByMediaId("b");
    auto update = std::make_shared<MyHV_Post_Main_Media>();
    update->setFromDictionary(mediaItem("b", 1));
    update->setCaption(nullptr);
    medias.insertUpdateMedia(update);
    EXPECT_EQ(medias.elements().size(), 3u);
    EXPECT_EQ(medias.getByMediaId("b"), existing);
    EXPECT_EQ(existing->sequence(), 1);
    EXPECT_TRUE(existing->caption().is_null());
    EXPECT_EQ(medias.getMaxSequence(), 5);
    medias.setElements({});
    // With the list empty the update object itself is stored, so the later change of its sequence
    // to -4 shows in the list. The maximum never falls below 0.
    medias.insertUpdateMedia(update);
    EXPECT_EQ(medias.getMaxSequence(), 1);
    update->setSequence(-4);
    EXPECT_EQ(medias.getMaxSequence(), 0);
}

// The cached media names its fields differently: its type, data address and data size become
// file_type, file_url and file_size. The id m1 and sequence 4 must survive, because they tie the
// item to its place in the post.
TEST(PostMainMedia, CopyFromMediaKeepsIdAndSequence) {
    MyHV_Media media;
    media.setMedia_type("PDF");
    media.setData_url("https://x/d");
    media.setData_size("2 MB");
    media.setCaption("cap");
    media.setThumbnail_url("https://x/t");
    media.setThumbnail_width(200.0);
    media.setThumbnail_height(100.0);
    media.setTimestamp_update(42);
    MyHV_Post_Main_Media item;
    item.setFromDictionary(mediaItem("m1", 4));
    item.copyFromMedia(media);
    EXPECT_EQ(item.getDictionary(MyHV_Mode::Database), (Json{{"mediaId", "m1"},
                                                             {"sequence", 4},
                                                             {"file_type", "PDF"},
                                                             {"file_url", "https://x/d"},
                                                             {"file_size", "2 MB"},
                                                             {"caption", "cap"},
                                                             {"thumbnail_url", "https://x/t"},
                                                             {"thumbnail_width", 200.0},
                                                             {"thumbnail_height", 100.0},
                                                             {"timestamp_update", 42}}));
}

// Wires one item with id m1 to a fake cache that starts empty. A test must add the cache row
// itself, under the id that joins post and item.
class PostMediaFetch : public ::testing::Test {
protected:
    std::shared_ptr<model_test::FakeMediaManager> media = std::make_shared<model_test::FakeMediaManager>();
    ScopedHook<MyHV_RecordInterfaces::MediaManager> hook{media};
    model_test::EventRecorder events{"MyHV_EVENT_POST_UPDATED_MAIN_MEDIA"};
    MyHV_Post_Main_Media item;
    void SetUp() override {
        model_test::wire(item);
        item.setFromDictionary(mediaItem("m1", 1));
    }
};

// The cache id is "post_main_", the post id, "_" and the item id, so the same item asked for under
// p2 finds nothing.
TEST_F(PostMediaFetch, RowIdJoinsPostAndItem) {
    auto row = media->add("post_main_p1_m1", std::vector<std::uint8_t>{4});
    EXPECT_EQ(item.getMedia("p1"), row);
    EXPECT_FALSE(item.getMedia("p2"));
    MyHV_MediaData data;
    item.getDataForPost("p1", [&](auto d, pf::OptError e) {
        data = d;
        EXPECT_FALSE(e);
    });
    ASSERT_TRUE(data);
    EXPECT_TRUE(events.userInfos.empty());
}

// The cache row has an address of its own, but the item's empty one is enough to stop the fetch.
TEST_F(PostMediaFetch, EmptyAddressAsksForNoDownload) {
    media->add("post_main_p1_m1");
    item.setFile_url("");
    pf::OptError error;
    item.getDataForPost("p1", [&](auto, pf::OptError e) { error = e; });
    EXPECT_EQ(error, pf::Error::generic(0));
    EXPECT_TRUE(media->downloads.empty());
}

// The event follows the completion and carries the item's own id "m1", not the cache id
// post_main_p1_m1. Message media differ here: their event carries the cache id.
TEST_F(PostMediaFetch, DownloadPostsOneEventWithTheItemsOwnId) {
    media->add("post_main_p1_m1");
    int calls = 0;
    item.getThumbnailForPost("p1", [&](auto picture, pf::OptError e) {
        ++calls;
        EXPECT_TRUE(picture);
        EXPECT_TRUE(events.userInfos.empty());
    });
    media->finish(model_test::gifBytes());
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(events.userInfos.size(), 1u);
    EXPECT_EQ(events.userInfos[0], (Json{{"MyHV_EVENT_USERINFO_MEDIA_ID", "m1"}}));
}

// Only getPost notes the id in "asked"; the creation time lookup leaves no trace there. That lets
// a test tell whether a whole post was requested.
struct FakePosts : MyHV_RecordInterfaces::PostsManager {
    std::shared_ptr<MyHV_Post> getPost(const std::string& postId, Completion completion) override {
        asked.push_back(postId);
        auto it = posts.find(postId);
        return it == posts.end() ? nullptr : it->second;
    }
    // An empty optional means the post isn't stored, while 0 means it is stored without a time.
    // isNew gives different answers for the two.
    std::optional<std::int64_t> getStoredPostCreationTime(const std::string& postId) override {
        auto it = posts.find(postId);
        if (it == posts.end()) return std::nullopt;
        return MyHV_Json::int64(it->second->details()->timestamp_creation());
    }
    std::map<std::string, std::shared_ptr<MyHV_Post>> posts;
    std::vector<std::string> asked;
};

// A post is new for less than three days, or 3 * 24 * 3600 * 1000 = 259,200,000 ms. At 259,199,000
// ms "recent" is still new; at exactly the limit "old" is not. A time in the future counts as new,
// a time of 0 as long past, and having been opened overrides the age.
TEST(PostFlags, IsNew) {
    const std::int64_t now = 1'700'000'000'000;
    pf::setNowSource([now] { return pf::Date::fromMillis(now); });
    auto posts = std::make_shared<FakePosts>();
    ScopedHook<MyHV_RecordInterfaces::PostsManager> hook(posts);
    auto stored = [&](const std::string& id, std::int64_t created) {
        auto post = std::make_shared<MyHV_Post>();
        post->details()->setTimestamp_creation(created);
        posts->posts[id] = post;
    };
    stored("recent", now - 259'199'000);
    stored("old", now - 259'200'000);
    stored("ahead", now + 100'000'000);
    stored("untimed", 0);
    struct Case {
        const char* id;
        bool opened;
        bool isNew;
    };
    const Case cases[] = {{"recent", false, true},   {"old", false, false},    {"ahead", false, true},
                          {"untimed", false, false}, {"missing", false, true}, {"recent", true, false}};
    for (const auto& c : cases) {
        MyHV_User_Private_Post flags;
        model_test::wire(flags);
        flags.setPostId(c.id);
        if (c.opened) flags.setOpened();
        // The fake is shared by all cases, so requests noted by the previous one must be cleared
        // first.
        posts->asked.clear();
        EXPECT_EQ(flags.isNew(), c.isNew) << c.id;
        // A stored post is judged by its creation time, its texts (megabytes, perhaps) never read; only a
        // missing one is asked for, to be read from the server. An opened post asks nothing.
        EXPECT_EQ(posts->asked.empty(), c.opened || posts->posts.count(c.id) != 0) << c.id;
    }
    // The clock source is global; left in place, it would hold the time still for tests that run
    // later.
    pf::setNowSource({});
}

}  // namespace
