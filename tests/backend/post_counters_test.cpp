// The posts' like counts on the real back end: members write their own like
// flags through their own connections, and the stored count follows every
// flag change once, also when members like at the same time; it never goes
// below 0, never makes a post out of a flag, and members cannot set it. The
// views (first openings) and comments (messages of the post's discussion)
// are counted the same way.
#include <gtest/gtest.h>

#include <functional>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "support/test_support.h"
#include "tests/backend/tree_path.h"

using backend::DatabaseMessage;

namespace {

constexpr const char* kLikedPost = "-DemoPost0000000002";  // Carla's, 0 likes
constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kBrunoId = "demoBrunoBianchi";

// Remembers whether each write of one connection was accepted.
class LikeWriterSession : public backend::DatabaseSession {
public:
    void receive(const DatabaseMessage& m) override {
        if (m.kind != DatabaseMessage::Kind::WriteResult) return;
        std::lock_guard lock(mutex_);
        results_[m.requestId] = !m.error && !m.stale;
        cv_.notify_all();
    }
    bool accepted(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.count(id) > 0; })) << id;
        return results_[id];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, bool> results_;
};

class PostLikeCounts : public ::testing::Test {
protected:
    void SetUp() override {
        backend::useFastPasswordHashing(dir_.path());
        backend::BackendOptions options;
        options.durable = false;
        options.clock = [this] { return clock_.load(); };
        pf::OptError e;
        server_ = backend::Backend::open(dir_.path(), options, &e);
        ASSERT_TRUE(server_) << (e ? e->description : "");
        ASSERT_FALSE(backend::loadDemoDataOnce(*server_, backend::defaultDemoFolder()));
        server_->database().flush();
    }

    struct Member {
        std::uint64_t connection = 0;
        std::shared_ptr<LikeWriterSession> session;
    };
    Member& member(const std::string& uid) {
        auto& m = members_[uid];
        if (!m.session) {
            m.session = std::make_shared<LikeWriterSession>();
            m.connection = server_->database().connect(m.session, uid).value_or(0);
            EXPECT_NE(m.connection, 0u);
        }
        return m;
    }
    // Writes value at path through uid's connection; true when accepted.
    bool write(const std::string& uid, const std::string& path, const pf::Json& value) {
        auto& m = member(uid);
        auto id = ++nextRequest_;
        server_->database().write(m.connection, id, {{P(path), value}});
        bool ok = m.session->accepted(id);
        server_->database().flush();
        return ok;
    }
    // Writes every value at its path in one update through uid's connection; true when accepted.
    bool writeTogether(const std::string& uid, const std::vector<std::pair<std::string, pf::Json>>& parts) {
        auto& m = member(uid);
        auto id = ++nextRequest_;
        std::vector<backend::DatabaseEngine::WriteOp> update;
        for (const auto& [path, value] : parts) update.push_back({P(path), value});
        server_->database().write(m.connection, id, update);
        bool ok = m.session->accepted(id);
        server_->database().flush();
        return ok;
    }
    static std::string flagPath(const std::string& uid, const std::string& postId) {
        return "demo/users/" + uid + "/private/posts/" + postId;
    }
    bool setLike(const std::string& uid, const std::string& postId, const char* like) {
        return write(uid, flagPath(uid, postId) + "/like", like);
    }
    pf::Json value(const std::string& path) { return server_->database().value(P(path)); }
    pf::Json likes(const std::string& postId) { return value("demo/posts/" + postId + "/counters/counter_likes"); }

    testing_support::TempDir dir_;
    std::atomic<std::int64_t> clock_{1'700'000'000'000};
    std::shared_ptr<backend::Backend> server_;
    std::map<std::string, Member> members_;
    std::atomic<std::uint64_t> nextRequest_{0};
};

TEST_F(PostLikeCounts, MembersLikingAtTheSameTimeAreAllCounted) {
    for (int members : {2, 12}) {
        std::vector<std::string> uids;
        for (int i = 0; i < members; ++i) uids.push_back(i == 0 ? kAnnaId : i == 1 ? kBrunoId : "member" + std::to_string(i));
        const std::string postId = members == 2 ? kLikedPost : "-DemoPost0000000003";
        for (const auto& uid : uids) member(uid);
        // Every member writes below its own flag entry, all released at once, each from its own thread.
        auto allAtOnce = [&](const std::string& below, const pf::Json& value) {
            std::vector<std::uint64_t> ids(uids.size());
            std::vector<std::thread> threads;
            std::atomic<int> ready{0};
            for (std::size_t i = 0; i < uids.size(); ++i) {
                ids[i] = ++nextRequest_;
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < int(uids.size())) std::this_thread::yield();
                    server_->database().write(members_[uids[i]].connection, ids[i],
                                              {{P(flagPath(uids[i], postId) + below), value}});
                });
            }
            for (auto& t : threads) t.join();
            for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_TRUE(members_[uids[i]].session->accepted(ids[i]));
            server_->database().flush();
        };
        // The post's section sums its posts' likes, and follows every one of them too.
        const std::string sectionLikes =
            "demo/sections/" + value("demo/posts/" + postId + "/details/sectionId").get<std::string>() +
            "/counters/counter_post_likes";
        const pf::Json sectionBefore = value(sectionLikes);
        allAtOnce("", {{"postId", postId}, {"like", "YES"}});
        EXPECT_EQ(likes(postId), members) << members << " members";
        EXPECT_EQ(value(sectionLikes), sectionBefore.get<std::int64_t>() + members) << members << " members";
        allAtOnce("/like", "NO");
        EXPECT_EQ(likes(postId), 0) << members << " members";
        EXPECT_EQ(value(sectionLikes), sectionBefore) << members << " members";
    }
}

TEST_F(PostLikeCounts, EachFlagChangeCountsOnceAndTheCountNeverGoesBelowZero) {
    struct Step {
        const char* who;
        const char* path;  // below the member's flag entry; "" for the entry itself
        pf::Json value;
        int likes;
        const char* what;
    } steps[] = {
        {kAnnaId, "", {{"postId", kLikedPost}, {"like", "NO"}, {"visualized", "YES"}}, 0, "a new entry without a like"},
        {kAnnaId, "like", "YES", 1, "a like"},
        {kAnnaId, "like", "YES", 1, "the same like again"},
        {kAnnaId, "", {{"postId", kLikedPost}, {"like", "YES"}, {"visualized", "YES"}}, 1, "the whole entry again"},
        {kAnnaId, "visualized", "NO", 1, "another flag"},
        {kBrunoId, "like", "YES", 2, "a second member"},
        {kAnnaId, "like", "NO", 1, "an unlike"},
        {kAnnaId, "like", "NO", 1, "the same unlike again"},
        {kBrunoId, "", nullptr, 0, "the entry removed"},
        {kAnnaId, "like", "maybe", 0, "neither YES nor NO"},
    };
    for (const auto& s : steps) {
        std::string path = flagPath(s.who, kLikedPost) + (*s.path ? std::string("/") + s.path : "");
        ASSERT_TRUE(write(s.who, path, s.value)) << s.what;
        EXPECT_EQ(likes(kLikedPost), s.likes) << s.what;
    }

    // A flag the server side wrote was never counted: taking it back leaves 0, not -1.
    server_->database().setValue(P(flagPath(kBrunoId, kLikedPost)), {{"postId", kLikedPost}, {"like", "YES"}});
    server_->database().flush();
    EXPECT_EQ(likes(kLikedPost), 0);
    ASSERT_TRUE(setLike(kBrunoId, kLikedPost, "NO"));
    EXPECT_EQ(likes(kLikedPost), 0);
}

// A post's discussion counts its members' messages as comments; what is not a comment of that post does not.
TEST_F(PostLikeCounts, EachMessageOfAPostsDiscussionCountsOnceAsAComment) {
    const std::string discussion = "demo/conversations/-DemoConvPublic0001/messages/";  // post 1's
    auto message = [](const char* mid, const char* cid, const char* type) {
        // A system message is one of the app's notices about its sender (Anna Rossi).
        const char* text = std::string(type) == "SYSTEM" ? "Anna Rossi joined the live session" : "hi";
        return pf::Json{{"details",
                         {{"messageId", mid},
                          {"conversationId", cid},
                          {"senderId", kAnnaId},
                          {"message_type", type},
                          {"text", text}}}};
    };
    auto comments = [this] { return value("demo/posts/-DemoPost0000000001/counters/counter_messages_sent"); };
    // The post's section sums the comments of its posts: it moves with the post.
    auto sectionComments = [this] {
        return value("demo/sections/demoSectionClinicalCases/counters/counter_messages_sent").get<std::int64_t>();
    };
    const std::int64_t sectionBefore = sectionComments();
    struct Step {
        std::string path;
        pf::Json value;
        int comments;
        const char* what;
    } steps[] = {
        {discussion + "m1", message("m1", "-DemoConvPublic0001", "TEXT"), 3, "a text"},
        {discussion + "m2", message("m2", "-DemoConvPublic0001", "MEDIA"), 4, "a picture"},
        {discussion + "m3", message("m3", "-DemoConvPublic0001", "SYSTEM"), 4, "a system message"},
        {discussion + "m1/recipients/" + kAnnaId, {{"userId", kAnnaId}, {"status", "READ"}}, 4, "a delivery state"},
        {"demo/conversations/-DemoConvGroup0001/messages/m4", message("m4", "-DemoConvGroup0001", "TEXT"), 4,
         "a message of a conversation of no post"},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(write(kAnnaId, s.path, s.value)) << s.what;
        EXPECT_EQ(comments(), s.comments) << s.what;
        EXPECT_EQ(sectionComments(), sectionBefore + s.comments - 2) << s.what;
    }
    // A conversation that names a post which does not name it back counts nothing there.
    const std::string otherCount = std::string("demo/posts/") + kLikedPost + "/counters/counter_messages_sent";
    const pf::Json otherBefore = value(otherCount);
    server_->database().setValue(P("demo/conversations/-DemoConvGroup0001/info/details/postId"), kLikedPost);
    server_->database().flush();
    ASSERT_TRUE(write(kAnnaId, "demo/conversations/-DemoConvGroup0001/messages/m5",
                      message("m5", "-DemoConvGroup0001", "TEXT")));
    EXPECT_EQ(value(otherCount), otherBefore);
}

// Each section's counters are the sums of its posts' counters: as the demo data seeds them, and after members
// like, open and discuss posts of every section.
TEST_F(PostLikeCounts, EachSectionSumsItsPostsFromTheSeedOn) {
    const std::pair<const char*, const char*> sums[] = {{"counter_likes", "counter_post_likes"},
                                                        {"counter_visualizations", "counter_post_visualizations"},
                                                        {"counter_messages_sent", "counter_messages_sent"}};
    auto expectSums = [&](const char* when) {
        const pf::Json posts = value("demo/posts");
        const pf::Json sections = value("demo/sections");
        for (const auto& [sid, section] : sections.items()) {
            std::map<std::string, std::int64_t> total;
            std::int64_t created = 0;
            for (const auto& [pid, post] : posts.items()) {
                if (post["details"].value("sectionId", "") != sid) continue;
                ++created;
                for (const auto& [postKey, sectionKey] : sums) total[sectionKey] += post["counters"].value(postKey, 0);
            }
            EXPECT_EQ(section["counters"].value("counter_post_created", -1), created) << when << " " << sid;
            for (const auto& [postKey, sectionKey] : sums)
                EXPECT_EQ(section["counters"].value(sectionKey, -1), total[sectionKey]) << when << " " << sid << " " << sectionKey;
        }
    };
    expectSums("seeded");
    const pf::Json posts = value("demo/posts");
    for (const auto& [pid, post] : posts.items()) {
        ASSERT_TRUE(setLike(kAnnaId, pid, "YES")) << pid;
        ASSERT_TRUE(write(kBrunoId, flagPath(kBrunoId, pid) + "/visualized", "YES")) << pid;
        const std::string cid = post["details"].value("conversationId", "");
        ASSERT_FALSE(cid.empty()) << pid;
        const std::string mid = "c" + pid;
        ASSERT_TRUE(write(kAnnaId, "demo/conversations/" + cid + "/messages/" + mid,
                          {{"details", {{"messageId", mid}, {"conversationId", cid}, {"senderId", kAnnaId},
                                        {"message_type", "TEXT"}}}}))
            << pid;
    }
    expectSums("after a like, a view and a comment on every post");
}

// A member's first opening of a post is a view; opening it again, or taking the flag back, changes nothing.
TEST_F(PostLikeCounts, EachMembersFirstOpeningCountsAsAView) {
    auto views = [this] { return value(std::string("demo/posts/") + kLikedPost + "/counters/counter_visualizations"); };
    const pf::Json before = views();
    const std::int64_t start = before.is_number() ? before.get<std::int64_t>() : 0;
    struct Step {
        const char* who;
        const char* flag;
        int added;
    } steps[] = {{kAnnaId, "YES", 1}, {kAnnaId, "YES", 1}, {kAnnaId, "NO", 1}, {kBrunoId, "YES", 2},
                 // Turned back and set again, or the member's whole entry removed and made again: the
                 // member opened the post once.
                 {kAnnaId, "YES", 2}, {kBrunoId, "NO", 2}, {kBrunoId, "YES", 2}};
    for (const auto& s : steps) {
        ASSERT_TRUE(write(s.who, flagPath(s.who, kLikedPost) + "/visualized", s.flag));
        EXPECT_EQ(views(), start + s.added) << s.who << " " << s.flag;
    }
    ASSERT_TRUE(write(kAnnaId, flagPath(kAnnaId, kLikedPost), pf::Json()));
    ASSERT_TRUE(write(kAnnaId, flagPath(kAnnaId, kLikedPost),
                      pf::Json{{"postId", kLikedPost}, {"visualized", "YES"}}));
    EXPECT_EQ(views(), start + 2);
}

TEST_F(PostLikeCounts, ACountStampsTheCountersWithTheServersTime) {
    clock_ = 1'800'000'000'000;
    ASSERT_TRUE(setLike(kAnnaId, kLikedPost, "YES"));
    EXPECT_EQ(value(std::string("demo/posts/") + kLikedPost + "/counters/timestamp_update"), 1'800'000'000'000);
    // The other counters stay as they were.
    EXPECT_EQ(value("demo/posts/-DemoPost0000000001/counters/counter_messages_sent"), 2);
}

TEST_F(PostLikeCounts, AFlagOnAMissingPostCreatesNothing) {
    ASSERT_TRUE(setLike(kAnnaId, "pNoSuchPost", "YES"));
    ASSERT_TRUE(setLike(kAnnaId, "pNoSuchPost", "NO"));
    EXPECT_TRUE(value("demo/posts/pNoSuchPost").is_null());
    EXPECT_EQ(value(flagPath(kAnnaId, "pNoSuchPost") + "/like"), "NO");
}

TEST_F(PostLikeCounts, OnlyTheMembersOwnFlagCounts) {
    // With the rules off, a member could write another's flag: it is not counted.
    server_->database().setRulesEnabled(false);
    ASSERT_TRUE(write(kBrunoId, flagPath(kAnnaId, kLikedPost) + "/like", "YES"));
    EXPECT_EQ(likes(kLikedPost), 0);
    server_->database().setRulesEnabled(true);
    EXPECT_FALSE(write(kBrunoId, flagPath(kAnnaId, kLikedPost) + "/like", "NO"));
}

TEST_F(PostLikeCounts, MembersCannotSetLikeCounts) {
    auto newPost = [](const char* id, const char* creator, pf::Json counters) {
        return pf::Json{{"details", {{"postId", id}, {"creatorId", creator}, {"sectionId", "demoSectionClinicalCases"}}},
                        {"main", {{"title", "t"}}},
                        {"counters", counters}};
    };
    struct Case {
        const char* who;
        std::string path;
        pf::Json value;
        bool granted;
        const char* what;
    } cases[] = {
        {kBrunoId, std::string("demo/posts/") + kLikedPost + "/counters/counter_likes", 1000, false,
         "another's post"},
        {kAnnaId, "demo/posts/-DemoPost0000000001/counters/counter_likes", 1000, false,
         "the author's own post"},
        {kBrunoId, std::string("demo/posts/") + kLikedPost + "/counters", {{"counter_likes", 7}}, false,
         "the counters node"},
        {kBrunoId, "demo/posts/pNew1", newPost("pNew1", kBrunoId, {{"counter_likes", 50}}), false,
         "a new post that starts with likes"},
        {kBrunoId, "demo/posts/pNew2", newPost("pNew2", kBrunoId, {{"counter_likes", 0}, {"counter_visualizations", 0}}),
         true, "a new post that starts at 0"},
        {kBrunoId, "demo/posts/pNew3", newPost("pNew3", kBrunoId, {{"counter_likes", 0}, {"counter_visualizations", 999999}}),
         false, "a new post that starts with views"},
        {kBrunoId, "demo/posts/pNew4", newPost("pNew4", kBrunoId, {{"counter_likes", 0}, {"counter_messages_sent", 999999}}),
         false, "a new post that starts with comments"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.who, c.path, c.value), c.granted) << c.what;
    EXPECT_EQ(likes(kLikedPost), 0);
}

// A post's counts are the server's, and its discussion stays where its comments are: a later write of the
// post, an administrator's whole rewrite too, neither sets nor drops a count nor moves the discussion.
TEST_F(PostLikeCounts, ARewriteOfAPostKeepsItsCountsAndItsDiscussion) {
    constexpr const char* kCarlaId = "demoCarlaAdmin";  // an administrator
    const std::string path = "demo/posts/-DemoPost0000000001";  // Anna's, 2 comments
    const pf::Json stored = value(path);
    ASSERT_EQ(stored["counters"]["counter_messages_sent"], 2);
    ASSERT_TRUE(stored["details"]["conversationId"].is_string());
    auto rewritten = [&](const std::function<void(pf::Json&)>& change) {
        pf::Json post = stored;
        change(post);
        return post;
    };
    struct Case {
        const char* who;
        std::string path;
        pf::Json value;
        bool granted;
        const char* what;
    } cases[] = {
        {kCarlaId, path, rewritten([](pf::Json& p) {
             for (const char* c : {"counter_likes", "counter_visualizations", "counter_messages_sent"}) p["counters"][c] = 0;
         }),
         false, "an administrator's rewrite with its counts back at 0"},
        {kCarlaId, path, rewritten([](pf::Json& p) { p.erase("counters"); }), false,
         "an administrator's rewrite without its counts"},
        {kCarlaId, path, rewritten([](pf::Json& p) { p["details"]["conversationId"] = "-NewDiscussion"; }), false,
         "an administrator's rewrite with a new discussion"},
        {kCarlaId, path + "/counters/counter_likes", 1000, false, "an administrator sets its likes"},
        {kAnnaId, path + "/details/conversationId", "-NewDiscussion", false, "its author moves its discussion"},
        {kAnnaId, path + "/details", rewritten([](pf::Json& p) { p["details"].erase("conversationId"); })["details"],
         false, "its author drops its discussion"},
        {kCarlaId, path, rewritten([](pf::Json& p) { p["main"]["title"] = "Edited"; }), true,
         "an administrator's rewrite that keeps them"},
        {kAnnaId, path + "/details/availability_status", "ENABLED", true, "its author edits its details"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.who, c.path, c.value), c.granted) << c.what;
    EXPECT_EQ(value(path + "/counters"), stored["counters"]);
    EXPECT_EQ(value(path + "/details/conversationId"), stored["details"]["conversationId"]);
    EXPECT_EQ(value(path + "/main/title"), "Edited");
}

// A new post's discussion is one made for it (its details name the post), as the post editor writes them in one
// update: a post cannot take another post's discussion, nor a group, and show their messages as its comments.
TEST_F(PostLikeCounts, ANewPostsDiscussionIsOneMadeForIt) {
    auto newPost = [](const std::string& id, const std::string& discussion) {
        pf::Json post = {{"details", {{"postId", id}, {"creatorId", kBrunoId}, {"sectionId", "demoSectionClinicalCases"}}},
                         {"main", {{"title", "Second opinion"}}},
                         {"counters", {{"counter_likes", 0}, {"counter_visualizations", 0}, {"counter_messages_sent", 0}}}};
        if (!discussion.empty()) post["details"]["conversationId"] = discussion;
        return post;
    };
    auto discussionOf = [](const std::string& cid, const std::string& postId) {
        return pf::Json{{"details", {{"conversationId", cid}, {"conversation_type", "PUBLIC_GROUP"}, {"creatorId", kBrunoId},
                                     {"postId", postId}, {"with_admin", "DISABLED"}, {"adminId", kBrunoId}}},
                        {"users", {{kBrunoId, {{"userId", kBrunoId}, {"status", "ACTIVE"}}}}}};
    };
    struct Case {
        std::string post;
        std::string discussion;
        pf::Json made;  // the discussion written in the same update (null: none)
        bool granted;
        const char* what;
    } cases[] = {
        {"pA", "-DemoConvPublic0001", nullptr, false, "another post's discussion"},
        {"pB", "-DemoConvGroup0001", nullptr, false, "a private group its author is in"},
        {"pC", "-NewC", discussionOf("-NewC", "-DemoPost0000000001"), false, "a new discussion made for another post"},
        {"pD", "-NewD", nullptr, false, "a discussion that does not exist"},
        {"pE", "-NewE", discussionOf("-NewE", "pE"), true, "its own new discussion, in the same update"},
        {"pF", "", nullptr, true, "no discussion yet"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, pf::Json>> parts{{"demo/posts/" + c.post, newPost(c.post, c.discussion)}};
        if (!c.made.is_null()) parts.emplace_back("demo/conversations/" + c.discussion + "/info", c.made);
        EXPECT_EQ(writeTogether(kBrunoId, parts), c.granted) << c.what;
    }
    // Once set it stays (an admin's rewrite included), so a post made with its own keeps it.
    EXPECT_EQ(value("demo/posts/pE/details/conversationId"), "-NewE");
}

}  // namespace
