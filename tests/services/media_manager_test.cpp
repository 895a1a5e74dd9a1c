// The media manager (ids, storage paths, downloads, the refresh rule) and the data manager's
// upload-and-save, against the embedded back end's file server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "http/loopback_server.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Media.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/media_origins.h"
#include "services/MyHV_Media_Manager.h"
#include "services_fixture.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "sync/MyHV_DataDownloader.h"
#include "support/peak_memory.h"
#include "support/test_support.h"

namespace {

using namespace services_testing;
using Bytes = std::vector<std::uint8_t>;

using testing_support::PeakMemory;

// The files of the media folder (partial ones included) and their sizes.
std::map<std::string, std::uintmax_t> mediaFiles() {
    // Keyed by full path, so a caller can take one listing before a download and one after and
    // subtract the first from the second to see what the download left behind.
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    // The error code overload gives an empty range when the folder can't be opened, so a media
    // folder that does not exist yet counts as no files and does not throw.
    for (const auto& entry : std::filesystem::directory_iterator(pf::cachesFolder() + "/media", ec))
        files[entry.path().string()] = entry.file_size();
    return files;
}

TEST(MediaIdsTest, IdsJoinKindAndOwner) {
    EXPECT_EQ(MyHV_Media_Manager::getUser_MediaId("U1"), "user_details_U1");
    EXPECT_EQ(MyHV_Media_Manager::getSection_MediaId("S1"), "section_details_S1");
    EXPECT_EQ(MyHV_Media_Manager::getConversation_MediaId("C1"), "conversation_details_C1");
    EXPECT_EQ(MyHV_Media_Manager::getMessage_MediaId("M1"), "conversation_media_M1");
    EXPECT_EQ(MyHV_Media_Manager::getPost_MediaId("P1", "K1"), "post_main_P1_K1");
    // The reverse of getPost_MediaId: the prefix made of the kind and this post's id is cut off,
    // so post_main_P1_K1 gives K1 for post P1. An id without that prefix comes back unchanged,
    // whether it is already short (K1) or belongs to another post (post_main_P2_K1).
    EXPECT_EQ(MyHV_Media_Manager::getPost_PostMediaId("P1", "post_main_P1_K1"), "K1");
    EXPECT_EQ(MyHV_Media_Manager::getPost_PostMediaId("P1", "K1"), "K1");
    EXPECT_EQ(MyHV_Media_Manager::getPost_PostMediaId("P1", "post_main_P2_K1"), "post_main_P2_K1");
}

TEST(MediaIdsTest, PathsFollowTheOwnerAndEndInJpg) {
    // Each path is an optional, since the builders can refuse an id. The expected text is the part
    // before the number that ends the file name. Images and thumbnails of one owner differ in the
    // folder, not in the name's prefix.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {MyHV_Media_Manager::getUser_MediaPath_Image("U1"), "users/U1/details/image/user_details_U1_"},
        {MyHV_Media_Manager::getUser_MediaPath_Thumbnail("U1"), "users/U1/details/thumbnail/user_details_U1_"},
        {MyHV_Media_Manager::getConversation_MediaPath_Image("C1"),
         "conversations/C1/details/image/conversation_details_C1_"},
        {MyHV_Media_Manager::getConversation_MediaPath_Thumbnail("C1"),
         "conversations/C1/details/thumbnail/conversation_details_C1_"},
        {MyHV_Media_Manager::getPost_MediaPath_Data("P1", "K1"), "posts/P1/main/media/post_main_P1_K1_"},
        {MyHV_Media_Manager::getPost_MediaPath_Thumbnail("P1", "K1"), "posts/P1/main/thumbnail/post_main_P1_K1_"},
        {MyHV_Media_Manager::getMessage_MediaPath_Data("M1", "C1"),
         "conversations/C1/media/media/conversation_media_M1_"},
        {MyHV_Media_Manager::getMessage_MediaPath_Thumbnail("M1", "C1"),
         "conversations/C1/media/thumbnail/conversation_media_M1_"},
    };
    for (const auto& [path, prefix] : cases) {
        ASSERT_TRUE(path) << prefix;
        // regex_match has to cover the whole path, so after the prefix come 13 or more digits and
        // .jpg with nothing before or behind. The prefixes hold just letters, digits, slashes and
        // underscores, which stand for themselves in the pattern.
        EXPECT_TRUE(std::regex_match(*path, std::regex(prefix + "[0-9]{13,}\\.jpg"))) << *path;
    }
}

TEST(MediaIdsTest, PathsWithAnEmptyOrUnsafeIdAreRefused) {
    // The ids become folder and file names, so one with a slash or a dot could point outside its
    // owner's folder. Builders that take two ids are tried with the bad one in either place, since
    // one good id must not let the other through.
    for (const std::string bad : {"", "a/b", "..", "a.b", "a#b", "a$b", "a[b", "a]b", "a\nb"}) {
        EXPECT_FALSE(MyHV_Media_Manager::getUser_MediaPath_Image(bad)) << bad;
        EXPECT_FALSE(MyHV_Media_Manager::getConversation_MediaPath_Thumbnail(bad)) << bad;
        EXPECT_FALSE(MyHV_Media_Manager::getPost_MediaPath_Data("P1", bad)) << bad;
        EXPECT_FALSE(MyHV_Media_Manager::getPost_MediaPath_Data(bad, "K1")) << bad;
        EXPECT_FALSE(MyHV_Media_Manager::getMessage_MediaPath_Thumbnail("M1", bad)) << bad;
        EXPECT_FALSE(MyHV_Media_Manager::getMessage_MediaPath_Data(bad, "C1")) << bad;
    }
}

class MediaManagerTest : public ServicesFixture {
protected:
    // The base set-up comes first because signing in needs the back end it starts. signIn answers
    // with an error or nothing, so ASSERT_FALSE means signed in. The manager is fetched after that
    // and shared by the tests of this class and of those derived from it.
    void SetUp() override {
        ServicesFixture::SetUp();
        ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
        media = MyPendrake::dataManager()->mediaManager();
    }
    // A stored file on the back end's file server; its download address.
    std::string storedFile(const std::string& path, const Bytes& bytes) {
        // Puts the object straight into the storage service, so no upload code of the app takes
        // part. The path therefore has to carry the demo root itself, and the object is typed
        // image/jpeg whatever its bytes are.
        auto& storage = server->services().storage();
        auto put = storage.putObject(storage.defaultBucket(), path, bytes, "image/jpeg");
        EXPECT_TRUE(put);
        return server->services().downloadUrl(*put);
    }
    void storeRow(const MyHV_Media& row) { MyPendrake::dbManager()->mediaDBManager()->insertUpdateMedia(row); }
    // Builds a row in memory with both parts marked as still to be downloaded. Nothing reaches the
    // store until a test passes it to storeRow, and an empty address stands for a part that has
    // nothing to fetch.
    std::shared_ptr<MyHV_Media> row(const std::string& id, const std::string& dataUrl, const std::string& thumbUrl) {
        auto m = std::make_shared<MyHV_Media>();
        m->setMediaId(id);
        m->setData_url(dataUrl);
        m->setThumbnail_url(thumbUrl);
        m->setDataNotValid();
        m->setThumbnailNotValid();
        return m;
    }

    std::shared_ptr<MyHV_Media_Manager> media;
    const Bytes picture = {0x89, 'P', 'N', 'G', 1, 2, 3, 4};
};

TEST_F(MediaManagerTest, AThumbnailDownloadFillsTheCallersRowStoresItAndAnnouncesIt) {
    auto url = storedFile("demo/users/U1/details/thumbnail/user_details_U1_1.jpg", picture);
    storeRow(*row("user_details_U1", "", url));
    // Read back from the store, so the test has a caller's row to watch. The checks below look at
    // this object and at a fresh getMedia separately, because the download has to update both.
    auto item = media->getMedia("user_details_U1");
    ASSERT_TRUE(item);
    EventRecorder events({MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED});

    // Counts the logged calls by name and by thread: true asks for calls made on the main thread,
    // false for calls made off it.
    testing_support::LogCapture log;
    Answer<pf::OptError> answer;
    std::atomic<bool> answeredOnMain{false};
    auto callback = answer.callback();
    media->checkAndDownloadMediaOnlyThumbnail(
        item,
        [&, callback](pf::OptError e) {
            // Noted before the answer is passed on, because wait() may return as soon as callback
            // runs and the test then reads the flag.
            answeredOnMain = pf::isMainThread();
            callback(e);
        },
        {});
    // The id has to count as in download by the time the call returns, not when the first bytes
    // come, or a second request made right after it would not see the first.
    EXPECT_TRUE(media->isAlreadyInDownload("user_details_U1"));
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(std::get<0>(answer.at(0)));
    // Stored off the main thread (there the window waited for the store's writer), answered on it.
    EXPECT_EQ(log.callsOf("MyHV_Media_DBManager:insertDownloadedParts", true), 0);
    EXPECT_EQ(log.callsOf("MyHV_Media_DBManager:insertDownloadedParts", false), 1);
    EXPECT_TRUE(answeredOnMain);
    EXPECT_TRUE(item->isThumbnailValid());
    EXPECT_EQ(*item->thumbnail_data(), picture);
    // The data part had no address and was not asked for, so a finished thumbnail must not mark
    // the whole row valid.
    EXPECT_FALSE(item->isDataValid());
    EXPECT_TRUE(media->getMedia("user_details_U1")->isThumbnailValid());
    EXPECT_FALSE(media->isAlreadyInDownload("user_details_U1"));
    ASSERT_EQ(events.count(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED), 1u);
    EXPECT_EQ(events.events()[0].userInfo, (pf::Json{{"MyHV_EVENT_USERINFO_MEDIA_ID", "user_details_U1"}}));
}

TEST_F(MediaManagerTest, ADataDownloadOfAMissingFileFailsWithCode0AndLeavesTheRow) {
    auto url = storedFile("demo/posts/P1/main/media/post_main_P1_K1_1.jpg", picture);
    auto missing = url;
    // The replaced name is 17 characters long and differs in its last digit alone, so the address
    // still leads to the same file server but names an object that was never stored. The name has
    // just letters, digits and underscores, so it reads the same inside an address.
    missing.replace(missing.find("post_main_P1_K1_1"), 17, "post_main_P1_K1_9");
    auto item = row("post_main_P1_K1", missing, "");
    // Old bytes under a not valid status, as a row has after its address changed. They are what
    // the screen can still show, so a failed download must leave them in the caller's row and in
    // the store.
    item->setData(MyHV_Media::makeBytes({9, 9}));
    storeRow(*item);
    EventRecorder events({MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED});

    Answer<pf::OptError> answer;
    media->checkAndDownloadMediaOnlyData(item, answer.callback(), {});
    ASSERT_TRUE(answer.wait());
    auto error = std::get<0>(answer.at(0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->domain, "");
    EXPECT_FALSE(item->isDataValid());
    EXPECT_EQ(*item->data(), (Bytes{9, 9}));
    EXPECT_EQ(*media->getMedia("post_main_P1_K1")->data(), (Bytes{9, 9}));
    // An event that must not come can't be waited for, so the test lets pending work run out
    // before it counts none.
    settle();
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED), 0u);
}

TEST_F(MediaManagerTest, AnEmptyAddressDownloadsNothingAndDoesNotAnswer) {
    int answers = 0;
    // The words null and NULL arrive as text in place of an address and are treated like an empty
    // one. With three addresses and three calls each, nine requests are made and none may answer,
    // so a caller can't rely on the callback to end a waiting state.
    for (const char* address : {"", "null", "NULL"}) {
        auto item = row("conversation_media_M1", address, address);
        media->checkAndDownloadMediaOnlyThumbnail(item, [&](pf::OptError) { ++answers; }, {});
        media->checkAndDownloadMediaOnlyData(item, [&](pf::OptError) { ++answers; }, {});
        media->checkAndDownloadMedia(item, [&](pf::OptError) { ++answers; }, {});
    }
    settle();
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(media->isAlreadyInDownload("conversation_media_M1"));
}

// Cells ask for a row's thumbnail each time they show: requests for one id and address share one download
// (the others wait for it), and each caller's row is filled.
TEST_F(MediaManagerTest, TwoRequestsForOneRowShareOneDownload) {
    // Atomic because the route's handler runs on a thread of the server while the test reads the
    // count on its own.
    std::atomic<int> hits{0};
    auto& http = server->services().httpServer();
    auto route = http.addRoute("GET", "/counted/thumbnail.png", [&](const backend::HttpRequest&) {
        ++hits;
        backend::HttpResponse answer;
        answer.contentType = "image/png";
        answer.body.assign(picture.begin(), picture.end());
        return answer;
    });
    // Served as if the community's storage were there (only its download routes are media otherwise).
    auto files = pf::http::allowMediaFrom(server->services().baseUrl() + "/counted/");
    storeRow(*row("conversation_media_M1", "", server->services().baseUrl() + "/counted/thumbnail.png"));
    EventRecorder events({MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED});
    Answer<pf::OptError> answer;
    // Two reads of the same stored row, as two cells would make. Both must end up filled although
    // a single download runs, so the second request can't simply be dropped.
    auto first = media->getMedia("conversation_media_M1");
    auto second = media->getMedia("conversation_media_M1");
    media->checkAndDownloadMediaOnlyThumbnail(first, answer.callback(), {});
    media->checkAndDownloadMediaOnlyThumbnail(second, answer.callback(), {});
    // Waits for two answers: the request that joined the running download is answered as well as
    // the one that started it.
    ASSERT_TRUE(answer.wait(2));
    EXPECT_EQ(hits.load(), 1);
    EXPECT_TRUE(first->isThumbnailValid() && second->isThumbnailValid());
    EXPECT_EQ(*second->thumbnail_data(), picture);
    // Sharing joins the fetch, not the announcements: one hit on the server, but one event for
    // each of the two requests.
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED), 2u);
    EXPECT_FALSE(media->isAlreadyInDownload("conversation_media_M1"));
    // The handler refers to the test's own hits counter, so the route is taken away before that
    // counter goes out of scope.
    http.removeRoute(route);
}

// Any member names what the others' apps fetch without a tap: what a part may weigh follows its kind. Past
// it (announced, or counted as it comes) the download stops and its bytes are dropped: the row keeps its
// placeholder and the caller gets code 0.
TEST_F(MediaManagerTest, EachPartIsCappedByItsKind) {
    // One byte over the thumbnail cap. The same file is refused as a thumbnail (T1) and taken as
    // the data of a picture (T2) and of a document (T3), which shows that the cap depends on the
    // part and not on the file.
    const Bytes big(MyHV_DataDownloader::kMaxThumbnailBytes + 1, 7);
    const auto bigUrl = storedFile("demo/conversations/C1/media/media/conversation_media_M7_1.jpg", big);
    // A picture that announces 300 MiB of endless zeros.
    auto& http = server->services().httpServer();
    auto route = http.addRoute("GET", "/endless/thumbnail.png", [](const backend::HttpRequest&) {
        backend::HttpResponse answer;
        answer.contentType = "image/png";
        answer.filePath = "/dev/zero";
        // 300 << 20 is 314572800 bytes. The size is stated by hand because the device has no
        // length of its own and would go on giving zeros.
        answer.fileSize = std::int64_t{300} << 20;
        return answer;
    });
    const auto endless = server->services().baseUrl() + "/endless/thumbnail.png";
    auto files = pf::http::allowMediaFrom(endless);  // as if the community's storage were there
    struct Case {
        const char* id;
        const char* type;
        std::string url;
        bool thumbnail;
        bool taken;
    };
    const Case cases[] = {
        {"conversation_media_T1", "PDF", bigUrl, true, false},  // a thumbnail past a few MiB
        {"conversation_media_T2", "IMAGE", bigUrl, false, true},
        {"conversation_media_T3", "PDF", bigUrl, false, true},
        {"conversation_media_T4", "IMAGE", endless, true, false},
        {"conversation_media_T5", "IMAGE", endless, false, false},
        {"conversation_media_T6", "PDF", endless, false, false},
    };
    for (const auto& c : cases) {
        // Only the part under test gets an address, so the answer and the stored status can't come
        // from the other part.
        auto item = row(c.id, c.thumbnail ? "" : c.url, c.thumbnail ? c.url : "");
        item->setMedia_type(c.type);
        storeRow(*item);
        Answer<pf::OptError> answer;
        if (c.thumbnail)
            media->checkAndDownloadMediaOnlyThumbnail(item, answer.callback(), {});
        else
            media->checkAndDownloadMediaOnlyData(item, answer.callback(), {});
        ASSERT_TRUE(answer.wait()) << c.id;
        // No error means the part was taken, hence the negation: taken is true exactly when the
        // answer carries nothing.
        EXPECT_EQ(!std::get<0>(answer.at(0)), c.taken) << c.id;
        auto stored = media->getMedia(c.id);
        EXPECT_EQ(c.thumbnail ? stored->isThumbnailValid() : stored->isDataValid(), c.taken) << c.id;
        if (!c.taken) {
            EXPECT_FALSE(c.thumbnail ? stored->thumbnail_data() : stored->data()) << c.id;
        }
    }
    http.removeRoute(route);
}

// Any member can send a document or a video: it is written to a file of the media folder as it arrives,
// never held whole in memory, within the file cap (announced, or counted as it comes); past the cap nothing
// is left in the folder and the row keeps its placeholder.
TEST_F(MediaManagerTest, ADocumentOrVideoGoesToAFileNotIntoMemory) {
    // 80 << 20 is 83886080 bytes. That is well above the 32 MiB of memory growth allowed below, so
    // a download that kept the whole document in memory would show, yet it is under the file cap
    // and has to succeed.
    constexpr std::size_t kDocumentBytes = std::size_t{80} << 20;
    auto& http = server->services().httpServer();
    // Makes a handler for a body of the given size. The size is captured by value because the
    // handler runs later, on a server thread, after this call has returned.
    auto zeros = [](std::int64_t size) {
        return [size](const backend::HttpRequest&) {
            backend::HttpResponse answer;
            answer.contentType = "application/octet-stream";
            answer.filePath = "/dev/zero";
            answer.fileSize = size;
            return answer;
        };
    };
    auto document = http.addRoute("GET", "/files/document.pdf", zeros(std::int64_t(kDocumentBytes)));
    auto announced = http.addRoute("GET", "/files/endless.mov", zeros(std::int64_t{300} << 20));
    // No length announced: counted as it comes.
    testing_support::LoopbackServer unannounced;
    unannounced.server().Get("/endless.pdf", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block(std::size_t{1} << 20, '\0');
            // Sends one block of 1 MiB for each call and returns false once the offset reaches 300
            // MiB, which ends the transfer after 300 blocks. The downloader has to give up before
            // that, by its own count, since the response states no length.
            return offset < (std::size_t{300} << 20) && sink.write(block.data(), block.size());
        });
    });
    ASSERT_TRUE(unannounced.start());
    auto allowed = pf::http::allowMediaFrom(unannounced.url("/"));
    const auto base = server->services().baseUrl();
    auto files = pf::http::allowMediaFrom(base + "/files/");  // as if the community's storage were there
    struct Case {
        const char* id;
        const char* type;
        std::string url;
        bool taken;
    };
    const Case cases[] = {
        {"conversation_media_F1", "PDF", base + "/files/document.pdf", true},
        {"conversation_media_F2", "VIDEO", base + "/files/endless.mov", false},
        {"conversation_media_F3", "PDF", unannounced.url("/endless.pdf"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto item = row(c.id, c.url, "");
        item->setMedia_type(c.type);
        storeRow(*item);
        // Taken for each case, because the document saved by the first one stays in the folder and
        // must not be counted as left behind by the next.
        const auto before = mediaFiles();
        Answer<pf::OptError> answer;
        // Created right before the request, so that what the test allocated earlier is not counted
        // as growth.
        PeakMemory memory;
        media->checkAndDownloadMediaOnlyData(item, answer.callback(), {});
        // Hundreds of megabytes over loopback: slow in a sanitizer build on a loaded machine.
        ASSERT_TRUE(answer.wait(1, std::chrono::minutes(3)));
        // Read as soon as the answer is in, before the store and the folder are looked at, so the
        // figure covers the download and little else.
        const std::size_t growth = memory.growth();
        // Resident memory does not tell the same in each kind of build, so the limit is checked
        // just where the support code says the figure can be trusted. The other checks run
        // everywhere.
        if (testing_support::kResidentGrowthIsMeaningful) {
            EXPECT_LT(growth, std::size_t{32} << 20);
        }
        EXPECT_EQ(!std::get<0>(answer.at(0)), c.taken);
        auto stored = media->getMedia(c.id);
        EXPECT_EQ(stored->isDataValid(), c.taken);
        EXPECT_FALSE(stored->data()) << "no bytes in memory or in the store";
        auto after = mediaFiles();
        // What remains are files made by this download. For a taken file that must be one with the
        // full size, so no partial file may stay beside it. For a refused one nothing may remain.
        for (const auto& [path, size] : before) after.erase(path);
        if (c.taken) {
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after.begin()->second, kDocumentBytes);
            EXPECT_EQ(std::filesystem::path(after.begin()->first).extension(), ".pdf");
        } else {
            // The message is evaluated only when the check fails, so begin() is not read on an
            // empty map.
            EXPECT_TRUE(after.empty()) << after.begin()->first;
        }
    }
    http.removeRoute(document);
    http.removeRoute(announced);
}

TEST_F(MediaManagerTest, BothPartsDownloadThumbnailThenDataWithOneEvent) {
    auto thumb = storedFile("demo/posts/P1/main/thumbnail/post_main_P1_K2_1.jpg", picture);
    auto data = storedFile("demo/posts/P1/main/media/post_main_P1_K2_1.jpg", Bytes{1, 2, 3});
    // The row is given no media type. The server sends the data as image/jpeg, but that header
    // does not make it a picture for the store: the bytes still go to a file.
    auto item = row("post_main_P1_K2", data, thumb);
    storeRow(*item);
    EventRecorder events({MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED});
    Answer<pf::OptError> answer;
    media->checkAndDownloadMedia(item, answer.callback(), {});
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(std::get<0>(answer.at(0)));
    EXPECT_TRUE(item->isThumbnailValid());
    EXPECT_TRUE(item->isDataValid());
    // Not a picture: the data is a file of the media folder.
    auto stored = media->getMedia("post_main_P1_K2");
    EXPECT_FALSE(stored->data());
    ASSERT_TRUE(stored->data_file().is_string());
    EXPECT_EQ(pf::readWholeFile(stored->data_file().get<std::string>()), std::string("\x01\x02\x03"));
    // One event for the row, although two parts were fetched: listeners hear of the finished row
    // and not of each part.
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_MEDIA_DATA_DOWNLOADED), 1u);
}

// A message's and a profile's pictures and files named by another member are fetched from the community's
// storage only: an address elsewhere (here a server on this machine) is never requested.
TEST_F(MediaManagerTest, MediaOffTheCommunitysStorageIsNeverRequested) {
    std::atomic<int> requests = 0;
    testing_support::LoopbackServer outside;
    // The pattern matches any path, so a request for either part of either row would be counted.
    outside.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("\x89PNG", "image/png");
    });
    // One request per connection, so no idle connection stays open on this server.
    outside.server().set_keep_alive_max_count(1);
    ASSERT_TRUE(outside.start());
    for (const char* id : {"conversation_media_M9", "user_details_U9"}) {
        SCOPED_TRACE(id);
        auto item = row(id, outside.url(std::string("/data/") + id), outside.url(std::string("/thumb/") + id));
        storeRow(*item);
        Answer<pf::OptError> answer;
        media->checkAndDownloadMedia(item, answer.callback(), {});
        ASSERT_TRUE(answer.wait());
        // A refused address still answers, with an error, unlike an empty one, which gives no
        // answer. A caller waiting for this row is therefore released.
        EXPECT_TRUE(std::get<0>(answer.at(0)));
        EXPECT_FALSE(item->isThumbnailValid() || item->isDataValid());
    }
    // Stored through the storage service: shown.
    auto stored = row("conversation_media_M8", "", storedFile("demo/conversations/C1/media/thumbnail/m8.jpg", picture));
    Answer<pf::OptError> answer;
    // This row was not put into the store first. The download works from the row it is handed and
    // fills it all the same.
    media->checkAndDownloadMediaOnlyThumbnail(stored, answer.callback(), {});
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(std::get<0>(answer.at(0)));
    EXPECT_EQ(*stored->thumbnail_data(), picture);
    // Checked at the very end, so it covers both rows and both of their parts.
    EXPECT_EQ(requests.load(), 0);
}

// A record that names a new picture while the old one is still downloading: the old picture's bytes are
// neither stored nor handed to the caller; the new picture is fetched and is what the caller is told of.
TEST_F(MediaManagerTest, ADownloadFinishedAfterTheAddressChangedEndsWithTheNewPicture) {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool letGo = false;
    const Bytes newPicture = {0x89, 'P', 'N', 'G', 9, 8, 7, 6};
    auto& http = server->services().httpServer();
    // Stands in for a slow server. The handler reports that it was asked, then waits until letGo
    // is set. The wait gives up the mutex, so the test can take it to see asked and to set letGo.
    // Addresses below /held/b/ get the new picture, the others the old one.
    auto route = http.addRoute("GET", "/held/(.*)", [&](const backend::HttpRequest& request) {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
        backend::HttpResponse answer;
        answer.contentType = "image/png";
        const Bytes& bytes = request.path.find("/held/b/") != std::string::npos ? newPicture : picture;
        answer.body.assign(bytes.begin(), bytes.end());
        return answer;
    });
    auto files = pf::http::allowMediaFrom(server->services().baseUrl() + "/held/");
    // A shared_ptr built with a deleter calls it even for a null pointer, so this runs at the end
    // of the scope, also when an ASSERT leaves the test early. Without it a handler could wait for
    // ever. It is declared after the mutex and the condition, so it is destroyed before them.
    std::shared_ptr<void> letGoAtTheEnd(nullptr, [&](void*) {
        std::lock_guard lock(mutex);
        letGo = true;
        changed.notify_all();
    });
    const std::string a = server->services().baseUrl() + "/held/a", b = server->services().baseUrl() + "/held/b";
    enum class Part { Thumbnail, Data, Both };
    const std::pair<const char*, Part> cases[] = {
        {"thumbnail", Part::Thumbnail}, {"data", Part::Data}, {"both", Part::Both}};
    int n = 0;
    for (const auto& [what, part] : cases) {
        SCOPED_TRACE(what);
        const std::string id = "section_details_H" + std::to_string(n++);
        auto item = row(id, a + "/data", a + "/thumb");
        item->setMedia_type("IMAGE");
        storeRow(*item);
        {
            // Reset before the request goes out: letGo is still true from the case before, and the
            // handler would then answer at once without overlapping the refresh.
            std::lock_guard lock(mutex);
            asked = 0;
            letGo = false;
        }
        Answer<pf::OptError> answer;
        if (part == Part::Thumbnail) media->checkAndDownloadMediaOnlyThumbnail(item, answer.callback(), {});
        if (part == Part::Data) media->checkAndDownloadMediaOnlyData(item, answer.callback(), {});
        if (part == Part::Both) media->checkAndDownloadMedia(item, answer.callback(), {});
        {
            std::unique_lock lock(mutex);
            // Goes on once the server holds a request, so the address is certain to change during
            // the download and not before it.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked > 0; }));
        }
        MyHV_Media_Manager::RowFields fields;
        fields.dataUrl = b + "/data";
        fields.thumbnailUrl = b + "/thumb";
        fields.mediaTypeOfNewRow = "IMAGE";
        // Changes the stored row while the caller's item still carries the old addresses. When the
        // held bytes arrive, the manager has to compare against the store to notice that they are
        // out of date.
        media->refreshMediaRow(id, fields);
        {
            std::lock_guard lock(mutex);
            // Stays true for the rest of the case, so the second fetch, for the new address, is
            // not held up.
            letGo = true;
            changed.notify_all();
        }
        ASSERT_TRUE(answer.wait());
        // The caller is not told that the first download was overtaken. It gets an answer without
        // an error after the new picture is in.
        EXPECT_FALSE(std::get<0>(answer.at(0)));
        const bool thumbnail = part != Part::Data, data = part != Part::Thumbnail;
        // The caller's copy, which its screen draws, holds the new picture.
        EXPECT_EQ(item->thumbnail_url(), b + "/thumb");
        EXPECT_EQ(item->data_url(), b + "/data");
        if (thumbnail) {
            EXPECT_TRUE(item->isThumbnailValid());
            EXPECT_TRUE(item->thumbnail_data() && *item->thumbnail_data() == newPicture);
        }
        if (data) {
            EXPECT_TRUE(item->isDataValid());
            EXPECT_TRUE(item->data() && *item->data() == newPicture);
        }
        auto stored = media->getMedia(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->thumbnail_url(), b + "/thumb");
        EXPECT_EQ(stored->data_url(), b + "/data");
        // A part that was not asked for stays not valid: the overtaken download fetches again what
        // the caller wanted and no more. Both addresses are the new ones in any case.
        EXPECT_EQ(stored->isThumbnailValid(), thumbnail);
        EXPECT_EQ(stored->isDataValid(), data);
        EXPECT_FALSE(stored->thumbnail_data() && *stored->thumbnail_data() == picture) << "the old picture is not stored";
        EXPECT_FALSE(stored->data() && *stored->data() == picture) << "the old picture is not stored";
        if (thumbnail) {
            EXPECT_TRUE(stored->thumbnail_data() && *stored->thumbnail_data() == newPicture);
        }
        if (data) {
            EXPECT_TRUE(stored->data() && *stored->data() == newPicture);
        }
    }
    http.removeRoute(route);
}

TEST_F(MediaManagerTest, TheRefreshRuleMarksOnlyThePartsWhoseAddressChanged) {
    struct Case {
        pf::Json storedData, storedThumb, newData, newThumb;
        bool dataValid, thumbValid;
    };
    // A part stays valid when its stored and new addresses are equal and not null. Two empty texts
    // are equal, so the fifth row keeps both parts. Null against null in the sixth row still marks
    // the data, while t1 against t1 keeps the thumbnail.
    const Case cases[] = {
        {"d1", "t1", "d1", "t1", true, true},
        {"d1", "t1", "d1", "t2", true, false},
        {"d1", "t1", "d2", "t1", false, true},
        {"d1", "t1", "d2", "t2", false, false},
        {"", "", "", "", true, true},
        {nullptr, "t1", nullptr, "t1", false, true},
        {"d1", "t1", nullptr, "t1", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "user_details_R" + std::to_string(n++);
        MyHV_Media stored;
        stored.setMediaId(id);
        stored.setData_url(c.storedData);
        stored.setThumbnail_url(c.storedThumb);
        // Gives the row bytes and a valid status for both parts, so a part found not valid
        // afterwards was marked by the refresh.
        stored.setNewData(Bytes{1});
        stored.setNewThumbnail(Bytes{2});
        storeRow(stored);

        MyHV_Media_Manager::RowFields fields;
        fields.dataUrl = c.newData;
        fields.thumbnailUrl = c.newThumb;
        fields.timestampUpdate = 1234;
        fields.mediaTypeOfNewRow = "IMAGE";
        media->refreshMediaRow(id, fields);
        auto after = media->getMedia(id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->isDataValid(), c.dataValid) << id;
        EXPECT_EQ(after->isThumbnailValid(), c.thumbValid) << id;
        EXPECT_EQ(*after->data(), Bytes{1}) << id;  // the old bytes stay until downloaded again
        // The time is written in each case, also in the first, where neither address changed.
        EXPECT_EQ(after->timestamp_update(), 1234) << id;
    }

    // A new row: both parts not valid, no bytes, the addresses and the new-row type.
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = "d";
    fields.thumbnailUrl = "t";
    fields.mediaTypeOfNewRow = "IMAGE";
    // No row with this id exists yet, so the refresh has to create one. This is where the type for
    // new rows takes effect.
    media->refreshMediaRow("user_details_NEW", fields);
    auto fresh = media->getMedia("user_details_NEW");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->data_status(), "DATA_NOT_VALID");
    EXPECT_EQ(fresh->thumbnail_data_status(), "DATA_NOT_VALID");
    EXPECT_EQ(fresh->data_url(), "d");
    EXPECT_EQ(fresh->thumbnail_url(), "t");
    EXPECT_EQ(fresh->media_type(), "IMAGE");
    EXPECT_FALSE(fresh->data());
}

class UploadSaveTest : public MediaManagerTest {
protected:
    using Result = std::tuple<std::optional<std::string>, std::optional<std::string>, pf::OptError>;
    Result upload(const std::string& id, const Bytes& data, const Bytes& thumb, bool wait = true) {
        Answer<std::optional<std::string>, std::optional<std::string>, pf::OptError> answer;
        MyPendrake::dataManager()->uploadSaveNewMedia(
            id, "IMAGE", data, thumb, MyHV_Media_Manager::getUser_MediaPath_Image(kAnnaId),
            MyHV_Media_Manager::getUser_MediaPath_Thumbnail(kAnnaId), answer.callback());
        // With wait false the answer must already be there when the call returns, which is how an
        // upload without a connection is refused. Otherwise the helper waits for the server.
        // Either way the first answer is handed back.
        if (!wait) {
            EXPECT_EQ(answer.size(), 1u);  // answered before returning
        } else {
            EXPECT_TRUE(answer.wait());
        }
        return answer.at(0);
    }
    std::string id = MyHV_Media_Manager::getUser_MediaId(kAnnaId);
};

TEST_F(UploadSaveTest, UploadsThumbnailAndDataAndStoresBothAddresses) {
    auto [dataUrl, thumbUrl, error] = upload(id, Bytes{1, 2, 3}, picture);
    ASSERT_FALSE(error);
    ASSERT_TRUE(dataUrl && thumbUrl);
    auto stored = media->getMedia(id);
    EXPECT_EQ(stored->data_url(), *dataUrl);
    EXPECT_EQ(stored->thumbnail_url(), *thumbUrl);
    EXPECT_TRUE(stored->isDataValid() && stored->isThumbnailValid());
    EXPECT_EQ(stored->media_type(), "IMAGE");
    EXPECT_EQ(*stored->data(), (Bytes{1, 2, 3}));
    // The objects are at the paths below the root.
    auto objects = server->services().storage().listObjects();
    int found = 0;
    // rfind with position 0 is a test for the beginning of the path, and its result adds 0 or 1.
    // Image and thumbnail lie in different folders below details, so both count and make 2. The
    // paths were built without the demo root, which the upload puts in front.
    for (const auto& o : objects) found += o.path.rfind("demo/users/demoAnnaRossi/details/", 0) == 0;
    EXPECT_EQ(found, 2);
}

TEST_F(UploadSaveTest, WhileOfflineANewRowKeepsItsBytesWithoutAddresses) {
    auto objectsBefore = server->services().storage().listObjects().size();  // the demo data's files
    MyPendrake::database()->goOffline();
    // Going offline takes effect a little later. An upload started before the network manager has
    // noticed would not be refused at once, which the helper checks with wait set to false.
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    auto [dataUrl, thumbUrl, error] = upload(id, Bytes{1, 2, 3}, picture, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_FALSE(dataUrl || thumbUrl);
    auto stored = media->getMedia(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isDataValid());
    // The address is null and not an empty text. The refresh rule tells the two apart: null counts
    // as changed, so a later refresh marks the part for download.
    EXPECT_TRUE(stored->data_url().is_null());
    EXPECT_EQ(server->services().storage().listObjects().size(), objectsBefore);
    MyPendrake::database()->goOnline();
}

TEST_F(UploadSaveTest, AFailedUploadPutsAnExistingRowBackAsItWas) {
    auto [firstData, firstThumb, firstError] = upload(id, Bytes{1, 1}, picture);
    ASSERT_FALSE(firstError);
    MyPendrake::database()->goOffline();
    ASSERT_TRUE(waitFor([] { return !MyPendrake::networkManager()->isConnected(); }));
    // Both byte strings differ from those of the first upload, so leftovers of the failed one
    // would show. Unlike a new row, which keeps the bytes it was given, a row that existed before
    // gets its old bytes, addresses and status back.
    auto [dataUrl, thumbUrl, error] = upload(id, Bytes{2, 2}, Bytes{3, 3}, false);
    ASSERT_TRUE(error);
    auto stored = media->getMedia(id);
    EXPECT_EQ(stored->data_url(), *firstData);
    EXPECT_EQ(stored->thumbnail_url(), *firstThumb);
    EXPECT_EQ(*stored->data(), (Bytes{1, 1}));
    EXPECT_EQ(*stored->thumbnail_data(), picture);
    EXPECT_TRUE(stored->isDataValid());
    MyPendrake::database()->goOnline();
}

// Holds the back end's answer to an upload whose path contains a mark until the test lets it go, so that
// uploads of one media id can be made to overlap and end in a chosen order.
class UploadGate {
public:
    explicit UploadGate(backend::StorageService& storage) {
        // The hook shares the state and does not hold the gate itself, because it stays with the
        // storage service and may still be called after the gate is gone. The condition is looked
        // at before any waiting, so an upload whose path holds no mark passes straight through.
        storage.addFinalizeHook([state = state_](const backend::ObjectMetadata& meta) {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] {
                for (const auto& mark : state->held)
                    if (meta.path.find(mark) != std::string::npos) return false;
                return true;
            });
        });
    }
    // Frees whatever is still held, so that no thread of the back end is left waiting on a gate
    // nobody can open.
    ~UploadGate() { release(""); }
    void hold(const std::string& mark) {
        std::lock_guard lock(state_->mutex);
        state_->held.insert(mark);
    }
    // An empty mark lets every held upload go.
    void release(const std::string& mark) {
        {
            std::lock_guard lock(state_->mutex);
            if (mark.empty()) {
                state_->held.clear();
            } else {
                state_->held.erase(mark);
            }
        }
        // Wakes all the waiting uploads, since they may wait for different marks. Each one checks
        // its own path again and goes back to waiting if its mark is still held.
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> held;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class OverlappingUploadsTest : public UploadSaveTest {
protected:
    using Pending = Answer<std::optional<std::string>, std::optional<std::string>, pf::OptError>;
    // An upload of the new picture whose thumbnail is held back under the mark; its data path is refused by
    // the file server when it is to fail.
    void start(Pending& answer, const std::string& mark, bool fails) {
        // The mark must be in place before the upload starts, or the server could answer before
        // the gate closes.
        gate->hold(mark);
        // The mark is in the thumbnail's path and, for an upload meant to succeed, in the data's
        // path too, so both are held. A failing upload gets a data name of 1100 letters x without
        // the mark, so the gate does not hold that part and only the thumbnail keeps the upload
        // open.
        const std::string folder = std::string("users/") + kAnnaId + "/details/";
        MyPendrake::dataManager()->uploadSaveNewMedia(
            id, "IMAGE", newData, picture, folder + (fails ? std::string(1100, 'x') : "image/" + mark + ".jpg"),
            folder + "thumbnail/" + mark + ".jpg", answer.callback());
    }
    void finish(Pending& answer, const std::string& mark) {
        gate->release(mark);
        ASSERT_TRUE(answer.wait());
    }

    void TearDown() override {
        // Has to come before the base class takes the back end down, because a held upload keeps
        // one of its threads waiting.
        gate.reset();  // lets any held upload go
        UploadSaveTest::TearDown();
    }
    void SetUp() override {
        UploadSaveTest::SetUp();
        gate = std::make_unique<UploadGate>(server->services().storage());
        // Gives the row a saved state to fall back to, with the data 1, 1 and a known address. The
        // new gate holds no mark yet, so this upload is not stopped.
        auto [dataUrl, thumbUrl, error] = upload(id, Bytes{1, 1}, picture);
        ASSERT_FALSE(error);
        before = *dataUrl;
    }
    std::string before;
    // The same picture picked twice.
    const Bytes newData = {7, 7, 7};
    std::unique_ptr<UploadGate> gate;
};

TEST_F(OverlappingUploadsTest, TheRowIsSettledByTheUploadsOutcomesWhateverTheirOrder) {
    enum Expected { Before, First, Second };
    struct Case {
        const char* name;
        bool firstFails;
        bool secondFails;
        bool firstEndsFirst;
        Expected row;
    };
    // The row ends with the later started of the uploads that succeeded, whichever finished last.
    // If the second succeeds it wins in either order. If it alone fails, the first one's result
    // stands. If both fail, the row goes back to what it was before the first, not to the unsent
    // picture that the second found there.
    const Case cases[] = {
        {"failed first upload ends after the second was saved", true, false, false, Second},
        {"failed first upload ends before the second is saved", true, false, true, Second},
        {"saved first upload, failed second ends last", false, true, true, First},
        {"both fail, first ends first", true, true, true, Before},
        {"both fail, second ends first", true, true, false, Before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pending first;
        Pending second;
        start(first, "first", c.firstFails);
        start(second, "second", c.secondFails);
        // Both uploads are still held here, so the row shows the new bytes before the server has
        // confirmed either.
        EXPECT_EQ(*media->getMedia(id)->data(), newData);  // shown at once
        if (c.firstEndsFirst) {
            finish(first, "first");
            finish(second, "second");
        } else {
            finish(second, "second");
            finish(first, "first");
        }
        EXPECT_EQ(bool(std::get<2>(first.at(0))), c.firstFails);
        EXPECT_EQ(bool(std::get<2>(second.at(0))), c.secondFails);
        auto stored = media->getMedia(id);
        ASSERT_TRUE(stored);
        const auto& saved = c.row == First ? first : second;
        // Both uploads send the same bytes, so the data can't tell which one the row was settled
        // by. The address can, as each upload has its own path. When both fail neither has an
        // address to offer and the one from before is expected.
        const std::string expectedUrl = c.row == Before ? before : std::get<0>(saved.at(0)).value_or("");
        EXPECT_EQ(stored->data_url(), expectedUrl);
        EXPECT_EQ(*stored->data(), (c.row == Before ? Bytes{1, 1} : newData));
        EXPECT_TRUE(stored->isDataValid() && stored->isThumbnailValid());
        // The next case starts from the row as it was.
        auto [dataUrl, thumbUrl, error] = upload(id, Bytes{1, 1}, picture);
        ASSERT_FALSE(error);
        // The fresh upload has an address of its own, and the next case must fall back to that
        // one.
        before = *dataUrl;
    }
}

TEST_F(OverlappingUploadsTest, AFailedUploadLeavesARowRefreshedMeanwhile) {
    Pending pending;
    start(pending, "first", true);
    // The member's details arrive from another device with a picture of their own.
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = "https://elsewhere/d.jpg";
    fields.thumbnailUrl = "https://elsewhere/t.jpg";
    // Comes while the thumbnail is still held, so the row changes between the start of the upload
    // and its failure. Putting the earlier row back would now overwrite newer addresses, so the
    // failed upload has to notice that the row is no longer the one it wrote.
    media->refreshMediaRow(id, fields);
    finish(pending, "first");
    ASSERT_TRUE(std::get<2>(pending.at(0)));
    auto stored = media->getMedia(id);
    EXPECT_EQ(stored->data_url(), "https://elsewhere/d.jpg");
    EXPECT_EQ(stored->thumbnail_url(), "https://elsewhere/t.jpg");
    // Marked for download, not shown with the bytes that were never sent.
    EXPECT_FALSE(stored->isDataValid());
    EXPECT_FALSE(stored->isThumbnailValid());
}

TEST_F(UploadSaveTest, AMissingPathOrSignedOutMemberIsRefusedBeforeAnythingIsStored) {
    Answer<std::optional<std::string>, std::optional<std::string>, pf::OptError> answer;
    MyPendrake::dataManager()->uploadSaveNewMedia(
        "user_details_x", "IMAGE", Bytes{1}, Bytes{2}, MyHV_Media_Manager::getUser_MediaPath_Image(""),
        MyHV_Media_Manager::getUser_MediaPath_Thumbnail(""), answer.callback());
    // Checked without waiting: an upload with no path to go to is answered before the call
    // returns. The empty owner id makes both path builders give nothing.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(std::get<2>(answer.at(0))->code, 0);
    // An id without a row is used on purpose, so finding one here would mean that the bytes were
    // stored before the paths were checked.
    EXPECT_FALSE(media->getMedia("user_details_x"));
}

}  // namespace
