/*
 * Checks that UserDefaults keeps its values in a JSON file, converts them on reading and copes
 * with files it cannot read or write. Most tests write through one instance and open a second on
 * the same path, so what they compare comes from disk and not from memory. Setters take the value
 * first and the key second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_support.h"

using pf::Json;
using pf::UserDefaults;

namespace {

class UserDefaultsFile : public ::testing::Test {
protected:
    // Must stay declared before file_, whose initializer calls it; members are initialized in
    // declaration order.
    testing_support::TempDir dir_;
    std::string file_ = dir_.file("prefs/UserDefaults.json");
};

TEST_F(UserDefaultsFile, ValuesSurviveARestart) {
    {
        UserDefaults d(file_);
        d.setString("u1", "MY_HV_CURRENT_USER_USERID");
        d.setString("MyHV_USER_AUTO_LOGIN_ON", "u1_MY_HV_CURRENT_USER_AUTO_LOGIN");
        d.setObject(Json{{"topics", {"demo_news_ALL", "invitations_u1"}}}, "KEY_ALL_PUSH_SUBSCRIPTIONS");
        d.setBool(true, "MY_HV_FIRST_OPENING_DONE_u1");
        // Too large for 32 bits, so a narrowing store or read would show.
        d.setInteger(1700000000123, "last-contacts-timestamp");
        d.setString("gone", "temporary");
        d.removeObjectForKey("temporary");
        EXPECT_FALSE(d.lastWriteError().has_value());
    }
    // The first instance is gone by now, so these values can only come from the file.
    UserDefaults again(file_);
    EXPECT_EQ(again.stringForKey("MY_HV_CURRENT_USER_USERID"), "u1");
    EXPECT_EQ(again.stringForKey("u1_MY_HV_CURRENT_USER_AUTO_LOGIN"), "MyHV_USER_AUTO_LOGIN_ON");
    EXPECT_EQ(again.objectForKey("KEY_ALL_PUSH_SUBSCRIPTIONS")["topics"][1], "invitations_u1");
    EXPECT_TRUE(again.boolForKey("MY_HV_FIRST_OPENING_DONE_u1"));
    EXPECT_EQ(again.integerForKey("last-contacts-timestamp"), 1700000000123);
    EXPECT_TRUE(again.objectForKey("temporary").is_null());
    // Six keys were set and "temporary" was removed again.
    EXPECT_EQ(again.dictionaryRepresentation().size(), 5u);
    // Only the file itself is left behind: no temporary files.
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(file_).parent_path())) {
        EXPECT_EQ(e.path().filename(), "UserDefaults.json");
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// Readers convert where they can: the number 42 reads as the text "42", and the texts "YES" and
// "0" as true and false. A dictionary has no text form and reads as integer 0, and a missing key
// reads as false.
TEST_F(UserDefaultsFile, ConvenienceReadersByKind) {
    UserDefaults d(file_);
    d.setObject(42, "number");
    d.setObject(Json::object(), "dict");
    d.setObject("YES", "yesText");
    d.setObject("0", "zeroText");
    d.setObject(nullptr, "number2");  // null removes (here: was absent)
    EXPECT_EQ(d.stringForKey("number"), "42");
    EXPECT_EQ(d.stringForKey("dict"), std::nullopt);
    EXPECT_EQ(d.stringForKey("missing"), std::nullopt);
    EXPECT_TRUE(d.boolForKey("yesText"));
    EXPECT_FALSE(d.boolForKey("zeroText"));
    EXPECT_FALSE(d.boolForKey("missing"));
    EXPECT_EQ(d.integerForKey("dict"), 0);
    d.setObject(nullptr, "number");
    EXPECT_TRUE(d.objectForKey("number").is_null());
}

// Each thread writes its own keys, for example "t3-k7" = "3007", and all of them overwrite
// "shared".
TEST_F(UserDefaultsFile, ConcurrentWritersAllLand) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 15;  // every write reaches the disk: keep the count small
    {
        UserDefaults d(file_);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&d, t] {
                for (int k = 0; k < kKeys; ++k) {
                    d.setString(std::to_string(t * 1000 + k), "t" + std::to_string(t) + "-k" + std::to_string(k));
                    d.setInteger(k, "shared");
                    (void)d.stringForKey("t0-k0");
                }
            });
        }
        for (auto& w : writers) w.join();
        // Every thread writes 0 to 14 in rising order, so whichever write comes last overall is
        // some thread's final one: 14.
        EXPECT_EQ(d.integerForKey("shared"), kKeys - 1);
    }
    UserDefaults again(file_);
    // 8 x 15 keys plus "shared" make 121. A writer that saved an outdated copy over another's
    // would leave fewer.
    EXPECT_EQ(again.dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads * kKeys + 1));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            ASSERT_EQ(again.stringForKey("t" + std::to_string(t) + "-k" + std::to_string(k)),
                      std::to_string(t * 1000 + k));
    EXPECT_EQ(again.integerForKey("shared"), kKeys - 1);
}

TEST_F(UserDefaultsFile, CorruptFileIsSetAsideNotLost) {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is opened below.
    std::ofstream(file_) << "{ half a json";
    UserDefaults d(file_);
    EXPECT_TRUE(d.dictionaryRepresentation().empty());
    // The unreadable content is kept under a new name, and the store starts out empty.
    EXPECT_TRUE(std::filesystem::exists(file_ + ".corrupt"));
    d.setString("v", "k");
    // Opened while d is still alive: the value has to be on disk when setString returns, not only
    // after destruction.
    EXPECT_EQ(UserDefaults(file_).stringForKey("k"), "v");
}

TEST_F(UserDefaultsFile, WriteFailureIsReportedNotThrown) {
    // A regular file stands where the folder would have to be, so creating the folder fails
    // whatever the user's permissions.
    std::ofstream(dir_.file("plain")) << "x";
    UserDefaults d(dir_.file("plain/UserDefaults.json"));  // parent is a file: nothing can be written
    d.setString("v", "k");
    EXPECT_EQ(d.stringForKey("k"), "v");  // still readable for this run
    ASSERT_TRUE(d.lastWriteError().has_value());
    EXPECT_EQ(d.lastWriteError()->domain, "pf.file");
}

TEST(UserDefaultsStandard, LivesInTheAppDataFolder) {
    auto& d = UserDefaults::standard();
    // rfind with position 0 tests only the start of the string, so this means "begins with the app
    // data folder".
    EXPECT_EQ(d.filePath().rfind(pf::appDataFolder() + "/", 0), 0u);
    // Repeated calls must return the same instance, or callers would hold separate copies of the
    // values.
    EXPECT_EQ(&d, &UserDefaults::standard());
}

}  // namespace
