/*
 * Exercises the media item, which holds two parallel halves, the data and its thumbnail, each with
 * bytes and a validity mark. The low-level setters store one field at a time, while setNewData and
 * setNewThumbnail also derive the size and set the mark. A half is valid only if bytes and mark
 * are both there, so most tests vary the two separately. Copies share the byte buffers but not the
 * other fields, and the last test fixes the order of trace lines.
 */
#include <gtest/gtest.h>

#include "model/MyHV_Media.h"
#include "support/test_support.h"

using pf::Json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A PNG header of the given pixel size (all the item reads of a thumbnail).
Bytes pngOfSize(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Writes width, then height, highest byte first, as PNG requires: 200 becomes 0, 0, 0, 200.
    // With the 16 bytes before and 9 after, the header is 33 bytes long, and no image data
    // follows.
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

TEST(Media, FreshItemIsNullAndNotValid) {
    MyHV_Media m;
    EXPECT_FALSE(m.isDataValid());
    EXPECT_FALSE(m.isThumbnailValid());
    // Pointers let one loop check the fields without copying them. An unset field is JSON null,
    // not an empty string or zero.
    for (const Json* field : {&m.caption(), &m.data_url(), &m.data_status(), &m.data_size(), &m.media_type(),
                              &m.mediaId(), &m.ownerId(), &m.thumbnail_url(), &m.thumbnail_width(),
                              &m.thumbnail_height(), &m.thumbnail_data_status(), &m.timestamp_update()})
        EXPECT_TRUE(field->is_null());
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(m.thumbnail_data(), nullptr);
}

TEST(Media, ValidityNeedsBytesAndTheValidMark) {
    struct Case {
        bool withBytes;
        Json status;
        bool valid;
    };
    // The lower-case "data_valid" shows that the mark is compared exactly, and a null mark never
    // makes bytes valid.
    const Case cases[] = {
        {true, "DATA_VALID", true}, {true, "DATA_NOT_VALID", false}, {false, "DATA_VALID", false},
        {true, nullptr, false},     {true, "data_valid", false},     {false, nullptr, false},
    };
    for (const auto& c : cases) {
        MyHV_Media m;
        if (c.withBytes) {
            m.setData(MyHV_Media::makeBytes({1, 2, 3}));
            m.setThumbnail_data(MyHV_Media::makeBytes({4}));
        }
        m.setData_status(c.status);
        m.setThumbnail_data_status(c.status);
        EXPECT_EQ(m.isDataValid(), c.valid) << c.withBytes << " " << c.status.dump();
        EXPECT_EQ(m.isThumbnailValid(), c.valid) << c.withBytes << " " << c.status.dump();
    }
}

// Sets the halves to opposite marks and then swaps them, so a setter that touched the wrong half
// would be noticed.
TEST(Media, MarkSettersAreIndependent) {
    MyHV_Media m;
    m.setDataValid();
    m.setThumbnailNotValid();
    EXPECT_EQ(m.data_status(), "DATA_VALID");
    EXPECT_EQ(m.thumbnail_data_status(), "DATA_NOT_VALID");
    m.setDataNotValid();
    m.setThumbnailValid();
    EXPECT_EQ(m.data_status(), "DATA_NOT_VALID");
    EXPECT_EQ(m.thumbnail_data_status(), "DATA_VALID");
}

TEST(Media, SetNewDataStoresSizeTextAndMarksValid) {
    struct Case {
        std::size_t count;
        const char* size;
    };
    // Zero and one have wordings of their own. The empty case also shows that a buffer of no bytes
    // is still a buffer: the pointer is set and the data counts as valid.
    const Case cases[] = {{0, "Zero KB"}, {1, "1 byte"}, {999, "999 bytes"}, {1'234'567, "1.2 MB"}};
    for (const auto& c : cases) {
        MyHV_Media m;
        // Starts from the opposite mark, so the valid result must come from setNewData.
        m.setDataNotValid();
        m.setNewData(Bytes(c.count, 0xAB));
        ASSERT_NE(m.data(), nullptr);
        EXPECT_EQ(m.data()->size(), c.count);
        EXPECT_EQ(m.data_size(), c.size);
        EXPECT_TRUE(m.isDataValid()) << c.count;
        EXPECT_FALSE(m.isThumbnailValid());
    }
}

TEST(Media, SetNewThumbnailTakesPixelSize) {
    MyHV_Media m;
    // A 100 x 50 point picture at scale 2 is 200 x 100 pixels.
    m.setNewThumbnail(pngOfSize(200, 100));
    // The size is stored as a floating-point number. The check stops the test on another kind,
    // before get<double> reads the value.
    ASSERT_TRUE(m.thumbnail_width().is_number_float());
    EXPECT_EQ(m.thumbnail_width().get<double>(), 200.0);
    EXPECT_EQ(m.thumbnail_height().get<double>(), 100.0);
    EXPECT_TRUE(m.isThumbnailValid());
    EXPECT_FALSE(m.isDataValid());
}

TEST(Media, UnreadableThumbnailIsStoredAndKeepsItsSize) {
    MyHV_Media m;
    // Sets a size beforehand to show that bytes without a readable size leave the old width and
    // height alone, although they are stored and marked valid.
    m.setThumbnail_width(64.0);
    m.setThumbnail_height(48.0);
    m.setNewThumbnail(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    ASSERT_NE(m.thumbnail_data(), nullptr);
    EXPECT_EQ(m.thumbnail_data()->size(), 9u);
    EXPECT_TRUE(m.isThumbnailValid());
    EXPECT_EQ(m.thumbnail_width(), 64.0);
    EXPECT_EQ(m.thumbnail_height(), 48.0);

    MyHV_Media none;
    // The mark is set even when there are no bytes, yet the thumbnail stays not valid because
    // validity needs both.
    none.setNewThumbnail(MyHV_Media::Bytes{});
    EXPECT_FALSE(none.isThumbnailValid());
    EXPECT_EQ(none.thumbnail_data_status(), "DATA_VALID");
}

TEST(Media, CopyTakesEveryFieldAndSharesBuffers) {
    MyHV_Media source;
    source.setCaption("holiday");
    source.setNewData(Bytes{1, 2, 3});
    source.setData_url("https://example.invalid/a.jpg");
    source.setMedia_type("IMAGE");
    source.setMediaId("conversation_media_c1_m1");
    source.setOwnerId("c1");
    source.setNewThumbnail(pngOfSize(20, 10));
    source.setThumbnail_url("https://example.invalid/t.jpg");
    source.setTimestamp_update(1700000000000);

    MyHV_Media target;
    // Gives the target values that differ from the source, so the checks below prove they were
    // replaced.
    target.setCaption("old");
    target.setThumbnail_data_status("DATA_NOT_VALID");
    target.copy(source);

    EXPECT_EQ(target.caption(), "holiday");
    // Compares addresses, not contents: the copy points at the same buffer, and no bytes are
    // duplicated.
    EXPECT_EQ(target.data().get(), source.data().get());
    EXPECT_EQ(target.thumbnail_data().get(), source.thumbnail_data().get());
    EXPECT_EQ(target.data_url(), source.data_url());
    EXPECT_EQ(target.data_status(), "DATA_VALID");
    EXPECT_EQ(target.data_size(), "3 bytes");
    EXPECT_EQ(target.media_type(), "IMAGE");
    EXPECT_EQ(target.mediaId(), "conversation_media_c1_m1");
    EXPECT_EQ(target.ownerId(), "c1");
    EXPECT_EQ(target.thumbnail_url(), source.thumbnail_url());
    EXPECT_EQ(target.thumbnail_width(), 20.0);
    EXPECT_EQ(target.thumbnail_height(), 10.0);
    EXPECT_EQ(target.thumbnail_data_status(), "DATA_VALID");
    EXPECT_EQ(target.timestamp_update(), 1700000000000);

    // A value: later changes of the copy leave the source alone, and null fields copy as null.
    target.setCaption("changed");
    EXPECT_EQ(source.caption(), "holiday");
    MyHV_Media blank;
    // Copying a blank item clears the target; null fields are not skipped in favour of older
    // values.
    target.copy(blank);
    EXPECT_TRUE(target.caption().is_null());
    EXPECT_EQ(target.data(), nullptr);
    // Copying an item onto itself must be harmless, too.
    target.copy(target);
}

TEST(Media, OperationsWriteTheirTraceLabels) {
    testing_support::LogCapture capture;
    MyHV_Media m;
    m.setMediaId("x");  // accessors do not trace
    m.setNewData(Bytes{1});
    m.setNewThumbnail(pngOfSize(1, 1));
    (void)m.isDataValid();
    (void)m.isThumbnailValid();
    m.setDataNotValid();
    m.setThumbnailNotValid();
    MyHV_Media other;
    other.copy(m);
    std::vector<std::string> labels;
    // The marker " - method:" is 10 characters long, so adding 10 to its position leaves just the
    // label.
    for (const auto& line : capture.lines()) labels.push_back(line.substr(line.find(" - method:") + 10));
    // The order shows the nesting: setNewData traces itself and then calls setDataValid, and the
    // thumbnail pair does the same. A copy leaves a single line, so it does not go through the
    // traced setters.
    const std::vector<std::string> expected = {
        "MyHV_Media:setNewData",        "MyHV_Media:setDataValid",         "MyHV_Media:setNewThumbnail",
        "MyHV_Media:setThumbnailValid", "MyHV_Media:isDataValid",          "MyHV_Media:isThumbnailValid",
        "MyHV_Media:setDataNotValid",   "MyHV_Media:setThumbnailNotValid", "MyHV_Media:copy",
    };
    EXPECT_EQ(labels, expected);
}

}  // namespace
