// The three live-stream endpoints, called over loopback HTTP exactly as the
// app's live-stream client calls them, and their replies decrypted as that
// client decrypts them.
#include <gtest/gtest.h>

#include <set>

#include "backend/http_server.h"
#include "backend/livestream_service.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "support/test_support.h"

namespace {

using backend::LiveStreamService;

// The client's recipe: checksum over "%@_%ld_%@_%@", AES key and IV from the
// hex SHA-256 of the key text and of the checksum.
std::string clientChecksum(const std::string& id, std::int64_t ts, const std::string& input, const std::string& uid) {
    // For id "-Nconv3", time 1700000000000, input key K and uid "uidA", the hashed text is
    // "-Nconv3_1700000000000_K_uidA". The uid goes in raw, before any percent-encoding.
    return pf::crypto::sha256Hex(id + "_" + std::to_string(ts) + "_" + input + "_" + uid);
}

// Returns nullopt both for text that is not base64 and for a failed decryption. The checksum must
// be the one sent with the request, since the IV comes from it.
std::optional<std::string> clientDecrypt(const std::string& value, const std::string& keyText,
                                         const std::string& checksum) {
    auto bytes = pf::crypto::base64Decode(value);
    if (!bytes) return std::nullopt;
    // The hex digits themselves serve as key bytes and are not decoded: 32 characters make the 32
    // bytes AES-256 needs, and 16 characters below make one block of IV.
    std::string key = pf::crypto::sha256Hex(keyText).substr(0, 32);
    // In CBC a wrong IV garbles just the first 16 bytes of plain text. The tests that look at the
    // start of a decrypted session or token would therefore notice a wrong checksum here.
    std::string iv = pf::crypto::sha256Hex(checksum).substr(0, 16);
    auto plain = pf::crypto::aes256CbcDecrypt(*bytes, pf::crypto::Bytes(key.begin(), key.end()),
                                              pf::crypto::Bytes(iv.begin(), iv.end()));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

class LiveStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Opened once and kept for the whole test, so a test can change a section and call
        // startService() again on the same folder.
        settings = backend::SettingsFile::open(dir.path());
        startService();
    }

    // Opens the service on the folder's settings and serves it.
    void startService() {
        service = LiveStreamService::open(dir.path(), settings);
        // Guard and routes are in place before the server starts, so no request can arrive without
        // them. The constants are built last, from the started server's base URL, and have to be
        // rebuilt on each start.
        ASSERT_TRUE(service);
        // The back end verifies ID tokens; here a bearer value is the caller's uid.
        LiveStreamService::Guard guard;
        guard.caller = [](const backend::HttpRequest& r) -> std::optional<std::string> {
            auto h = r.header("Authorization");
            // A missing header or another scheme yields no caller, which the 401 rows depend on.
            // "Bearer " is 7 characters, so "Bearer uidA" gives "uidA".
            if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
            return h->substr(7);
        };
        // Looks in the fixture's map at call time, so a test may add a conversation while the
        // server runs. An absent conversation is reported apart from a non-member, because
        // sessions may be made for conversations not written yet.
        guard.membership = [this](const std::string& uid, const std::string& cid) {
            using M = LiveStreamService::Guard::Membership;
            auto it = members.find(cid);
            if (it == members.end()) return M::NoSuchConversation;
            return it->second.count(uid) ? M::Member : M::NotMember;
        };
        service->setGuard(guard);
        server = std::make_unique<backend::HttpServer>(settings);
        service->attach(*server);
        ASSERT_FALSE(server->start());
        constants = service->constants(server->baseUrl());
    }

    // Sent with the ID token of `caller`, by default of the request's userId.
    pf::http::Response get(const std::string& url, std::optional<std::string> caller = std::nullopt) {
        pf::http::Request request(url);
        // nullopt means "take the caller from the URL", while an empty string means "send no
        // token". A URL without userId, such as the timestamp address, also goes out without a
        // token.
        if (!caller) {
            auto at = url.find("userId=");
            // From "&userId=uidA&timestamp=5" this cuts "uidA", starting 7 characters after the
            // match and ending at the next '&'. If userId comes last, find gives npos and substr
            // runs to the end. Nothing is percent-decoded, so an id that needs encoding must be
            // passed as caller.
            if (at != std::string::npos) caller = url.substr(at + 7, url.find('&', at) - at - 7);
        }
        if (caller && !caller->empty()) request.headers.set("Authorization", "Bearer " + *caller);
        return client.perform(request);
    }

    std::int64_t serverTime() {
        auto r = get(constants.at("STREAMING_GET_TIMESTAMP_URL"));
        EXPECT_EQ(r.statusCode, 200);
        return pf::Json::parse(r.text())["timestamp"].get<std::int64_t>();
    }

    // A session request as the client builds it (no percent-encoding).
    std::string sessionUrl(const std::string& address, const std::string& cid, const std::string& uid,
                           std::int64_t ts, const std::string& checksum) {
        // The checksum is a parameter of its own, so that the refusal tests can pair a URL with
        // one that does not belong to it.
        return address + "?conversationId=" + cid + "&userId=" + uid + "&timestamp=" + std::to_string(ts) +
               "&checksum=" + checksum;
    }

    std::string tokenUrl(const std::string& session, const std::string& uid, std::int64_t ts) {
        // The uid is encoded in the query but hashed raw, as the server hashes it after decoding.
        // Unencoded, an '&' inside the uid would start another query parameter.
        return constants.at("CREATE_TOKEN_URL") + "?sessionId=" + session + "&userId=" + pf::http::percentEncode(uid) +
               "&timestamp=" + std::to_string(ts) +
               "&checksum=" + clientChecksum(session, ts, constants.at("CREATE_TOKEN_PWD_INPUT"), uid);
    }

    // Gives nullopt for any status but 200 and also for a reply that does not decrypt; a test that
    // needs the status itself has to call get().
    std::optional<std::string> createSession(const std::string& cid, const std::string& uid, bool oneToOne = true) {
        std::int64_t ts = serverTime();
        // The same checksum signs the request and opens the reply. Both endpoints share one pair
        // of keys, so oneToOne changes only the address.
        std::string sum = clientChecksum(cid, ts, constants.at("CREATE_SESSION_PWD_INPUT"), uid);
        auto r = get(sessionUrl(constants.at(oneToOne ? "STREAMING_CREATE_SESSION_1V1_URL" : "CREATE_SESSION_GROUP_URL"),
                                cid, uid, ts, sum));
        if (r.statusCode != 200) return std::nullopt;
        return clientDecrypt(pf::Json::parse(r.text())["sessionId"].get<std::string>(),
                             constants.at("CREATE_SESSION_PWD_OUTPUT"), sum);
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    // Members are destroyed in reverse order, so the server goes before the service whose routes
    // it carries. Keep service declared above server.
    std::unique_ptr<LiveStreamService> service;
    std::unique_ptr<backend::HttpServer> server;
    std::map<std::string, std::string> constants;
    // Conversations that exist, with their members.
    std::map<std::string, std::set<std::string>> members{{"-Nconv3", {"uidA", "uidB"}}, {"-Nconv4", {"uidA"}}};
    pf::http::Client client;
};

TEST_F(LiveStreamTest, ServerTimeIsTheServerClockInMilliseconds) {
    // The server runs in this process, so its answer must fall between two readings of pf::now()
    // taken around the call.
    std::int64_t before = pf::now().millis;
    std::int64_t ts = serverTime();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, pf::now().millis);
}

TEST_F(LiveStreamTest, ConstantsNameEveryAddressAndKeyTheClientReads) {
    for (const char* id : {"STREAMING_GET_TIMESTAMP_URL", "STREAMING_CREATE_SESSION_1V1_URL", "CREATE_SESSION_GROUP_URL",
                           "CREATE_TOKEN_URL", "CREATE_SESSION_PWD_INPUT", "CREATE_SESSION_PWD_OUTPUT",
                           "CREATE_TOKEN_PWD_INPUT", "CREATE_TOKEN_PWD_OUTPUT"}) {
        // Checked before the subscript below, which would insert an empty entry for a missing id.
        ASSERT_TRUE(constants.count(id)) << id;
        EXPECT_FALSE(constants[id].empty()) << id;
    }
    // rfind with position 0 tests for a prefix: the address must begin with this server's base
    // URL.
    EXPECT_EQ(constants["CREATE_TOKEN_URL"].rfind(server->baseUrl(), 0), 0u);
    // Keys are random per data folder, never literals.
    testing_support::TempDir other;
    auto otherService = LiveStreamService::open(other.path(), backend::SettingsFile::open(other.path()));
    EXPECT_NE(otherService->keys().sessionOutput, service->keys().sessionOutput);
    EXPECT_NE(otherService->keys().tokenInput, service->keys().tokenInput);
}

// Sessions for conversations not written yet are kept for good: one member makes a bounded number
// of them an hour, while sessions of its conversations and sessions already made stay open to it.
TEST_F(LiveStreamTest, SessionsForUnwrittenConversationsAreBoundedPerMember) {
    // The old server is stopped before its service is destroyed, and the new limit is written
    // before startService() opens a fresh service on the same folder.
    server->stop();
    service.reset();
    settings->updateSection("livestream", {{"new_conversation_sessions_per_member_per_hour", 2}});
    startService();

    // With a limit of 2, "-Nnew1" and "-Nnew2" use up uidA's allowance, so "-Nnew3" is refused and
    // leaves no stored session.
    auto first = createSession("-Nnew1", "uidA");
    ASSERT_TRUE(first);
    ASSERT_TRUE(createSession("-Nnew2", "uidA"));
    EXPECT_FALSE(createSession("-Nnew3", "uidA"));
    EXPECT_FALSE(service->sessionFor("-Nnew3"));
    // Sent by hand because createSession() hides the status, and 429 tells this refusal from a bad
    // checksum or a non-member.
    std::int64_t ts = serverTime();
    std::string sum = clientChecksum("-Nnew4", ts, constants.at("CREATE_SESSION_PWD_INPUT"), "uidA");
    EXPECT_EQ(get(sessionUrl(constants.at("STREAMING_CREATE_SESSION_1V1_URL"), "-Nnew4", "uidA", ts, sum)).statusCode,
              429);
    // Not the member's own conversations, nor sessions already made, nor another member.
    EXPECT_TRUE(createSession("-Nconv3", "uidA"));
    // Asking again returns the stored session even though the allowance is spent.
    EXPECT_EQ(createSession("-Nnew1", "uidA"), first);
    // uidB has an allowance of its own, and uidA's refused attempt did not reserve the
    // conversation.
    EXPECT_TRUE(createSession("-Nnew3", "uidB"));
}

TEST_F(LiveStreamTest, OneSessionPerConversationWhicheverEndpoint) {
    auto first = createSession("-Nconv1", "uidA");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("1_MX4", 0), 0u);
    // Another member on the other endpoint sends a different checksum, so the reply is encrypted
    // with another IV, yet it must decrypt to the same session.
    EXPECT_EQ(createSession("-Nconv1", "uidB", false), first);
    auto other = createSession("-Nconv2", "uidA", false);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);
    EXPECT_EQ(service->sessionFor("-Nconv1"), first);
}

TEST_F(LiveStreamTest, TokenForASessionDecryptsAndIsBoundToSessionAndMember) {
    auto session = createSession("-Nconv3", "uidA");
    ASSERT_TRUE(session);
    std::int64_t ts = serverTime();
    std::string sum = clientChecksum(*session, ts, constants.at("CREATE_TOKEN_PWD_INPUT"), "uidB");
    // uidB asks for a token to the session uidA created; the checks below show that the token
    // belongs to the asker, not to the session's creator.
    auto r = get(constants.at("CREATE_TOKEN_URL") + "?sessionId=" + *session + "&userId=uidB&timestamp=" +
                 std::to_string(ts) + "&checksum=" + sum);
    ASSERT_EQ(r.statusCode, 200);
    auto token = clientDecrypt(pf::Json::parse(r.text())["token"].get<std::string>(),
                               constants.at("CREATE_TOKEN_PWD_OUTPUT"), sum);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->rfind("T1==", 0), 0u);
    EXPECT_TRUE(service->isValidToken(*token, *session, "uidB"));
    EXPECT_FALSE(service->isValidToken(*token, *session, "uidA"));
    EXPECT_FALSE(service->isValidToken(*token, "1_MXother", "uidB"));
    std::string forged = *token;
    // Index 10 lies past the 4-character "T1==" prefix, in the base64 part. The choice between 'A'
    // and 'B' guarantees a real change while staying inside the base64 alphabet.
    forged[10] = forged[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(service->isValidToken(forged, *session, "uidB"));
}

TEST_F(LiveStreamTest, BadRequestsAreRefused) {
    // The token rows need a real session, so that the checksum made with the wrong key is what
    // gets refused and not an unknown id.
    auto session = createSession("-Nconv4", "uidA");
    ASSERT_TRUE(session);
    std::string sessionAddress = constants.at("STREAMING_CREATE_SESSION_1V1_URL");
    std::string tokenAddress = constants.at("CREATE_TOKEN_URL");
    std::string in = constants.at("CREATE_SESSION_PWD_INPUT");
    std::string tokenIn = constants.at("CREATE_TOKEN_PWD_INPUT");
    std::int64_t ts = serverTime();
    // One hour back, 3,600,000 ms. Its row signs this same old time correctly, so age is the only
    // thing wrong with it.
    std::int64_t stale = ts - 3600 * 1000;
    // Missing or unreadable parameters expect 400, a wrong checksum or an old time 403, an unknown
    // session 404. The "12x" row also carries a wrong checksum, so its 400 shows that the
    // timestamp is judged first.
    struct Case {
        const char* what;
        std::string url;
        long status;
    } cases[] = {
        {"checksum of another member", sessionUrl(sessionAddress, "-Nc", "uidA", ts, clientChecksum("-Nc", ts, in, "uidB")),
         403},
        {"checksum without the input key", sessionUrl(sessionAddress, "-Nc", "uidA", ts, clientChecksum("-Nc", ts, "", "uidA")),
         403},
        {"token checksum on the session endpoint",
         sessionUrl(sessionAddress, "-Nc", "uidA", ts, clientChecksum("-Nc", ts, tokenIn, "uidA")), 403},
        {"stale timestamp", sessionUrl(sessionAddress, "-Nc", "uidA", stale, clientChecksum("-Nc", stale, in, "uidA")),
         403},
        {"missing checksum", sessionAddress + "?conversationId=-Nc&userId=uidA&timestamp=" + std::to_string(ts), 400},
        {"malformed timestamp", sessionAddress + "?conversationId=-Nc&userId=uidA&timestamp=12x&checksum=00", 400},
        {"session checksum on the token endpoint",
         tokenAddress + "?sessionId=" + *session + "&userId=uidA&timestamp=" + std::to_string(ts) +
             "&checksum=" + clientChecksum(*session, ts, in, "uidA"),
         403},
        {"unknown session", tokenAddress + "?sessionId=1_MXnone&userId=uidA&timestamp=" + std::to_string(ts) +
                                "&checksum=" + clientChecksum("1_MXnone", ts, tokenIn, "uidA"),
         404},
    };
    // No caller is passed, so get() signs in as the URL's own userId and identity is never the
    // reason for a refusal.
    for (const auto& c : cases) EXPECT_EQ(get(c.url).statusCode, c.status) << c.what;
    // A refused request creates no session.
    EXPECT_FALSE(service->sessionFor("-Nc"));
}

// The checksum keys are readable by every member: the ID token and the
// conversation's members decide.
TEST_F(LiveStreamTest, OnlySignedInMembersOfTheConversationGetSessionsAndTokens) {
    auto session = createSession("-Nconv3", "uidA");
    ASSERT_TRUE(session);
    std::string in = constants.at("CREATE_SESSION_PWD_INPUT");
    std::string address = constants.at("STREAMING_CREATE_SESSION_1V1_URL");
    std::int64_t ts = serverTime();
    // Each URL carries a checksum that is right for its userId, so the outcome rests on the caller
    // and the membership alone. The uidB token URL appears with no caller, with uidA and with
    // uidB, giving 401, 403 and 200.
    struct Case {
        const char* what;
        std::string url;
        std::string caller;
        long status;
    } cases[] = {
        {"session without an ID token",
         sessionUrl(address, "-Nconv3", "uidA", ts, clientChecksum("-Nconv3", ts, in, "uidA")), "", 401},
        {"session for a conversation one is not in",
         sessionUrl(address, "-Nconv3", "uidC", ts, clientChecksum("-Nconv3", ts, in, "uidC")), "uidC", 403},
        {"session in another member's name",
         sessionUrl(address, "-Nconv3", "uidB", ts, clientChecksum("-Nconv3", ts, in, "uidB")), "uidC", 403},
        {"token without an ID token", tokenUrl(*session, "uidB", ts), "", 401},
        {"publisher token in another member's name", tokenUrl(*session, "uidB", ts), "uidA", 403},
        {"token for a conversation one is not in", tokenUrl(*session, "uidC", ts), "uidC", 403},
        {"token for a member", tokenUrl(*session, "uidB", ts), "uidB", 200},
    };
    // The caller is passed even when empty, which stops get() from filling it in from the URL.
    for (const auto& c : cases) EXPECT_EQ(get(c.url, c.caller).statusCode, c.status) << c.what;
}

// A member id cannot add a token field (an expiry of its own).
TEST_F(LiveStreamTest, TokenFieldsAreEncoded) {
    const std::string sly = "uidA&expire_time=99999999999";
    // The odd id is made a real member, so the request gets past the membership check and a token
    // is actually issued.
    members["-Nconv5"] = {"uidA", sly};
    auto session = createSession("-Nconv5", "uidA");
    ASSERT_TRUE(session);
    std::int64_t ts = serverTime();
    // tokenUrl() computes this same value from the same session, time and raw id; it is repeated
    // here because decrypting the reply needs it.
    std::string sum = clientChecksum(*session, ts, constants.at("CREATE_TOKEN_PWD_INPUT"), sly);
    // The caller is given explicitly, since get() would otherwise lift the percent-encoded form
    // out of the URL and the names would differ.
    auto r = get(tokenUrl(*session, sly, ts), sly);
    ASSERT_EQ(r.statusCode, 200);
    auto token = clientDecrypt(pf::Json::parse(r.text())["token"].get<std::string>(),
                               constants.at("CREATE_TOKEN_PWD_OUTPUT"), sum);
    ASSERT_TRUE(token);
    // Skips the 4 characters of "T1==" to reach the base64 text that holds the fields.
    auto bytes = pf::crypto::base64Decode(token->substr(4));
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("&expire_time=99999999999"), std::string::npos) << text;
    // The token must still match the full id, and must not match "uidA", which is what would
    // remain if the id were cut at its '&'.
    EXPECT_TRUE(service->isValidToken(*token, *session, sly));
    EXPECT_FALSE(service->isValidToken(*token, *session, "uidA"));
}

}  // namespace
