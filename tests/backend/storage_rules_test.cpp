// The storage rules on the real back end with the demo data: every folder the
// app and the chat engine use, each caller (the owner, another member, a
// conversation's member, a member of nothing, the post's author, the
// administrator, no token) and each request (upload, overwrite, delete,
// metadata, download address, and a read over HTTP with the caller's ID token).
#include <gtest/gtest.h>

#include <future>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "support/test_support.h"
#include "tests/backend/demo_backend.h"

namespace {

constexpr const char* kAnna = "demoAnnaRossi";      // author of the first demo post, administrator of "Echo lab"
constexpr const char* kBruno = "demoBrunoBianchi";  // an active member of "Echo lab"
constexpr const char* kCarla = "demoCarlaAdmin";    // the administrator, invited to "Echo lab" (still pending)
constexpr std::int64_t kAllowed = 0;
constexpr std::int64_t kUnauthenticated = -13020;
constexpr std::int64_t kUnauthorized = -13021;

using Bytes = std::vector<std::uint8_t>;

class StorageRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = openDemoBackend(dir_.path());
        ASSERT_TRUE(server_);
        auto& db = server_->database();
        db.setValue(*backend::db::Path::parse("apps/chat/groups/-G1"),
                    pf::Json::parse(R"({"owner":"demoAnnaRossi","name":"Ward","members":{"demoAnnaRossi":1}})"));
        // Groups made to take profile photos over (stored as the rules once let them be): one named after
        // Bruno, owned by Anna; one with Anna's group's id in a tenant the engine does not serve, owned by Bruno.
        db.setValue(*backend::db::Path::parse("apps/chat/groups/demoBrunoBianchi"),
                    pf::Json::parse(R"({"owner":"demoAnnaRossi","name":"B","members":{"demoAnnaRossi":1}})"));
        db.setValue(*backend::db::Path::parse("apps/brunos/groups/-G1"),
                    pf::Json::parse(R"({"owner":"demoBrunoBianchi","name":"W","members":{"demoBrunoBianchi":1}})"));
        db.flush();
        auto& accounts = server_->services().accounts();
        auto dora = accounts.createUser("dora@example.com", "secret1");
        ASSERT_TRUE(dora);
        dora_ = dora->account.uid;
        for (const std::string& uid : {std::string(kAnna), std::string(kBruno), std::string(kCarla), dora_}) {
            auto session = accounts.signInWithCustomToken(accounts.createCustomToken(uid));
            ASSERT_TRUE(session) << uid;
            tokens_[uid] = session->idToken;
        }
        transport_ = backend::inProcessStorage(server_);
    }

    backend::StorageService& storage() { return server_->services().storage(); }

    // Stores an object as the upload of uploader ("" for the server side).
    void seed(const std::string& path, const std::string& uploader, const Bytes& bytes) {
        auto& s = storage();
        auto id =
            s.beginUpload(s.defaultBucket(), path, "image/jpeg", static_cast<std::int64_t>(bytes.size()), uploader);
        ASSERT_TRUE(id);
        ASSERT_FALSE(s.appendUpload(*id, bytes.data(), bytes.size()));
        ASSERT_TRUE(s.finishUpload(*id));
    }
    std::optional<Bytes> contents(const std::string& path) {
        auto bytes = storage().readObject(storage().defaultBucket(), path, 1024);
        return bytes ? std::optional<Bytes>(*bytes.value) : std::nullopt;
    }

    // The error code of one request through the in-process transport (0: done).
    template <class Send>
    std::int64_t ask(Send send) {
        auto promise = std::make_shared<std::promise<std::int64_t>>();
        auto future = promise->get_future();
        send([promise](const pf::OptError& error) { promise->set_value(error ? error->code : kAllowed); });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return 1;
        }
        return future.get();
    }
    std::int64_t upload(const std::string& path, const std::optional<std::string>& token, const Bytes& bytes) {
        return ask([&](auto done) {
            transport_->upload(path, token, "image/jpeg", std::make_shared<const Bytes>(bytes), 1024, {}, {},
                               [done](auto, pf::OptError error) { done(error); });
        });
    }
    std::int64_t remove(const std::string& path, const std::optional<std::string>& token) {
        return ask([&](auto done) { transport_->remove(path, token, [done](pf::OptError error) { done(error); }); });
    }
    std::int64_t metadata(const std::string& path, const std::optional<std::string>& token) {
        return ask([&](auto done) {
            transport_->metadata(path, token, [done](auto meta, pf::OptError error) {
                EXPECT_EQ(meta.has_value(), !error);
                done(error);
            });
        });
    }
    std::int64_t downloadUrl(const std::string& path, const std::optional<std::string>& token) {
        return ask([&](auto done) {
            transport_->downloadUrl(path, token, [done](std::optional<std::string> url, pf::OptError error) {
                EXPECT_EQ(url.has_value(), !error);
                done(error);
            });
        });
    }
    // The status of a read over HTTP without a download token, with the caller's ID token.
    long httpRead(const std::string& path, const std::optional<std::string>& token, const char* scheme = "Bearer ") {
        pf::http::Request request(server_->services().baseUrl() + "/v0/b/" + storage().defaultBucket() + "/o/" +
                                  pf::http::percentEncode(path) + "?alt=media");
        if (token) request.headers.set("Authorization", scheme + *token);
        return pf::http::Client().perform(request).statusCode;
    }

    std::optional<std::string> token(const std::string& uid) {
        if (uid.empty()) return std::nullopt;
        return tokens_.at(uid);
    }

    testing_support::TempDir dir_;
    std::shared_ptr<backend::Backend> server_;
    std::shared_ptr<cloud::StorageTransport> transport_;
    std::map<std::string, std::string> tokens_;
    std::string dora_;  // a member of no conversation
};

TEST_F(StorageRulesTest, EachFolderAnswersEachCallerAsTheRulesSay) {
    // One folder: an object put there by `seededBy` ("" the server side), and for each caller
    // what it may do, one letter per request (y: allowed, -: refused):
    // upload a new object, overwrite the seeded one, delete it, its metadata, its download address.
    struct Expect {
        std::string anna, bruno, carla, dora, none;
    };
    struct Folder {
        const char* what;
        std::string folder;
        std::string seededBy;
        Expect expect;
    };
    const std::string anna = kAnna;
    const std::vector<Folder> folders = {
        {"own profile picture", "demo/users/demoAnnaRossi/details/image", anna,
         {"yyyyy", "---yy", "---yy", "---yy", "-----"}},
        {"group picture (Anna administers)", "demo/conversations/-DemoConvGroup0001/details/image", anna,
         {"yyyyy", "---yy", "---yy", "-----", "-----"}},
        {"group message picture (Carla only invited)", "demo/conversations/-DemoConvGroup0001/media/media", anna,
         {"yyyyy", "y--yy", "-----", "-----", "-----"}},
        {"public group message picture", "demo/conversations/-DemoConvPublic0001/media/thumbnail", anna,
         {"yyyyy", "y--yy", "y--yy", "y--yy", "-----"}},
        {"post picture (Anna's post)", "demo/posts/-DemoPost0000000001/main/media", anna,
         {"yyyyy", "---yy", "yyyyy", "---yy", "-----"}},
        {"post picture the server side stored (Anna's post)", "demo/posts/-DemoPost0000000001/main/image", "",
         {"yyyyy", "---yy", "yyyyy", "---yy", "-----"}},
        {"Bruno's picture in Anna's post", "demo/posts/-DemoPost0000000001/main/thumbnail", std::string(kBruno),
         {"y--yy", "-yyyy", "yyyyy", "---yy", "-----"}},
        {"new group's picture, group not written yet", "demo/conversations/-NewGroup/details/image", anna,
         {"yyyyy", "y----", "y----", "y----", "-----"}},
        {"new post's picture, post not written yet", "demo/posts/-NewPost/main/thumbnail", anna,
         {"yyyyy", "y----", "y----", "y----", "-----"}},
        {"section picture", "demo/sections/demoSectionNews/details/image", "",
         {"---yy", "---yy", "yyyyy", "---yy", "-----"}},
        {"utilities' files", "demo/utils", "", {"---yy", "---yy", "yyyyy", "---yy", "-----"}},
        {"engine profile photo", "profiles/demoAnnaRossi", anna, {"yyyyy", "---yy", "---yy", "---yy", "-----"}},
        {"engine group photo (Anna owns -G1)", "profiles/-G1", anna, {"yyyyy", "---yy", "---yy", "---yy", "-----"}},
        {"engine profile photo of Bruno, whose uid a group of Anna's took", "profiles/demoBrunoBianchi",
         std::string(kBruno), {"---yy", "yyyyy", "---yy", "---yy", "-----"}},
        {"engine message pictures", "images", anna, {"yyyyy", "y----", "y----", "y----", "-----"}},
        {"engine files", "files/upload1", anna, {"yyyyy", "y----", "y----", "y----", "-----"}},
        {"a folder no rule names", "demo/private", "", {"-----", "-----", "-----", "-----", "-----"}},
        {"an environment root that is the engine's", "profiles/users/demoAnnaRossi/details/image", "",
         {"-----", "-----", "-----", "-----", "-----"}},
    };
    const Bytes original{1, 2, 3};
    const Bytes replacement{9, 9};
    int serial = 0;
    for (const auto& f : folders) {
        const std::vector<std::pair<std::string, std::string>> callers = {{kAnna, f.expect.anna},
                                                                          {kBruno, f.expect.bruno},
                                                                          {kCarla, f.expect.carla},
                                                                          {dora_, f.expect.dora},
                                                                          {"", f.expect.none}};
        for (const auto& [uid, letters] : callers) {
            SCOPED_TRACE(std::string(f.what) + ", caller " + (uid.empty() ? "without a token" : uid));
            ASSERT_EQ(letters.size(), 5u);
            auto id = token(uid);
            auto expected = [&](std::size_t i) {
                return letters[i] == 'y' ? kAllowed : uid.empty() ? kUnauthenticated : kUnauthorized;
            };
            const std::string object = f.folder + "/seeded_" + std::to_string(++serial) + ".jpg";
            seed(object, f.seededBy, original);

            EXPECT_EQ(metadata(object, id), expected(3)) << "metadata";
            EXPECT_EQ(downloadUrl(object, id), expected(4)) << "download address";
            EXPECT_EQ(httpRead(object, id), expected(3) == kAllowed ? 200 : 403) << "read over HTTP";

            EXPECT_EQ(upload(object, id, replacement), expected(1)) << "overwrite";
            EXPECT_EQ(contents(object), expected(1) == kAllowed ? replacement : original) << "overwrite";

            seed(object, f.seededBy, original);
            EXPECT_EQ(remove(object, id), expected(2)) << "delete";
            EXPECT_EQ(contents(object).has_value(), expected(2) != kAllowed) << "delete";

            const std::string fresh = f.folder + "/new_" + std::to_string(serial) + ".jpg";
            EXPECT_EQ(upload(fresh, id, original), expected(0)) << "upload";
            EXPECT_EQ(contents(fresh).has_value(), expected(0) == kAllowed) << "upload";
        }
    }
}

TEST_F(StorageRulesTest, AnUploadBelongsToItsUploaderUntilItsRecordIsWritten) {
    // A new group's picture goes up before the group: Bruno cannot take over Anna's upload.
    const std::string picture = "demo/conversations/-LaterGroup/details/image/p.jpg";
    ASSERT_EQ(upload(picture, token(kAnna), {1}), kAllowed);
    EXPECT_EQ(upload(picture, token(kBruno), {2}), kUnauthorized);
    EXPECT_EQ(downloadUrl(picture, token(kBruno)), kUnauthorized);
    EXPECT_EQ(contents(picture), Bytes{1});

    // Once the group is written, its members read it and its administrator alone changes it.
    server_->database().setValue(
        *backend::db::Path::parse("demo/conversations/-LaterGroup/info"),
        pf::Json::parse(R"({"details":{"conversationId":"-LaterGroup","conversation_type":"PRIVATE_GROUP",
          "creatorId":"demoAnnaRossi","with_admin":"ENABLED","adminId":"demoAnnaRossi"},
          "users":{"demoAnnaRossi":{"userId":"demoAnnaRossi","status":"ACTIVE"},
                   "demoBrunoBianchi":{"userId":"demoBrunoBianchi","status":"ACTIVE"}}})"));
    server_->database().flush();
    EXPECT_EQ(downloadUrl(picture, token(kBruno)), kAllowed);
    EXPECT_EQ(downloadUrl(picture, token(dora_)), kUnauthorized);
    EXPECT_EQ(upload(picture, token(kBruno), {2}), kUnauthorized);
    EXPECT_EQ(upload(picture, token(kAnna), {3}), kAllowed);

    // A post's pictures go up before the post too: writing the post's record under that id makes Dora its
    // author, not the owner of Bruno's pictures.
    const std::string postPicture = "demo/posts/-LaterPost/main/image/p.jpg";
    ASSERT_EQ(upload(postPicture, token(kBruno), {1}), kAllowed);
    server_->database().setValue(*backend::db::Path::parse("demo/posts/-LaterPost/details"),
                                 pf::Json{{"creatorId", dora_}, {"title", "mine now"}});
    server_->database().flush();
    EXPECT_EQ(upload(postPicture, token(dora_), {2}), kUnauthorized);
    EXPECT_EQ(remove(postPicture, token(dora_)), kUnauthorized);
    EXPECT_EQ(contents(postPicture), Bytes{1});
    EXPECT_EQ(upload("demo/posts/-LaterPost/main/image/q.jpg", token(dora_), {5}), kAllowed) << "her own";
    EXPECT_EQ(upload(postPicture, token(kBruno), {3}), kAllowed);

    // A member who left reads no more and sends no more.
    server_->database().setValue(
        *backend::db::Path::parse("demo/conversations/-DemoConvGroup0001/info/users/demoBrunoBianchi"), nullptr);
    server_->database().flush();
    const std::string media = "demo/conversations/-DemoConvGroup0001/media/media/m.jpg";
    EXPECT_EQ(upload(media, token(kBruno), {4}), kUnauthorized);
    EXPECT_EQ(upload(media, token(kAnna), {4}), kAllowed);
    EXPECT_EQ(metadata(media, token(kBruno)), kUnauthorized);
}

TEST_F(StorageRulesTest, TokensThatDoNotVerifyCountAsNone) {
    std::string tampered = tokens_.at(kAnna);
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const std::string photo = "demo/users/demoAnnaRossi/details/image/p.jpg";
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>(tampered), std::optional<std::string>("")}) {
        EXPECT_EQ(upload(photo, bad, {1}), kUnauthenticated);
        EXPECT_EQ(downloadUrl(photo, bad), kUnauthenticated);
    }
    ASSERT_EQ(upload(photo, token(kAnna), {1}), kAllowed);
    // Over HTTP a token that does not verify is refused as such (401), so the client renews it.
    EXPECT_EQ(httpRead(photo, tampered), 401);
    // The hosted service's own scheme is accepted beside the bearer one; no other is.
    EXPECT_EQ(httpRead(photo, token(kBruno), "Firebase "), 200);
    EXPECT_EQ(httpRead(photo, token(kBruno), "Basic "), 401);
    // A path that is no object path is refused as such, whoever asks.
    EXPECT_EQ(upload("demo/users/demoAnnaRossi/../x.jpg", token(kAnna), {1}), -13050);
    EXPECT_EQ(metadata("images//x.png", std::nullopt), -13050);
}

// A missing object: not found for those who may read there, refused for the rest.
TEST_F(StorageRulesTest, AMissingObjectIsNotFoundOnlyForThoseWhoMayRead) {
    const std::string missing = "demo/conversations/-DemoConvGroup0001/media/media/none.jpg";
    EXPECT_EQ(metadata(missing, token(kBruno)), -13010);
    EXPECT_EQ(remove("demo/users/demoAnnaRossi/details/image/none.jpg", token(kAnna)), -13010);
    EXPECT_EQ(metadata(missing, token(dora_)), kUnauthorized);
    EXPECT_EQ(httpRead(missing, token(kBruno)), 404);
    EXPECT_EQ(httpRead(missing, token(dora_)), 403);
}

}  // namespace
