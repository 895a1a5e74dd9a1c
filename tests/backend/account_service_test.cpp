// Accounts of the embedded back end: error codes, password storage, ID and
// custom tokens (expiry, tampering, kind), password reset by recorded mail.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/account_service.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "support/test_support.h"

namespace {

using backend::AccountService;
namespace code = backend::auth_error;

// Cheapest hash limits, so tests stay fast; the hashing itself is unchanged.
std::shared_ptr<backend::SettingsFile> fastSettings(const std::string& folder) {
    // The limits are set before the settings reach AccountService::open, so every account a test
    // creates is hashed with them.
    auto settings = backend::SettingsFile::open(folder);
    settings->updateSection("accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 8192}});
    return settings;
}

// Each test gets an empty folder and one open service. Tests that need a restart or other settings
// replace the service themselves.
class AccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = AccountService::open(dir.path(), fastSettings(dir.path()));
        ASSERT_TRUE(service);
    }
    // Removes the clock a test may have set. The source is global, and several tests set one that
    // refers to their local variables, so it must not outlive the test body for long.
    void TearDown() override { pf::setNowSource({}); }

    // Creates an account and gives its uid. It reports failure with EXPECT and an empty string
    // because ASSERT can only be used in functions returning void.
    std::string signUp(const std::string& email, const std::string& password) {
        auto session = service->createUser(email, password);
        EXPECT_TRUE(session) << (session.error ? session.error->description : "");
        return session ? session->account.uid : std::string();
    }

    // Declared before the service and so destroyed after it, which lets the service close its
    // store while the folder object still exists.
    testing_support::TempDir dir;
    std::unique_ptr<AccountService> service;
};

TEST_F(AccountServiceTest, SignUpRefusesBadInputWithTheServiceCodes) {
    // The last two cases need this address to exist already; one of them spells it in other
    // capitals with another password, so the match must ignore case.
    signUp("taken@example.com", "secret1");
    struct Case {
        const char* email;
        const char* password;
        std::int64_t code;
    } cases[] = {
        {"", "secret1", code::kMissingEmail},
        {"no-at-sign", "secret1", code::kInvalidEmail},
        {"a@b", "secret1", code::kInvalidEmail},
        {"two@@example.com", "secret1", code::kInvalidEmail},
        {"sp ace@example.com", "secret1", code::kInvalidEmail},
        {"new@example.com", "12345", code::kWeakPassword},
        {"new@example.com", "", code::kWeakPassword},
        {"taken@example.com", "secret1", code::kEmailAlreadyInUse},
        {"Taken@Example.COM", "another1", code::kEmailAlreadyInUse},
    };
    for (const auto& c : cases) {
        auto result = service->createUser(c.email, c.password);
        ASSERT_FALSE(result) << c.email;
        EXPECT_EQ(result.error->domain, "FIRAuthErrorDomain");
        EXPECT_EQ(result.error->code, c.code) << c.email << " / " << c.password;
    }
    // Only the first sign-up counts: none of the refused ones may leave an account behind.
    EXPECT_EQ(service->listAccounts().size(), 1u);
}

TEST_F(AccountServiceTest, SixCharactersAreEnoughAndCountAsCharactersNotBytes) {
    EXPECT_TRUE(service->createUser("six@example.com", "123456"));
    // Five characters, ten bytes: still too short.
    auto weak = service->createUser("utf8@example.com", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    // Counting bytes would give 10 and let this password through, so the refusal shows that
    // characters are counted.
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error->code, code::kWeakPassword);
}

TEST_F(AccountServiceTest, SignInChecksAccountAndPassword) {
    std::string uid = signUp("anna@example.com", "correct-horse");
    // Signing in with capitals finds the account, and the address that comes back is the
    // lower-case one it was created with.
    auto ok = service->signIn("ANNA@example.com", "correct-horse");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->account.uid, uid);
    EXPECT_EQ(ok->account.email, "anna@example.com");
    EXPECT_FALSE(ok->account.emailVerified);

    // Only the first letter differs: case is ignored in addresses but not in passwords.
    auto wrong = service->signIn("anna@example.com", "Correct-horse");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error->code, code::kWrongPassword);
    auto unknown = service->signIn("bob@example.com", "correct-horse");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error->code, code::kUserNotFound);
    // A malformed address gets its own code and is not reported as an unknown account.
    auto invalid = service->signIn("bob", "correct-horse");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error->code, code::kInvalidEmail);
}

TEST_F(AccountServiceTest, PasswordsAreStoredOnlyAsSaltedHashes) {
    signUp("a@example.com", "same-password");
    signUp("b@example.com", "same-password");
    service.reset();  // flush and close the store
    std::string everything;
    // The write-ahead log is read too, since SQLite can keep recent pages there before they reach
    // the main file. A file that does not exist simply adds nothing to the text.
    for (const char* name : {"accounts.sqlite", "accounts.sqlite-wal", "settings.json"}) {
        std::ifstream in(dir.file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        everything += ss.str();
    }
    EXPECT_EQ(everything.find("same-password"), std::string::npos);
    auto db = backend::sql::Database::open(dir.file("accounts.sqlite"));
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT password_hash FROM accounts ORDER BY email");
    std::vector<std::string> hashes;
    while (st.step()) hashes.push_back(st.text(0));
    ASSERT_EQ(hashes.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(hashes[0].rfind("$argon2id$", 0), 0u);
    EXPECT_NE(hashes[0], hashes[1]);  // salted: equal passwords, different hashes
    // Opened again from the files alone, which shows that the stored hash is enough to check the
    // password.
    auto reopened = AccountService::open(dir.path(), backend::SettingsFile::open(dir.path()));
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->signIn("a@example.com", "same-password"));
}

TEST_F(AccountServiceTest, IdTokenCarriesTheAccountAndVerifies) {
    std::string uid = signUp("carla@example.com", "secret1");
    auto session = service->signIn("carla@example.com", "secret1");
    ASSERT_TRUE(session);
    auto claims = service->verifyIdToken(session->idToken);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->uid, uid);
    EXPECT_EQ(claims->email, "carla@example.com");
    // The session gives its expiry in milliseconds and the token in seconds, hence the factor
    // below: 1700000000 in the token is 1700000000000 in the session.
    EXPECT_EQ(claims->expiresAtSeconds - claims->issuedAtSeconds, service->idTokenLifetimeSeconds());
    EXPECT_EQ(session->expiresAtMillis, claims->expiresAtSeconds * 1000);
}

TEST_F(AccountServiceTest, TamperedTokensAreRefused) {
    std::string uidA = signUp("a@example.com", "secret1");
    signUp("b@example.com", "secret1");
    std::string tokenA = service->signIn("a@example.com", "secret1")->idToken;
    std::string tokenB = service->signIn("b@example.com", "secret1")->idToken;
    // The token has three parts joined by dots: header, payload and signature. dot1 and dot2 mark
    // the borders at which the forgeries below cut it.
    auto dot1 = tokenA.find('.');
    auto dot2 = tokenA.find('.', dot1 + 1);

    // A payload naming another uid, re-encoded, with the old signature.
    auto payloadBytes = pf::crypto::base64UrlDecode(tokenA.substr(dot1 + 1, dot2 - dot1 - 1));
    ASSERT_TRUE(payloadBytes);
    std::string payload(payloadBytes->begin(), payloadBytes->end());
    auto json = pf::Json::parse(payload);
    json["uid"] = "someone-else";
    // The first piece keeps its closing dot and the last one begins with a dot, so the forged
    // token again has three parts.
    std::string forgedPayload = tokenA.substr(0, dot1 + 1) + pf::crypto::base64UrlEncode(json.dump()) +
                                tokenA.substr(dot2);
    std::string flippedSignature = tokenA;
    // A reference into the copy, at the tenth character of the signature. Choosing between A and B
    // makes sure the character really changes, whatever it was.
    char& mid = flippedSignature[dot2 + 10];
    mid = mid == 'A' ? 'B' : 'A';
    // The last character carries unused bits: a variant spelling must not pass either.
    std::string respelled = tokenA;
    // Flips the lowest bit of the character's code, so that E becomes D, for example.
    respelled.back() = static_cast<char>(respelled.back() ^ 1);
    // This signature is genuine, but it was made for the content of the other account's token.
    std::string swappedSignature = tokenA.substr(0, dot2) + tokenB.substr(tokenB.rfind('.'));
    // The final dot is kept, so the token still has three parts and only the signature is empty.
    std::string unsignedToken = tokenA.substr(0, dot2 + 1);
    // Signed by this very service and unaltered, so it can be refused only for being the wrong
    // kind of token.
    std::string customAsId = service->createCustomToken(uidA);

    for (const std::string& bad : {forgedPayload, flippedSignature, respelled, swappedSignature, unsignedToken, customAsId,
                                   std::string(""), std::string("a.b.c"), tokenA + ".extra"}) {
        auto claims = service->verifyIdToken(bad);
        ASSERT_FALSE(claims) << bad;
        EXPECT_EQ(claims.error->code, code::kInvalidUserToken) << bad;
    }
}

TEST_F(AccountServiceTest, TokensOfAnotherBackEndAreRefused) {
    testing_support::TempDir otherDir;
    // A second service in its own folder, and so with its own token key.
    auto other = AccountService::open(otherDir.path(), fastSettings(otherDir.path()));
    ASSERT_TRUE(other);
    other->createUser("x@example.com", "secret1");
    std::string foreign = other->signIn("x@example.com", "secret1")->idToken;
    EXPECT_FALSE(service->verifyIdToken(foreign));
    // The issuer accepts the token, which shows that the refusal above is due to the key and not
    // to a broken token.
    EXPECT_TRUE(other->verifyIdToken(foreign));
}

TEST_F(AccountServiceTest, TokenKeySurvivesRestart) {
    signUp("d@example.com", "secret1");
    std::string token = service->signIn("d@example.com", "secret1")->idToken;
    // The service is closed first and the folder then opened with newly read settings, so the key
    // can come only from what is stored on disk.
    service.reset();
    auto reopened = AccountService::open(dir.path(), backend::SettingsFile::open(dir.path()));
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->verifyIdToken(token));
}

TEST_F(AccountServiceTest, IdTokensExpire) {
    pf::Date start = pf::now();
    // The clock stands still while the token is issued, so its expiry can be worked out exactly.
    pf::setNowSource([&] { return start; });
    signUp("e@example.com", "secret1");
    auto session = service->signIn("e@example.com", "secret1");
    std::string token = session->idToken;
    std::int64_t lifetimeMs = service->idTokenLifetimeSeconds() * 1000;

    // Token times are whole seconds, so the checks keep one second away from the limit on either
    // side. With a start at 10.4 s they fall at 9.4 s and 11.4 s plus the lifetime, clear of
    // rounding.
    pf::setNowSource([&] { return pf::Date{start.millis + lifetimeMs - 1000}; });
    EXPECT_TRUE(service->verifyIdToken(token));
    pf::setNowSource([&] { return pf::Date{start.millis + lifetimeMs + 1000}; });
    auto expired = service->verifyIdToken(token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error->code, code::kUserTokenExpired);

    // A refreshed session gives a token that is valid again.
    auto refreshed = service->refreshSession(session->refreshToken);
    // The clock still stands past the ID token's expiry, so the refresh token has to outlive it.
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(service->verifyIdToken(refreshed->idToken));
}

TEST_F(AccountServiceTest, CustomTokenSignInMakesOrFindsTheAccount) {
    std::string existing = signUp("f@example.com", "secret1");
    // A custom token for a known uid leads to the account that has it, address included, and makes
    // no second one.
    auto same = service->signInWithCustomToken(service->createCustomToken(existing));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->account.uid, existing);
    EXPECT_EQ(same->account.email, "f@example.com");

    // No account has this uid yet, so signing in creates it.
    auto fresh = service->signInWithCustomToken(service->createCustomToken("engine-user-42"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->account.uid, "engine-user-42");
    EXPECT_TRUE(service->accountByUid("engine-user-42"));

    // An ID token is not a custom token, and garbage is not either.
    std::string idToken = same->idToken;
    for (const std::string& bad : {idToken, std::string("garbage")}) {
        auto refused = service->signInWithCustomToken(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error->code, code::kInvalidCustomToken);
    }
    // A custom-token account has no password to sign in with.
    EXPECT_FALSE(service->signIn("engine-user-42@example.com", "whatever"));

    // No account takes a chat group's kind of id (a push key, beginning with "-"), nor an empty one.
    for (const std::string& uid : {std::string("-Ngroup0000000000001"), std::string("-")}) {
        // The refusal is checked at sign-in, and the lookup below confirms that no account was
        // left behind. Importing an account under such a uid has to fail as well, so there is no
        // second way in.
        auto refused = service->signInWithCustomToken(service->createCustomToken(uid));
        ASSERT_FALSE(refused) << uid;
        EXPECT_EQ(refused.error->code, code::kInvalidCustomToken);
        EXPECT_FALSE(service->accountByUid(uid)) << uid;
        EXPECT_FALSE(service->importAccount(uid, "g@example.com", "secret1", true)) << uid;
    }
}

TEST_F(AccountServiceTest, PasswordResetIsRecordedAsMailWithAOneTimeCode) {
    signUp("g@example.com", "old-password");
    auto unknown = service->sendPasswordReset("nobody@example.com");
    // sendPasswordReset and confirmPasswordReset return an optional error: true means failure
    // here, and the ASSERT_FALSE further down demands success.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, code::kUserNotFound);
    // A request for an unknown address must not record a mail.
    EXPECT_TRUE(service->outgoingMail().empty());

    // The capital G still finds the account, and the mail goes to the stored lower-case address.
    ASSERT_FALSE(service->sendPasswordReset("G@example.com"));
    auto mails = service->outgoingMail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "g@example.com");
    EXPECT_EQ(mails[0].kind, "PASSWORD_RESET");
    EXPECT_NE(mails[0].body.find(mails[0].actionCode), std::string::npos);

    // A password that is too short must not use up the code, because the next line succeeds with
    // the same one.
    EXPECT_EQ(service->confirmPasswordReset(mails[0].actionCode, "short")->code, code::kWeakPassword);
    EXPECT_FALSE(service->confirmPasswordReset(mails[0].actionCode, "new-password"));
    EXPECT_EQ(service->signIn("g@example.com", "old-password").error->code, code::kWrongPassword);
    EXPECT_TRUE(service->signIn("g@example.com", "new-password"));
    // The code works once.
    EXPECT_EQ(service->confirmPasswordReset(mails[0].actionCode, "third-password")->code, code::kInvalidActionCode);
}

// The stored copy of a reset mail holds no code, only a hash of it does, and a
// code is refused once its lifetime is over.
TEST_F(AccountServiceTest, ResetCodesAreStoredOnlyAsHashesAndExpire) {
    signUp("r@example.com", "old-password");
    signUp("s@example.com", "old-password");
    pf::Date start = pf::now();
    pf::setNowSource([&] { return start; });
    // s is asked for first, so mails[0] belongs to s and mails[1] to r. Two accounts are needed so
    // that one code can be tried too late and the other in time.
    ASSERT_FALSE(service->sendPasswordReset("s@example.com"));
    ASSERT_FALSE(service->sendPasswordReset("r@example.com"));
    auto mails = service->outgoingMail();
    ASSERT_EQ(mails.size(), 2u);
    // Closes the store before its files are read. The clear codes survive only in the copy in
    // mails, which the test needs for the search and for the resets below.
    service.reset();
    std::string everything;
    for (const char* name : {"accounts.sqlite", "accounts.sqlite-wal"}) {
        std::ifstream in(dir.file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        everything += ss.str();
    }
    for (const auto& mail : mails) EXPECT_EQ(everything.find(mail.actionCode), std::string::npos);

    service = AccountService::open(dir.path(), backend::SettingsFile::open(dir.path()));
    ASSERT_TRUE(service);
    auto stored = service->outgoingMail();
    ASSERT_EQ(stored.size(), 2u);
    // After a restart the mail is still listed, but its code is gone because only the hash was
    // stored.
    EXPECT_EQ(stored[0].actionCode, "");
    EXPECT_EQ(stored[1].to, "r@example.com");
    // A code lives 3600 seconds. s is tried one millisecond after that; the clock then goes back
    // to one millisecond before it, where the unused code of r still works.
    pf::setNowSource([&] { return pf::Date{start.millis + 3600 * 1000 + 1}; });
    EXPECT_EQ(service->confirmPasswordReset(mails[0].actionCode, "new-password")->code, code::kExpiredActionCode);
    pf::setNowSource([&] { return pf::Date{start.millis + 3600 * 1000 - 1}; });
    EXPECT_FALSE(service->confirmPasswordReset(mails[1].actionCode, "new-password"));
    EXPECT_TRUE(service->signIn("r@example.com", "new-password"));
}

// A store written before codes were hashed loses the clear codes on open.
TEST_F(AccountServiceTest, OpeningAnOlderStoreScrubsClearResetCodes) {
    // The fixture's own service is not needed here; this test builds an older store in a folder of
    // its own.
    service.reset();
    testing_support::TempDir old;
    {
        auto db = backend::sql::Database::open(old.file("accounts.sqlite"));
        ASSERT_TRUE(db->exec("CREATE TABLE outgoing_mail (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL,"
                             " kind TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL, action_code TEXT NOT NULL,"
                             " created INTEGER NOT NULL)"));
        // The code stands in the row twice, in the text of the body and in its own column, and
        // both must be scrubbed.
        ASSERT_TRUE(db->exec("INSERT INTO outgoing_mail(recipient, kind, subject, body, action_code, created) VALUES"
                             " ('o@example.com', 'PASSWORD_RESET', 'Reset', 'oobCode=CLEARCODE123 end', 'CLEARCODE123', 1)"));
        ASSERT_TRUE(db->setUserVersion(1));
    }
    service = AccountService::open(old.path(), fastSettings(old.path()));
    ASSERT_TRUE(service);
    auto mails = service->outgoingMail();
    // The mail itself is kept; only the code in it goes.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].body.find("CLEARCODE123"), std::string::npos);
    EXPECT_EQ(mails[0].actionCode, "");
    service.reset();
    std::ifstream in(old.file("accounts.sqlite"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The raw bytes are searched and not the rows, because SQLite can leave old content in unused
    // parts of a file after a row has changed.
    EXPECT_EQ(ss.str().find("CLEARCODE123"), std::string::npos);
}

// Failed sign-ins are throttled per account and client, per client across accounts, and per account
// over an hour, always with the "too many attempts" code, even for the right password; a client that
// has not failed on an account is never locked out of it by others' failures. Each case starts afresh.
TEST_F(AccountServiceTest, FailedSignInsAreThrottledPerAccountAndClientPerClientAndPerAccount) {
    using backend::SignInClient;
    struct Step {
        int atSeconds;
        const char* client;  // '#' stands for 1 + the attempt's number modulo spread
        int spread;
        const char* email;   // '#' stands for the attempt's number
        bool rightPassword;
        int times;
        std::int64_t expected;  // each time; 0: signed in
    };
    // The steps of a case share one service and build on each other's failures, so their order is
    // part of the case.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::int64_t wrong = code::kWrongPassword, locked = code::kTooManyRequests;
    // In the second case the two runs of four make eight failures, which pass only because the
    // success between them clears the count. In the last, 100 guesses from 25 clients are four
    // each, one below the limit of five, so only the account's own count can lock. A new client is
    // let in, but after one slip of its own it waits like the others; 61 seconds do not end that
    // wait, 3601 do.
    const Case cases[] = {
        {"five failures lock that client out of that account only",
         {{0, "10.0.0.1", 1, "t@example.com", false, 5, wrong},
          {0, "10.0.0.1", 1, "t@example.com", true, 1, locked},
          {0, "10.0.0.2", 1, "t@example.com", true, 1, 0},
          {0, "10.0.0.1", 1, "u@example.com", true, 1, 0},
          {61, "10.0.0.1", 1, "t@example.com", true, 1, 0}}},
        {"a success clears the client's slips on the account",
         {{0, "10.0.0.1", 1, "t@example.com", false, 4, wrong},
          {0, "10.0.0.1", 1, "t@example.com", true, 1, 0},
          {0, "10.0.0.1", 1, "t@example.com", false, 4, wrong},
          {0, "10.0.0.1", 1, "t@example.com", true, 1, 0}}},
        {"twenty failures across accounts lock the client out of every account",
         {{0, "10.0.0.3", 1, "guess#@example.com", false, 20, code::kUserNotFound},
          {0, "10.0.0.3", 1, "u@example.com", true, 1, locked},
          {0, "10.0.0.4", 1, "u@example.com", true, 1, 0},
          {61, "10.0.0.3", 1, "u@example.com", true, 1, 0}}},
        {"an account guessed at from many clients waits an hour for those, not for a client that has not failed",
         {{0, "10.1.0.#", 25, "t@example.com", false, 100, wrong},
          {0, "10.1.0.1", 1, "t@example.com", true, 1, locked},
          {0, "10.2.0.1", 1, "t@example.com", true, 1, 0},
          {0, "10.2.0.2", 1, "t@example.com", false, 1, wrong},
          {0, "10.2.0.2", 1, "t@example.com", true, 1, locked},
          {0, "10.1.0.1", 1, "u@example.com", true, 1, 0},
          {61, "10.1.0.1", 1, "t@example.com", true, 1, locked},
          {61, "10.2.0.1", 1, "t@example.com", true, 1, 0},
          {3601, "10.1.0.1", 1, "t@example.com", true, 1, 0}}},
    };
    pf::Date start = pf::now();
    for (const auto& c : cases) {
        // A new folder and service for each case, so no failures carry over from the case before.
        testing_support::TempDir fresh;
        service = AccountService::open(fresh.path(), fastSettings(fresh.path()));
        ASSERT_TRUE(service);
        signUp("t@example.com", "right-password");
        signUp("u@example.com", "right-password");
        // Replaces the first # with the number and returns text without one unchanged.
        auto fill = [](std::string text, int value) {
            if (auto at = text.find('#'); at != std::string::npos) text.replace(at, 1, std::to_string(value));
            return text;
        };
        for (const auto& step : c.steps) {
            // at is copied into the clock source and multiplied as a 64-bit number. The clock then
            // stands still for all tries of the step.
            pf::setNowSource([&start, at = step.atSeconds] { return pf::Date{start.millis + at * std::int64_t{1000}}; });
            for (int i = 0; i < step.times; ++i) {
                auto outcome = service->signIn(fill(step.email, i), step.rightPassword ? "right-password" : "wrong-password",
                                               SignInClient::peer(fill(step.client, 1 + i % step.spread)));
                EXPECT_EQ(outcome ? 0 : outcome.error->code, step.expected)
                    << c.what << ": " << step.client << " on " << step.email << " at " << step.atSeconds << " s, try " << i;
            }
        }
    }
}

// A client that signed in before shows its device mark and counts as that mark from then on: she
// slips once on her device, twenty addresses then make five wrong guesses each, and her device still
// signs her in; the mark keeps its own limit. A mark of another account, an altered one, or one from
// before a password reset proves nothing: a client that failed lately waits as before.
TEST_F(AccountServiceTest, AClientThatSignedInBeforeIsNotLockedOutByOthersGuesses) {
    using backend::SignInClient;
    signUp("t@example.com", "right-password");
    // A second account is needed only for its mark, which is genuine but belongs to somebody else.
    auto other = service->createUser("u@example.com", "right-password");
    ASSERT_TRUE(other);
    const SignInClient hers = SignInClient::peer("10.0.0.1");
    // She signs in without a mark here and receives her first one.
    auto before = service->signIn("t@example.com", "right-password", hers);
    ASSERT_TRUE(before);
    const std::string mark = before->deviceMark;
    ASSERT_FALSE(mark.empty());
    auto code = [&](const SignInClient& client, const std::string& password, const std::string& shown) {
        auto outcome = service->signIn("t@example.com", password, client, shown);
        return outcome ? 0 : outcome.error->code;
    };
    const std::int64_t wrong = code::kWrongPassword, locked = code::kTooManyRequests;
    EXPECT_EQ(code(hers, "wrong-password", mark), wrong) << "her slip";
    // Twenty addresses with five guesses each make 100 failures, the account's limit. Even the
    // hundredth must still be answered as a wrong password, so her slip under the mark may not
    // count towards that hundred.
    for (int address = 1; address <= 20; ++address)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(code(SignInClient::peer("10.1.0." + std::to_string(address)), "wrong-password", ""), wrong);
    // This address has five failures of its own on an account that has a hundred, so without a
    // valid mark even the right password is refused.
    const SignInClient guesser = SignInClient::peer("10.1.0.1");
    EXPECT_EQ(code(guesser, "right-password", ""), locked) << "the account is locked for those who failed on it";

    std::string altered = mark;
    // Changes one character in the middle; picking A or B ensures that it differs from what was
    // there.
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    // The clock does not move, so the guesser's lockout holds throughout. The second case gets in
    // from the guesser's address, but that success counts for the mark and must not free the
    // address for the cases after it.
    struct Case {
        const char* what;
        SignInClient from;
        std::string shown;
        std::int64_t expected;
    } cases[] = {
        {"her mark on her device", hers, mark, 0},
        {"her mark from another address: the mark is the client", guesser, mark, 0},
        {"another account's mark", guesser, other->deviceMark, locked},
        {"an altered mark", guesser, altered, locked},
        {"a refresh token", guesser, before->refreshToken, locked},
    };
    for (const auto& c : cases) EXPECT_EQ(code(c.from, "right-password", c.shown), c.expected) << c.what;
    EXPECT_EQ(service->signIn("t@example.com", "right-password", hers, mark)->deviceMark, mark)
        << "a client that showed its mark keeps it";

    // The mark's own limit: five failures lock the mark, not the account for others.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(code(hers, "wrong-password", mark), wrong);
    // The successful sign-ins above cleared her earlier slip, so exactly five failures were
    // possible before this lock.
    EXPECT_EQ(code(hers, "right-password", mark), locked);
    // An address that has not failed on the account gets in without any mark, although both her
    // mark and the account are locked.
    EXPECT_EQ(code(SignInClient::peer("10.2.0.1"), "right-password", ""), 0);

    // A reset ends every mark issued before it.
    auto theirs = service->signIn("t@example.com", "right-password", SignInClient::peer("10.2.0.2"));
    ASSERT_TRUE(theirs);
    ASSERT_FALSE(service->sendPasswordReset("t@example.com"));
    ASSERT_FALSE(service->confirmPasswordReset(service->outgoingMail().back().actionCode, "next-password"));
    // One failure of its own puts this client among those who wait on the guessed-at account. The
    // next line then shows that its mark from before the reset no longer lifts it out, even with
    // the right new password.
    EXPECT_EQ(code(SignInClient::peer("10.2.0.2"), "wrong-password", ""), wrong);
    EXPECT_EQ(code(SignInClient::peer("10.2.0.2"), "next-password", theirs->deviceMark), locked);
}

// An attempt counts from before its hashing: attempts made at once by a client one failure short of
// its limit get one hashing between them, not one each.
TEST_F(AccountServiceTest, AttemptsMadeAtOnceDoNotGoPastTheLimitTogether) {
    auto settings = backend::SettingsFile::open(dir.path());
    // Hashing slow enough that the attempts overlap.
    settings->updateSection("accounts", {{"pwhash_opslimit", 3}, {"pwhash_memlimit", 16 * 1024 * 1024}});
    service = AccountService::open(dir.path(), settings);
    ASSERT_TRUE(service);
    signUp("p@example.com", "right-password");
    const auto client = backend::SignInClient::peer("10.0.0.9");
    // Four failures, one short of the limit of five, leave room for a single further attempt.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(service->signIn("p@example.com", "wrong-password", client).error->code, code::kWrongPassword);
    // Read after the sign-up and the four failures, so the difference at the end covers only the
    // attempts made at once.
    auto runs = service->passwordHashRuns();
    std::atomic<int> ready{0}, wrong{0}, locked{0};
    std::vector<std::thread> attempts;
    for (int i = 0; i < 4; ++i)
        attempts.emplace_back([&] {
            // Each thread reports in and then waits until all four are there, so that the sign-ins
            // start as close together as possible.
            ++ready;
            while (ready.load() < 4) std::this_thread::yield();
            auto outcome = service->signIn("p@example.com", "wrong-password", client);
            // The password is wrong, so every attempt ends in an error; whatever is not a wrong
            // password is counted as locked.
            ++(outcome.error->code == code::kWrongPassword ? wrong : locked);
        });
    // The threads use this test's local variables by reference, so all must have ended before the
    // counts are read.
    for (auto& t : attempts) t.join();
    // The attempt that is counted first takes the last free place and is hashed. The other three
    // find the limit already reached and are refused without any hashing, hence one run in all.
    EXPECT_EQ(wrong.load(), 1);
    EXPECT_EQ(locked.load(), 3);
    EXPECT_EQ(service->passwordHashRuns() - runs, 1u);
}

// A password longer than the maximum is refused before it is hashed.
TEST_F(AccountServiceTest, PasswordsHaveAMaximumLength) {
    std::string longest(AccountService::kMaxPasswordBytes, 'p');
    std::string tooLong(AccountService::kMaxPasswordBytes + 1, 'p');
    auto refused = service->createUser("l@example.com", tooLong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error->code, code::kWeakPassword);
    // Too short and too long share one error code, so only the description shows which limit was
    // hit.
    EXPECT_NE(refused.error->description.find("or less"), std::string::npos);
    EXPECT_TRUE(service->createUser("l@example.com", longest));
    // The overlong password starts with the whole of the right one, so a service that merely cut
    // it to the maximum would let it in. At sign-in it counts as a wrong password, not as a weak
    // one.
    EXPECT_EQ(service->signIn("l@example.com", tooLong).error->code, code::kWrongPassword);
    EXPECT_TRUE(service->signIn("l@example.com", longest));
}

TEST_F(AccountServiceTest, NothingLogsPasswordsOrTokens) {
    // Capturing begins before the first call, so the sign-up is covered too.
    testing_support::LogCapture log;
    signUp("h@example.com", "very-secret-pw");
    auto session = service->signIn("h@example.com", "very-secret-pw");
    service->signIn("h@example.com", "wrong-secret-pw");
    service->verifyIdToken(session->idToken);
    // "secret-pw" is part of both the right and the wrong password, so one search covers both.
    // Looking for the first 20 characters of the token also finds one that was logged cut short.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
        EXPECT_EQ(line.find(session->idToken.substr(0, 20)), std::string::npos) << line;
    }
}

}  // namespace
