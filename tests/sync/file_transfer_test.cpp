// Upload to the back end's file storage and download over its loopback HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "http/loopback_server.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/file_util.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"
#include "sync/MyHV_DataDownloader.h"
#include "sync/sync_fixture.h"

namespace {

using sync_testing::SyncFixture;

const pf::Error kGeneric = MyHV_Utils::createGenericErrorWithCode(0);

struct Download {
    bool done = false;
    int calls = 0;
    std::optional<MyHV_DataDownloader::Data> data;
    pf::OptError error;
    std::vector<std::int32_t> progress;
};

class FileTransferTest : public SyncFixture {
protected:
    void SetUp() override {
        backend::useFastPasswordHashing(dir.path());
        SyncFixture::SetUp();
        // The storage rules want a signed-in member; its own picture folder is its to write.
        auth = cloud::Auth::open(backend::inProcessAuth(backend));
        bool signedUp = false;
        auth->createUserWithEmail("files@example.com", "secret1", [&](auto user, auto) {
            if (user) uid = user->uid;
            signedUp = true;
        });
        ASSERT_TRUE(waitFor([&] { return signedUp; }));
        ASSERT_FALSE(uid.empty());
        MyHV_NetworkManager::Services services;
        services.database = database;
        services.notifications = testing_support::defaultCenter();
        services.storage = cloud::Storage::open(backend::inProcessStorage(backend), auth);
        services.http = http;
        network = MyHV_NetworkManager::create(std::move(services));
        ASSERT_TRUE(waitFor([&] { return network->isConnected(); }));
    }

    void TearDown() override {
        SyncFixture::TearDown();
        // Closes its pooled connections, so the back end's server stops without waiting for them.
        http.reset();
    }

    std::shared_ptr<pf::http::Client> http = std::make_shared<pf::http::Client>();
    std::shared_ptr<cloud::Auth> auth;
    std::string uid;

    std::string upload(const std::vector<std::uint8_t>& bytes, const std::string& path) {
        bool done = false;
        std::optional<std::string> url;
        pf::OptError error;
        network->uploadFileAndGetUrl(bytes, path, [&](std::optional<std::string> u, pf::OptError e) {
            url = u;
            error = e;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(error);
        return url.value_or("");
    }

    void download(const std::optional<std::string>& url, Download& out) {
        network->downloadDataFromUrl(
            url,
            [&out](std::optional<MyHV_DataDownloader::Data> data, pf::OptError error) {
                EXPECT_TRUE(pf::isMainThread());
                out.data = std::move(data);
                out.error = std::move(error);
                out.done = true;
                ++out.calls;
            },
            [&out](std::int32_t p) {
                EXPECT_TRUE(pf::isMainThread());
                out.progress.push_back(p);
            });
        EXPECT_TRUE(waitFor([&] { return out.done; }));
    }
};

TEST_F(FileTransferTest, UploadThenDownloadGivesTheSameBytes) {
    std::vector<std::uint8_t> bytes(700 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::string url = upload(bytes, "users/" + uid + "/details/image/user_details_" + uid + "_1700000000000.jpg");
    ASSERT_FALSE(url.empty());

    // Two downloads at once report independently.
    Download first, second;
    download(url, first);
    download(url, second);
    for (Download* d : {&first, &second}) {
        EXPECT_FALSE(d->error);
        EXPECT_EQ(d->calls, 1);
        ASSERT_TRUE(d->data);
        EXPECT_EQ(*d->data, bytes);
        ASSERT_FALSE(d->progress.empty());
        // 0 while the transfer runs, 1 once the announced length has arrived.
        EXPECT_EQ(d->progress.back(), 1);
        EXPECT_TRUE(std::is_sorted(d->progress.begin(), d->progress.end()));
        for (auto p : d->progress) EXPECT_TRUE(p == 0 || p == 1) << p;
    }
}

// A document or video goes to a new file of the media folder, whole or not at all.
TEST_F(FileTransferTest, AFileDownloadGivesTheWholeFileOrNone) {
    std::vector<std::uint8_t> bytes(700 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::string url = upload(bytes, "posts/p1/main/media/post_main_p1_m2_1.jpg");
    ASSERT_FALSE(url.empty());
    std::string forged = url.substr(0, url.find("token=")) + "token=forged";
    std::string missing = url.substr(0, url.find("/o/")) + "/o/demo%2Fnothing?alt=media";
    auto files = [] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(MyHV_DataDownloader::mediaFolder(), ec))
            out.push_back(entry.path().string());
        return out;
    };
    for (const auto& address : {url, forged, missing}) {
        SCOPED_TRACE(address);
        const bool whole = address == url;
        const auto before = files();
        bool done = false;
        std::optional<std::string> path;
        pf::OptError error;
        std::vector<std::int32_t> progress;
        network->downloadFileFromUrl(
            address, "document", "pdf",
            [&](std::optional<std::string> p, pf::OptError e) {
                EXPECT_TRUE(pf::isMainThread());
                path = std::move(p);
                error = std::move(e);
                done = true;
            },
            [&](std::int32_t p) {
                EXPECT_TRUE(pf::isMainThread());
                progress.push_back(p);
            });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(files().size(), before.size() + (whole ? 1 : 0));
        if (!whole) {
            EXPECT_EQ(error, kGeneric);
            EXPECT_FALSE(path);
            continue;
        }
        EXPECT_FALSE(error);
        ASSERT_TRUE(path);
        EXPECT_EQ(std::filesystem::path(*path).parent_path(),
                  std::filesystem::path(MyHV_DataDownloader::mediaFolder()));
        EXPECT_EQ(std::filesystem::path(*path).extension(), ".pdf");
        EXPECT_EQ(pf::readWholeFile(*path), std::string(bytes.begin(), bytes.end()));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

TEST_F(FileTransferTest, UploadWhileDisconnectedFailsAtOnce) {
    backend->setOnline(false);
    ASSERT_TRUE(waitFor([&] { return !network->isConnected(); }));
    bool done = false;
    pf::OptError error;
    network->uploadFileAndGetUrl({1, 2, 3}, "users/u1/details/image/x.jpg",
                                 [&](std::optional<std::string> url, pf::OptError e) {
                                     EXPECT_FALSE(url);
                                     error = e;
                                     done = true;
                                 });
    EXPECT_TRUE(done);
    EXPECT_EQ(error, kGeneric);
}

TEST_F(FileTransferTest, AnErrorStatusIsAFailureNotMedia) {
    std::string url = upload({9, 9, 9}, "posts/p1/main/image/post_main_p1_m1_1.jpg");
    // A wrong download token gets 403 with an error body; a missing object 404.
    std::string forged = url.substr(0, url.find("token=")) + "token=forged";
    std::string missing = url.substr(0, url.find("/o/")) + "/o/demo%2Fnothing?alt=media";
    for (const auto& u : {forged, missing}) {
        Download d;
        download(u, d);
        EXPECT_EQ(d.error, kGeneric) << u;
        EXPECT_FALSE(d.data) << u;
    }
}

TEST_F(FileTransferTest, MissingAddressOrNoServer) {
    for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Download d;
        network->downloadDataFromUrl(
            url,
            [&d](std::optional<MyHV_DataDownloader::Data> data, pf::OptError error) {
                d.data = data;
                d.error = error;
                d.done = true;
            },
            nullptr);
        EXPECT_TRUE(d.done);  // at once
        EXPECT_EQ(d.error, kGeneric);
    }
    EXPECT_TRUE(log.contains("downloadDataFromUrl: url NULL"));

    // A port nobody listens on: the transport's error, no data.
    int port;
    {
        testing_support::LoopbackServer closed;
        ASSERT_TRUE(closed.start());
        port = closed.port();
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/file";
    auto storage = pf::http::allowMediaFrom(address);  // as if the community's storage were there
    Download d;
    download(address, d);
    ASSERT_TRUE(d.error);
    EXPECT_NE(*d.error, kGeneric);
    EXPECT_FALSE(d.data);

    // Anywhere else: never requested, the generic error.
    Download elsewhere;
    download("http://127.0.0.1:" + std::to_string(port) + "0/file", elsewhere);
    EXPECT_EQ(elsewhere.error, kGeneric);
    EXPECT_FALSE(elsewhere.data);
}

TEST_F(FileTransferTest, SimpleDownloadHandsTheBytesToTheMainQueue) {
    std::string url = upload({4, 5, 6}, "conversations/c1/media/media/conversation_media_m1_2.jpg");
    std::optional<std::optional<MyHV_DataDownloader::Data>> got;
    network->downloadDataFromUrl(url, [&](std::optional<MyHV_DataDownloader::Data> data) {
        EXPECT_TRUE(pf::isMainThread());
        got = data;
    });
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    EXPECT_EQ(*got, (MyHV_DataDownloader::Data{4, 5, 6}));
}

TEST(DataDownloaderProgress, NeverDividesByAnUnknownLength) {
    struct Case {
        std::int64_t received, expected;
        std::int32_t progress;
    };
    for (const Case& c : std::vector<Case>{
             {0, -1, 0}, {500, -1, 0}, {0, 0, 0}, {10, 0, 0}, {5, 10, 0}, {9, 10, 0}, {10, 10, 1}, {20, 10, 2}}) {
        EXPECT_EQ(MyHV_DataDownloader::progressValue(c.received, c.expected), c.progress)
            << c.received << "/" << c.expected;
    }
}

}  // namespace
