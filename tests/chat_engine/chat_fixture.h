#pragma once
// An embedded back end in a temp folder for the chat engine tests.
#include <gtest/gtest.h>

#include <memory>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/media_origins.h"
#include "support/test_support.h"

namespace chat_testing {

class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(dir.file("backend"), options);
        ASSERT_TRUE(server);
        // The engine's apps are configured with this back end: its stored files are theirs to fetch.
        storageOrigin = pf::http::allowMediaFrom(server->services().baseUrl());
    }

    // An authentication client signed in as uid (the account is made on first use), for
    // the storage rules, which want the uploader's ID token.
    std::shared_ptr<cloud::Auth> signedInAs(const std::string& uid) {
        auto auth = cloud::Auth::open(backend::inProcessAuth(server));
        bool done = false;
        auth->signInWithCustomToken(server->services().accounts().createCustomToken(uid),
                                    [&](auto, auto) { done = true; });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        EXPECT_TRUE(auth->currentUser() && auth->currentUser()->uid == uid) << uid;
        return auth;
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    pf::http::MediaOriginHandle storageOrigin;
};

}  // namespace chat_testing
