/*
 * Drives the login manager against an in-process back end opened in a temporary folder, so
 * registration, sign-in, password reset and sign-out run through the whole auth path. Each
 * completion stores its outcome in a Result, and the test runs the main loop until that Result is
 * marked done. The captured log is the second thing checked: outcomes must appear in it, while
 * passwords and tokens must not.
 */
#include "sync/MyHV_Login_NetworkManager.h"

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

struct Result {
    bool done = false;
    std::optional<std::string> userId;
    pf::OptError error;
};

class LoginNetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend::useFastPasswordHashing(dir.path());
        backend::BackendOptions options;
        options.durable = false;
        backend = backend::Backend::open(dir.path(), options);
        ASSERT_TRUE(backend);
        auth = cloud::Auth::open(backend::inProcessAuth(backend));
        login = std::make_unique<MyHV_Login_NetworkManager>(auth);
    }

    // The returned completion keeps a reference to r, so the Result must stay alive until the call
    // has finished. Each call needs a fresh Result, because a done flag already set counts as a
    // second call.
    MyHV_Login_NetworkManager::LoginCompletion into(Result& r) {
        return [&r](std::optional<std::string> id, pf::OptError e) {
            EXPECT_TRUE(pf::isMainThread());
            EXPECT_FALSE(r.done) << "completion called twice";
            r.userId = std::move(id);
            r.error = std::move(e);
            r.done = true;
        };
    }
    // Completions are expected on the main thread, so the wait has to run the main loop; blocking
    // the thread would keep them from arriving.
    static bool wait(const Result& r) {
        return pf::MainRunLoop::runUntil([&] { return r.done; });
    }

    // Members go in reverse order: the login manager first, then auth and back end, and only then
    // the folder they were opened on and the log.
    testing_support::LogCapture log;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> backend;
    std::shared_ptr<cloud::Auth> auth;
    std::unique_ptr<MyHV_Login_NetworkManager> login;
};

TEST_F(LoginNetworkManagerTest, RegisterThenSignInGiveTheAccountsUserId) {
    Result registered;
    login->registerNewUser("Ada", "Lovelace", "ada@example.org", "secret-pass-1", into(registered));
    ASSERT_TRUE(wait(registered));
    ASSERT_FALSE(registered.error);
    ASSERT_TRUE(registered.userId);
    EXPECT_TRUE(log.contains("Firebase Registration success. email: ada@example.org, emailverified: 0, userid: " +
                             *registered.userId));

    // Sign-out takes effect before the call returns, as the next line checks without running the
    // loop.
    login->logout();
    EXPECT_FALSE(auth->currentUser());

    Result signedIn;
    login->login("ada@example.org", "secret-pass-1", into(signedIn));
    ASSERT_TRUE(wait(signedIn));
    EXPECT_FALSE(signedIn.error);
    EXPECT_EQ(signedIn.userId, registered.userId);
    ASSERT_TRUE(auth->currentUser());
    // The names are not part of the account.
    EXPECT_EQ(auth->currentUser()->email, "ada@example.org");
    EXPECT_FALSE(log.contains("secret-pass-1"));
}

TEST_F(LoginNetworkManagerTest, ServiceErrorsArePassedOnAndNoSecretIsLogged) {
    Result registered;
    login->registerNewUser("", "", "bob@example.org", "right-password", into(registered));
    ASSERT_TRUE(wait(registered));
    login->logout();

    struct Case {
        std::string email;
        std::string password;
        std::int64_t code;
    };
    // 17009 is Firebase's code for a wrong password and 17011 its code for an unknown user, so the
    // two failures must stay distinguishable.
    for (const Case& c : std::vector<Case>{{"bob@example.org", "wrong-password-9", 17009},
                                           {"nobody@example.org", "whatever-pass-7", 17011}}) {
        Result r;
        login->login(c.email, c.password, into(r));
        ASSERT_TRUE(wait(r));
        EXPECT_FALSE(r.userId);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, c.code);
        EXPECT_EQ(r.error->domain, "FIRAuthErrorDomain");
        EXPECT_TRUE(log.contains("Firebase Auth error for email " + c.email)) << c.email;
        EXPECT_FALSE(log.contains(c.password)) << c.password;
    }

    // The password differs from the first registration's, so the address alone causes the clash,
    // reported as 17007, email already in use.
    Result duplicate;
    login->registerNewUser("", "", "bob@example.org", "another-pass-3", into(duplicate));
    ASSERT_TRUE(wait(duplicate));
    ASSERT_TRUE(duplicate.error);
    EXPECT_EQ(duplicate.error->code, 17007);
    EXPECT_FALSE(duplicate.userId);

    Result token;
    login->loginWithToken("forged.custom.token-value", into(token));
    ASSERT_TRUE(wait(token));
    EXPECT_TRUE(token.error);
    EXPECT_FALSE(log.contains("forged.custom.token-value"));
}

TEST_F(LoginNetworkManagerTest, PasswordResetWithoutCompletionStillLogsItsOutcome) {
    Result registered;
    login->registerNewUser("", "", "carol@example.org", "carol-pass-1", into(registered));
    ASSERT_TRUE(wait(registered));
    // With no completion to wait for, the log line is the only sign that the request has ended.
    login->forgotPassword("carol@example.org");
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return log.contains("forgotPassword success"); }));

    pf::OptError error;
    bool done = false;
    login->forgotPassword("not-an-address", [&](pf::OptError e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_TRUE(error);
    EXPECT_TRUE(log.contains("forgotPassword error"));
}

TEST_F(LoginNetworkManagerTest, SignOutWithNobodySignedInChangesNothing) {
    login->logout();
    EXPECT_FALSE(auth->currentUser());
    // There is no user here to update; the step passes if the call simply returns.
    login->updateUserPresence();
}

}  // namespace
