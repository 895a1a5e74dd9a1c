// A change of the member's own post or profile is stored once the server has taken it: told failed, the
// device shows what it showed before; taken by the server after all (its answer late), it shows once the
// server's data says so; refused, never. A new post goes with its discussion in one update, and saved again
// after an unknown outcome it is finished as the server holds it, never created a second time.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Json.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_User_Public.h"
#include "platform/cloud/database.h"
#include "platform/tree/path.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_member_fixture.h"
#include "store/MyHV_Posts_DBManager.h"

using namespace services_testing;

namespace {

constexpr const char* kPost = "-DemoPost0000000001";  // Anna's

class ShownOnceTakenTest : public MemberFixture {
protected:
    void SetUp() override {
        backendLink = link;
        MemberFixture::SetUp();
        signInAnna();
        posts()->getPost(kPost, nullptr);
        ASSERT_TRUE(waitFor([] { return storedPost() != nullptr; }));
        settle();
    }
    static std::shared_ptr<MyHV_Post> storedPost() { return db()->postsDBManager()->getPostById(kPost); }
    // The stored post as the editor changes it: a copy.
    static std::shared_ptr<MyHV_Post> editable() {
        auto stored = storedPost();
        auto copy = std::make_shared<MyHV_Post>();
        copy->setRecordServices(stored->recordServices());
        copy->setFromDictionary(stored->getDictionary(MyHV_Mode::Database));
        return copy;
    }
    static std::string storedTitle() {
        auto post = storedPost();
        return post ? MyHV_Json::text(post->main()->title()) : "";
    }
    static std::string storedCity() {
        auto details = data()->userLoggedManager()->getUserLoggedPublicDetails();
        return details ? MyHV_Json::text(details->city()) : "";
    }
    pf::OptError await(const std::function<void(std::function<void(pf::OptError)>)>& op) {
        bool done = false;
        pf::OptError error;
        op([&](pf::OptError e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return error;
    }

    std::shared_ptr<FreezableLink> link = std::make_shared<FreezableLink>();
};

struct Change {
    const char* name;
    std::function<void(const std::string& value, std::function<void(pf::OptError)>)> make;
    std::function<std::string()> shown;       // what the device shows of the changed field
    std::function<std::string()> onServer;
    std::string after;
};

class ShownOnceTakenTable : public ShownOnceTakenTest {
public:
    std::vector<Change> changes() {
        return {
            {"own profile",
             [](const std::string& city, auto done) {
                 auto details = std::make_shared<MyHV_User_Public_Details>();
                 details->setCity(city);
                 data()->userLoggedManager()->updateUserPublicDetails(details, done);
             },
             storedCity, [this] { return MyHV_Json::text(tree(std::string("users/") + kAnna + "/public/details/city")); },
             "Torino"},
            {"post edit",
             [](const std::string& title, auto done) {
                 auto post = editable();
                 post->main()->setTitle(title);
                 posts()->modifyPost(post, [done](auto, pf::OptError e) { done(e); });
             },
             storedTitle, [this] { return MyHV_Json::text(tree(std::string("posts/") + kPost + "/main/title")); },
             "Edited while frozen"},
        };
    }
};

// The server takes the change but its answer does not come: held past the write's bound, or cut off by a
// lost connection (a server stopped, then noticed gone). While unanswered and once told failed, the device
// shows the old value; once the server's data comes through, the new one.
TEST_F(ShownOnceTakenTable, AChangeToldFailedIsNotShownAndOneTheServerTookShowsOnceKnown) {
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::milliseconds(4000));
    for (bool connectionLost : {false, true}) {
        for (const Change& c : changes()) {
            SCOPED_TRACE(std::string(c.name) + (connectionLost ? ", connection lost" : ", answer held"));
            const std::string before = c.shown(), after = c.after + (connectionLost ? " again" : "");
            link->database->freeze();
            std::optional<pf::OptError> result;
            c.make(after, [&](pf::OptError e) { result = e; });
            ASSERT_TRUE(waitFor([&] { return c.onServer() == after; })) << "the server took it";
            settle();
            EXPECT_EQ(c.shown(), before) << "unanswered, shown as made";
            if (connectionLost) server->database().setOnline(false);
            ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
            ASSERT_TRUE(result->has_value()) << "no answer: told failed";
            settle();
            EXPECT_EQ(c.shown(), before) << "told failed, shown as made";
            if (connectionLost) server->database().setOnline(true);
            link->database->resume();
            EXPECT_TRUE(waitFor([&] { return c.shown() == after; })) << "taken, never shown: " << c.shown();
            settle();
        }
    }
}

// A profile change the server took while its answer was held past the write's bound: told failed, the
// search copy still comes to match what the server holds, so others find her by the new name only.
TEST_F(ShownOnceTakenTest, TheSearchCopyFollowsAProfileChangeTheServerTookAfterATimeout) {
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::milliseconds(4000));
    const std::string searchCopy = std::string("users_search/") + kAnna + "/lastname";
    link->database->freeze();
    auto details = std::make_shared<MyHV_User_Public_Details>();
    details->setLastname("Rossini");
    std::optional<pf::OptError> result;
    data()->userLoggedManager()->updateUserPublicDetails(details, [&](pf::OptError e) { result = e; });
    ASSERT_TRUE(waitFor([&] {
        return MyHV_Json::text(tree(std::string("users/") + kAnna + "/public/details/lastname")) == "Rossini";
    })) << "the server took it";
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value()) << "no answer: told failed";
    link->database->resume();
    EXPECT_TRUE(waitFor([&] { return MyHV_Json::text(tree(searchCopy)) == "rossini"; }))
        << "the search copy says " << tree(searchCopy);
}

// A change the server refuses (Anna may not post in the administrators' section) is never stored.
TEST_F(ShownOnceTakenTest, APostEditTheServerRefusesIsNotStored) {
    auto post = editable();
    post->details()->setSectionId("demoSectionNews");
    post->main()->setTitle("Moved to the news");
    auto error = await([&](auto done) { posts()->modifyPost(post, [done](auto, pf::OptError e) { done(e); }); });
    ASSERT_TRUE(error.has_value());
    settle();
    EXPECT_EQ(storedTitle(), "An unusual echo finding");
    EXPECT_EQ(MyHV_Json::text(storedPost()->details()->sectionId()), "demoSectionClinicalCases");
    EXPECT_EQ(MyHV_Json::text(tree(std::string("posts/") + kPost + "/main/title")), "An unusual echo finding");
}

// The discussions the server holds for a post.
std::vector<std::string> discussionsOf(const pf::Json& conversations, const std::string& postId) {
    std::vector<std::string> found;
    if (!conversations.is_object()) return found;
    for (const auto& [cid, node] : conversations.items()) {
        const auto& details = node.contains("info") ? node["info"]["details"] : pf::Json();
        if (details.is_object() && MyHV_Json::text(details.value("postId", pf::Json(""))) == postId) found.push_back(cid);
    }
    return found;
}

class NewPostTest : public ShownOnceTakenTest {
protected:
    // The discussion's messages that say it started.
    int openings(const std::string& cid) {
        int found = 0;
        const pf::Json messages = tree("conversations/" + cid + "/messages");
        if (!messages.is_object()) return found;
        for (const auto& [mid, message] : messages.items())
            if (MyHV_Json::text(message["details"].value("text", pf::Json(""))) == "The conversation has started") ++found;
        return found;
    }
    std::shared_ptr<MyHV_Post> newPost(const std::string& section) {
        auto post = posts()->createNewEmptyPostWithType("TYPE_NORMAL");
        post->details()->setSectionId(section);
        post->main()->setTitle("A new finding");
        post->main()->setMessage("Seen today");
        return post;
    }
    pf::OptError create(const std::shared_ptr<MyHV_Post>& post) {
        return await([&](auto done) { posts()->createNewPost(post, [done](auto, pf::OptError e) { done(e); }); });
    }
};

// The answer to a new post's write comes late: the member is told it failed, though the server has the post
// and its discussion, and Bruno likes it and comments meanwhile. Saved again, the post is finished as the
// server holds it: one discussion, his like and comment kept, and the opening message the first try never
// wrote; saved once more, no second opening.
TEST_F(NewPostTest, ASaveAfterAnUnknownOutcomeFinishesThePostTheServerTook) {
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::milliseconds(4000));
    auto post = newPost("demoSectionClinicalCases");
    const std::string pid = MyHV_Json::text(post->details()->postId());
    link->database->freeze();
    ASSERT_TRUE(create(post).has_value()) << "the answer was held: told failed";
    auto first = discussionsOf(tree("conversations"), pid);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(MyHV_Json::text(tree("posts/" + pid + "/details/conversationId")), first.front());
    const std::int64_t created = MyHV_Json::int64(tree("posts/" + pid + "/details/timestamp_creation"));
    ASSERT_GT(created, 0) << "the server stamps the creation";
    writeTree("posts/" + pid + "/counters/counter_likes", 1);
    writeMessage(first.front(), "-BrunosComment", "PUBLIC_GROUP", kBruno, 5000);
    link->database->resume();
    settle();

    post->main()->setTitle("A new finding, saved again");
    auto error = create(post);
    EXPECT_FALSE(error) << error->description;
    settle();
    EXPECT_EQ(discussionsOf(tree("conversations"), pid), first) << "a second discussion was made";
    EXPECT_EQ(MyHV_Json::text(tree("posts/" + pid + "/details/conversationId")), first.front());
    EXPECT_EQ(tree("posts/" + pid + "/counters/counter_likes"), 1);
    EXPECT_EQ(MyHV_Json::text(tree("posts/" + pid + "/main/title")), "A new finding, saved again");
    EXPECT_TRUE(tree("conversations/" + first.front() + "/messages/-BrunosComment").is_object());
    // Finished, not created again: it keeps the time it was made (the feeds are ordered by it).
    EXPECT_EQ(MyHV_Json::int64(tree("posts/" + pid + "/details/timestamp_creation")), created);
    auto stored = db()->postsDBManager()->getPostById(pid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(MyHV_Json::int64(stored->details()->timestamp_creation()), created);
    EXPECT_TRUE(waitFor([&] { return openings(first.front()) > 0; })) << "the discussion never says it started";

    post->main()->setTitle("A new finding, saved a third time");
    error = create(post);
    EXPECT_FALSE(error) << error->description;
    settle();
    EXPECT_EQ(MyHV_Json::text(tree("posts/" + pid + "/main/title")), "A new finding, saved a third time");
    EXPECT_EQ(openings(first.front()), 1) << tree("conversations/" + first.front() + "/messages");
}

// A new post the server refuses (Anna may not post in the administrators' section) leaves no discussion
// behind; saved again in her own section it is made with one discussion.
TEST_F(NewPostTest, ARefusedNewPostLeavesNoDiscussionAndItsRetryMakesOne) {
    auto post = newPost("demoSectionNews");
    const std::string pid = MyHV_Json::text(post->details()->postId());
    auto refused = create(post);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->domain, pf::tree::kErrorDomain);
    EXPECT_EQ(refused->code, pf::tree::kErrorPermissionDenied);
    settle();
    EXPECT_TRUE(discussionsOf(tree("conversations"), pid).empty()) << "a discussion without its post stays";
    EXPECT_TRUE(tree("posts/" + pid).is_null());

    post->details()->setSectionId("demoSectionClinicalCases");
    auto error = create(post);
    EXPECT_FALSE(error) << error->description;
    settle();
    auto made = discussionsOf(tree("conversations"), pid);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(MyHV_Json::text(tree("posts/" + pid + "/details/conversationId")), made.front());
    EXPECT_EQ(MyHV_Json::text(tree("users/" + std::string(kAnna) + "/private/conversations/" + made.front() + "/status")),
              "OPEN");
}

}  // namespace
