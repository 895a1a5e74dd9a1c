// The file-storage client: upload with progress, then a real HTTP download of
// the download address; bad paths, signed-out writes, offline, cancel.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"

namespace {

using cloud::StorageMetadata;
using cloud::StorageTaskSnapshot;
using cloud::StorageTaskStatus;

// Tests the file-storage client against an in-process back end, with one member signed up and
// signed in before each test. Uploads mostly go through a helper that starts the task, attaches
// observers and runs the main loop until the completion, then returns all that was reported. The
// tests compare those reports with error codes, with the objects the back end holds and, for one
// upload, with the bytes fetched over HTTP. The storage client shares the fixture's auth client,
// so signing out there changes what later uploads may do.
class StorageClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set for the directory before the back end opens on it; the sign-up below is what needs a
        // password hashed.
        backend::useFastPasswordHashing(dir.path());
        b = backend::Backend::open(dir.path());
        ASSERT_TRUE(b);
        auth = cloud::Auth::open(backend::inProcessAuth(b));
        storage = cloud::Storage::open(backend::inProcessStorage(b), auth);
        bool done = false;
        auth->createUserWithEmail("up@example.com", "secret1", [&](auto, auto) { done = true; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    }
    void TearDown() override { pf::MainRunLoop::drain(); }

    // A folder of the signed-in member's own, which the storage rules let it write.
    std::string ownFolder() const { return "demo/users/" + auth->currentUser()->uid + "/details/image"; }

    // What one upload reported. The completion fills done, metadata and error; the status
    // observers fill the rest, so the two ways of reporting can be checked against each other.
    struct Upload {
        bool done = false;
        std::optional<StorageMetadata> metadata;
        pf::OptError error;
        std::vector<StorageTaskSnapshot> progress;
        int successes = 0;
        int failures = 0;
    };
    Upload put(const cloud::StorageReference& ref, std::vector<std::uint8_t> data, const std::string& type = "") {
        Upload up;
        std::optional<StorageMetadata> meta;
        // An empty type passes no metadata at all, rather than metadata with an empty content
        // type.
        if (!type.empty()) {
            meta.emplace();
            meta->contentType = type;
        }
        auto task = ref.putData(std::move(data), meta, [&](std::optional<StorageMetadata> m, pf::OptError e) {
            EXPECT_TRUE(pf::isMainThread());
            up.done = true;
            up.metadata = m;
            up.error = e;
        });
        // The observers are attached after the upload has been started. The tests rely on no event
        // being lost in between: the main loop does not run until the wait below.
        task->observeStatus(StorageTaskStatus::Progress, [&](const StorageTaskSnapshot& s) { up.progress.push_back(s); });
        task->observeStatus(StorageTaskStatus::Success, [&](const StorageTaskSnapshot&) { ++up.successes; });
        task->observeStatus(StorageTaskStatus::Failure, [&](const StorageTaskSnapshot&) { ++up.failures; });
        // The wait ends on the completion alone, so callers that check the success and failure
        // counts rely on those observers having run by then.
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return up.done; }));
        return up;
    }

    // Comes first so that the directory outlives the back end and the clients declared after it.
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> b;
    std::shared_ptr<cloud::Auth> auth;
    std::shared_ptr<cloud::Storage> storage;
};

TEST_F(StorageClientTest, ReferencesNormalisePaths) {
    // The doubled slash and the trailing one both vanish, so the next child joins with a single
    // slash.
    auto ref = storage->reference().child("demo//users/").child("u1/details/image/x.jpg");
    EXPECT_EQ(ref.fullPath(), "demo/users/u1/details/image/x.jpg");
    EXPECT_EQ(ref.name(), "x.jpg");
    EXPECT_EQ(ref.parent().fullPath(), "demo/users/u1/details/image");
    EXPECT_EQ(ref.root().fullPath(), "");
    EXPECT_EQ(ref.bucket(), b->services().storage().defaultBucket());
}

TEST_F(StorageClientTest, UploadReportsProgressThenDownloadsOverHttp) {
    // Two full chunks and 1000 bytes more make three chunks, the last one partial; hence the three
    // progress events expected below.
    std::vector<std::uint8_t> data(cloud::Storage::kChunkSize * 2 + 1000);
    // A pattern that changes from byte to byte, so that lost or shifted bytes show in the
    // comparison: index 9 gives 279, stored as 23.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    auto ref = storage->referenceWithPath("demo/conversations/c1/media/image/m1_1.jpg");
    Upload up = put(ref, data, "image/jpeg");
    ASSERT_FALSE(up.error);
    ASSERT_TRUE(up.metadata);
    EXPECT_EQ(up.metadata->size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(up.metadata->contentType, "image/jpeg");
    EXPECT_EQ(up.successes, 1);
    EXPECT_EQ(up.failures, 0);
    ASSERT_EQ(up.progress.size(), 3u);  // one event per chunk
    for (std::size_t i = 0; i < up.progress.size(); ++i) {
        EXPECT_EQ(up.progress[i].totalUnitCount, static_cast<std::int64_t>(data.size()));
        if (i > 0) { EXPECT_GT(up.progress[i].completedUnitCount, up.progress[i - 1].completedUnitCount); }
    }
    EXPECT_EQ(up.progress.back().completedUnitCount, static_cast<std::int64_t>(data.size()));

    std::optional<std::string> url;
    bool done = false;
    ref.downloadURLWithCompletion([&](std::optional<std::string> u, pf::OptError e) {
        EXPECT_FALSE(e);
        url = u;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    ASSERT_TRUE(url);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(url->rfind(b->services().baseUrl() + "/v0/b/", 0), 0u);

    pf::http::Client client;
    pf::http::Response response;
    std::vector<std::int64_t> received;
    // The flag is used again; left true, it would end the next wait before the download had
    // answered.
    done = false;
    // The request is built from the address alone, with no token added, so the address must be
    // enough to read the object.
    client.download(
        pf::http::Request(*url), [&](std::int64_t got, std::int64_t) { received.push_back(got); },
        [&](pf::http::Response r) {
            response = std::move(r);
            done = true;
        });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, data);
    EXPECT_EQ(response.expectedContentLength(), static_cast<std::int64_t>(data.size()));
    EXPECT_FALSE(received.empty());
}

TEST_F(StorageClientTest, BadPathsSignedOutOfflineAndMissingObjects) {
    // A path with a ".." segment is refused, not resolved to "b", and the failure observer hears
    // of it as well as the completion.
    Upload bad = put(storage->reference().child("a/../b"), {1, 2, 3});
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->domain, "FIRStorageErrorDomain");
    EXPECT_EQ(bad.error->code, -13050);
    EXPECT_EQ(bad.failures, 1);
    EXPECT_EQ(put(storage->reference(), {1}).error->code, -13050);  // the root is no object

    // A path this member may write, so the errors below come from the missing object, the offline
    // back end or the sign-out and not from the write rule. It is built now because ownFolder()
    // needs a signed-in user, and the member signs out further down.
    auto ref = storage->referenceWithPath(ownFolder() + "/y.bin");
    pf::OptError missing;
    bool done = false;
    ref.metadataWithCompletion([&](auto, pf::OptError e) {
        missing = e;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_EQ(missing->code, -13010);
    done = false;
    ref.deleteWithCompletion([&](pf::OptError e) {
        missing = e;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_EQ(missing->code, -13010);

    b->setOnline(false);
    // The same upload as the one after the sign-out, so the two codes differ only by the state the
    // client is in.
    EXPECT_EQ(put(ref, {1, 2}).error->code, -13030);
    b->setOnline(true);
    auth->signOut();
    EXPECT_EQ(put(ref, {1, 2}).error->code, -13020);
    // None of the refused uploads in this test left an object behind.
    EXPECT_TRUE(b->services().storage().listObjects().empty());
}

TEST_F(StorageClientTest, CancelledUploadStoresNothing) {
    std::vector<std::uint8_t> data(cloud::Storage::kChunkSize * 4);
    auto ref = storage->referenceWithPath(ownFolder() + "/file.bin");
    pf::OptError error;
    bool done = false;
    auto task = ref.putData(data, std::nullopt, [&](auto, pf::OptError e) {
        error = e;
        done = true;
    });
    // Cancels before the main loop has run once since the start. The completion must still be
    // called, with the cancel code, or the wait below would fail.
    task->cancel();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_EQ(error->code, -13040);
    EXPECT_TRUE(b->services().storage().listObjects().empty());
}

}  // namespace
