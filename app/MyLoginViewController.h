#pragma once
// The login screen, presented in its own navigation controller over the root at every launch, and the
// first-sync loading screen it presents on a member's first opening on this device. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/foundation/timer.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

// The built-in app version code compared with the server's minimum version.
inline constexpr long long kAppVersionCode = 101;

// What the server's minimum version means for this build: absent or unreadable is a connection error,
// below 0 maintenance, above this build's code too old.
enum class VersionVerdict { ConnectionError, Maintenance, Allowed, TooOld };
VersionVerdict versionVerdictFor(const pf::Json& version, const pf::OptError& error);
// Reads the minimum version; the handler runs on the main queue (never when the read is cancelled).
void readMinimumVersion(std::function<void(VersionVerdict)> handler);
// What stops a sign-in or a registration: the connection or maintenance alert, or the forced-update
// question. False for an allowed version (nothing shown).
bool showVersionRefusal(VersionVerdict verdict, ui::ViewController& screen);
// The forced-update question; its "OK" opens the stored download address when there is one.
void presentDownloadNewVersionAlert(ui::ViewController& screen);
// Runs the post-login profile chain; done gets its error on the main operation queue.
void runPostLoginChain(std::function<void(pf::OptError)> done);
// The end of a sign-in or a registration, on the screen of the login flow: on the member's first opening
// the loading screen over the flow (then the store's update watch) and true; otherwise the flow closes.
bool finishLoginFlow(ui::ViewController& screen);

class MyLoginViewController : public ui::ViewController, public ui::TextFieldDelegate {
public:
    MyLoginViewController();
    ~MyLoginViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    bool textFieldShouldReturn(ui::TextField& field) override;

    void loginButtonPressed();
    void forgotPasswordButtonPressed();
    // Pushes the registration screen.
    void noAccountButtonPressed();
    // The saved member's sign-in at appearance: as Login, except that a server that does not answer (yet)
    // is waited for, as the offline start (app/MyOfflineStart.h) expects, instead of told at once; so is
    // one that goes away during the sign-in, for a member with a stored community.
    void tryAutoLogin();
    // The offline start is armed and not yet due: arming it again waits for that one.
    bool offlineStartPending() const { return offlineStartPending_; }
    void setOfflineStartPending(bool pending) { offlineStartPending_ = pending; }
    void hideKeyboard();

    ui::TextField& usernameField() { return *usernameField_; }
    ui::TextField& passwordField() { return *passwordField_; }
    // The served back end to use ("https://host:port"); empty: the one on this device.
    ui::TextField& serverField() { return *serverField_; }
    // Beside the Server field: the file picker for the server's certificate (PEM), kept for this device
    // and trusted for the server from then on, so a community that signs its own certificate needs no
    // environment variable.
    void serverCertificateButtonPressed();
    // Copies the PEM file into the data folder and remembers it for the server in the Server field (the one
    // in use when it is empty; with neither, for the server remembered next), trusting it at once when that
    // server is in use; an alert tells the member its fingerprint, or that the file holds no certificate.
    void keepServerCertificate(const std::string& path);
    // Where the kept certificate lives in the data folder.
    static std::string keptServerCertificatePath(const std::string& dataFolder);
    ui::HUDPresenter& hudPresenter() { return hud_; }
    bool authenticationFinishedFlag() const { return authenticationFinished_; }

    // Presents the login flow over the presenter, after closing whatever it presents (an alert,
    // another screen); nothing happens while the login flow already shows there.
    static void presentOver(ui::ViewController& presenter);

    // The e-mail rule of the sign-in and the password reset: present, longer than 2 UTF-16 units, with "@".
    static bool isEmailAcceptable(const std::string& email);
    // From 2 to 15 UTF-16 units.
    static bool isPasswordAcceptable(const std::string& password);

private:
    // True when the Server field names the back end this process uses, or names another one this process
    // has switched to (nobody is signed in at this screen); the choice is remembered for this device.
    // Otherwise (the environment chooses, or the switch cannot be made) tells the member it is used from
    // the app's next start.
    bool serverFieldMatchesSession();
    // The Server field's address normalized; "" when empty (this device), nothing when it is no address.
    std::optional<std::string> typedServer() const;
    std::weak_ptr<MyLoginViewController> weakSelf();
    // With a served back end, asks it first (off the main thread) and shows why it cannot be used, so
    // a wrong address, a stopped server or an untrusted certificate never leaves the spinner turning.
    void checkServerThen(std::function<void()> next);
    // Login's steps, for the member's press or the automatic sign-in.
    void signIn(bool automatic);
    void checkVersion(const std::string& email, const std::string& pwd);
    void loginStep2(const std::string& email, const std::string& pwd);
    // After an automatic sign-in that met no server: false (the member is told) unless her community is
    // stored here; then the sign-in is tried again shortly and the offline start armed again.
    bool signInAgainLater(const std::string& email, const std::string& pwd);
    void loginSuccess();
    void authenticationFinished();
    void simpleCheckVersion();
    void createForgotPasswordAlert();
    void recoverPasswordButtonPressed(const std::string& email);
    void showHUD() { hud_.showHUD(*view()); }
    void hideHUD() { hud_.hideHUD(); }

    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::TextField> usernameField_;
    std::shared_ptr<ui::TextField> passwordField_;
    std::shared_ptr<ui::Button> loginButton_;
    std::shared_ptr<ui::Button> forgotPasswordButton_;
    std::shared_ptr<ui::Button> noAccountButton_;
    std::shared_ptr<ui::TextField> serverField_;
    std::shared_ptr<ui::Button> serverCertificateButton_;
    // The sign-in under way is the automatic one, not a press of Login.
    bool signInIsAutomatic_ = false;
    bool offlineStartPending_ = false;
    // Why the server did not answer the check of an automatic sign-in; told if the version read does not come.
    std::string serverProblem_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    bool authenticationFinished_ = false;
    ui::HUDPresenter hud_;
};

class MyLoadingViewController : public ui::ViewController {
public:
    static constexpr pf::Millis kPollInterval{1000};

    ~MyLoadingViewController() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void checkUpdateEnded();
    ui::Label& message() { return *message_; }

private:
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<pf::Timer> timerCC_;
};
