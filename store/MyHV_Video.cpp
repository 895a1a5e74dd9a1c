/*
 * Loads a video file into memory, fetches a still picture from it and hands the video to a player.
 * Frame reading and playback are left to services looked up at the time of each call.
 */
#include "store/MyHV_Video.h"

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "store/MyHV_PayloadInterfaces.h"

void MyHV_Video::setFromMediaLibrary(const std::string& path) {
    // Kept even when the read fails and data_ becomes null, so a thumbnail request still has a
    // path to use.
    url_ = path;
    auto contents = pf::readWholeFile(path);
    data_ = contents ? MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents->begin(), contents->end())) : nullptr;
}

MyHV_PicturePtr MyHV_Video::getVideoThumbnail(const std::optional<std::string>& path) const {
    auto& frames =
        MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::videoFrames, "MyHV_Video", "the frame reader");
    MyHV_RecordInterfaces::VideoFrames::Frame frame = frames.frameAt(path.value_or(url_), 1.0, 30, 425, 355);
    // An error is only logged; callers must be ready for a null picture.
    pf::logLine("err==" + (frame.error ? frame.error->description : std::string("(null)")) +
                ", imageRef==" + (frame.picture ? std::string("<picture>") : std::string("(null)")));
    return frame.picture;
}

void MyHV_Video::showVideo(void* presenter) const {
    if (!data_ && file_.empty()) return;
    auto& viewers =
        MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::viewers, "MyHV_Video", "the video player");
    // Bytes in memory win over the file.
    if (data_)
        viewers.showVideo(presenter, data_);
    else
        viewers.showVideoFile(presenter, file_);
}

void MyHV_Video::showVideoStreaming(const MyHV_PayloadServicesPtr& services, void* presenter, const std::string& url) {
    MyHV_PayloadServices::require(services, &MyHV_PayloadServices::viewers, "MyHV_Video", "the streaming player")
        .showVideoStreaming(presenter, url);
}
