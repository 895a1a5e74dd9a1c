#pragma once
// A small disk of its own (tmpfs) mounted on a fresh folder, which a test fills to the last byte and
// frees again. Mounting needs root: elsewhere mounted() is false and the test skips.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallDisk {
public:
    explicit SmallDisk(std::string at, const char* size = "8m") : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        std::string options = std::string("size=") + size;
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return why_; }
    const std::string& path() const { return at_; }

    // Large blocks, then single bytes until none fits.
    bool fill() {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const std::string block(64 * 1024, 'f');
        for (std::size_t size : {block.size(), std::size_t{1}}) {
            while (::write(fd, block.data(), size) > 0) {
            }
        }
        bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void free() { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return at_ + "/.filler"; }

    std::string at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace testing_support
