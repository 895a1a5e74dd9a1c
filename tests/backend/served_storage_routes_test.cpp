// Upload, delete and metadata of stored files over real loopback HTTP, with
// the caller's ID token checked and the storage rules applied: a member's own
// folder, another member's, no token, a tampered and an expired token, and
// requests no client should send. Also the client configuration route.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "backend/storage_routes.h"
#include "platform/http/url.h"
#include "tests/backend/served_routes_fixture.h"

namespace served_routes_test {
namespace {

std::string annaPicture(const std::string& file = "p.jpg") {
    return std::string("demo/users/") + kAnna + "/details/image/" + file;
}

class ServedStorageTest : public ServedRoutesFixture {
protected:
    std::string uploadPath(const std::string& path, const std::string& query = {}) {
        return "/v0/b/" + pf::http::percentEncode(bucket()) + "/o?name=" + pf::http::percentEncode(path) + query;
    }
    std::string objectPath(const std::string& path, const std::string& query = {}) {
        return "/v0/b/" + pf::http::percentEncode(bucket()) + "/o/" + pf::http::percentEncode(path) + query;
    }
    pf::http::Response upload(const std::string& path, const std::string& bytes, pf::http::Headers headers) {
        headers.set("Content-Type", "image/jpeg");
        return send(pf::http::Method::Post, uploadPath(path), bytes, headers);
    }
    // An ID token of uid that expired: made now, checked two hours later.
    std::string expiringToken(const std::string& uid) {
        std::string token = idTokenOf(uid);
        std::int64_t later = pf::now().millis + 2 * 3600 * 1000;
        pf::setNowSource([later] { return pf::Date{later}; });
        return token;
    }
};

TEST_F(ServedStorageTest, MemberUploadsReadsAndDeletesInItsOwnFolder) {
    std::string token = idTokenOf(kAnna);
    auto stored = upload(annaPicture(), "JPEGBYTES", bearer(token));
    ASSERT_EQ(stored.statusCode, 200) << stored.text();
    pf::Json meta = jsonOf(stored);
    EXPECT_EQ(meta["name"], annaPicture());
    EXPECT_EQ(meta["bucket"], bucket());
    EXPECT_EQ(meta["contentType"], "image/jpeg");
    EXPECT_EQ(meta["size"], "9");
    // RFC 3339 in UTC with milliseconds: 2026-12-14T11:56:00.123Z
    std::string created = meta.value("timeCreated", "");
    ASSERT_EQ(created.size(), 24u) << created;
    EXPECT_EQ(created[10], 'T');
    EXPECT_EQ(created.back(), 'Z');
    auto kept = services().storage().metadata(bucket(), annaPicture());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->uploader, kAnna);
    EXPECT_EQ(meta["downloadTokens"], kept->downloadToken);

    auto info = send(pf::http::Method::Get, objectPath(annaPicture()), {}, bearer(token));
    ASSERT_EQ(info.statusCode, 200);
    EXPECT_EQ(jsonOf(info)["timeCreated"], created);
    auto bytes = send(pf::http::Method::Get, objectPath(annaPicture(), "?alt=media"), {}, bearer(token));
    EXPECT_EQ(bytes.text(), "JPEGBYTES");

    auto removed = send(pf::http::Method::Delete, objectPath(annaPicture()), {}, bearer(token));
    EXPECT_EQ(removed.statusCode, 204);
    EXPECT_FALSE(services().storage().metadata(bucket(), annaPicture()));
    EXPECT_EQ(send(pf::http::Method::Delete, objectPath(annaPicture()), {}, bearer(token)).statusCode, 404);
}

TEST_F(ServedStorageTest, OtherMembersAndBadTokensAreRefused) {
    ASSERT_EQ(upload(annaPicture("kept.jpg"), "ANNA", bearer(idTokenOf(kAnna))).statusCode, 200);
    std::string tampered = idTokenOf(kAnna);
    tampered[tampered.find('.') + 3] ^= 1;
    struct Case {
        const char* what;
        pf::http::Headers headers;
        long status;
        std::string body;
    } cases[] = {
        {"another member", bearer(idTokenOf(kBruno)), 403, R"({"error":{"code":403,"message":"Permission denied."}})"},
        {"no token", {}, 403, R"({"error":{"code":403,"message":"Permission denied."}})"},
        {"tampered token", bearer(tampered), 401, R"({"error":"Could not parse auth token."})"},
        {"another scheme", {{"Authorization", "Basic YW5uYTpw"}}, 401, R"({"error":"Could not parse auth token."})"},
        {"a custom token", bearer(services().accounts().createCustomToken(kAnna)), 401,
         R"({"error":"Could not parse auth token."})"},
    };
    for (const auto& c : cases) {
        auto put = upload(annaPicture("new.jpg"), "X", c.headers);
        EXPECT_EQ(put.statusCode, c.status) << c.what;
        EXPECT_EQ(put.text(), c.body) << c.what;
        EXPECT_EQ(send(pf::http::Method::Delete, objectPath(annaPicture("kept.jpg")), {}, c.headers).statusCode,
                  c.status)
            << c.what;
    }
    EXPECT_FALSE(services().storage().metadata(bucket(), annaPicture("new.jpg")));
    EXPECT_TRUE(services().storage().metadata(bucket(), annaPicture("kept.jpg")));
    // A read with a token that does not verify is refused as such, not served as a signed-out read.
    auto read = send(pf::http::Method::Get, objectPath(annaPicture("kept.jpg")), {}, bearer(tampered));
    EXPECT_EQ(read.statusCode, 401);
    EXPECT_EQ(read.text().find("downloadTokens"), std::string::npos);
}

TEST_F(ServedStorageTest, AnExpiredTokenIsRefusedAsExpired) {
    std::string expired = expiringToken(kAnna);
    auto put = upload(annaPicture(), "X", bearer(expired));
    EXPECT_EQ(put.statusCode, 401);
    EXPECT_EQ(put.text(), R"({"error":"Auth token is expired"})");
    EXPECT_EQ(put.headers.get("WWW-Authenticate").value_or(""), "Bearer");
    EXPECT_EQ(send(pf::http::Method::Get, objectPath(annaPicture()), {}, bearer(expired)).statusCode, 401);
}

TEST_F(ServedStorageTest, MalformedUploadsAreRefused) {
    std::string token = idTokenOf(kAnna);
    std::size_t storedBefore = services().storage().listObjects().size();
    struct Case {
        std::string pathAndQuery;
        long status;
    } cases[] = {
        {"/v0/b/other-bucket/o?name=" + pf::http::percentEncode(annaPicture()), 404},
        {uploadPath("demo/users/" + std::string(kAnna) + "/../x/details/image/a.jpg"), 400},
        {uploadPath("demo//a.jpg"), 400},
        {uploadPath(""), 400},
        {"/v0/b/" + pf::http::percentEncode(bucket()) + "/o", 400},
        {uploadPath(annaPicture(), "&uploadType=resumable"), 400},
        {uploadPath(std::string(2000, 'a')), 400},
    };
    for (const auto& c : cases) {
        auto response = send(pf::http::Method::Post, c.pathAndQuery, "X", bearer(token));
        EXPECT_EQ(response.statusCode, c.status) << c.pathAndQuery.substr(0, 100) << " " << response.text();
    }
    EXPECT_EQ(services().storage().listObjects().size(), storedBefore);
}

// One body is one upload: larger than the store takes is refused before it is read.
class ServedStorageCapTest : public ServedStorageTest {
protected:
    // Above the demo data's largest file.
    static constexpr std::int64_t kCap = 4 << 20;
    pf::Json settingsBeforeOpen() const override { return {{"storage", {{"max_object_bytes", kCap}}}}; }
};

TEST_F(ServedStorageCapTest, BodiesAboveTheObjectCapAreRefused) {
    std::string token = idTokenOf(kAnna);
    EXPECT_EQ(upload(annaPicture("small.jpg"), std::string(kCap, 'x'), bearer(token)).statusCode, 200);
    auto refused = upload(annaPicture("big.jpg"), std::string(kCap + 1, 'x'), bearer(token));
    EXPECT_EQ(refused.statusCode, 413) << refused.error.value_or(pf::Error{});
    EXPECT_FALSE(services().storage().metadata(bucket(), annaPicture("big.jpg")));
}

// A member's uploads stay within her storage quota: past it (at once or filling it up) 413, saying so;
// replacing her own object counts it once; another member's room is his own.
class ServedStorageQuotaTest : public ServedStorageTest {
protected:
    pf::Json settingsBeforeOpen() const override { return {{"storage", {{"max_bytes_per_member", 100}}}}; }
};

TEST_F(ServedStorageQuotaTest, AMembersUploadsStayWithinHerQuota) {
    const std::string anna = idTokenOf(kAnna), bruno = idTokenOf(kBruno);
    const std::string brunoPicture = std::string("demo/users/") + kBruno + "/details/image/b.jpg";
    struct Case {
        std::string path, token;
        std::size_t bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {annaPicture("a.jpg"), anna, 60, 200},  {annaPicture("b.jpg"), anna, 41, 413},
        {annaPicture("a.jpg"), anna, 90, 200},  {annaPicture("c.jpg"), anna, 10, 200},
        {annaPicture("d.jpg"), anna, 1, 413},   {brunoPicture, bruno, 100, 200},
    };
    for (const auto& c : cases) {
        auto response = upload(c.path, std::string(c.bytes, 'x'), bearer(c.token));
        EXPECT_EQ(response.statusCode, c.status) << c.path << " " << c.bytes << " " << response.text();
        if (c.status == 413) {
            EXPECT_NE(response.text().find("quota"), std::string::npos) << response.text();
            EXPECT_FALSE(services().storage().metadata(bucket(), c.path)) << c.path;
        }
    }
}

// Writes past this many bytes into any file of this process fail (EFBIG) while it lives, as on a full disk.
class NoRoomForWrites {
public:
    explicit NoRoomForWrites(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit full{bytes, before_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &full);
    }
    ~NoRoomForWrites() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit before_{};
    void (*handler_)(int) = nullptr;
};

// An upload or a sign-up that finds no room on the disk is answered 503 saying so (the promise for
// writes refused for lack of room), not 500; with room again, both go through.
TEST_F(ServedStorageTest, UploadsAndSignUpsOnAFullDiskAre503SayingWhy) {
    const std::string token = idTokenOf(kAnna);
    const pf::Json newcomer = {{"email", "newcomer@example.com"}, {"password", "newcomer-password"}, {"returnSecureToken", true}};
    {
        NoRoomForWrites full(1);
        auto stored = upload(annaPicture("full.jpg"), std::string(64 * 1024, 'x'), bearer(token));
        auto signedUp = post("/v1/accounts:signUp", newcomer);
        EXPECT_EQ(stored.statusCode, 503) << stored.text();
        EXPECT_NE(stored.text().find("No room"), std::string::npos) << stored.text();
        EXPECT_EQ(signedUp.statusCode, 503) << signedUp.text();
        EXPECT_NE(signedUp.text().find("No room"), std::string::npos) << signedUp.text();
    }
    EXPECT_EQ(upload(annaPicture("full.jpg"), std::string(64 * 1024, 'x'), bearer(token)).statusCode, 200);
    EXPECT_EQ(post("/v1/accounts:signUp", newcomer).statusCode, 200);
}

TEST_F(ServedStorageTest, ConfigNamesTheDatabaseBucketAndChatAddresses) {
    auto config = send(pf::http::Method::Get, "/v1/config");
    ASSERT_EQ(config.statusCode, 200);
    pf::Json json = jsonOf(config);
    EXPECT_EQ(json["databaseUrl"], base_);
    EXPECT_EQ(json["storageBucket"], bucket());
    EXPECT_EQ(json["chat"], services().chatAddresses());
    EXPECT_EQ(json["chat"].value("base-url", "").rfind(base_, 0), 0u);
}

// A served back end hands out its public address: in the configuration, the chat addresses and
// the download addresses it writes into the tree.
class ServedPublicAddressTest : public ServedStorageTest {
protected:
    pf::Json settingsBeforeOpen() const override {
        return {{"http", {{"public_base_url", "https://pendrake.example.org:8443/"}}}};
    }
};

TEST_F(ServedPublicAddressTest, AddressesUseThePublicBaseUrl) {
    const std::string publicBase = "https://pendrake.example.org:8443";
    EXPECT_EQ(services().baseUrl(), publicBase);
    pf::http::Request request("http://127.0.0.1:" + std::to_string(services().httpServer().port()) + "/v1/config");
    auto config = client_.perform(request);
    ASSERT_EQ(config.statusCode, 200);
    pf::Json json = jsonOf(config);
    EXPECT_EQ(json["databaseUrl"], publicBase);
    EXPECT_EQ(json["chat"]["base-url"], publicBase + "/functions");
    EXPECT_EQ(json["chat"]["profile-image-base-url"], publicBase + "/v0/b/%@/o");
    auto meta = services().storage().putObject(bucket(), "demo/utils/a.pdf", {1, 2}, "application/pdf");
    ASSERT_TRUE(meta);
    EXPECT_EQ(services().downloadUrl(*meta).rfind(publicBase + "/v0/b/", 0), 0u);
}

}  // namespace
}  // namespace served_routes_test
