/*
 * Works out where the app keeps its data and creates the folders on the way. The documents and
 * caches folders are built on appDataFolder, which looks at the override, the environment and the
 * home folder afresh on each call. The override is the only shared state and is guarded by
 * g_mutex.
 */
#include "platform/foundation/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace pf {
namespace {
std::mutex g_mutex;
std::string g_override;
}  // namespace

bool makeFolders(const std::string& path) {
    std::error_code ec;
    if (path.empty()) return false;
    if (std::filesystem::is_directory(path, ec)) return true;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // mkdir makes one level only, so parents come first: with just /a present, /a/b/c recurses up
    // to /a, then makes b and c. The comparison ends the climb at the root, which is its own
    // parent.
    if (!parent.empty() && parent != std::filesystem::path(path) && !makeFolders(parent.string())) return false;
    // EEXIST is accepted because another thread or process may have made the folder meanwhile; the
    // check below still rejects a plain file.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(path, ec);
}

bool makePrivateFolder(const std::string& path) {
    return makeFolders(path) && ::chmod(path.c_str(), 0700) == 0;
}

void makeSqliteFilesPrivate(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    // Without O_TRUNC an existing database keeps its contents.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
}

void setAppDataFolderOverride(std::string path) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(path);
}

std::string appDataFolder() {
    std::string path;
    {
        std::lock_guard lock(g_mutex);
        path = g_override;
    }
    if (path.empty()) {
        if (const char* env = std::getenv("PENDRAKE_DATA_DIR"); env && *env) {
            path = env;
        } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
            path = std::string(xdg) + "/pendrake";
        } else {
            const char* home = std::getenv("HOME");
            path = std::string(home && *home ? home : "/tmp") + "/.local/share/pendrake";
        }
    }
    makePrivateFolder(path);
    return path;
}

std::string documentsFolder() {
    // Uses makeFolders, so an existing documents folder keeps its mode, unlike the caches folder.
    std::string path = appDataFolder() + "/Documents";
    makeFolders(path);
    return path;
}

std::string cachesFolder() {
    std::string path = appDataFolder() + "/Caches";
    makePrivateFolder(path);
    return path;
}

}  // namespace pf
