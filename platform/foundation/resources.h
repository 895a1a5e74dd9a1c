#pragma once
// Where the app's resources live: $PENDRAKE_RESOURCES_DIR, else the source
// tree's resources/ folder.
#include <optional>
#include <string>

namespace pf {

std::string resourcesFolder();
// Path of "<subfolder>/<name>" inside the resources, when that file exists.
std::optional<std::string> pathForResource(const std::string& subfolder, const std::string& name);

}  // namespace pf
