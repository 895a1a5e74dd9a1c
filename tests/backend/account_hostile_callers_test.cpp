// Accounts against callers that probe them: sign-in work that does not tell
// whether an address has an account, a sign-in throttle keyed on what the
// caller cannot choose, one reset code at a time, and tokens revoked by a
// password reset wherever ID tokens are checked.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <future>

#include "backend/account_service.h"
#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "backend/video_hub_rooms.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "support/test_support.h"

namespace {

using backend::AccountService;
using backend::SignInClient;
namespace auth_code = backend::auth_error;

// The error code of a result, 0 for success.
template <class R>
std::int64_t outcomeCode(const R& result) {
    // A result without an error maps to 0, so success and failure can be compared as one integer;
    // this relies on no real error code being 0.
    return result.error ? result.error->code : 0;
}

// The cheap limits are written before the service opens with the same settings object, so they
// already hold for the first password it hashes. 1 and 8192 are the lowest values libsodium
// accepts.
std::unique_ptr<AccountService> openCheapAccounts(const std::string& folder) {
    auto settings = backend::SettingsFile::open(folder);
    settings->updateSection("accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 8192}});
    return AccountService::open(folder, settings);
}

// Counts the password hashing work instead of timing it: equal work is equal time.
TEST(AccountHostileCallers, AnUnknownAddressCostsTheSameHashingAsAKnownOne) {
    // One byte over the maximum: refusing a password for its length must not cost a different
    // amount of hashing for the two addresses either.
    const std::string tooLong(AccountService::kMaxPasswordBytes + 1, 'p');
    for (const std::string& password : {std::string("wrong-password"), std::string("right-password"), tooLong}) {
        // Fresh services: the first attempt of a service must not tell either.
        std::vector<std::uint64_t> runs[2];
        // runs[0] collects the unknown address and runs[1] the known one. Folder and service are
        // made inside the loop, so neither pass inherits anything from the other.
        for (int known = 0; known < 2; ++known) {
            testing_support::TempDir dir;
            auto service = openCheapAccounts(dir.path());
            ASSERT_TRUE(service);
            ASSERT_TRUE(service->createUser("known@example.com", "right-password"));
            for (int attempt = 0; attempt < 3; ++attempt) {
                // The counter keeps growing over the life of the service, so the difference is the
                // work of this one attempt.
                std::uint64_t before = service->passwordHashRuns();
                auto result = service->signIn(known ? "known@example.com" : "nobody@example.com", password);
                runs[known].push_back(service->passwordHashRuns() - before);
                EXPECT_EQ(outcomeCode(result) == auth_code::kUserNotFound, !known);
            }
        }
        // The vectors are compared attempt by attempt, so a difference in the first attempt alone
        // is enough to fail. The message cuts the password to 20 bytes because one of them is
        // overlong.
        EXPECT_EQ(runs[0], runs[1]) << password.substr(0, 20);
    }
}

// Each call builds its own transport and then blocks until the callback has answered. The main run
// loop is not run while it waits, so the answer must not depend on that loop. Waiting also keeps
// the promise alive for the callback, which holds it by reference.
std::int64_t signInThroughNewTransport(const std::shared_ptr<backend::Backend>& b, const std::string& email,
                                       const std::string& password) {
    auto transport = backend::inProcessAuth(b);
    std::promise<std::int64_t> answered;
    transport->signIn(email, password, [&answered](std::optional<cloud::AuthSession> session, pf::OptError error) {
        // -1 marks an answer with neither session nor error, so that it is not mistaken for
        // success.
        answered.set_value(session ? 0 : error ? error->code : -1);
    });
    return answered.get_future().get();
}

class AccountsOnABackEndTest : public ::testing::Test {
protected:
    // Fast hashing is set up for the folder before the back end opens it, and the victim is
    // created afterwards under those limits.
    void SetUp() override {
        backend::useFastPasswordHashing(dir.path());
        b = backend::Backend::open(dir.path());
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->services().accounts().createUser("victim@example.com", "right-password"));
    }
    // The clock source is shared by the whole process and has to be cleared, or a later test would
    // run on this one's time. Draining here runs callbacks still queued while the members of the
    // fixture exist.
    void TearDown() override {
        pf::setNowSource({});
        pf::MainRunLoop::drain();
    }
    // Declared before b and so destroyed after it: the fixture lets go of the back end before it
    // lets go of the folder.
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> b;
};

// One guess per address across many addresses, each time under a client the
// caller may make afresh: the client is still locked out, nobody else is, and
// the lockout ends.
TEST_F(AccountsOnABackEndTest, AClientIsWhatTheCallerCannotChoose) {
    using Attempt = std::function<std::int64_t(const std::string& email, const std::string& password, int guess)>;
    // Turns a rule for choosing an address per guess into an Attempt. The rule is captured by
    // value because the parameter is gone once peer has returned.
    auto peer = [this](std::function<std::string(int)> address) -> Attempt {
        return [this, address](const std::string& email, const std::string& password, int guess) {
            return outcomeCode(b->services().accounts().signIn(email, password, SignInClient::peer(address(guess))));
        };
    };
    // attempt makes a sign-in as the client under test, with guess choosing its disguise;
    // bystander is a client that must still get in while the other is locked out.
    struct Case {
        const char* name;
        Attempt attempt;
        SignInClient bystander;
    };
    // The IPv6 guesses run from 2001:db8:5:6::1 upwards, while the bystander 2001:db8:5:7::1
    // differs in the fourth group and so lies in another /64. In the last case even guesses use
    // the plain IPv4 spelling and odd ones the mapped spelling, and both must fill one count. Its
    // bystander, this process, failed in the first case, but 2000 seconds earlier.
    const Case cases[] = {
        {"a new in-process transport per guess",
         [this](const std::string& email, const std::string& password, int) {
             return signInThroughNewTransport(b, email, password);
         },
         SignInClient::peer("198.51.100.1")},
        {"a new IPv6 address of one /64 per guess",
         peer([](int guess) { return "2001:db8:5:6::" + std::to_string(guess + 1); }), SignInClient::peer("2001:db8:5:7::1")},
        {"one IPv4 peer, also written as a mapped IPv6 address",
         peer([](int guess) { return guess % 2 ? "::ffff:192.0.2.7" : "192.0.2.7"; }), SignInClient::thisProcess()},
    };
    pf::Date start = pf::now();
    int round = 0;
    for (const auto& c : cases) {
        // Each case starts after the previous one's lockout is over.
        std::int64_t base = start.millis + 1000 * 1000 * std::int64_t{round++};
        // Rounds start 0, 1000 and 2000 seconds after start, far beyond the 61 seconds tested
        // below. base is captured by value because the clock source outlives this iteration.
        pf::setNowSource([base] { return pf::Date{base}; });
        // Twenty failures on twenty different addresses: no single account sees more than one, so
        // only a count kept per client can trigger the lockout.
        for (int guess = 0; guess < 20; ++guess) {
            EXPECT_EQ(c.attempt("guess" + std::to_string(guess) + "@example.com", "x-password", guess),
                      auth_code::kUserNotFound)
                << c.name << " " << guess;
        }
        // The victim's account has had no failure and the password is right, so this refusal can
        // come only from the client's count. Guess 20 even uses an IPv6 address not seen before,
        // ending in ::21.
        EXPECT_EQ(c.attempt("victim@example.com", "right-password", 20), auth_code::kTooManyRequests) << c.name;
        EXPECT_EQ(outcomeCode(b->services().accounts().signIn("victim@example.com", "right-password", c.bystander)), 0)
            << c.name;
        // 61 seconds after the failures the same client, in yet another disguise, is let in.
        pf::setNowSource([base] { return pf::Date{base + 61 * 1000}; });
        EXPECT_EQ(c.attempt("victim@example.com", "right-password", 21), 0) << c.name;
    }
}

TEST(AccountHostileCallers, AnAccountHasOneResetCodeAtATime) {
    testing_support::TempDir dir;
    auto service = openCheapAccounts(dir.path());
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->createUser("one@example.com", "first-password"));
    ASSERT_TRUE(service->createUser("two@example.com", "first-password"));
    ASSERT_FALSE(service->sendPasswordReset("one@example.com"));
    ASSERT_FALSE(service->sendPasswordReset("two@example.com"));
    ASSERT_FALSE(service->sendPasswordReset("one@example.com"));
    auto mails = service->outgoingMail();
    ASSERT_EQ(mails.size(), 3u);
    struct Step {
        const char* name;
        std::string code;
        std::int64_t expected;
    };
    // The steps run in this order on one service, and the last needs the one before it to have
    // used up the code. The codes come from a copy of the mails taken before the first step.
    const Step steps[] = {
        {"the code a newer request replaced", mails[0].actionCode, auth_code::kInvalidActionCode},
        {"another account's request replaced nothing", mails[1].actionCode, 0},
        {"the newest code", mails[2].actionCode, 0},
        {"the newest code used again", mails[2].actionCode, auth_code::kInvalidActionCode},
    };
    for (const auto& step : steps) {
        auto error = service->confirmPasswordReset(step.code, "next-password");
        EXPECT_EQ(error ? error->code : 0, step.expected) << step.name;
    }
    EXPECT_TRUE(service->signIn("one@example.com", "next-password"));
}

// A store of the version before tokens carried a generation keeps its
// accounts, and a reset there revokes as anywhere.
TEST(AccountHostileCallers, AStoreWithoutTokenGenerationsIsUpgraded) {
    testing_support::TempDir dir;
    {
        // The database and its statement live only in this block, so the hand-made store is closed
        // before the service opens it.
        auto db = backend::sql::Database::open(dir.file("accounts.sqlite"));
        ASSERT_TRUE(db);
        char hash[crypto_pwhash_STRBYTES];
        // 12 is the length of "old-password". The resulting string carries its own salt and
        // limits, which is why the service can check it later without being told how it was made.
        ASSERT_EQ(crypto_pwhash_str(hash, "old-password", 12, 1, 8192), 0);
        // This accounts table has no column for a token generation, which is the gap the upgrade
        // has to fill for the existing row.
        ASSERT_TRUE(db->exec("CREATE TABLE accounts (uid TEXT PRIMARY KEY, email TEXT UNIQUE, password_hash TEXT,"
                             " email_verified INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)"));
        ASSERT_TRUE(db->exec("CREATE TABLE outgoing_mail (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL,"
                             " kind TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL,"
                             " action_code TEXT NOT NULL, created INTEGER NOT NULL)"));
        ASSERT_TRUE(db->exec("CREATE TABLE reset_codes (code_hash TEXT PRIMARY KEY, uid TEXT NOT NULL,"
                             " expires INTEGER NOT NULL)"));
        auto st = db->prepare("INSERT INTO accounts(uid, email, password_hash, created) VALUES('u-old', ?, ?, 1)");
        st.bind(1, "old@example.com").bind(2, hash);
        st.step();
        ASSERT_TRUE(st.ok());
        // The version number tells the service on opening which layout it has found.
        ASSERT_TRUE(db->setUserVersion(2));
    }
    auto service = openCheapAccounts(dir.path());
    ASSERT_TRUE(service);
    auto before = service->signIn("old@example.com", "old-password");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->account.uid, "u-old");
    EXPECT_TRUE(service->verifyIdToken(before->idToken));
    ASSERT_FALSE(service->sendPasswordReset("old@example.com"));
    ASSERT_FALSE(service->confirmPasswordReset(service->outgoingMail().back().actionCode, "new-password"));
    // The clock has not moved, so the token is refused because of the reset and not because of its
    // age.
    EXPECT_EQ(outcomeCode(service->verifyIdToken(before->idToken)), auth_code::kUserTokenExpired);
    EXPECT_TRUE(service->verifyIdToken(service->signIn("old@example.com", "new-password")->idToken));
}

// Tokens issued before a password reset are refused everywhere an ID token is
// checked; those issued after it work.
TEST_F(AccountsOnABackEndTest, APasswordResetRevokesEarlierTokensEverywhere) {
    auto& accounts = b->services().accounts();
    auto before = accounts.signIn("victim@example.com", "right-password");
    ASSERT_TRUE(before);
    // A client signed in before the reset, whose token is still fresh.
    auto client = cloud::Auth::open(backend::inProcessAuth(b));
    bool signedIn = false;
    // Only an answer with a user sets the flag. It is delivered through the main run loop, so the
    // next line has to run that loop until it arrives.
    client->signInWithEmail("victim@example.com", "right-password", [&](auto user, auto) { signedIn = bool(user); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return signedIn; }));

    ASSERT_FALSE(accounts.sendPasswordReset("victim@example.com"));
    // back() is the newest mail, the one the line above has just recorded.
    ASSERT_FALSE(accounts.confirmPasswordReset(accounts.outgoingMail().back().actionCode, "new-password"));
    auto after = accounts.signIn("victim@example.com", "new-password");
    ASSERT_TRUE(after);
    const std::string uid = after->account.uid;
    const std::string photo = "profiles/" + uid + "/photo.jpg";

    // Writes three bytes of value 7 to the photo path and waits for the answer, giving 0 when
    // metadata comes back and the error code otherwise.
    auto upload = [&](const std::string& idToken) {
        std::promise<std::int64_t> answered;
        backend::inProcessStorage(b)->upload(
            photo, idToken, "image/jpg", std::make_shared<const std::vector<std::uint8_t>>(3, 7), 1024, {}, {},
            [&](std::optional<cloud::StorageMetadata> meta, pf::OptError e) {
                answered.set_value(meta ? 0 : e ? e->code : -1);
            });
        return answered.get_future().get();
    };
    pf::http::Client http;
    // Goes over HTTP to the back end's own address and gives the bare status, so these checks
    // expect 200 or 401 and not an auth error code.
    auto get = [&](const std::string& url, const std::string& idToken) {
        pf::http::Request request(b->services().baseUrl() + url, pf::http::Method::Get);
        request.headers.set("Authorization", "Bearer " + idToken);
        return static_cast<std::int64_t>(http.perform(request).statusCode);
    };
    const std::string bucket = b->services().storage().defaultBucket();
    // use receives the whole session because the checks need different parts of it: refresh takes
    // the refresh token, the others the ID token.
    struct Check {
        const char* name;
        std::function<std::int64_t(const backend::AuthSession&)> use;
        std::int64_t refused;  // the answer to a token from before the reset
        std::int64_t accepted;
    };
    const Check checks[] = {
        {"ID token verification", [&](const auto& s) { return outcomeCode(accounts.verifyIdToken(s.idToken)); },
         auth_code::kUserTokenExpired, 0},
        {"refresh", [&](const auto& s) { return outcomeCode(accounts.refreshSession(s.refreshToken)); },
         auth_code::kUserTokenExpired, 0},
        {"storage write", [&](const auto& s) { return upload(s.idToken); }, backend::storage_error::kUnauthenticated,
         0},
        {"storage read with a bearer token",
         [&](const auto& s) {
             return get("/v0/b/" + pf::http::percentEncode(bucket) + "/o/" + pf::http::percentEncode(photo), s.idToken);
         },
         401, 200},
        {"a route of signed-in callers (functions, live streams, video rooms)",
         [&](const auto& s) { return get(backend::kVideoRoomTokenPath, s.idToken); }, 401, 200},
    };
    // The new token goes first on purpose. Its storage write puts the photo in place, so the later
    // read with a new token finds an object, and the old token's 401 is about the token and not
    // about a missing file.
    for (const auto& check : checks) {
        EXPECT_EQ(check.use(*after), check.accepted) << check.name << ", new token";
        EXPECT_EQ(check.use(*before), check.refused) << check.name << ", old token";
    }

    // The client's own renewal is refused as well.
    std::optional<std::int64_t> renewal;
    // The refresh is forced because the client's token has not run out yet, and it might otherwise
    // be handed back without asking the back end.
    client->getIDTokenForcingRefresh(true, [&](auto token, pf::OptError e) { renewal = token ? 0 : e ? e->code : -1; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return renewal.has_value(); }));
    EXPECT_EQ(*renewal, auth_code::kUserTokenExpired);
    // ... and signs the member out on this device, as the hosted client does.
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return !client->currentUser(); }));
}

}  // namespace
