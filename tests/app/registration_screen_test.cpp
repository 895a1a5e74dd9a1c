// The registration screen: its input checks, the account service's error codes, and the whole flow from
// the login screen's "no account" button to the first-sync loading screen.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/MyLoginViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "app/MyRegistrationViewController.h"
#include "member_fixture.h"
#include "platform/ui/localized.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_SpecializationManager.h"

namespace {

using app_testing::kAnnaEmail;
using app_testing::MemberFixture;
using Inputs = MyRegistrationViewController::Inputs;

// The two numbers are the shortest and longest password allowed, filled into the text. The cases
// with 5, 6, 15 and 16 characters below stand on both sides of these limits.
std::string passwordMessage() {
    return ui::LocalizedFormat("strlocLoginPasswordInvalid", 6, 15);
}

TEST(RegistrationInputs, TheFirstRefusedInputInScreenOrderNamesTheMessage) {
    // The values follow the order of the fields: name, surname, e-mail, password, city,
    // affiliation, specialization name. The e-mail "d@x" has just the three characters required.
    const Inputs valid{"Dario", "Neri", "d@x", "secret", "Pavia", "Ospedale", "Tarvessa"};
    struct Case {
        const char* what;
        Inputs inputs;
        std::optional<std::string> message;
    };
    // Changes a copy of the valid inputs, so a refusal can only come from the field that the case
    // touches.
    auto with = [&](auto change) {
        Inputs in = valid;
        change(in);
        return in;
    };
    // Texts need at least three characters and blanks count, so " A " passes. The password is
    // measured in UTF-16 units: an emoji takes two, so three of them make 6 and pass, where
    // counting visible characters would give 3 and refuse.
    const Case cases[] = {
        {"all valid, e-mail of exactly 3 with @", valid, std::nullopt},
        {"name of 2", with([](Inputs& in) { in.name = "Al"; }), ui::Localized("strlocRegistrationNameError")},
        {"name of 3 with a blank is not trimmed", with([](Inputs& in) { in.name = " A "; }), std::nullopt},
        {"surname of 2", with([](Inputs& in) { in.surname = "Li"; }), ui::Localized("strlocRegistrationSurnameError")},
        {"e-mail without @", with([](Inputs& in) { in.email = "dario.neri"; }),
         ui::Localized("strlocRegistrationEmailError")},
        {"e-mail of 2 with @", with([](Inputs& in) { in.email = "d@"; }), ui::Localized("strlocRegistrationEmailError")},
        {"password of 5", with([](Inputs& in) { in.password = "12345"; }), passwordMessage()},
        {"password of 6", with([](Inputs& in) { in.password = "123456"; }), std::nullopt},
        {"password of 15", with([](Inputs& in) { in.password = "123456789012345"; }), std::nullopt},
        {"password of 16", with([](Inputs& in) { in.password = "1234567890123456"; }), passwordMessage()},
        {"password of 3 emoji: 6 units", with([](Inputs& in) { in.password = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"; }),
         std::nullopt},
        {"city of 2", with([](Inputs& in) { in.city = "Xo"; }), ui::Localized("strlocRegistrationCityError")},
        {"affiliation of 2", with([](Inputs& in) { in.affiliation = "AB"; }),
         ui::Localized("strlocRegistrationAffiliationError")},
        {"no specialization name", with([](Inputs& in) { in.specializationName = ""; }),
         ui::Localized("strlocRegistrationSpecializationError")},
        {"several refused: the first in order", with([](Inputs& in) {
             // Name and e-mail stay valid, so the surname is the first refusal met, ahead of
             // password and city.
             in.surname = "";
             in.password = "1";
             in.city = "";
         }),
         ui::Localized("strlocRegistrationSurnameError")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MyRegistrationViewController::firstRefusedInput(c.inputs), c.message) << c.what;
}

TEST(RegistrationInputs, AccountServiceErrorsAreNamedByCode) {
    struct Case {
        long long code;
        const char* key;
    };
    // Several codes may share one message, as 17026 and 17009 do. The last three have none of
    // their own and fall back to the connection error, which also covers 0 and negative codes.
    const Case cases[] = {
        {17007, "strlocRegistrationError_EmailAlreadyInUse"}, {17026, "strlocRegistrationError_WeakPassword"},
        {17009, "strlocRegistrationError_WeakPassword"},      {17008, "strlocRegistrationError_EmailNotValid"},
        {17034, "strlocRegistrationError_EmailNotValid"},     {17011, "strlocErrorConnection"},
        {0, "strlocErrorConnection"},                         {-1, "strlocErrorConnection"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MyRegistrationViewController::messageKeyForRegistrationError(pf::Error{"auth", c.code, "x"}), c.key)
            << c.code;
}

class RegistrationScreenTest : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        // Kept apart from the sign-in state on purpose of order: what the form starts with must be
        // on the device before this call, and a derived fixture can save it in between.
        openFromLogin();
    }
    // Builds the real path: the root presents a navigation controller with the login screen, whose
    // button leads to the registration. The root stays below it all, so the end of the flow can be
    // seen as the root presenting nothing.
    void openFromLogin() {
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
        login = std::make_shared<MyLoginViewController>();
        root->presentViewController(std::make_shared<ui::NavigationController>(login), false);
        settleNetwork();
        ASSERT_TRUE(driver.tap("noAccountButton"));
        auto* shown = waitForTop<MyRegistrationViewController>();
        ASSERT_TRUE(shown) << driver.describeScreenStack();
        // Shares ownership, because tests still read the form after other screens have taken its
        // place. If the form did not open, the failed ASSERT above keeps the test body from
        // running.
        registration = std::static_pointer_cast<MyRegistrationViewController>(shown->shared_from_this());
    }
    // Takes no notice of specializationName: the form keeps the specialization it chose by itself,
    // and the callers pass "".
    void fill(const Inputs& in) {
        registration->nameTextField().setText(in.name);
        registration->surnamelTextField().setText(in.surname);
        registration->emailTextField().setText(in.email);
        registration->pwdTextField().setText(in.password);
        registration->cityTextField().setText(in.city);
        registration->affiliationTextView().setText(in.affiliation);
    }
    // Leaves the alert open, so the caller has to answer it before the next tap. An empty result
    // means that the button could not be tapped or that no alert came in time.
    std::string registerAndReadAlert() {
        if (!driver.tap("registrationButton") || !waitForAlert(pf::Millis(15000))) return "";
        return alertText();
    }

    std::shared_ptr<MyLoginViewController> login;
    std::shared_ptr<MyRegistrationViewController> registration;
};

TEST_F(RegistrationScreenTest, ANewDeviceStartsEmptyWithTheFirstSpecialization) {
    auto specializations = MyPendrake::specializationManager();
    EXPECT_EQ(registration->nameTextField().text(), "");
    EXPECT_EQ(registration->emailTextField().text(), "");
    // The id and the title come from two lists of the manager that must run in step: the first id
    // belongs to the first name.
    EXPECT_EQ(registration->specializationId(), specializations->getAllSpecializationIds().front());
    EXPECT_EQ(registration->specializationTextField().currentTitle(),
              specializations->getAllSpecializationNames().front());
    // A picker closed with an empty choice keeps the specialization.
    ASSERT_TRUE(driver.tap("specializationTextField"));
    auto* picker = waitForTop<MyPickerStringMultiValueKeyViewController>();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(driver.tap(specializations->getAllSpecializationNames().front()));  // unchosen
    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(waitForTop<MyRegistrationViewController>());
    EXPECT_EQ(registration->specializationId(), specializations->getAllSpecializationIds().front());
    // "Already have an account" goes back to the login screen.
    ASSERT_TRUE(driver.tap("alreadyHaveAccountButton"));
    EXPECT_TRUE(waitForTop<MyLoginViewController>());
}

// A member registered on this device before: the new form starts from that member's inputs, but never
// with their password, which only the login screen fills in again.
class RegistrationAfterAMemberTest : public RegistrationScreenTest {
protected:
    void SetUp() override {
        // Calls the base fixture directly and skips RegistrationScreenTest::SetUp, which would
        // open the form before the earlier member is saved.
        MemberFixture::SetUp();
        // The specialization is the last in the list, while a new device starts with the first, so
        // the form's choice shows where it came from.
        MyPendrake::loginManager()->loginUser()->saveRegistrationUser(
            "earlierMember", "Elena", "Galli", "elena.galli@pendrake.demo", "elena-secret-1", "Genova", "San Martino",
            MyPendrake::specializationManager()->getAllSpecializationIds().back());
        openFromLogin();
    }
};

TEST_F(RegistrationAfterAMemberTest, TheFormNeverCarriesTheSavedPassword) {
    EXPECT_EQ(registration->pwdTextField().text(), "");
    EXPECT_EQ(registration->emailTextField().text(), "elena.galli@pendrake.demo");
    EXPECT_EQ(registration->cityTextField().text(), "Genova");
    EXPECT_EQ(registration->specializationId(), MyPendrake::specializationManager()->getAllSpecializationIds().back());
    // The login screen keeps filling in both.
    ASSERT_TRUE(driver.tap("alreadyHaveAccountButton"));
    ASSERT_TRUE(waitForTop<MyLoginViewController>());
    EXPECT_EQ(login->usernameField().text(), "elena.galli@pendrake.demo");
    // The password is still saved on the device, so its absence from the form above is the form's
    // doing and not lost data.
    EXPECT_EQ(login->passwordField().text(), "elena-secret-1");
}

TEST_F(RegistrationScreenTest, AnEmailInUseIsNamedAndTheMemberStays) {
    // All inputs pass the form's own checks, so the refusal has to come from the account service.
    fill({"Anna", "Rossi", kAnnaEmail, "another-1", "Milano", "Ospedale Maggiore", ""});
    EXPECT_EQ(registerAndReadAlert(),
              ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocRegistrationError_EmailAlreadyInUse"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(driver.topViewController(), registration.get());
    auto* hud = registration->hudPresenter().hud();
    // The request was sent, so the indicator must exist, and it must go away after the error or
    // the form would stay covered.
    ASSERT_NE(hud, nullptr);
    EXPECT_TRUE(driver.runUntil([&] { return !hud->isShown(); }));
}

TEST_F(RegistrationScreenTest, ATooOldBuildGetsTheUpdateQuestionAndNoAccount) {
    serverSet("demo/public/APP_MIN_VERSION_ALLOWED", 102);
    fill({"Dario", "Neri", "dario.neri@pendrake.demo", "dario-pwd-1", "Pavia", "Policlinico", ""});
    // The client may still hold the old value for a moment: ask until the new one answers.
    std::string alert;
    // Each try presses the button and reads the alert. Any other alert is closed with "Ok", so
    // that the button can be pressed again, until the update question comes or 20 seconds have
    // passed.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            alert = registerAndReadAlert();
            if (alert.find(ui::Localized("strloc_error_app_version_old")) != std::string::npos) return true;
            driver.answerAlert("Ok");
            return false;
        },
        pf::Millis(20000)));
    // The button of this question reads "OK", while the other alerts here have "Ok".
    ASSERT_TRUE(driver.answerAlert("OK"));
    // No user id is kept on the device, so nobody was signed in along the way.
    EXPECT_TRUE(MyPendrake::loginManager()->loginUser()->getLastUserIdLoggeidIn().empty());
}

TEST_F(RegistrationScreenTest, AValidRegistrationEndsOnTheLoadingScreenAfterTheSuccessAlert) {
    // Everything is valid but the password, which is one character short of the minimum of 6. The
    // form stays filled, so only that field is set again afterwards.
    fill({"Dario", "Neri", "dario.neri@pendrake.demo", "12345", "Pavia", "Policlinico San Matteo", ""});
    EXPECT_EQ(registerAndReadAlert(), ui::Localized("strlocAlertErrorTitle") + " / " + passwordMessage());
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(registration->hudPresenter().hud(), nullptr) << "a refused input sends nothing";

    registration->pwdTextField().setText("dario-pwd-1");
    // The alert has no title, so its text begins with the separator.
    EXPECT_EQ(registerAndReadAlert(), " / Regsitrazione e login effettuati con successo");
    // The alert holds the flow until Ok: nothing was presented behind it.
    EXPECT_EQ(driver.topAs<MyLoadingViewController>(), nullptr);
    ASSERT_TRUE(driver.answerAlert("Ok"));
    ASSERT_TRUE(waitForTop<MyLoadingViewController>()) << driver.describeScreenStack();
    EXPECT_TRUE(registration->authenticationFinishedFlag());

    auto user = MyPendrake::loginManager()->loginUser();
    // The saved inputs are looked up by user id, so an empty one would make the checks below
    // meaningless.
    std::string uid = user->getLastUserIdLoggeidIn();
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(user->getEmail(uid), "dario.neri@pendrake.demo");
    EXPECT_EQ(user->getCity(uid), "Pavia");
    // fill leaves the specialization alone, so the one saved is the form's first choice.
    EXPECT_EQ(user->getSpecialization(uid), MyPendrake::specializationManager()->getAllSpecializationIds().front());
    EXPECT_NE(user->getAutoLogin(uid), "MyHV_USER_AUTO_LOGIN_ON") << "registration never turns auto-login on";

    // The loading screen records the first opening and closes; the whole login flow closes with it.
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }, pf::Millis(40000)))
        << driver.describeScreenStack();
    EXPECT_TRUE(MyPendrake::isFirstOpeningDone());
}

}  // namespace
