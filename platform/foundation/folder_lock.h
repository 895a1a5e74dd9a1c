#pragma once
// One data folder, one process: a lock file in the folder, held with flock for
// as long as its FolderLock lives (the system drops it when the process ends,
// however it ends). The file names the holder (pid and command line) so a
// second process can say which one is using the folder.
#include <memory>
#include <string>

namespace pf {

class FolderLock {
public:
    // Locks <folder>/<fileName> (creating the file). Nothing when another
    // process (or another lock in this one) holds it; *holder then says whom
    // ("pid 123: pendrake-backend serve /data") or, when the lock file cannot
    // be made, why.
    static std::unique_ptr<FolderLock> acquire(const std::string& folder, std::string* holder,
                                               const std::string& fileName = "pendrake.lock");
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    const std::string& path() const { return path_; }

private:
    FolderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// What a second process prints when the folder is in use: the holder and how
// to run a second member instead.
std::string folderInUseMessage(const std::string& folder, const std::string& holder);

}  // namespace pf
