// Media table: one item per media id and member, null fields keep their
// columns, thumbnail sizes always written, owner separation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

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

// A batch stores what one store at a time (the stored item read whole, changed, stored) would: a new text's
    // row, a new picture's, a picture whose row has its bytes (same addresses; a moved one), one whose data is a
    // file, and rows changed again by a second message of the same batch. Each case is stored both ways, under
    // ids of its own, and the rows compared column by column.
    TEST_F(MediaDBTest, ABatchStoresWhatOneAtATimeWould) {
        testing_support::TempDir files;
        struct Message {
            std::string id;
            pf::Json dataUrl, thumbnailUrl, type;
            std::int64_t time;
        };
        // The saving managers' rule: the message's addresses and time; a part whose address changed, or of a
        // new row, is not valid.
        auto refresh = [](const Message& m) {
            return [m](std::shared_ptr<MyHV_Media> row) {
                if (!row) {
                    row = std::make_shared<MyHV_Media>();
                    row->setMediaId(m.id);
                    row->setMedia_type(m.type);
                    row->setDataNotValid();
                    row->setThumbnailNotValid();
                }
                if (row->data_url() != m.dataUrl || m.dataUrl.is_null()) row->setDataNotValid();
                if (row->thumbnail_url() != m.thumbnailUrl || m.thumbnailUrl.is_null()) row->setThumbnailNotValid();
                row->setData_url(m.dataUrl);
                row->setThumbnail_url(m.thumbnailUrl);
                row->setTimestamp_update(m.time);
                return row;
            };
        };
        const pf::Json none;
        const std::string u = "https://files.example/";
        // Rows there before the batch (the same for both ways): `file` keeps its data in a file.
        const std::vector<std::string> stored = {"kept", "moved", "file", "again"};
        const std::vector<Message> batch = {
            {"text", none, none, "", 1},
            {"picture", u + "p", u + "t/p", "IMAGE", 2},
            {"kept", u + "kept", u + "t/kept", "IMAGE", 3},
            {"moved", u + "elsewhere", u + "t/moved", "IMAGE", 4},
            {"file", u + "file", u + "t/file", "PDF", 5},
            {"twice", u + "p1", u + "t/p1", "IMAGE", 6},
            {"again", u + "again", u + "t/again", "IMAGE", 7},
            {"twice", u + "p1", u + "t/p2", "IMAGE", 8},
            {"again", u + "again2", u + "t/again", "IMAGE", 9},
        };
        auto seed = [&](const std::string& prefix) {
            for (const auto& id : stored) {
                auto m = item(prefix + id);
                m.setData_url(u + id);
                m.setThumbnail_url(u + "t/" + id);
                if (id == "file") {
                    const std::string path = files.file(prefix + id + ".pdf");
                    std::ofstream(path) << "%PDF";
                    m.setData(nullptr);
                    m.setData_file(path);
                }
                media().insertUpdateMedia(m);
            }
        };
        auto prefixed = [](const std::string& prefix, Message m) {
            m.id = prefix + m.id;
            return m;
        };
        seed("one.");
        seed("batch.");
        for (const auto& m : batch) {
            const auto one = prefixed("one.", m);
            if (auto item = refresh(one)(media().getMediaById(one.id))) media().insertUpdateMedia(*item);
        }
        std::vector<std::string> ids;
        for (const auto& m : batch) ids.push_back("batch." + m.id);
        std::size_t asked = 0;
        media().updateMedias(ids, [&](std::size_t i, std::shared_ptr<MyHV_Media> row) {
            ++asked;
            return refresh(prefixed("batch.", batch[i]))(std::move(row));
        });
        EXPECT_EQ(asked, batch.size());
        auto columns = [](const DB_Media& r) {
            return std::tuple(r.media_type, r.data_url, r.data_status, r.data_size, r.thumbnail_url,
                              r.thumbnail_data_status, r.caption, r.data, r.thumbnail_data, r.thumbnail_width,
                              r.thumbnail_height, r.timestamp_update, r.ownerId, r.data_file.has_value());
        };
        for (const auto& m : batch) {
            SCOPED_TRACE(m.id);
            auto one = media().getDBMediaById("one." + m.id), batched = media().getDBMediaById("batch." + m.id);
            ASSERT_TRUE(one && batched);
            EXPECT_TRUE(columns(*one) == columns(*batched));
            EXPECT_EQ(media().getMediaById("one." + m.id)->isDataValid(),
                      media().getMediaById("batch." + m.id)->isDataValid());
        }
        EXPECT_TRUE(media().getMediaById("batch.kept")->isDataValid());
        EXPECT_FALSE(media().getMediaById("batch.again")->isDataValid());
        EXPECT_EQ(media().getMediaById("batch.twice")->thumbnail_url(), u + "t/p2");
        EXPECT_TRUE(std::filesystem::exists(files.file("batch.file.pdf")));
    }

}  // namespace
