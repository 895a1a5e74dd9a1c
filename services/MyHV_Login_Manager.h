#pragma once
// The member's account: who is signed in, sign-in, registration, password reset and logout, with the
// saved login and the events "MyHV_EVENT_LOGGED_IN" and "MyHV_EVENT_LOGGED_OUT".
//
// Threads: sign-in, registration and reset complete on the main queue (the authentication client's
// callback thread), where "MyHV_EVENT_LOGGED_IN" is posted too; logout runs wholly on the caller's
// thread. Errors of the authentication service pass through unchanged.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "services/MyHV_Session.h"

class MyHV_Login_User;

class MyHV_Login_Manager {
public:
    explicit MyHV_Login_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using ErrorCompletion = std::function<void(pf::OptError error)>;
    using RegisterCompletion = std::function<void(std::optional<std::string> userId, pf::OptError error)>;

    // Creates the saved login over the current instance's user defaults and credential store.
    void initialize();
    std::shared_ptr<MyHV_Login_User> loginUser() const;

    // The saved current id, the authentication service's current user and its id are all present.
    bool isUserLogged();
    // The authentication service's current user id; while nobody is signed in there, the member resumed
    // offline (resumeSavedLoginOffline); otherwise nothing.
    std::optional<std::string> getUserLoggedId();
    // For a start while the back end cannot be reached: until an account signs in or out here, the member
    // id answers as the last member saved with auto-login on, so the store shows that member's rows. The
    // member is not signed in (isUserLogged stays false); "MyHV_EVENT_RESUMED_OFFLINE" {user id} is posted.
    // False, and nothing changes, without such a member.
    bool resumeSavedLoginOffline();
    // The authentication service's current user e-mail, "" when nobody is signed in.
    std::string getUserLoggedEmail();

    // On success: saved login written, "MyHV_EVENT_LOGGED_IN" {user id} posted, then completion(nothing).
    void login(const std::string& email, const std::string& password, ErrorCompletion completion);
    // On success the registration fields are saved for the new id (current id and auto-login untouched).
    void registerNewUser(const std::string& name, const std::string& surname, const std::string& email,
                         const std::string& password, const std::string& city, const std::string& affiliation,
                         const std::string& specialization, RegisterCompletion completion);
    void forgotPassword(const std::string& email, ErrorCompletion completion);
    // Invitations topic, conversations' topics and observers, "MyHV_EVENT_WILL_LOG_OUT" {user id}, every
    // observer removed and waiting read answered, sign-out, what the member's work started meanwhile
    // removed too, saved login switched off, subscription list emptied, completion(nothing), then
    // "MyHV_EVENT_LOGGED_OUT".
    void logout(ErrorCompletion completion);

private:
    std::atomic<std::shared_ptr<MyHV_Login_User>> loginUser_;

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
