/*
 * Turns the held bytes into a picture at each request, keeping no decoded copy, and hands it to
 * the viewer.
 */
#include "store/MyHV_Image.h"

#include "model/MyHV_RecordInterfaces.h"

MyHV_PicturePtr MyHV_Image::getImage() const {
    return MyHV_Picture::fromData(data_);
}

void MyHV_Image::showImage(void* presenter) const {
    if (!data_) return;
    MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::viewers, "MyHV_Image", "the picture viewer")
        .showImage(presenter, getImage());
}
