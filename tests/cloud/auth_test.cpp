// The authentication client against an embedded back end: the service's
// error codes, offline failure, state-listener order, ID tokens and the
// database's view of the signed-in member.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

using cloud::Auth;
using cloud::User;

// What a completion delivered. The defaults stay in place if it never ran, so done tells a missing
// answer from one with neither user nor error.
struct Outcome {
    bool done = false;
    bool onMain = false;
    std::optional<User> user;
    pf::OptError error;
};

// Gives each test its own back end in a temporary directory and one client connected to it
// in-process. The client answers through completions on the main run loop; wait() runs that loop
// until the answer is in, so tests read as a sequence of plain calls.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before Backend::open() and names the same directory, so the setting is in place
        // when the back end starts.
        backend::useFastPasswordHashing(dir.path());
        b = backend::Backend::open(dir.path());
        ASSERT_TRUE(b);
        auth = Auth::open(backend::inProcessAuth(b));
    }
    void TearDown() override {
        // The token test installs clocks that capture its local variables by reference. They must
        // be replaced before the drain, because queued work that asks for the time would otherwise
        // read variables that no longer exist.
        pf::setNowSource({});
        pf::MainRunLoop::drain();
    }

    // The caller's lambda receives the completion and passes it to the request to be tested. The
    // completion writes into a local of this method, which is why the loop must run here until
    // done is set. On a timeout the failure is recorded and the default Outcome is returned.
    Outcome wait(const std::function<void(Auth::AuthCompletion)>& start) {
        Outcome out;
        start([&out](std::optional<User> user, pf::OptError error) {
            out = Outcome{true, pf::isMainThread(), std::move(user), std::move(error)};
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return out.done; }));
        EXPECT_TRUE(out.onMain);
        return out;
    }
    Outcome signUp(const std::string& email, const std::string& password) {
        return wait([&](auto c) { auth->createUserWithEmail(email, password, c); });
    }
    Outcome signIn(const std::string& email, const std::string& password) {
        return wait([&](auto c) { auth->signInWithEmail(email, password, c); });
    }

    // Declared first so that it is destroyed last: the fixture lets go of the client and the back
    // end before the directory goes.
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> b;
    std::shared_ptr<Auth> auth;
};

TEST_F(AuthTest, EveryErrorCodeReachesTheCompletion) {
    // This account is what the duplicate sign-up and the wrong password run into. Signing out
    // afterwards matters, since each case checks that nobody is signed in.
    ASSERT_TRUE(signUp("used@example.com", "secret1").user);
    auth->signOut();
    // The create flag chooses sign-up or sign-in. A taken address gives 17007, a malformed one
    // 17008 on either path, a wrong password 17009, an unknown account 17011 and a five-character
    // password 17026.
    struct Case {
        bool create;
        const char* email;
        const char* password;
        std::int64_t code;
    } cases[] = {
        {true, "used@example.com", "secret1", 17007},  {true, "not-an-email", "secret1", 17008},
        {false, "a@b", "secret1", 17008},              {false, "used@example.com", "wrong-1", 17009},
        {false, "nobody@example.com", "secret1", 17011}, {true, "new@example.com", "12345", 17026},
    };
    for (const auto& c : cases) {
        Outcome out = c.create ? signUp(c.email, c.password) : signIn(c.email, c.password);
        ASSERT_TRUE(out.error) << c.email;
        EXPECT_EQ(out.error->domain, "FIRAuthErrorDomain");
        EXPECT_EQ(out.error->code, c.code) << c.email;
        EXPECT_FALSE(out.user);
        EXPECT_FALSE(auth->currentUser());
    }
}

TEST_F(AuthTest, OfflineBackEndGivesNetworkError) {
    // Registered while online, so the sign-in that fails later has correct credentials and only
    // the connection can be the cause. The last line signs in with them again through the same
    // client.
    ASSERT_TRUE(signUp("off@example.com", "secret1").user);
    auth->signOut();
    b->setOnline(false);
    EXPECT_EQ(signIn("off@example.com", "secret1").error->code, 17020);
    EXPECT_EQ(signUp("other@example.com", "secret1").error->code, 17020);
    pf::OptError resetError;
    bool done = false;
    // This completion carries only an error and no user, so it does not fit wait() and the loop is
    // run by hand.
    auth->sendPasswordResetWithEmail("off@example.com", [&](pf::OptError e) {
        resetError = e;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    EXPECT_EQ(resetError->code, 17020);
    b->setOnline(true);
    EXPECT_TRUE(signIn("off@example.com", "secret1").user);
}

TEST_F(AuthTest, SignUpSignsInAndCurrentUserFollows) {
    Outcome out = signUp("New.Member@Example.com", "secret1");
    ASSERT_TRUE(out.user);
    // The address was typed with capitals and comes back in lower case.
    EXPECT_EQ(out.user->email, "new.member@example.com");
    EXPECT_FALSE(out.user->emailVerified);
    EXPECT_EQ(auth->currentUser(), out.user);
    EXPECT_FALSE(auth->signOut());
    EXPECT_FALSE(auth->currentUser());
    EXPECT_FALSE(auth->signOut());  // nobody signed in: nothing changes
}

TEST_F(AuthTest, StateListenersHearRegistrationThenEveryChangeInOrder) {
    std::vector<std::string> heard, heardLate;
    auto name = [](const std::optional<User>& u) { return u ? u->email : std::string("none"); };
    auto handle = auth->addAuthStateDidChangeListener([&](const std::optional<User>& u) {
        EXPECT_TRUE(pf::isMainThread());
        heard.push_back(name(u));
    });
    // The registration call arrives through the run loop. Waiting for it before the first sign-up
    // fixes "none" as the first entry.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return heard.size() == 1; }));
    signUp("first@example.com", "secret1");
    auth->signOut();
    signUp("second@example.com", "secret1");
    signIn("second@example.com", "secret1");  // same member again: no change
    auth->addAuthStateDidChangeListener([&](const std::optional<User>& u) { heardLate.push_back(name(u)); });
    // Lets the late listener hear the current member before the sign-out below changes the state.
    pf::MainRunLoop::drain();
    auth->removeAuthStateDidChangeListener(handle);
    auth->signOut();
    pf::MainRunLoop::drain();
    // The second sign-in of the same member adds no entry, and the last sign-out is absent because
    // this listener was removed before it.
    EXPECT_EQ(heard, (std::vector<std::string>{"none", "first@example.com", "none", "second@example.com"}));
    EXPECT_EQ(heardLate, (std::vector<std::string>{"second@example.com", "none"}));
}

TEST_F(AuthTest, ListenerRemovedBeforeItsFirstCallIsNeverCalled) {
    int calls = 0;
    auto handle = auth->addAuthStateDidChangeListener([&](const std::optional<User>&) { ++calls; });
    // No loop has run since the registration, so the first call is still pending and must be
    // dropped. The sign-up that follows then checks that later changes do not arrive either.
    auth->removeAuthStateDidChangeListener(handle);
    signUp("x@example.com", "secret1");
    pf::MainRunLoop::drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(AuthTest, AttachedDatabaseSeesTheSignedInMember) {
    auto db = cloud::Database::open(backend::inProcessDatabase(b));
    auth->attachDatabase(db);
    EXPECT_FALSE(db->authUid());
    std::optional<std::string> uidAtCompletion;
    // Written without wait() because the moment matters: the uid is read inside the completion,
    // which shows that the database knows the member by then and not merely some time later.
    auth->createUserWithEmail("db@example.com", "secret1", [&](std::optional<User> u, pf::OptError) {
        uidAtCompletion = db->authUid();
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return uidAtCompletion.has_value(); }));
    EXPECT_EQ(uidAtCompletion, auth->currentUser()->uid);

    // The access rules see the member: a write that needs sign-in passes now and not after sign-out.
    auto write = [&] {
        // The outer optional says whether the completion ran, the inner one whether it brought an
        // error. A successful write is therefore a filled outer value holding an empty error, and
        // write() tests false.
        std::optional<pf::OptError> result;
        db->reference().child("demo/auth_probe").setValue("x", [&](pf::OptError e, auto&&...) { result = e; });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return result.has_value(); }));
        return result.value_or(pf::OptError{});
    };
    EXPECT_FALSE(write());
    auth->signOut();
    // Read with no run of the loop in between: signing out clears the database's member at once.
    EXPECT_FALSE(db->authUid());
    EXPECT_TRUE(write());
}

TEST_F(AuthTest, IdTokensVerifyAtTheBackEndAndRefreshNearExpiry) {
    pf::Date start = pf::now();
    // Holds the clock still, so the sign-up and the first two token requests happen at the same
    // instant.
    pf::setNowSource([&] { return start; });
    std::string uid = signUp("tok@example.com", "secret1").user->uid;
    auto token = [&](bool force) {
        std::optional<std::string> got;
        bool done = false;
        auth->getIDTokenForcingRefresh(force, [&](std::optional<std::string> t, pf::OptError) {
            got = t;
            done = true;
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        return got;
    };
    auto first = token(false);
    ASSERT_TRUE(first);
    auto claims = b->services().accounts().verifyIdToken(*first);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->uid, uid);
    EXPECT_EQ(token(false), first);  // cached while fresh

    std::int64_t lifetime = b->services().accounts().idTokenLifetimeSeconds() * 1000;
    // One minute before expiry. With a lifetime of 3600 seconds this would be 3,540,000 ms after
    // the start: the first token has not yet expired, but an unforced request must already bring a
    // new one.
    pf::setNowSource([&] { return pf::Date{start.millis + lifetime - 60 * 1000}; });
    auto renewed = token(false);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(b->services().accounts().verifyIdToken(*renewed));

    auth->signOut();
    bool done = false;
    pf::OptError error;
    auth->getIDTokenForcingRefresh(false, [&](std::optional<std::string>, pf::OptError e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    // With nobody signed in the request still completes, with the same code as a sign-in to an
    // unknown account.
    EXPECT_EQ(error->code, 17011);
}

TEST_F(AuthTest, CustomTokenAndPasswordReset) {
    // No account was registered under this id. The token alone decides the uid of the member who
    // gets signed in.
    std::string token = b->services().accounts().createCustomToken("engine-member-7");
    Outcome out = wait([&](auto c) { auth->signInWithCustomToken(token, c); });
    ASSERT_TRUE(out.user);
    EXPECT_EQ(out.user->uid, "engine-member-7");
    auth->signOut();
    EXPECT_EQ(wait([&](auto c) { auth->signInWithCustomToken("forged", c); }).error->code, 17000);

    signUp("reset@example.com", "secret1");
    bool done = false;
    auth->sendPasswordResetWithEmail("reset@example.com", [&](pf::OptError e) {
        EXPECT_FALSE(e);
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
    auto mails = b->services().accounts().outgoingMail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "reset@example.com");
    // Without a completion the request is still made.
    auth->sendPasswordResetWithEmail("reset@example.com");
    // With no completion to wait for, the second mail in the back end's outbox is the only sign
    // that the request arrived.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return b->services().accounts().outgoingMail().size() == 2; }));
}

}  // namespace
