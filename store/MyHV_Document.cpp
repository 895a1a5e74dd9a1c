/*
 * Picks a document's icon, presents the document and derives a file name from an address. A PDF
 * goes to a viewer object built for the call; other types are offered under a file name through
 * the viewers service, from the bytes in memory if present, else from the file.
 */
#include "store/MyHV_Document.h"

#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/file_util.h"
#include "platform/http/url.h"
#include "store/MyHV_PayloadInterfaces.h"
#include "store/MyHV_Pdf.h"

// The match is exact and case-sensitive, so "pdf" gets the generic icon.
std::string MyHV_Document::thumbnailNameForType(const std::string& fileType) {
    if (fileType == "PDF") return "icon_pdf.png";
    if (fileType == "PPT") return "icon_ppt.png";
    if (fileType == "XLS") return "icon_xls.png";
    return "icon_document.png";
}

MyHV_PicturePtr MyHV_Document::getThumbnail() const {
    std::string file = thumbnailNameForType(fileType_);
    // The bundle lookup takes name and extension apart: "icon_pdf.png" is asked for as "icon_pdf"
    // and "png".
    std::string name = file.substr(0, file.rfind('.'));
    auto path = MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::bundle, "MyHV_Document", "the bundle")
                    .pathForResource(name, "png");
    auto contents = path ? pf::readWholeFile(*path) : std::nullopt;
    if (!contents) return nullptr;
    return MyHV_Picture::fromData(
        MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents->begin(), contents->end())));
}

void MyHV_Document::showDocument(void* presenter) const {
    if (fileType_ != "PDF") {
        if (!data_ && file_.empty()) return;
        std::string name = getFileName().value_or("");
        // An empty name or a lone "/" cannot name a file, so the type supplies one: "XLS" gives
        // "document.xls", an unknown type plain "document".
        if (name.empty() || name == "/") name = fileType_ == "PPT" ? "document.ppt" : fileType_ == "XLS" ? "document.xls" : "document";
        auto& viewers = MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::viewers, "MyHV_Document",
                                                      "the document saver");
        if (data_)
            viewers.offerDocument(presenter, data_, name);
        else
            viewers.offerDocumentFile(presenter, file_, name);
        return;
    }
    MyHV_Pdf pdf(services_);
    pdf.setFrom({data_, file_});
    pdf.showPdf(presenter, MyHV_Utils::getCurrentTimestampString(), nullptr);
}

// Works on the text alone: "/a/b%20c.pdf/?v=1" loses its query and trailing slash, and its last
// segment decodes to "b c.pdf".
std::optional<std::string> MyHV_Document::extractFile(const std::string& address) {
    if (address.empty()) return std::nullopt;
    // What a URL parser refuses: blanks, control characters, bytes outside ASCII.
    for (unsigned char c : address)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return std::nullopt;
    std::string rest = address.substr(0, address.find_first_of("?#"));
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        // Searching past "://" finds the slash that starts the path; without one only a host is
        // left, which must not pass for a file name.
        auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    if (rest.empty()) return std::nullopt;
    if (rest == "/") return "/";
    // Without a slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole text.
    std::string last = rest.substr(rest.rfind('/') + 1);
    // Decoding comes last so that an encoded slash is not taken for a path separator.
    return pf::http::percentDecode(last);
}
