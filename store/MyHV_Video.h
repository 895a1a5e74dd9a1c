#pragma once
// The bytes of one video on their way from a screen to the video player.
// Used on the main thread.
#include <optional>
#include <string>

#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_Video {
public:
    explicit MyHV_Video(MyHV_PayloadServicesPtr services) : services_(std::move(services)) {}
    // Keeps the path and reads the file's bytes (null when it cannot be read).
    void setFromMediaLibrary(const std::string& path);
    void setFromData(MyHV_Media::Bytes data) { data_ = std::move(data); }
    // Bytes, or the media cache's file (played where it is).
    void setFrom(const MyHV_MediaData& data) {
        data_ = data.bytes;
        file_ = data.file;
    }
    const MyHV_Media::Bytes& getData() const { return data_; }
    const std::string& url() const { return url_; }
    // The frame at 1.0 s of the file at path (the kept path when nothing is
    // given), at most 425 by 355; null when no frame can be made. Logs
    // "err==%@, imageRef==%@".
    MyHV_PicturePtr getVideoThumbnail(const std::optional<std::string>& path = std::nullopt) const;
    // Presents the video player modally from the caller; without bytes or file nothing happens.
    void showVideo(void* presenter) const;
    // Presents the streaming player for the address modally from the caller.
    static void showVideoStreaming(const MyHV_PayloadServicesPtr& services, void* presenter, const std::string& url);

private:
    MyHV_PayloadServicesPtr services_;
    std::string url_;
    MyHV_Media::Bytes data_;
    std::string file_;
};
