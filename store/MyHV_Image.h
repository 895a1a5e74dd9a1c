#pragma once
// The bytes of one picture on their way from a screen to the picture viewer.
// Used on the main thread.
#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_Image {
public:
    explicit MyHV_Image(MyHV_PayloadServicesPtr services) : services_(std::move(services)) {}
    void setFromData(MyHV_Media::Bytes data) { data_ = std::move(data); }
    const MyHV_Media::Bytes& getData() const { return data_; }
    // The picture decoded from the bytes; null when there are none or they do not decode.
    MyHV_PicturePtr getImage() const;
    // Presents the picture viewer modally from the caller; without bytes nothing happens.
    void showImage(void* presenter) const;

private:
    MyHV_PayloadServicesPtr services_;
    MyHV_Media::Bytes data_;
};
