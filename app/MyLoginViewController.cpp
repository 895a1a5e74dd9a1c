/*
 * Takes a member from the typed or saved credentials to a signed-in session. A sign-in passes
 * through the Server field, the format checks, the reachability of the server, the minimum
 * version, the login itself and the loading of the profile, in that order; a step that fails
 * normally hides the progress display, shows an alert and stops. Steps that wait hold the screen
 * weakly and continue on the main queue. The first sign-in ends in a loading screen that polls the
 * store, and authenticationFinished_ tells the login screen to close when it appears again.
 */
#include "app/MyLoginViewController.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "app/MyOfflineStart.h"
#include "app/MyRegistrationViewController.h"
#include "model/MyHV_Constant.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/network_transport.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/user_defaults.h"
#include "platform/http/trust.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "screen_parts/MyUtils.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyPendrake.h"
#include "store/MyHV_DBManager.h"
#include "sync/MyHV_Login_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

// Both limits are inclusive and count UTF-16 units. The refusal alert prints these same constants,
// so text and test stay in step.
constexpr int kMinPasswordLength = 2;
constexpr int kMaxPasswordLength = 15;
// A sign-in on a served back end asks the server first; an untrusted certificate is then read for its
// fingerprint within as long again. The version read that follows waits for the database connection.
constexpr pf::Millis kServerCheckTimeout{10000};
constexpr pf::Millis kVersionAnswerWait{10000};
// Between an automatic sign-in that met no server and the next.
constexpr pf::Millis kAutoSignInRetry{2000};
constexpr double kCertificateButtonWidth = 110;

std::shared_ptr<ui::Label> makeLabel(const std::string& name, const std::string& text) {
    auto label = std::make_shared<ui::Label>(ui::Rect{}, text);
    label->setAccessibilityIdentifier(name);
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setNumberOfLines(0);
    return label;
}

// Strips spaces and tabs at both ends. For a text of blanks alone the first erase gets npos and
// empties it; the second then computes npos + 1 = 0, which is valid on the empty text.
std::string trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    return text;
}

// The screen's content, laid out from its width.
class LoginView : public ui::View {
public:
    explicit LoginView(ui::Rect frame) : ui::View(frame) {}
    // Stacks the subviews in the order they were added, from y = 120 with gaps of 16: the title
    // takes 120 to 180, the email field starts at 196, the password at 256 and the Server row at
    // 496. The accessibility identifiers steer the special cases, so renaming one changes the
    // layout.
    void layoutSubviews() override {
        double w = bounds().size.width, margin = 24, fw = std::max(0.0, w - 2 * margin);
        double y = 120;
        for (const auto& sub : subviews()) {
            // The progress display lies over the screen and must neither be resized nor take up a
            // row.
            if (dynamic_cast<ui::ProgressHUD*>(sub.get())) continue;
            const std::string& id = sub->accessibilityIdentifier();
            double h = id == "title" ? 60 : 44;
            if (id == "serverField") {
                // At a width of 320, fw is 272: the field gets 272 - 110 - 8 = 154 points, from 24
                // to 178, and the button runs from 186 to 296. The button has to be added right
                // after the field, because y is not advanced in between.
                sub->setFrame(ui::Rect(margin, y, std::max(0.0, fw - kCertificateButtonWidth - 8), h));
                continue;  // the certificate button shares its row
            }
            if (id == "serverCertificateButton") {
                sub->setFrame(ui::Rect(margin + std::max(0.0, fw - kCertificateButtonWidth), y,
                                       std::min(fw, kCertificateButtonWidth), h));
            } else {
                sub->setFrame(ui::Rect(margin, y, fw, h));
            }
            y += h + 16;
        }
    }
};

}  // namespace

// Turns the server's answer into a verdict. An error or a value that is no number counts as no
// connection. A negative number means maintenance and has to be tested first, since it would
// otherwise pass as a very low minimum. A minimum equal to this app's own code is still allowed;
// one above it is too old.
VersionVerdict versionVerdictFor(const pf::Json& version, const pf::OptError& error) {
    if (error || !version.is_number()) return VersionVerdict::ConnectionError;
    double minimum = version.get<double>();
    if (minimum < 0) return VersionVerdict::Maintenance;
    if (minimum <= double(kAppVersionCode)) return VersionVerdict::Allowed;
    return VersionVerdict::TooOld;
}

// Calls the handler on the main queue, whatever thread the answer arrives on. Without a network
// manager the handler is not called at all, so a caller that shows progress needs its own time
// limit, as checkVersion() has.
void readMinimumVersion(std::function<void(VersionVerdict)> handler) {
    auto network = MyPendrake::networkManager();
    if (!network) return;
    network->checkVersion([handler = std::move(handler)](pf::Json version, pf::OptError error) {
        VersionVerdict verdict = versionVerdictFor(version, error);
        pf::mainQueue().async([handler, verdict] { handler(verdict); });
    });
}

MyLoginViewController::MyLoginViewController() = default;
MyLoginViewController::~MyLoginViewController() = default;

// shared_from_this() needs an owning shared_ptr, so this cannot be used in the constructor; the
// handlers are therefore set up in loadView() and viewDidLoad().
std::weak_ptr<MyLoginViewController> MyLoginViewController::weakSelf() {
    return std::static_pointer_cast<MyLoginViewController>(shared_from_this());
}

// A rough test before asking the server: at least three UTF-16 units and an "@" somewhere. "a@b"
// passes, "a@" is too short.
bool MyLoginViewController::isEmailAcceptable(const std::string& email) {
    return pf::unicode::utf16Length(email) > 2 && email.find('@') != std::string::npos;
}

bool MyLoginViewController::isPasswordAcceptable(const std::string& password) {
    // Counted in UTF-16 units, not bytes: an accented letter in one code point counts as one, a
    // character outside the basic plane as two.
    auto length = pf::unicode::utf16Length(password);
    return length >= std::size_t(kMinPasswordLength) && length <= std::size_t(kMaxPasswordLength);
}

void MyLoginViewController::loadView() {
    auto root = std::make_shared<LoginView>(ui::Screen::mainBounds());
    root->setBackgroundColor(ui::Color::whiteColor());
    titleLabel_ = makeLabel("title", ui::Localized("strloc_App_Name"));
    titleLabel_->setFont(ui::Font::boldSystem(28));
    titleLabel_->setTextColor(MyUtils::colorFromHexString("#74BD91"));
    usernameField_ = std::make_shared<ui::TextField>();
    usernameField_->setAccessibilityIdentifier("usernameField");
    usernameField_->setPlaceholder("email");
    usernameField_->setBorderStyle(ui::BorderStyle::RoundedRect);
    passwordField_ = std::make_shared<ui::TextField>();
    passwordField_->setAccessibilityIdentifier("passwordField");
    passwordField_->setPlaceholder("password");
    passwordField_->setSecureTextEntry(true);
    passwordField_->setBorderStyle(ui::BorderStyle::RoundedRect);
    loginButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    loginButton_->setAccessibilityIdentifier("loginButton");
    loginButton_->setTitle("Login");
    loginButton_->setTitleColor(ui::Color::whiteColor());
    loginButton_->setBackgroundColor(MyUtils::colorFromHexString("#74BD91"));
    forgotPasswordButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    forgotPasswordButton_->setAccessibilityIdentifier("forgotPasswordButton");
    forgotPasswordButton_->setTitle(ui::Localized("strlocLoginForgotPasswordAlertTitle"));
    noAccountButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    noAccountButton_->setAccessibilityIdentifier("noAccountButton");
    noAccountButton_->setTitle(ui::Localized("strlocLoginNoAccount"));
    // Below the other controls, so they keep their places.
    serverField_ = std::make_shared<ui::TextField>();
    serverField_->setAccessibilityIdentifier("serverField");
    serverField_->setPlaceholder("Server (empty: this device)");
    serverField_->setBorderStyle(ui::BorderStyle::RoundedRect);
    serverCertificateButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    serverCertificateButton_->setAccessibilityIdentifier("serverCertificateButton");
    serverCertificateButton_->setTitle("Certificate");
    // The order of this list is the order of the layout, and the last two have to stay neighbours
    // because they share a row.
    for (auto view : std::initializer_list<std::shared_ptr<ui::View>>{
             titleLabel_, usernameField_, passwordField_, loginButton_, forgotPasswordButton_, noAccountButton_,
             serverField_, serverCertificateButton_})
        root->addSubview(view);
    // The email and password fields report their Return key here; the Server field has no delegate
    // set.
    usernameField_->setDelegate(this);
    passwordField_->setDelegate(this);
    // The buttons belong to the screen's own view, so a handler holding the screen strongly would
    // form a cycle and keep it alive after closing.
    std::weak_ptr<MyLoginViewController> weak = weakSelf();
    loginButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->loginButtonPressed();
    });
    forgotPasswordButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->forgotPasswordButtonPressed();
    });
    noAccountButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->noAccountButtonPressed();
    });
    serverCertificateButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->serverCertificateButtonPressed();
    });
    setView(root);
}

// Pushes onto the surrounding navigation controller, and does nothing without one. The success
// handler is empty because this screen takes its credentials from the saved login in
// viewWillAppear(), not from the registration.
void MyLoginViewController::noAccountButtonPressed() {
    auto* nav = navigationController();
    if (!nav) return;
    auto registration = std::make_shared<MyRegistrationViewController>();
    registration->setRegistrationSuccess([](const std::string&, const std::string&) {});
    nav->pushViewController(registration, true);
}

void MyLoginViewController::viewDidLoad() {
    authenticationFinished_ = false;
    std::weak_ptr<MyLoginViewController> weak = weakSelf();
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>([weak](ui::TapGestureRecognizer&) {
        if (auto self = weak.lock()) self->hideKeyboard();
    });
    // Lets the tap that closes the keyboard also reach the control under it; otherwise a button
    // would miss its touch.
    tapRecognizer_->setCancelsTouchesInView(false);
    view()->addGestureRecognizer(tapRecognizer_);
    loginButton_->setCornerRadius(10);
}

// Shows the login over the presenter whatever is there now. With nothing presented it appears at
// once; a login already up is left alone, with what was typed in it; anything else is dismissed
// first, and the login follows when that is done. The presenter is held weakly because that moment
// comes later.
void MyLoginViewController::presentOver(ui::ViewController& presenter) {
    auto show = [weak = presenter.weak_from_this()] {
        if (auto p = weak.lock())
            p->presentViewController(
                std::make_shared<ui::NavigationController>(std::make_shared<MyLoginViewController>()), true);
    };
    ui::ViewController* shown = presenter.presentedViewController();
    if (!shown) return show();
    auto* nav = dynamic_cast<ui::NavigationController*>(shown);
    // Looks at the bottom of the navigation stack, not its top, so a login with the registration
    // screen pushed over it still counts as showing.
    bool loginShows = dynamic_cast<MyLoginViewController*>(shown) ||
                      (nav && !nav->viewControllers().empty() &&
                       dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get()));
    if (loginShows) return;
    presenter.dismissViewControllerAnimated(false, show);
}

// Runs on each appearance, not just the first, and overwrites the fields with the saved login. It
// then either starts the automatic sign-in or makes a quiet version check. A screen that covers
// this one and must not lose the typed text has to put it back itself, as the certificate picker's
// handler does.
void MyLoginViewController::viewWillAppear(bool animated) {
    if (auto nav = navigationController()) nav->setNavigationBarHidden(true, animated);
    std::string lastId;
    std::string email, pwd, autoLogin;
    if (auto login = MyPendrake::loginManager()) {
        if (auto user = login->loginUser()) {
            lastId = user->getLastUserIdLoggeidIn();
            // The password comes from the credential store, never from the user defaults.
            email = user->getEmail(lastId);
            pwd = user->getPwd(lastId);
            autoLogin = user->getAutoLogin(lastId);
        }
    }
    usernameField_->setText(email);
    passwordField_->setText(pwd);
    serverField_->setText(MyPendrake::backendUrl());
    if (autoLogin == "MyHV_USER_AUTO_LOGIN_ON") {
        tryAutoLogin();
        armOfflineStart(*this);
    } else {
        simpleCheckVersion();
    }
    // Set when a sign-in handed over to the loading screen, so this appearance means that screen
    // has closed. The flag is cleared so that a later appearance does not close the login again.
    if (authenticationFinished_) {
        hideHUD();
        dismissViewControllerAnimated(true);
        authenticationFinished_ = false;
    }
}

void MyLoginViewController::viewDidDisappear(bool) {
    hud_.hideHUDWithDuration(0);
}

// Return leads from the email to the password and from there closes the keyboard; it does not
// start the sign-in.
bool MyLoginViewController::textFieldShouldReturn(ui::TextField& field) {
    if (&field == usernameField_.get()) {
        passwordField_->becomeFirstResponder();
    } else {
        passwordField_->resignFirstResponder();
    }
    return false;
}

void MyLoginViewController::hideKeyboard() {
    usernameField_->resignFirstResponder();
    passwordField_->resignFirstResponder();
    serverField_->resignFirstResponder();
}

// Three answers to keep apart: no value for text that is not a usable address, the empty text for
// a blank field, meaning the back end on this device, and otherwise the address in normalized
// form, so that it can be compared with the one in use.
std::optional<std::string> MyLoginViewController::typedServer() const {
    std::string typed = trimmed(serverField_->text());
    if (typed.empty()) return std::string();
    return cloud::normalizedBackendUrl(typed, nullptr);
}

// Returns true when the sign-in may go on now, because the field names the server in use or the
// device could switch to it on the spot. Otherwise it has shown an alert, and the caller just
// stops. Apart from unusable text, the choice is normally stored even when the answer is false.
bool MyLoginViewController::serverFieldMatchesSession() {
    auto typed = typedServer();
    if (!typed) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                       "The server must be an address such as https://chat.example.org:8443 (" +
                           trimmed(serverField_->text()) + ")");
        return false;
    }
    std::string server = *typed;
    // What the member confirms here is what the device starts with next time (the environment, when set,
    // chooses for its own runs and is not remembered).
    bool chosenByEnvironment = std::getenv("PENDRAKE_BACKEND_URL") != nullptr;
    bool matches = server == MyPendrake::backendUrl();
    bool certificateKept = false;
    // Skipped when the field merely shows the server the environment chose: storing it would turn
    // a setting for one run into the member's own choice.
    if (auto defaults = MyPendrake::userDefaults(); defaults && !(matches && chosenByEnvironment)) {
        if (defaults->stringForKey(MyPendrake::kBackendCaDefaultsKey)) {
            std::string certificateServer = MyPendrake::rememberedCertificateServer(*defaults);
            if (certificateServer.empty() && !server.empty()) {
                // Given before any server was named: it is this one's.
                defaults->setString(server, MyPendrake::kBackendCaServerDefaultsKey);
                certificateKept = true;
            } else if (certificateServer != server) {
                // A certificate given for another server is not this one's.
                defaults->removeObjectForKey(MyPendrake::kBackendCaDefaultsKey);
                defaults->removeObjectForKey(MyPendrake::kBackendCaServerDefaultsKey);
            } else {
                // With no server named and a certificate not yet claimed, the entries stay as they
                // are, and false keeps the message below from mentioning a certificate.
                certificateKept = !server.empty();
            }
        }
        if (server.empty()) {
            defaults->removeObjectForKey(MyPendrake::kBackendUrlDefaultsKey);
        } else {
            defaults->setString(server, MyPendrake::kBackendUrlDefaultsKey);
        }
    }
    // Comes after the storing, so that signing in to the server already in use still claims or
    // drops a stored certificate.
    if (matches) return true;
    if (!chosenByEnvironment) {
        // Nobody is signed in at this screen: the device changes servers now, as its next start would.
        MyPendrake::Options chosen;
        auto defaults = MyPendrake::userDefaults();
        // Reads the choice back from the defaults written above, the way a start does. The switch
        // is tried only if this yields the server just typed; if it yields another, or the switch
        // fails, the message about the next start follows.
        MyPendrake::chooseBackend(chosen, defaults.get());
        if (chosen.backendUrl == server && MyPendrake::switchBackend(chosen.backendUrl, chosen.backendCaFile)) {
            // The Server field shows the server in use; the other fields keep what the member typed.
            return true;
        }
    }
    std::string where = server.empty() ? "the back end on this device" : server;
    std::string message =
        chosenByEnvironment
            ? "This run uses the server PENDRAKE_BACKEND_URL names; " + where + " is remembered for starts without it."
            : "Pendrake uses " + where + " from its next start" +
                  (certificateKept ? ", with the certificate you gave" : "") + ": start it again to sign in there.";
    alertWithTitle("Server", message);
    return false;
}

void MyLoginViewController::loginButtonPressed() {
    signIn(false);
}

void MyLoginViewController::tryAutoLogin() {
    signIn(true);
}

// The common path of the button and the automatic sign-in. The server comes first, since a switch
// of back end has to happen before anything is sent. The two format checks cost no request and
// stop before the progress display is shown.
void MyLoginViewController::signIn(bool automatic) {
    if (!serverFieldMatchesSession()) return;
    std::string email = usernameField_->text();
    std::string pwd = passwordField_->text();
    if (!isEmailAcceptable(email)) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocLoginEmailInvalid"));
        return;
    }
    if (!isPasswordAcceptable(pwd)) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                       ui::LocalizedFormat("strlocLoginPasswordInvalid", kMinPasswordLength, kMaxPasswordLength));
        return;
    }
    hideKeyboard();
    showHUD();
    // Has to be set before checkServerThen(), which copies it for its thread; loginStep2() reads
    // it again to decide between retrying and an alert.
    signInIsAutomatic_ = automatic;
    // Email and password are captured as they are now, so editing the fields during the wait does
    // not change this attempt.
    checkServerThen([weak = weakSelf(), email, pwd] {
        if (auto self = weak.lock()) self->checkVersion(email, pwd);
    });
}

// Continues with next once the server proves usable. For the back end on this device there is
// nothing to ask and next runs at once, within this call; otherwise it runs later on the main
// queue, and not at all if the screen has gone.
void MyLoginViewController::checkServerThen(std::function<void()> next) {
    std::string server = MyPendrake::backendUrl();
    // Cleared for each attempt, or the time limit in checkVersion() would report the problem of an
    // earlier one.
    serverProblem_.clear();
    if (server.empty()) return next();
    // The check blocks for seconds, so it gets a thread of its own. That thread is detached and
    // may outlive the screen, which is why it works on copies and a weak reference.
    std::thread([weak = weakSelf(), server, next = std::move(next), automatic = signInIsAutomatic_] {
        auto check = cloud::checkServer(server, kServerCheckTimeout);
        pf::mainQueue().async([weak, check, next, automatic] {
            auto self = weak.lock();
            if (!self) return;
            if (check.usable()) return next();
            using Outcome = cloud::ServerCheck::Outcome;
            // Only an automatic sign-in goes on, and only for these two outcomes. An untrusted
            // certificate will not mend itself by waiting, so it gets the alert in either case.
            if (automatic && (check.outcome == Outcome::Unreachable || check.outcome == Outcome::UnknownHost)) {
                // It may come back: the start waits for it (and shows the stored community meanwhile).
                self->serverProblem_ = check.message;
                return next();
            }
            self->hideHUD();
            std::string message = check.message;
            if (check.outcome == cloud::ServerCheck::Outcome::CertificateNotTrusted)
                message +=
                    "\n\nIf your community gave you its certificate, choose it with \"Certificate\" beside the "
                    "server.";
            alertWithTitle(ui::Localized("strlocAlertErrorTitle"), message);
        });
    }).detach();
}

// Two callbacks compete: the answer and the time limit. Whichever runs first sets the shared flag
// and acts; the other finds it set and returns, so the member gets one outcome. Both run on the
// main queue, so a plain bool will do.
void MyLoginViewController::checkVersion(const std::string& email, const std::string& pwd) {
    // The read waits for the database connection; one that does not come ends the wait with an alert.
    auto answered = std::make_shared<bool>(false);
    readMinimumVersion([weak = weakSelf(), email, pwd, answered](VersionVerdict verdict) {
        auto self = weak.lock();
        // exchange() returns the old value: false for the first callback, which goes on, and true
        // for the second.
        if (!self || std::exchange(*answered, true)) return;
        if (verdict == VersionVerdict::Allowed) return self->loginStep2(email, pwd);
        self->hideHUD();
        showVersionRefusal(verdict, *self);
    });
    pf::after(kVersionAnswerWait, pf::mainQueue(), [weak = weakSelf(), answered] {
        auto self = weak.lock();
        if (!self || std::exchange(*answered, true)) return;
        self->hideHUD();
        std::string server = MyPendrake::backendUrl();
        // The most specific reason wins: the problem found by the server check, then the general
        // text for the back end on this device, then a server that answered while its database did
        // not. The wait is printed from its constant, 10000 / 1000 = 10 s.
        std::string message = !self->serverProblem_.empty() ? self->serverProblem_
                              : server.empty()
                                  ? ui::Localized("strlocErrorConnection")
                                  : "The server at " + server + " answers, but its database did not within " +
                                        std::to_string(kVersionAnswerWait.count() / 1000) + " s: try again.";
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), message);
    });
}

void MyLoginViewController::serverCertificateButtonPressed() {
    hideKeyboard();
    // The picker's screen covers this one: its return is an appearance, which fills the fields from the
    // saved login; what the member typed is given back.
    std::string email = usernameField_->text(), pwd = passwordField_->text(), server = serverField_->text();
    media::Pickers::pick(*this, media::PickerKind::Certificate,
                         [weak = weakSelf(), email, pwd, server](std::optional<std::string> path) {
                             auto self = weak.lock();
                             if (!self) return;
                             // An empty email or password is not put back, so the saved one filled
                             // in on appearance stays. The Server field is restored even when
                             // empty, as empty is a choice there.
                             if (!email.empty()) self->usernameField_->setText(email);
                             if (!pwd.empty()) self->passwordField_->setText(pwd);
                             // The certificate is for the server the member typed, in use or not yet.
                             self->serverField_->setText(server);
                             if (path) self->keepServerCertificate(*path);
                         });
}

// One fixed name in the data folder, so a newly chosen certificate replaces the earlier one.
std::string MyLoginViewController::keptServerCertificatePath(const std::string& dataFolder) {
    return dataFolder + "/private/server-certificate.pem";
}

// Takes over a chosen certificate in an order that lets a failure leave the settings alone: read
// and examine the file, write the copy, then record it in the defaults, and last hand it to the
// running session if that uses the same server.
void MyLoginViewController::keepServerCertificate(const std::string& path) {
    constexpr std::size_t kMaxCertificateBytes = 1 << 20;
    auto pem = pf::readWholeFile(path);
    // An unreadable file, one over 1 << 20 = 1048576 bytes and one without a certificate all end
    // as an empty list, and so in the same alert.
    auto fingerprints = pem && pem->size() <= kMaxCertificateBytes ? pf::http::pemCertificateFingerprints(*pem)
                                                                   : std::vector<std::string>{};
    if (fingerprints.empty()) {
        alertWithTitle("Server certificate", path + " holds no certificate (a PEM file is expected).");
        return;
    }
    std::string folder = MyPendrake::dataFolder();
    std::string kept = keptServerCertificatePath(folder);
    pf::makePrivateFolder(folder + "/private");
    // Mode 0600 lets just the owner read and write the copy. The folder is made beforehand because
    // the write needs it.
    if (auto error = pf::writeFileAtomically(kept, *pem, 0600)) {
        alertWithTitle("Server certificate", "The certificate cannot be kept: " + error->description);
        return;
    }
    // The server it is for: the one typed, else the one in use, else the one named next (at Login).
    std::string server = typedServer().value_or("");
    if (server.empty()) server = MyPendrake::backendUrl();
    if (auto defaults = MyPendrake::userDefaults()) {
        defaults->setString(kept, MyPendrake::kBackendCaDefaultsKey);
        // Stored even when empty: that marks a certificate without a server yet, which
        // serverFieldMatchesSession() gives to the first server named.
        defaults->setString(server, MyPendrake::kBackendCaServerDefaultsKey);
    }
    // Another server takes it when the member signs in there (or at the next start), from the defaults.
    if (!server.empty() && server == MyPendrake::backendUrl()) MyPendrake::setBackendCaFile(kept);
    std::string message = "Kept for this device and trusted for " +
                          (server.empty() ? std::string("the server you name next") : server) +
                          ". Its SHA-256 fingerprint:";
    for (const auto& fingerprint : fingerprints) message += "\n" + fingerprint;
    alertWithTitle("Server certificate", message);
}

// Shows the alert that fits the verdict and returns whether there was one to show. Allowed gives
// false and shows nothing, so the caller may go on.
bool showVersionRefusal(VersionVerdict verdict, ui::ViewController& screen) {
    switch (verdict) {
        case VersionVerdict::ConnectionError:
            alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
            return true;
        case VersionVerdict::Maintenance:
            alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strloc_error_app_maintenance"));
            return true;
        case VersionVerdict::TooOld:
            presentDownloadNewVersionAlert(screen);
            return true;
        case VersionVerdict::Allowed:
            return false;
    }
    return false;
}

void MyLoginViewController::loginStep2(const std::string& email, const std::string& pwd) {
    auto login = MyPendrake::loginManager();
    if (!login) return;
    login->login(email, pwd, [weak = weakSelf(), email, pwd](pf::OptError error) {
        // The login may answer on another thread; the screen is touched only after this hop to the
        // main queue.
        pf::mainQueue().async([weak, error, email, pwd] {
            auto self = weak.lock();
            if (!self) return;
            if (!error) {
                self->loginSuccess();
                return;
            }
            // True from signInAgainLater() means a retry is on its way, so the progress display
            // stays and no alert appears. A sign-in started with the button skips this and reports
            // the failure at once.
            if (error->code == cloud::auth_error::kNetworkError && self->signInIsAutomatic_ &&
                self->signInAgainLater(email, pwd))
                return;
            self->hideHUD();
            // The connection text is the default, so a code not listed below is reported as that.
            std::string key = "strlocErrorConnection";
            if (error->code == 17008 || error->code == 17009) key = "strlocLoginErrorPasswordWrong";
            if (error->code == 17011) key = "strlocLoginErrorAccountNotFound";
            alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized(key));
        });
    });
}

// Arranges another automatic attempt and returns true, or returns false and leaves the alert to
// the caller. It needs a saved member whose first opening is done, because until then there is no
// stored community to show during the wait.
bool MyLoginViewController::signInAgainLater(const std::string& email, const std::string& pwd) {
    auto login = MyPendrake::loginManager();
    auto saved = login ? login->loginUser() : nullptr;
    const std::string id = saved ? saved->getLastUserIdLoggeidIn() : "";
    if (id.empty() || !MyPendrake::isFirstOpeningDoneFor(id)) return false;
    // The server went away during the sign-in: as when it cannot be reached at the start, the stored
    // community shows if it stays away, and the sign-in waits for it.
    armOfflineStart(*this);
    pf::after(kAutoSignInRetry, pf::mainQueue(), [weak = weakSelf(), email, pwd] {
        auto self = weak.lock();
        auto* flow = self ? self->navigationController() : nullptr;
        // Not once the flow has closed (the offline start signs in from then on), nor over an alert, another
        // screen or other credentials.
        if (!flow || !flow->presentingViewController() || flow->presentedViewController() ||
            flow->topViewController() != self.get() || self->usernameField_->text() != email ||
            self->passwordField_->text() != pwd)
            return;
        // Goes through the whole path again, the server check included. Another network failure
        // leads back here, so the attempts repeat until one succeeds, fails in another way or the
        // screen moves on.
        self->tryAutoLogin();
    });
    return true;
}

// Loads the profile of the member just signed in and reports on the main operation queue. Without
// a data manager, done gets an error immediately, within this call, so callers must cope with both
// timings.
void runPostLoginChain(std::function<void(pf::OptError)> done) {
    auto data = MyPendrake::dataManager();
    if (!data) return done(pf::Error{"", 0, "no data manager"});
    data->initializeProfileJustLoggedIn([done = std::move(done)](pf::OptError error) {
        pf::mainOperationQueue().async([done, error] { done(error); });
    });
}

// Ends a sign-in and returns whether a loading screen was put up. A member whose first opening is
// done needs no wait: the screen closes and the answer is false. Otherwise the loading screen goes
// up, the store begins its first update, and the caller has to close itself when it appears again.
bool finishLoginFlow(ui::ViewController& screen) {
    if (MyPendrake::isFirstOpeningDone()) {
        screen.dismissViewControllerAnimated(true);
        return false;
    }
    // Presents from the navigation controller when there is one, so the loading screen covers the
    // whole login flow and not just the top screen.
    ui::ViewController* flow =
        screen.navigationController() ? static_cast<ui::ViewController*>(screen.navigationController()) : &screen;
    flow->presentViewController(std::make_shared<MyLoadingViewController>(), true);
    if (auto db = MyPendrake::dbManager()) db->startUpdateAfterLogin();
    return true;
}

void MyLoginViewController::loginSuccess() {
    showHUD();
    runPostLoginChain([weak = weakSelf()](pf::OptError error) {
        auto self = weak.lock();
        if (!self) return;
        // The login itself has succeeded by now; a failure here concerns the profile and leaves
        // the member on this screen.
        if (error) {
            self->hideHUD();
            alertWithTitle("Errore", "Connection Error");
            return;
        }
        self->authenticationFinished();
    });
}

void MyLoginViewController::authenticationFinished() {
    hideHUD();
    // True is kept until the next viewWillAppear(), which closes the flow once the loading screen
    // has gone.
    authenticationFinished_ = finishLoginFlow(*this);
}

// Has no time limit and no progress display, unlike checkVersion(): an answer that never comes
// leaves the screen usable as it is.
void MyLoginViewController::simpleCheckVersion() {
    readMinimumVersion([weak = weakSelf()](VersionVerdict verdict) {
        auto self = weak.lock();
        if (!self) return;
        // The quiet check on appearance says nothing about the connection.
        if (verdict != VersionVerdict::ConnectionError) showVersionRefusal(verdict, *self);
    });
}

void presentDownloadNewVersionAlert(ui::ViewController& screen) {
    auto alert = ui::AlertController::alertControllerWithTitle(ui::Localized("strlocAlertErrorTitle"),
                                                               ui::Localized("strloc_error_app_version_old"),
                                                               ui::AlertControllerStyle::Alert);
    alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default, [](ui::AlertAction&) {
        auto data = MyPendrake::dataManager();
        auto constants = data ? data->constantsManager() : nullptr;
        auto constant = constants ? constants->getConstant("APP_DOWNLOAD_LINK_IOS") : nullptr;
        // The download address is one of the constants kept by the data manager. If it is missing
        // or not text, OK just closes the alert.
        if (!constant || !constant->details() || !constant->details()->value().is_string()) return;
        // Opened only when it is an http(s) address: the application refuses anything else.
        ui::Application::shared().openURL(constant->details()->value().get<std::string>());
    }));
    // Gives the alert a place to point at where it is shown as a popover.
    alert->popoverPresentationController().barButtonItem = screen.navigationItem().rightBarButtonItem();
    alert->popoverPresentationController().sourceView = screen.view().get();
    ui::AlertController::showAlert(alert);
    alert->view()->setTintColor(ui::Color::blueColor());
}

void MyLoginViewController::forgotPasswordButtonPressed() {
    createForgotPasswordAlert();
}

void MyLoginViewController::createForgotPasswordAlert() {
    auto alert = ui::AlertController::alertControllerWithTitle(ui::Localized("strlocLoginForgotPasswordAlertTitle"),
                                                               ui::Localized("strlocLoginForgotPasswordAlertMessage"),
                                                               ui::AlertControllerStyle::Alert);
    alert->addTextFieldWithConfigurationHandler([](ui::TextField& field) {
        field.setPlaceholder("email");
        field.setTextColor(ui::Color::blackColor());
        field.setClearButtonMode(ui::ClearButtonMode::WhileEditing);
        field.setBorderStyle(ui::BorderStyle::RoundedRect);
    });
    alert->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    // The alert owns the action and the action its handler, so a strong capture here would keep
    // the alert alive for good.
    std::weak_ptr<ui::AlertController> weakAlert = alert;
    alert->addAction(ui::AlertAction::actionWithTitle(
        ui::Localized("strlocLoginForgotPasswordAlertButtonRecover"), ui::AlertActionStyle::Default,
        [weak = weakSelf(), weakAlert](ui::AlertAction&) {
            auto self = weak.lock();
            auto shown = weakAlert.lock();
            if (!self || !shown) return;
            // An alert without a text field passes the empty text, which the email test then
            // refuses with its own alert.
            self->recoverPasswordButtonPressed(shown->textFields().empty() ? "" : shown->textFields()[0]->text());
        }));
    ui::AlertController::showAlert(alert);
    alert->view()->setTintColor(ui::Color::blueColor());
}

// Applies the same email test as the sign-in before sending anything. The answer's handler does
// not use the screen, so the member learns the result even after leaving it.
void MyLoginViewController::recoverPasswordButtonPressed(const std::string& email) {
    if (!isEmailAcceptable(email)) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocLoginEmailInvalid"));
        return;
    }
    auto network = MyPendrake::networkManager();
    auto login = network ? network->loginNetworkManager() : nullptr;
    if (!login) return;
    login->forgotPassword(email, [](pf::OptError error) {
        pf::mainQueue().async([error] {
            if (error) {
                alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
            } else {
                alertWithTitle(ui::Localized("strlocAlertSuccessTitle"),
                               ui::Localized("strlocLoginForgotPasswordAlertSuccessMessage"));
            }
        });
    });
}

// MARK: - Loading screen

MyLoadingViewController::~MyLoadingViewController() {
    // The timer repeats, so it has to be stopped here if the screen goes before a poll has closed
    // it.
    if (timerCC_) timerCC_->invalidate();
}

void MyLoadingViewController::loadView() {
    auto root = std::make_shared<ui::View>(ui::Screen::mainBounds());
    root->setBackgroundColor(ui::Color::whiteColor());
    message_ = makeLabel("message", "");
    auto b = root->bounds();
    message_->setFrame(ui::Rect(24, b.size.height / 2 - 60, b.size.width - 48, 120));
    // Flexible margins above and below keep the text in the middle when the height changes. On a
    // screen 640 high it starts at 640 / 2 - 60 = 260 and ends at 380.
    message_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleTopMargin | ui::FlexibleBottomMargin);
    root->addSubview(message_);
    setView(root);
}

void MyLoadingViewController::viewDidLoad() {
    message_->setText(ui::Localized("strlocUpdatingFirstTime"));
    // One timer, even if this method runs again. It holds the screen weakly and so does not keep
    // it alive between polls.
    if (!timerCC_) {
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        timerCC_ = pf::Timer::scheduledTimer(kPollInterval, true, [weak](pf::Timer&) {
            if (auto self = std::static_pointer_cast<MyLoadingViewController>(weak.lock())) self->checkUpdateEnded();
        });
    }
}

void MyLoadingViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    // Looks at once instead of waiting a full interval: the update may have ended while the screen
    // was coming up.
    checkUpdateEnded();
}

void MyLoadingViewController::checkUpdateEnded() {
    // The store answers "calm" once only: when that answer was taken before this screen looked (by an
    // earlier poll whose close did not happen), the recorded flag is what says the first sync is over.
    if (!MyPendrake::isFirstOpeningDone()) {
        auto db = MyPendrake::dbManager();
        // No store yet, or one still working: the next poll asks again.
        if (!db || !db->isCalm()) return;
        // Recorded as soon as the answer is taken, before the closing that may still be put off,
        // so a later poll can rely on it.
        MyPendrake::setFirstOpeningDone();
    }
    // Closing while an alert shows over this screen would close the alert instead and leave this screen up
    // for good: it closes on the first poll after the alert has gone.
    if (presentedViewController()) return;
    // Stopped before the dismissal, so that no further poll can dismiss a second time. The login
    // screen underneath then appears again and finds its flag set.
    if (timerCC_) timerCC_->invalidate();
    timerCC_.reset();
    dismissViewControllerAnimated(true);
}
