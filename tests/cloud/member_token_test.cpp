// The back end believes no member id a client names: a database connection
// acts for the member of a verified ID token only, a token it does not accept
// gets nothing, an accepted one that runs out takes its listens with it, and
// the auth client keeps the token fresh before that happens.
#include <gtest/gtest.h>

#include <functional>

#include "backend/account_settings.h"
#include "backend/services.h"
#include "cloud/database_test_support.h"
#include "platform/cloud/auth.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"

using namespace dbtest;
using Lines = std::vector<std::string>;

namespace {

// Each member reads and writes only its own branch; "public" is for everyone.
backend::BackendOptions memberRules() {
    backend::BackendOptions o;
    o.rulesText = R"({"rules": {
        "public": {".read": true},
        "users": {"$uid": {".read": "auth != null && auth.uid == $uid", ".write": "auth != null && auth.uid == $uid"}}
    }})";
    return o;
}

// The token with its payload's uid replaced, the signature kept.
std::string withUid(const std::string& token, const std::string& uid) {
    auto dot1 = token.find('.');
    auto dot2 = token.find('.', dot1 + 1);
    auto bytes = pf::crypto::base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    EXPECT_TRUE(bytes);
    pf::Json payload = pf::Json::parse(bytes->begin(), bytes->end());
    payload["uid"] = uid;
    payload["sub"] = uid;
    return token.substr(0, dot1 + 1) + pf::crypto::base64UrlEncode(payload.dump()) + token.substr(dot2);
}

// What one client got: its observers' events and cancellations, its writes'
// outcomes and what the back end told it of its token.
struct Outcome {
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

    void observe(const cloud::DatabaseReference& ref, const std::string& name) {
        auto l = lines;
        ref.observeEventType(
            cloud::DataEventType::Value, [l, name](const cloud::DataSnapshot& s) { l->push_back(name + " " + s.value().dump()); },
            [l, name](const pf::Error& e) { l->push_back(name + " cancelled " + std::to_string(e.code)); });
    }
    void write(const cloud::DatabaseReference& ref, const pf::Json& value, const std::string& name) {
        auto l = lines;
        ref.setValue(value, [l, name](const pf::OptError& e, const cloud::DatabaseReference&) {
            l->push_back(name + (e ? " refused " + std::to_string(e->code) : std::string(" written")));
        });
    }
    void hearRevocations(cloud::Database& db) {
        auto l = lines;
        db.setAuthRevokedListener([l](const pf::Error& e) { l->push_back("token refused " + e.domain); });
    }
    Lines take() { return std::exchange(*lines, {}); }
};

}  // namespace

class MemberTokens : public DatabaseFixture {
protected:
    backend::BackendOptions options() override { return memberRules(); }
    backend::AccountService& accounts() { return backend->services().accounts(); }
};

// A uid in place of a token, another member's token with the uid changed, an
// expired token and one revoked by a password reset: the connection reads
// nothing (not even what is public: it is not taken as signed out), writes
// nothing, and hears that its token was refused. Handed over on a live
// connection or when connecting.
TEST_F(MemberTokens, AForgedTamperedExpiredOrRevokedTokenGetsNothing) {
    serverSet("users/alice", {{"secret", 1}});
    serverSet("public", {{"news", 1}});
    auto aliceToken = [&] { return backend::memberIdToken(*backend, "alice"); };
    auto revoked = [&] {
        auto created = accounts().createUser("carol@example.com", "secret1");
        EXPECT_TRUE(created);
        std::string token = created->idToken;
        EXPECT_FALSE(accounts().sendPasswordReset("carol@example.com"));
        EXPECT_FALSE(accounts().confirmPasswordReset(accounts().outgoingMail().back().actionCode, "secret2"));
        return std::pair{created->account.uid, token};
    };
    auto expired = [&] {
        pf::Date real = pf::now();
        std::int64_t lifetime = accounts().idTokenLifetimeSeconds() * 1000;
        pf::setNowSource([&] { return pf::Date{real.millis - lifetime - 60 * 1000}; });
        std::string token = aliceToken();
        pf::setNowSource({});
        return token;
    };
    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::string>()> uidAndToken;
    };
    std::vector<Case> cases = {
        {"a uid as the token", [] { return std::pair<std::string, std::string>{"alice", "alice"}; }},
        {"another member's token naming alice",
         [&] { return std::pair<std::string, std::string>{"alice", withUid(backend::memberIdToken(*backend, "bob"), "alice")}; }},
        {"an expired token", [&] { return std::pair<std::string, std::string>{"alice", expired()}; }},
        {"a token revoked by a password reset", revoked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [uid, token] = c.uidAndToken();
        serverSet("users/" + uid, {{"secret", 1}});
        for (bool whenConnecting : {false, true}) {
            SCOPED_TRACE(whenConnecting ? "when connecting" : "on a live connection");
            auto d = cloud::Database::open(backend::inProcessDatabase(backend));
            Outcome out;
            out.hearRevocations(*d);
            if (whenConnecting) d->goOffline();
            d->setAuth(uid, token);
            if (whenConnecting) d->goOnline();
            settle();
            out.observe(d->reference().child("users/" + uid), "own");
            out.observe(d->reference().child("public"), "public");
            out.write(d->reference().child("users/" + uid + "/secret"), 2, "write");
            settle();
            EXPECT_EQ(out.take(), (Lines{"token refused FIRAuthErrorDomain", "own cancelled 4", "public cancelled 4",
                                         "write refused 4"}));
            EXPECT_EQ(serverValue("users/" + uid + "/secret"), 1);
        }
    }
    // The same client with a good token reads its own branch; signed out, what is public.
    auto d = cloud::Database::open(backend::inProcessDatabase(backend));
    Outcome out;
    d->setAuth("alice", aliceToken());
    out.observe(d->reference().child("users/alice"), "own");
    settle();
    d->setAuth("alice", "alice");
    settle();
    d->setAuth(std::nullopt, std::nullopt);
    out.observe(d->reference().child("public"), "public");
    settle();
    EXPECT_EQ(out.take(), (Lines{"own {\"secret\":1}", "own cancelled 4", "public {\"news\":1}"}));
}

// A session whose refresh token is another member's renews that member's
// session, never the uid the session names; a tampered refresh token is refused.
TEST_F(MemberTokens, ARefreshTakesTheMemberFromTheRefreshTokenAlone) {
    auto alice = accounts().signInWithCustomToken(accounts().createCustomToken("alice"));
    auto bob = accounts().signInWithCustomToken(accounts().createCustomToken("bob"));
    ASSERT_TRUE(alice && bob);
    auto transport = backend::inProcessAuth(backend);
    auto refresh = [&](cloud::AuthSession session) {
        std::optional<std::pair<std::optional<cloud::AuthSession>, pf::OptError>> got;
        transport->refreshSession(session, [&](std::optional<cloud::AuthSession> s, pf::OptError e) {
            pf::mainQueue().async([&got, s, e] { got.emplace(s, e); });
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return got.has_value(); }));
        return *got;
    };
    auto [fresh, error] = refresh(cloud::AuthSession{"bob", "", false, bob->idToken, 0, alice->refreshToken});
    ASSERT_TRUE(fresh) << error->description;
    EXPECT_EQ(fresh->uid, "alice");
    EXPECT_EQ(accounts().verifyIdToken(fresh->idToken)->uid, "alice");

    auto [none, refused] = refresh(cloud::AuthSession{"bob", "", false, "", 0, withUid(alice->refreshToken, "bob")});
    EXPECT_FALSE(none);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, backend::auth_error::kInvalidUserToken);
}

// ID tokens that live two seconds.
class ShortLivedTokens : public MemberTokens {
protected:
    void SetUp() override {
        backend::SettingsFile::open(dir.path())->updateSection("accounts", {{"id_token_lifetime_seconds", 2}});
        MemberTokens::SetUp();
    }
    // Runs the main queue until the tokens given before now have run out.
    void outliveTokens() {
        pf::MainRunLoop::runFor(pf::Millis(3200));
        settle();
    }
};

// A listen that needed the member is revoked when the token runs out with no
// fresh one; what anybody may read goes on.
TEST_F(ShortLivedTokens, AListenOpenedWithATokenThatExpiresIsRevoked) {
    serverSet("users/alice", {{"secret", 1}});
    serverSet("public", {{"news", 1}});
    auto d = cloud::Database::open(backend::inProcessDatabase(backend));
    Outcome out;
    out.hearRevocations(*d);
    backend::signInDatabase(*backend, *d, "alice");
    out.observe(d->reference().child("users/alice"), "own");
    out.observe(d->reference().child("public"), "public");
    settle();
    EXPECT_EQ(out.take(), (Lines{"own {\"secret\":1}", "public {\"news\":1}"}));
    outliveTokens();
    EXPECT_EQ(out.take(), (Lines{"token refused FIRAuthErrorDomain", "own cancelled 4"}));
    serverSet("public", {{"news", 2}});
    serverSet("users/alice", {{"secret", 2}});
    EXPECT_EQ(out.take(), (Lines{"public {\"news\":2}"}));
    out.write(d->reference().child("users/alice/secret"), 3, "write");
    settle();
    EXPECT_EQ(out.take(), (Lines{"write refused 4"}));
}

// The auth client renews the token before it runs out, with nobody asking,
// and the database's listens go on.
TEST_F(ShortLivedTokens, TheAuthClientRenewsTheTokenBeforeItExpires) {
    serverSet("users/alice", {{"secret", 1}});
    auto auth = cloud::Auth::open(backend::inProcessAuth(backend));
    auto d = cloud::Database::open(backend::inProcessDatabase(backend));
    auth->attachDatabase(d);
    Outcome out;
    out.hearRevocations(*d);  // replaces the auth client's: a refusal here would show
    bool signedIn = false;
    auth->signInWithCustomToken(accounts().createCustomToken("alice"), [&](auto&&...) { signedIn = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return signedIn; }));
    out.observe(d->reference().child("users/alice"), "own");
    settle();
    outliveTokens();
    outliveTokens();
    serverSet("users/alice", {{"secret", 2}});
    EXPECT_EQ(out.take(), (Lines{"own {\"secret\":1}", "own {\"secret\":2}"}));
}

// A token the back end refuses makes the auth client renew it; the database
// gets the fresh one and reads again.
TEST_F(MemberTokens, ARefusedTokenIsRenewedByTheAuthClient) {
    serverSet("users/alice", {{"secret", 1}});
    auto auth = cloud::Auth::open(backend::inProcessAuth(backend));
    auto d = cloud::Database::open(backend::inProcessDatabase(backend));
    auth->attachDatabase(d);
    bool signedIn = false;
    auth->signInWithCustomToken(accounts().createCustomToken("alice"), [&](auto&&...) { signedIn = true; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return signedIn; }));
    auto currentToken = [&] {
        std::optional<std::string> token;
        bool done = false;
        auth->getIDTokenForcingRefresh(false, [&](std::optional<std::string> t, pf::OptError) {
            token = t;
            done = true;
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        return token;
    };
    auto before = currentToken();
    d->setAuth("alice", "not-a-token");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] {
        backend->database().flush();
        return currentToken() != before;
    }));
    settle();
    Outcome out;
    out.observe(d->reference().child("users/alice"), "own");
    settle();
    EXPECT_EQ(out.take(), (Lines{"own {\"secret\":1}"}));
    EXPECT_TRUE(auth->currentUser());
}
