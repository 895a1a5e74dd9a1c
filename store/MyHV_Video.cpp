#include "store/MyHV_Video.h"

#include "model/MyHV_ServiceHooks.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "store/MyHV_PayloadHooks.h"

void MyHV_Video::setFromMediaLibrary(const std::string& path) {
    url_ = path;
    auto contents = pf::readWholeFile(path);
    data_ = contents ? MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents->begin(), contents->end())) : nullptr;
}

MyHV_PicturePtr MyHV_Video::getVideoThumbnail(const std::optional<std::string>& path) const {
    MyHV_Hooks::VideoFrames::Frame frame;
    if (auto frames = MyHV_Hooks::VideoFrames::instance()) {
        frame = frames->frameAt(path.value_or(url_), 1.0, 30, 425, 355);
    } else {
        frame.error = pf::Error{"MyHV_Video", 0, "no video frame reader"};
    }
    pf::logLine("err==" + (frame.error ? frame.error->description : std::string("(null)")) +
                ", imageRef==" + (frame.picture ? std::string("<picture>") : std::string("(null)")));
    return frame.picture;
}

void MyHV_Video::showVideo(void* presenter) const {
    if (!data_) return;
    if (auto viewers = MyHV_Hooks::Viewers::instance()) viewers->showVideo(presenter, data_);
}

void MyHV_Video::showVideoStreaming(void* presenter, const std::string& url) {
    if (auto viewers = MyHV_Hooks::Viewers::instance()) viewers->showVideoStreaming(presenter, url);
}
