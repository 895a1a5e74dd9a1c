/*
 * Answers a request for one part of a cached media item, either at once from the cache or after a
 * download by the media manager. Both the first check and the one after the download go through
 * partValid, so a part is handed out under the same condition on either path. The outcome reaches
 * the caller through the done callback, and the return value carries the item when it was already
 * valid.
 */
#include "model/MyHV_MediaFetch_p.h"

#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/image_info.h"
#include "platform/foundation/notification_center.h"

std::shared_ptr<const MyHV_Picture> MyHV_Picture::fromData(std::shared_ptr<const std::vector<std::uint8_t>> data) {
    if (!data) return nullptr;
    // Reads the picture's dimensions while data still owns the bytes; they are moved into the
    // picture afterwards. Unreadable bytes give no picture.
    auto info = pf::readImageInfo(*data);
    if (!info) return nullptr;
    auto picture = std::make_shared<MyHV_Picture>();
    picture->data = std::move(data);
    picture->width = info->width;
    picture->height = info->height;
    return picture;
}

namespace myhv_detail {

namespace {

bool partValid(const MyHV_Media& item, MediaPart part) {
    return part == MediaPart::Data ? item.isDataValid() : item.isThumbnailValid();
}

const pf::Json& partUrl(const MyHV_Media& item, MediaPart part) {
    return part == MediaPart::Data ? item.data_url() : item.thumbnail_url();
}

}  // namespace

MyHV_Media::Bytes partBytes(const MyHV_Media& item, MediaPart part) {
    return part == MediaPart::Data ? item.data() : item.thumbnail_data();
}

// The record's address only decides whether there is anything to fetch; the address tested before
// the download is the item's own. The done callback is called without a test, so it must not be
// empty, whereas afterDownload may be.
std::shared_ptr<MyHV_Media> fetchMedia(const MyHV_RecordServices& services, const std::string& mediaId,
                                       const pf::Json& recordUrl, MediaPart part, MediaFetchDone done,
                                       std::function<void()> afterDownload) {
    auto manager = services.get<MyHV_RecordInterfaces::MediaManager>();
    // A thumbnail is shown without the whole picture read from the store.
    std::shared_ptr<MyHV_Media> item = !manager                       ? nullptr
                                       : part == MediaPart::Thumbnail ? manager->getMediaWithoutData(mediaId)
                                                                      : manager->getMedia(mediaId);
    if (MyHV_Utils::isStringEmptyOrNull(recordUrl) || !item) {
        done(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return nullptr;
    }
    // A cache hit calls done before returning and skips afterDownload, so no update event follows
    // it.
    if (partValid(*item, part)) {
        done(item, std::nullopt);
        return item;
    }
    if (MyHV_Utils::isStringEmptyOrNull(partUrl(*item, part))) {
        done(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return nullptr;
    }
    // The closure shares ownership of the item, keeping it alive until the manager reports, and
    // then tests that same object again: a report without error is not enough if the part is still
    // not valid.
    auto reported = [item, part, done, afterDownload](pf::OptError error) {
        if (error || !partValid(*item, part)) {
            // The manager's own error says why (a file past what the app takes), else the generic one.
            done(nullptr, error ? std::move(error) : MyHV_Utils::createGenericErrorWithCode(0));
            return;
        }
        done(item, std::nullopt);
        // Runs after done, so the requester has its result before others hear of the update.
        if (afterDownload) afterDownload();
    };
    auto ignoreProgress = [](std::int32_t) {};
    if (part == MediaPart::Data) {
        manager->checkAndDownloadMediaOnlyData(item, reported, ignoreProgress);
    } else {
        manager->checkAndDownloadMediaOnlyThumbnail(item, reported, ignoreProgress);
    }
    return nullptr;
}

void postMediaEvent(const MyHV_RecordServices& services, const char* name, const char* key, const pf::Json& id) {
    services.post(name, pf::Json{{key, id}});
}

}  // namespace myhv_detail
