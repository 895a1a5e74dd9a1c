#pragma once
// A cached media item: the bytes of one file and of its thumbnail, their
// download addresses and validity marks, the display size, the thumbnail's
// pixel size and a caption. A plain value: every field starts null; copies
// share the byte buffers. No lock: one thread at a time builds or reads it.
//
// A picture's data is kept as bytes; a downloaded document's or video's data
// is a file of the media folder (data_file), never read whole into memory.
// Rows stored before files were used hold bytes of any kind and still read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json.h"

// A data part as its readers take it: the bytes, or the path of the file that holds them.
struct MyHV_MediaData {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::string file;
    explicit operator bool() const { return bytes || !file.empty(); }
};

class MyHV_Media {
public:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    static constexpr const char* DATA_VALID = "DATA_VALID";
    static constexpr const char* DATA_NOT_VALID = "DATA_NOT_VALID";

    static Bytes makeBytes(std::vector<std::uint8_t> bytes) {
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    }

    // Plain accessors (no trace). Texts and numbers are JSON values so that
    // null (absent) stays representable.
    const pf::Json& caption() const { return caption_; }
    void setCaption(pf::Json v) { caption_ = std::move(v); }
    const Bytes& data() const { return data_; }
    void setData(Bytes v) { data_ = std::move(v); }
    // The path of the file holding the data, or null.
    const pf::Json& data_file() const { return data_file_; }
    void setData_file(pf::Json v) { data_file_ = std::move(v); }
    // The data as bytes or file (empty when there is neither).
    MyHV_MediaData dataContent() const;
    const pf::Json& data_url() const { return data_url_; }
    void setData_url(pf::Json v) { data_url_ = std::move(v); }
    const pf::Json& data_status() const { return data_status_; }
    void setData_status(pf::Json v) { data_status_ = std::move(v); }
    const pf::Json& data_size() const { return data_size_; }
    void setData_size(pf::Json v) { data_size_ = std::move(v); }
    const pf::Json& media_type() const { return media_type_; }
    void setMedia_type(pf::Json v) { media_type_ = std::move(v); }
    const pf::Json& mediaId() const { return mediaId_; }
    void setMediaId(pf::Json v) { mediaId_ = std::move(v); }
    const pf::Json& ownerId() const { return ownerId_; }
    void setOwnerId(pf::Json v) { ownerId_ = std::move(v); }
    const Bytes& thumbnail_data() const { return thumbnail_data_; }
    void setThumbnail_data(Bytes v) { thumbnail_data_ = std::move(v); }
    const pf::Json& thumbnail_url() const { return thumbnail_url_; }
    void setThumbnail_url(pf::Json v) { thumbnail_url_ = std::move(v); }
    const pf::Json& thumbnail_width() const { return thumbnail_width_; }
    void setThumbnail_width(pf::Json v) { thumbnail_width_ = std::move(v); }
    const pf::Json& thumbnail_height() const { return thumbnail_height_; }
    void setThumbnail_height(pf::Json v) { thumbnail_height_ = std::move(v); }
    const pf::Json& thumbnail_data_status() const { return thumbnail_data_status_; }
    void setThumbnail_data_status(pf::Json v) { thumbnail_data_status_ = std::move(v); }
    const pf::Json& timestamp_update() const { return timestamp_update_; }
    void setTimestamp_update(pf::Json v) { timestamp_update_ = std::move(v); }

    // Takes every field of other; the byte buffers are shared, not duplicated.
    void copy(const MyHV_Media& other);

    void setDataValid();
    void setDataNotValid();
    void setThumbnailValid();
    void setThumbnailNotValid();
    // True when the bytes (or the data's file) are present and marked "DATA_VALID".
    bool isDataValid() const;
    bool isThumbnailValid() const;

    // Stores the bytes, sets the display size ("1.2 MB") and marks them valid.
    void setNewData(Bytes bytes);
    void setNewData(std::vector<std::uint8_t> bytes) { setNewData(makeBytes(std::move(bytes))); }
    // Stores the bytes, takes the picture's pixel size as the thumbnail's width
    // and height (floating-point numbers) and marks the thumbnail valid. Bytes
    // that are no readable picture are still stored and marked valid; the
    // width and height then keep their values.
    void setNewThumbnail(Bytes bytes);
    void setNewThumbnail(std::vector<std::uint8_t> bytes) { setNewThumbnail(makeBytes(std::move(bytes))); }

private:
    pf::Json caption_;
    Bytes data_;
    pf::Json data_file_;
    pf::Json data_url_;
    pf::Json data_status_;
    pf::Json data_size_;
    pf::Json media_type_;
    pf::Json mediaId_;
    pf::Json ownerId_;
    Bytes thumbnail_data_;
    pf::Json thumbnail_url_;
    pf::Json thumbnail_width_;
    pf::Json thumbnail_height_;
    pf::Json thumbnail_data_status_;
    pf::Json timestamp_update_;
};
