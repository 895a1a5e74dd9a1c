/*
 * Finds the bytes or file of a document and hands them to the PDF viewer. showPdf picks one source
 * by precedence and returns at once for an address, whose bytes arrive later in a callback.
 * Resource, address and kept bytes all end in showPdfFromData, while a cached file goes straight
 * to the viewer. showPdfFromData writes a viewing file on the global queue and returns to the main
 * queue to present it. Failures along these paths reach the caller through finish.
 */
#include "store/MyHV_Pdf.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <variant>

#include "model/MyHV_RecordInterfaces.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "store/MyHV_PayloadInterfaces.h"

namespace {

pf::Error pdfError(std::string description) { return pf::Error{"MyHV_Pdf", 0, std::move(description)}; }

// An empty completion is allowed: callers may pass none, and calling an empty std::function would
// throw.
void finish(const MyHV_Pdf::Completion& completion, pf::OptError error) {
    if (completion) completion(std::move(error));
}

}  // namespace

void MyHV_Pdf::showPdf(void* presenter, const std::string& id, Completion completion) const {
    MyHV_Utils::logCurrentMethod("MyHV_Pdf:showPdf");
    bool noResource = MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(resourceName_));
    bool noAddress = MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(url_));
    if (!data_ && file_.empty() && noResource && noAddress) return;

    if (!noResource) {
        auto dot = resourceName_.find('.');
        if (dot == std::string::npos) {
            return finish(completion, pdfError("resource name without extension: " + resourceName_));
        }
        // Name and type are looked up separately, so the dot is dropped: "guide.pdf" becomes name
        // "guide" and type "pdf".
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
        // The callback captures copies instead of this, so the MyHV_Pdf object may be gone by the
        // time the bytes arrive.
        reader.read(url_, [services = services_, presenter, id, completion = std::move(completion)](
                              std::shared_ptr<const std::vector<std::uint8_t>> bytes, pf::OptError error) {
            // Null bytes count as a failure even without an error; in that case an error is made
            // here so that the completion still learns of it.
            if (error || !bytes) {
                pf::logLine("Pdf was not successfully saved.");
                return finish(completion, error ? *error : pdfError("no bytes at the address"));
            }
            showPdfFromData(services, bytes, presenter, id, completion);
        });
        return;
    }
    // The first check ruled out having no source at all, so without kept bytes file_ is known to
    // be non-empty here. When both are set, the bytes win.
    if (!data_) {
        MyHV_PayloadServices::require(services_, &MyHV_PayloadServices::viewers, "MyHV_Pdf", "the PDF reader")
            .showPdfFile(presenter, file_, [completion = std::move(completion)] { finish(completion, std::nullopt); });
        return;
    }
    showPdfFromData(services_, data_, presenter, id, std::move(completion));
}

namespace {

// Files of readers left open when the app last ended: the reader removes its own file when it closes.
constexpr auto kLeftOver = std::chrono::hours(24);

// A new file of its own (mode 0600) in the caches' PDF folder, so two documents never share a name;
// the folder's left-over files go first. Blocking.
std::variant<std::string, pf::Error> writeViewingFile(const std::vector<std::uint8_t>& bytes) {
    const std::string folder = pf::cachesFolder() + "/pdf";
    if (!pf::makePrivateFolder(folder)) return pdfError("the PDF folder cannot be made: " + folder);
    std::error_code ec;
    // The file clock's own now is needed, because last_write_time returns a time of that clock and
    // the two are subtracted below.
    const auto now = std::filesystem::file_time_type::clock::now();
    // With ec passed, a folder that cannot be opened yields an empty loop, and the clean-up is
    // skipped without stopping the new file.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code old;
        auto written = entry.last_write_time(old);
        if (!old && now - written > kLeftOver) std::filesystem::remove(entry.path(), old);
    }
    std::string name = folder + "/document-XXXXXX.pdf";
    // mkstemps replaces the six X characters inside name itself, so name holds the real path
    // afterwards. The 4 is the length of the ".pdf" suffix it must leave alone.
    int fd = mkstemps(name.data(), 4);
    if (fd < 0) return pdfError(std::string("the file cannot be made: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked. With 10 bytes, a first call taking 6 leaves done
        // at 6 and the next call asks for the remaining 4.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close comes first in the condition so the descriptor is released even after a short write,
    // and because it can itself report a write error. Either failure removes the partial file.
    if (::close(fd) != 0 || done != bytes.size()) {
        ::unlink(name.c_str());
        return pdfError("the file cannot be written: " + name);
    }
    return name;
}

}  // namespace

void MyHV_Pdf::showPdfFromData(const MyHV_PayloadServicesPtr& services, const MyHV_Media::Bytes& data, void* presenter,
                               const std::string& /*id*/, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Pdf:showPdfFromData");
    // Fails loudly at once when the reader is not wired.
    MyHV_PayloadServices::require(services, &MyHV_PayloadServices::viewers, "MyHV_Pdf", "the PDF reader");
    if (!data) {
        pf::logLine("Pdf was not successfully saved.");
        return finish(completion, pdfError("no bytes to write"));
    }
    // Written off the main thread; the reader is presented on it once the file is there, by the presenter
    // held weakly meanwhile: the member may have left the screen (the file then goes at once).
    auto held = services->viewers->holdPresenterWeakly(presenter);
    // data is a reference parameter, so it is captured by copy: the caller's object may be gone
    // when the queue runs this.
    pf::globalQueue().async([viewers = services->viewers, data, held, completion = std::move(completion)] {
        auto written = writeViewingFile(*data);
        pf::mainQueue().async([viewers, written = std::move(written), held, completion] {
            if (auto* error = std::get_if<pf::Error>(&written)) {
                // Never present the reader on a file that is not there.
                pf::logLine("Pdf was not successfully saved.");
                return finish(completion, *error);
            }
            // from keeps the result of held() until showPdf returns, so the raw pointer passed on
            // stays valid during the call.
            auto from = held();
            viewers->showPdf(from.get(), std::get<std::string>(written), [completion] { finish(completion, std::nullopt); });
        });
    });
}
