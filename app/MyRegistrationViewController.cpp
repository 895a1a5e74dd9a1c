/*
 * Builds the sign-up form in code, fills it from the last saved member, and drives a registration
 * through a chain of asynchronous steps. A press copies the inputs, and from there each step
 * starts the next only on success: local checks, version verdict, account creation, post-login
 * chain, confirmation alert. The progress HUD goes up once the local checks pass and comes down
 * wherever the chain stops. The callbacks hold the screen weakly and do nothing once it is gone.
 * Closing the flow takes two steps through authenticationFinished_, set after the alert and read
 * at the next appearance. A read-only text page for the privacy notice stands at the end.
 */
#include "app/MyRegistrationViewController.h"

#include "app/MyLoginViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "screen_parts/MyUtils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/unicode.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyPendrake.h"

namespace {

// Counts UTF-16 code units, not bytes, so the length limits do not depend on the UTF-8 size: "Zoë"
// counts 3 although it takes 4 bytes, and a character outside the basic plane counts 2.
std::size_t units(const std::string& text) {
    return pf::unicode::utf16Length(text);
}

// The form: each view stacked under the previous one at its own height, inside the scroll view.
class FormView : public ui::View {
public:
    // The tag of a subview doubles as its height, and a view with no positive tag gets 44. A label
    // is followed by a gap of 2 so that it stays close to its input, other views by 12. With a
    // width of 320 the views are 272 wide; the first label (tag 22) sits at 16, its field at 40,
    // and the next label at 96. Giving a view a tag for another purpose would change its height.
    void layoutSubviews() override {
        double w = std::max(0.0, bounds().size.width - 48), y = 16;
        for (const auto& sub : subviews()) {
            double h = sub->tag() > 0 ? sub->tag() : 44;
            sub->setFrame(ui::Rect(24, y, w, h));
            y += h + (dynamic_cast<ui::Label*>(sub.get()) ? 2 : 12);
        }
        // Total height with the bottom margin, which ScrollingForm reads for the content size; it
        // stays 0 until the first layout.
        height = y + 16;
    }
    double height = 0;
};

// The 22 is the row height FormView reads from the tag, not an identifier.
std::shared_ptr<ui::Label> fieldLabel(const std::string& name, const std::string& key) {
    auto label = std::make_shared<ui::Label>(ui::Rect{}, ui::Localized(key));
    label->setAccessibilityIdentifier(name);
    label->setTag(22);
    label->setFont(ui::Font::boldSystem(14));
    return label;
}

// The visible caption is a separate label, so the same text is also set here as the accessibility
// label of the field. The tag is left alone, which gives the field the default row height.
std::shared_ptr<ui::TextField> formField(const std::string& name, const std::string& labelKey,
                                         const std::string& placeholderKey) {
    auto field = std::make_shared<ui::TextField>();
    field->setAccessibilityIdentifier(name);
    field->setAccessibilityLabel(ui::Localized(labelKey));
    field->setPlaceholder(ui::Localized(placeholderKey));
    field->setBorderStyle(ui::BorderStyle::RoundedRect);
    return field;
}

class ScrollingForm : public ui::ScrollView {
public:
    explicit ScrollingForm(std::shared_ptr<FormView> form) : form_(std::move(form)) { addSubview(form_); }
    void layoutSubviews() override {
        ui::ScrollView::layoutSubviews();
        // The form is at least as tall as the visible area. The height used here comes from the
        // form's previous layout.
        form_->setFrame(ui::Rect(0, 0, bounds().size.width, std::max(form_->height, bounds().size.height)));
        // This has to come before the content size is set, because the form works out its height
        // while laying out its subviews.
        form_->layoutIfNeeded();
        setContentSize(ui::Size{bounds().size.width, form_->height});
    }

private:
    std::shared_ptr<FormView> form_;
};

}  // namespace

// The checks run from the top of the form down and stop at the first failure, so the member sees
// one message at a time. The e-mail needs only three units and an "@", so "a@b" passes here and
// the server has the last word. Both password limits are inclusive: 6 and 15 units pass, 5 and 16
// are refused. The specialization is judged by its display name, so an empty name is refused even
// when an id is set.
std::optional<std::string> MyRegistrationViewController::firstRefusedInput(const Inputs& in) {
    auto refused = [](const char* key) { return std::optional<std::string>(ui::Localized(key)); };
    if (units(in.name) < 3) return refused("strlocRegistrationNameError");
    if (units(in.surname) < 3) return refused("strlocRegistrationSurnameError");
    if (units(in.email) < 3 || in.email.find('@') == std::string::npos) return refused("strlocRegistrationEmailError");
    if (units(in.password) < std::size_t(kMinPasswordLength) || units(in.password) > std::size_t(kMaxPasswordLength))
        return ui::LocalizedFormat("strlocLoginPasswordInvalid", kMinPasswordLength, kMaxPasswordLength);
    if (units(in.city) < 3) return refused("strlocRegistrationCityError");
    if (units(in.affiliation) < 3) return refused("strlocRegistrationAffiliationError");
    if (units(in.specializationName) < 3) return refused("strlocRegistrationSpecializationError");
    return std::nullopt;
}

// Gives back a string key, not text; the caller localizes it. Codes that share a message are
// grouped, and a code not listed here falls to the connection message, whatever its cause.
std::string MyRegistrationViewController::messageKeyForRegistrationError(const pf::Error& error) {
    switch (error.code) {
        case 17007:
            return "strlocRegistrationError_EmailAlreadyInUse";
        case 17026:
        case 17009:
            return "strlocRegistrationError_WeakPassword";
        case 17008:
        case 17034:
            return "strlocRegistrationError_EmailNotValid";
        default:
            return "strlocErrorConnection";
    }
}

// The title must be set before loadView, which copies it into the header.
MyRegistrationViewController::MyRegistrationViewController() {
    setTitle(ui::Localized("strlocRegistrationRegisterTitle"));
}

MyRegistrationViewController::~MyRegistrationViewController() = default;

// Needs the controller to be owned by a shared_ptr already, so it cannot be used from the
// constructor. Callbacks capture the result so that a pending answer does not keep a closed screen
// alive.
std::weak_ptr<MyRegistrationViewController> MyRegistrationViewController::weakSelf() {
    return std::static_pointer_cast<MyRegistrationViewController>(shared_from_this());
}

// The views made here are dereferenced without a check by the other methods and by the header's
// accessors, so they must not be used before this has run.
void MyRegistrationViewController::loadView() {
    auto form = std::make_shared<FormView>();
    nameTextField_ = formField("nameTextField", "strlocRegistrationNameLabel", "strlocRegistrationNamePlaceHolder");
    surnamelTextField_ =
        formField("surnamelTextField", "strlocRegistrationSurnameLabel", "strlocRegistrationSurnamePlaceHolder");
    emailTextField_ = formField("emailTextField", "strlocRegistrationEmailLabel", "strlocRegistrationEmailPlaceHolder");
    pwdTextField_ = formField("pwdTextField", "strlocRegistrationPwdLabel", "strlocRegistrationPwdPlaceHolder");
    pwdTextField_->setSecureTextEntry(true);
    cityTextField_ = formField("cityTextField", "strlocRegistrationCityLabel", "strlocRegistrationCityPlaceHolder");
    affiliationTextView_ = std::make_shared<ui::TextView>();
    affiliationTextView_->setAccessibilityIdentifier("affiliationTextView");
    affiliationTextView_->setAccessibilityLabel(ui::Localized("strlocRegistrationAffiliationLabel"));
    affiliationTextView_->setBorder(1, ui::Color::lightGrayColor());
    // A taller row than the default 44, read by FormView as the height.
    affiliationTextView_->setTag(72);
    // A button in spite of its name: nothing is typed here. A tap opens the picker, the title only
    // shows the choice, and the value itself is kept in specializationId_.
    specializationTextField_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    specializationTextField_->setAccessibilityIdentifier("specializationTextField");
    specializationTextField_->setBorder(1, ui::Color::lightGrayColor());
    registrationButton_ = makeMainButton("registrationButton", ui::Localized("strlocRegistrationRegisterTitle"));
    privacyButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    privacyButton_->setAccessibilityIdentifier("privacyButton");
    privacyButton_->setTitle(ui::Localized("strlocRegistrationPrivacyButton"));
    alreadyHaveAccountButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    alreadyHaveAccountButton_->setAccessibilityIdentifier("alreadyHaveAccountButton");
    alreadyHaveAccountButton_->setTitle(ui::Localized("strlocRegistrationAlreadyHaveAccount"));

    // The order here is the order on the screen. Keep it in step with firstRefusedInput, which
    // reports the first bad input from the top.
    const std::pair<const char*, std::shared_ptr<ui::View>> rows[] = {
        {"strlocRegistrationNameLabel", nameTextField_},
        {"strlocRegistrationSurnameLabel", surnamelTextField_},
        {"strlocRegistrationEmailLabel", emailTextField_},
        {"strlocRegistrationPwdLabel", pwdTextField_},
        {"strlocRegistrationCityLabel", cityTextField_},
        {"strlocRegistrationAffiliationLabel", affiliationTextView_},
        {"strlocRegistrationSpecializationLabel", specializationTextField_},
    };
    for (const auto& [key, input] : rows) {
        // The caption's identifier derives from the input's, for example "nameTextFieldLabel", so
        // renaming an input renames its caption too.
        form->addSubview(fieldLabel(input->accessibilityIdentifier() + "Label", key));
        form->addSubview(input);
    }
    form->addSubview(registrationButton_);
    form->addSubview(privacyButton_);
    form->addSubview(alreadyHaveAccountButton_);
    scrollView_ = std::make_shared<ScrollingForm>(form);
    scrollView_->setAccessibilityIdentifier("scrollView");

    auto screen = std::make_shared<MyHeaderScreenView>(scrollView_);
    screen->header().pageTitle().setText(title());
    screen->header().setLeftAction(weakAction(*this, &MyRegistrationViewController::alreadyHaveAccount));
    setView(screen);

    // Only the single-line fields report their return key to this screen; the affiliation is a
    // multi-line view and has no delegate set.
    for (auto* field : {nameTextField_.get(), surnamelTextField_.get(), emailTextField_.get(), pwdTextField_.get(),
                        cityTextField_.get()})
        field->setDelegate(this);
    // Adapts an action without arguments to the button's target signature, which passes the
    // control.
    auto on = [](std::shared_ptr<ui::Button>& button, std::function<void()> action) {
        button->addTarget(ui::TouchUpInside, [action](ui::Control&) { action(); });
    };
    on(registrationButton_, weakAction(*this, &MyRegistrationViewController::registerButtonPressed));
    on(specializationTextField_, weakAction(*this, &MyRegistrationViewController::onClick_chooseSpecialization));
    on(privacyButton_, weakAction(*this, &MyRegistrationViewController::onClick_PrivacyPolicy));
    on(alreadyHaveAccountButton_, weakAction(*this, &MyRegistrationViewController::alreadyHaveAccount));
}

void MyRegistrationViewController::viewDidLoad() {
    authenticationFinished_ = false;
    auto tapped = weakAction(*this, &MyRegistrationViewController::viewTapped);
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>([tapped](ui::TapGestureRecognizer&) { tapped(); });
    // The tap that closes the keyboard must still reach the button or field under it; otherwise
    // the recognizer would swallow touches meant for the form.
    tapRecognizer_->setCancelsTouchesInView(false);
    scrollView_->addGestureRecognizer(tapRecognizer_);
    registrationButton_->setCornerRadius(10.0);

    // With no last member the fields stay blank and the specialization stays empty, which the
    // fallback below then handles.
    std::string lastId, specialization;
    if (auto login = MyPendrake::loginManager()) {
        if (auto user = login->loginUser()) {
            lastId = user->getLastUserIdLoggeidIn();
            if (!lastId.empty()) {
                nameTextField_->setText(user->getName(lastId));
                surnamelTextField_->setText(user->getSurname(lastId));
                emailTextField_->setText(user->getEmail(lastId));
                // The saved password stays with the login screen: whoever opens a form for a new account
                // may be somebody else, and must neither see it nor register with it unknowingly.
                cityTextField_->setText(user->getCity(lastId));
                affiliationTextView_->setText(user->getAffiliation(lastId));
                specialization = user->getSpecialization(lastId);
            }
        }
    }
    // Falls back to the first known specialization. When there is none, the id stays empty, the
    // button shows its placeholder and a press on register is refused.
    if (MyUtils::isStringEmptyOrNull(specialization)) {
        auto manager = MyPendrake::specializationManager();
        auto ids = manager ? manager->getAllSpecializationIds() : std::vector<std::string>{};
        specialization = ids.empty() ? "" : ids.front();
    }
    // Stored before the call below, which looks the name up from this field.
    specializationId_ = specialization;
    showSpecializationName();
}

// Redraws the button from specializationId_, so it must be called after each change of that id.
// Without a name the title falls back to the placeholder, which is display only:
// registerButtonPressed looks the name up again and does not read the title.
void MyRegistrationViewController::showSpecializationName() {
    auto manager = MyPendrake::specializationManager();
    std::string name = manager ? manager->getSpecializationNameWithId(specializationId_) : "";
    specializationTextField_->setTitle(name.empty() ? ui::Localized("strlocRegistrationSpecializationPlaceHolder")
                                                    : name);
    specializationTextField_->setAccessibilityLabel(ui::Localized("strlocRegistrationSpecializationLabel") + ": " +
                                                    name);
}

// Runs at every appearance, also on return from the picker or the privacy page. Those returns
// leave the flow open because authenticationFinished_ is still false then.
void MyRegistrationViewController::viewWillAppear(bool animated) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, animated);
    if (authenticationFinished_) {
        // Back from the loading screen, which recorded the first opening: the flow closes.
        hideHUD();
        dismissViewControllerAnimated(true);
        // Cleared so that a later appearance does not dismiss again.
        authenticationFinished_ = false;
    }
}

void MyRegistrationViewController::viewDidDisappear(bool) {
    hud_.hideHUDWithDuration(0);
}

// Return on the name moves on to the surname; on the other fields the focus stays where it is. The
// answer is false for all of them.
bool MyRegistrationViewController::textFieldShouldReturn(ui::TextField& field) {
    if (&field == nameTextField_.get()) surnamelTextField_->becomeFirstResponder();
    return false;
}

// Any input may hold the keyboard, so all seven are asked to give it up. The casts give the list a
// single element type.
void MyRegistrationViewController::viewTapped() {
    for (ui::View* input : {static_cast<ui::View*>(nameTextField_.get()), static_cast<ui::View*>(surnamelTextField_.get()),
                            static_cast<ui::View*>(emailTextField_.get()), static_cast<ui::View*>(pwdTextField_.get()),
                            static_cast<ui::View*>(cityTextField_.get()),
                            static_cast<ui::View*>(affiliationTextView_.get()),
                            static_cast<ui::View*>(specializationTextField_.get())})
        input->resignFirstResponder();
}

void MyRegistrationViewController::onClick_chooseSpecialization() {
    auto manager = MyPendrake::specializationManager();
    if (!manager) return;
    // The ids and the names are passed as two lists, with the current id as the preselection.
    auto picker = std::make_shared<MyPickerStringMultiValueKeyViewController>(
        std::vector<std::string>{specializationId_}, manager->getAllSpecializationIds(),
        manager->getAllSpecializationNames(), ui::Localized("strlocRegistrationSpecializationLabel"), true);
    picker->setSavedPressed([weak = weakSelf()](const std::vector<std::string>& ids) {
        auto self = weak.lock();
        if (!self) return;
        // Saving with nothing selected keeps the earlier choice, and only the first id counts,
        // since a member has one specialization here.
        if (!ids.empty()) self->specializationId_ = ids.front();
        self->showSpecializationName();
    });
    if (auto* nav = navigationController()) nav->pushViewController(picker, true);
}

void MyRegistrationViewController::onClick_PrivacyPolicy() {
    if (auto* nav = navigationController()) nav->pushViewController(std::make_shared<MyPrivacyPolicyViewController>(), true);
}

// Shared by the header's left action and the button at the foot of the form.
void MyRegistrationViewController::alreadyHaveAccount() {
    popScreen(*this);
}

// The texts are copied into Inputs once, and that copy travels through the later steps. Editing a
// field while the version check is pending therefore cannot get unchecked values registered.
void MyRegistrationViewController::registerButtonPressed() {
    auto manager = MyPendrake::specializationManager();
    Inputs inputs{nameTextField_->text(),
                  surnamelTextField_->text(),
                  emailTextField_->text(),
                  pwdTextField_->text(),
                  cityTextField_->text(),
                  affiliationTextView_->text(),
                  manager ? manager->getSpecializationNameWithId(specializationId_) : ""};
    // Nothing has been started at this point, so a refusal needs only its message and no HUD to
    // take down.
    if (auto refused = firstRefusedInput(inputs)) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), *refused);
        return;
    }
    view()->endEditing(true);
    // Stays up across the version check and the account creation; each way out of them has to hide
    // it.
    showHUD();
    checkVersion(inputs, specializationId_);
}

// The name in the inputs served only for the check; the id is passed beside them because the
// account is created with the id.
void MyRegistrationViewController::checkVersion(const Inputs& inputs, const std::string& specializationId) {
    readMinimumVersion([weak = weakSelf(), inputs, specializationId](VersionVerdict verdict) {
        auto self = weak.lock();
        if (!self) return;
        // The HUD is left up on purpose here, since the next step goes on under it.
        if (verdict == VersionVerdict::Allowed) return self->registrationStep2(inputs, specializationId);
        self->hideHUD();
        showVersionRefusal(verdict, *self);
    });
}

// Without a login manager the registration ends here, with the HUD taken down.
void MyRegistrationViewController::registrationStep2(const Inputs& in, const std::string& specializationId) {
    auto login = MyPendrake::loginManager();
    if (!login) return hideHUD();
    login->registerNewUser(in.name, in.surname, in.email, in.password, in.city, in.affiliation, specializationId,
                           [weak = weakSelf()](std::optional<std::string>, pf::OptError error) {
                               // Everything below touches views, so the answer is moved to the
                               // main queue first. The screen is locked only there, as it may
                               // close while the block waits. Success is judged by the absence of
                               // an error; the optional string is not used.
                               pf::mainQueue().async([weak, error] {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   if (!error) return self->loginSuccess();
                                   self->hideHUD();
                                   alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                                                  ui::Localized(messageKeyForRegistrationError(*error)));
                               });
                           });
}

// Reached only after the account was created, so an error from here on concerns the post-login
// chain and not the registration. The member then stays on the form with an alert.
void MyRegistrationViewController::loginSuccess() {
    showHUD();
    runPostLoginChain([weak = weakSelf()](pf::OptError error) {
        auto self = weak.lock();
        if (!self) return;
        self->hideHUD();
        if (error) {
            alertWithTitle("Errore", "Connection Error");
            return;
        }
        // The flow goes on from the alert's button: an alert still up would make the loading screen's
        // presentation be refused and leave the member stuck on this screen.
        auto alert = ui::AlertController::alertControllerWithTitle("", "Regsitrazione e login effettuati con successo",
                                                                   ui::AlertControllerStyle::Alert);
        // The action captures the weak pointer, not the locked one, so an open alert does not keep
        // the screen alive.
        alert->addAction(ui::AlertAction::actionWithTitle("Ok", ui::AlertActionStyle::Default, [weak](ui::AlertAction&) {
            if (auto s = weak.lock()) s->loginAuthenticationFinished();
        }));
        ui::AlertController::showAlert(alert);
    });
}

// The result of finishLoginFlow is kept for viewWillAppear: when it is true, the next appearance
// of this screen closes the whole flow; when false, that appearance changes nothing.
void MyRegistrationViewController::loginAuthenticationFinished() {
    hideHUD();
    authenticationFinished_ = finishLoginFlow(*this);
}

// MARK: - Privacy page

MyPrivacyPolicyViewController::MyPrivacyPolicyViewController() {
    setTitle(ui::Localized("strlocPrivacyTitle"));
}

// The page reuses the header layout of the form, with the text view as its content. Editing is
// switched off because a text view would otherwise take input.
void MyPrivacyPolicyViewController::loadView() {
    text_ = std::make_shared<ui::TextView>();
    text_->setAccessibilityIdentifier("text");
    text_->setEditable(false);
    text_->setText(ui::Localized("strlocPrivacyText"));
    screen_ = std::make_shared<MyHeaderScreenView>(text_);
    screen_->header().pageTitle().setText(title());
    screen_->header().setLeftAction(weakAction(*this, &MyPrivacyPolicyViewController::onClick_back));
    setView(screen_);
}

void MyPrivacyPolicyViewController::viewDidLoad() {
    // The page draws its own header, so the navigation bar would show a second one.
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void MyPrivacyPolicyViewController::onClick_back() {
    popScreen(*this);
}
