#pragma once
// A back end in a test's folder without fsync and with the cheapest password
// hashing, for tests of what it does rather than of what survives a crash.
#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/services.h"

inline std::shared_ptr<backend::Backend> openQuickBackend(const std::string& folder) {
    backend::useFastPasswordHashing(folder);
    backend::BackendOptions options;
    options.durable = false;
    return backend::Backend::open(folder, options);
}
