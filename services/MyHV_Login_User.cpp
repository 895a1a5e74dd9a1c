#include "services/MyHV_Login_User.h"

#include "platform/foundation/credential_store.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace {
std::string memberKey(const std::string& userId, const char* field) {
    return userId + "_MY_HV_CURRENT_" + field;
}
}  // namespace

std::string MyHV_Login_User::keyName(const std::string& userId) {
    return memberKey(userId, "USER_NAME");
}
std::string MyHV_Login_User::keySurname(const std::string& userId) {
    return memberKey(userId, "USER_SURNAME");
}
std::string MyHV_Login_User::keyEmail(const std::string& userId) {
    return memberKey(userId, "USER_EMAIL");
}
std::string MyHV_Login_User::keyPwd(const std::string& userId) {
    return memberKey(userId, "USER_PWD");
}
std::string MyHV_Login_User::keyCity(const std::string& userId) {
    return memberKey(userId, "USER_CITY");
}
std::string MyHV_Login_User::keyAffiliation(const std::string& userId) {
    return memberKey(userId, "USER_AFFILIATION");
}
std::string MyHV_Login_User::keySpecialization(const std::string& userId) {
    return memberKey(userId, "USER_SPECIALIZATION");
}
std::string MyHV_Login_User::keyToken(const std::string& userId) {
    return memberKey(userId, "USER_TOKEN");
}
std::string MyHV_Login_User::keyAutoLogin(const std::string& userId) {
    return memberKey(userId, "MyHV_USER_AUTO_LOGIN");
}

MyHV_Login_User::MyHV_Login_User(std::shared_ptr<pf::UserDefaults> defaults,
                                 std::shared_ptr<pf::CredentialStore> credentials)
    : defaults_(std::move(defaults)), credentials_(std::move(credentials)) {}

void MyHV_Login_User::saveLoginUser(const std::string& userId, const std::string& email, const std::string& pwd) {
    saveLastUserIdLoggeidIn(userId);
    saveCurrentUserId(userId);
    saveEmail(email, userId);
    savePwd(pwd, userId);
    saveAutoLogin(MyHV_USER_AUTO_LOGIN_ON, userId);
}

void MyHV_Login_User::saveRegistrationUser(const std::string& userId, const std::string& name,
                                           const std::string& surname, const std::string& email, const std::string& pwd,
                                           const std::string& city, const std::string& affiliation,
                                           const std::string& specialization) {
    saveLastUserIdLoggeidIn(userId);
    saveName(name, userId);
    saveSurname(surname, userId);
    saveEmail(email, userId);
    savePwd(pwd, userId);
    saveCity(city, userId);
    saveAffiliation(affiliation, userId);
    saveSpecialization(specialization, userId);
}

void MyHV_Login_User::saveLogout() {
    saveAutoLogin(MyHV_USER_AUTO_LOGIN_OFF, getCurrentUserIdLoggedIn());
    saveCurrentUserId("");
}

void MyHV_Login_User::saveCurrentUserId(const std::string& userId) {
    saveText(userId, MY_HV_CURRENT_USER_USERID);
}
std::string MyHV_Login_User::getCurrentUserIdLoggedIn() const {
    return getText(MY_HV_CURRENT_USER_USERID);
}
void MyHV_Login_User::saveLastUserIdLoggeidIn(const std::string& userId) {
    saveText(userId, MY_HV_LAST_USER_USERID);
}
std::string MyHV_Login_User::getLastUserIdLoggeidIn() const {
    return getText(MY_HV_LAST_USER_USERID);
}

void MyHV_Login_User::saveName(const std::string& v, const std::string& id) {
    saveText(v, keyName(id));
}
std::string MyHV_Login_User::getName(const std::string& id) const {
    return getText(keyName(id));
}
void MyHV_Login_User::saveSurname(const std::string& v, const std::string& id) {
    saveText(v, keySurname(id));
}
std::string MyHV_Login_User::getSurname(const std::string& id) const {
    return getText(keySurname(id));
}
void MyHV_Login_User::saveEmail(const std::string& v, const std::string& id) {
    saveText(v, keyEmail(id));
}
std::string MyHV_Login_User::getEmail(const std::string& id) const {
    return getText(keyEmail(id));
}
void MyHV_Login_User::savePwd(const std::string& v, const std::string& id) {
    saveSecret(v, keyPwd(id));
}
std::string MyHV_Login_User::getPwd(const std::string& id) const {
    return getSecret(keyPwd(id));
}
void MyHV_Login_User::saveCity(const std::string& v, const std::string& id) {
    saveText(v, keyCity(id));
}
std::string MyHV_Login_User::getCity(const std::string& id) const {
    return getText(keyCity(id));
}
void MyHV_Login_User::saveAffiliation(const std::string& v, const std::string& id) {
    saveText(v, keyAffiliation(id));
}
std::string MyHV_Login_User::getAffiliation(const std::string& id) const {
    return getText(keyAffiliation(id));
}
void MyHV_Login_User::saveSpecialization(const std::string& v, const std::string& id) {
    saveText(v, keySpecialization(id));
}
std::string MyHV_Login_User::getSpecialization(const std::string& id) const {
    return getText(keySpecialization(id));
}
void MyHV_Login_User::saveToken(const std::string& v, const std::string& id) {
    saveSecret(v, keyToken(id));
}
std::string MyHV_Login_User::getToken(const std::string& id) const {
    return getSecret(keyToken(id));
}
void MyHV_Login_User::saveAutoLogin(const std::string& v, const std::string& id) {
    saveText(v, keyAutoLogin(id));
}
std::string MyHV_Login_User::getAutoLogin(const std::string& id) const {
    return getText(keyAutoLogin(id), MyHV_USER_AUTO_LOGIN_OFF);
}

void MyHV_Login_User::saveText(const std::string& value, const std::string& key) {
    if (defaults_) defaults_->setString(value, key);
}

std::string MyHV_Login_User::getText(const std::string& key, const char* fallback) const {
    auto value = defaults_ ? defaults_->stringForKey(key) : std::nullopt;
    return value ? *value : fallback;
}

void MyHV_Login_User::saveSecret(const std::string& value, const std::string& key) {
    if (!credentials_) return;
    // Only the key goes to the log, never the value.
    if (auto error = credentials_->setSecret(key, value)) pf::logLine("MyHV_Login_User: cannot keep " + key);
}

std::string MyHV_Login_User::getSecret(const std::string& key) const {
    auto value = credentials_ ? credentials_->secret(key) : std::nullopt;
    return value ? *value : "";
}
