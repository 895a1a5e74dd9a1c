#include "platform/foundation/resources.h"

#include <cstdlib>
#include <filesystem>

#ifndef PENDRAKE_RESOURCES_DIR
#define PENDRAKE_RESOURCES_DIR "resources"
#endif

namespace pf {

std::string resourcesFolder() {
    if (const char* env = std::getenv("PENDRAKE_RESOURCES_DIR"); env && *env) return env;
    return PENDRAKE_RESOURCES_DIR;
}

std::optional<std::string> pathForResource(const std::string& subfolder, const std::string& name) {
    // Names come from code, but never let one climb out of the resources folder.
    if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') return std::nullopt;
    std::filesystem::path path = std::filesystem::path(resourcesFolder()) / subfolder / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path.string();
}

}  // namespace pf
