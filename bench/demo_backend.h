#pragma once
// The embedded back end with the demo data, in a benchmark's folder, as the app benchmarks start it.
#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"

namespace bench_support {

inline std::shared_ptr<backend::Backend> openDemoBackend(const std::string& backendFolder) {
    backend::useFastPasswordHashing(backendFolder);
    backend::BackendOptions options;
    options.durable = false;
    auto server = backend::Backend::open(backendFolder, options);
    backend::loadDemoDataOnce(*server, backend::defaultDemoFolder());
    return server;
}

}  // namespace bench_support
