#pragma once
// An embedded back end in a temp folder for the chat engine tests.
#include <gtest/gtest.h>

#include <memory>

#include "backend/backend.h"
#include "support/test_support.h"

namespace chat_testing {

class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(dir.file("backend"), options);
        ASSERT_TRUE(server);
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
};

}  // namespace chat_testing
