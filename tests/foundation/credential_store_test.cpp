/*
 * Exercises pf::CredentialStore on real files in a temporary folder: values set, replaced and
 * removed, what a second store on the same path reads back, the permission bits left on disk, and
 * what reaches the log. The fixture only works out paths, so each test decides whether the store
 * meets no file or one prepared beforehand. setSecret and removeSecret hand back an optional
 * error, empty on success.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "platform/foundation/credential_store.h"
#include "support/test_support.h"

using pf::CredentialStore;

namespace {

// Masking with 0777 drops the file type bits that st_mode also carries. A failed stat fails the
// test but still returns, giving 0 because st starts zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class CredentialFile : public ::testing::Test {
protected:
    // Initialised in declaration order: folder_ needs dir_, and file_ needs folder_, so the three
    // must not be reordered.
    testing_support::TempDir dir_;
    std::string folder_ = dir_.file("private");
    std::string file_ = folder_ + "/credentials.json";
};

TEST_F(CredentialFile, SetGetRemoveAndSurviveARestart) {
    {
        CredentialStore s(file_);
        EXPECT_FALSE(s.setSecret("password:u1", "s3cr3t-pa55").has_value());
        EXPECT_FALSE(s.setSecret("token:u1", "tok-1").has_value());
        EXPECT_FALSE(s.setSecret("token:u1", "tok-2").has_value());
        EXPECT_FALSE(s.removeSecret("password:u1").has_value());
        // Removing a key that was never set counts as success.
        EXPECT_FALSE(s.removeSecret("never-set").has_value());
        EXPECT_EQ(s.secret("token:u1"), "tok-2");
        EXPECT_EQ(s.secret("password:u1"), std::nullopt);
    }
    CredentialStore again(file_);
    EXPECT_EQ(again.secret("token:u1"), "tok-2");
    EXPECT_EQ(again.secret("password:u1"), std::nullopt);
}

TEST_F(CredentialFile, OwnerOnlyWhateverTheUmask) {
    // With a umask of 0 no permission bits are masked off for the store, so 0700 and 0600 must
    // come from its own doing. The umask belongs to the whole process, hence the restore before
    // the checks.
    mode_t old = ::umask(0);
    {
        CredentialStore s(file_);
        EXPECT_FALSE(s.setSecret("k", "v").has_value());
    }
    ::umask(old);
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(CredentialFile, LooseFolderAndFileAreTightened) {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);
    std::ofstream(file_) << R"({"k":"v"})";
    ::chmod(file_.c_str(), 0644);
    CredentialStore s(file_);
    EXPECT_EQ(s.secret("k"), "v");
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(CredentialFile, SecretsNeverReachTheLog) {
    testing_support::LogCapture capture;
    {
        std::filesystem::create_directories(folder_);
        std::ofstream(file_) << "not json";
        CredentialStore s(file_);
        s.setSecret("password", "hunter2-very-secret");
        (void)s.secret("password");
        s.removeSecret("password");
    }
    // A regular file stands where the folder should be, so the write must fail; the error path is
    // held to the same silence about the secret.
    std::ofstream(dir_.file("plainfile")) << "x";
    CredentialStore broken(dir_.file("plainfile/credentials.json"));
    EXPECT_TRUE(broken.setSecret("password", "hunter2-very-secret").has_value());
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(CredentialFile, NonTextSecretIsRefused) {
    CredentialStore s(file_);
    // 0xff and 0xfe never occur in UTF-8, so this cannot be written as JSON text.
    auto err = s.setSecret("k", std::string("\xff\xfe", 2));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(s.secret("k"), std::nullopt);
}

TEST_F(CredentialFile, FileOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    std::filesystem::create_directories(folder_);
    std::ofstream(file_) << R"({"k":"planted"})";
    // The file now belongs to another user id: its value must read as absent, and setSecret must
    // report an error.
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    CredentialStore s(file_);
    EXPECT_EQ(s.secret("k"), std::nullopt);
    EXPECT_TRUE(s.setSecret("k", "v").has_value());
}

}  // namespace
