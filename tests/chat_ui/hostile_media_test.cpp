// A member's hostile pictures in a conversation, served from the community's own server: thumbnails that
// announce hundreds of megabytes, JPEG headers claiming 12000 x 12000 pixels, a PDF of a thin, tall page.
// The reader's app stays within its memory bound, stops each spinner on the placeholder and shows the
// other rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "conversation_fixture.h"
#include "platform/http/media_origins.h"
#include "platform/image/image.h"
#include "services/MyHV_Media_Manager.h"
#include "support/hostile_pictures.h"
#include "support/peak_memory.h"

namespace {

using chat_testing::kBrunoId;

using PeakResident = testing_support::PeakMemory;


// Fixture for a reader who is signed in and has a conversation with Bruno before the test body
// starts. A test uploads bytes with stored(), which turns them into a download URL, then passes
// such URLs to storeMedia(), which writes both records a media message needs. Both helpers use
// conversationId, so they work only after SetUp() has started the conversation.
class HostileMedia : public chat_testing::ConversationFixture {
protected:
    void SetUp() override {
        ConversationFixture::SetUp();
        signIn();
        // A fatal failure inside the helper returns only from the helper. The wrapper makes
        // SetUp() return as well, and GoogleTest then skips the test body instead of running it
        // without a conversation.
        ASSERT_NO_FATAL_FAILURE(startConversationWithBruno());
    }
    // Runs even when the test body left early at a failed ASSERT, so the route is removed here and
    // not at the end of the test. It goes first, before the base class tears down what it set up.
    void TearDown() override {
        if (route) server->services().httpServer().removeRoute(route);
        ConversationFixture::TearDown();
    }
    std::string stored(const std::string& name, const std::vector<std::uint8_t>& bytes, const std::string& type) {
        auto& storage = server->services().storage();
        auto meta = storage.putObject(storage.defaultBucket(), "conversations/" + conversationId + "/media/" + name,
                                      bytes, type);
        // A refused upload is recorded as a non-fatal failure and the caller gets an empty string
        // in place of a URL, so the test goes on but is already marked as failed.
        EXPECT_TRUE(meta);
        return meta ? server->services().downloadUrl(*meta) : std::string();
    }
    // A media message from Bruno with its row in the media table, as the messages manager keeps them.
    void storeMedia(const std::string& id, std::int64_t at, const std::string& type, const std::string& fileUrl,
                    const std::string& thumbnailUrl, int width, int height) {
        // The message and the media row must name the same two URLs. The width and height are only
        // what the sender claims; nothing here compares them with the real picture.
        storeMessage(conversationId, id, at, "", kBrunoId, MyHV_Message::kStatusRead,
                     {{"file_type", type},
                      {"file_size", "1 MB"},
                      {"file_url", fileUrl},
                      {"thumbnail_url", thumbnailUrl},
                      {"thumbnail_width", width},
                      {"thumbnail_height", height}});
        MyHV_Media_Manager::RowFields fields;
        fields.dataUrl = fileUrl;
        fields.thumbnailUrl = thumbnailUrl;
        fields.mediaTypeOfNewRow = type;
        MyPendrake::dataManager()->mediaManager()->refreshMediaRow(MyHV_Media_Manager::getMessage_MediaId(id), fields);
    }

    // Zero means that no route was added, and TearDown() then has nothing to remove.
    std::uint64_t route = 0;
};

TEST_F(HostileMedia, TenHostileMessagesKeepTheReaderWithinItsMemoryAndTheOtherRowsShow) {
    // Thumbnails that announce 300 MiB of zeros each, from the back end's own server.
    route = server->services().httpServer().addRoute("GET", "/hostile/endless.png", [](const backend::HttpRequest&) {
        backend::HttpResponse answer;
        answer.contentType = "image/png";
        // /dev/zero has no end, so the length of the answer comes from fileSize: 300 << 20 is
        // 314,572,800 bytes.
        answer.filePath = "/dev/zero";
        answer.fileSize = std::int64_t{300} << 20;
        return answer;
    });
    const std::string endless = server->services().baseUrl() + "/hostile/endless.png";
    auto files = pf::http::allowMediaFrom(endless);  // as if the community's storage were there
    // Decoded whole at four bytes a pixel, 12000 x 12000 would take 576,000,000 bytes, about 549
    // MiB, which is well over the limit checked at the end.
    const std::string bomb = stored("bomb.jpg", testing_support::jpegHeaderBomb(), "image/jpeg");
    // The page is 3 wide and 600 tall, a ratio of 1 to 200: scaled to a width of 200 it would be
    // 40,000 high.
    const std::string tallPdf = stored(
        "tall.pdf",
        [] {
            std::string pdf =
                "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 3 600]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
            return std::vector<std::uint8_t>(pdf.begin(), pdf.end());
        }(),
        "application/pdf");
    const std::string good =
        stored("good.png", *pf::image::encodePNG(pf::image::solid(200, 150, 20, 160, 90)), "image/png");
    const std::string large =
        stored("large.png", *pf::image::encodePNG(pf::image::solid(2400, 1800, 20, 90, 160)), "image/png");

    std::vector<std::string> hostile;
    // Each stored message first moves the time on by 1000, so the order is fixed: mText0 at base +
    // 1000, mHostile0 at base + 2000, mHostile9 at base + 11000 and mText1 last at base + 14000.
    std::int64_t at = base;
    storeMessage(conversationId, "mText0", at += 1000, "before the pictures");
    for (int i = 0; i < 10; ++i) {
        std::string id = "mHostile" + std::to_string(i);
        hostile.push_back(id);
        // Ten messages over three kinds: 0, 3, 6 and 9 are endless thumbnails, 1, 4 and 7 are JPEG
        // headers, and 2, 5 and 8 are PDFs whose thumbnail is endless too.
        switch (i % 3) {
            case 0:
                storeMedia(id, at += 1000, "IMAGE", endless, endless, 400, 300);
                break;
            case 1:
                storeMedia(id, at += 1000, "IMAGE", bomb, bomb, 12000, 12000);
                break;
            default:
                storeMedia(id, at += 1000, "PDF", tallPdf, endless, 3, 600);
                break;
        }
    }
    storeMedia("mGood", at += 1000, "IMAGE", good, good, 200, 150);
    storeMedia("mLarge", at += 1000, "IMAGE", large, large, 2400, 1800);
    storeMessage(conversationId, "mText1", at += 1000, "after the pictures");

    // Created once the pictures are encoded and stored, and before the conversation opens, so its
    // lifetime covers opening, scrolling and loading.
    PeakResident resident;
    auto chat = open(conversationId);
    const auto& rows = chat->getAllMessagesShown();
    // Gives -1 for an id that is not shown. Callers assert on that before casting to std::size_t,
    // where -1 would become a huge index.
    auto rowOf = [&](const std::string& id) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (MyConversationMessageList::idOf(*rows[i]) == id) return int(i);
        return -1;
    };
    // Each row in turn on screen, as the reader scrolls through the conversation.
    for (const auto& id : hostile) {
        int row = rowOf(id);
        ASSERT_GE(row, 0) << id;
        chat->tableView().scrollToRowAtIndexPath(ui::IndexPath{0, row}, ui::ScrollPosition::Middle, false);
        driver.settle();
        auto* cell = cellAt<MyMessageMediaCell>(*chat, std::size_t(row));
        ASSERT_TRUE(cell) << id;
        // EXPECT and not ASSERT, so one row whose spinner never stops is reported and the
        // remaining rows are still tried.
        EXPECT_TRUE(driver.runUntil([&] { return cell->thumbnailLoading().isHidden(); }, pf::Millis(60000)))
            << id << ": the spinner stops on the placeholder";
        EXPECT_FALSE(cell->thumbnail().isHidden()) << id;
    }
    int goodRow = rowOf("mGood");
    ASSERT_GE(goodRow, 0);
    chat->tableView().scrollToRowAtIndexPath(ui::IndexPath{0, goodRow}, ui::ScrollPosition::Middle, false);
    driver.settle();
    auto* picture = cellAt<MyMessageMediaCell>(*chat, std::size_t(goodRow));
    ASSERT_TRUE(picture);
    // A hidden spinner is not enough here, since the hostile rows reach that state with a
    // placeholder. The width of 200 shows that the stored picture itself arrived.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            const auto& image = picture->thumbnail().image();
            return picture->thumbnailLoading().isHidden() && image && image->size().width == 200;
        },
        pf::Millis(60000)))
        << "the other member's own picture shows";
    // A large picture is decoded at the size its row shows it (two pixels a point), not whole.
    int largeRow = rowOf("mLarge");
    ASSERT_GE(largeRow, 0);
    chat->tableView().scrollToRowAtIndexPath(ui::IndexPath{0, largeRow}, ui::ScrollPosition::Middle, false);
    driver.settle();
    auto* largeCell = cellAt<MyMessageMediaCell>(*chat, std::size_t(largeRow));
    ASSERT_TRUE(largeCell);
    ASSERT_TRUE(driver.runUntil(
        [&] {
            const auto& image = largeCell->thumbnail().image();
            return largeCell->thumbnailLoading().isHidden() && image && image->size().width > 100;
        },
        pf::Millis(60000)));
    // For a thumbnail 150 points wide the limit is 301 pixels, against 2400 for the whole picture.
    // The extra pixel leaves room for rounding.
    EXPECT_LE(largeCell->thumbnail().image()->size().width, 2 * largeCell->thumbnail().frame().width() + 1);
    // These two rows stand before the first picture and after the last, so both ends of the
    // conversation are shown to work.
    for (const auto& [id, text] :
         {std::pair<std::string, std::string>{"mText0", "before the pictures"}, {"mText1", "after the pictures"}}) {
        int row = rowOf(id);
        ASSERT_GE(row, 0) << id;
        chat->tableView().scrollToRowAtIndexPath(ui::IndexPath{0, row}, ui::ScrollPosition::Middle, false);
        driver.settle();
        auto* cell = cellAt<MyMessageTextCell>(*chat, std::size_t(row));
        ASSERT_TRUE(cell) << id;
        EXPECT_EQ(cell->textView().text(), text);
    }
    // Outstanding network work finishes before the peak is read, so that its memory counts too.
    settleNetwork();
    RecordProperty("peakResidentMiB", std::to_string(resident.peak() >> 20));
    if (testing_support::kResidentGrowthIsMeaningful) {
        // The limit equals the announced size of one endless thumbnail, so holding a single such
        // answer whole in resident memory would already fail the test.
        EXPECT_LT(resident.peak(), std::size_t{300} << 20) << "peak resident memory, bytes";
    }
}

}  // namespace
