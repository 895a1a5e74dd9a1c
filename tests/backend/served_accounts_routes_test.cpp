// The accounts routes in the hosted identity service's REST shapes, over real
// loopback HTTP: sign-in, sign-up, custom tokens, reset mails and refresh, each
// error with its hosted name and the code the one name table maps it to, the
// sign-in throttle keyed by the peer address, and bodies no client should send.
#include <gtest/gtest.h>

#include "backend/account_service.h"
#include "platform/cloud/identity_wire.h"
#include "tests/backend/served_routes_fixture.h"

namespace served_routes_test {
namespace {
namespace auth_error = backend::auth_error;

// The tests count on this account existing before they start: signing in with the pair answers uid
// kAnna, and signing up with the address is refused as EMAIL_EXISTS.
constexpr const char* kAnnaEmail = "anna.rossi@pendrake.demo";
constexpr const char* kAnnaPassword = "anna-demo-1";

// Base of the three limit fixtures further down, each of which overrides settingsBeforeOpen to set
// one limit to 3. Tests on this class itself override no settings.
class ServedAccountsTest : public ServedRoutesFixture {
protected:
    // The hosted error name of a refusal, after checking its shape.
    static std::string errorNameOf(const pf::http::Response& response) {
        pf::Json json = jsonOf(response);
        // A body of another shape comes back as text instead of failing here, so the caller's
        // comparison with an expected name fails and prints the body that was received.
        if (!json.is_object() || !json["error"].is_object()) return "(not an identity error: " + response.text() + ")";
        const pf::Json& error = json["error"];
        // The defaults turn a missing field into a mismatch: without a code, 0 is compared with
        // the HTTP status. These are EXPECTs because gtest's ASSERT macros can't be used in a
        // function that returns a value.
        EXPECT_EQ(error.value("code", 0), response.statusCode);
        EXPECT_EQ(error["errors"][0].value("message", ""), error.value("message", ""));
        EXPECT_EQ(error["errors"][0].value("domain", ""), "global");
        // The message is returned whole, with any detail after " : ". Callers that want the bare
        // name cut it there or compare only the beginning.
        return error.value("message", "");
    }
};

TEST(IdentityWireTable, NamesAndCodesOfEveryAccountsError) {
    // A row belongs here only if its code and name map to each other both ways. A second name for
    // a code, such as USER_NOT_FOUND beside EMAIL_NOT_FOUND, maps from name to code only and is
    // checked after the loop.
    struct Row {
        std::int64_t code;
        const char* name;
    } rows[] = {
        {auth_error::kInvalidCustomToken, "INVALID_CUSTOM_TOKEN"}, {auth_error::kEmailAlreadyInUse, "EMAIL_EXISTS"},
        {auth_error::kInvalidEmail, "INVALID_EMAIL"},              {auth_error::kWrongPassword, "INVALID_PASSWORD"},
        {auth_error::kTooManyRequests, "TOO_MANY_ATTEMPTS_TRY_LATER"},
        {auth_error::kUserNotFound, "EMAIL_NOT_FOUND"},           {auth_error::kInvalidUserToken, "INVALID_REFRESH_TOKEN"},
        {auth_error::kUserTokenExpired, "TOKEN_EXPIRED"},         {auth_error::kWeakPassword, "WEAK_PASSWORD"},
        {auth_error::kMissingEmail, "MISSING_EMAIL"},             {auth_error::kExpiredActionCode, "EXPIRED_OOB_CODE"},
        {auth_error::kInvalidActionCode, "INVALID_OOB_CODE"},     {auth_error::kInternalError, "INTERNAL_ERROR"},
        {17005, "USER_DISABLED"},
    };
    for (const auto& row : rows) {
        // Each direction prints its own key on failure, and the loop goes on, so one run shows all
        // the rows that disagree.
        EXPECT_EQ(cloud::identityErrorName(row.code), row.name) << row.code;
        EXPECT_EQ(cloud::identityErrorCode(row.name), row.code) << row.name;
    }
    // Names of the hosted service that share a code, and a detail after the name.
    EXPECT_EQ(cloud::identityErrorCode("USER_NOT_FOUND"), auth_error::kUserNotFound);
    // This alias doesn't survive a round trip: its code, kInvalidUserToken, is named
    // INVALID_REFRESH_TOKEN in the rows above.
    EXPECT_EQ(cloud::identityErrorCode("INVALID_ID_TOKEN"), auth_error::kInvalidUserToken);
    // The lookup uses what stands before " : ", here WEAK_PASSWORD. That is also why " : " alone
    // counts as unknown below: the name before the separator is empty.
    EXPECT_EQ(cloud::identityErrorCode("WEAK_PASSWORD : Password should be at least 6 characters"),
              auth_error::kWeakPassword);
    EXPECT_EQ(cloud::identityErrorCode("TOO_MANY_ATTEMPTS_TRY_LATER : Access has been disabled"),
              auth_error::kTooManyRequests);
    // What the table does not know is an internal error, never a success or a crash.
    for (std::string_view unknown : {"", " : ", "SOMETHING_NEW", "INVALID_PASSWORDX", "invalid_password"})
        EXPECT_EQ(cloud::identityErrorCode(unknown), auth_error::kInternalError) << unknown;
    // An unknown code takes the name of the internal error, so mapping that name back gives
    // kInternalError and not 12345.
    EXPECT_EQ(cloud::identityErrorName(12345), "INTERNAL_ERROR");
}

// Each answer is checked twice: its fields against the hosted shape, then its tokens, uid or mail
// against the account service running in this process. A well-formed answer with an unusable token
// would fail the second check.
TEST_F(ServedAccountsTest, SignInSignUpAndCustomTokenAnswerTheHostedShapes) {
    auto signIn = post("/v1/accounts:signInWithPassword",
                       {{"email", kAnnaEmail}, {"password", kAnnaPassword}, {"returnSecureToken", true}});
    ASSERT_EQ(signIn.statusCode, 200) << signIn.text();
    // An absent header becomes an empty string, which fails the comparison without reading an
    // empty optional.
    EXPECT_EQ(signIn.headers.get("Cache-Control").value_or(""), "no-store");
    pf::Json session = jsonOf(signIn);
    EXPECT_EQ(session["kind"], "identitytoolkit#VerifyPasswordResponse");
    EXPECT_EQ(session["localId"], kAnna);
    EXPECT_EQ(session["email"], kAnnaEmail);
    EXPECT_EQ(session["registered"], true);
    // The lifetime is a JSON string; the number 3600 would not compare equal.
    EXPECT_EQ(session["expiresIn"], "3600");
    auto claims = services().accounts().verifyIdToken(session.value("idToken", ""));
    // This has to be an ASSERT, since the next line dereferences the claims. An answer without an
    // idToken hands "" to verifyIdToken and should stop here.
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->uid, kAnna);
    EXPECT_TRUE(services().accounts().refreshSession(session.value("refreshToken", "")));

    // The mixed-case address is deliberate: the answer and the stored account must both carry it
    // in lower case.
    auto signUp = post("/v1/accounts:signUp", {{"email", "Eva@Example.com"}, {"password", "secret-1"}});
    ASSERT_EQ(signUp.statusCode, 200) << signUp.text();
    pf::Json created = jsonOf(signUp);
    EXPECT_EQ(created["kind"], "identitytoolkit#SignupNewUserResponse");
    EXPECT_EQ(created["email"], "eva@example.com");
    // Only the password sign-in answer has this field; sign-up must leave it out altogether, not
    // send it as false.
    EXPECT_FALSE(created.contains("registered"));
    EXPECT_EQ(services().accounts().accountByEmail("eva@example.com")->uid, created["localId"]);

    // The token is made by the same service that checks it, so it verifies, and the uid inside it
    // must come back both as localId and in the new ID token.
    auto custom = post("/v1/accounts:signInWithCustomToken",
                       {{"token", services().accounts().createCustomToken("engineBot")}, {"returnSecureToken", true}});
    ASSERT_EQ(custom.statusCode, 200) << custom.text();
    EXPECT_EQ(jsonOf(custom)["localId"], "engineBot");
    EXPECT_EQ(services().accounts().verifyIdToken(jsonOf(custom).value("idToken", ""))->uid, "engineBot");

    auto reset = post("/v1/accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", kAnnaEmail}});
    ASSERT_EQ(reset.statusCode, 200) << reset.text();
    EXPECT_EQ(jsonOf(reset)["email"], kAnnaEmail);
    auto mail = services().accounts().outgoingMail();
    // Guards the back() below, which is undefined on an empty list. The last mail is the one this
    // request caused.
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(mail.back().to, kAnnaEmail);
}

TEST_F(ServedAccountsTest, ErrorsCarryTheHostedNamesOfTheServiceCodes) {
    auto forged = services().accounts().createCustomToken("x");
    // Picks a replacement that always differs: a final 'A' becomes 'B', and any other character
    // becomes 'A'.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    struct Case {
        const char* path;
        // A field left out gets an error of its own, such as MISSING_EMAIL or WEAK_PASSWORD. A
        // field of the wrong type is a different case, answered INVALID_ARGUMENT in the hostile
        // bodies test.
        pf::Json body;
        // The name without its detail. Several names may share a code: INVALID_REFRESH_TOKEN and
        // MISSING_REFRESH_TOKEN both map to kInvalidUserToken.
        const char* name;
        // What identityErrorCode makes of the received message. Names without a code of their own,
        // such as INVALID_GRANT_TYPE, end as kInternalError.
        std::int64_t code;
    } cases[] = {
        {"/v1/accounts:signInWithPassword", {{"email", kAnnaEmail}, {"password", "wrong-1"}}, "INVALID_PASSWORD",
         auth_error::kWrongPassword},
        {"/v1/accounts:signInWithPassword", {{"email", "nobody@pendrake.demo"}, {"password", "wrong-1"}},
         "EMAIL_NOT_FOUND", auth_error::kUserNotFound},
        {"/v1/accounts:signInWithPassword", {{"email", "not-an-address"}, {"password", "x"}}, "INVALID_EMAIL",
         auth_error::kInvalidEmail},
        {"/v1/accounts:signInWithPassword", {{"password", "x"}}, "MISSING_EMAIL", auth_error::kMissingEmail},
        {"/v1/accounts:signUp", {{"email", kAnnaEmail}, {"password", "secret-2"}}, "EMAIL_EXISTS",
         auth_error::kEmailAlreadyInUse},
        {"/v1/accounts:signUp", {{"email", "new@example.com"}, {"password", "abc"}}, "WEAK_PASSWORD",
         auth_error::kWeakPassword},
        {"/v1/accounts:signUp", {{"email", "new@example.com"}}, "WEAK_PASSWORD", auth_error::kWeakPassword},
        {"/v1/accounts:signInWithCustomToken", {{"token", forged}}, "INVALID_CUSTOM_TOKEN",
         auth_error::kInvalidCustomToken},
        {"/v1/accounts:signInWithCustomToken", pf::Json::object(), "INVALID_CUSTOM_TOKEN",
         auth_error::kInvalidCustomToken},
        {"/v1/accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "nobody@pendrake.demo"}},
         "EMAIL_NOT_FOUND", auth_error::kUserNotFound},
        {"/v1/accounts:sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"email", kAnnaEmail}}, "INVALID_REQ_TYPE",
         auth_error::kInternalError},
        {"/v1/token", {{"grant_type", "refresh_token"}, {"refresh_token", "a.b.c"}}, "INVALID_REFRESH_TOKEN",
         auth_error::kInvalidUserToken},
        {"/v1/token", {{"grant_type", "refresh_token"}}, "MISSING_REFRESH_TOKEN", auth_error::kInvalidUserToken},
        {"/v1/token", {{"grant_type", "password"}, {"refresh_token", "a.b.c"}}, "INVALID_GRANT_TYPE",
         auth_error::kInternalError},
    };
    // All the cases run against one server from one peer address, so their failed sign-ins add up
    // in the per-client throttle. Keep that in mind when adding failing rows.
    for (const auto& c : cases) {
        auto response = post(c.path, c.body);
        EXPECT_EQ(response.statusCode, 400) << c.path << " " << c.body.dump();
        std::string message = errorNameOf(response);
        // Without a separator find gives npos and substr keeps the whole message; "WEAK_PASSWORD :
        // reason" is cut to "WEAK_PASSWORD".
        EXPECT_EQ(message.substr(0, message.find(" : ")), c.name) << c.path << " " << c.body.dump();
        // The uncut message goes in on purpose, so the mapping is also tried on the details the
        // server really sends.
        EXPECT_EQ(cloud::identityErrorCode(message), c.code) << message;
    }
    // A weak password says why, after the name, as the hosted service does.
    auto weak = post("/v1/accounts:signUp", {{"email", "new@example.com"}, {"password", "abc"}});
    // rfind from position 0 can match only at the very start, which makes it a prefix test. The
    // loop above cuts the detail off and so can't notice if it is missing.
    EXPECT_EQ(errorNameOf(weak).rfind("WEAK_PASSWORD : ", 0), 0u);
}

TEST_F(ServedAccountsTest, RefreshTakesTheMemberFromTheRefreshTokenOnly) {
    // Signing in through the service directly gives the test a refresh token without spending an
    // HTTP request on it.
    auto session = services().accounts().signIn(kAnnaEmail, kAnnaPassword);
    ASSERT_TRUE(session);
    // Form (as the hosted service takes it) and JSON; a uid the caller adds is not read.
    auto form = send(pf::http::Method::Post, "/v1/token",
                     "grant_type=refresh_token&user_id=" + std::string(kBruno) +
                         "&refresh_token=" + session->refreshToken,
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(form.statusCode, 200) << form.text();
    pf::Json refreshed = jsonOf(form);
    // The form named Bruno in user_id, yet the answer is for Anna, whose refresh token it carried.
    EXPECT_EQ(refreshed["user_id"], kAnna);
    EXPECT_EQ(refreshed["token_type"], "Bearer");
    EXPECT_EQ(refreshed["expires_in"], "3600");
    // A refresh hands back the same token and doesn't rotate it, which is why the JSON request
    // below can use it a second time.
    EXPECT_EQ(refreshed["refresh_token"], session->refreshToken);
    EXPECT_EQ(services().accounts().verifyIdToken(refreshed.value("id_token", ""))->uid, kAnna);
    // Bruno is named in three places here, localId, user_id and the bearer token, and none of them
    // may outweigh Anna's refresh token.
    auto json = post("/v1/token", {{"grant_type", "refresh_token"},
                                   {"refresh_token", session->refreshToken},
                                   {"localId", kBruno},
                                   {"user_id", kBruno}},
                     bearer(idTokenOf(kBruno)));
    ASSERT_EQ(json.statusCode, 200) << json.text();
    EXPECT_EQ(jsonOf(json)["user_id"], kAnna);

    // A refresh token with a byte of its payload changed does not verify.
    std::string tampered = session->refreshToken;
    // Flips the lowest bit of the second character after the first dot, so the character is sure
    // to change: "h.pq" becomes "h.pp".
    tampered[tampered.find('.') + 2] ^= 1;
    auto refused = post("/v1/token", {{"grant_type", "refresh_token"}, {"refresh_token", tampered}});
    EXPECT_EQ(errorNameOf(refused), "INVALID_REFRESH_TOKEN");

    // A password reset revokes the refresh token: the hosted name of a revoked session.
    ASSERT_FALSE(services().accounts().sendPasswordReset(kAnnaEmail));
    // These calls return an optional error, so false means success. The reset must be sent first,
    // because the action code is read from the newest mail. This step comes last in the test, as
    // the session's refresh token is dead afterwards.
    ASSERT_FALSE(services().accounts().confirmPasswordReset(services().accounts().outgoingMail().back().actionCode,
                                                            "anna-new-2"));
    auto revoked = post("/v1/token", {{"grant_type", "refresh_token"}, {"refresh_token", session->refreshToken}});
    // The token is the one that refreshed twice above. Its signature is still good, so it gets a
    // different name from the tampered one, and a client can tell a revoked session from a broken
    // token.
    EXPECT_EQ(errorNameOf(revoked), "TOKEN_EXPIRED");
    EXPECT_EQ(cloud::identityErrorCode(errorNameOf(revoked)), auth_error::kUserTokenExpired);
}

// Nothing a caller sends gets a 500, a crash or a session.
TEST_F(ServedAccountsTest, HostileBodiesAreRefusedWithTheirErrors) {
    // Bodies are raw text because most of them could not be built as a JSON value of the right
    // shape. A null name marks the rows where only the status is checked, here the two 413 answers
    // to bodies over 20,000 bytes.
    const RawPostCase cases[] = {
        {"/v1/accounts:signInWithPassword", "", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithPassword", "not json", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithPassword", "[1,2]", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithPassword", R"({"email":7,"password":"x"})", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithPassword", R"({"email":"a@b.cd","password":{"$gt":""}})", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithPassword", "{\"email\":\"\xff\xfe@b.cd\",\"password\":\"x\"}", 400,
         "INVALID_ARGUMENT"},
        {"/v1/accounts:signUp", R"({"email":["a@b.cd"],"password":"secret-1"})", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:signInWithCustomToken", R"({"token":123})", 400, "INVALID_ARGUMENT"},
        {"/v1/accounts:sendOobCode", R"({"requestType":"PASSWORD_RESET","email":false})", 400, "INVALID_ARGUMENT"},
        {"/v1/token", R"({"grant_type":"refresh_token","refresh_token":5})", 400, "INVALID_ARGUMENT"},
        {"/v1/token", "grant_type=refresh_token&refresh_token=%ZZ", 400, "MISSING_REFRESH_TOKEN"},
        {"/v1/token", std::string(20000, '{'), 413, nullptr},
        {"/v1/accounts:signInWithPassword", R"({"email":"a@b.cd","password":")" + std::string(20000, 'p') + "\"}",
         413, nullptr},
    };
    for (const auto& c : cases) {
        // Every row is declared as JSON, even the one written as a form. That row still expects
        // MISSING_REFRESH_TOKEN, not the INVALID_ARGUMENT given to other text that isn't JSON.
        auto response = send(pf::http::Method::Post, c.path, c.body, {{"Content-Type", "application/json"}});
        // Printing at most 60 bytes keeps the oversized bodies out of the failure output.
        EXPECT_EQ(response.statusCode, c.status) << c.path << " " << c.body.substr(0, 60);
        if (c.name) {
            EXPECT_EQ(errorNameOf(response).rfind(c.name, 0), 0u) << c.path << " " << c.body.substr(0, 60);
        }
        // Checked for each row, including those without an error name.
        EXPECT_EQ(response.text().find("idToken"), std::string::npos);
    }
    // Another method on an accounts path is not an accounts call.
    EXPECT_EQ(send(pf::http::Method::Get, "/v1/accounts:signInWithPassword").statusCode, 405);
}

// The throttle counts the connection's peer address: headers the caller writes do not make it
// another client, and a locked-out peer is refused even with the right password.
class ServedSignInThrottleTest : public ServedAccountsTest {
protected:
    // The test's loop makes exactly this many failures, so the two numbers must change together.
    pf::Json settingsBeforeOpen() const override {
        return {{"accounts", {{"signin_max_failures_per_client", 3}}}};
    }
};

TEST_F(ServedSignInThrottleTest, FailuresCountPerPeerAddress) {
    // Each attempt uses a new email and a new X-Forwarded-For value. A count kept by account or by
    // that header would stand at 1 after the loop; only the peer address reaches 3.
    for (int i = 0; i < 3; ++i) {
        auto failed = post("/v1/accounts:signInWithPassword",
                           {{"email", "nobody" + std::to_string(i) + "@pendrake.demo"}, {"password", "guess-1"}},
                           {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}, {"Forwarded", "for=198.51.100.7"}});
        // The third failure still gets its ordinary error; the lock shows from the next request
        // on.
        EXPECT_EQ(errorNameOf(failed), "EMAIL_NOT_FOUND");
    }
    auto locked = post("/v1/accounts:signInWithPassword", {{"email", kAnnaEmail}, {"password", kAnnaPassword}},
                       {{"X-Forwarded-For", "192.0.2.99"}, {"X-Real-IP", "192.0.2.99"}});
    EXPECT_EQ(locked.statusCode, 400);
    // Anna's account has had no failure and the password is right, so the refusal can come only
    // from the peer's own count.
    EXPECT_EQ(errorNameOf(locked), "TOO_MANY_ATTEMPTS_TRY_LATER");
    EXPECT_EQ(cloud::identityErrorCode(errorNameOf(locked)), auth_error::kTooManyRequests);
    // Another client (this process, in-process) is not locked out by the peer's failures.
    EXPECT_TRUE(services().accounts().signIn(kAnnaEmail, kAnnaPassword));
    // The same verification as a failed sign-in: the refusal costs no hashing the peer can time.
    auto runs = services().accounts().passwordHashRuns();
    // The answer is ignored: the peer is still locked out, and only the hash counter around this
    // call matters.
    post("/v1/accounts:signInWithPassword", {{"email", kAnnaEmail}, {"password", kAnnaPassword}});
    EXPECT_EQ(services().accounts().passwordHashRuns(), runs);
}

// Each account made stays, so one peer address makes at most its hourly budget of them.
class ServedSignUpBudgetTest : public ServedAccountsTest {
protected:
    pf::Json settingsBeforeOpen() const override { return {{"accounts", {{"max_signups_per_client_per_hour", 3}}}}; }
};

TEST_F(ServedSignUpBudgetTest, APeerMakesAtMostItsHourlyBudgetOfAccounts) {
    // The number gives each call its own address and its own X-Forwarded-For value, so a budget
    // kept by that header would never run out.
    auto signUp = [&](int i) {
        return post("/v1/accounts:signUp",
                    {{"email", "new" + std::to_string(i) + "@example.com"}, {"password", "a-long-password"}},
                    {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}});
    };
    // Calls 0 to 2 use up the budget of 3, which makes call 3 the first one over it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(signUp(i).statusCode, 200) << i;
    auto refused = signUp(3);
    EXPECT_EQ(refused.statusCode, 400);
    EXPECT_EQ(errorNameOf(refused), "TOO_MANY_ATTEMPTS_TRY_LATER");
    // Shows that the refused call left no account behind, not just that it answered with an error.
    EXPECT_FALSE(services().accounts().signIn("new3@example.com", "a-long-password"));
    // Signing in is not sign-up: the peer still signs in, and other callers still make accounts.
    auto in = post("/v1/accounts:signInWithPassword", {{"email", "new0@example.com"}, {"password", "a-long-password"}});
    EXPECT_EQ(in.statusCode, 200) << in.text();
    // Made in this process and not over the connection, so it isn't charged to the peer whose
    // budget is spent.
    EXPECT_TRUE(services().accounts().createUser("new4@example.com", "a-long-password"));
}

// Sign-ins and sign-ups of one address share a rate: its burst at once, then one per interval; past
// it TOO_MANY_ATTEMPTS_TRY_LATER before any hashing, whichever the account and whether it exists.
class ServedPasswordRateTest : public ServedAccountsTest {
protected:
    // Three a minute means a burst of 3 and then one more every 60,000 / 3 = 20,000 ms, the step
    // the test moves its clock by.
    pf::Json settingsBeforeOpen() const override {
        return {{"accounts", {{"max_password_requests_per_client_per_minute", 3}}}};
    }
};

TEST_F(ServedPasswordRateTest, AnAddressSignsInAndUpAtMostAtItsRate) {
    const pf::Json anna = {{"email", kAnnaEmail}, {"password", kAnnaPassword}};
    const pf::Json nobody = {{"email", "nobody@pendrake.demo"}, {"password", "guess-1"}};
    pf::Date start = pf::now();
    // The clock stands still from before the first request, so a slow run can't earn an extra
    // request between the calls.
    pf::setNowSource([&start] { return start; });
    // The three requests of the burst differ on purpose: a good sign-in, a failed one and a
    // sign-up. All must draw on the same allowance, or the refusals below would not come.
    EXPECT_EQ(post("/v1/accounts:signInWithPassword", anna).statusCode, 200);
    EXPECT_EQ(errorNameOf(post("/v1/accounts:signInWithPassword", nobody)), "EMAIL_NOT_FOUND");
    EXPECT_EQ(post("/v1/accounts:signUp", {{"email", "new@example.com"}, {"password", "a-long-password"}}).statusCode,
              200);
    // Read after the burst, whose requests may hash, so that only the refused ones could move it.
    auto runs = services().accounts().passwordHashRuns();
    for (const auto& [path, body] : {std::pair{"/v1/accounts:signInWithPassword", anna},
                                     std::pair{"/v1/accounts:signInWithPassword", nobody},
                                     std::pair{"/v1/accounts:signUp", pf::Json{{"email", "new2@example.com"},
                                                                               {"password", "a-long-password"}}}})
        EXPECT_EQ(errorNameOf(post(path, body)), "TOO_MANY_ATTEMPTS_TRY_LATER") << path;
    // Compared before the in-process sign-in on the next line, which checks a password itself and
    // may raise the count.
    EXPECT_EQ(services().accounts().passwordHashRuns(), runs);
    EXPECT_TRUE(services().accounts().signIn(kAnnaEmail, kAnnaPassword)) << "another client is not held back";
    // One interval later, one more.
    pf::setNowSource([&start] { return pf::Date{start.millis + 20000}; });
    // At 20,000 ms exactly one request has been earned back.
    EXPECT_EQ(post("/v1/accounts:signInWithPassword", anna).statusCode, 200);
    // The clock has not moved since the previous call, so this one is refused: an interval gives
    // back a single request, not the whole burst.
    EXPECT_EQ(errorNameOf(post("/v1/accounts:signInWithPassword", anna)), "TOO_MANY_ATTEMPTS_TRY_LATER");
}

}  // namespace
}  // namespace served_routes_test
