// Stored files: path validation, resumable uploads, metadata, deletion and the
// download route of the loopback server (tokens, bad paths, missing objects).
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "backend/account_service.h"
#include "backend/account_sqlite.h"
#include "backend/http_server.h"
#include "backend/storage_routes.h"
#include "backend/storage_service.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace {

using backend::StorageService;
namespace storageCode = backend::storage_error;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// SetUp builds the chain for each test: settings, the two services opened on the same folder, then
// a server whose routes reach into both. The tests call the storage service directly to put
// objects in place and go through get() to see what a client would be told.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = backend::SettingsFile::open(dir.path());
        // Turns the cost of password hashing down before the services open with these settings, so
        // that the tests calling createUser don't spend their time on a hash.
        settings->updateSection("accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 8192}});
        storage = StorageService::open(dir.path(), settings);
        accounts = backend::AccountService::open(dir.path(), settings);
        // A failed ASSERT here ends SetUp, and gtest then skips the test body, so the tests use
        // these pointers without checking them again.
        ASSERT_TRUE(storage && accounts);
        server = std::make_unique<backend::HttpServer>(settings);
        // The back end's rule asks the database; here members read "profiles" and their own folder.
        backend::attachStorageRoutes(*server, *storage, accounts.get(), [](const backend::StorageRequest& r) {
            // Without a signed-in caller uid is empty, so it is tested before it is dereferenced.
            // rfind(prefix, 0) == 0 means "starts with", and the slash after the uid matters:
            // without it member "u1" would also match "private/u10/a.jpg".
            return r.uid && (r.path.rfind("profiles/", 0) == 0 || r.path.rfind("private/" + *r.uid + "/", 0) == 0);
        });
        // start() returns an error or nothing, so false means the server is up. It comes after the
        // routes are attached, and before any test asks for baseUrl().
        ASSERT_FALSE(server->start());
        bucket = storage->defaultBucket();
    }

    pf::http::Response get(const std::string& url, pf::http::Headers headers = {}) {
        pf::http::Request request(url);
        request.headers = std::move(headers);
        return client.perform(request);
    }
    // The whole path is encoded, slashes too, so it stays one segment after "/o/". The query is
    // appended as given and has to bring its own "?".
    std::string objectUrl(const std::string& path, const std::string& query) {
        return server->baseUrl() + "/v0/b/" + bucket + "/o/" + pf::http::percentEncode(path) + query;
    }

    // The order of the members matters: they are destroyed from last to first, so the server goes
    // before the accounts and the storage its routes were given by reference and plain pointer,
    // and the folder goes last.
    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<backend::AccountService> accounts;
    std::unique_ptr<backend::HttpServer> server;
    pf::http::Client client;
    std::string bucket;
};

// validateObjectPath returns an error, or nothing for a good path, hence EXPECT_FALSE for the good
// ones. Spaces, dots inside a name and a path of one segment are all fine.
TEST(StoragePathTest, RejectsTraversalEmptySegmentsAndControlCharacters) {
    for (const char* good : {"demo/users/u1/details/image/u1_1.jpg", "a", "a b/c-d_e.f", "profiles/g1/photo.jpg"}) {
        EXPECT_FALSE(backend::validateObjectPath(good)) << good;
    }
    // A ".." is refused wherever it stands, even in "a/../b", which would resolve to a harmless
    // "b": paths are judged as written, never normalised. The last one holds a lone byte 0xE9,
    // which is not valid UTF-8.
    for (const char* bad : {"", "/abs", "trailing/", "a//b", "../x", "a/../b", "a/./b", "..", "a/\x01", "tab\there",
                            "nl\n", "caf\xe9.jpg"}) {
        auto err = backend::validateObjectPath(bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->domain, "FIRStorageErrorDomain");
        EXPECT_EQ(err->code, storageCode::kInvalidArgument);
    }
    // One segment of plain letters breaks no other rule, so it is the length of 1025 bytes alone
    // that is refused here.
    EXPECT_TRUE(backend::validateObjectPath(std::string(1025, 'a')));
}

TEST_F(StorageTest, ChunkedUploadThenMetadataAndBytes) {
    // Announces 10 bytes, which then arrive as pieces of 4 and 6; the second piece starts at
    // offset 4 of the same buffer.
    auto id = storage->beginUpload(bucket, "demo/posts/p1/main/image/p1_1.jpg", "image/jpeg", 10);
    ASSERT_TRUE(id);
    auto part = bytesOf("0123456789");
    ASSERT_FALSE(storage->appendUpload(*id, part.data(), 4));
    ASSERT_FALSE(storage->appendUpload(*id, part.data() + 4, 6));
    auto meta = storage->finishUpload(*id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 10);
    // The name in the metadata is the last segment of the path only; the route's JSON gives the
    // full path under "name" instead.
    EXPECT_EQ(meta->name, "p1_1.jpg");
    EXPECT_EQ(meta->contentType, "image/jpeg");
    // 36 characters is the length of a UUID as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(meta->downloadToken.size(), 36u);
    auto read = storage->readObject(bucket, meta->path, 100);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, part);
    // The last argument is the most bytes the caller will take. The object has 10, so a limit of 5
    // gives an error rather than the first 5 bytes.
    EXPECT_EQ(storage->readObject(bucket, meta->path, 5).error->code, storageCode::kInvalidArgument);
}

TEST_F(StorageTest, ShortUploadIsRefusedAndLeavesNothing) {
    // Ten bytes are announced and three arrive. Appending fewer is no error in itself, as more
    // could follow; the shortfall shows when the upload is finished, and neither the metadata nor
    // the listing may then know the path.
    auto id = storage->beginUpload(bucket, "x/short.bin", "", 10);
    auto part = bytesOf("abc");
    storage->appendUpload(*id, part.data(), part.size());
    EXPECT_FALSE(storage->finishUpload(*id));
    EXPECT_EQ(storage->metadata(bucket, "x/short.bin").error->code, storageCode::kObjectNotFound);
    EXPECT_TRUE(storage->listObjects().empty());
}

TEST_F(StorageTest, ReplacingAnObjectGivesANewTokenAndDeleteRemovesIt) {
    auto first = storage->putObject(bucket, "a/b.txt", bytesOf("one"), "text/plain");
    auto second = storage->putObject(bucket, "a/b.txt", bytesOf("two!"), "text/plain");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->downloadToken, second->downloadToken);
    EXPECT_EQ(second->size, 4);
    EXPECT_EQ(storage->listObjects().size(), 1u);
    // The first address names an object that still exists, but its token went with the
    // replacement, so the answer is 403 and not 404. Addresses handed out earlier stop working
    // once the object is replaced.
    EXPECT_EQ(get(backend::storageDownloadUrl(server->baseUrl(), *first)).statusCode, 403);
    EXPECT_EQ(get(backend::storageDownloadUrl(server->baseUrl(), *second)).text(), "two!");

    EXPECT_FALSE(storage->deleteObject(bucket, "a/b.txt"));
    // Deleting twice is not silent: the second call reports that the object is missing. The
    // address that worked a moment ago then gives 404, though its token was the current one.
    EXPECT_EQ(storage->deleteObject(bucket, "a/b.txt")->code, storageCode::kObjectNotFound);
    EXPECT_EQ(get(backend::storageDownloadUrl(server->baseUrl(), *second)).statusCode, 404);
}

TEST_F(StorageTest, UnknownBucketAndBadPathAreRefused) {
    EXPECT_EQ(storage->beginUpload("other-bucket", "a", "", 1).error->code, storageCode::kBucketNotFound);
    EXPECT_EQ(storage->beginUpload(bucket, "a/../b", "", 1).error->code, storageCode::kInvalidArgument);
    // The content type becomes a response header: no line breaks, no other bytes that do not belong there.
    for (const char* type : {"text/html\r\nSet-Cookie: a=b", "image/\xe9", "text/plain\x01"})
        EXPECT_EQ(storage->beginUpload(bucket, "a", type, 1).error->code, storageCode::kInvalidArgument) << type;
    // putObject holds paths to the same rule as beginUpload, so the server's own writes can't use
    // a path that an upload could not.
    EXPECT_EQ(storage->putObject(bucket, "a//b", bytesOf("x"), "").error->code, storageCode::kInvalidArgument);
}

TEST_F(StorageTest, DownloadRouteChecksTokenPathAndExistence) {
    // The space in the file name is there for the encoding: it must come out as %20 and each slash
    // as %2F in the address checked below.
    auto meta = storage->putObject(bucket, "demo/users/u1/details/image/u1 1.jpg", bytesOf("JPEGDATA"), "image/jpeg");
    ASSERT_TRUE(meta);
    std::string url = backend::storageDownloadUrl(server->baseUrl(), *meta);
    EXPECT_NE(url.find("/o/demo%2Fusers%2Fu1%2Fdetails%2Fimage%2Fu1%201.jpg?alt=media&token="), std::string::npos);

    auto ok = get(url);
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(ok.text(), "JPEGDATA");
    EXPECT_EQ(ok.headers.get("Content-Type").value_or(""), "image/jpeg");

    std::string otherToken = "00000000-0000-4000-8000-000000000000";
    // The rows also fix which check answers. A bad path gives 400 even with a real token. An
    // unknown bucket gives 404 although no token was sent, where the same request to the right
    // bucket gives 403. A missing object gives 404 when a token comes with the request.
    struct Case {
        std::string url;
        long status;
    } cases[] = {
        {objectUrl(meta->path, "?alt=media&token=" + otherToken), 403},
        {objectUrl(meta->path, "?alt=media&token="), 403},
        {objectUrl(meta->path, "?alt=media"), 403},  // no token and no signed-in caller
        {objectUrl("demo/users/u1/details/image/missing.jpg", "?alt=media&token=" + meta->downloadToken), 404},
        {objectUrl("demo/../etc/passwd", "?alt=media&token=" + meta->downloadToken), 400},
        {objectUrl("demo//x", "?alt=media&token=" + meta->downloadToken), 400},
        {server->baseUrl() + "/v0/b/other-bucket/o/" + pf::http::percentEncode(meta->path) + "?alt=media", 404},
        {server->baseUrl() + "/nothing/here", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.url).statusCode, c.status) << c.url;

    // Without alt=media the route answers the metadata.
    auto info = get(objectUrl(meta->path, "?token=" + meta->downloadToken));
    ASSERT_EQ(info.statusCode, 200);
    auto json = pf::Json::parse(info.text());
    EXPECT_EQ(json["name"], meta->path);
    // The size is a string in the JSON, not a number: "JPEGDATA" has 8 bytes, so "8".
    EXPECT_EQ(json["size"], "8");
}

TEST_F(StorageTest, SignedInCallerMayReadWithoutToken) {
    // The path starts with "profiles/", which the fixture's rule opens to any signed-in member, so
    // the ID token alone is enough.
    auto meta = storage->putObject(bucket, "profiles/g1/photo.jpg", bytesOf("PHOTO"), "image/jpg");
    auto session = accounts->createUser("reader@example.com", "secret1");
    ASSERT_TRUE(meta && session);
    auto ok = get(objectUrl(meta->path, "?alt=media"), {{"Authorization", "Bearer " + session->idToken}});
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(ok.text(), "PHOTO");
    // A token that doesn't verify is answered 401. The caller is not treated as one who sent no
    // token, which would give 403.
    EXPECT_EQ(get(objectUrl(meta->path, "?alt=media"), {{"Authorization", "Bearer forged.token.here"}}).statusCode,
              401);
}

// An ID token reads only what the read rule allows its member, and the
// metadata (with the download token) goes only to those who may read.
TEST_F(StorageTest, SignedInCallerReadsOnlyWhatTheRuleAllows) {
    auto own = storage->putObject(bucket, "private/u1/a.jpg", bytesOf("MINE"), "image/jpg");
    auto other = storage->putObject(bucket, "private/u2/b.jpg", bytesOf("THEIRS"), "image/jpg");
    auto session = accounts->createUser("reader2@example.com", "secret1");
    ASSERT_TRUE(own && other && session);
    // The member's uid is known only once the account exists, so the object in the member's own
    // folder is stored after createUser.
    auto mine = storage->putObject(bucket, "private/" + session->account.uid + "/c.jpg", bytesOf("C"), "image/jpg");
    ASSERT_TRUE(mine);
    pf::http::Headers bearer{{"Authorization", "Bearer " + session->idToken}};
    EXPECT_EQ(get(objectUrl(mine->path, "?alt=media"), bearer).statusCode, 200);
    EXPECT_EQ(get(objectUrl(other->path, "?alt=media"), bearer).statusCode, 403);
    auto info = get(objectUrl(other->path, ""), bearer);
    EXPECT_EQ(info.statusCode, 403);
    // The refusal must not carry the download token either: whoever holds it can read the object
    // without the rule being asked.
    EXPECT_EQ(info.text().find(other->downloadToken), std::string::npos);
    EXPECT_EQ(get(objectUrl(mine->path, ""), bearer).statusCode, 200);
}

// The uploader is kept with each object (the storage rules ask for it); a data
// folder from before uploaders were kept opens with its objects as the server side's.
TEST(StorageUploaderTest, KeptWithEachObjectAndEmptyForObjectsOfAnOlderFolder) {
    // Writes a database by hand in the layout without an uploader column, then opens the service
    // on that folder and reads the old row through it.
    testing_support::TempDir dir;
    {
        // The inner block closes this connection before the service opens the same file.
        auto db = backend::sql::Database::open(dir.path() + "/storage.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE objects (bucket TEXT NOT NULL, path TEXT NOT NULL, content_type TEXT NOT NULL,"
                             " size INTEGER NOT NULL, sha256 TEXT NOT NULL, download_token TEXT NOT NULL,"
                             " created INTEGER NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY(bucket, path))"));
        // The row's bucket has to equal the default bucket of fresh settings, since the lookup
        // further down goes by defaultBucket().
        ASSERT_TRUE(db->exec("INSERT INTO objects VALUES('pendrake-demo.appspot.com', 'demo/old.jpg', 'image/jpeg',"
                             " 0, '', 'tok', 1, 1)"));
        // The user version is the number SQLite keeps in the file for the application; here it
        // marks the table as the earlier layout.
        ASSERT_TRUE(db->setUserVersion(1));
    }
    auto storage = StorageService::open(dir.path(), backend::SettingsFile::open(dir.path()));
    ASSERT_TRUE(storage);
    const std::string& bucket = storage->defaultBucket();
    auto old = storage->metadata(bucket, "demo/old.jpg");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->uploader, "");

    auto id = storage->beginUpload(bucket, "images/a.png", "image/png", 1, "u1");
    ASSERT_TRUE(id);
    // The temporary vector lives until the end of the full expression, so the pointer is valid
    // during the call, but not after it.
    ASSERT_FALSE(storage->appendUpload(*id, bytesOf("A").data(), 1));
    ASSERT_TRUE(storage->finishUpload(*id));
    EXPECT_EQ(storage->metadata(bucket, "images/a.png")->uploader, "u1");
    // A replacement is its writer's; a server-side put has none.
    ASSERT_TRUE(storage->putObject(bucket, "images/a.png", bytesOf("B"), "image/png"));
    // The uploader was "u1" before the put, so an empty one shows that replacing an object does
    // not carry the earlier uploader over.
    EXPECT_EQ(storage->metadata(bucket, "images/a.png")->uploader, "");
}

// Members each within their quota never fill the disk together: their uploads keep a share of it free,
// however many they are. The server's own puts may use it.
TEST(StorageDiskShareTest, MembersWithinTheirQuotasLeaveTheDisksShareFree) {
    testing_support::TempDir dir;
    // Declared after the folder it is mounted in, so it is taken down before that folder is
    // removed.
    testing_support::SmallDisk disk(dir.path() + "/disk", "16m");
    if (!disk.mounted()) GTEST_SKIP() << "no disk of its own here: " << disk.whyNot();
    auto settings = backend::SettingsFile::open(disk.path());
    // The quota is 4 MiB, and each member below asks for exactly that: 4 objects of 4 pieces of
    // 256 KiB. No refusal can therefore come from the quota. Eleven members ask for 44 MiB of a 16
    // MiB disk, so it is the disk that runs short.
    settings->updateSection("storage", {{"max_bytes_per_member", 4 << 20}});
    auto storage = StorageService::open(disk.path(), settings);
    ASSERT_TRUE(storage);
    // f_bavail counts the blocks an unprivileged process may still use, and both fields count in
    // the same unit, so their ratio needs no block size.
    auto freeShare = [&] {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(disk.path().c_str(), &st), 0);
        return double(st.f_bavail) / double(st.f_blocks);
    };
    const std::vector<std::uint8_t> piece(256 * 1024, 'x');
    int refusedAtHead = 0, refusedOnTheWay = 0;
    for (int member = 0; member < 11; ++member) {
        for (int object = 0; object < 4; ++object) {
            const std::string path = "demo/m" + std::to_string(member) + "/o" + std::to_string(object);
            // Every other upload says its length; the others find out on the way.
            const std::int64_t length = object % 2 ? 4 * std::int64_t(piece.size()) : -1;
            auto id = storage->beginUpload(storage->defaultBucket(), path, "image/jpeg", length,
                                           "member" + std::to_string(member));
            if (!id) {
                EXPECT_EQ(id.error->code, storageCode::kNoRoom);
                ++refusedAtHead;
                continue;
            }
            pf::OptError refused;
            // Stops at the first refused piece and keeps its error; if none is refused, the upload
            // is finished below.
            for (int i = 0; i < 4 && !refused; ++i) refused = storage->appendUpload(*id, piece.data(), piece.size());
            if (!refused) {
                EXPECT_TRUE(storage->finishUpload(*id));
                continue;
            }
            EXPECT_EQ(refused->code, storageCode::kNoRoom);
            // No percentage was set for this disk, so the 10% in the message is the default.
            EXPECT_NE(refused->description.find("keeps 10% of its disk free"), std::string::npos) << refused->description;
            ++refusedOnTheWay;
            storage->abortUpload(*id);
        }
    }
    // Both counts must be above zero, or one of the two ways of refusing was never tried and the
    // free share below would prove less.
    EXPECT_GT(refusedAtHead, 0);
    EXPECT_GT(refusedOnTheWay, 0);
    EXPECT_GE(freeShare(), 0.10);
    EXPECT_TRUE(storage->putObject(storage->defaultBucket(), "demo/server.jpg", piece, "image/jpeg"))
        << "the server side's own";
}

// The share kept free is at most min_free_disk_max_bytes: a disk mostly used but with room to spare still
// takes uploads, and the bytes kept are what the refusal says.
TEST(StorageDiskShareTest, TheShareKeptIsAtMostItsBytes) {
    // On 16 MiB, 90% is about 14.4 MiB. With a cap of 2 MiB (2 << 20 = 2097152) the first 8 MiB
    // leave about 8 free and are taken; a second 8 would leave almost nothing and is refused. With
    // 0 there is no cap, so the full 90% holds and already the first 8 MiB are too many.
    struct Case {
        std::int64_t maxBytes;
        bool eightMiBTaken;
        const char* refusalSays;
    };
    for (const Case& c : {Case{2 << 20, true, "keeps 2097152 bytes of its disk free"},
                          Case{0, false, "keeps 90% of its disk free"}}) {
        SCOPED_TRACE(c.maxBytes);
        testing_support::TempDir dir;
        testing_support::SmallDisk disk(dir.path() + "/disk", "16m");
        if (!disk.mounted()) GTEST_SKIP() << "no disk of its own here: " << disk.whyNot();
        auto settings = backend::SettingsFile::open(disk.path());
        settings->updateSection("storage", {{"min_free_disk_percent", 90}, {"min_free_disk_max_bytes", c.maxBytes}});
        auto storage = StorageService::open(disk.path(), settings);
        ASSERT_TRUE(storage);
        const std::vector<std::uint8_t> piece(1 << 20, 'x');
        // Returns nothing when the whole upload was taken, else the first error from any of its
        // three stages. The length is given as -1, so the service isn't told beforehand how much
        // will come.
        auto upload = [&](const std::string& path, int pieces) -> pf::OptError {
            auto id = storage->beginUpload(storage->defaultBucket(), path, "image/jpeg", -1, "member");
            if (!id) return *id.error;
            for (int i = 0; i < pieces; ++i)
                if (auto refused = storage->appendUpload(*id, piece.data(), piece.size())) {
                    // Gives up the unfinished upload before returning, so that it is not left open
                    // when the next one starts on the same disk.
                    storage->abortUpload(*id);
                    return refused;
                }
            if (auto done = storage->finishUpload(*id); !done) return *done.error;
            return std::nullopt;
        };
        auto first = upload("demo/m/a", 8);
        // first holds an error or nothing, so !first means the 8 MiB were taken.
        EXPECT_EQ(!first, c.eightMiBTaken) << (first ? first->description : "taken");
        auto refused = upload("demo/m/b", 8);
        ASSERT_TRUE(refused) << "a second 8 MiB leaves too little of 16";
        EXPECT_EQ(refused->code, storageCode::kNoRoom);
        EXPECT_NE(refused->description.find(c.refusalSays), std::string::npos) << refused->description;
    }
}

TEST_F(StorageTest, OfflineServerRefusesEveryRequest) {
    auto meta = storage->putObject(bucket, "a.txt", bytesOf("A"), "text/plain");
    // The server keeps listening and answers 503, even to an address with a valid token. Turning
    // it off again needs no restart: the same address works at once.
    server->setRefusing(true);
    EXPECT_EQ(get(backend::storageDownloadUrl(server->baseUrl(), *meta)).statusCode, 503);
    server->setRefusing(false);
    EXPECT_EQ(get(backend::storageDownloadUrl(server->baseUrl(), *meta)).statusCode, 200);
}

TEST_F(StorageTest, PortIsKeptForTheNextStart) {
    int port = server->port();
    // The first server has to let go of the port before another can bind it. The second one is
    // given nothing but the shared settings, so the port must have been kept there.
    server->stop();
    backend::HttpServer again(settings);
    ASSERT_FALSE(again.start());
    EXPECT_EQ(again.port(), port);
}

}  // namespace
