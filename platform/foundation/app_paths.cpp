#include "platform/foundation/app_paths.h"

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
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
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
    makeFolders(path);
    return path;
}

std::string documentsFolder() {
    std::string path = appDataFolder() + "/Documents";
    makeFolders(path);
    return path;
}

}  // namespace pf
