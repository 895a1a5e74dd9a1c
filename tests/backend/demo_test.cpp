// Demo data: loaded into a fresh back end exactly once, with the node layout
// the app reads, working demo members and the live-stream constants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "platform/foundation/app_paths.h"
#include "support/test_support.h"

namespace {

// The parsed path is dereferenced unchecked, so callers must pass a well-formed path. The value is
// read straight from the back end's database, so the access rules and HTTP play no part in these
// checks.
pf::Json valueAt(backend::Backend& b, const std::string& path) {
    return b.database().value(*backend::db::Path::parse(path));
}

class DemoTest : public ::testing::Test {
protected:
    // Each call opens the same folder, so a second call within one test stands for a restart. Fast
    // hashing is set up for that folder before the back end opens on it.
    std::shared_ptr<backend::Backend> open() {
        backend::useFastPasswordHashing(dir.path());
        pf::OptError error;
        auto b = backend::Backend::open(dir.path(), {}, &error);
        EXPECT_TRUE(b) << (error ? error->description : "");
        return b;
    }
    // GoogleTest builds a new fixture for each test, so no test sees another's data. The folder
    // outlives the back ends, which are locals of the test bodies.
    testing_support::TempDir dir;
};

TEST_F(DemoTest, LoadsTheTreeTheAppReads) {
    auto b = open();
    // Starts at the opposite of the expected result, so the check below passes only if the call
    // really sets it.
    bool loaded = false;
    ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder(), &loaded));
    EXPECT_TRUE(loaded);

    EXPECT_EQ(valueAt(*b, "demo/public/APP_MIN_VERSION_ALLOWED"), 101);
    EXPECT_EQ(valueAt(*b, "demo/constants/ARCHITECTURE_MODE/details/value"), "TABBAR");
    EXPECT_EQ(valueAt(*b, "demo/constants/ARCHITECTURE_MODE/details/constantId"), "ARCHITECTURE_MODE");
    EXPECT_GE(valueAt(*b, "demo/sections").size(), 3u);
    EXPECT_GE(valueAt(*b, "demo/posts").size(), 2u);

    // Placeholders became times in ms, not texts.
    pf::Json created = valueAt(*b, "demo/posts/-DemoPost0000000001/details/timestamp_creation");
    // Stops the test here if the placeholder stayed a text, since reading it as an integer below
    // would fail.
    ASSERT_TRUE(created.is_number_integer());
    EXPECT_LT(created.get<std::int64_t>(), b->serverTimeMillis());
    // The LL suffix makes the product 64-bit: 30 days are 2,592,000,000 ms, above the
    // 2,147,483,647 a 32-bit int holds.
    EXPECT_GT(created.get<std::int64_t>(), b->serverTimeMillis() - 30LL * 24 * 3600 * 1000);

    // A public group that discusses a post, with its members' memberships.
    std::string cid = valueAt(*b, "demo/posts/-DemoPost0000000001/details/conversationId");
    // The link is followed both ways: the post gives the conversation id, and that conversation
    // must name the same post.
    EXPECT_EQ(valueAt(*b, "demo/conversations/" + cid + "/info/details/conversation_type"), "PUBLIC_GROUP");
    EXPECT_EQ(valueAt(*b, "demo/conversations/" + cid + "/info/details/postId"), "-DemoPost0000000001");
    EXPECT_EQ(valueAt(*b, "demo/users/demoAnnaRossi/private/conversations/" + cid + "/status"), "OPEN");
    EXPECT_EQ(valueAt(*b, "demo/users/demoAnnaRossi/public/details/userId"), "demoAnnaRossi");
    EXPECT_EQ(valueAt(*b, "demo/users_search/demoAnnaRossi/lastname"), "rossi");

    // The live-stream constants name this run's endpoints and keys.
    auto& services = b->services();
    // Expected values are asked of the running services instead of being written here, because
    // they depend on this run's base URL.
    for (const auto& [id, value] : services.liveStream().constants(services.baseUrl())) {
        EXPECT_EQ(valueAt(*b, "demo/constants/" + id + "/details/value"), value) << id;
    }
}

TEST_F(DemoTest, DemoMembersSignInWithTheDocumentedPasswords) {
    auto b = open();
    ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder()));
    std::ifstream in(backend::defaultDemoFolder() + "/accounts.json");
    pf::Json accounts = pf::Json::parse(in);
    ASSERT_GE(accounts["members"].size(), 2u);
    // Credentials come from the same folder the loader was given, so a member added to
    // accounts.json is covered without changing the test.
    for (const auto& m : accounts["members"]) {
        auto session = b->services().accounts().signIn(m["email"], m["password"]);
        ASSERT_TRUE(session) << m["email"];
        EXPECT_EQ(session->account.uid, m["uid"]);
        // Each member has a public node under the same id.
        EXPECT_EQ(valueAt(*b, "demo/users/" + m["uid"].get<std::string>() + "/public/details/email"), m["email"]);
    }
}

TEST_F(DemoTest, LoadsOnlyOnceAlsoAcrossRestarts) {
    {
        // The inner scope releases this back end before the folder is opened again below.
        auto b = open();
        ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder()));
        // A member changes demo data; the change must survive later starts.
        std::promise<pf::OptError> written;
        // The write reports through a callback. Waiting on the future ensures it has finished
        // before the second load, and keeps the promise, captured by reference, alive until then.
        b->database().setValue(*backend::db::Path::parse("demo/constants/ARCHITECTURE_MODE/details/value"),
                               "LATERAL_MENU", [&](pf::OptError e) { written.set_value(e); });
        ASSERT_FALSE(written.get_future().get());
        bool loaded = true;
        ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder(), &loaded));
        EXPECT_FALSE(loaded);
    }
    auto again = open();
    bool loaded = true;
    ASSERT_FALSE(backend::loadDemoDataOnce(*again, backend::defaultDemoFolder(), &loaded));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(valueAt(*again, "demo/constants/ARCHITECTURE_MODE/details/value"), "LATERAL_MENU");
    // The count would grow if the later loads had created further accounts.
    EXPECT_EQ(again->services().accounts().listAccounts().size(), 3u);
}

TEST_F(DemoTest, MissingDemoDataIsAnErrorAndLeavesNoMarker) {
    auto b = open();
    testing_support::TempDir empty;
    // An empty folder has no demo files, so the returned error is set, which reads as true.
    EXPECT_TRUE(backend::loadDemoDataOnce(*b, empty.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.file(backend::kDemoMarkerFile)));
    bool loaded = false;
    // The same back end is tried again with the real folder: the failed attempt must not count as
    // the one load.
    ASSERT_FALSE(backend::loadDemoDataOnce(*b, backend::defaultDemoFolder(), &loaded));
    EXPECT_TRUE(loaded);
}

TEST(EmbeddedBackendTest, StartsUnderTheAppDataFolderWithDemoData) {
    testing_support::TempDir appData;
    // The override is global to the process, so the earlier folder is kept and put back at the
    // end.
    std::string previous = pf::appDataFolder();
    pf::setAppDataFolderOverride(appData.path());
    // Must name the folder the embedded back end will choose by itself, which the dataFolder()
    // check below confirms.
    backend::useFastPasswordHashing(appData.path() + "/backend");
    int port = 0;
    {
        auto b = backend::startEmbeddedBackend();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->dataFolder(), appData.path() + "/backend");
        EXPECT_EQ(valueAt(*b, "demo/public/APP_MIN_VERSION_ALLOWED"), 101);
        port = b->services().httpServer().port();
    }
    auto again = backend::startEmbeddedBackend();
    ASSERT_TRUE(again);
    // The restarted back end must listen on the port it had before.
    EXPECT_EQ(again->services().httpServer().port(), port);
    EXPECT_EQ(valueAt(*again, "demo/constants/CREATE_TOKEN_URL/details/value"),
              again->services().baseUrl() + backend::LiveStreamService::kTokenPath);
    // Closes the back end while the override still points to its folder.
    again.reset();
    pf::setAppDataFolderOverride(previous);
}

}  // namespace
