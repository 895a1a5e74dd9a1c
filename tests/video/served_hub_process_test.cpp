// Live video across machines: `pendrake-backend serve` on every interface with
// TLS and a public address, as a process of its own, hands out a hub address on
// that public host and port, and a member's video session that trusts the
// server's authority joins a room through it.
#include <gtest/gtest.h>
#include <memory>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "backend/video_hub.h"
#include "platform/http/http_client.h"
#include "support/tls_certificates.h"
#include "tests/backend/serve_process.h"
#include "video_test_support.h"

namespace {

using serve_process::ServeProcess;

TEST(ServedHubProcess, AMemberOnAnotherMachineJoinsARoomThroughThePublicAddress) {
    testing_support::TempDir dir;
    const std::string folder = dir.path() + "/backend";
    // The host name members reach the server by; the certificate names it.
    auto files = tls_files::makeSelfSignedCertificate(dir.path(), "served", "DNS:localhost");
    ASSERT_FALSE(files.certificate.empty());
    std::string uid, idToken;
    {
        backend::useFastPasswordHashing(folder);
        auto b = backend::Backend::open(folder);
        ASSERT_TRUE(b);
        auto dora = b->services().accounts().createUser("dora@example.com", "dora-password");
        ASSERT_TRUE(dora);
        uid = dora->account.uid;
        idToken = dora->idToken;
    }
    // The port is free when picked; another test's process may take it before serve binds: pick again.
    int port = 0;
    std::string publicUrl, line, errors;
    std::unique_ptr<ServeProcess> served;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = testing_support::freeLoopbackPort();
        publicUrl = "https://localhost:" + std::to_string(port);
        served = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--listen", "0.0.0.0:" + std::to_string(port), "--tls-cert",
                                     files.certificate, "--tls-key", files.key, "--public-url", publicUrl, folder});
        line = served->firstLine();
        // Not serving: what it says on its way out is whole only once it has gone.
        if (line.rfind("listening on https://", 0) != 0) served->waitExit();
        errors = served->errorText();  // read once: what it said is kept for the message below
        if (line.rfind("listening on https://", 0) == 0 || errors.find("Address already in use") == std::string::npos)
            break;
    }
    ServeProcess& serve = *served;
    ASSERT_EQ(line.rfind("listening on https://", 0), 0u) << line << errors << serve.errorText();

    // What the member's app reads: the published hub address and key, and a room token.
    pf::http::ClientOptions trusting;
    trusting.caBundlePath = files.certificate;
    pf::http::Client client(trusting);
    auto get = [&](const std::string& path, const pf::http::Headers& headers = {}) {
        pf::http::Request request(publicUrl + path);
        request.headers = headers;
        request.timeout = std::chrono::seconds(10);
        return client.perform(request);
    };
    auto constant = [&](const char* id) {
        auto answer = get(std::string("/demo/constants/") + id + "/details/value.json?auth=" + idToken);
        EXPECT_EQ(answer.statusCode, 200) << id << ": " << answer.text();
        auto value = pf::Json::parse(answer.text(), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    const std::string hubAddress = constant(backend::kVideoHubUrlConstant);
    EXPECT_EQ(hubAddress, "wss://localhost:" + std::to_string(port) + backend::kVideoHubServedPath);
    const std::string key = constant(backend::kVideoApiKeyConstant);
    auto token = get(backend::kVideoRoomTokenPath, {{"Authorization", "Bearer " + idToken}});
    ASSERT_EQ(token.statusCode, 200) << token.text();

    video_test::Member member({hubAddress, key, files.certificate}, video_test::kRoom);
    EXPECT_TRUE(member.join(token.text())) << (member.failure ? member.failure->description : "no answer");
    // Without the server's authority the same address is refused over its certificate.
    video_test::Member stranger({hubAddress, key, ""}, video_test::kRoom);
    EXPECT_FALSE(stranger.join(token.text()));
    ::kill(serve.pid(), SIGTERM);
    EXPECT_EQ(serve.waitExit(), 0) << serve.errorText();
}

}  // namespace
