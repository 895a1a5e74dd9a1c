// Choosing a served back end: where the choice comes from, and a session that uses one embeds none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/cloud/database.h"
#include "platform/foundation/user_defaults.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "support/test_support.h"

namespace {

// Sets (or, with nullptr, clears) an environment variable for the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ServedBackendChoice, TheEnvironmentWinsOverTheServerRememberedOnTheDevice) {
    struct Case {
        const char* environmentUrl;
        const char* environmentCa;
        const char* rememberedUrl;
        const char* rememberedCa;
        const char* url;
        const char* ca;
        const char* rememberedCaFor = nullptr;  // the server the certificate was given for
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "", ""},
        {nullptr, nullptr, "https://device.example:8443", "/ca.pem", "https://device.example:8443", "/ca.pem"},
        {"http://127.0.0.1:9000", nullptr, "https://device.example:8443", "/ca.pem", "http://127.0.0.1:9000", ""},
        {"https://env.example", "/env-ca.pem", nullptr, nullptr, "https://env.example", "/env-ca.pem"},
        // A certificate named by the environment holds for the remembered server too, before the one given there.
        {nullptr, "/env-ca.pem", "https://device.example:8443", nullptr, "https://device.example:8443", "/env-ca.pem"},
        {nullptr, "/env-ca.pem", "https://device.example:8443", "/ca.pem", "https://device.example:8443",
         "/env-ca.pem"},
        // The remembered certificate holds only for the server it was given for, or before one was named.
        {nullptr, nullptr, "https://device.example:8443", "/ca.pem", "https://device.example:8443", "/ca.pem",
         "https://device.example:8443"},
        {nullptr, nullptr, "https://device.example:8443", "/ca.pem", "https://device.example:8443", "",
         "https://other.example:8443"},
        {nullptr, nullptr, "https://device.example:8443", "/ca.pem", "https://device.example:8443", "/ca.pem", ""},
        {nullptr, nullptr, nullptr, "/ca.pem", "", "", ""},
    };
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        pf::UserDefaults defaults(folder.file("defaults.json"));
        if (c.rememberedUrl) defaults.setString(c.rememberedUrl, MyPendrake::kBackendUrlDefaultsKey);
        if (c.rememberedCa) defaults.setString(c.rememberedCa, MyPendrake::kBackendCaDefaultsKey);
        if (c.rememberedCaFor) defaults.setString(c.rememberedCaFor, MyPendrake::kBackendCaServerDefaultsKey);
        ScopedEnvironment url("PENDRAKE_BACKEND_URL", c.environmentUrl);
        ScopedEnvironment ca("PENDRAKE_BACKEND_CA", c.environmentCa);
        MyPendrake::Options options;
        MyPendrake::chooseBackend(options, &defaults);
        EXPECT_EQ(options.backendUrl, c.url) << "case " << (&c - cases);
        EXPECT_EQ(options.backendCaFile, c.ca) << "case " << (&c - cases);
    }
}

// With a served back end nothing is embedded: every caller of backend() hears that there is none, and
// the cloud clients exist (they reach the server over the network).
TEST(ServedBackendChoice, ASessionOnAServedBackEndEmbedsNone) {
    testing_support::TempDir folder;
    MyPendrake::Options options;
    options.dataFolder = folder.path();
    options.backendUrl = "http://127.0.0.1:1";
    MyPendrake::Instance instance(std::move(options));
    EXPECT_FALSE(MyPendrake::backend());
    EXPECT_EQ(MyPendrake::backendUrl(), "http://127.0.0.1:1");
    EXPECT_EQ(MyPendrake::backendDescription(), "http://127.0.0.1:1");
    ASSERT_TRUE(MyPendrake::database());
    EXPECT_TRUE(MyPendrake::auth());
    EXPECT_TRUE(MyPendrake::storage());
    EXPECT_TRUE(MyPendrake::messaging());
    EXPECT_FALSE(std::filesystem::exists(folder.file("backend")));
}

TEST(ServedBackendChoice, AnAddressThatIsNotHttpGivesNoCloudClients) {
    testing_support::TempDir folder;
    MyPendrake::Options options;
    options.dataFolder = folder.path();
    options.backendUrl = "ftp://example.org";
    MyPendrake::Instance instance(std::move(options));
    EXPECT_FALSE(MyPendrake::backend());
    EXPECT_FALSE(MyPendrake::database());
    EXPECT_FALSE(std::filesystem::exists(folder.file("backend")));
}

}  // namespace
