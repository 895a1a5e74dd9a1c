// The loopback server's routing and the function hooks' bearer-token check.
#include <gtest/gtest.h>

#include "backend/account_service.h"
#include "backend/functions.h"
#include "backend/http_server.h"
#include "platform/foundation/date.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = backend::SettingsFile::open(dir.path());
        settings->updateSection("accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 8192}});
        accounts = backend::AccountService::open(dir.path(), settings);
        ASSERT_TRUE(accounts);
        server = std::make_unique<backend::HttpServer>(settings);
        ASSERT_FALSE(server->start());
        functions = std::make_unique<backend::Functions>(*server, *accounts);
    }
    void TearDown() override { pf::setNowSource({}); }

    pf::http::Response call(pf::http::Method method, const std::string& url, const std::string& bearer = {}) {
        pf::http::Request request(url, method);
        if (!bearer.empty()) request.headers.set("Authorization", "Bearer " + bearer);
        return client.perform(request);
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    std::unique_ptr<backend::AccountService> accounts;
    std::unique_ptr<backend::HttpServer> server;
    std::unique_ptr<backend::Functions> functions;
    pf::http::Client client;
};

TEST_F(HttpServerTest, RoutesMatchMethodAndWholePath) {
    auto id = server->addRoute("GET", "/items/([0-9]+)", [](const backend::HttpRequest& r) {
        return backend::HttpResponse::json(200, {{"id", r.matches.at(0)}, {"q", r.param("q")}});
    });
    auto ok = call(pf::http::Method::Get, server->baseUrl() + "/items/42?q=a%20b");
    ASSERT_EQ(ok.statusCode, 200);
    EXPECT_EQ(pf::Json::parse(ok.text()), (pf::Json{{"id", "42"}, {"q", "a b"}}));
    EXPECT_EQ(call(pf::http::Method::Get, server->baseUrl() + "/items/42/more").statusCode, 404);
    EXPECT_EQ(call(pf::http::Method::Delete, server->baseUrl() + "/items/42").statusCode, 405);
    server->removeRoute(id);
    EXPECT_EQ(call(pf::http::Method::Get, server->baseUrl() + "/items/42").statusCode, 404);
}

TEST_F(HttpServerTest, FunctionHandlersNeedAValidBearerIdToken) {
    std::vector<std::string> callers;
    functions->onRequest("DELETE", "/api/([^/]+)/conversations/([^/]+)", [&](const backend::FunctionRequest& r) {
        callers.push_back(r.caller->uid + ":" + r.http.matches.at(0) + ":" + r.http.matches.at(1));
        return backend::HttpResponse::json(200, {{"ok", true}});
    });
    pf::Date start = pf::now();
    pf::setNowSource([&] { return start; });
    auto session = accounts->createUser("fn@example.com", "secret1");
    ASSERT_TRUE(session);
    std::string url = functions->baseUrl() + "/api/chat/conversations/c1";
    EXPECT_EQ(functions->baseUrl(), server->baseUrl() + "/functions");

    std::string tampered = session->idToken;
    tampered[tampered.find('.') + 3] ^= 1;
    EXPECT_EQ(call(pf::http::Method::Delete, url).statusCode, 401);
    EXPECT_EQ(call(pf::http::Method::Delete, url, tampered).statusCode, 401);
    EXPECT_EQ(call(pf::http::Method::Delete, url, accounts->createCustomToken("x")).statusCode, 401);
    EXPECT_TRUE(callers.empty());

    EXPECT_EQ(call(pf::http::Method::Delete, url, session->idToken).statusCode, 200);
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0], session->account.uid + ":chat:c1");

    pf::setNowSource([&] { return pf::Date{start.millis + (accounts->idTokenLifetimeSeconds() + 1) * 1000}; });
    EXPECT_EQ(call(pf::http::Method::Delete, url, session->idToken).statusCode, 401);
}

TEST_F(HttpServerTest, PublicFunctionSeesTheCallerWhenThereIsOne) {
    std::vector<bool> signedIn;
    functions->onRequest("GET", "/ping", [&](const backend::FunctionRequest& r) {
        signedIn.push_back(r.caller.has_value());
        return backend::HttpResponse::json(200, pf::Json::object());
    }, false);
    auto session = accounts->createUser("p@example.com", "secret1");
    EXPECT_EQ(call(pf::http::Method::Get, functions->baseUrl() + "/ping").statusCode, 200);
    EXPECT_EQ(call(pf::http::Method::Get, functions->baseUrl() + "/ping", session->idToken).statusCode, 200);
    EXPECT_EQ(signedIn, (std::vector<bool>{false, true}));
}

}  // namespace
