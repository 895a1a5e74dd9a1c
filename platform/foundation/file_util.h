#pragma once
// Small file helpers shared by the file-backed stores.
#include <sys/types.h>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace pf {

// Replaces the file's contents so that a crash leaves either the old or the new
// contents, never a mix: a temporary file beside it (created with `mode`), flushed
// to disk, renamed over the file, and the folder entry flushed. Error domain
// "pf.file" with errno as the code.
OptError writeFileAtomically(const std::string& path, const std::string& contents, mode_t mode = 0644);

// The whole file; nothing when it cannot be read (errno tells why).
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace pf
