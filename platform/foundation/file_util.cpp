/*
 * Replaces and reads whole files with POSIX calls, retrying reads and writes that a signal
 * interrupts. A replacement is built in a temporary file, and only the final rename makes it
 * visible under the real name. A failure up to and including that rename removes the temporary
 * file and leaves the old contents alone.
 */
#include "platform/foundation/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace pf {
namespace {

Error fileError(int err, const std::string& what) {
    return Error{"pf.file", err, what + ": " + std::strerror(err)};
}

// The folder to flush after a rename: "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

OptError writeFileAtomically(const std::string& path, const std::string& contents, mode_t mode) {
    std::string tmp = path + ".tmp-XXXXXX";
    // mkstemp creates the file readable by the owner only; the final mode is set before any byte is written.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fileError(errno, "create temporary file");
    auto fail = [&](const char* what) {
        // Saved first, since close and unlink may overwrite errno.
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return fileError(err, what);
    };
    if (::fchmod(fd, mode) != 0) return fail("set file mode");
    if (!writeAll(fd, contents.data(), contents.size())) return fail("write");
    if (::fsync(fd) != 0) return fail("flush");
    if (::close(fd) != 0) {
        // The descriptor is given up even when close fails; -1 keeps fail() from closing it twice.
        fd = -1;
        return fail("close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
    // The rename itself reaches the disk only with the folder entry.
    int dirFd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new contents are already in place here, so a folder that cannot be opened is not
    // reported as an error.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace pf
