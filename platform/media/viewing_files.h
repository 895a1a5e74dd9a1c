#pragma once
// Files for one viewing of downloaded media: a new file of its own in the
// temporary folder (readable by the owner only) for each viewing, never a
// shared fixed name, so two viewings never play each other's bytes. The
// viewer removes it when it closes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace media {

struct ViewingFile {
    std::optional<std::string> path;
    pf::OptError error;
};

// extension without the dot ("mov", "pdf"). Blocking.
ViewingFile writeViewingFileNow(const std::vector<std::uint8_t>& bytes, const std::string& extension);
// On a background queue; done runs on the main queue.
void writeViewingFile(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::string extension,
                      std::function<void(ViewingFile)> done);
// Where the files go (tests point it elsewhere to see a failed write).
void setViewingFolder(std::optional<std::string> folder);

}  // namespace media
