#pragma once
// A back end in a test's folder with the shipped access rules and the demo data
// (cheapest password hashing); nothing, and a failure of the test, when a step fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"

inline std::shared_ptr<backend::Backend> openDemoBackend(const std::string& folder) {
    backend::useFastPasswordHashing(folder);
    pf::OptError error;
    auto server = backend::Backend::open(folder, {}, &error);
    if (!server) {
        ADD_FAILURE() << (error ? error->description : "the back end does not open");
        return nullptr;
    }
    if (auto failed = backend::loadDemoDataOnce(*server, backend::defaultDemoFolder())) {
        ADD_FAILURE() << failed->description;
        return nullptr;
    }
    return server;
}
