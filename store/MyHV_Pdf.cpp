#include "store/MyHV_Pdf.h"

#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "store/MyHV_PayloadInterfaces.h"

namespace {

pf::Error pdfError(std::string description) { return pf::Error{"MyHV_Pdf", 0, std::move(description)}; }

void finish(const MyHV_Pdf::Completion& completion, pf::OptError error) {
    if (completion) completion(std::move(error));
}

}  // namespace

void MyHV_Pdf::showPdf(void* presenter, const std::string& id, Completion completion) const {
    MyHV_Utils::logCurrentMethod("MyHV_Pdf:showPdf");
    bool noResource = MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(resourceName_));
    bool noAddress = MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(url_));
    if (!data_ && noResource && noAddress) return;

    if (!noResource) {
        auto dot = resourceName_.find('.');
        if (dot == std::string::npos) {
            return finish(completion, pdfError("resource name without extension: " + resourceName_));
        }
        std::string name = resourceName_.substr(0, dot);
        std::string rest = resourceName_.substr(dot + 1);
        std::string type = rest.substr(0, rest.find('.'));
        auto path = MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::bundle, "MyHV_Pdf", "the bundle")
                        .pathForResource(name, type);
        auto contents = path ? pf::readWholeFile(*path) : std::nullopt;
        if (!contents) return finish(completion, pdfError("resource not found: " + resourceName_));
        return showPdfFromData(services_,
                               MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents->begin(), contents->end())),
                               presenter, id, std::move(completion));
    }
    if (!noAddress) {
        auto& reader = MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::addressReader, "MyHV_Pdf",
                                                     "the address reader");
        reader.read(url_, [services = services_, presenter, id, completion = std::move(completion)](
                              std::shared_ptr<const std::vector<std::uint8_t>> bytes, pf::OptError error) {
            if (error || !bytes) {
                pf::logLine("Pdf was not successfully saved.");
                return finish(completion, error ? *error : pdfError("no bytes at the address"));
            }
            showPdfFromData(services, bytes, presenter, id, completion);
        });
        return;
    }
    showPdfFromData(services_, data_, presenter, id, std::move(completion));
}

void MyHV_Pdf::showPdfFromData(const MyHV_PayloadServicesPtr& services, const MyHV_Media::Bytes& data, void* presenter,
                               const std::string& /*id*/, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Pdf:showPdfFromData");
    auto& viewers =
        MyHV_PayloadServices::require(services, &MyHV_PayloadServices::viewers, "MyHV_Pdf", "the PDF reader");
    std::string path = pf::documentsFolder() + "/" + MyHV_Utils::getCurrentTimestampString() + ".pdf";
    pf::OptError error = data ? pf::writeFileAtomically(path, std::string(data->begin(), data->end()))
                              : pf::OptError(pdfError("no bytes to write"));
    if (error) {
        // Never present the reader on a file that is not there.
        pf::logLine("Pdf was not successfully saved.");
        return finish(completion, error);
    }
    viewers.showPdf(presenter, path, [completion = std::move(completion)] { finish(completion, std::nullopt); });
}
