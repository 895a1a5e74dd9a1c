#pragma once
// The member's menu language among five fixed ids, with their display keys and icon names; the choice
// is kept in the user defaults under "KEY_MENU_LANGUAGE". Any thread.
#include <memory>
#include <string>
#include <vector>

namespace pf {
class UserDefaults;
}

class MyLanguageManager {
public:
    static std::shared_ptr<MyLanguageManager> instance();
    // On the given defaults (tests); the shared one uses the app's.
    explicit MyLanguageManager(std::shared_ptr<pf::UserDefaults> defaults);

    std::vector<std::string> getAllLanguageIDs() const;
    // Each answers the empty text for an id outside the list.
    std::string getLocalizedString(const std::string& id) const;
    std::string getMenuIcon(const std::string& id) const;
    std::string getIcon(const std::string& id) const;
    // The id's position, 0 when it is not in the list.
    int getLanguageIndex(const std::string& id) const;
    // The stored id, else the device's language mapped (not stored).
    std::string getMenuLanguage() const;
    std::string setDefaultMenuLanguage() const;
    void changeMenuLanguage(const std::string& id);

    // The id for a device language such as "it-IT": its part before the first "-" mapped, "ENGLISH" for
    // anything unknown.
    static std::string languageForDeviceLanguage(const std::string& deviceLanguage);
    // The device's first preferred language ("en-GB"); the empty text when the system tells none.
    static std::string devicePreferredLanguage();

private:
    std::shared_ptr<pf::UserDefaults> defaults_;
};
