// Choosing a served back end: where the choice comes from, a session that uses one embeds none, and what
// it holds to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/livestream_service.h"
#include "backend/served_in_process.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "platform/cloud/database.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/user_defaults.h"
#include "support/open_connections.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"

namespace {

// Sets (or, with nullptr, clears) an environment variable for the scope.
class ScopedEnvironment {
public:
    // The old value is copied into a string because the pointer from getenv() may no longer hold
    // once the variable is changed. The name is kept as a pointer, so it must outlive the object,
    // as a string literal does.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left as an empty string, since the
    // two are different states.
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set, which differs from a variable set to "".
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
    // Each case gets its own folder and defaults file, so nothing remembered in one case reaches
    // the next.
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        pf::UserDefaults defaults(folder.file("defaults.json"));
        if (c.rememberedUrl) defaults.setString(c.rememberedUrl, MyPendrake::kBackendUrlDefaultsKey);
        if (c.rememberedCa) defaults.setString(c.rememberedCa, MyPendrake::kBackendCaDefaultsKey);
        // A null leaves the key unwritten while "" writes it empty. Both mean that no server was
        // named, and the certificate then holds for the remembered server.
        if (c.rememberedCaFor) defaults.setString(c.rememberedCaFor, MyPendrake::kBackendCaServerDefaultsKey);
        // Both variables are set or cleared in every case, so values from the shell that runs the
        // tests cannot decide a result. They are put back at the end of each pass.
        ScopedEnvironment url("PENDRAKE_BACKEND_URL", c.environmentUrl);
        ScopedEnvironment ca("PENDRAKE_BACKEND_CA", c.environmentCa);
        MyPendrake::Options options;
        MyPendrake::chooseBackend(options, &defaults);
        // The loop variable is a reference into the array, so subtracting the array's start gives
        // the index of the case.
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
    // Nothing here waits for a connection, so no server has to listen at this address; the clients
    // must exist all the same.
    options.backendUrl = "http://127.0.0.1:1";
    MyPendrake::Instance instance(std::move(options));
    EXPECT_FALSE(MyPendrake::backend());
    EXPECT_EQ(MyPendrake::backendUrl(), "http://127.0.0.1:1");
    EXPECT_EQ(MyPendrake::backendDescription(), "http://127.0.0.1:1");
    ASSERT_TRUE(MyPendrake::database());
    EXPECT_TRUE(MyPendrake::auth());
    EXPECT_TRUE(MyPendrake::storage());
    EXPECT_TRUE(MyPendrake::messaging());
    // An embedded back end would keep its files in this folder, so its absence shows that none was
    // opened, not merely that none is reported.
    EXPECT_FALSE(std::filesystem::exists(folder.file("backend")));
}

// An address that cannot be used does not fall back to an embedded back end: the session has
// neither a back end nor a database client, and no folder is made for one.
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

// The server's live-stream addresses, as the member's store holds them once synchronised.
class ServerConstants : public MyHV_NodeClientInterfaces::ConstantsStore {
public:
    explicit ServerConstants(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    // The addresses are fixed when the object is built; an update stores nothing and returns null.
    std::shared_ptr<MyHV_Constant> insertUpdateConstant(const std::string&, const pf::Json&) override { return nullptr; }
    // An unknown id gives an empty optional, not an empty string.
    std::optional<std::string> getConstantValue(const std::string& constantId) override {
        auto it = values_.find(constantId);
        return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

// Over HTTP/2 the live room's requests are streams of the connection the database holds, not a
// connection of their own.
TEST(ServedBackendChoice, TheLiveRoomsRequestsGoOnTheDatabasesConnection) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::TempDir dir;
    // The certificate names the IP address that the server listens on and the client connects to.
    // The client is given the authority's file further down, so it can verify the chain.
    auto certificate = tls_files::makeAuthoritySignedCertificate(dir.path(), "community", "IP:127.0.0.1");
    ASSERT_FALSE(certificate.certificate.empty());
    backend::useFastPasswordHashing(dir.file("backend"));
    backend::BackendOptions backendOptions;
    backendOptions.durable = false;
    auto server = backend::Backend::open(dir.file("backend"), backendOptions);
    ASSERT_TRUE(server);
    auto& services = server->services();
    // Port 0 lets the system pick a free one, so the address and the port are read from the
    // running server afterwards.
    auto serving = backend::ServedInProcess::start(*server, "127.0.0.1", 0,
                                                   backend::ServedServer::Tls{certificate.certificate, certificate.key});
    ASSERT_TRUE(serving);
    auto& served = serving->server();

    MyPendrake::Options options;
    options.dataFolder = dir.file("app");
    options.backendUrl = served.baseUrl();
    options.backendCaFile = certificate.authority;
    MyPendrake::Instance instance(std::move(options));
    auto network = MyPendrake::networkManager();
    ASSERT_TRUE(network);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return network->isConnected(); }, pf::Millis(60000)));
    // The starting point: the database's connection is up and is the only one. Without this check
    // the count at the end would prove nothing.
    ASSERT_EQ(testing_support::connectionsTo(served.port()), 1u);

    auto bundle = std::make_shared<MyHV_NodeClientServices>();
    // The live room's addresses are taken from the constants store, so it must be in place before
    // the request is made. They are built from the served address and so lead to the same server.
    bundle->set<MyHV_NodeClientInterfaces::ConstantsStore>(
        std::make_shared<ServerConstants>(services.liveStream().constants(served.baseUrl())));
    network->setNodeClientServices(bundle);
    // Shared with the completion, which may still run after a wait that timed out has ended the
    // test.
    auto timestamp = std::make_shared<std::atomic<std::int64_t>>(-1);  // -1: no answer yet
    network->streaming_getTimestampOnServer([timestamp](std::int64_t t, pf::OptError) {
        *timestamp = t;
        // The empty job gives the main loop something to run, so that it wakes and runUntil()
        // looks at the condition again.
        pf::mainQueue().async([] {});
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return *timestamp >= 0; }, pf::Millis(60000)));
    // A value of 0 ends the wait above but is no real time, so it fails here.
    EXPECT_GT(timestamp->load(), 0);
    // The answer has come and the count is still one; a request with a connection of its own would
    // make it two while that stayed open.
    EXPECT_EQ(testing_support::connectionsTo(served.port()), 1u);
}

}  // namespace
