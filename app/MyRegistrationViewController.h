#pragma once
// The registration screen, pushed by the login screen inside the login flow, and the privacy page it
// pushes. Seven inputs are checked on the device, then the minimum version, then the account is created,
// the inputs saved in the saved login and the post-login profile chain run; the flow then ends on the
// first-sync loading screen (a new member's first opening) or closes. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "platform/foundation/error.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"

class MyRegistrationViewController : public ui::ViewController, public ui::TextFieldDelegate {
public:
    static constexpr int kMinPasswordLength = 6;
    static constexpr int kMaxPasswordLength = 15;

    struct Inputs {
        std::string name, surname, email, password, city, affiliation, specializationName;
    };
    // The message of the first input refused, in screen order; nothing when all seven pass.
    static std::optional<std::string> firstRefusedInput(const Inputs& inputs);
    // The message key for an error of the account creation.
    static std::string messageKeyForRegistrationError(const pf::Error& error);

    MyRegistrationViewController();
    ~MyRegistrationViewController() override;

    void setRegistrationSuccess(std::function<void(const std::string& email, const std::string& password)> block) {
        registrationSuccess_ = std::move(block);
    }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool textFieldShouldReturn(ui::TextField& field) override;

    void registerButtonPressed();
    void onClick_chooseSpecialization();
    void onClick_PrivacyPolicy();
    void alreadyHaveAccount();
    void viewTapped();
    void hideKeyboard() { viewTapped(); }

    ui::TextField& nameTextField() { return *nameTextField_; }
    ui::TextField& surnamelTextField() { return *surnamelTextField_; }
    ui::TextField& emailTextField() { return *emailTextField_; }
    ui::TextField& pwdTextField() { return *pwdTextField_; }
    ui::TextField& cityTextField() { return *cityTextField_; }
    ui::TextView& affiliationTextView() { return *affiliationTextView_; }
    ui::Button& specializationTextField() { return *specializationTextField_; }
    const std::string& specializationId() const { return specializationId_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }
    bool authenticationFinishedFlag() const { return authenticationFinished_; }

private:
    std::weak_ptr<MyRegistrationViewController> weakSelf();
    void checkVersion(const Inputs& inputs, const std::string& specializationId);
    void registrationStep2(const Inputs& inputs, const std::string& specializationId);
    void loginSuccess();
    void loginAuthenticationFinished();
    void showSpecializationName();
    void showHUD() { hud_.showHUD(*view()); }
    void hideHUD() { hud_.hideHUD(); }

    std::shared_ptr<ui::ScrollView> scrollView_;
    std::shared_ptr<ui::TextField> nameTextField_, surnamelTextField_, emailTextField_, pwdTextField_, cityTextField_;
    std::shared_ptr<ui::TextView> affiliationTextView_;
    std::shared_ptr<ui::Button> specializationTextField_;
    std::shared_ptr<ui::Button> registrationButton_;
    std::shared_ptr<ui::Button> alreadyHaveAccountButton_;
    std::shared_ptr<ui::Button> privacyButton_;
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer_;
    std::string specializationId_;
    bool authenticationFinished_ = false;
    ui::HUDPresenter hud_;
    std::function<void(const std::string&, const std::string&)> registrationSuccess_;
};

class MyPrivacyPolicyViewController : public ui::ViewController {
public:
    MyPrivacyPolicyViewController();
    void loadView() override;
    void viewDidLoad() override;
    void onClick_back();
    ui::TextView& text() { return *text_; }

private:
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TextView> text_;
};
