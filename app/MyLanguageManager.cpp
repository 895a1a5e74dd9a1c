/*
 * Answers questions about a menu language by searching one constant table, whose order also
 * supplies the language indexes. The choice itself lives in the user defaults; when none is
 * stored, the device's first interface language is reduced to its code and matched against the
 * same table. Because that fallback is not written back, a member who never chose follows a later
 * change of the device language.
 */
#include "app/MyLanguageManager.h"

#include <QLocale>
#include <QStringList>
#include <array>
#include <mutex>

#include "platform/foundation/user_defaults.h"
#include "platform/ui/localized.h"
#include "services/MyPendrake.h"

namespace {

constexpr const char* kMenuLanguageKey = "KEY_MENU_LANGUAGE";

// id is both the lookup key and the value stored as the member's choice, so renaming one orphans
// choices already stored.
struct Language {
    const char* id;
    const char* displayKey;
    const char* menuIcon;
    const char* icon;
    const char* deviceCode;
};

// The order is what getLanguageIndex() reports: moving an entry changes the indexes of others.
constexpr std::array<Language, 5> kLanguages{{
    {"ENGLISH", "strlocLanguageEnglish", "language_menu_icon_english.png", "language_icon_english.png", "en"},
    {"ITALIAN", "strlocLanguageItalian", "language_menu_icon_italian.png", "language_icon_italian.png", "it"},
    {"FRENCH", "strlocLanguageFrench", "language_menu_icon_french.png", "language_icon_french.png", "fr"},
    {"GERMAN", "strlocLanguageGerman", "language_menu_icon_german.png", "language_icon_german.png", "de"},
    {"SPANISH", "strlocLanguageSpanish", "language_menu_icon_spanish.png", "language_icon_spanish.png", "es"},
}};

// Compares exactly, case included: "english" finds nothing. The pointer leads into the constant
// table and stays valid for the whole run.
const Language* find(const std::string& id) {
    for (const auto& language : kLanguages)
        if (id == language.id) return &language;
    return nullptr;
}

}  // namespace

std::shared_ptr<MyLanguageManager> MyLanguageManager::instance() {
    static std::mutex mutex;
    static std::shared_ptr<MyLanguageManager> shared;
    // Held across the test and the creation, so two threads making the first call get the same
    // manager.
    std::lock_guard lock(mutex);
    if (!shared) shared = std::make_shared<MyLanguageManager>(MyPendrake::userDefaults());
    return shared;
}

MyLanguageManager::MyLanguageManager(std::shared_ptr<pf::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

std::vector<std::string> MyLanguageManager::getAllLanguageIDs() const {
    std::vector<std::string> ids;
    for (const auto& language : kLanguages) ids.emplace_back(language.id);
    return ids;
}

std::string MyLanguageManager::getLocalizedString(const std::string& id) const {
    const Language* language = find(id);
    return language ? ui::Localized(language->displayKey) : "";
}

std::string MyLanguageManager::getMenuIcon(const std::string& id) const {
    const Language* language = find(id);
    return language ? language->menuIcon : "";
}

std::string MyLanguageManager::getIcon(const std::string& id) const {
    const Language* language = find(id);
    return language ? language->icon : "";
}

// 0 is also the index of "ENGLISH", so the result alone cannot tell it from an unknown id;
// "SPANISH" gives 4.
int MyLanguageManager::getLanguageIndex(const std::string& id) const {
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
        if (id == kLanguages[i].id) return int(i);
    return 0;
}

std::string MyLanguageManager::getMenuLanguage() const {
    auto stored = defaults_ ? defaults_->stringForKey(kMenuLanguageKey) : std::nullopt;
    return stored ? *stored : setDefaultMenuLanguage();
}

std::string MyLanguageManager::setDefaultMenuLanguage() const {
    return languageForDeviceLanguage(devicePreferredLanguage());
}

void MyLanguageManager::changeMenuLanguage(const std::string& id) {
    // An empty id leaves the earlier choice in place.
    if (id.empty() || !defaults_) return;
    defaults_->setString(id, kMenuLanguageKey);
}

std::string MyLanguageManager::languageForDeviceLanguage(const std::string& deviceLanguage) {
    // Without a "-", find() gives npos and substr() takes the whole text: "fr" stays "fr". "pt-BR"
    // becomes "pt", matches no entry and ends as "ENGLISH".
    std::string code = deviceLanguage.substr(0, deviceLanguage.find('-'));
    for (const auto& language : kLanguages)
        if (code == language.deviceCode) return language.id;
    return "ENGLISH";
}

std::string MyLanguageManager::devicePreferredLanguage() {
    QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? "" : languages.front().toStdString();
}
