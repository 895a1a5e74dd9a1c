#pragma once
// The client of the authentication service for e-mail/password accounts: sign-in, custom-token sign-in,
// registration, password reset and sign-out. Holds no state of its own: the signed-in account lives in
// the authentication service's client.
//
// Completions run on the main queue, exactly once. Service errors are passed on unchanged. Nothing here
// logs a password or a token.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace cloud {
class Auth;
}

class MyHV_Login_NetworkManager {
public:
    using LoginCompletion = std::function<void(std::optional<std::string> userId, pf::OptError error)>;
    using ErrorCompletion = std::function<void(pf::OptError error)>;

    explicit MyHV_Login_NetworkManager(std::shared_ptr<cloud::Auth> auth);

    void login(const std::string& email, const std::string& password, LoginCompletion completion);
    void loginWithToken(const std::string& token, LoginCompletion completion);
    // The first name and surname are not part of the account.
    void registerNewUser(const std::string& name, const std::string& surname, const std::string& email,
                         const std::string& password, LoginCompletion completion);
    void forgotPassword(const std::string& email, ErrorCompletion completion = {});
    void logout();
    // Does nothing.
    void updateUserPresence() {}

private:
    std::shared_ptr<cloud::Auth> auth_;
};
