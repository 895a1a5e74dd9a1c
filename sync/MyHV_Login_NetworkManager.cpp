/*
 * Turns account calls into requests to the authentication client and reduces each reply to a user
 * id or an error for the caller. The three sign-in calls share one path: log the call, replace a
 * missing completion, answer with a generic error if there is no client, otherwise send the
 * request and translate its reply. Password reset follows the same path but reports only an error,
 * and sign-out reports nothing. The reply handlers capture no pointer to the manager, so a reply
 * can be handled after the manager is gone.
 */
#include "sync/MyHV_Login_NetworkManager.h"

#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"

namespace {

// Domain, code and quoted description on one line: domain "Auth", code 5 and description "refused"
// give: Auth 5 "refused".
std::string describe(const pf::Error& error) {
    return error.domain + " " + std::to_string(error.code) + " \"" + error.description + "\"";
}

void logSignedIn(const char* prefix, const cloud::User& user) {
    pf::logLine(std::string(prefix) + " email: " + user.email + ", emailverified: " + (user.emailVerified ? "1" : "0") +
                ", userid: " + user.uid);
}

// Without an authentication client every call fails as the service does when it cannot be reached.
pf::Error unavailableError() {
    return MyHV_Utils::createGenericErrorWithCode(0);
}

}  // namespace

MyHV_Login_NetworkManager::MyHV_Login_NetworkManager(std::shared_ptr<cloud::Auth> auth) : auth_(std::move(auth)) {}

void MyHV_Login_NetworkManager::login(const std::string& email, const std::string& password,
                                      LoginCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_NetworkManager:login");
    // Calling an empty std::function throws, so a do-nothing one stands in and the paths below
    // call it unchecked.
    if (!completion) completion = [](std::optional<std::string>, pf::OptError) {};
    if (!auth_) {
        // Queued rather than called here, so the caller gets its answer asynchronously, as with a
        // real request.
        pf::mainQueue().async([completion] { completion(std::nullopt, unavailableError()); });
        return;
    }
    // The email is captured by copy because the caller's string may be gone when the reply comes.
    auth_->signInWithEmail(email, password, [email, completion](std::optional<cloud::User> user, pf::OptError error) {
        // A reply with neither error nor user counts as a failure too, so the completion gets
        // either an id or an error, never both or neither.
        if (error || !user) {
            pf::Error e = error ? *error : unavailableError();
            // The password stays out of the log.
            pf::logLine("Firebase Auth error for email " + email + ": " + describe(e));
            completion(std::nullopt, e);
            return;
        }
        logSignedIn("Firebase Auth success.", *user);
        completion(user->uid, std::nullopt);
    });
}

void MyHV_Login_NetworkManager::loginWithToken(const std::string& token, LoginCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_NetworkManager:loginWithToken");
    if (!completion) completion = [](std::optional<std::string>, pf::OptError) {};
    if (!auth_) {
        pf::mainQueue().async([completion] { completion(std::nullopt, unavailableError()); });
        return;
    }
    auth_->signInWithCustomToken(token, [completion](std::optional<cloud::User> user, pf::OptError error) {
        if (error || !user) {
            pf::Error e = error ? *error : unavailableError();
            // The token is a credential: it stays out of the log.
            pf::logLine("Firebase Auth error for token: " + describe(e));
            completion(std::nullopt, e);
            return;
        }
        logSignedIn("Firebase Auth success.", *user);
        completion(user->uid, std::nullopt);
    });
}

void MyHV_Login_NetworkManager::registerNewUser(const std::string& name, const std::string& surname,
                                                const std::string& email, const std::string& password,
                                                LoginCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_NetworkManager:registerNewUser");
    if (!completion) completion = [](std::optional<std::string>, pf::OptError) {};
    if (!auth_) {
        pf::mainQueue().async([completion] { completion(std::nullopt, unavailableError()); });
        return;
    }
    auth_->createUserWithEmail(email, password, [completion](std::optional<cloud::User> user, pf::OptError error) {
        // As with sign-in, a missing user without an error becomes the generic error, so no empty
        // id is reported as success.
        if (error || !user) {
            pf::Error e = error ? *error : unavailableError();
            pf::logLine("Firebase Registration error: " + describe(e));
            completion(std::nullopt, e);
            return;
        }
        logSignedIn("Firebase Registration success.", *user);
        completion(user->uid, std::nullopt);
    });
}

void MyHV_Login_NetworkManager::forgotPassword(const std::string& email, ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_NetworkManager:forgotPassword");
    if (!auth_) {
        pf::mainQueue().async([completion] {
            // The completion is optional here and is tested at each call instead of being
            // replaced.
            if (completion) completion(unavailableError());
        });
        return;
    }
    auth_->sendPasswordResetWithEmail(email, [completion](pf::OptError error) {
        if (error) {
            pf::logLine("forgotPassword error: " + describe(*error));
        } else {
            pf::logLine("forgotPassword success");
        }
        // An empty error means success; there is no user to check in this reply.
        if (completion) completion(error);
    });
}

// Takes no completion, so the caller learns nothing of the outcome; without a client only the
// method call is logged.
void MyHV_Login_NetworkManager::logout() {
    MyHV_Utils::logCurrentMethod("MyHV_Login_NetworkManager:logout");
    if (auth_) auth_->signOut();  // a failed sign-out is neither logged nor reported
}
