// Who may write a chat profile photo: uploads and deletions under
// "profiles/{id}/" carry the writer's ID token and succeed only for member
// {id} or the owner of group {id} (a missing, bad or expired token is refused
// as unauthenticated). Every other folder has its own rule too
// (tests/backend/storage_rules_test.cpp): none is written without a token.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

// Checks who may write, delete and read stored files, using two members who each have their own
// auth and storage client, and a group that the first of them owns. Some uploads go straight to
// the transport with a token chosen by the test; others go through a member's client, which
// supplies the token itself. Each helper runs the main loop until the answer is in and reduces it
// to one code, with 0 for success. What is really stored is then read from the back end's storage
// service, so a refusal is checked by its effect as well as by its code.
constexpr std::int64_t kOk = 0;
constexpr std::int64_t kUnauthenticated = -13020;  // the HTTP 401 of the storage service
constexpr std::int64_t kUnauthorized = -13021;     // its 403

class StorageWriteRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend::useFastPasswordHashing(dir.path());
        b = backend::Backend::open(dir.path());
        ASSERT_TRUE(b);
        // Goes over pointers so that the fixture's own two members are filled in, not copies of
        // them.
        for (auto* m : {&anna, &bruno}) {
            m->auth = cloud::Auth::open(backend::inProcessAuth(b));
            m->storage = cloud::Storage::open(backend::inProcessStorage(b), m->auth);
            bool done = false;
            m->auth->createUserWithEmail(m == &anna ? "anna@example.com" : "bruno@example.com", "secret1",
                                         [&](auto user, auto) {
                                             if (user) m->uid = user->uid;
                                             done = true;
                                         });
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
            ASSERT_FALSE(m->uid.empty());
            done = false;
            // No forced refresh: the token the session already has will do. It is kept because
            // uploadWith() takes its token by hand.
            m->auth->getIDTokenForcingRefresh(false, [&](std::optional<std::string> t, pf::OptError) {
                m->token = t.value_or("");
                done = true;
            });
            ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        }
        // Anna owns the group "-G1" of the engine's tenant. (The back end answers on its own thread.)
        std::atomic<bool> written = false;
        // The owner field lets Anna write under "profiles/-G1/" and keeps Bruno out. No "-G2" is
        // ever written, so that group has no owner for the cases below.
        b->database().setValue(*backend::db::Path::parse("apps/chat/groups/-G1"),
                               {{"owner", anna.uid}, {"name", "Ward"}}, [&](pf::OptError) { written = true; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return written.load(); }));
    }
    void TearDown() override { pf::MainRunLoop::drain(); }

    // The error code of an upload through the transport with exactly this token (0: stored).
    std::int64_t uploadWith(const std::string& path, std::optional<std::string> token, std::uint8_t byte) {
        // Bypasses the storage client, which would put in the signed-in member's token; this way
        // the token can be missing, altered or somebody else's.
        auto transport = backend::inProcessStorage(b);
        // The transport answers on a worker.
        std::int64_t code = 1;
        std::atomic<bool> answered = false;
        transport->upload(path, token, "image/jpg", std::make_shared<const std::vector<std::uint8_t>>(3, byte), 1024,
                          {}, {}, [&](std::optional<cloud::StorageMetadata> meta, pf::OptError error) {
                              // The code is stored before the atomic flag is set, so the main
                              // thread, once it sees the flag, also sees the code. Swapping the
                              // two lines would let it read the initial 1.
                              code = meta ? kOk : error ? error->code : 1;
                              answered = true;
                          });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return answered.load(); }));
        // Reads the code only after an answer, since until then the worker may still write it.
        // Without one the result is 1, which equals none of the expected codes.
        return answered ? code : 1;
    }
    // The optional serves as both result and done flag. It needs no atomic, unlike uploadWith(),
    // because the client's completion runs on the main thread. An answer with neither metadata nor
    // error counts as 1, not as success.
    std::int64_t clientUpload(cloud::Storage& storage, const std::string& path) {
        std::optional<std::int64_t> code;
        storage.referenceWithPath(path).putData({1, 2, 3}, std::nullopt,
                                                [&](std::optional<cloud::StorageMetadata> meta, pf::OptError error) {
                                                    code = meta ? kOk : error ? error->code : 1;
                                                });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return code.has_value(); }));
        return code.value_or(1);
    }
    // A deletion reports nothing but an error, so the absence of one is taken as success.
    std::int64_t clientDelete(cloud::Storage& storage, const std::string& path) {
        std::optional<std::int64_t> code;
        storage.referenceWithPath(path).deleteWithCompletion(
            [&](pf::OptError error) { code = error ? error->code : kOk; });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return code.has_value(); }));
        return code.value_or(1);
    }
    // Asks the storage service itself and passes no token, so the answer does not depend on who is
    // signed in.
    bool stored(const std::string& path) {
        auto& s = b->services().storage();
        return bool(s.metadata(s.defaultBucket(), path));
    }
    // Gives no value for an object that cannot be read, which lets a case expect that nothing is
    // stored at its path.
    std::optional<std::vector<std::uint8_t>> contents(const std::string& path) {
        auto& s = b->services().storage();
        auto bytes = s.readObject(s.defaultBucket(), path, 1024);
        if (!bytes) return std::nullopt;
        return *bytes.value;
    }

    // Each member has separate clients, so signing one out leaves the other signed in. The token
    // is a copy taken during set-up and does not follow later renewals.
    struct Member {
        std::shared_ptr<cloud::Auth> auth;
        std::shared_ptr<cloud::Storage> storage;
        std::string uid;
        std::string token;
    };
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> b;
    Member anna, bruno;
};

TEST_F(StorageWriteRuleTest, ProfileUploadsNeedTheOwnersValidToken) {
    std::string tampered = anna.token;
    // Changes one character in the middle and keeps the length. An 'A' becomes 'B' and anything
    // else becomes 'A', so the result always differs from the real token.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> token;
        std::int64_t code;
    };
    const std::string own = "profiles/" + anna.uid + "/photo.jpg";
    // The order matters: the owner's accepted upload comes first, so the refused ones to the same
    // path are checked against bytes that are already there and must survive.
    const std::vector<Case> cases = {
        {"owner", own, anna.token, kOk},
        {"another member", own, bruno.token, kUnauthorized},
        {"no token", own, std::nullopt, kUnauthenticated},
        {"tampered token", own, tampered, kUnauthenticated},
        {"empty token", own, std::string(), kUnauthenticated},
        {"group owner", "profiles/-G1/photo.jpg", anna.token, kOk},
        {"group member not owner", "profiles/-G1/photo.jpg", bruno.token, kUnauthorized},
        {"group nobody owns", "profiles/-G2/photo.jpg", anna.token, kUnauthorized},
        {"no profile id", "profiles", anna.token, kUnauthorized},
        {"another member's other file", "profiles/" + anna.uid + "/x/other.jpg", bruno.token, kUnauthorized},
        {"a chat picture needs a token", "images/m1.png", std::nullopt, kUnauthenticated},
        {"an app picture needs a token", "demo/users/u1/details/image/u1_1.jpg", std::nullopt, kUnauthenticated},
        {"a prefix is not the folder", "profilesX/" + anna.uid + "/photo.jpg", anna.token, kUnauthorized},
    };
    // What each path holds after the accepted writes: a refused write changes nothing.
    std::map<std::string, std::vector<std::uint8_t>> expected;
    // Each case uploads its own number three times, so the contents tell whose write took effect.
    // The first case stores 1, 1, 1; if the refused second one got through, 2, 2, 2 would be
    // found.
    std::uint8_t byte = 0;
    for (const auto& c : cases) {
        ++byte;
        EXPECT_EQ(uploadWith(c.path, c.token, byte), c.code) << c.name;
        if (c.code == kOk) expected[c.path] = std::vector<std::uint8_t>(3, byte);
        // A path with no accepted upload so far must hold nothing at all.
        auto it = expected.find(c.path);
        EXPECT_EQ(contents(c.path), it == expected.end() ? std::nullopt : std::optional(it->second)) << c.name;
    }

    // The owner's own token, presented after its lifetime.
    pf::Date start = pf::now();
    // In seconds, while dates count milliseconds, hence the factor below. A lifetime of 3600 would
    // move the clock on by 3660 * 1000 = 3,660,000 ms.
    std::int64_t lifetime = b->services().accounts().idTokenLifetimeSeconds();
    pf::setNowSource([&] { return pf::Date{start.millis + (lifetime + 60) * 1000}; });
    // The result is kept and checked only after the clock is restored, so the moved clock covers
    // this one upload and nothing else.
    std::int64_t late = uploadWith(own, anna.token, 99);
    pf::setNowSource({});
    EXPECT_EQ(late, kUnauthenticated);
    // Still the bytes of the first case: the late upload's 99s were not stored.
    EXPECT_EQ(contents(own), std::optional(expected[own]));
}

TEST_F(StorageWriteRuleTest, TheClientSendsTheSignedInMembersToken) {
    const std::string photo = "profiles/" + anna.uid + "/photo.jpg";
    EXPECT_EQ(clientUpload(*anna.storage, photo), kOk);
    EXPECT_EQ(clientUpload(*bruno.storage, photo), kUnauthorized);
    // Bruno's own photo is accepted, so the refusal just before was about the path and not about
    // his session.
    EXPECT_EQ(clientUpload(*bruno.storage, "profiles/" + bruno.uid + "/photo.jpg"), kOk);

    EXPECT_EQ(clientDelete(*bruno.storage, photo), kUnauthorized);
    // A refused deletion must leave the photo in place; Anna's deletion after it then has
    // something to remove.
    EXPECT_TRUE(stored(photo));
    EXPECT_EQ(clientDelete(*anna.storage, photo), kOk);
    EXPECT_FALSE(stored(photo));

    // Signed out, the client refuses before anything is sent.
    ASSERT_FALSE(bruno.auth->signOut());
    EXPECT_EQ(clientUpload(*bruno.storage, "profiles/" + bruno.uid + "/photo.jpg"), kUnauthenticated);
}

// Reads carry the token too: an engine picture's metadata, bytes and download
// address go to its uploader alone (others get its address with the message).
TEST_F(StorageWriteRuleTest, TheClientSendsTheTokenWithReads) {
    const std::string picture = "images/m1.png";
    ASSERT_EQ(clientUpload(*anna.storage, picture), kOk);
    // Starts all three reads at once and notes their codes in the order the answers come. That
    // order is not fixed, so the lists compared below hold the same code three times.
    auto reads = [&](cloud::Storage& storage) {
        auto ref = storage.referenceWithPath(picture);
        std::vector<std::int64_t> codes;
        // A result counts as success; otherwise the error's code is noted, or 1 if there is
        // neither.
        auto note = [&](bool got, const pf::OptError& error) { codes.push_back(got ? kOk : error ? error->code : 1); };
        ref.metadataWithCompletion([&](auto meta, pf::OptError error) { note(meta.has_value(), error); });
        ref.downloadURLWithCompletion([&](auto url, pf::OptError error) { note(url.has_value(), error); });
        ref.dataWithMaxSize(1024, [&](auto bytes, pf::OptError error) { note(bytes.has_value(), error); });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return codes.size() == 3; }));
        return codes;
    };
    EXPECT_EQ(reads(*anna.storage), (std::vector<std::int64_t>{kOk, kOk, kOk}));
    EXPECT_EQ(reads(*bruno.storage), (std::vector<std::int64_t>(3, kUnauthorized)));
    ASSERT_FALSE(bruno.auth->signOut());
    // The code changes from unauthorized to unauthenticated: Bruno was known but not the uploader,
    // and now there is no member to judge.
    EXPECT_EQ(reads(*bruno.storage), (std::vector<std::int64_t>(3, kUnauthenticated)));
}

}  // namespace
