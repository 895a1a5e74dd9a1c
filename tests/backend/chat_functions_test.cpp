// The chat engine's profile photos on the back end: thumbnails made beside
// uploaded photos, and the deletion call for the photo's owner only.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/http/http_client.h"
#include "platform/image/image.h"
#include "support/test_support.h"
#include "tests/backend/quick_backend.h"

namespace {

class ProfilePhotoTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = openQuickBackend(dir.path());
        ASSERT_TRUE(server);
    }
    backend::StorageService& storage() { return server->services().storage(); }
    bool stored(const std::string& path) { return static_cast<bool>(storage().metadata(storage().defaultBucket(), path)); }
    void put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(storage().putObject(storage().defaultBucket(), path, bytes, "image/jpg"));
    }
    long deletePhoto(const std::string& id, const std::string& bearer) {
        pf::http::Request request(server->services().functions().baseUrl() + "/api/chat/profiles/" + id + "/photo",
                                  pf::http::Method::Delete);
        if (!bearer.empty()) request.headers.set("Authorization", "Bearer " + bearer);
        return client.perform(request).statusCode;
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    pf::http::Client client;
};

TEST_F(ProfilePhotoTest, OnlyAPhotoDirectlyBelowAProfileGetsAThumbnail) {
    put("profiles/u1/photo.jpg", *pf::image::encodeJPEG(pf::image::solid(600, 300, 10, 20, 30)));
    ASSERT_TRUE(stored("profiles/u1/thumb_photo.jpg"));
    auto bytes = storage().readObject(storage().defaultBucket(), "profiles/u1/thumb_photo.jpg", 1 << 20);
    auto thumb = pf::image::decode(*bytes);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), backend::kProfileThumbnailSide);
    EXPECT_EQ(thumb->height(), backend::kProfileThumbnailSide / 2);

    // Not a picture: the upload stands, without a thumbnail.
    put("profiles/u2/photo.jpg", {'n', 'o', 'p', 'e'});
    EXPECT_TRUE(stored("profiles/u2/photo.jpg"));
    EXPECT_FALSE(stored("profiles/u2/thumb_photo.jpg"));
    auto small = *pf::image::encodeJPEG(pf::image::solid(8, 8, 1, 1, 1));
    for (const char* path : {"profiles/a/b/photo.jpg", "images/photo.jpg", "profiles/u3/other.jpg"}) {
        put(path, small);
    }
    EXPECT_FALSE(stored("profiles/a/b/thumb_photo.jpg"));
    EXPECT_FALSE(stored("images/thumb_photo.jpg"));
    EXPECT_FALSE(stored("profiles/u3/thumb_photo.jpg"));
}

TEST_F(ProfilePhotoTest, DeletionNeedsAValidTokenOfTheOwner) {
    auto owner = server->services().accounts().createUser("owner@example.com", "secret-1");
    auto other = server->services().accounts().createUser("other@example.com", "secret-2");
    ASSERT_TRUE(owner && other);
    const std::string& uid = owner->account.uid;
    const std::string& intruder = other->account.uid;
    auto group = [&](const std::string& tenant, const std::string& id, const std::string& by) {
        server->database().setValue(*backend::db::Path::parse("apps/" + tenant + "/groups/" + id),
                                    {{"owner", by}, {"name", "G"}, {"members", {{by, 1}}}});
    };
    group("chat", "-g1", uid);
    // Groups the other member made to take the photos over (written past the rules, as stored before they
    // refused them): one named after the owner's uid, one of the same id in a tenant of the other's.
    group("chat", uid, intruder);
    group("intruders", "-g1", intruder);
    server->database().flush();
    auto photo = *pf::image::encodeJPEG(pf::image::solid(64, 64, 1, 2, 3));
    for (const auto& id : {uid, std::string("-g1")}) put("profiles/" + id + "/photo.jpg", photo);

    std::string tampered = owner->idToken;
    tampered[tampered.find('.') + 3] ^= 1;
    struct Case {
        std::string id, bearer;
        long status;
    } cases[] = {
        {"-g1", "", 401},
        {"-g1", tampered, 401},
        {"-g1", other->idToken, 403},  // owner of a group of that id in another tenant
        {uid, other->idToken, 403},    // owner of a group named after the member
        {intruder, owner->idToken, 403},
        {"nobody", owner->idToken, 403},
        {"a.b", owner->idToken, 400},
    };
    for (const auto& c : cases) EXPECT_EQ(deletePhoto(c.id, c.bearer), c.status) << c.id;
    EXPECT_TRUE(stored("profiles/-g1/photo.jpg"));
    EXPECT_TRUE(stored("profiles/" + uid + "/photo.jpg"));
    EXPECT_TRUE(stored("profiles/" + uid + "/thumb_photo.jpg"));

    for (const auto& id : {uid, std::string("-g1")}) {
        EXPECT_EQ(deletePhoto(id, owner->idToken), 200) << id;
        EXPECT_FALSE(stored("profiles/" + id + "/photo.jpg")) << id;
        EXPECT_FALSE(stored("profiles/" + id + "/thumb_photo.jpg")) << id;
        EXPECT_EQ(deletePhoto(id, owner->idToken), 200) << id;  // nothing left: still done
    }
}

}  // namespace
