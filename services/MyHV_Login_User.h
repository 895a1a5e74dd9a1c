#pragma once
// The saved login: the signed-in and last member ids and, per member id, the login and registration
// fields, so that the login screen can fill in the last member and sign in by itself.
//
// Texts go to the user defaults (every write a whole string, on disk before the call returns); the
// password and the token are secrets and go to the owner-only credential store instead, under the same
// key names. Nothing here logs a value. Stateless apart from the two stores; any thread.
#include <memory>
#include <optional>
#include <string>

namespace pf {
class CredentialStore;
class UserDefaults;
}  // namespace pf

class MyHV_Login_User {
public:
    static constexpr const char* MY_HV_CURRENT_USER_USERID = "MY_HV_CURRENT_USER_USERID";
    static constexpr const char* MY_HV_LAST_USER_USERID = "MY_HV_LAST_USER_USERID";
    static constexpr const char* MyHV_USER_AUTO_LOGIN_ON = "MyHV_USER_AUTO_LOGIN_ON";
    static constexpr const char* MyHV_USER_AUTO_LOGIN_OFF = "MyHV_USER_AUTO_LOGIN_OFF";

    // The per-member key of a field: "<user id>_MY_HV_CURRENT_USER_<field>".
    static std::string keyName(const std::string& userId);
    static std::string keySurname(const std::string& userId);
    static std::string keyEmail(const std::string& userId);
    static std::string keyPwd(const std::string& userId);
    static std::string keyCity(const std::string& userId);
    static std::string keyAffiliation(const std::string& userId);
    static std::string keySpecialization(const std::string& userId);
    static std::string keyToken(const std::string& userId);
    static std::string keyAutoLogin(const std::string& userId);

    MyHV_Login_User(std::shared_ptr<pf::UserDefaults> defaults, std::shared_ptr<pf::CredentialStore> credentials);

    // Last and current id := user id; e-mail and password stored; auto-login on.
    void saveLoginUser(const std::string& userId, const std::string& email, const std::string& pwd);
    // Last id := user id; the seven fields stored; current id and auto-login untouched.
    void saveRegistrationUser(const std::string& userId, const std::string& name, const std::string& surname,
                              const std::string& email, const std::string& pwd, const std::string& city,
                              const std::string& affiliation, const std::string& specialization);
    // Auto-login off for the saved current member, then the current id emptied.
    void saveLogout();

    void saveCurrentUserId(const std::string& userId);
    std::string getCurrentUserIdLoggedIn() const;
    void saveLastUserIdLoggeidIn(const std::string& userId);
    std::string getLastUserIdLoggeidIn() const;

    // Getters answer "" when nothing is stored, getAutoLogin "MyHV_USER_AUTO_LOGIN_OFF".
    void saveName(const std::string& value, const std::string& userId);
    std::string getName(const std::string& userId) const;
    void saveSurname(const std::string& value, const std::string& userId);
    std::string getSurname(const std::string& userId) const;
    void saveEmail(const std::string& value, const std::string& userId);
    std::string getEmail(const std::string& userId) const;
    void savePwd(const std::string& value, const std::string& userId);
    std::string getPwd(const std::string& userId) const;
    void saveCity(const std::string& value, const std::string& userId);
    std::string getCity(const std::string& userId) const;
    void saveAffiliation(const std::string& value, const std::string& userId);
    std::string getAffiliation(const std::string& userId) const;
    void saveSpecialization(const std::string& value, const std::string& userId);
    std::string getSpecialization(const std::string& userId) const;
    void saveToken(const std::string& value, const std::string& userId);
    std::string getToken(const std::string& userId) const;
    void saveAutoLogin(const std::string& value, const std::string& userId);
    std::string getAutoLogin(const std::string& userId) const;

private:
    void saveText(const std::string& value, const std::string& key);
    std::string getText(const std::string& key, const char* fallback = "") const;
    void saveSecret(const std::string& value, const std::string& key);
    std::string getSecret(const std::string& key) const;

    std::shared_ptr<pf::UserDefaults> defaults_;
    std::shared_ptr<pf::CredentialStore> credentials_;
};
