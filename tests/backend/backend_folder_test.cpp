// The back end's data folder at rest: owner-only folders and files, and a
// folder that holds no back end is refused unless asked to create one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "backend/backend.h"
#include "backend/services.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Every folder under root (root included) and every file: nothing for group or others.
std::vector<std::string> readableByOthers(const std::string& root) {
    std::vector<std::string> out;
    if (modeOf(root) & 077) out.push_back(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (modeOf(entry.path()) & 077) out.push_back(entry.path().string());
    return out;
}

std::shared_ptr<backend::Backend> openWithData(const std::string& folder) {
    backend::useFastPasswordHashing(folder);
    pf::OptError e;
    auto b = backend::Backend::open(folder, {}, &e);
    EXPECT_TRUE(b) << (e ? e->description : "");
    if (!b) return b;
    b->database().setValue(*backend::db::Path::parse("private/x"), "secret");
    b->database().flush();
    auto& accounts = b->services().accounts();
    if (!accounts.accountByEmail("a@example.com")) { EXPECT_TRUE(accounts.createUser("a@example.com", "secret1")); }
    return b;
}

}  // namespace

// A new data folder: folders 0700, SQLite files with their WAL and SHM 0600,
// while the back end is open (the WAL files exist) and after.
TEST(BackendFolder, NewFolderIsOwnerOnly) {
    testing_support::TempDir dir;
    std::string folder = dir.path() + "/data";
    auto b = openWithData(folder);
    ASSERT_TRUE(b);
    ASSERT_TRUE(fs::exists(folder + "/database/database.sqlite-wal"));
    EXPECT_EQ(readableByOthers(folder), std::vector<std::string>{});
    b.reset();
    EXPECT_EQ(readableByOthers(folder), std::vector<std::string>{});
}

// A folder left world-readable by an older version is tightened on open.
TEST(BackendFolder, OpenTightensAnExistingFolder) {
    testing_support::TempDir dir;
    std::string folder = dir.path() + "/data";
    openWithData(folder).reset();
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder + "/database", fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms(0644));
    auto b = openWithData(folder);
    ASSERT_TRUE(b);
    EXPECT_EQ(readableByOthers(folder), std::vector<std::string>{});
}

// Without create, a missing, empty or foreign folder is refused and left as it
// was; a real back end folder opens.
TEST(BackendFolder, RefusesAFolderWithoutABackEndUnlessCreating) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() + "/empty");
    fs::create_directories(dir.path() + "/foreign");
    std::ofstream(dir.path() + "/foreign/notes.txt") << "mine";
    backend::BackendOptions noCreate;
    noCreate.create = false;
    for (const char* name : {"missing", "empty", "foreign"}) {
        std::string folder = dir.path() + "/" + name;
        auto before = fs::exists(folder) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator()) : -1;
        pf::OptError e;
        EXPECT_FALSE(backend::Backend::open(folder, noCreate, &e)) << name;
        ASSERT_TRUE(e) << name;
        EXPECT_NE(e->description.find("not a back end data folder"), std::string::npos) << name;
        auto after = fs::exists(folder) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator()) : -1;
        EXPECT_EQ(before, after) << name;
    }
    std::string real = dir.path() + "/real";
    openWithData(real).reset();
    auto b = backend::Backend::open(real, noCreate);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->database().value(*backend::db::Path::parse("private/x")), "secret");
}

// A settings file with a value of the wrong type stops the start with an error
// that names the value, never with an abort.
TEST(BackendFolder, WrongTypedSettingIsAStartUpError) {
    struct Case {
        const char* settings;
        const char* named;
    };
    const Case cases[] = {
        {R"({"http": {"port": "eighty"}})", "http.port must be a whole number"},
        {R"({"accounts": {"signin_lockout_seconds": [1]}})", "accounts.signin_lockout_seconds must be a whole number"},
        {R"({"accounts": {"token_key": 12}})", "accounts.token_key must be a text"},
        {R"({"storage": {"max_object_bytes": 1.5}})", "storage.max_object_bytes must be a whole number"},
        {R"({"livestream": "none"})", "livestream must be an object"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        std::ofstream(dir.file("settings.json")) << c.settings;
        pf::OptError e;
        EXPECT_FALSE(backend::Backend::open(dir.path(), {}, &e)) << c.settings;
        ASSERT_TRUE(e) << c.settings;
        EXPECT_NE(e->description.find(c.named), std::string::npos) << e->description;
    }
}
