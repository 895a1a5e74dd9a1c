/*
 * Takes an exclusive, non-blocking flock on a file in the folder and writes the holder's pid and
 * command line into it. A process that fails to get the lock reads that text back to report who
 * has it. The lock belongs to the open descriptor, which the returned FolderLock owns and closes.
 */
#include "platform/foundation/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pf {

namespace {

// This process's command line, its arguments separated by spaces.
std::string ownCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The kernel ends each argument with a NUL; the trailing ones are gone by now, so those left
    // separate arguments.
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// Reads at most 4096 bytes without needing the lock. The file may still be empty if the holder has
// locked it but not yet written its text, hence the fallback wording.
std::string readHolder(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text.empty() ? "another process" : text;
}

}  // namespace

std::unique_ptr<FolderLock> FolderLock::acquire(const std::string& folder, std::string* holder,
                                                const std::string& fileName) {
    std::string path = folder + "/" + fileName;
    // Opened without O_TRUNC: at this point another process may hold the lock, and its text must
    // survive for readHolder.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (holder) *holder = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // It names a command line: the owner's alone, however it was left.
    (void)::fchmod(fd, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (holder) *holder = readHolder(fd);
        ::close(fd);
        return nullptr;
    }
    std::string text = "pid " + std::to_string(::getpid()) + ": " + ownCommandLine() + "\n";
    // Only the lock's holder gets here, so the text replaced is a former holder's. Failing to
    // write it does not fail the lock, as the text only serves messages.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, text.data(), text.size(), 0);
        (void)ignored;
    }
    return std::unique_ptr<FolderLock>(new FolderLock(fd, std::move(path)));
}

FolderLock::~FolderLock() {
    // The file stays: removing it would let a third process lock a new file
    // while a second still holds the old one.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string folderInUseMessage(const std::string& folder, const std::string& holder) {
    return "the data folder " + folder + " is in use by " + holder +
           "; a data folder serves one process at a time. To run a second member, start it with another "
           "data folder (PENDRAKE_DATA_DIR) and let both reach one back end served by "
           "`pendrake-backend serve --listen HOST:PORT <folder>`";
}

}  // namespace pf
