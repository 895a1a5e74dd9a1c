#include "model/MyHV_ServiceHooks.h"

namespace MyHV_Hooks {

std::optional<std::string> userLoggedId() {
    auto manager = DataManager::instance();
    return manager ? manager->getUserLoggedId() : std::nullopt;
}

std::string localizedString(const std::string& key) {
    // A key without a translation shows as the key itself.
    auto strings = LocalizedStrings::instance();
    if (!strings) return key;
    auto text = strings->localizedString(key);
    return text ? *text : key;
}

}  // namespace MyHV_Hooks
