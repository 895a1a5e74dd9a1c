#pragma once
// The bytes of one PDF document on their way from a screen to the PDF reader:
// kept bytes, a download address or a bundle resource ("name.ext").
//
// Used on the main thread. The bytes behind an address are read without
// blocking it; the reader is presented once they have arrived.
#include <functional>
#include <string>

#include "model/MyHV_Media.h"
#include "platform/foundation/error.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_Pdf {
public:
    // Called once: with nothing after the reader has been presented, or with the
    // error when the document could not be read or written (nothing is presented).
    using Completion = std::function<void(pf::OptError error)>;

    explicit MyHV_Pdf(MyHV_PayloadServicesPtr services) : services_(std::move(services)) {}

    void setFromData(MyHV_Media::Bytes data) { data_ = std::move(data); }
    // Bytes, or the media cache's file (shown where it is, kept when the reader closes).
    void setFrom(const MyHV_MediaData& data) {
        data_ = data.bytes;
        file_ = data.file;
    }
    void setFromUrl(std::string url) { url_ = std::move(url); }
    void setFromResource(std::string resourceName) { resourceName_ = std::move(resourceName); }
    const MyHV_Media::Bytes& getData() const { return data_; }

    // Source: the resource name when not empty, else the address when not empty,
    // else the kept bytes or file. With none of them nothing happens and the
    // completion is not called.
    void showPdf(void* presenter, const std::string& id, Completion completion) const;
    // Writes the bytes off the main thread to a new file of their own in the caches
    // folder ("pdf/", left-over files of an earlier run removed) and presents the
    // reader on it, on the main thread; the reader removes it when it closes. The id
    // is not used.
    static void showPdfFromData(const MyHV_PayloadServicesPtr& services, const MyHV_Media::Bytes& data, void* presenter,
                                const std::string& id, Completion completion);

private:
    MyHV_PayloadServicesPtr services_;
    MyHV_Media::Bytes data_;
    std::string file_;
    std::string url_;
    std::string resourceName_;
};
