/*
 * Starts a demo back end in a temporary folder for each test and sends it HTTP requests. Setup
 * writes the test's settings sections, opens the back end on the same folder and keeps its base
 * URL, which requests are then built on. Tokens come straight from the accounts service, without
 * an HTTP sign-in, and go into requests as bearer headers.
 */
#pragma once
// A demo back end whose routes the served-routes tests call over real loopback
// HTTP: JSON posts, raw bodies and the members' ID tokens.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"
#include "tests/backend/demo_backend.h"

namespace served_routes_test {

inline constexpr const char* kAnna = "demoAnnaRossi";
inline constexpr const char* kBruno = "demoBrunoBianchi";

class ServedRoutesFixture : public ::testing::Test {
protected:
    // Settings sections written before the back end opens.
    virtual pf::Json settingsBeforeOpen() const { return pf::Json::object(); }

    void SetUp() override {
        auto settings = backend::SettingsFile::open(dir_.path());
        // Kept in a named variable because items() refers to the object it walks; a temporary
        // would be gone before the loop body ran.
        const pf::Json sections = settingsBeforeOpen();
        for (const auto& [section, values] : sections.items()) settings->updateSection(section, values);
        // Lets go of this handle before the back end opens the same folder.
        settings.reset();
        server_ = openDemoBackend(dir_.path());
        // On failure this leaves SetUp at once, so base_ stays empty.
        ASSERT_TRUE(server_);
        base_ = server_->services().baseUrl();
    }
    // The time source outlives the fixture, so one set by a test would carry into the next.
    void TearDown() override { pf::setNowSource({}); }

    backend::BackendServices& services() { return server_->services(); }
    std::string bucket() { return services().storage().defaultBucket(); }

    // An ID token of uid, made the way a custom-token sign-in makes one.
    std::string idTokenOf(const std::string& uid) {
        // A failed sign-in is recorded without stopping the test, and the caller gets an empty
        // token.
        auto& accounts = services().accounts();
        auto session = accounts.signInWithCustomToken(accounts.createCustomToken(uid));
        EXPECT_TRUE(session) << uid;
        return session ? session->idToken : std::string();
    }

    pf::http::Response send(pf::http::Method method, const std::string& pathAndQuery, const std::string& body = {},
                            const pf::http::Headers& headers = {}) {
        pf::http::Request request(base_ + pathAndQuery, method);
        request.headers = headers;
        request.setBody(body);
        return client_.perform(request);
    }
    pf::http::Response post(const std::string& path, const pf::Json& body, const pf::http::Headers& headers = {}) {
        // Copied so that the JSON content type can be set over the caller's headers.
        pf::http::Headers h = headers;
        h.set("Content-Type", "application/json");
        return send(pf::http::Method::Post, path, body.dump(), h);
    }
    static pf::http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    // A body that is not JSON gives a discarded value instead of throwing.
    static pf::Json jsonOf(const pf::http::Response& response) {
        return pf::Json::parse(response.text(), nullptr, false);
    }

    // Declared first so that it is destroyed last, after server_ has dropped its reference to the
    // back end using the folder.
    testing_support::TempDir dir_;
    std::shared_ptr<backend::Backend> server_;
    std::string base_;
    pf::http::Client client_;
};

}  // namespace served_routes_test
