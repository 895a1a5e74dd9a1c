/*
 * Keeps a media item's content and its validity marks in step. Storing new bytes also sets the
 * matching mark, and the validity tests require both the mark and the content, so neither alone
 * makes a part usable. The main data may sit in memory or in a file on disk, while the thumbnail
 * is held in memory.
 */
#include "model/MyHV_Media.h"

#include <sys/stat.h>

#include "model/MyHV_Utils.h"
#include "platform/foundation/byte_count.h"
#include "platform/foundation/image_info.h"

namespace {

bool isValidMark(const pf::Json& status) {
    return status.is_string() && status.get_ref<const std::string&>() == MyHV_Media::DATA_VALID;
}

// Asks the file system on each call, so the answer can change between calls; a directory or an
// empty path does not count.
bool isFile(const pf::Json& path) {
    struct stat info {};
    return path.is_string() && !path.get_ref<const std::string&>().empty() &&
           ::stat(path.get_ref<const std::string&>().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Bytes in memory win over a file path when both are set. The path is returned without checking
// that the file still exists.
MyHV_MediaData MyHV_Media::dataContent() const {
    if (data_) return {data_, {}};
    if (data_file_.is_string()) return {nullptr, data_file_.get<std::string>()};
    return {};
}

void MyHV_Media::copy(const MyHV_Media& other) {
    MyHV_Utils::logCurrentMethod("MyHV_Media:copy");
    if (this == &other) return;
    *this = other;
}

void MyHV_Media::setDataValid() {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setDataValid");
    data_status_ = DATA_VALID;
}

void MyHV_Media::setDataNotValid() {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setDataNotValid");
    data_status_ = DATA_NOT_VALID;
}

void MyHV_Media::setThumbnailValid() {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setThumbnailValid");
    thumbnail_data_status_ = DATA_VALID;
}

void MyHV_Media::setThumbnailNotValid() {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setThumbnailNotValid");
    thumbnail_data_status_ = DATA_NOT_VALID;
}

bool MyHV_Media::isDataValid() const {
    MyHV_Utils::logCurrentMethod("MyHV_Media:isDataValid");
    // A file of the caches folder may have been removed: then the data is downloaded again.
    return (data_ != nullptr || isFile(data_file_)) && isValidMark(data_status_);
}

bool MyHV_Media::isThumbnailValid() const {
    MyHV_Utils::logCurrentMethod("MyHV_Media:isThumbnailValid");
    return thumbnail_data_ != nullptr && isValidMark(thumbnail_data_status_);
}

void MyHV_Media::setNewData(Bytes bytes) {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setNewData");
    // The size must be read before the move below empties the pointer. Null bytes count as 0.
    const auto count = bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
    data_ = std::move(bytes);
    data_size_ = pf::formatByteCount(count);
    setDataValid();
}

void MyHV_Media::setNewThumbnail(Bytes bytes) {
    MyHV_Utils::logCurrentMethod("MyHV_Media:setNewThumbnail");
    thumbnail_data_ = std::move(bytes);
    if (thumbnail_data_) {
        // Pictures are at scale 1 here: the size in points is the pixel size.
        if (auto info = pf::readImageInfo(*thumbnail_data_)) {
            thumbnail_width_ = static_cast<double>(info->width);
            thumbnail_height_ = static_cast<double>(info->height);
        }
    }
    // Marked valid even for null bytes; isThumbnailValid still answers false then, because it also
    // tests the pointer.
    setThumbnailValid();
}
