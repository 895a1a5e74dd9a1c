#include "sync/MyHV_LiveStream_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/services.h"
#include "http/loopback_server.h"
#include "model/MyHV_Utils.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"

namespace {

using testing_support::LoopbackServer;

struct SeenRequest {
    std::string path;
    std::map<std::string, std::string> params;
    std::string rawQuery;
};

std::string encryptFor(const std::string& plain, const std::string& key, const std::string& iv) {
    auto cipher = MyHV_Utils::AES256Encrypt(std::vector<std::uint8_t>(plain.begin(), plain.end()), key, iv);
    return pf::crypto::base64Encode(*cipher);
}

// A stand-in for the operator's endpoints: answers as the live-stream service does, and records
// every request in arrival order.
class LiveStreamServer {
public:
    static constexpr std::int64_t kServerTime = 1700000000123;

    LiveStreamServer() {
        auto& s = server_.server();
        s.set_keep_alive_max_count(1);  // no idle keep-alive connection delays the server's stop
        s.Get("/time", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (timeStatus != 200) {
                res.status = timeStatus;
                return;
            }
            res.set_content(timeBody, "application/json");
        });
        auto session = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::string checksum = req.get_param_value("checksum");
            std::string body =
                sessionBody ? *sessionBody
                            : pf::Json{{"sessionId", encryptFor("SESSION-" + req.get_param_value("conversationId"),
                                                                outputKey, checksum)}}
                                  .dump();
            res.set_content(body, "application/json");
        };
        s.Get("/session/1v1", session);
        s.Get("/session/group", session);
        s.Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(pf::Json{{"token", tokenValue(req.get_param_value("checksum"))}}.dump(),
                            "application/json");
        });
        EXPECT_TRUE(server_.start());
    }

    std::string tokenValue(const std::string& checksum) const {
        return tokenEncrypted ? encryptFor("T1==secret-token", tokenOutputKey, checksum) : "plain-token";
    }

    std::map<std::string, std::string> constants() const {
        return {{"STREAMING_GET_TIMESTAMP_URL", server_.url("/time")},
                {"STREAMING_CREATE_SESSION_1V1_URL", server_.url("/session/1v1")},
                {"CREATE_SESSION_GROUP_URL", server_.url("/session/group")},
                {"CREATE_TOKEN_URL", server_.url("/token")},
                {"CREATE_SESSION_PWD_INPUT", "session-in"},
                {"CREATE_SESSION_PWD_OUTPUT", outputKey},
                {"CREATE_TOKEN_PWD_INPUT", "token-in"},
                {"CREATE_TOKEN_PWD_OUTPUT", tokenOutputKey}};
    }

    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    int timeStatus = 200;
    std::string timeBody = pf::Json{{"timestamp", kServerTime}}.dump();
    std::optional<std::string> sessionBody;
    bool tokenEncrypted = true;
    std::string outputKey = "session-out";
    std::string tokenOutputKey = "token-out";

private:
    void record(const httplib::Request& req) {
        SeenRequest r;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.params[k] = v;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(r));
    }

    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

struct Outcome {
    std::mutex mutex;
    bool done = false;
    int calls = 0;
    std::optional<std::string> value;
    std::int64_t timestamp = -1;
    pf::OptError error;
};

class LiveStreamClientTest : public ::testing::Test {
protected:
    void SetUp() override { constants = server.constants(); }

    MyHV_LiveStream_Client makeClient() {
        return MyHV_LiveStream_Client([this](const std::string& id) -> std::optional<std::string> {
            std::lock_guard lock(constantsMutex);
            auto it = constants.find(id);
            if (it == constants.end()) return std::nullopt;
            return it->second;
        });
    }

    void removeConstant(const std::string& id) {
        std::lock_guard lock(constantsMutex);
        constants.erase(id);
    }

    static MyHV_LiveStream_Client::ValueCompletion recordInto(Outcome& out) {
        return [&out](std::optional<std::string> value, pf::OptError error) {
            std::lock_guard lock(out.mutex);
            out.value = std::move(value);
            out.error = std::move(error);
            ++out.calls;
            out.done = true;
            pf::mainQueue().async([] {});  // wakes the run loop of the waiting test
        };
    }

    static bool wait(Outcome& out) {
        return pf::MainRunLoop::runUntil([&] {
            std::lock_guard lock(out.mutex);
            return out.done;
        });
    }

    testing_support::LogCapture log;
    LiveStreamServer server;
    std::mutex constantsMutex;
    std::map<std::string, std::string> constants;
};

TEST_F(LiveStreamClientTest, SessionRequestAsksForServerTimeThenSessionWithItsChecksum) {
    auto client = makeClient();
    Outcome out;
    // Characters that would break a query if they were not encoded.
    const std::string conversationId = "c 1&x=y";
    const std::string userId = "u+1";
    client.streaming_getSessionForConversation(conversationId, "1_V_1", userId, recordInto(out));
    ASSERT_TRUE(wait(out));

    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.value, "SESSION-" + conversationId);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/time");
    EXPECT_EQ(seen[1].path, "/session/1v1");
    const auto& p = seen[1].params;
    EXPECT_EQ(p.at("conversationId"), conversationId);
    EXPECT_EQ(p.at("userId"), userId);
    EXPECT_EQ(p.at("timestamp"), std::to_string(LiveStreamServer::kServerTime));
    EXPECT_EQ(p.at("checksum"),
              MyHV_Utils::sha256HashFor(conversationId + "_" + std::to_string(LiveStreamServer::kServerTime) +
                                        "_session-in_" + userId));
    // Parameters go in this order, values percent-encoded.
    EXPECT_EQ(seen[1].rawQuery.rfind("conversationId=c%201%26x%3Dy&userId=u%2B1&timestamp=1700000000123&checksum=", 0),
              0u)
        << seen[1].rawQuery;
}

TEST_F(LiveStreamClientTest, ConversationTypePicksTheSessionAddress) {
    struct Case {
        std::string type;
        std::string path;
    };
    const std::vector<Case> cases = {{"1_V_1", "/session/1v1"},
                                     {"PRIVATE_GROUP", "/session/group"},
                                     {"PUBLIC_GROUP", "/session/group"},
                                     {"", "/session/group"},
                                     {"1_v_1", "/session/group"}};
    auto client = makeClient();
    for (const auto& c : cases) {
        Outcome out;
        client.streaming_getSessionForConversation("c1", c.type, "u1", recordInto(out));
        ASSERT_TRUE(wait(out)) << c.type;
        EXPECT_FALSE(out.error) << c.type;
        EXPECT_EQ(server.seen().back().path, c.path) << c.type;
    }
}

TEST_F(LiveStreamClientTest, MissingChecksumInputMixesInTheEmptyText) {
    removeConstant("CREATE_TOKEN_PWD_INPUT");
    auto client = makeClient();
    EXPECT_EQ(client.streaming_checkSum_createToken("s1", "u1", 42), MyHV_Utils::sha256HashFor("s1_42__u1"));
    EXPECT_EQ(client.streaming_checkSum_createSession("c1", "u1", 42),
              MyHV_Utils::sha256HashFor("c1_42_session-in_u1"));
}

TEST_F(LiveStreamClientTest, TokenIsDecryptedWithTheRequestChecksumAndNeverLogged) {
    auto client = makeClient();
    Outcome out;
    client.streaming_getTokenForSession("s1", "u1", recordInto(out));
    ASSERT_TRUE(wait(out));
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.value, "T1==secret-token");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/token");
    EXPECT_EQ(seen[1].params.at("sessionId"), "s1");
    EXPECT_FALSE(log.contains("secret-token"));
    EXPECT_FALSE(log.contains(server.tokenValue(seen[1].params.at("checksum"))));
}

TEST_F(LiveStreamClientTest, TokenWithoutOutputKeyIsPassedOnUnchanged) {
    removeConstant("CREATE_TOKEN_PWD_OUTPUT");
    server.tokenEncrypted = false;
    auto client = makeClient();
    Outcome out;
    client.streaming_getTokenForSession("s1", "u1", recordInto(out));
    ASSERT_TRUE(wait(out));
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.value, "plain-token");
}

TEST_F(LiveStreamClientTest, FailingServerTimeStopsBeforeTheTokenEndpoint) {
    server.timeStatus = 500;
    auto client = makeClient();
    Outcome out;
    client.streaming_getTokenForSession("s1", "u1", recordInto(out));
    ASSERT_TRUE(wait(out));
    EXPECT_EQ(out.error, MyHV_Utils::createGenericErrorWithCode(0));
    EXPECT_FALSE(out.value);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/time");
}

TEST_F(LiveStreamClientTest, ServerTimeReplies) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> timestamp;  // nothing: code 0
    };
    const std::vector<Case> cases = {{R"({"timestamp": 1234})", 1234},
                                     {R"({"time": 1234})", std::nullopt},
                                     {R"({"timestamp": "1234"})", std::nullopt},
                                     {"not json", std::nullopt},
                                     {"[]", std::nullopt}};
    auto client = makeClient();
    for (const auto& c : cases) {
        server.timeBody = c.body;
        Outcome out;
        client.streaming_getTimestampOnServer([&out](std::int64_t t, pf::OptError e) {
            std::lock_guard lock(out.mutex);
            out.timestamp = t;
            out.error = e;
            out.done = true;
            pf::mainQueue().async([] {});
        });
        ASSERT_TRUE(wait(out)) << c.body;
        if (c.timestamp) {
            EXPECT_FALSE(out.error) << c.body;
            EXPECT_EQ(out.timestamp, *c.timestamp);
        } else {
            EXPECT_EQ(out.error, MyHV_Utils::createGenericErrorWithCode(0)) << c.body;
            EXPECT_EQ(out.timestamp, 0);
        }
    }
}

TEST_F(LiveStreamClientTest, UnusableSessionRepliesAreErrors) {
    const std::vector<std::string> bodies = {
        R"({"other": "x"})",                                                 // key missing
        R"({"sessionId": 12})",                                              // not a text
        R"({"sessionId": "%%%not-base64%%%"})",                              // does not decode
        pf::Json{{"sessionId", encryptFor("S", "wrong-key", "iv")}}.dump(),  // does not decrypt
        "<html>oops</html>",                                                 // not JSON
    };
    auto client = makeClient();
    for (const auto& body : bodies) {
        server.sessionBody = body;
        Outcome out;
        client.streaming_getSessionForConversation("c1", "1_V_1", "u1", recordInto(out));
        ASSERT_TRUE(wait(out)) << body;
        EXPECT_EQ(out.error, MyHV_Utils::createGenericErrorWithCode(0)) << body;
        EXPECT_FALSE(out.value) << body;
        EXPECT_EQ(out.calls, 1);
    }
}

TEST_F(LiveStreamClientTest, MissingAddressFailsAtOnceWithoutARequest) {
    for (const char* id : {"STREAMING_GET_TIMESTAMP_URL", "CREATE_TOKEN_URL", "STREAMING_CREATE_SESSION_1V1_URL"}) {
        SCOPED_TRACE(id);
        constants = server.constants();
        removeConstant(id);
        auto client = makeClient();
        auto before = server.seen().size();
        Outcome out;
        if (std::string(id) == "CREATE_TOKEN_URL") {
            client.streaming_getTokenForSession("s1", "u1", recordInto(out));
        } else {
            client.streaming_getSessionForConversation("c1", "1_V_1", "u1", recordInto(out));
        }
        // Reported before the call returns (a missing time address fails the session request with it).
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.error, MyHV_Utils::createGenericErrorWithCode(0));
        EXPECT_EQ(server.seen().size(), before);
    }
}

}  // namespace

// MARK: - Against the back end's own endpoints

namespace {

class LiveStreamBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend::BackendOptions options;
        options.durable = false;
        backend::useFastPasswordHashing(dir.path());
        backend = backend::Backend::open(dir.path(), options);
        ASSERT_TRUE(backend);
        auto& services = backend->services();
        constants = services.liveStream().constants(services.baseUrl());
        auto session = services.accounts().createUser("member1@example.com", "secret1");
        ASSERT_TRUE(session);
        member = session.value->account.uid;
        idToken = session.value->idToken;
    }
    void TearDown() override { http.reset(); }

    // A client that sends the member's ID token (none when signedIn is false).
    MyHV_LiveStream_Client makeClient(bool signedIn = true) {
        MyHV_LiveStream_Client client(
            [this](const std::string& id) -> std::optional<std::string> {
                auto it = constants.find(id);
                if (it == constants.end()) return std::nullopt;
                return it->second;
            },
            http.get());
        if (signedIn)
            client.setIdTokenReader([token = idToken](auto give) { give(token); });
        return client;
    }
    // The member joins the conversation, as the app writes it.
    void join(const std::string& conversationId) {
        backend->database().setValue(
            *backend::db::Path::parse("demo/conversations/" + conversationId + "/info/users/" + member),
            {{"userId", member}, {"status", "ACTIVE"}});
        backend->database().flush();
    }

    static MyHV_LiveStream_Client::ValueCompletion into(Outcome& out) {
        return [&out](std::optional<std::string> value, pf::OptError error) {
            std::lock_guard lock(out.mutex);
            out.value = std::move(value);
            out.error = std::move(error);
            out.done = true;
            pf::mainQueue().async([] {});
        };
    }
    static bool wait(Outcome& out) {
        return pf::MainRunLoop::runUntil([&] {
            std::lock_guard lock(out.mutex);
            return out.done;
        });
    }

    testing_support::LogCapture log;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> backend;
    std::unique_ptr<pf::http::Client> http = std::make_unique<pf::http::Client>();
    std::map<std::string, std::string> constants;
    std::string member;
    std::string idToken;
};

// A session is made before its conversation is written; the token then needs membership.
TEST_F(LiveStreamBackendTest, SessionAndTokenRoundTrip) {
    auto client = makeClient();
    Outcome session;
    client.streaming_getSessionForConversation("conv-1", "PRIVATE_GROUP", member, into(session));
    ASSERT_TRUE(wait(session));
    ASSERT_FALSE(session.error);
    ASSERT_TRUE(session.value);
    EXPECT_EQ(backend->services().liveStream().sessionFor("conv-1"), session.value);

    join("conv-1");
    Outcome token;
    client.streaming_getTokenForSession(*session.value, member, into(token));
    ASSERT_TRUE(wait(token));
    ASSERT_FALSE(token.error);
    ASSERT_TRUE(token.value);
    EXPECT_TRUE(backend->services().liveStream().isValidToken(*token.value, *session.value, member));
    EXPECT_FALSE(log.contains(*token.value));
}

// Without an ID token, in another member's name, or outside the conversation: refused.
TEST_F(LiveStreamBackendTest, OnlyTheConversationsSignedInMembersAreServed) {
    // Each client lives until its answer: a request whose client has gone goes no further.
    auto client = makeClient();
    Outcome session;
    client.streaming_getSessionForConversation("conv-3", "PRIVATE_GROUP", member, into(session));
    ASSERT_TRUE(wait(session));
    ASSERT_TRUE(session.value);
    // The conversation is written, with another member only.
    backend->database().setValue(*backend::db::Path::parse("demo/conversations/conv-3/info/users/other"),
                                 {{"userId", "other"}, {"status", "ACTIVE"}});
    backend->database().flush();
    struct Case {
        const char* what;
        bool signedIn;
        std::string userId;
    } cases[] = {
        {"no ID token", false, member},
        {"another member's name", true, "someoneElse"},
        {"not in the conversation", true, member},
    };
    for (const auto& c : cases) {
        Outcome token;
        auto caseClient = makeClient(c.signedIn);
        caseClient.streaming_getTokenForSession(*session.value, c.userId, into(token));
        ASSERT_TRUE(wait(token));
        EXPECT_FALSE(token.value) << c.what;
        EXPECT_EQ(token.error, MyHV_Utils::createGenericErrorWithCode(0)) << c.what;
    }
    Outcome again;
    client.streaming_getSessionForConversation("conv-3", "PRIVATE_GROUP", member, into(again));
    ASSERT_TRUE(wait(again));
    EXPECT_FALSE(again.value) << "a session of a conversation one is not in";
}

TEST_F(LiveStreamBackendTest, AWrongChecksumInputIsRefused) {
    constants["CREATE_SESSION_PWD_INPUT"] = "not-the-servers";
    auto client = makeClient();
    Outcome session;
    client.streaming_getSessionForConversation("conv-2", "1_V_1", member, into(session));
    ASSERT_TRUE(wait(session));
    EXPECT_EQ(session.error, MyHV_Utils::createGenericErrorWithCode(0));
    EXPECT_FALSE(session.value);
    EXPECT_FALSE(backend->services().liveStream().sessionFor("conv-2"));
}

}  // namespace
