#pragma once
// A document of one file type ("PDF", "PPT", "XLS", "OTHER") on its way from a
// screen to a viewer; only PDF documents are shown. Used on the main thread.
#include <optional>
#include <string>

#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_Document {
public:
    MyHV_Document(MyHV_PayloadServicesPtr services, std::string fileType)
        : services_(std::move(services)), fileType_(std::move(fileType)) {}

    void setFromData(MyHV_Media::Bytes data) { data_ = std::move(data); }
    // Bytes, or the media cache's file (shown or copied from where it is).
    void setFrom(const MyHV_MediaData& data) {
        data_ = data.bytes;
        file_ = data.file;
    }
    void setFromUrl(std::string url) { url_ = std::move(url); }
    const MyHV_Media::Bytes& getData() const { return data_; }
    const std::string& fileType() const { return fileType_; }

    // The type's icon from the app bundle (null when it cannot be loaded).
    MyHV_PicturePtr getThumbnail() const;
    // "icon_pdf.png", "icon_ppt.png", "icon_xls.png", else "icon_document.png".
    static std::string thumbnailNameForType(const std::string& fileType);
    // A PDF is shown through MyHV_Pdf with the current time as id; other types with bytes are offered to be
    // saved (under the address's file name, else "document" with the type's extension), never opened. Without
    // bytes or file nothing happens.
    void showDocument(void* presenter) const;

    std::optional<std::string> getFileName() const { return extractFile(url_); }
    // The last path component of the address parsed as a URL; nothing when it does not parse.
    static std::optional<std::string> extractFile(const std::string& address);

private:
    MyHV_PayloadServicesPtr services_;
    std::string fileType_;
    MyHV_Media::Bytes data_;
    std::string file_;
    std::string url_;
};
