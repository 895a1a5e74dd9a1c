// Media table: one item per media id and member, null fields keep their
// columns, thumbnail sizes always written, owner separation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/file_util.h"
#include "store/MyHV_Media_DBManager.h"
#include "store_fixture.h"
#include "support/test_support.h"

namespace {

using store_test::StoreFixture;

class MediaDBTest : public StoreFixture {
protected:
    MyHV_Media_DBManager& media() { return *db->mediaDBManager(); }

    static MyHV_Media item(const std::string& id) {
        MyHV_Media m;
        m.setMediaId(id);
        m.setMedia_type("IMAGE");
        m.setData_url("https://files.example/" + id);
        m.setThumbnail_url("https://files.example/t/" + id);
        m.setCaption("caption é");
        m.setNewData(std::vector<std::uint8_t>{1, 2, 3});
        m.setThumbnail_data(MyHV_Media::makeBytes({9, 8}));
        m.setThumbnailValid();
        m.setThumbnail_width(120.7);
        m.setThumbnail_height(80);
        m.setTimestamp_update(1234);
        return m;
    }
};

// Whether an item's data is there, asked without reading its bytes, answers as the item read whole does:
// bytes or a file that is still there, marked valid, of this member.
TEST_F(MediaDBTest, WhetherTheDataIsThereAnswersAsTheItemReadWhole) {
    testing_support::TempDir folder;
    const std::string file = folder.file("video.mp4");
    { std::ofstream(file) << "video"; }
    struct Case {
        const char* name;
        std::function<void(MyHV_Media&)> change;
        bool valid;
    } cases[] = {
        {"bytes, valid", [](MyHV_Media&) {}, true},
        {"bytes, not valid", [](MyHV_Media& m) { m.setDataNotValid(); }, false},
        {"no bytes",
         [](MyHV_Media& m) {
             m.setData(nullptr);
             m.setDataValid();
         },
         false},
        {"a file",
         [&](MyHV_Media& m) {
             m.setData(nullptr);
             m.setData_file(file);
             m.setDataValid();
         },
         true},
        {"a file gone",
         [](MyHV_Media& m) {
             m.setData(nullptr);
             m.setData_file("/nonexistent/v.mp4");
             m.setDataValid();
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "m" + std::to_string(n++);
        MyHV_Media m = item(id);
        c.change(m);
        media().insertUpdateMedia(m);
        EXPECT_EQ(media().isDataValid(id), c.valid) << c.name;
        EXPECT_EQ(media().getMediaById(id)->isDataValid(), c.valid) << c.name;
    }
    EXPECT_FALSE(media().isDataValid("absent"));
    signIn("bob");
    EXPECT_FALSE(media().isDataValid("m0")) << "another member's item";
}

// An item read without its data's bytes (to show its thumbnail) has every other field; stored again with a
// new thumbnail, the stored bytes stay.
TEST_F(MediaDBTest, AnItemReadWithoutItsBytesKeepsThemWhenStoredAgain) {
    media().insertUpdateMedia(item("x"));
    auto light = media().getMediaById("x", false);
    ASSERT_TRUE(light);
    EXPECT_FALSE(light->data());
    EXPECT_EQ(*light->thumbnail_data(), (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(light->data_url(), "https://files.example/x");
    EXPECT_TRUE(light->isThumbnailValid());
    EXPECT_TRUE(media().isDataValid("x"));
    light->setThumbnail_data(MyHV_Media::makeBytes({7}));
    media().insertUpdateMedia(*light);
    auto whole = media().getMediaById("x");
    ASSERT_TRUE(whole->data());
    EXPECT_EQ(*whole->data(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(*whole->thumbnail_data(), (std::vector<std::uint8_t>{7}));
    EXPECT_TRUE(whole->isDataValid());
    EXPECT_FALSE(media().getMediaById("absent", false));
}

TEST_F(MediaDBTest, RoundTripCopiesEveryFieldButTheOwner) {
    EXPECT_FALSE(media().getMediaById("x"));
    media().insertUpdateMedia(item("x"));
    auto read = media().getMediaById("x");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mediaId(), "x");
    EXPECT_EQ(read->media_type(), "IMAGE");
    EXPECT_EQ(read->caption(), "caption é");
    EXPECT_EQ(read->data_url(), "https://files.example/x");
    EXPECT_EQ(read->thumbnail_url(), "https://files.example/t/x");
    ASSERT_TRUE(read->data());
    EXPECT_EQ(*read->data(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(*read->thumbnail_data(), (std::vector<std::uint8_t>{9, 8}));
    EXPECT_TRUE(read->isDataValid());
    EXPECT_TRUE(read->isThumbnailValid());
    EXPECT_EQ(read->thumbnail_width(), 120);  // cut to its integer part
    EXPECT_EQ(read->thumbnail_height(), 80);
    EXPECT_EQ(read->timestamp_update(), 1234);
    EXPECT_FALSE(read->data_size().is_null());
    EXPECT_TRUE(read->ownerId().is_null());
    EXPECT_EQ(media().getDBMediaById("x")->ownerId, "alice");
}

TEST_F(MediaDBTest, NullFieldsKeepTheStoredColumnsAndSizesAreAlwaysWritten) {
    media().insertUpdateMedia(item("x"));

    // Marking the bytes stale keeps them in the row.
    auto stale = item("x");
    stale.setDataNotValid();
    stale.setData(nullptr);
    stale.setThumbnail_width(nullptr);
    stale.setThumbnail_height(nullptr);
    stale.setCaption(nullptr);
    media().insertUpdateMedia(stale);

    auto read = media().getMediaById("x");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->data(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(read->data_status(), MyHV_Media::DATA_NOT_VALID);
    EXPECT_FALSE(read->isDataValid());
    EXPECT_EQ(read->caption(), "caption é");
    // Sizes of 0 are stored and read back as absent.
    EXPECT_TRUE(read->thumbnail_width().is_null());
    EXPECT_TRUE(read->thumbnail_height().is_null());
    EXPECT_EQ(media().getDBMediaById("x")->thumbnail_width, 0);
}

TEST_F(MediaDBTest, AnItemStoredByAnotherMemberIsNotFound) {
    signIn("bob");
    media().insertUpdateMedia(item("x"));
    signIn("alice");
    EXPECT_FALSE(media().getMediaById("x"));
    auto mine = item("x");
    mine.setCaption("mine");
    media().insertUpdateMedia(mine);
    EXPECT_EQ(media().getMediaById("x")->caption(), "mine");
    signIn("bob");
    EXPECT_EQ(media().getMediaById("x")->caption(), "caption é");
}

TEST_F(MediaDBTest, EmptyBytesStayEmptyNotAbsent) {
    auto m = item("x");
    m.setData(MyHV_Media::makeBytes({}));
    media().insertUpdateMedia(m);
    auto read = media().getMediaById("x");
    ASSERT_TRUE(read->data());
    EXPECT_TRUE(read->data()->empty());
}

// A document's or video's data is a file the row names. A row of an older store holding bytes still reads;
// storing a file in its place drops the bytes, and a file the row no longer names is removed.
TEST_F(MediaDBTest, DataIsBytesOrAFileAndAReplacedFileGoes) {
    testing_support::TempDir files;
    const std::string first = files.file("document-1.pdf"), second = files.file("document-2.pdf");
    std::ofstream(first) << "%PDF 1";
    std::ofstream(second) << "%PDF 2";
    auto older = item("x");
    older.setMedia_type("PDF");
    media().insertUpdateMedia(older);  // bytes, as before files were used
    EXPECT_EQ(*media().getMediaById("x")->dataContent().bytes, (std::vector<std::uint8_t>{1, 2, 3}));

    struct Step {
        const char* name;
        std::string file;      // stored as the item's data file ("": bytes {7})
        std::string expected;  // the file the row names afterwards ("": bytes)
        std::vector<std::string> remaining;
    };
    const Step steps[] = {
        {"bytes give way to a file", first, first, {first, second}},
        {"a newer file replaces it, the old one goes", second, second, {second}},
        {"a file that is gone is not taken", first, second, {second}},
        {"bytes again", "", "", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto m = item("x");
        m.setData(nullptr);
        if (step.file.empty())
            m.setData(MyHV_Media::makeBytes({7}));
        else
            m.setData_file(step.file);
        media().insertUpdateMedia(m);
        auto read = media().getMediaById("x");
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->isDataValid());
        auto content = read->dataContent();
        EXPECT_EQ(content.file, step.expected);
        EXPECT_EQ(!content.bytes, !step.expected.empty());
        for (const auto& path : {first, second}) {
            bool kept = std::find(step.remaining.begin(), step.remaining.end(), path) != step.remaining.end();
            EXPECT_EQ(std::filesystem::exists(path), kept) << path;
        }
    }
    // A file removed from the caches: the data is no longer valid, so it is downloaded again.
    std::ofstream(first) << "%PDF 1";
    auto m = item("x");
    m.setData(nullptr);
    m.setData_file(first);
    media().insertUpdateMedia(m);
    ASSERT_TRUE(media().getMediaById("x")->isDataValid());
    std::filesystem::remove(first);
    EXPECT_FALSE(media().getMediaById("x")->isDataValid());
}

}  // namespace
