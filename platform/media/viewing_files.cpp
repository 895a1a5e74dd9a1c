/*
 * Writes bytes to a newly created file and returns either its path or an error, never both. The
 * async form does the same work on the global queue and posts the result to the main queue. The
 * folder is shared state, so it is read and set under g_viewingMutex.
 */
#include "platform/media/viewing_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/foundation/dispatch.h"

namespace media {

namespace {

std::mutex g_viewingMutex;
std::optional<std::string> g_folder;

pf::Error fileError(std::string description) {
    return pf::Error{"media.file", 1, std::move(description)};
}

}  // namespace

void setViewingFolder(std::optional<std::string> folder) {
    std::lock_guard lock(g_viewingMutex);
    g_folder = std::move(folder);
}

ViewingFile writeViewingFileNow(const std::vector<std::uint8_t>& bytes, const std::string& extension) {
    std::string folder;
    {
        std::lock_guard lock(g_viewingMutex);
        folder = g_folder.value_or(std::filesystem::temp_directory_path().string());
    }
    std::string templ = folder + "/pendrake-view-XXXXXX." + extension;
    // mkstemps replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // The suffix length counts the dot: "mov" gives 4.
    int fd = mkstemps(name.data(), int(extension.size() + 1));  // a new file, mode 0600
    if (fd < 0) return {std::nullopt, fileError(std::string("the file could not be made: ") + std::strerror(errno))};
    std::string path(name.data());
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted write is tried again; a short one moves written on and the loop sends the
        // rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Read before close and unlink, which may change errno.
            std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return {std::nullopt, fileError("the file could not be written: " + reason)};
        }
        written += std::size_t(n);
    }
    // close can report a write error that came late, so its failure discards the file too.
    if (::close(fd) != 0) {
        ::unlink(path.c_str());
        return {std::nullopt, fileError("the file could not be written")};
    }
    return {path, std::nullopt};
}

void writeViewingFile(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::string extension,
                      std::function<void(ViewingFile)> done) {
    pf::globalQueue().async([bytes = std::move(bytes), extension = std::move(extension), done = std::move(done)] {
        ViewingFile file =
            bytes ? writeViewingFileNow(*bytes, extension) : ViewingFile{std::nullopt, fileError("no bytes")};
        pf::mainQueue().async([file = std::move(file), done] { done(file); });
    });
}

}  // namespace media
