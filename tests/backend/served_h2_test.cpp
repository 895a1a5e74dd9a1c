// HTTP/2 on the served port: a device's listens, reads and writes on one connection, ALPN under TLS
// beside HTTP/1.1, and uploads taken as they arrive.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/served_database.h"
#include "served_wire.h"
#include "support/tls_certificates.h"

using namespace served_wire;

namespace {

// Forty listens (a signed-in app's), a write and a loopback route all ride one connection, and the
// server counts it as one.
TEST(ServedH2, CarriesADevicesListensReadsAndWritesOnOneConnection) {
    ServedFixture f;
    h2_wire::Connection c(f.port());
    std::string auth = "?auth=" + f.annaToken;
    std::vector<std::int32_t> listens;
    for (int i = 0; i < 40; ++i)
        listens.push_back(c.submit("GET", "/users/" + f.annaUid + "/n" + std::to_string(i % 4) + ".json" + auth, "",
                                   {{"accept", "text/event-stream"}}));
    ASSERT_TRUE(c.pumpUntil([&] {
        return std::all_of(listens.begin(), listens.end(), [&](std::int32_t id) {
            return c.stream(id).body.find("event: put") != std::string::npos;
        });
    })) << c.stream(listens.back()).status;
    EXPECT_EQ(c.stream(listens.front()).status, 200);
    EXPECT_EQ(c.stream(listens.front()).headers["content-type"], "text/event-stream");
    EXPECT_EQ(f.server().connectionCount(), 1u);

    auto put = c.request("PUT", "/users/" + f.annaUid + "/n1.json" + auth, "7");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, "7");
    EXPECT_FALSE(put.headers["x-pendrake-seq"].empty());
    // Each listen of n1 hears the write; the others hear nothing.
    ASSERT_TRUE(c.pumpUntil([&] {
        for (int i = 1; i < 40; i += 4)
            if (c.stream(listens[i]).body.find("\"data\":7") == std::string::npos) return false;
        return true;
    }));
    EXPECT_EQ(c.stream(listens[0]).body.find("\"data\":7"), std::string::npos);
    auto read = c.request("GET", "/users/" + f.annaUid + ".json" + auth);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, R"({"n1":7})");
    // The loopback server's routes, refusals in the database's shape, and a cancelled listen.
    EXPECT_EQ(c.request("GET", "/v1/config").status, 200);
    auto refused = c.request("GET", "/users/" + f.brunoUid + ".json" + auth);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"Permission denied"})");
    c.reset(listens[0]);
    EXPECT_EQ(c.request("PUT", "/users/" + f.annaUid + "/n0.json" + auth, "1").status, 200);
    EXPECT_FALSE(c.closed());
    EXPECT_EQ(f.server().connectionCount(), 1u);
}

// Under TLS, a client offering h2 gets HTTP/2 and one that does not gets HTTP/1.1, on the same port.
TEST(ServedH2, TlsChoosesHttp2ByAlpnAndKeepsHttp11) {
    ServedFixture f;
    auto files = tls_files::makeSelfSignedCertificate(f.folder(), "served", "IP:127.0.0.1");
    ASSERT_FALSE(files.certificate.empty());
    backend::ServedServer tls(backend::ServedLimits::fromSettings(f.backend().services().settings()),
                              &f.backend().services().httpServer());
    backend::ServedDatabase database(f.backend(), tls);
    ASSERT_FALSE(tls.start("127.0.0.1", 0, backend::ServedServer::Tls{files.certificate, files.key}));
    std::string url = tls.baseUrl() + "/users/" + f.annaUid + ".json?auth=" + f.annaToken;
    for (long version : {long(CURL_HTTP_VERSION_2TLS), long(CURL_HTTP_VERSION_1_1)}) {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, files.authority.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << version;
        long status = 0, spoken = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &spoken);
        curl_easy_cleanup(curl);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "null");
        EXPECT_EQ(spoken, version == CURL_HTTP_VERSION_2TLS ? long(CURL_HTTP_VERSION_2_0) : long(CURL_HTTP_VERSION_1_1));
    }
    tls.stop();
}

// An upload goes to its file as it arrives over HTTP/2 too, and a refused one is answered before its body.
TEST(ServedH2, UploadsAreTakenAsTheyArrive) {
    ServedFixture f;
    f.carryServedRoutes();
    h2_wire::Connection c(f.port());
    std::string bytes(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = char('a' + i / 4096 % 26);
    std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + f.annaToken},
                                                  {"Content-Type", "application/octet-stream"}};
    auto& storage = f.backend().services().storage();
    std::string target = "/v0/b/" + storage.defaultBucket() + "/o?name=images%2Fh2.bin";
    auto up = c.request("POST", target, bytes, headers, 60s);
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(replyOf(up).json().value("size", ""), std::to_string(bytes.size()));
    auto stored = storage.readObject(storage.defaultBucket(), "images/h2.bin", 1 << 30);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::string(stored->begin(), stored->end()) == bytes);
    // A client that waits to hear its upload is taken (Expect: 100-continue) hears it before it sends the body.
    {
        using namespace h2_wire;
        raw_http::RawConnection raw(f.port());
        auto fields = std::vector<std::pair<std::string, std::string>>{
            {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"},
            {":path", "/v0/b/" + storage.defaultBucket() + "/o?name=images%2Fh2-small.bin"},
            {"authorization", "Bearer " + f.annaToken}, {"content-type", "application/octet-stream"},
            {"content-length", "5"}, {"expect", "100-continue"}};
        ASSERT_TRUE(raw.send(preface() + frame(kHeaders, kEndHeaders, 1, headerBlock(fields))));
        FrameReader reader(raw);
        ASSERT_TRUE(reader.until([](const FrameSeen& fr) { return fr.type == kHeaders && fr.stream == 1; }));
        ASSERT_TRUE(raw.send(frame(kData, kEndStream, 1, "small")));
        EXPECT_TRUE(reader.until([](const FrameSeen& fr) {
            return fr.stream == 1 && (fr.flags & kEndStream) && (fr.type == kHeaders || fr.type == kData);
        }));
        auto small = storage.readObject(storage.defaultBucket(), "images/h2-small.bin", 1 << 20);
        ASSERT_TRUE(small);
        EXPECT_EQ(std::string(small->begin(), small->end()), "small");
    }
    // Without a member's token: refused at its head, and the connection serves on.
    auto refused = c.request("POST", target, bytes, {{"Content-Type", "application/octet-stream"}});
    EXPECT_GE(refused.status, 400) << refused.body;
    EXPECT_EQ(c.request("GET", "/v1/config").status, 200);
}

}  // namespace
