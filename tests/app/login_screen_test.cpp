/*
 * Drives the login screen against the test back end, from typed input to the closed login flow. A
 * sign-in passes several gates in turn: the input limits, the minimum app version, the
 * authentication and then a chain of loading steps. It ends in an alert, in the loading screen of
 * a first opening, or in the flow closing. Tests present the screen on the fixture's root, tap the
 * button and run the main loop until one of these shows. The server's minimum version and the
 * saved login outlast a single sign-in, so the order of the cases within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/MyLoginViewController.h"
#include "app_fixture.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "screen_parts/MyUtils.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"

namespace {

using app_testing::AppFixture;
using app_testing::kAnnaEmail;
using app_testing::kAnnaPassword;

// Joins two localized texts in the title-slash-message form that alertText returns, so the
// expectations follow the language in use.
std::string plain(const std::string& titleKey, const std::string& messageKey) {
    return ui::Localized(titleKey) + " / " + ui::Localized(messageKey);
}

class LoginScreenTest : public AppFixture {
protected:
    // Waits for the version request made on appearance, so that its answer cannot mix with what
    // the test does next. When a login is saved, presenting the screen also starts a sign-in
    // without a tap.
    void presentLogin() {
        login = std::make_shared<MyLoginViewController>();
        root->presentViewController(std::make_shared<ui::NavigationController>(login), false);
        // The quiet version check of the appearance.
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        driver.settle();
    }
    // Only starts the sign-in; the caller has to wait for the outcome. The assertion inside ends
    // this helper and not the calling test.
    void signIn(const std::string& email, const std::string& pwd) {
        login->usernameField().setText(email);
        login->passwordField().setText(pwd);
        ASSERT_TRUE(driver.tap("loginButton"));
    }
    bool waitForAlert(pf::Millis timeout = pf::Millis(10000)) {
        return driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, timeout);
    }
    bool loadingShown() const { return dynamic_cast<MyLoadingViewController*>(driver.topViewController()) != nullptr; }
    // True when root presents nothing at all, so it stays false while the loading screen is up and
    // serves to wait for the end of that screen too.
    bool loginFlowClosed() const { return root->presentedViewController() == nullptr; }
    // Sets the value and waits until the client's reads see it.
    void setMinimumVersion(const pf::Json& value) {
        serverSet("demo/public/APP_MIN_VERSION_ALLOWED", value);
        // Shared with the callbacks rather than captured by reference, because an answer may
        // arrive after this function has given up and returned.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        // One read after the write could still bring the old value, so each round asks the server
        // again until the answer equals the new one.
        ASSERT_TRUE(driver.runUntil([&] {
            if (seen->load()) return true;
            MyPendrake::networkManager()->checkVersion([seen, value](pf::Json v, pf::OptError) {
                if (v == value) seen->store(true);
                pf::mainQueue().async([] {});
            });
            MyPendrake::networkManager()->waitForDeliveries();
            driver.settle();
            return seen->load();
        }));
    }

    std::shared_ptr<MyLoginViewController> login;
};

TEST(LoginInputRules, LimitsCountUtf16UnitsOfTheTypedText) {
    struct Case {
        std::string text;
        bool email;
        bool password;
    };
    // An email needs an at sign and more than the two characters of "a@". A password needs 2 to 15
    // units, so 15 digits pass and 16 do not. The last two rows tell the ways of counting apart:
    // the emoji is one character but two UTF-16 units and passes, while the accented letter is two
    // UTF-8 bytes but one unit and fails.
    const Case cases[] = {
        {"a@b", true, true},
        {"a@", false, true},
        {"abc", false, true},
        {"", false, false},
        {"x", false, false},
        {"123456789012345", false, true},
        {"1234567890123456", false, false},
        {"\xF0\x9F\x98\x80", false, true},  // one emoji: two units
        {"\xC3\xA9", false, false},         // one accented letter: one unit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MyLoginViewController::isEmailAcceptable(c.text), c.email) << c.text;
        EXPECT_EQ(MyLoginViewController::isPasswordAcceptable(c.text), c.password) << c.text;
    }
}

TEST_F(LoginScreenTest, FreshDeviceShowsEmptyFieldsAndRejectedInputNeverReachesTheNetwork) {
    presentLogin();
    EXPECT_EQ(login->usernameField().text(), "");
    EXPECT_EQ(login->passwordField().text(), "");
    EXPECT_EQ(driver.presentedAlert(), nullptr);

    struct Case {
        std::string email, pwd, alert;
    };
    // Each row breaks one rule and keeps the other field valid, so the alert can be traced to a
    // single field. The password message carries the limits 2 and 15 as numbers.
    const Case cases[] = {
        {"a@", kAnnaPassword, plain("strlocAlertErrorTitle", "strlocLoginEmailInvalid")},
        {"anna.rossi", kAnnaPassword, plain("strlocAlertErrorTitle", "strlocLoginEmailInvalid")},
        {kAnnaEmail, "x",
         ui::Localized("strlocAlertErrorTitle") + " / " + ui::LocalizedFormat("strlocLoginPasswordInvalid", 2, 15)},
        {kAnnaEmail, "1234567890123456",
         ui::Localized("strlocAlertErrorTitle") + " / " + ui::LocalizedFormat("strlocLoginPasswordInvalid", 2, 15)},
    };
    for (const auto& c : cases) {
        signIn(c.email, c.pwd);
        ASSERT_TRUE(waitForAlert()) << c.email;
        EXPECT_EQ(alertText(), c.alert) << c.email << " " << c.pwd;
        // Null is expected here, not merely hidden, so no case so far in the loop can have brought
        // the indicator up.
        EXPECT_EQ(login->hudPresenter().hud(), nullptr) << "no waiting indicator, no network call";
        ASSERT_TRUE(driver.answerAlert("Ok"));
    }
    EXPECT_TRUE(MyPendrake::loginManager()->loginUser()->getCurrentUserIdLoggedIn().empty());
}

TEST_F(LoginScreenTest, MinimumVersionDecidesBeforeTheSignIn) {
    struct Case {
        pf::Json version;
        std::string alert;  // empty: signed in
        std::string action;
    };
    // No version reads as a connection error and -1 as maintenance; 102 refuses this build and 101
    // lets it in. The accepted row has to come last because it leaves the login screen, which the
    // other rows still need. Buttons are answered by their exact title, and the old-version alert
    // has "OK" where the others have "Ok".
    const Case cases[] = {
        {nullptr, plain("strlocAlertErrorTitle", "strlocErrorConnection"), "Ok"},
        {-1, plain("strlocAlertErrorTitle", "strloc_error_app_maintenance"), "Ok"},
        {102, plain("strlocAlertErrorTitle", "strloc_error_app_version_old"), "OK"},
        {101, "", ""},
    };
    presentLogin();
    for (const auto& c : cases) {
        setMinimumVersion(c.version);
        signIn(kAnnaEmail, kAnnaPassword);
        if (c.alert.empty()) {
            EXPECT_TRUE(driver.runUntil([&] { return loadingShown(); }, pf::Millis(15000)))
                << driver.describeScreenStack();
            continue;
        }
        ASSERT_TRUE(waitForAlert()) << c.version.dump();
        EXPECT_EQ(alertText(), c.alert) << c.version.dump();
        // Unlike rejected input, these cases get as far as showing the waiting indicator. It has
        // to be gone before the next case, since the screen takes no taps while it is up.
        auto* hud = login->hudPresenter().hud();
        ASSERT_NE(hud, nullptr);
        EXPECT_TRUE(driver.runUntil([&] { return !hud->isShown(); })) << c.version.dump();
        EXPECT_TRUE(MyPendrake::loginManager()->loginUser()->getCurrentUserIdLoggedIn().empty()) << c.version.dump();
        ASSERT_TRUE(driver.answerAlert(c.action)) << c.version.dump();
    }
}

TEST_F(LoginScreenTest, AuthenticationErrorsAreNamedForTheMember) {
    presentLogin();
    struct Case {
        std::string email, pwd, alert;
    };
    // A wrong password for an existing account and an unknown account each have their own message.
    // Both inputs keep within the limits, so it is the server's answer that is tested.
    const Case cases[] = {
        {kAnnaEmail, "wrong-pass", plain("strlocAlertErrorTitle", "strlocLoginErrorPasswordWrong")},
        {"nobody@pendrake.demo", "some-pass", plain("strlocAlertErrorTitle", "strlocLoginErrorAccountNotFound")},
    };
    for (const auto& c : cases) {
        signIn(c.email, c.pwd);
        ASSERT_TRUE(waitForAlert()) << c.email;
        EXPECT_EQ(alertText(), c.alert) << c.email;
        ASSERT_TRUE(driver.answerAlert("Ok"));
        auto* hud = login->hudPresenter().hud();
        ASSERT_NE(hud, nullptr);
        EXPECT_TRUE(driver.runUntil([&] { return !hud->isShown(); }));
    }
    EXPECT_FALSE(loadingShown());
    EXPECT_FALSE(loginFlowClosed());
}

TEST_F(LoginScreenTest, ChainErrorKeepsTheLoginScreenWithTheLoginSaved) {
    // Shuts the members' public data for reading and writing. The authentication itself still
    // succeeds, and the failure comes in a step after it.
    server->database().setRule("demo/users/{uid}/public", backend::Access::Denied, backend::Access::Denied);
    presentLogin();
    signIn(kAnnaEmail, kAnnaPassword);
    ASSERT_TRUE(waitForAlert());
    // Written out literally, since this alert's expected text is not built from localization keys
    // as the others are.
    EXPECT_EQ(alertText(), "Errore / Connection Error");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_FALSE(loginFlowClosed());
    EXPECT_FALSE(loadingShown());
    auto user = MyPendrake::loginManager()->loginUser();
    // Automatic login is already on although the screen never closed, so the login is saved before
    // the chain has finished.
    EXPECT_EQ(user->getAutoLogin(user->getLastUserIdLoggeidIn()), "MyHV_USER_AUTO_LOGIN_ON");
}

TEST_F(LoginScreenTest, FirstOpeningWaitsForTheQuietStoreAndLaterOpeningsCloseAtOnce) {
    presentLogin();
    signIn(kAnnaEmail, kAnnaPassword);
    ASSERT_TRUE(driver.runUntil([&] { return loadingShown(); }, pf::Millis(15000))) << driver.describeScreenStack();
    // The loading screen is up and the flag still unset: the first opening counts as done only
    // later, by the time the flow has closed.
    EXPECT_FALSE(MyPendrake::isFirstOpeningDone());
    ASSERT_TRUE(driver.runUntil([&] { return loginFlowClosed(); }, pf::Millis(30000))) << driver.describeScreenStack();
    EXPECT_TRUE(MyPendrake::isFirstOpeningDone());

    // The next launch: the saved login signs in by itself, password from the credential store.
    login.reset();
    presentLogin();
    EXPECT_EQ(login->usernameField().text(), kAnnaEmail);
    EXPECT_EQ(login->passwordField().text(), kAnnaPassword);
    // Remembers across polls whether the loading screen was up. Looking once after the close would
    // miss a screen that had come and gone.
    bool sawLoading = false;
    ASSERT_TRUE(driver.runUntil(
        [&] {
            sawLoading = sawLoading || loadingShown();
            return loginFlowClosed();
        },
        pf::Millis(15000)))
        << driver.describeScreenStack();
    EXPECT_FALSE(sawLoading);
}

TEST_F(LoginScreenTest, ReturnInThePasswordFieldNeverSignsIn) {
    presentLogin();
    login->usernameField().setText(kAnnaEmail);
    ASSERT_TRUE(driver.type("passwordField", kAnnaPassword));
    // Both fields hold valid input, so a sign-in started by this key would bring up the indicator.
    // Return must do no more than take the focus from the field.
    ASSERT_TRUE(driver.pressReturn(login->passwordField()));
    driver.settle();
    EXPECT_EQ(login->hudPresenter().hud(), nullptr);
    EXPECT_FALSE(login->passwordField().isFirstResponder());
}

}  // namespace

namespace {

// The forced-update link comes from server data: only an http(s) address reaches the opener.
TEST_F(LoginScreenTest, ForcedUpdateOpensOnlyAWebAddressFromTheStoredConstant) {
    std::vector<std::string> handedOver;
    // The opener stands in for the system and notes what it is handed. It writes to a local
    // variable by reference, so it must not stay installed after the test.
    ui::Application::shared().setURLOpener([&](const std::string& url) {
        handedOver.push_back(url);
        return true;
    });
    presentLogin();
    signIn(kAnnaEmail, kAnnaPassword);  // the chain stores the server constants
    ASSERT_TRUE(driver.runUntil([&] { return loginFlowClosed(); }, pf::Millis(30000))) << driver.describeScreenStack();

    // One web address and one file address, sent through the same steps, so that only the scheme
    // can explain a different outcome.
    const std::string links[] = {"https://example.org/pendrake", "file:///etc/passwd"};
    for (const auto& link : links) {
        serverSet("demo/constants/APP_DOWNLOAD_LINK_IOS", pf::Json{{"details",
                                                                    {{"constantId", "APP_DOWNLOAD_LINK_IOS"},
                                                                     {"value", link},
                                                                     {"timestamp_update", 1},
                                                                     {"availability_status", "ENABLED"}}}});
        // The alert's button uses the constant stored on the client, so the test waits until the
        // new link has arrived there before it raises the version.
        ASSERT_TRUE(driver.runUntil(
            [&] {
                auto value = MyPendrake::dataManager()->constantsManager()->getConstantValue("APP_DOWNLOAD_LINK_IOS");
                return value && *value == link;
            },
            pf::Millis(10000)));
        setMinimumVersion(102);
        presentLogin();  // the saved login signs in by itself and meets the raised version
        ASSERT_TRUE(waitForAlert()) << driver.describeScreenStack();
        EXPECT_EQ(alertText(), plain("strlocAlertErrorTitle", "strloc_error_app_version_old"));
        ASSERT_TRUE(driver.answerAlert("OK"));
        driver.settle();
        // The request list records the link in both rounds, the file address included, while the
        // opener is handed only the web address. That is why this check and the one after the loop
        // differ.
        EXPECT_EQ(ui::Application::shared().openURLRequests().back(), link);
        // Takes the login screen away so that the next round can present a fresh one on root.
        root->dismissViewControllerAnimated(false);
        setMinimumVersion(101);
    }
    EXPECT_EQ(handedOver, std::vector<std::string>{"https://example.org/pendrake"});
    ui::Application::shared().setURLOpener({});
}

}  // namespace

namespace {

// The Server field: empty means the back end on this device. Another server is remembered for the
// device and, nobody being signed in, used at once: Login asks that server (here one whose name does not
// resolve, which the alert says); the field emptied again signs in on this device.
TEST_F(LoginScreenTest, AnotherServerIsRememberedAndUsedAtOnceWhileNobodyIsSignedIn) {
    presentLogin();
    EXPECT_EQ(login->serverField().text(), "");
    struct Case {
        std::string server, alert, used;
        std::optional<std::string> remembered;
    };
    // The rows build on one another. The first is refused and must change nothing, the second is
    // stored without its spaces and closing slash, and the third has to undo the second for the
    // sign-in to reach this device again.
    const Case cases[] = {
        {"ftp://example.org",
         ui::Localized("strlocAlertErrorTitle") +
             " / The server must be an address such as https://chat.example.org:8443 (ftp://example.org)",
         "", std::nullopt},
        {" https://no-such-host.invalid:8443/ ", "cannot be found", "https://no-such-host.invalid:8443",
         "https://no-such-host.invalid:8443"},
        {"", "", "", std::nullopt},  // this device again: signs in
    };
    for (const auto& c : cases) {
        login->serverField().setText(c.server);
        signIn(kAnnaEmail, kAnnaPassword);
        if (c.alert.empty()) {
            // Either screen state means the sign-in went through; which one is seen depends on how
            // far the first sync has come when the loop looks.
            ASSERT_TRUE(driver.runUntil([&] { return loginFlowClosed() || loadingShown(); }, pf::Millis(20000)));
        } else {
            ASSERT_TRUE(waitForAlert(pf::Millis(20000))) << c.server;
            // Searches for a part of the alert, because the row for the unknown host gives only a
            // fragment of the message.
            EXPECT_NE(alertText().find(c.alert), std::string::npos) << alertText();
            EXPECT_TRUE(MyPendrake::loginManager()->loginUser()->getCurrentUserIdLoggedIn().empty());
            ASSERT_TRUE(driver.answerAlert("Ok"));
            // The screen takes taps again once the spinner has faded.
            ASSERT_TRUE(driver.runUntil([&] {
                auto* hud = login->hudPresenter().hud();
                return !hud || !hud->isShown();
            }));
        }
        EXPECT_EQ(MyPendrake::backendUrl(), c.used) << c.server;
        // For the refused and the emptied address nothing at all may be stored, which is not the
        // same as a stored empty string.
        EXPECT_EQ(MyPendrake::userDefaults()->stringForKey(MyPendrake::kBackendUrlDefaultsKey), c.remembered) << c.server;
    }
}

}  // namespace

namespace {

// The first-sync loading screen ends on the recorded first opening as well as on the store's one-time
// quiet answer, and never lets its own close take down an alert shown over it instead.
class LoadingScreenTest : public LoginScreenTest {
protected:
    // Signs the member in through the helper, where a result that tests true means failure. Each
    // test then chooses for itself whether the update or the loading screen comes first.
    void SetUp() override {
        LoginScreenTest::SetUp();
        ASSERT_FALSE(app_testing::signInMember(driver, kAnnaEmail, kAnnaPassword));
    }
    std::shared_ptr<MyLoadingViewController> presentLoading() {
        auto loading = std::make_shared<MyLoadingViewController>();
        root->presentViewController(loading, false);
        return loading;
    }
};

TEST_F(LoadingScreenTest, ClosesWhenTheEndWasRecordedBeforeItFirstLooked) {
    // The store's quiet answer was taken before this screen subscribed: only the flag tells.
    MyPendrake::dbManager()->startUpdateAfterLogin();
    // The whole update runs with no loading screen up, so the screen presented afterwards has
    // missed its end.
    ASSERT_TRUE(driver.runUntil([] { return MyPendrake::dbManager()->isCalm(); }, pf::Millis(30000)));
    MyPendrake::setFirstOpeningDone();
    presentLoading();
    EXPECT_TRUE(driver.runUntil([&] { return loginFlowClosed(); }, pf::Millis(10000))) << driver.describeScreenStack();
}

TEST_F(LoadingScreenTest, AnAlertOverItStaysUntilAnsweredAndThenTheScreenCloses) {
    auto loading = presentLoading();
    MyPendrake::dbManager()->startUpdateAfterLogin();
    alertWithTitle("Note", "shown during the first sync");
    ASSERT_TRUE(waitForAlert());
    // The end of the first sync is recorded while the alert is still up, so it does not wait for
    // the alert to be answered.
    ASSERT_TRUE(driver.runUntil([] { return MyPendrake::isFirstOpeningDone(); }, pf::Millis(30000)));
    // A poll after the end does not take the alert down in place of the loading screen.
    loading->checkUpdateEnded();
    driver.settle();
    EXPECT_EQ(alertText(), "Note / shown during the first sync");
    // Compares the very object: root must still present this loading screen, with the alert over
    // it.
    EXPECT_EQ(root->presentedViewController(), loading.get());
    // Nothing else is called after the answer, so the loading screen has to notice by itself that
    // it may now close.
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_TRUE(driver.runUntil([&] { return loginFlowClosed(); }, pf::Millis(10000))) << driver.describeScreenStack();
}

}  // namespace
